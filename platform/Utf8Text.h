// UTF-8 texts at the programs' edges: reading one sequence, and writing a text as a JSON string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The code point of the UTF-8 sequence at `text[at]` in `cp`, and the sequence's length; 0 for a byte that starts
// no whole, shortest-form sequence of a code point (overlong forms, surrogates and values past U+10FFFF are none).
// REQUIRES: at < text.size().
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& cp);

// C0, DEL and C1: the code points a terminal may act on.
bool IsControlCodePoint(char32_t cp);

// Appends `utf8` as a JSON string: quotes and backslashes escaped, every control code point (C1 included) as
// \u00XX, bytes that are no valid UTF-8 replaced by U+FFFD, so the text is valid JSON whatever `utf8` holds.
void AppendJsonString(std::string& out, std::string_view utf8);
