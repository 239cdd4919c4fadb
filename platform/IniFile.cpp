#include "platform/IniFile.h"

#ifdef _WIN32
#include "platform/WinTypes.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/SysFile.h"

namespace {

// A profile file is a few kilobytes; anything far larger is not one of ours, and reading it
// whole for every call would be unreasonable.
constexpr size_t MaxFileSize = 4u * 1024 * 1024;

bool IsBlank(char C) {
    return C == ' ' || C == '\t';
}

std::string_view Trim(std::string_view S) {
    while (!S.empty() && IsBlank(S.front())) S.remove_prefix(1);
    while (!S.empty() && IsBlank(S.back())) S.remove_suffix(1);
    return S;
}

char LowerAscii(char C) {
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

bool SameName(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        if (LowerAscii(A[i]) != LowerAscii(B[i])) return false;
    }
    return true;
}

bool ValidSection(std::string_view S) {
    return !S.empty() && S.find_first_of(std::string_view("]\r\n\0", 4)) == std::string_view::npos;
}

bool ValidIdent(std::string_view S) {
    return !S.empty() && S.front() != '[' && S.front() != ';' && S.front() != '#' &&
           S.find_first_of(std::string_view("=\r\n\0", 4)) == std::string_view::npos;
}

bool ValidValue(std::string_view S) {
    return S.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsQuote(char C) {
    return C == '"' || C == '\'';
}

bool QuotedPair(std::string_view S) {
    return S.size() >= 2 && IsQuote(S.front()) && S.back() == S.front();
}

std::string EncodeValue(const std::string& Value) {
    // Reading trims blanks and drops one pair of surrounding quotes, so such values are quoted
    // on the way out to come back exactly.
    if (!Value.empty() && (IsBlank(Value.front()) || IsBlank(Value.back()) || QuotedPair(Value)))
        return '"' + Value + '"';
    return Value;
}

std::string DecodeValue(std::string_view Raw) {
    std::string_view V = Trim(Raw);
    if (QuotedPair(V)) V = V.substr(1, V.size() - 2);
    return std::string(V);
}

enum class TLineKind : uint8_t { Other, Section, Key };

// Offsets fit 32 bits because of the size limit; keeping lines small bounds the memory that a
// file of many short lines can take.
struct TLine {
    uint32_t Begin = 0;      // first byte of the line
    uint32_t End = 0;        // end of its text, before the line break
    uint32_t Next = 0;       // first byte after the line break
    uint32_t NameBegin = 0;  // trimmed section or key name
    uint32_t NameSize = 0;
    uint32_t ValueBegin = 0;  // for a key: first non-blank byte after "="
    TLineKind Kind = TLineKind::Other;
};

// The file's bytes and where its non-blank lines are; edits splice the bytes, so every line
// that is not edited keeps its exact bytes.
class TDocument {
  public:
    explicit TDocument(std::string Text) : FText(std::move(Text)) { Parse(); }

    const std::string& Text() const { return FText; }
    const std::vector<TLine>& Lines() const { return FLines; }

    std::string_view Name(const TLine& Line) const {
        return std::string_view(FText).substr(Line.NameBegin, Line.NameSize);
    }

    // Indexes of the header lines of every section of that name, in file order.
    std::vector<size_t> Sections(std::string_view SectionName) const {
        std::vector<size_t> Result;
        for (size_t i = 0; i < FLines.size(); ++i) {
            if (FLines[i].Kind == TLineKind::Section && SameName(Name(FLines[i]), SectionName))
                Result.push_back(i);
        }
        return Result;
    }

    // Index just past the last line of the section whose header is at Header.
    size_t SectionEnd(size_t Header) const {
        size_t i = Header + 1;
        while (i < FLines.size() && FLines[i].Kind != TLineKind::Section) ++i;
        return i;
    }

    // Byte range of a section: its header up to the next header or the end of the file, blank
    // lines included.
    std::pair<size_t, size_t> SectionBytes(size_t Header) const {
        size_t End = SectionEnd(Header);
        return {FLines[Header].Begin, End < FLines.size() ? FLines[End].Begin : FText.size()};
    }

    // Indexes of every line of the key inside the sections of that name, in file order; the
    // first is the one that reads see.
    std::vector<size_t> Keys(std::string_view Section, std::string_view Ident) const {
        std::vector<size_t> Result;
        for (size_t Header : Sections(Section)) {
            const size_t End = SectionEnd(Header);
            for (size_t i = Header + 1; i < End; ++i) {
                if (FLines[i].Kind == TLineKind::Key && SameName(Name(FLines[i]), Ident))
                    Result.push_back(i);
            }
        }
        return Result;
    }

    // The line break for new lines: the one the file already uses, else a plain line feed.
    std::string LineBreak() const {
        size_t Pos = FText.find('\n', FBodyStart);
        return (Pos != std::string::npos && Pos > FBodyStart && FText[Pos - 1] == '\r') ? "\r\n"
                                                                                        : "\n";
    }

    // What must follow the last line before a line can be added after it: nothing after a line
    // break; a line feed after a lone carriage return, which reads already as the line's end and
    // must not become part of it; else a line break.
    std::string LastLineCompletion() const {
        if (FText.size() <= FBodyStart || FText.back() == '\n') return "";
        return FText.back() == '\r' ? "\n" : LineBreak();
    }

  private:
    void Parse() {
        // A UTF-8 byte order mark is not part of the first line.
        if (FText.compare(0, 3, "\xEF\xBB\xBF") == 0) FBodyStart = 3;
        size_t Pos = FBodyStart;
        while (Pos < FText.size()) {
            const void* Found = std::memchr(FText.data() + Pos, '\n', FText.size() - Pos);
            size_t Break = Found
                               ? static_cast<size_t>(static_cast<const char*>(Found) - FText.data())
                               : FText.size();
            size_t End = Break;
            if (End > Pos && FText[End - 1] == '\r') --End;
            size_t Next = Found ? Break + 1 : Break;
            std::string_view Text = Trim(std::string_view(FText).substr(Pos, End - Pos));
            if (!Text.empty()) {
                TLine Line;
                Line.Begin = static_cast<uint32_t>(Pos);
                Line.End = static_cast<uint32_t>(End);
                Line.Next = static_cast<uint32_t>(Next);
                Classify(Text, Line);
                FLines.push_back(Line);
            }
            Pos = Next;
        }
    }

    void Classify(std::string_view Text, TLine& Line) const {
        if (Text.front() == ';' || Text.front() == '#') return;
        std::string_view Name;
        if (Text.front() == '[') {
            size_t Close = Text.find(']');
            if (Close == std::string_view::npos) return;
            Line.Kind = TLineKind::Section;
            Name = Trim(Text.substr(1, Close - 1));
        } else {
            size_t Equal = Text.find('=');
            if (Equal == std::string_view::npos) return;
            Name = Trim(Text.substr(0, Equal));
            if (Name.empty()) return;
            Line.Kind = TLineKind::Key;
            size_t ValuePos = static_cast<size_t>(Text.data() - FText.data()) + Equal + 1;
            while (ValuePos < Line.End && IsBlank(FText[ValuePos])) ++ValuePos;
            Line.ValueBegin = static_cast<uint32_t>(ValuePos);
        }
        Line.NameBegin = static_cast<uint32_t>(Name.data() - FText.data());
        Line.NameSize = static_cast<uint32_t>(Name.size());
    }

    std::string FText;
    size_t FBodyStart = 0;
    std::vector<TLine> FLines;
};

enum class TLoadResult { Loaded, Missing, Unusable };

#ifdef _WIN32
// Reads the whole file. Unusable: not a disk file, unreadable, far too large, or stored as
// UTF-16 (which our byte-oriented editing would corrupt).
TLoadResult LoadText(const std::string& FileName, std::string& Text) {
    Text.clear();
    TSysFile File(FileName, TSysFile::TAccess::Read, TSysFile::TDisposition::OpenExisting);
    if (!File.IsOpen()) return File.NotFound() ? TLoadResult::Missing : TLoadResult::Unusable;
    const int64_t Size = File.Size();
    TLoadResult Result = TLoadResult::Loaded;
    if (!File.IsRegularFile() || Size < 0 || static_cast<uint64_t>(Size) > MaxFileSize) {
        Result = TLoadResult::Unusable;
    } else {
        char Buffer[65536];
        for (;;) {
            const int64_t Got = File.Read(Buffer, sizeof(Buffer));
            if (Got < 0 || Text.size() + static_cast<size_t>(Got) > MaxFileSize) {
                Result = TLoadResult::Unusable;
                break;
            }
            if (Got == 0) break;
            Text.append(Buffer, static_cast<size_t>(Got));
        }
    }
    if (Result == TLoadResult::Loaded &&
        (Text.compare(0, 2, "\xFF\xFE") == 0 || Text.compare(0, 2, "\xFE\xFF") == 0))
        Result = TLoadResult::Unusable;
    if (Result != TLoadResult::Loaded) Text.clear();
    return Result;
}
#else
// Reads the whole file. Unusable: not a regular file, unreadable, far too large, or stored as
// UTF-16 (which our byte-oriented editing would corrupt).
TLoadResult LoadText(const std::string& FileName, std::string& Text) {
    Text.clear();
    // Non-blocking, so that a FIFO in place of the file cannot hang the caller.
    int Fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (Fd < 0) return errno == ENOENT ? TLoadResult::Missing : TLoadResult::Unusable;
    struct stat St {};
    TLoadResult Result = TLoadResult::Loaded;
    if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) ||
        static_cast<uint64_t>(St.st_size) > MaxFileSize) {
        Result = TLoadResult::Unusable;
    } else {
        char Buffer[65536];
        for (;;) {
            ssize_t Got = read(Fd, Buffer, sizeof(Buffer));
            if (Got < 0 && errno == EINTR) continue;
            if (Got < 0 || Text.size() + static_cast<size_t>(Got) > MaxFileSize) {
                Result = TLoadResult::Unusable;
                break;
            }
            if (Got == 0) break;
            Text.append(Buffer, static_cast<size_t>(Got));
        }
    }
    close(Fd);
    if (Result == TLoadResult::Loaded &&
        (Text.compare(0, 2, "\xFF\xFE") == 0 || Text.compare(0, 2, "\xFE\xFF") == 0))
        Result = TLoadResult::Unusable;
    if (Result != TLoadResult::Loaded) Text.clear();
    return Result;
}

