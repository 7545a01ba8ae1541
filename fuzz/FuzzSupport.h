// Helpers shared by the fuzz targets.
#pragma once

#include "platform/Classes.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A memory stream holding `size` bytes of `data`, positioned at 0.
void Fill(TMemoryStream& stream, const std::uint8_t* data, std::size_t size);

// The stream's whole content as bytes.
std::string Content(const TMemoryStream& stream);

// Stops the run with a message: the fuzzer records the input as a crash.
[[noreturn]] void Fail(const char* what, const std::string& detail = {});
