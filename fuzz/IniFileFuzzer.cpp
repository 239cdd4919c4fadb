// The INI reader and writer on any file content. Properties: every key that the file names reads
// the same through ReadString and ValueExists; a written value reads back exactly; a write, a
// key deletion or a section erasure changes nothing else that can be read.
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/Exception.h"
#include "platform/IniFile.h"

namespace {

// Never a value of a file: values have no line ends.
const std::string Missing = "\n(missing)\n";

std::string Lower(std::string Text) {
    for (char& C : Text)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return Text;
}

std::string Trimmed(std::string_view Text) {
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
    return std::string(Text);
}

using TNames = std::vector<std::pair<std::string, std::string>>;
// Every (section, key) that a reader of the file might ask for, guessed from its lines without
// the reader's own rules, so that both are checked against each other.
TNames NamesIn(const std::string& Text) {
    TNames Names;
    std::string Section;
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string::npos) End = Text.size();
        std::string Line = Trimmed(std::string_view(Text).substr(Start, End - Start));
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        Start = End + 1;
        if (Line.empty()) continue;
        if (Line.front() == '[') {
            Section = Trimmed(std::string_view(Line).substr(1, Line.find(']') - 1));
        } else if (size_t Equal = Line.find('='); Equal != std::string::npos) {
            Names.emplace_back(Section, Trimmed(std::string_view(Line).substr(0, Equal)));
        }
    }
    return Names;
}

// What every name reads as, under a key that ignores case.
std::map<std::pair<std::string, std::string>, std::string> Snapshot(const TIniFile& Ini,
                                                                    const TNames& Names) {
    std::map<std::pair<std::string, std::string>, std::string> Values;
    for (const auto& [Section, Key] : Names) {
        const std::string Value = Ini.ReadString(Section, Key, Missing);
        FUZZ_CHECK(Ini.ValueExists(Section, Key) == (Value != Missing));
        if (Value != Missing) FUZZ_CHECK(Ini.SectionExists(Section));
        Values[{Lower(Trimmed(Section)), Lower(Trimmed(Key))}] = Value;
    }
    return Values;
}

// Everything that was readable before reads the same, except the one name that changed.
void CheckUnchanged(const TIniFile& Ini, const TNames& Names,
                    const std::map<std::pair<std::string, std::string>, std::string>& Before,
                    const std::string& Section, const std::string& Key) {
    const auto After = Snapshot(Ini, Names);
    const std::string S = Lower(Trimmed(Section)), K = Lower(Trimmed(Key));
    for (const auto& [Name, Value] : Before) {
        if (Name.first == S && (K.empty() || Name.second == K)) continue;
        FUZZ_CHECK(After.at(Name) == Value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    const uint8_t Action = Input.Byte();
    std::string Section = Input.Piece('\x01');
    std::string Key = Input.Piece('\x01');
    std::string Value = Input.Piece('\x01');
    const std::string Content = Input.Rest();

    const std::string FileName = FuzzScratchFolder() + "/profile.ini";
    {
        std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
        Out << Content;
    }
    TIniFile Ini(FileName);
    TNames Names = NamesIn(Content);
    // Also names that the file does not hold, and the fuzzer's own.
    Names.emplace_back(Section, Key);
    Names.emplace_back("", "");
    const auto Before = Snapshot(Ini, Names);

    // The fuzzer's name, or one that the file names.
    if ((Action & 1) != 0 && Names.size() > 2) {
        const auto& Picked = Names[Action / 2 % (Names.size() - 2)];
        Section = Picked.first;
        Key = Picked.second;
    }
    try {
        switch (Action / 2 % 4) {
            case 0:
                Ini.WriteString(Section, Key, Value);
                FUZZ_CHECK(Ini.ReadString(Section, Key, Missing) == Value);
                CheckUnchanged(Ini, Names, Before, Section, Key);
                break;
            case 1: {
                const int64_t Number = static_cast<int64_t>(std::hash<std::string>()(Value));
                Ini.WriteInt64(Section, Key, Number);
                FUZZ_CHECK(Ini.ReadInt64(Section, Key, 0) == Number);
                FUZZ_CHECK(Ini.ReadString(Section, Key, Missing) == std::to_string(Number));
                CheckUnchanged(Ini, Names, Before, Section, Key);
                break;
            }
            case 2:
                Ini.DeleteKey(Section, Key);
                FUZZ_CHECK(!Ini.ValueExists(Section, Key));
                CheckUnchanged(Ini, Names, Before, Section, Key);
                break;
            default:
                Ini.EraseSection(Section);
                FUZZ_CHECK(!Ini.SectionExists(Section));
                CheckUnchanged(Ini, Names, Before, Section, "");
                break;
        }
    } catch (const Exception& Error) {
        // Refused: only names and values that the format cannot hold, or a file too large.
        FUZZ_CHECK(Error.Message() == "Unable to write to " + FileName);
    }
    return 0;
}