#endif

std::optional<TDocument> LoadForReading(const std::string& FileName) {
    std::string Text;
    if (LoadText(FileName, Text) != TLoadResult::Loaded) return std::nullopt;
    return TDocument(std::move(Text));
}

[[noreturn]] void RaiseWriteError(const std::string& FileName) {
    throw Exception("Unable to write to " + FileName);
}

TDocument LoadForWriting(const std::string& FileName) {
    std::string Text;
    // A file we cannot read whole cannot be rewritten without losing what we did not read.
    if (LoadText(FileName, Text) == TLoadResult::Unusable) RaiseWriteError(FileName);
    return TDocument(std::move(Text));
}

#ifdef _WIN32
// Replaces the file's content through a temporary file in the same folder and a rename, so that
// readers and a crash see either the old or the new file, never a part of it. (The system's own
// profile calls rewrite the file in place, which a crash can leave half written.)
void SaveText(const std::string& FileName, const std::string& Text) {
    static std::atomic<unsigned> Counter{0};

    // A file we would refuse to read back is not written either.
    if (Text.size() > MaxFileSize) RaiseWriteError(FileName);
    if (DirectoryExists(FileName)) RaiseWriteError(FileName);
    const std::string Folder = ExtractFileDir(FileName);
    const std::string Base = FileName.substr(LastPathDelimiter(FileName) + 1);
    std::error_code Ec;
    std::string Temp;
    TSysFile File;
    for (int Attempt = 0; Attempt < 100 && !File.IsOpen(); ++Attempt) {
        Temp = WithTrailingPathDelimiter(Folder) + "." + Base + ".tmp" +
               std::to_string(GetCurrentProcessId()) + "_" + std::to_string(Counter.fetch_add(1));
        File = TSysFile(Temp, TSysFile::TAccess::Write, TSysFile::TDisposition::CreatePrivate);
        if (!File.IsOpen() && File.Error().value() != ERROR_FILE_EXISTS) break;
    }
    if (!File.IsOpen()) RaiseWriteError(FileName);
    bool Ok = File.WriteAll(Text.data(), Text.size()) && File.Flush();
    Ok = File.Close() && Ok;
    if (Ok) Ok = RenameReplacingFile(Temp, FileName, Ec);
    if (!Ok) {
        RemoveFileIfExists(Temp);
        RaiseWriteError(FileName);
    }
}
#else
bool WriteAll(int Fd, const std::string& Text) {
    size_t Done = 0;
    while (Done < Text.size()) {
        ssize_t Put = write(Fd, Text.data() + Done, Text.size() - Done);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) return false;
        Done += static_cast<size_t>(Put);
    }
    return true;
}

