// The checks of a finished download that the command line asks for (--checksum, --public-key),
// and the fetch of the signature served beside the download.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/clDownLoader.h"
#include "tarvel/clPayloadSignature.h"
#include "tools/downloader/DownloadOptions.h"

// What a check found: whether the file passed, and in a sentence what passed or what is wrong.
struct TCheckResult {
    bool Passed = false;
    std::string Text;
};

// Whether the file open as AFd has the SHA-256 AExpected.
TCheckResult CheckChecksum(int AFd, const TclSha256& AExpected);
// Whether ASignatureText, fetched from ASignatureName, is a signature by one of AKeys, and the
// file open as AFd is the payload it describes.
TCheckResult CheckSignature(int AFd, std::string_view ASignatureText,
                            const std::vector<TclPublicKey>& AKeys,
                            const std::string& ASignatureName);

// Fetches the signature served beside a download, at its address with ".sig" appended, through
// the download component with the run's network settings, into a temporary file beside the output
// that goes with this object. Its events arrive on the thread that made it, as the download's do.
class TSignatureFetch {
  public:
    TSignatureFetch(const TDownloadOptions& AOptions, const std::string& AOutput);
    ~TSignatureFetch();
    TSignatureFetch(const TSignatureFetch&) = delete;
    TSignatureFetch& operator=(const TSignatureFetch&) = delete;

    // The signature's address without a password, for messages.
    const std::string& Name() const { return FName; }
    // Starts the fetch; its end comes as an event, after which Done() holds.
    void Start();
    bool Done() const { return FDone; }
    void Stop();
    // Once done: true with the signature file's text in AText, or false when there is none to
    // be had, with Error() saying why.
    bool Take(std::string& AText);
    const std::string& Error() const { return FError; }

  private:
    void Fail(const std::string& AError);

    std::string FName;
    std::string FOutput;
    std::string FTempFile;
    std::string FError;
    bool FDone = false;
    bool FTooLarge = false;
    int64_t FReceived = 0;
    // Ended first when this object goes: its last events still reach the members above.
    std::unique_ptr<TclDownLoader> FDownLoader;
};
