// Windows-1251 <-> UTF-8, the one conversion between the protocol's 8-bit texts and Unicode.
//
// The protocol and every record field carry Windows-1251 bytes. Our own Russian literals are written in the
// source as UTF-8 and pass through Utf8ToCp1251 once; the GUI shows 8-bit texts through Cp1251ToUtf8.
#pragma once

#include <string>
#include <string_view>

// Every byte has a character except 0x98, which maps to U+FFFD.
std::string Cp1251ToUtf8(std::string_view text);

// Characters without a Windows-1251 byte, and malformed UTF-8, become '?'.
std::string Utf8ToCp1251(std::string_view text);