// Replaces the file's content through a temporary file in the same folder and a rename, so that
// readers and a crash see either the old or the new file, never a part of it.
void SaveText(const std::string& FileName, const std::string& Text) {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> Counter{0};

    // A file we would refuse to read back is not written either.
    if (Text.size() > MaxFileSize) RaiseWriteError(FileName);

    fs::path Target(FileName);
    std::error_code Ec;
    // Through a symbolic link, the link stays and the file it points at gets the new content.
    if (fs::is_symlink(Target, Ec)) {
        fs::path Real = fs::canonical(Target, Ec);
        if (!Ec) Target = Real;
    }
    struct stat St {};
    bool Exists = stat(Target.c_str(), &St) == 0;
    if (Exists && !S_ISREG(St.st_mode)) RaiseWriteError(FileName);

    fs::path Folder = Target.parent_path();
    std::string Base = Target.filename().string();
    std::string Temp;
    int Fd = -1;
    for (int Attempt = 0; Attempt < 100 && Fd < 0; ++Attempt) {
        Temp = (Folder / ("." + Base + ".tmp" + std::to_string(getpid()) + "_" +
                          std::to_string(Counter.fetch_add(1))))
                   .string();
        // Mode 0666 lets the umask decide the permissions of a new file, as for any other.
        Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (Fd < 0 && errno != EEXIST) break;
    }
    if (Fd < 0) RaiseWriteError(FileName);

    bool Ok =
        WriteAll(Fd, Text) && (!Exists || fchmod(Fd, St.st_mode & 07777) == 0) && fsync(Fd) == 0;
    Ok = (close(Fd) == 0) && Ok;
    if (Ok) Ok = rename(Temp.c_str(), Target.c_str()) == 0;
    if (!Ok) {
        unlink(Temp.c_str());
        RaiseWriteError(FileName);
    }
}
#endif

