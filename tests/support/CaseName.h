// Names the rows of a parameterised test by their `Name` member, in test names and in what GoogleTest prints.
//
//   struct TCase { const char* Name; int Input; };
//   using ::PrintTo; // beside the rows, in the same namespace, so GoogleTest finds it for them
//   INSTANTIATE_TEST_SUITE_P(Group, TSuite, ::testing::Values(TCase{"Zero", 0}, TCase{"One", 1}), CaseName);
#pragma once

#include <concepts>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>

// A table row that carries its own name.
template <typename TRow>
concept CNamedCase = requires(const TRow& row)
{
    {
        row.Name
        } -> std::convertible_to<std::string_view>;
};

// The name generator for INSTANTIATE_TEST_SUITE_P: a row's test is named after the row.
struct TCaseName
{
    template <CNamedCase TRow> std::string operator()(const ::testing::TestParamInfo<TRow>& info) const
    {
        return std::string(std::string_view(info.param.Name));
    }
};
inline constexpr TCaseName CaseName;

// Prints a row as its name (in the test list and in failure messages) instead of its bytes.
template <typename TRow>
requires CNamedCase<TRow>
void PrintTo(const TRow& row, std::ostream* os)
{
    *os << std::string_view(row.Name);
}
