/*
 * Parses JSON text by recursive descent into a tree of TJsonValue and gives checked access to that
 * tree. ParseJson runs a parser over the text: Value looks at the next character and hands over to
 * the reader for that kind, and Object and ArrayValue call Value again for what they hold. The
 * readers share one position, which each leaves just past what it consumed. The first error throws
 * with that position, so a caller gets a whole tree or none.
 */
#include "tests/support/JsonReader.h"

#include <cstdlib>
#include <stdexcept>

namespace {

class TJsonParser
{
public:
    explicit TJsonParser(std::string_view text) : m_text(text) {}

    TJsonValue Document()
    {
        TJsonValue value = Value();
        Space();
        // For "{} x" the value ends at 2, Space moves to 3, and the text left there is an error.
        if (m_at != m_text.size()) {
            Fail("text after the value");
        }
        return value;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const
    {
        throw std::runtime_error("JSON: " + what + " at " + std::to_string(m_at) + " in: " + std::string(m_text));
    }

    void Space()
    {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r')) {
            ++m_at;
        }
    }

    bool Take(std::string_view word)
    {
        // substr cuts the length at the end of the text, so a short remainder just compares
        // unequal. On a mismatch the position stays, which lets callers try one word after
        // another.
        if (m_text.substr(m_at, word.size()) == word) {
            m_at += word.size();
            return true;
        }
        return false;
    }

    TJsonValue Value()
    {
        Space();
        if (m_at >= m_text.size()) {
            Fail("end of text");
        }
        const char c = m_text[m_at];
        if (c == '{') {
            return Object();
        }
        if (c == '[') {
            return ArrayValue();
        }
        if (c == '"') {
            return {String()};
        }
        // Only the word itself is matched. In "truex" the "x" is left over, and the caller fails
        // on it.
        if (Take("true")) {
            return {true};
        }
        if (Take("false")) {
            return {false};
        }
        if (Take("null")) {
            return {nullptr};
        }
        // Whatever matched nothing above ends up here, so a stray letter is reported as "a value
        // expected".
        return {NumberValue()};
    }

    TJsonValue Object()
    {
        auto members = std::make_shared<TJsonMembers>();
        ++m_at;
        Space();
        if (Take("}")) {
            return {members};
        }
        for (;;) {
            Space();
            // String steps over its first character without looking at it, so the quote must be
            // checked here. This also rejects a trailing comma as in {"a":1,}.
            if (m_at >= m_text.size() || m_text[m_at] != '"') {
                Fail("a member name expected");
            }
            std::string name = String();
            Space();
            if (!Take(":")) {
                Fail("':' expected");
            }
            // Checked before the value is stored, since the assignment below would silently
            // replace the earlier member.
            if (members->count(name) > 0) {
                Fail("member " + name + " twice");
            }
            (*members)[name] = Value();
            Space();
            if (Take("}")) {
                return {members};
            }
            if (!Take(",")) {
                Fail("',' or '}' expected");
            }
        }
    }

    TJsonValue ArrayValue()
    {
        auto items = std::make_shared<TJsonArray>();
        ++m_at;
        Space();
        if (Take("]")) {
            return {items};
        }
        for (;;) {
            // After a trailing comma Value meets the "]" and fails, so [1,] is refused.
            items->push_back(Value());
            Space();
            if (Take("]")) {
                return {items};
            }
            if (!Take(",")) {
                Fail("',' or ']' expected");
            }
        }
    }

    unsigned Hex4()
    {
        if (m_at + 4 > m_text.size()) {
            Fail("short \\u escape");
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            // Each digit moves the earlier ones up four bits: "00e9" gives 0, 0, 0xE and then
            // 0xE9.
            code <<= 4;
            if (c >= '0' && c <= '9') {
                code |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                Fail("bad \\u escape");
            }
        }
        return code;
    }

    // Writes one code point in one to four bytes; String has already refused lone surrogates. For
    // example 0x20AC takes the three-byte branch and becomes E2 82 AC.
    static void AppendUtf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    std::string String()
    {
        ++m_at; // the opening quote
        std::string out;
        for (;;) {
            if (m_at >= m_text.size()) {
                Fail("string not ended");
            }
            // Unsigned, because with a signed char the bytes of UTF-8 sequences would be negative
            // and fail the control character test below. They are copied as they are.
            const auto c = static_cast<unsigned char>(m_text[m_at++]);
            if (c == '"') {
                return out;
            }
            if (c < 0x20) {
                Fail("control character in a string");
            }
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (m_at >= m_text.size()) {
                Fail("escape not ended");
            }
            const char e = m_text[m_at++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                unsigned code = Hex4();
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (!Take("\\u")) {
                        Fail("lone surrogate");
                    }
                    const unsigned low = Hex4();
                    if (low < 0xDC00 || low > 0xDFFF) {
                        Fail("bad surrogate pair");
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    Fail("lone surrogate");
                }
                AppendUtf8(out, code);
                break;
            }
            default:
                Fail("bad escape");
            }
        }
    }

    double NumberValue()
    {
        const std::size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') {
            ++m_at;
        }
        // Gathers any run of characters a number may contain, in any order; strtod then decides
        // whether they form one.
        while (m_at < m_text.size() &&
               ((m_text[m_at] >= '0' && m_text[m_at] <= '9') || m_text[m_at] == '.' || m_text[m_at] == 'e' ||
                m_text[m_at] == 'E' || m_text[m_at] == '+' || m_text[m_at] == '-')) {
            ++m_at;
        }
        // strtod needs a terminating null, which a string_view does not promise, hence the copy.
        const std::string number(m_text.substr(start, m_at - start));
        if (number.empty() || number == "-") {
            Fail("a value expected");
        }
        char* end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        // strtod stops at the first character it cannot use, so "1-2" ends after the "1" and is
        // refused.
        if (end != number.c_str() + number.size()) {
            Fail("bad number");
        }
        return value;
    }

    std::string_view m_text;
    // Index of the next unread character. It never passes m_text.size(), which Take relies on, as
    // substr throws beyond the end.
    std::size_t m_at = 0;
};

} // namespace

bool TJsonValue::Has(const std::string& name) const
{
    // The kind is tested first, so asking a value that is no object gives false instead of an
    // exception from std::get.
    return IsObject() && std::get<std::shared_ptr<TJsonMembers>>(Value)->count(name) > 0;
}

const TJsonValue& TJsonValue::operator[](const std::string& name) const
{
    if (!Has(name)) {
        throw std::runtime_error("JSON: no member " + name);
    }
    // The reference points into the map that copies of this value share, so one of them must
    // outlive it. A reference bound to ParseJson(text)["a"] dangles after that statement.
    return std::get<std::shared_ptr<TJsonMembers>>(Value)->at(name);
}

const TJsonArray& TJsonValue::Array() const
{
    // On another kind of value std::get throws std::bad_variant_access, not the std::runtime_error
    // of the parser; Text, Number and Boolean do the same.
    return *std::get<std::shared_ptr<TJsonArray>>(Value);
}

const std::string& TJsonValue::Text() const
{
    return std::get<std::string>(Value);
}

double TJsonValue::Number() const
{
    return std::get<double>(Value);
}

bool TJsonValue::Boolean() const
{
    return std::get<bool>(Value);
}

TJsonValue ParseJson(std::string_view text)
{
    // The parser only views `text`, but the result holds its own strings, so the text may go away
    // afterwards.
    return TJsonParser(text).Document();
}
