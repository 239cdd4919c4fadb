#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ShellExecute.h"

namespace {

struct SplitCase {
    const char* Text;
    std::vector<std::string> Arguments;
};

// The parameter text as the wizard and its callers write it, and what the started program must
// receive; the backslash and quote rows are the rules of the command line of the system the
// wizard was first written for.
const SplitCase SplitCases[] = {
    {"", {}},
    {"   \t ", {}},
    {"a b\tc", {"a", "b", "c"}},
    {"  lead and trail  ", {"lead", "and", "trail"}},
    {"\"abc\" d e", {"abc", "d", "e"}},
    {"\"a b\"", {"a b"}},
    {"x\"a b\"y", {"xa by"}},
    // Backslashes not before a quote are literal.
    {"a\\\\b d\"e f\"g h", {"a\\\\b", "de fg", "h"}},
    {"C:\\Program Files\\x", {"C:\\Program", "Files\\x"}},
    // An odd number before a quote: half of them, and a literal quote.
    {"a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
    {"\\\"", {"\""}},
    // An even number before a quote: half of them, and the quote opens or closes.
    {"a\\\\\\\\\"b c\" d e", {"a\\\\b c", "d", "e"}},
    {"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
    // A trailing backslash inside quotes escapes the closing quote: the rest stays one argument.
    {"\"C:\\dir\\\" next", {"C:\\dir\" next"}},
    // Two quotes inside a quoted part are one literal quote, and the part goes on.
    {"a\"b\"\" c d", {"ab\" c d"}},
    {"\"a\"\"b\"", {"a\"b"}},
    // Two quotes outside one open and close an empty part.
    {"a\"\"b", {"ab"}},
    {"\"\"", {""}},
    {"one \"\" three", {"one", "", "three"}},
    {"/TASKS=\"\"", {"/TASKS="}},
    // An unclosed quote runs to the end.
    {"\"open ended", {"open ended"}},
    // Text other than ASCII passes through unchanged.
    {"\"D\xC3\xBCsseldorf Stra\xC3\x9F"
     "e\" \xE2\x82\xAC",
     {"D\xC3\xBCsseldorf Stra\xC3\x9F"
      "e",
      "\xE2\x82\xAC"}},
    // What the wizard hands to the downloaded setup.
    {"/SILENT /DIR=\"/opt/QuillbrookArcade/Tarvel\" /GROUP=\"QuillbrookArcade/Tarvel\" "
     "/TASKS=\"desktopIcon,quicklaunchIcon\"",
     {"/SILENT", "/DIR=/opt/QuillbrookArcade/Tarvel", "/GROUP=QuillbrookArcade/Tarvel",
      "/TASKS=desktopIcon,quicklaunchIcon"}},
    {"/DIR=\"/home/a user/my apps/Tarvel\"", {"/DIR=/home/a user/my apps/Tarvel"}},
};

TEST(CommandLine, SplitsByTheCommandLineRules) {
    for (const SplitCase& c : SplitCases)
        EXPECT_EQ(SplitCommandLine(c.Text), c.Arguments) << "text: [" << c.Text << "]";
}

TEST(CommandLine, RemovesOnePairOfQuotesAroundTheFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"/opt/a b/setup.exe\"", "/opt/a b/setup.exe"},
        {"/opt/setup.exe", "/opt/setup.exe"},
        {"\"\"", ""},
        {"\"", "\""},
        {"\"half", "\"half"},
        {"\"\"twice\"\"", "\"twice\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(UnquoteFileName(text), expected) << text;
}

}  // namespace
