// CSV fields as the programs write them: RFC 4180 with ';' between fields, and the guard against spreadsheet
// formulas. The window's export and kolvane-admin's csv format both go through here.
#pragma once

#include <string>
#include <string_view>

// One field: put in double quotes (a '"' inside doubled) when it holds ';', '"', CR or LF; as it is otherwise.
std::string CsvField(std::string_view text);

// True for a text a spreadsheet would take for a formula: one that starts with '=', '+', '-', '@', a tab or a
// CR, unless it is a plain number ("-5", "+7").
bool LooksLikeFormula(std::string_view text);

// A text as a spreadsheet shows it as text: one that LooksLikeFormula gets a leading "'" (as OWASP's advice
// on CSV injection has it); any other stays as it is.
std::string GuardFormula(std::string_view text);
