// The saved progress of a download: the address, the local file, the version of the resource
// and how far every segment got, kept in a small INI file so that a later run continues where
// this one stopped. One reader with one validity rule and one atomic writer serve every owner.
//
// Sections and keys:
//   [Download]               URL, LocalFile, ETag, LastModified, FileSize, FileTime
//   [ResourceState]          Count, ResourceSize
//   [ResourceStateItem<i>]   ResourcePos, BytesToProceed, BytesProceed   (i = 0 .. Count-1)
// Numbers are full 64-bit decimals; files that held them in 32 bits read the same below 2 GiB.
// Files without the newer keys (validators, file facts) still load.
//
// The file is untrusted input: it is read strictly and checked before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TclDownLoader;
class TclResourceStateList;

struct TclResumeSegment {
    int64_t ResourcePos = 0;
    int64_t BytesToProceed = 0;
    int64_t BytesProceed = 0;
};

struct TclResumeState {
    // The address without its password: a state file is no place for one.
    std::string URL;
    std::string LocalFile;
    int64_t ResourceSize = 0;
    // The validators of the version the saved bytes come from; empty when not known.
    std::string ETag;
    std::string LastModified;
    // The local file's size and modification time (ns since 1970) when a run that had stopped
    // writing saved the state; -1 for a checkpoint taken while bytes were still arriving, whose
    // file goes on changing after it.
    int64_t FileSize = -1;
    int64_t FileTime = -1;
    std::vector<TclResumeSegment> Segments;
};

// The engine never plans more segments than this; a state with more is not one of ours. A run
// starts at most ten workers, but cutting slow segments in two makes more segments than that.
inline constexpr int clMaxResumeSegments = 64;

enum class TclResumeLoad {
    NoFile,    // nothing saved
    Restored,  // the state holds a plan that tiles the resource
    Damaged    // unreadable, missing or bad numbers, or segments that do not tile the resource
};

// The one validity rule: segments lie one after the other from 0 to ASize without gap or
// overlap, none empty, at most clMaxResumeSegments, each one's progress within it.
bool IsResumePlanValid(int64_t ASize, const std::vector<TclResumeSegment>& ASegments);

// Reads a saved state. A negative BytesProceed reads as 0 (that segment starts over, the others
// are kept); any other bad number, or a plan that breaks the rule, makes the state Damaged.
TclResumeLoad ReadResumeState(const std::string& AFileName, TclResumeState& AState);

// Writes the whole state at once: a new temporary file in the same folder (mode 0600, never
// through a link), flushed to disk, renamed over the old one, and the folder flushed, so that a
// crash at any moment leaves the old state or the new one. Raises Exception when it cannot.
void WriteResumeState(const std::string& AFileName, const TclResumeState& AState);

// Flushes the bytes of the local file to the disk, so that a state written afterwards never
// counts bytes a power cut could still take away. False when it cannot.
bool FlushLocalFile(const std::string& AFileName);

// AURL without the password of its user part ("http://user@host/..."); unchanged without one.
std::string UrlWithoutPassword(const std::string& AURL);

// A plan with its address (stored without password), local file and validators. AFileFacts:
// record the local file's size and time as well (the run has stopped writing).
TclResumeState CaptureResumeState(const std::string& AURL, const std::string& ALocalFile,
                                  const TclResourceStateList& APlan, bool AFileFacts);
TclResumeState CaptureResumeState(const TclDownLoader& ADownLoader, bool AFileFacts);

// Whether the local file is still the one the state was saved with: it must exist with the
// resource's size and, when the state recorded them, its size and time unchanged since.
bool LocalFileMatches(const TclResumeState& AState);

// Gives an idle downloader the plan of AState; the address and the local file must be set
// first, since changing either empties the plan.
void RestoreResumePlan(TclDownLoader& ADownLoader, const TclResumeState& AState);
