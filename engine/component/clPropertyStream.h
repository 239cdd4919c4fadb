// The stored form of a control's published properties: a small text of "Name=Value" lines,
// framed by "object <ClassName>" and "end". Values are escaped so that any text, line breaks and
// control characters included, comes back unchanged: a backslash is written "\\", a line feed
// "\n", a carriage return "\r", a tab "\t" and any other byte below 32 (and 127) as "\xHH".
// Nested objects write their properties with a dotted name ("HttpProxySettings.Port"), lists
// their lines joined by line feeds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Properties in the order they were written.
using TclPropertyList = std::vector<std::pair<std::string, std::string>>;

std::string WritePropertyText(const std::string& AClassName, const TclPropertyList& AList);
// Raises EConvertError when the text is not in this format (a line without "=", an escape that
// is not one of the above, no "object" line).
TclPropertyList ReadPropertyText(const std::string& AText);

// Conversions of single values; the readers raise EConvertError for a text that is not such a
// value (numbers must be whole decimal numbers in range).
std::string BoolToPropertyText(bool AValue);
bool PropertyTextToBool(const std::string& AText);
int64_t PropertyTextToInt(const std::string& AText, int64_t AMin, int64_t AMax);
std::string LinesToPropertyText(const std::vector<std::string>& ALines);
std::vector<std::string> PropertyTextToLines(const std::string& AText);
