// Profile files that fuzzing found to change a value that a write did not touch, kept as cases.
#include <gtest/gtest.h>

#include <string>

#include "platform/IniFile.h"
#include "tests/platform/TestFolder.h"

namespace {

using platformtest::ReadFile;
using platformtest::WriteFile;

// A last line that ends with a lone carriage return reads without it. A line added after it
// must complete that line end, not make the carriage return a part of the value.
TEST(IniFileFuzzRegressionTest, LoneCarriageReturnAtTheEndStaysALineEnd) {
    struct Case {
        const char* Content;
        const char* Section;  // where the new key goes
        const char* Expected;
    };
    const Case Cases[] = {
        // A new section after the last line.
        {"[A]\r\nk=value\r", "New", "[A]\r\nk=value\r\n[New]\r\nadded=1\r\n"},
        // A new key in the section that ends the file.
        {"[A]\r\nk=value\r", "A", "[A]\r\nk=value\r\nadded=1\r\n"},
        {"[A]\nk=value\r", "A", "[A]\nk=value\r\nadded=1\n"},
        // Without any line end the file's own line break is added, as before.
        {"[A]\r\nk=value", "A", "[A]\r\nk=value\r\nadded=1\r\n"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Content);
        TestFolder Folder;
        const std::string Name = Folder / "state.ini";
        WriteFile(Name, C.Content);
        TIniFile Ini(Name);
        ASSERT_EQ(Ini.ReadString("A", "k", "?"), "value");
        Ini.WriteString(C.Section, "added", "1");
        EXPECT_EQ(Ini.ReadString("A", "k", "?"), "value");
        EXPECT_EQ(Ini.ReadString(C.Section, "added", "?"), "1");
        EXPECT_EQ(ReadFile(Name), C.Expected);
    }
}

}  // namespace
