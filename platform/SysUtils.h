// Error classes and small text helpers shared by every layer.
//
// Every failure is raised as an `Exception` (or a class derived from it) carrying a message. Messages are
// 8-bit texts: protocol and codec messages are Windows-1251 bytes, the platform's own are plain ASCII.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

class Exception : public std::exception
{
public:
    explicit Exception(std::string message) : m_message(std::move(message)) {}

    const std::string& Message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Codec errors. The hierarchy is fixed; callers catch `Exception` and use the message.
class EStreamError : public Exception
{
public:
    using Exception::Exception;
};

class EFilerError : public EStreamError
{
public:
    using EStreamError::EStreamError;
};

class EReadError : public EFilerError
{
public:
    using EFilerError::EFilerError;
};

class EWriteError : public EFilerError
{
public:
    using EFilerError::EFilerError;
};

class EClassNotFound : public EFilerError
{
public:
    using EFilerError::EFilerError;
};

class EComponentError : public Exception
{
public:
    using Exception::Exception;
};

class EListError : public Exception
{
public:
    using Exception::Exception;
};

// A text that does not convert to a number: "'%s' is not a valid integer value".
class EConvertError : public Exception
{
public:
    using Exception::Exception;
};

// Messages of the stream layer, as the platform words them.
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";

// printf-style formatting into a std::string. The format is a literal of our own code.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);

// Decimal text of a 32-bit integer.
std::string IntToStr(std::int64_t value);

// Strict conversion of a decimal (or $hex) 32-bit integer text, optional sign, no blanks or trailing bytes.
// StrToInt raises EConvertError "'%s' is not a valid integer value".
bool TryStrToInt(std::string_view text, std::int32_t& value);
std::int32_t StrToInt(std::string_view text);

// Exact ASCII-case-insensitive equality (bytes outside A..Z/a..z compare as they are).
bool SameText(std::string_view a, std::string_view b);