struct TRange {
    size_t Begin;
    size_t End;
};

// The text without the given ranges, which are in file order and do not overlap.
std::string WithoutRanges(const std::string& Text, const std::vector<TRange>& Ranges) {
    std::string Result;
    Result.reserve(Text.size());
    size_t Pos = 0;
    for (const TRange& R : Ranges) {
        Result.append(Text, Pos, R.Begin - Pos);
        Pos = R.End;
    }
    Result.append(Text, Pos, std::string::npos);
    return Result;
}

template <typename T>
T ParseInteger(const std::string& Text, T Default) {
    std::string_view S = Text;
    // A plus sign is accepted as the platform's integer conversion does; from_chars is not.
    if (!S.empty() && S.front() == '+') {
        S.remove_prefix(1);
        if (!S.empty() && S.front() == '-') return Default;
    }
    if (S.empty()) return Default;
    T Value{};
    auto [End, Error] = std::from_chars(S.data(), S.data() + S.size(), Value, 10);
    if (Error != std::errc() || End != S.data() + S.size()) return Default;
    return Value;
}

}  // namespace

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
    std::string_view S = Trim(Section), K = Trim(Ident);
    if (!ValidSection(S) || !ValidIdent(K)) return Default;
    std::optional<TDocument> Doc = LoadForReading(FFileName);
    if (!Doc) return Default;
    std::vector<size_t> Found = Doc->Keys(S, K);
    if (Found.empty()) return Default;
    const TLine& Line = Doc->Lines()[Found.front()];
    return DecodeValue(
        std::string_view(Doc->Text()).substr(Line.ValueBegin, Line.End - Line.ValueBegin));
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Ident,
                              int32_t Default) const {
    return ParseInteger<int32_t>(ReadString(Section, Ident, ""), Default);
}

