// A strict JSON reader for tests that check what the server writes: a line that is not exactly one valid JSON
// value raises.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct TJsonValue;
using TJsonArray = std::vector<TJsonValue>;
using TJsonMembers = std::map<std::string, TJsonValue>;

struct TJsonValue
{
    // null, a boolean, a number, a string (UTF-8), an array, an object.
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<TJsonArray>, std::shared_ptr<TJsonMembers>>
        Value;

    bool IsObject() const { return std::holds_alternative<std::shared_ptr<TJsonMembers>>(Value); }
    bool Has(const std::string& name) const;
    // The member `name` of an object; raises when this is no object or has no such member.
    const TJsonValue& operator[](const std::string& name) const;
    const TJsonArray& Array() const;
    const std::string& Text() const;
    double Number() const;
    bool Boolean() const;
};

// Parses `text` as one JSON value (white space around it allowed); raises std::runtime_error otherwise.
TJsonValue ParseJson(std::string_view text);
