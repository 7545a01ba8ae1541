// Reply bytes that many replies send from one buffer (the chunks of a kept list). A buffer is immutable once a
// reply holds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

using TSharedBytes = std::shared_ptr<const std::string>;
using TReplySegments = std::vector<TSharedBytes>;