int64_t TIniFile::ReadInt64(const std::string& Section, const std::string& Ident,
                            int64_t Default) const {
    return ParseInteger<int64_t>(ReadString(Section, Ident, ""), Default);
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident,
                           const std::string& Value) {
    std::string_view S = Trim(Section), K = Trim(Ident);
    if (!ValidSection(S) || !ValidIdent(K) || !ValidValue(Value)) RaiseWriteError(FFileName);
    TDocument Doc = LoadForWriting(FFileName);
    const std::string& Text = Doc.Text();
    const std::string Encoded = EncodeValue(Value);
    std::string NewText;

    std::vector<size_t> Found = Doc.Keys(S, K);
    if (!Found.empty()) {
        const TLine& Line = Doc.Lines()[Found.front()];
        // Already holding that value: the file keeps its bytes.
        if (DecodeValue(std::string_view(Text).substr(Line.ValueBegin,
                                                      Line.End - Line.ValueBegin)) == Value)
            return;
        NewText = Text.substr(0, Line.ValueBegin) + Encoded + Text.substr(Line.End);
    } else {
        const std::string Break = Doc.LineBreak();
        const std::string KeyLine = std::string(K) + "=" + Encoded + Break;
        std::vector<size_t> Headers = Doc.Sections(S);
        if (!Headers.empty()) {
            // After the last non-blank line of the section, so that the blank lines that
            // separate it from the next section stay where they are.
            const TLine& L = Doc.Lines()[Doc.SectionEnd(Headers.front()) - 1];
            const bool EndsLine = L.Next > 0 && Text[L.Next - 1] == '\n';
            // A line without a line break is the file's last line.
            std::string Insert = (EndsLine ? std::string() : Doc.LastLineCompletion()) + KeyLine;
            NewText = Text.substr(0, L.Next) + Insert + Text.substr(L.Next);
        } else {
            NewText =
                Text + Doc.LastLineCompletion() + "[" + std::string(S) + "]" + Break + KeyLine;
        }
    }
    SaveText(FFileName, NewText);
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value) {
    WriteString(Section, Ident, std::to_string(Value));
}

void TIniFile::WriteInt64(const std::string& Section, const std::string& Ident, int64_t Value) {
    WriteString(Section, Ident, std::to_string(Value));
}

bool TIniFile::SectionExists(const std::string& Section) const {
    std::string_view S = Trim(Section);
    if (!ValidSection(S)) return false;
    std::optional<TDocument> Doc = LoadForReading(FFileName);
    return Doc && !Doc->Sections(S).empty();
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
    std::string_view S = Trim(Section), K = Trim(Ident);
    if (!ValidSection(S) || !ValidIdent(K)) return false;
    std::optional<TDocument> Doc = LoadForReading(FFileName);
    return Doc && !Doc->Keys(S, K).empty();
}

void TIniFile::EraseSection(const std::string& Section) {
    std::string_view S = Trim(Section);
    if (!ValidSection(S)) return;
    TDocument Doc = LoadForWriting(FFileName);
    std::vector<TRange> Ranges;
    for (size_t Header : Doc.Sections(S)) {
        auto [Begin, End] = Doc.SectionBytes(Header);
        Ranges.push_back({Begin, End});
    }
    if (!Ranges.empty()) SaveText(FFileName, WithoutRanges(Doc.Text(), Ranges));
}

void TIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
    std::string_view S = Trim(Section), K = Trim(Ident);
    if (!ValidSection(S) || !ValidIdent(K)) return;
    TDocument Doc = LoadForWriting(FFileName);
    std::vector<TRange> Ranges;
    for (size_t i : Doc.Keys(S, K)) Ranges.push_back({Doc.Lines()[i].Begin, Doc.Lines()[i].Next});
    if (!Ranges.empty()) SaveText(FFileName, WithoutRanges(Doc.Text(), Ranges));
}
