/*
 * Saves a download's segment plan to an INI-style file and restores it, so a later run can
 * continue where one stopped. CaptureResumeState copies the URL (password removed), the local file
 * name, the validators and the segments out of a resource state list. WriteResumeState renders
 * these with StateText and puts the file in place through a temporary one. ReadResumeState parses
 * the file back and treats any missing or malformed number, or any plan that fails
 * IsResumePlanValid, as damaged. LocalFileMatches compares the recorded file facts with the file
 * on disk, and RestoreResumePlan loads the segments into the downloader's list.
 */
#include "tarvel/clResumeState.h"

#include <charconv>
#include <optional>

#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/IniFile.h"
#include "platform/SysFile.h"
#include "tarvel/clDownLoader.h"

namespace {

const char* const DownloadSection = "Download";
const char* const StateSection = "ResourceState";
const char* const ItemSectionPrefix = "ResourceStateItem";

// A plain decimal number: digits only (an optional minus sign), within 64 bits. Anything else,
// a missing key included, is no number at all, so that a damaged file is never read as zeros.
std::optional<int64_t> ReadNumber(const TIniFile& AFile, const std::string& ASection,
                                  const std::string& AIdent) {
    // A missing key comes back as the empty default, and so as no number.
    const std::string text = AFile.ReadString(ASection, AIdent, "");
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes no leading plus sign or spaces and fails beyond 64 bits; end != last
    // rejects trailing text such as "12 ".
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// A text that an INI line can hold as it is; anything with a control character is left out.
std::string LineSafe(const std::string& AText) {
    // The whole text is dropped, not only the offending characters. A URL dropped this way is
    // written empty, and reading that file back reports it damaged.
    for (const char c : AText)
        if (static_cast<unsigned char>(c) < 32 || c == 127) return {};
    return AText;
}

std::string StateText(const TclResumeState& AState) {
    std::string text;
    const auto line = [&text](const std::string& AKey, const std::string& AValue) {
        text += AKey + "=" + AValue + "\n";
    };
    text += "[" + std::string(DownloadSection) + "]\n";
    line("URL", LineSafe(AState.URL));
    line("LocalFile", LineSafe(AState.LocalFile));
    // Quoted: the reader takes one pair of quotes off a value, and an entity tag has its own.
    line("ETag", "\"" + LineSafe(AState.ETag) + "\"");
    line("LastModified", "\"" + LineSafe(AState.LastModified) + "\"");
    line("FileSize", std::to_string(AState.FileSize));
    line("FileTime", std::to_string(AState.FileTime));
    text += "[" + std::string(StateSection) + "]\n";
    // Count is taken from the segments written, so the reader looks for sections 0 to Count-1.
    line("Count", std::to_string(AState.Segments.size()));
    line("ResourceSize", std::to_string(AState.ResourceSize));
    for (size_t i = 0; i < AState.Segments.size(); ++i) {
        text += "[" + std::string(ItemSectionPrefix) + std::to_string(i) + "]\n";
        line("ResourcePos", std::to_string(AState.Segments[i].ResourcePos));
        line("BytesToProceed", std::to_string(AState.Segments[i].BytesToProceed));
        line("BytesProceed", std::to_string(AState.Segments[i].BytesProceed));
    }
    return text;
}

[[noreturn]] void RaiseWriteError(const std::string& AFileName, const std::string& AReason) {
    throw Exception("Unable to write to " + AFileName + ": " + AReason);
}

}  // namespace

bool IsResumePlanValid(int64_t ASize, const std::vector<TclResumeSegment>& ASegments) {
    // Checks that the segments cover the resource from byte 0 with no gaps or overlaps. For a size
    // of 10, segments at 0 with length 4 and at 4 with length 6 pass; a second segment at 5 fails
    // because next is 4.
    if (ASize <= 0 || ASegments.empty() || ASegments.size() > clMaxResumeSegments) return false;
    int64_t next = 0;
    for (const TclResumeSegment& segment : ASegments) {
        // Comparing the length with ASize - next, rather than adding it to next, keeps the check
        // from overflowing on huge values.
        if (segment.ResourcePos != next || segment.BytesToProceed <= 0 ||
            segment.BytesToProceed > ASize - next)
            return false;
        if (segment.BytesProceed < 0 || segment.BytesProceed > segment.BytesToProceed) return false;
        next += segment.BytesToProceed;
    }
    return next == ASize;
}

TclResumeLoad ReadResumeState(const std::string& AFileName, TclResumeState& AState) {
    // Reset first, so that on every return AState holds only what was read this time.
    AState = TclResumeState();
    if (!FileExists(AFileName)) return TclResumeLoad::NoFile;
    const TIniFile file(AFileName);
    AState.URL = file.ReadString(DownloadSection, "URL", "");
    AState.LocalFile = file.ReadString(DownloadSection, "LocalFile", "");
    AState.ETag = LineSafe(file.ReadString(DownloadSection, "ETag", ""));
    AState.LastModified = LineSafe(file.ReadString(DownloadSection, "LastModified", ""));
    // -1 marks a fact that was not recorded, and LocalFileMatches then skips that check.
    AState.FileSize = ReadNumber(file, DownloadSection, "FileSize").value_or(-1);
    AState.FileTime = ReadNumber(file, DownloadSection, "FileTime").value_or(-1);
    if (AState.URL.empty()) return TclResumeLoad::Damaged;

    const std::optional<int64_t> count = ReadNumber(file, StateSection, "Count");
    const std::optional<int64_t> size = ReadNumber(file, StateSection, "ResourceSize");
    // The count is bounded before it drives the loop, so a damaged file cannot make the reader ask
    // for an unbounded number of sections.
    if (!count || !size || *count < 1 || *count > clMaxResumeSegments)
        return TclResumeLoad::Damaged;
    AState.ResourceSize = *size;
    for (int64_t i = 0; i < *count; ++i) {
        const std::string section = ItemSectionPrefix + std::to_string(i);
        const std::optional<int64_t> pos = ReadNumber(file, section, "ResourcePos");
        const std::optional<int64_t> length = ReadNumber(file, section, "BytesToProceed");
        const std::optional<int64_t> proceed = ReadNumber(file, section, "BytesProceed");
        if (!pos || !length || !proceed) return TclResumeLoad::Damaged;
        // A segment whose progress cannot be right starts over; the others are kept.
        AState.Segments.push_back({*pos, *length, *proceed < 0 ? 0 : *proceed});
    }
    // A progress larger than its segment passes the clamp above but fails here, and the whole file
    // is reported damaged.
    return IsResumePlanValid(AState.ResourceSize, AState.Segments) ? TclResumeLoad::Restored
                                                                   : TclResumeLoad::Damaged;
}

void WriteResumeState(const std::string& AFileName, const TclResumeState& AState) {
    const std::string text = StateText(AState);
    // One temporary name per state, so that a run killed while writing leaves nothing that
    // piles up: the next write removes it first. Removing a link removes the link, and a
    // private new file is never written through one put there meanwhile.
    const std::string temporary = AFileName + ".tmp";
    RemoveFileIfExists(temporary);
    TSysFile file(temporary, TSysFile::TAccess::Write, TSysFile::TDisposition::CreatePrivate);
    if (!file.IsOpen()) RaiseWriteError(AFileName, file.ErrorText());
    // Both the write and the flush must succeed before the temporary file is renamed into place.
    const bool written = file.WriteAll(text.data(), text.size()) && file.Flush();
    // Taken before Close, so the reported reason is the write's own.
    std::error_code error = file.Error();
    file.Close();
    // The rename replaces a link at the destination instead of following it.
    if (!written || !RenameReplacingFile(temporary, AFileName, error)) {
        // On failure the destination is left as it was and the temporary file is removed.
        RemoveFileIfExists(temporary);
        RaiseWriteError(AFileName, error.message());
    }
}

bool FlushLocalFile(const std::string& AFileName) {
    // Opens only a file that already exists; returns false when it cannot be opened or its data
    // cannot be flushed.
    TSysFile data(AFileName, TSysFile::TAccess::Write, TSysFile::TDisposition::OpenExisting);
    return data.IsOpen() && data.FlushData();
}

std::string UrlWithoutPassword(const std::string& AURL) {
    const size_t scheme = AURL.find("://");
    if (scheme == std::string::npos) return AURL;
    const size_t authorityStart = scheme + 3;
    const size_t authorityEnd = AURL.find_first_of("/?#", authorityStart);
    const std::string authority = AURL.substr(authorityStart, authorityEnd == std::string::npos
                                                                  ? std::string::npos
                                                                  : authorityEnd - authorityStart);
    // The last "@" ends the user information, so an "@" inside the password stays within the
    // removed part.
    const size_t at = authority.rfind('@');
    if (at == std::string::npos) return AURL;
    const size_t colon = authority.find(':');
    if (colon == std::string::npos || colon > at) return AURL;
    return AURL.substr(0, authorityStart) + authority.substr(0, colon) + authority.substr(at) +
           (authorityEnd == std::string::npos ? std::string() : AURL.substr(authorityEnd));
}

TclResumeState CaptureResumeState(const TclDownLoader& ADownLoader, bool AFileFacts) {
    return CaptureResumeState(ADownLoader.URL(), ADownLoader.LocalFile(),
                              ADownLoader.ResourceState(), AFileFacts);
}

TclResumeState CaptureResumeState(const std::string& AURL, const std::string& ALocalFile,
                                  const TclResourceStateList& APlan, bool AFileFacts) {
    TclResumeState state;
    state.URL = UrlWithoutPassword(AURL);
    state.LocalFile = ALocalFile;
    const TclResourceStateList& list = APlan;
    state.ResourceSize = list.ResourceSize();
    state.ETag = list.ETag();
    state.LastModified = list.LastModified();
    for (int i = 0; i < list.Count(); ++i) {
        const TclResourceStateItem* item = list.Items(i);
        state.Segments.push_back(
            {item->ResourcePos(), item->BytesToProceed(), item->BytesProceed()});
    }
    // Without file facts, or when the file cannot be examined, FileSize and FileTime keep the
    // state's default values.
    if (AFileFacts) {
        if (const std::optional<TFileFacts> facts = PlainFileFacts(state.LocalFile)) {
            state.FileSize = facts->Size;
            state.FileTime = facts->ModifiedTime;
        }
    }
    return state;
}

bool LocalFileMatches(const TclResumeState& AState) {
    const std::optional<TFileFacts> facts = PlainFileFacts(AState.LocalFile);
    // The file must already be as long as the whole resource; the recorded size and time are
    // compared only where they were recorded (0 or more).
    if (!facts || facts->Size != AState.ResourceSize) return false;
    if (AState.FileSize >= 0 && facts->Size != AState.FileSize) return false;
    return AState.FileTime < 0 || facts->ModifiedTime == AState.FileTime;
}

void RestoreResumePlan(TclDownLoader& ADownLoader, const TclResumeState& AState) {
    TclResourceStateList& list = ADownLoader.ResourceState();
    // No batch is opened, so each Add below notifies the change hook on its own; the item setters
    // ignore negative values.
    list.Clear();
    list.SetResourceSize(AState.ResourceSize);
    for (const TclResumeSegment& segment : AState.Segments) {
        TclResourceStateItem* item = list.Add();
        item->SetResourcePos(segment.ResourcePos);
        item->SetBytesToProceed(segment.BytesToProceed);
        item->SetBytesProceed(segment.BytesProceed);
    }
    // After the items: emptying the list forgets the version.
    list.SetETag(AState.ETag);
    list.SetLastModified(AState.LastModified);
}
