/*
 * Tests TRegistry, which keeps keys as folders under a folder per hive and a key's values in a
 * .values file with one line per value. The fixture points both hives at fresh folders and puts
 * the defaults back afterwards. The cases cover the default hive places, the built-in
 * ProgramFilesDir of the machine hive and names that ignore case. They also cover round trips of
 * awkward strings and bytes, missing values, wrong types, damaged value files and invalid key
 * names.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "TestFolder.h"
#include "platform/FileUtils.h"
#include "platform/Registry.h"

namespace {

const char* const WindowsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

class RegistryTest : public ::testing::Test {
  protected:
    RegistryTest() {
        SetRegistryHiveFolder(HKEY_CURRENT_USER, User / "hive");
        SetRegistryHiveFolder(HKEY_LOCAL_MACHINE, Machine / "hive");
    }
    ~RegistryTest() override {
        // An empty folder restores the default place, which the first test relies on.
        SetRegistryHiveFolder(HKEY_CURRENT_USER, "");
        SetRegistryHiveFolder(HKEY_LOCAL_MACHINE, "");
    }
    // Reads the whole file; an unreadable file gives an empty string.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TestFolder User;
    TestFolder Machine;
};

TEST_F(RegistryTest, HiveFoldersDefaultToTheXdgPlaces) {
    SetRegistryHiveFolder(HKEY_CURRENT_USER, "");
    SetRegistryHiveFolder(HKEY_LOCAL_MACHINE, "");
    ScopedEnv config("XDG_CONFIG_HOME", "/home/someone/.cfg");
    // The user hive lives under XDG_CONFIG_HOME and the machine hive under /etc/xdg, each in
    // tarvel/registry.
    EXPECT_EQ(RegistryHiveFolder(HKEY_CURRENT_USER), "/home/someone/.cfg/tarvel/registry");
    EXPECT_EQ(RegistryHiveFolder(HKEY_LOCAL_MACHINE), "/etc/xdg/tarvel/registry");
    ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    // Without XDG_CONFIG_HOME the user hive falls back to .config under HOME.
    EXPECT_EQ(RegistryHiveFolder(HKEY_CURRENT_USER), "/home/someone/.config/tarvel/registry");
}

TEST_F(RegistryTest, ProgramFilesDirIsBuiltInAndAStoredValueTakesPrecedence) {
    ScopedEnv home("HOME", "/home/someone");
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(WindowsKey, false));
    // The built-in program folder depends on the effective user: /opt for root, otherwise
    // .local/opt under HOME.
    const std::string builtIn = ::geteuid() == 0 ? "/opt" : "/home/someone/.local/opt";
    EXPECT_EQ(reg.ReadString("ProgramFilesDir"), builtIn);
    EXPECT_EQ(reg.ReadString("programfilesdir"), builtIn) << "value names ignore case";
    EXPECT_EQ(reg.GetDataType("ProgramFilesDir"), TRegDataType::rdString);
    EXPECT_FALSE(DirectoryExists(Machine / "hive")) << "reading creates nothing";

    // The parents of the built-in key exist too; unrelated keys of the machine do not.
    EXPECT_TRUE(reg.OpenKey("\\SOFTWARE\\Microsoft", false));
    EXPECT_FALSE(reg.OpenKey("\\SOFTWARE\\Quillbrook", false));
    EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Microsoft") << "a failed open keeps the open key";
    // The built-in value exists only in the machine hive.
    TRegistry user;
    // A TRegistry without SetRootKey uses the user hive, where the built-in key does not exist.
    EXPECT_FALSE(user.OpenKey(WindowsKey, false));

    // A leading backslash makes the path absolute from the hive root, and key names ignore case.
    ASSERT_TRUE(reg.OpenKey("\\software\\microsoft\\windows\\currentversion", false));
    reg.WriteString("ProgramFilesDir", "/srv/programs");
    TRegistry again;
    again.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(again.OpenKey(WindowsKey, false));
    // The value stored in the machine hive's file now takes precedence over the built-in one, even
    // for a fresh object.
    EXPECT_EQ(again.ReadString("ProgramFilesDir"), "/srv/programs");
}

TEST_F(RegistryTest, StringsAndBinaryDataRoundTrip) {
    // Holds '=', a backslash, a newline, CR LF and non-ASCII text, all of which the value file
    // must encode so each value stays on one line.
    const std::string awkward = "a=b\\c\nline two\r\n  end = ünïcødé";
    const std::vector<std::uint8_t> bytes = {0, 1, 0x7f, 0x80, 0xff, '\n', '=', 0};
    {
        TRegistry reg;
        // Without create, opening a missing key fails; with create the whole path is made.
        EXPECT_FALSE(reg.OpenKey("Software\\Quillbrook\\Tarvel", false));
        ASSERT_TRUE(reg.OpenKey("Software\\Quillbrook\\Tarvel", true));
        reg.WriteString("Text", awkward);
        reg.WriteString("Name=With\\Odd\nChars", "x");
        reg.WriteBinaryData("Data", bytes);
        reg.WriteBinaryData("Empty", {});
        reg.WriteString("text", "replaced");  // the same value, whatever the case
        reg.WriteString("Text", awkward);
    }
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\SOFTWARE", false));
    // A path without a leading backslash is relative to the open key, and CurrentPath keeps the
    // spelling used in each open.
    ASSERT_TRUE(reg.OpenKey("quillbrook\\TARVEL", false)) << "relative to the open key";
    EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\quillbrook\\TARVEL");
    EXPECT_EQ(reg.ReadString("TEXT"), awkward);
    EXPECT_EQ(reg.ReadString("Name=With\\Odd\nChars"), "x");
    EXPECT_EQ(reg.ReadBinaryData("data"), bytes);
    EXPECT_EQ(reg.GetDataSize("Data"), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(reg.GetDataSize("Empty"), 0);
    EXPECT_EQ(reg.GetDataType("Data"), TRegDataType::rdBinary);
    EXPECT_TRUE(reg.ValueExists("EMPTY"));
    // One line per value: the replaced value was not added twice.
    const std::string file = Slurp(User / "hive/software/quillbrook/tarvel/.values");
    // Four values (Text, the odd name, Data, Empty) give four lines, so the write to "text"
    // replaced the line of Text instead of adding one.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4) << file;
}

TEST_F(RegistryTest, MissingValuesAndWrongTypes) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Tarvel", true));
    reg.WriteBinaryData("Data", {1, 2});
    reg.WriteString("Text", "t");
    EXPECT_FALSE(reg.ValueExists("Missing"));
    // A missing value gives size -1, type rdUnknown, an empty string or no bytes, without raising;
    // only a type mismatch raises.
    EXPECT_EQ(reg.GetDataSize("Missing"), -1);
    EXPECT_EQ(reg.GetDataType("Missing"), TRegDataType::rdUnknown);
    EXPECT_EQ(reg.ReadString("Missing"), "");
    EXPECT_TRUE(reg.ReadBinaryData("Missing").empty());
    try {
        reg.ReadString("Data");
        FAIL() << "reading binary data as a text must raise";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Invalid data type for 'Data'");
    }
    EXPECT_THROW(reg.ReadBinaryData("Text"), ERegistryException);
}

TEST_F(RegistryTest, ADamagedKeyRaisesOnReadAndIsNotOverwritten) {
    const std::string folder = User / "hive/software/tarvel";
    ASSERT_TRUE(ForceDirectories(folder));
    // The second line has no type prefix and no '=', so the whole file counts as damaged even
    // though its first line is sound.
    const std::string damaged = "sz:Good=1\nthis line is not a value\n";
    std::ofstream(folder + "/.values") << damaged;
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Tarvel", false));
    EXPECT_THROW(reg.ReadString("Good"), ERegistryException);
    // A write to a damaged key raises too and leaves the file as it was, so its content is not
    // lost to a rewrite.
    EXPECT_THROW(reg.WriteString("Other", "2"), ERegistryException);
    EXPECT_EQ(Slurp(folder + "/.values"), damaged);

    // Each line is refused on its own: among them a type that is not accepted, a missing '=', two
    // binary values and a string escape the reader does not accept.
    for (const char* line : {"dword:x=1", "sz:x", "binary:x=abc", "binary:x=zz", "sz:x=\\q"}) {
        std::ofstream(folder + "/.values") << line << "\n";
        EXPECT_THROW(reg.ValueExists("x"), ERegistryException) << line;
    }
}

TEST_F(RegistryTest, InvalidKeyNamesAndFailedCreation) {
    TRegistry reg;
    // ".values" as a key would clash with the values file, ".." would climb out of the hive and
    // "/" would split into folders; each is refused even with create.
    EXPECT_FALSE(reg.OpenKey("Software\\.values", true));
    EXPECT_FALSE(reg.OpenKey("Software\\..\\..", true));
    EXPECT_FALSE(reg.OpenKey("Software\\a/b", true));
    // A file where the hive's folder should be: the key cannot be created.
    std::ofstream(User / "hive") << "";
    // With a file in the hive folder's place the key cannot be made, and a write afterwards raises
    // ERegistryException.
    EXPECT_FALSE(reg.OpenKey("Software", true));
    EXPECT_THROW(reg.WriteString("x", "y"), ERegistryException);
}

}  // namespace
