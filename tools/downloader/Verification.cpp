/*
 * Checks a finished download against an expected SHA-256 or a signature, and fetches that
 * signature. The check functions turn the engine's result codes into a TCheckResult sentence.
 * TSignatureFetch sets up a one-thread download with no compression and a size cap. Start gives it
 * a unique temporary file, its event handlers set FDone, FError and FTooLarge, and Take, called
 * once the fetch is done, reads the text within the cap. The destructor ends the component before
 * it deletes the temporary file.
 */
#include "tools/downloader/Verification.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/FileUtils.h"
#include "platform/SysFile.h"
#include "tarvel/clResumeState.h"

namespace {

// Uses errno as the failed read left it, so it must be called straight after the check.
std::string ReadError() {
    return std::string("cannot read the downloaded file: ") + std::strerror(errno);
}

}  // namespace

TCheckResult CheckChecksum(int AFd, const TclSha256& AExpected) {
    switch (CheckFileSha256(AFd, AExpected)) {
        case TclFileCheck::Matches:
            return {true, "SHA-256 as --checksum gives"};
        case TclFileCheck::ReadError:
            return {false, ReadError()};
        // Any result other than Matches or ReadError counts as a mismatch.
        default:
            return {false, "its SHA-256 is not the one --checksum gives"};
    }
}

TCheckResult CheckSignature(int AFd, std::string_view ASignatureText,
                            const std::vector<TclPublicKey>& AKeys,
                            const std::string& ASignatureName) {
    TclPayloadSignature signature;
    // Only Valid goes on to compare the file; every other named result returns its own message at
    // once.
    switch (VerifyPayloadSignature(ASignatureText, AKeys, signature)) {
        case TclSignatureCheck::Valid:
            break;
        case TclSignatureCheck::Malformed:
            return {false, ASignatureName + " is not a signature file"};
        case TclSignatureCheck::UnknownKey:
            return {false, ASignatureName + " is signed with key " + signature.KeyId +
                               ", which is not among the keys of --public-key"};
        case TclSignatureCheck::BadSignature:
            return {false, "the signature in " + ASignatureName + " is not by key " +
                               signature.KeyId + ": it is forged or was altered"};
    }
    switch (CheckPayloadFile(AFd, signature)) {
        case TclFileCheck::Matches:
            return {true, "good signature by key " + signature.KeyId};
        case TclFileCheck::WrongSize:
            return {false, "it is not the signed file: its size is not the signed " +
                               std::to_string(signature.Size) + " bytes"};
        case TclFileCheck::WrongHash:
            return {false, "it is not the signed file: its SHA-256 differs from the signed one"};
        case TclFileCheck::ReadError:
            // ReadError, and any value not named here, falls out of the switch to the read error.
            break;
    }
    return {false, ReadError()};
}

// FName drops any password because it is only for messages; the request itself uses the full
// address with ".sig".
TSignatureFetch::TSignatureFetch(const TDownloadOptions& AOptions, const std::string& AOutput)
    : FName(UrlWithoutPassword(AOptions.URL) + ".sig"),
      FOutput(AOutput),
      FDownLoader(std::make_unique<TclDownLoader>()) {
    ApplyNetworkOptions(AOptions, *FDownLoader);
    FDownLoader->SetThreadCount(1);
    // Never a side file for a compressed transfer: the temporary file is the only one made.
    FDownLoader->SetAllowCompression(false);
    FDownLoader->SetCorrectResourceTime(false);
    // No signature of ours comes near this; a server that sends more is not sending one.
    FDownLoader->SetMaxResourceSize(clMaxPayloadSignatureSize);
    FDownLoader->SetURL(AOptions.URL + ".sig");
    FDownLoader->SetOnGetResourceInfo([this](TPersistent*, TclResourceInfo* Info) {
        // A declared size over the cap only sets the flag; Take then refuses the fetch.
        if (Info != nullptr && Info->Size() > static_cast<int64_t>(clMaxPayloadSignatureSize))
            FTooLarge = true;
    });
    // A server that does not tell the size is stopped as soon as it sends too much.
    FDownLoader->SetOnDataItemProceed(
        [this](TPersistent*, TclResourceInfo*, TclResourceStateItem*, const char*, int32_t Size) {
            FReceived += Size;
            // The flag check makes sure Stop is called only once, even though more data may arrive
            // after it.
            if (FReceived > static_cast<int64_t>(clMaxPayloadSignatureSize) && !FTooLarge) {
                FTooLarge = true;
                FDownLoader->Stop();
            }
        });
    FDownLoader->SetOnError([this](TPersistent*, const std::string& Error, int32_t ErrorCode) {
        // A later error replaces an earlier one, with its code appended in parentheses.
        FError = Error + " (" + std::to_string(ErrorCode) + ")";
    });
    FDownLoader->SetOnProcessCompleted([this](TPersistent*) { FDone = true; });
}

TSignatureFetch::~TSignatureFetch() {
    // The component ends first: it writes into the temporary file until then.
    FDownLoader.reset();
    // Only a temporary file that Start actually created is removed.
    if (!FTempFile.empty()) RemoveFileIfExists(FTempFile);
}

void TSignatureFetch::Fail(const std::string& AError) {
    FError = AError;
    FDone = true;
}

void TSignatureFetch::Start() {
    // A name of its own beside the output, so that no file of anybody else's is written over.
    std::error_code error;
    const std::string name = CreateUniqueFile(FOutput + ".sig-", error);
    // An empty name means the file could not be created; the fetch then ends as failed and no
    // request is made.
    if (name.empty()) {
        Fail("cannot create a temporary file beside \"" + FOutput + "\": " + error.message());
        return;
    }
    FTempFile = name;
    FDownLoader->SetLocalFile(FTempFile);
    try {
        FDownLoader->Start(true);
    } catch (const std::exception& e) {
        Fail(e.what());
        return;
    }
    // When the component is not busy after Start, the fetch is marked done here, so Done() does
    // not wait for an event.
    if (!FDownLoader->IsBusy()) FDone = true;
}

void TSignatureFetch::Stop() {
    if (FDownLoader->IsBusy()) FDownLoader->Stop();
}

bool TSignatureFetch::Take(std::string& AText) {
    const std::string tooLarge = "it is larger than " + std::to_string(clMaxPayloadSignatureSize) +
                                 " bytes, so it is no signature";
    // Checked first, so an oversized fetch that was stopped reports its size and not the status of
    // the stop.
    if (FTooLarge) {
        FError = tooLarge;
        return false;
    }
    if (FDownLoader->ResourceState().LastStatus() != psSuccess) {
        // Error text from the events is kept; the generic reason is used only when there is none.
        if (FError.empty()) FError = "the fetch did not complete";
        return false;
    }
    if (!ReadFileStart(FTempFile, clMaxPayloadSignatureSize, AText)) {
        FError = std::string("cannot read the fetched copy: ") + std::strerror(errno);
        return false;
    }
    // Text longer than the cap is refused as too large, whatever the transfer reported.
    if (AText.size() > clMaxPayloadSignatureSize) {
        FError = tooLarge;
        return false;
    }
    return true;
}
