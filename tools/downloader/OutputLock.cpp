/*
 * Opens the output file, creating it when absent, and takes an exclusive run lock on it; each
 * failure becomes an Exception naming the file.
 */
#include "tools/downloader/OutputLock.h"

#include "platform/Exception.h"
#include "platform/FileUtils.h"

TOutputLock::TOutputLock(const std::string& AFileName) {
    // Checked before the open, because OpenAlways creates the file. A directory of that name also
    // counts as existing.
    FCreated = !FileExists(AFileName) && !DirectoryExists(AFileName);
    FFile = TSysFile(AFileName, TSysFile::TAccess::ReadWrite, TSysFile::TDisposition::OpenAlways);
    if (!FFile.IsOpen()) throw Exception("cannot open \"" + AFileName + "\": " + FFile.ErrorText());
    // Busy means another holder has the lock. Failed falls out of the switch to the error with the
    // system's text.
    switch (FFile.TryLockExclusive(TSysFile::TLockKind::Run)) {
        case TSysFile::TLockResult::Locked:
            return;
        case TSysFile::TLockResult::Busy:
            throw Exception("\"" + AFileName + "\" is being downloaded by another run");
        case TSysFile::TLockResult::Failed:
            break;
    }
    throw Exception("cannot lock \"" + AFileName + "\": " + FFile.ErrorText());
}
