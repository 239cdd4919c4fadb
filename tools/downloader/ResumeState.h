// The resume state of a download: the address, the local file and the progress of every segment,
// kept in an INI file next to the output so that a later run continues where this one stopped.
//
// Sections and keys:
//   [Download]               URL, LocalFile, ETag, LastModified
//   [ResourceState]          Count, ResourceSize
//   [ResourceStateItem<i>]   ResourcePos, BytesToProceed, BytesProceed   (i = 0 .. Count-1)
// Every number is a full 64-bit decimal, so files of 2 GiB and more resume as well. ETag and
// LastModified are the validators of the version the saved bytes come from, as the server sent
// them; either may be empty, and a file written without them still loads (the component then
// compares the size alone).
//
// The file is untrusted input: it is read strictly, checked before it is used, and its
// LocalFile is never taken as a place to write to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TclDownLoader;

struct TResumeSegment {
    int64_t ResourcePos = 0;
    int64_t BytesToProceed = 0;
    int64_t BytesProceed = 0;
};

struct TResumeState {
    std::string URL;
    std::string LocalFile;
    std::string ETag;
    std::string LastModified;
    int64_t ResourceSize = 0;
    std::vector<TResumeSegment> Segments;
};

// The engine never plans more segments than this; a state with more is not one of ours.
constexpr int MaxResumeSegments = 10;

enum class TResumeLoad {
    NoFile,    // nothing saved
    Restored,  // AState holds a plan that tiles the resource
    OtherURL,  // saved for another address
    Damaged    // unreadable, missing or bad numbers, segments that do not tile the resource, or
               // validators with control characters
};

// "<output>.tarvel-resume"
std::string ResumeFileName(const std::string& AOutputFile);

// Reads the state saved for AURL. Only a state whose segments lie one after the other from 0 to
// ResourceSize, each with 0 <= BytesProceed <= BytesToProceed, counts as Restored.
TResumeLoad ReadResumeState(const std::string& AFileName, const std::string& AURL,
                            TResumeState& AState);

// Writes the whole state at once: a temporary file beside it, readable by the user only (the
// address may carry a password), renamed over the old one. Raises Exception when it cannot, and
// also when a validator holds control characters: such a state could not be read back.
void WriteResumeState(const std::string& AFileName, const TResumeState& AState);

// The plan of an idle downloader, with its address and local file.
TResumeState CaptureResumeState(const TclDownLoader& ADownLoader);

// Gives an idle downloader the address, the local file and the plan with its validators. The
// address and the file come first: changing either empties the plan.
void RestoreResumeState(TclDownLoader& ADownLoader, const std::string& AURL,
                        const std::string& ALocalFile, const TResumeState& AState);
