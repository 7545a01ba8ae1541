// Clearing secrets (passwords) from memory once they are used, so that no copy stays behind in freed blocks or
// a core file. The compiler may not drop the clearing as a dead store.
#pragma once

#include <cstddef>
#include <string>

void WipeBytes(void* bytes, std::size_t count) noexcept;
// Clears every byte the text's storage holds (its whole capacity) and empties it.
void WipeText(std::string& text) noexcept;

// Clears a text when the scope it guards ends, whichever way it ends. Borrows the text, which must outlive it.
class TWipeOnExit
{
public:
    explicit TWipeOnExit(std::string& text) : m_text(text) {}
    TWipeOnExit(const TWipeOnExit&) = delete;
    TWipeOnExit& operator=(const TWipeOnExit&) = delete;
    ~TWipeOnExit() { WipeText(m_text); }

private:
    std::string& m_text;
};
