// The platform layer on Win32: the registry, files (the lock that two downloads of one file
// meet, facts, names), the message table and the clock, each against the system itself.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/FileUtils.h"
#include "platform/Registry.h"
#include "platform/SysErrorMessage.h"
#include "platform/SysFile.h"
#include "platform/windows/WideText.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using namespace windowstest;

// A key of its own under the user's hive, removed with everything in it afterwards.
class RegistryKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FPath = "Software\\TarvelTests\\Run" + std::to_string(GetCurrentProcessId());
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, Utf8ToWide(FPath).c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\TarvelTests");
    }
    std::string FPath;
};

TEST_F(RegistryKeyTest, ValuesRoundTripThroughTheSystemsRegistry) {
    TRegistry registry;
    registry.SetRootKey(HKEY_CURRENT_USER);
    EXPECT_FALSE(registry.OpenKey("\\" + FPath, false));
    ASSERT_TRUE(registry.OpenKey("\\" + FPath, true));
    EXPECT_EQ(FPath, registry.CurrentPath());

    const std::string text = "caf\xC3\xA9 \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87";  // UTF-8 inside
    registry.WriteString("Name", text);
    registry.WriteBinaryData("Bytes", {0, 1, 2, 255});
    EXPECT_TRUE(registry.ValueExists("name"));  // names without regard to case
    EXPECT_EQ(TRegDataType::rdString, registry.GetDataType("Name"));
    EXPECT_EQ(TRegDataType::rdBinary, registry.GetDataType("Bytes"));
    EXPECT_EQ(4, registry.GetDataSize("Bytes"));
    EXPECT_EQ(-1, registry.GetDataSize("Missing"));

    // A second object finds what the first wrote: it is in the system's registry.
    TRegistry other;
    other.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(other.OpenKey("\\" + FPath, false));
    EXPECT_EQ(text, other.ReadString("Name"));
    EXPECT_EQ((std::vector<std::uint8_t>{0, 1, 2, 255}), other.ReadBinaryData("Bytes"));
    EXPECT_EQ("", other.ReadString("Missing"));
    EXPECT_THROW(other.ReadString("Bytes"), ERegistryException);
    EXPECT_THROW(other.ReadBinaryData("Name"), ERegistryException);

    // A key below the open one, by a relative path.
    ASSERT_TRUE(other.OpenKey("Sub", true));
    EXPECT_EQ(FPath + "\\Sub", other.CurrentPath());
}

class FileOnWindowsTest : public ::testing::Test {
  protected:
    TempFolder folder_;
};

// Two downloads of one file meet at the lock; the lock keeps no other handle of the file from
// writing, as the engine's own second handle must.
TEST_F(FileOnWindowsTest, TheLockMeetsOnlyAnotherLock) {
    const std::string name = folder_.File("locked.bin");
    TSysFile first(name, TSysFile::TAccess::ReadWrite, TSysFile::TDisposition::OpenAlways);
    ASSERT_TRUE(first.IsOpen()) << first.ErrorText();
    ASSERT_EQ(TSysFile::TLockResult::Locked, first.TryLockExclusive());

    TSysFile second(name, TSysFile::TAccess::ReadWrite, TSysFile::TDisposition::OpenAlways);
    ASSERT_TRUE(second.IsOpen());
    EXPECT_EQ(TSysFile::TLockResult::Busy, second.TryLockExclusive());
    EXPECT_TRUE(second.WriteAllAt("abcdef", 6, 10)) << second.ErrorText();
    char back[6] = {};
    EXPECT_EQ(6, first.ReadAt(back, sizeof back, 10));
    EXPECT_EQ(std::string("abcdef"), std::string(back, 6));
    EXPECT_EQ(16, first.Size());

    first.Close();
    EXPECT_EQ(TSysFile::TLockResult::Locked, second.TryLockExclusive());
}

TEST_F(FileOnWindowsTest, FactsNamesAndFoldersThroughTheWideCalls) {
    const std::string folder = folder_.File("a\xC3\xA4\\b\\c");  // created with its parents
    ASSERT_TRUE(ForceDirectories(folder));
    EXPECT_TRUE(DirectoryExists(folder));
    const std::string name = folder + "\\f\xD0\xBA.bin";
    WriteFileBytes(name, std::string(1234, 'x'));
    const std::optional<TFileFacts> facts = PlainFileFacts(name);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(1234, facts->Size);
    // The change time is near now (both in nanoseconds since 1970).
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_LT(std::llabs(now - facts->ModifiedTime), 600LL * 1000000000);
    EXPECT_FALSE(PlainFileFacts(folder).has_value());
    EXPECT_TRUE(IsOtherThanPlainFile(folder));
    EXPECT_FALSE(IsOtherThanPlainFile(name));

    EXPECT_EQ(name, ExpandFileName(folder + "\\..\\c\\.\\f\xD0\xBA.bin"));
    EXPECT_EQ(folder, ExtractFileDir(name));
    EXPECT_EQ("C:\\", ExtractFileDir("C:\\setup.exe"));
    EXPECT_EQ("C:\\x", ExtractFileDir("C:\\x/setup.exe"));  // '/' is a delimiter too
    EXPECT_TRUE(DirectoryExists(GetTempFolder()));

    // Times: a local date-time set on the file reads back as the same moment.
    const TDateTime when = Now() - 3.0;  // three days ago
    {
        TSysFile file(name, TSysFile::TAccess::Write, TSysFile::TDisposition::OpenExisting);
        ASSERT_TRUE(file.SetTimes(when)) << file.ErrorText();
    }
    const int64_t expected =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::chrono::system_clock::now() - std::chrono::hours(72)).time_since_epoch())
            .count();
    EXPECT_LT(std::llabs(PlainFileFacts(name)->ModifiedTime - expected), 60LL * 1000000000);
}

TEST(MessageTableOnWindows, TextsComeFromTheSystemEndingInOneLineEnd) {
    // The internet library's texts are in its own module, which the engine has loaded by the
    // time it reports one of its errors.
    LoadLibraryW(L"wininet.dll");
    for (const DWORD code : {DWORD{2}, DWORD{5}, DWORD{12007}, DWORD{12029}}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(FindSysErrorMessage(code).has_value());
        const std::string message = SysErrorMessage(code);
        ASSERT_GE(message.size(), 3u);
        EXPECT_EQ("\r\n", message.substr(message.size() - 2));
        EXPECT_NE('\r', message[message.size() - 3]);
        std::printf("%lu: %s", static_cast<unsigned long>(code), message.c_str());
    }
}

}  // namespace
