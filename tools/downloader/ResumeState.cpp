#include "tools/downloader/ResumeState.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/component/clDownLoader.h"
#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/IniFile.h"

namespace {

const char* const DownloadSection = "Download";
const char* const StateSection = "ResourceState";
const char* const ItemSectionPrefix = "ResourceStateItem";

// A plain decimal number: digits only (an optional minus sign), within 64 bits. Anything else,
// a missing key included, is no number at all, so that a damaged file is never read as zeros.
std::optional<int64_t> ReadNumber(const TIniFile& AFile, const std::string& ASection,
                                  const std::string& AIdent) {
    const std::string text = AFile.ReadString(ASection, AIdent, "");
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// A validator is a header text; one with control characters is not what a server sends, and a
// line break in it would split the INI line.
bool IsPlainText(const std::string& AText) {
    for (const char c : AText) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x20 || code == 0x7F) return false;
    }
    return true;
}

bool TilesResource(const TResumeState& AState) {
    if (AState.ResourceSize <= 0 || AState.Segments.empty()) return false;
    int64_t next = 0;
    for (const TResumeSegment& segment : AState.Segments) {
        if (segment.ResourcePos != next || segment.BytesToProceed <= 0 ||
            segment.BytesToProceed > AState.ResourceSize - next)
            return false;
        if (segment.BytesProceed < 0 || segment.BytesProceed > segment.BytesToProceed) return false;
        next += segment.BytesToProceed;
    }
    return next == AState.ResourceSize;
}

}  // namespace

std::string ResumeFileName(const std::string& AOutputFile) {
    return AOutputFile + ".tarvel-resume";
}

TResumeLoad ReadResumeState(const std::string& AFileName, const std::string& AURL,
                            TResumeState& AState) {
    AState = TResumeState();
    if (!FileExists(AFileName)) return TResumeLoad::NoFile;
    const TIniFile file(AFileName);
    AState.URL = file.ReadString(DownloadSection, "URL", "");
    AState.LocalFile = file.ReadString(DownloadSection, "LocalFile", "");
    if (AState.URL.empty()) return TResumeLoad::Damaged;
    if (AState.URL != AURL) return TResumeLoad::OtherURL;
    AState.ETag = file.ReadString(DownloadSection, "ETag", "");
    AState.LastModified = file.ReadString(DownloadSection, "LastModified", "");
    if (!IsPlainText(AState.ETag) || !IsPlainText(AState.LastModified)) return TResumeLoad::Damaged;

    const std::optional<int64_t> count = ReadNumber(file, StateSection, "Count");
    const std::optional<int64_t> size = ReadNumber(file, StateSection, "ResourceSize");
    if (!count || !size || *count < 1 || *count > MaxResumeSegments) return TResumeLoad::Damaged;
    AState.ResourceSize = *size;
    for (int64_t i = 0; i < *count; ++i) {
        const std::string section = ItemSectionPrefix + std::to_string(i);
        const std::optional<int64_t> pos = ReadNumber(file, section, "ResourcePos");
        const std::optional<int64_t> length = ReadNumber(file, section, "BytesToProceed");
        const std::optional<int64_t> proceed = ReadNumber(file, section, "BytesProceed");
        if (!pos || !length || !proceed) return TResumeLoad::Damaged;
        AState.Segments.push_back({*pos, *length, *proceed});
    }
    return TilesResource(AState) ? TResumeLoad::Restored : TResumeLoad::Damaged;
}

void WriteResumeState(const std::string& AFileName, const TResumeState& AState) {
    if (!IsPlainText(AState.ETag) || !IsPlainText(AState.LastModified))
        throw Exception("Unable to write to " + AFileName +
                        ": the validators the server sent hold control characters");
    // Written as a whole beside the old state and renamed over it, so that a crash in the middle
    // leaves the old state or the new one, never a mixture of both.
    const std::string temporary = AFileName + ".tmp";
    std::remove(temporary.c_str());
    TIniFile file(temporary);
    file.WriteString(DownloadSection, "URL", AState.URL);
    file.WriteString(DownloadSection, "LocalFile", AState.LocalFile);
    file.WriteString(DownloadSection, "ETag", AState.ETag);
    file.WriteString(DownloadSection, "LastModified", AState.LastModified);
    file.WriteInt64(StateSection, "Count", static_cast<int64_t>(AState.Segments.size()));
    file.WriteInt64(StateSection, "ResourceSize", AState.ResourceSize);
    for (size_t i = 0; i < AState.Segments.size(); ++i) {
        const std::string section = ItemSectionPrefix + std::to_string(i);
        file.WriteInt64(section, "ResourcePos", AState.Segments[i].ResourcePos);
        file.WriteInt64(section, "BytesToProceed", AState.Segments[i].BytesToProceed);
        file.WriteInt64(section, "BytesProceed", AState.Segments[i].BytesProceed);
    }
    if (::chmod(temporary.c_str(), 0600) != 0 ||
        std::rename(temporary.c_str(), AFileName.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        std::remove(temporary.c_str());
        throw Exception("Unable to write to " + AFileName + ": " + reason);
    }
}

TResumeState CaptureResumeState(const TclDownLoader& ADownLoader) {
    TResumeState state;
    state.URL = ADownLoader.URL();
    state.LocalFile = ADownLoader.LocalFile();
    const TclResourceStateList& list = ADownLoader.ResourceState();
    state.ETag = list.ETag();
    state.LastModified = list.LastModified();
    state.ResourceSize = list.ResourceSize();
    for (int i = 0; i < list.Count(); ++i) {
        const TclResourceStateItem* item = list.Items(i);
        state.Segments.push_back(
            {item->ResourcePos(), item->BytesToProceed(), item->BytesProceed()});
    }
    return state;
}

void RestoreResumeState(TclDownLoader& ADownLoader, const std::string& AURL,
                        const std::string& ALocalFile, const TResumeState& AState) {
    ADownLoader.SetURL(AURL);
    ADownLoader.SetLocalFile(ALocalFile);
    TclResourceStateList& list = ADownLoader.ResourceState();
    list.Clear();
    list.SetResourceSize(AState.ResourceSize);
    for (const TResumeSegment& segment : AState.Segments) {
        TclResourceStateItem* item = list.Add();
        item->SetResourcePos(segment.ResourcePos);
        item->SetBytesToProceed(segment.BytesToProceed);
        item->SetBytesProceed(segment.BytesProceed);
    }
    // After the items: emptying the list forgets the version as well.
    list.SetETag(AState.ETag);
    list.SetLastModified(AState.LastModified);
}
