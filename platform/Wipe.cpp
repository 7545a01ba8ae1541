/*
 * Overwrites memory with zeros; WipeText must wipe before clear(), while the storage is untouched.
 */
#include "platform/Wipe.h"

#include <cstring>

void WipeBytes(void* bytes, std::size_t count) noexcept
{
    if (bytes != nullptr && count != 0) {
        ::explicit_bzero(bytes, count);
    }
}

void WipeText(std::string& text) noexcept
{
    WipeBytes(text.data(), text.capacity());
    text.clear();
}
