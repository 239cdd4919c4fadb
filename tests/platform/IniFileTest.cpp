/*
 * Tests TIniFile, the profile-file reader and writer, by writing files as raw bytes, running reads
 * and edits, and comparing the resulting bytes exactly. The fixture opens one TIniFile on
 * state.ini in a fresh folder, and tests rewrite that file between calls; later reads see the new
 * contents, so each call works from the file as it is on disk. The cases cover missing files,
 * exact value round trips, case-insensitive names, edits that touch only their own lines, the
 * parsing rules, strict integer reads, failed and refused writes, atomic replacement, hostile
 * content and non-regular files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "platform/Exception.h"
#include "platform/IniFile.h"
#include "tests/platform/TestFolder.h"

namespace {

using platformtest::ReadFile;
using platformtest::WriteFile;

// Collects the entry names and sorts them, so the comparison does not depend on the order the
// directory lists them in.
std::vector<std::string> FolderEntries(const std::string& Folder) {
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Folder))
        Names.push_back(Entry.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
}

// Members initialise in declaration order: Folder first, then Name inside it, then Ini opened on
// Name; moving Ini above Name would open it with an empty name.
class IniFileTest : public ::testing::Test {
  protected:
    TestFolder Folder;
    std::string Name = Folder / "state.ini";
    TIniFile Ini{Name};
};

TEST_F(IniFileTest, MissingFileReadsDefaultsAndIsNotCreated) {
    // Nothing exists on disk: each read returns its default, and erase and delete on the missing
    // file create nothing.
    EXPECT_EQ(Ini.FileName(), Name);
    EXPECT_EQ(Ini.ReadString("Download", "URL", "http://x/"), "http://x/");
    EXPECT_EQ(Ini.ReadInteger("ResourceState", "Count", 7), 7);
    EXPECT_EQ(Ini.ReadInt64("ResourceState", "ResourceSize", -3), -3);
    EXPECT_FALSE(Ini.SectionExists("Download"));
    EXPECT_FALSE(Ini.ValueExists("Download", "URL"));
    Ini.EraseSection("Download");
    Ini.DeleteKey("Download", "URL");
    EXPECT_FALSE(std::filesystem::exists(Name));
}

TEST_F(IniFileTest, ValuesComeBackExactly) {
    // Values chosen to trip a parser: surrounding blanks, quotes, '=', comment and section
    // markers, backslashes, non-ASCII text and a 100000-character line; each must read back byte
    // for byte.
    const std::string Values[] = {
        "",
        "plain",
        "http://127.0.0.1:8080/files_downloader3_temp/tarvelsetup.exe",
        "/tmp/tarvelsetup_files/tarvelsetup_full.exe",
        " leading blank",
        "trailing blank\t",
        "\"quoted\"",
        "'single'",
        "\"",
        "'half\"",
        "a=b=c",
        "; not a comment",
        "[not a section]",
        "C:\\Temp\\file.exe",
        "Grüße, 日本語",
        std::string(100000, 'x'),
    };
    int i = 0;
    for (const std::string& Value : Values) {
        SCOPED_TRACE(Value.substr(0, 40));
        const std::string Key = "Key" + std::to_string(i++);
        Ini.WriteString("Values", Key, Value);
        EXPECT_EQ(Ini.ReadString("Values", Key, "default"), Value);
        EXPECT_TRUE(Ini.ValueExists("Values", Key));
    }
    // Every key kept its own value after all the later writes.
    i = 0;
    // A second pass shows that no later write disturbed an earlier key.
    for (const std::string& Value : Values)
        EXPECT_EQ(Ini.ReadString("Values", "Key" + std::to_string(i++), "default"), Value);
}

TEST_F(IniFileTest, NamesMatchWithoutRegardToCase) {
    Ini.WriteString("Download", "URL", "first");
    Ini.WriteString("DOWNLOAD", "url", "second");
    // The second write matches the existing section and key regardless of case and replaces only
    // the value; the stored spelling "[Download]" and "URL" stays.
    EXPECT_EQ(ReadFile(Name), "[Download]\nURL=second\n");
    EXPECT_EQ(Ini.ReadString("download", "Url", ""), "second");
    EXPECT_TRUE(Ini.SectionExists("dOWNLOAD"));
    EXPECT_TRUE(Ini.ValueExists("download", "uRL"));
    Ini.DeleteKey("DownLoad", "URl");
    EXPECT_FALSE(Ini.ValueExists("Download", "URL"));
    // Deleting the section's only key leaves its header; only EraseSection removes it.
    EXPECT_TRUE(Ini.SectionExists("Download"));
    Ini.EraseSection("DOWNLOAD");
    EXPECT_FALSE(Ini.SectionExists("Download"));
}

// Every edit changes only what it must: other lines, comments, blank lines, line ends and the
// byte order mark keep their bytes.
TEST_F(IniFileTest, EditsKeepEverythingElse) {
    using Edit = std::function<void(TIniFile&)>;
    // Each case writes Before (or no file at all when it is empty), runs one edit, and compares
    // the whole file with After. The cases show that a replacement keeps the key's indentation and
    // spacing before the value, a new key goes after the section's last non-blank line, the file's
    // own line ends are reused, every section or key line of a matching name is removed, only the
    // first of duplicate keys changes, and a value with outer blanks is quoted.
    const struct {
        const char* Name;
        std::string Before;
        Edit Action;
        std::string After;
    } Cases[] = {
        {"replace in place", "; saved state\r\n[A]\r\n  k  =  old value  \r\n\r\n[B]\r\nx=1\r\n",
         [](TIniFile& I) { I.WriteString("a", "K", "new"); },
         "; saved state\r\n[A]\r\n  k  =  new\r\n\r\n[B]\r\nx=1\r\n"},
        {"same value leaves the file alone", "[A]\nk = v  \n",
         [](TIniFile& I) { I.WriteString("A", "k", "v"); }, "[A]\nk = v  \n"},
        {"empty value replaced", "[A]\nk=\nj=2\n", [](TIniFile& I) { I.WriteInteger("A", "k", 5); },
         "[A]\nk=5\nj=2\n"},
        {"new key after the section's last line", "[A]\nk=1\n\n\n[B]\nx=1\n",
         [](TIniFile& I) { I.WriteString("A", "j", "2"); }, "[A]\nk=1\nj=2\n\n\n[B]\nx=1\n"},
        {"new key in a last section without final line break", "[A]\nk=1",
         [](TIniFile& I) { I.WriteString("A", "j", "2"); }, "[A]\nk=1\nj=2\n"},
        {"new key in an empty section", "[A]\n[B]\n",
         [](TIniFile& I) { I.WriteString("A", "j", "2"); }, "[A]\nj=2\n[B]\n"},
        {"new section at the end, file without final line break", "junk",
         [](TIniFile& I) { I.WriteString("S", "k", "v"); }, "junk\n[S]\nk=v\n"},
        {"new section keeps the file's line ends", "[A]\r\nk=1\r\n",
         [](TIniFile& I) { I.WriteString("S", "k", "v"); }, "[A]\r\nk=1\r\n[S]\r\nk=v\r\n"},
        {"byte order mark stays", "\xEF\xBB\xBF[A]\nk=1\n",
         [](TIniFile& I) { I.WriteString("A", "k", "2"); }, "\xEF\xBB\xBF[A]\nk=2\n"},
        {"new file", "", [](TIniFile& I) { I.WriteInt64("S", "k", -1); }, "[S]\nk=-1\n"},
        {"erase every section of the name", "[A]\nk=1\n\n[B]\nx=1\n[a]\nz=2\n",
         [](TIniFile& I) { I.EraseSection("A"); }, "[B]\nx=1\n"},
        {"erase a missing section", "[B]\nx=1", [](TIniFile& I) { I.EraseSection("A"); },
         "[B]\nx=1"},
        {"delete every line of the key", "[A]\nk=1\n K = 2\nj=3\n[B]\nk=4\n",
         [](TIniFile& I) { I.DeleteKey("a", "k"); }, "[A]\nj=3\n[B]\nk=4\n"},
        {"delete a last key without final line break", "[A]\nj=3\nk=1",
         [](TIniFile& I) { I.DeleteKey("A", "k"); }, "[A]\nj=3\n"},
        {"first of duplicate keys replaced", "[A]\nk=1\nk=2\n",
         [](TIniFile& I) { I.WriteString("A", "k", "9"); }, "[A]\nk=9\nk=2\n"},
        {"value quoted when it needs to be", "[A]\n",
         [](TIniFile& I) { I.WriteString("A", "k", " x "); }, "[A]\nk=\" x \"\n"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The file is removed first, so a case with an empty Before starts without any file and
        // the previous case's content cannot leak in.
        std::filesystem::remove(Name);
        if (!C.Before.empty()) WriteFile(Name, C.Before);
        C.Action(Ini);
        EXPECT_EQ(ReadFile(Name), C.After);
    }
}

TEST_F(IniFileTest, ReadsFollowTheProfileRules) {
    // The content covers a key before any section, blanks around names and values, a header
    // without its closing bracket, duplicate keys, ';' and '#' comment lines, an empty key name, a
    // line without '=', a quoted value, and a second section whose name differs only in case.
    WriteFile(Name,
              "orphan=before any section\n"
              "[ Spaced ]\n"
              "  key one  =  value one  \n"
              "[A\n"
              "broken=1\n"
              "[A]\n"
              "k=1\n"
              "k=2\n"
              ";c=comment\n"
              "#h=comment\n"
              "=no name\n"
              "no equals sign\n"
              "quoted=\"  kept  \"\n"
              "[a]\n"
              "k=3\n"
              "j=4\n");
    // "-" is the default and means not found; "orphan" belongs to no section, so even the empty
    // section name does not reach it.
    const struct {
        const char* Section;
        const char* Key;
        const char* Expected;
    } Cases[] = {
        {"Spaced", "key one", "value one"},
        {"A", "k", "1"},       // the first occurrence wins
        {"A", "j", "4"},       // a later section of the same name is searched too
        {"A", "broken", "-"},  // "[A" without its bracket is no header
        {"A", ";c", "-"},
        {"A", "#h", "-"},
        {"A", "", "-"},
        {"A", "quoted", "  kept  "},
        {"", "orphan", "-"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.Section) + "/" + C.Key);
        EXPECT_EQ(Ini.ReadString(C.Section, C.Key, "-"), C.Expected);
    }
    EXPECT_TRUE(Ini.SectionExists("spaced"));
    // The broken header line is not merged with the following line into a section name.
    EXPECT_FALSE(Ini.SectionExists("A\nbroken"));
    EXPECT_TRUE(Ini.ValueExists("A", "quoted"));
    // A line without '=' defines no key.
    EXPECT_FALSE(Ini.ValueExists("A", "no equals sign"));
}

TEST_F(IniFileTest, IntegersReadStrictly) {
    // Values must be plain decimal with an optional single sign and surrounding blanks; anything
    // else gives the default. Range decides the rest: 2147483648 fits only ReadInt64, and
    // 9223372036854775808 fits neither, so both return -99.
    const struct {
        const char* Text;
        int32_t Int;    // ReadInteger with default -99
        int64_t Int64;  // ReadInt64 with default -99
    } Cases[] = {
        {"42", 42, 42},
        {"-7", -7, -7},
        {"+5", 5, 5},
        {"  12  ", 12, 12},
        {"007", 7, 7},
        {"2147483647", INT32_MAX, INT32_MAX},
        {"-2147483648", INT32_MIN, INT32_MIN},
        {"2147483648", -99, 2147483648LL},
        {"3000000000", -99, 3000000000LL},
        {"9223372036854775807", -99, INT64_MAX},
        {"-9223372036854775808", -99, INT64_MIN},
        {"9223372036854775808", -99, -99},
        {"", -99, -99},
        {"12abc", -99, -99},
        {"1 2", -99, -99},
        {"0x10", -99, -99},
        {"--1", -99, -99},
        {"+-1", -99, -99},
        {"+", -99, -99},
        {"1.5", -99, -99},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Text);
        WriteFile(Name, std::string("[N]\nv=") + C.Text + "\n");
        EXPECT_EQ(Ini.ReadInteger("N", "v", -99), C.Int);
        EXPECT_EQ(Ini.ReadInt64("N", "v", -99), C.Int64);
    }
    EXPECT_EQ(Ini.ReadInteger("N", "missing", 17), 17);
    // Round trips at both 64-bit extremes and a value above 32 bits.
    for (int64_t V : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{5000000000}, INT64_MAX}) {
        Ini.WriteInt64("N", "w", V);
        EXPECT_EQ(Ini.ReadInt64("N", "w", 1), V);
    }
    Ini.WriteInteger("N", "i", INT32_MIN);
    // INT32_MIN is stored as its full decimal text, minus sign included.
    EXPECT_EQ(Ini.ReadString("N", "i", ""), "-2147483648");
}

TEST_F(IniFileTest, FailedWritesRaiseAndChangeNothing) {
    const std::string Blocker = Folder / "plain-file";
    WriteFile(Blocker, "x");
    std::filesystem::create_directory(Folder / "a-folder");
    // Three paths that cannot be written: a parent folder that does not exist, a regular file used
    // as a folder, and a path that is a folder.
    const std::string Impossible[] = {
        Folder / "missing-folder/state.ini",
        Blocker + "/state.ini",
        Folder / "a-folder",
    };
    for (const std::string& Path : Impossible) {
        SCOPED_TRACE(Path);
        TIniFile Bad(Path);
        try {
            Bad.WriteString("S", "k", "v");
            ADD_FAILURE() << "no error";
        } catch (const Exception& E) {
            // The message names the failing path exactly as given.
            EXPECT_EQ(E.Message(), "Unable to write to " + Path);
        }
        EXPECT_THROW(Bad.WriteInteger("S", "k", 1), Exception);
        EXPECT_THROW(Bad.WriteInt64("S", "k", 1), Exception);
        // Nothing readable was left behind by the failed writes.
        EXPECT_EQ(Bad.ReadString("S", "k", "def"), "def");
    }

    // What the format cannot hold is refused before anything is written.
    WriteFile(Name, "[S]\nk=1\n");
    // Values with line breaks or a NUL, and section or key names that would parse back differently
    // (containing '=', '[', ']' or a line break, starting with ';', empty or blank) are all
    // refused.
    const struct {
        const char* Section;
        const char* Key;
        std::string Value;
    } Unwritable[] = {
        {"S", "k", "two\nlines"}, {"S", "k", "cr\r"}, {"S", "k", std::string("n\0l", 3)},
        {"S", "a=b", "v"},        {"S", "", "v"},     {"S", "  ", "v"},
        {"S", "[k", "v"},         {"S", ";k", "v"},   {"S]", "k", "v"},
        {"", "k", "v"},           {"S\nT", "k", "v"},
    };
    for (const auto& U : Unwritable) {
        SCOPED_TRACE(std::string(U.Section) + "/" + U.Key);
        EXPECT_THROW(Ini.WriteString(U.Section, U.Key, U.Value), Exception);
    }
    // The file is byte for byte as written before all eleven refused writes.
    EXPECT_EQ(ReadFile(Name), "[S]\nk=1\n");
}

TEST_F(IniFileTest, WritesAreAtomicAndKeepTheFileAttributes) {
    WriteFile(Name, "[S]\nk=1\n");
    ASSERT_EQ(chmod(Name.c_str(), 0640), 0);
    // Twenty writes in a row; the 0640 mode survives them, and no temporary file is left in the
    // folder.
    for (int i = 0; i < 20; ++i) Ini.WriteInteger("S", "k" + std::to_string(i), i);
    struct stat St {};
    ASSERT_EQ(stat(Name.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, 0640u);
    // No temporary file is left behind.
    EXPECT_EQ(FolderEntries(Folder.Path()), std::vector<std::string>{"state.ini"});

    // Through a symbolic link the link stays and its target changes.
    const std::string Link = Folder / "link.ini";
    // The link points at state.ini, which the fixture's Ini also reads.
    std::filesystem::create_symlink(Name, Link);
    TIniFile ByLink(Link);
    // Writing through the link changes its target while the link itself stays a link, as the two
    // checks below show.
    ByLink.WriteString("S", "via", "link");
    EXPECT_TRUE(std::filesystem::is_symlink(Link));
    EXPECT_EQ(Ini.ReadString("S", "via", ""), "link");
}

TEST_F(IniFileTest, SurvivesGarbage) {
    // Random bytes: reads give defaults or whatever parses; a write keeps every byte and adds.
    std::mt19937 Random(20240601);
    std::string Garbage(200000, '\0');
    for (char& C : Garbage) C = static_cast<char>(Random());
    WriteFile(Name, Garbage);
    EXPECT_EQ(Ini.ReadString("Download", "URL", "def"), "def");
    Ini.WriteString("Download", "URL", "u");
    EXPECT_EQ(Ini.ReadString("Download", "URL", ""), "u");
    const std::string After = ReadFile(Name);
    // The write only appended: the original 200000 bytes are an unchanged prefix of the result.
    ASSERT_GE(After.size(), Garbage.size());
    EXPECT_EQ(After.compare(0, Garbage.size(), Garbage), 0);

    // A line of a few megabytes before the real content.
    WriteFile(Name, std::string(3 * 1024 * 1024, 'z') + "\n[A]\r\nk=v");
    // A 3 MiB line before the section is still read, and the later write edits the value in place.
    EXPECT_EQ(Ini.ReadString("A", "k", ""), "v");
    Ini.WriteString("A", "k", "w");
    EXPECT_EQ(Ini.ReadString("a", "K", ""), "w");

    // NUL bytes inside lines do not end them.
    WriteFile(Name, std::string("[A]\nx=\0\0\nk=1\n", 13));
    EXPECT_EQ(Ini.ReadInteger("A", "k", 0), 1);

    // Far too large to be a profile file: not read, and not rewritten.
    WriteFile(Name, "[A]\nk=1\n" + std::string(5 * 1024 * 1024, '\n'));
    // With about 5 MiB of line breaks the file is past the size that is read: the default 0 comes
    // back, and the write raises instead of rewriting it.
    EXPECT_EQ(Ini.ReadInteger("A", "k", 0), 0);
    EXPECT_THROW(Ini.WriteInteger("A", "k", 2), Exception);

    // Nor does a write make a file that large.
    std::filesystem::remove(Name);
    // A 3 MiB value is accepted into a new file; adding another 2 MiB would pass the size limit
    // and is refused, and the first value is kept.
    Ini.WriteString("A", "k", std::string(3 * 1024 * 1024, 'v'));
    EXPECT_THROW(Ini.WriteString("A", "j", std::string(2 * 1024 * 1024, 'v')), Exception);
    EXPECT_EQ(Ini.ReadString("A", "k", "").size(), 3u * 1024 * 1024);

    // UTF-16 is not ours to edit byte by byte.
    const std::string Utf16("\xFF\xFE[\0A\0]\0\n\0", 10);
    // Built with length 10 so the NULs of the UTF-16 text are kept; no section is found, the write
    // raises, and the file keeps every byte.
    WriteFile(Name, Utf16);
    EXPECT_FALSE(Ini.SectionExists("A"));
    EXPECT_THROW(Ini.WriteString("A", "k", "v"), Exception);
    EXPECT_EQ(ReadFile(Name), Utf16);
}

TEST_F(IniFileTest, NotARegularFileReadsAsMissing) {
    const std::string Fifo = Folder / "fifo.ini";
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    TIniFile Pipe(Fifo);
    // Must not wait for a writer.
    EXPECT_EQ(Pipe.ReadString("A", "k", "def"), "def");
    EXPECT_THROW(Pipe.WriteString("A", "k", "v"), Exception);
    // A folder path also reads as a missing file.
    TIniFile Dir(Folder.Path());
    EXPECT_FALSE(Dir.SectionExists("A"));
}

// The layout a download's resume state takes: later saves with fewer segments leave the
// sections of the earlier, longer one, and readers take only as many as "Count" says.
TEST_F(IniFileTest, ResumeStateLayoutRoundTrips) {
    // Save writes the header keys and then one section per item; after Save(5), Save(2) rewrites
    // items 0 and 1 but leaves items 2 to 4, as item 4's ResourcePos shows.
    auto Save = [&](int Count) {
        Ini.WriteString("Download", "URL", "http://127.0.0.1/x.exe");
        Ini.WriteString("Download", "LocalFile", "/tmp/w/x.exe");
        Ini.WriteInteger("ResourceState", "Count", Count);
        Ini.WriteInt64("ResourceState", "ResourceSize", 5000000000);
        for (int i = 0; i < Count; ++i) {
            const std::string Section = "ResourceStateItem" + std::to_string(i);
            // The product is computed in 64 bits: item 4 gives 4000000000, above INT32_MAX.
            Ini.WriteInt64(Section, "ResourcePos", i * 1000000000LL);
            Ini.WriteInt64(Section, "BytesToProceed", 1000000000);
            Ini.WriteInt64(Section, "BytesProceed", i);
        }
    };
    Save(5);
    Save(2);
    EXPECT_EQ(Ini.ReadInteger("ResourceState", "Count", 0), 2);
    EXPECT_EQ(Ini.ReadInt64("ResourceState", "ResourceSize", 0), 5000000000);
    EXPECT_EQ(Ini.ReadInt64("ResourceStateItem4", "ResourcePos", 0), 4000000000);
    const std::string Text = ReadFile(Name);
    // find returning 0 means the file starts with this text: sections appear in the order they
    // were first written, with keys in their write order and Count already 2.
    EXPECT_EQ(Text.find("[Download]\nURL=http://127.0.0.1/x.exe\nLocalFile=/tmp/w/x.exe\n"
                        "[ResourceState]\nCount=2\nResourceSize=5000000000\n"
                        "[ResourceStateItem0]\nResourcePos=0\nBytesToProceed=1000000000\n"
                        "BytesProceed=0\n[ResourceStateItem1]\n"),
              0u);
}

}  // namespace
