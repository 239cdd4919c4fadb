#include "HandOff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <vector>

#include "Application.h"
#include "QtMessageBox.h"
#include "VerifiedSetup.h"
#include "platform/FileUtils.h"
#include "platform/ShellExecute.h"
#include "platform/ShellFileOp.h"
#include "tarvel/clDownLoader.h"

namespace {

const char Q = '"';

// A file that came from the network carries no execute permission; the copy we run gets it
// wherever it may be read.
void MakeExecutable(const std::string& fileName) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) return;
    const mode_t mode = st.st_mode & 07777;
    ::chmod(fileName.c_str(), mode | ((mode & 0444) >> 2) | S_IXUSR);
}

}  // namespace

bool ShellFileOperation(std::uint16_t Operation, const std::string& Source,
                        const std::string& Destination) {
    // The source list: one name, ended by two null characters.
    std::string from = Source;
    from.push_back('\0');
    SHFILEOPSTRUCT operation;
    operation.wFunc = Operation;
    operation.pFrom = from.c_str();
    operation.pTo = Destination.c_str();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
    return SHFileOperation(&operation) == 0 && !operation.fAnyOperationsAborted;
}

int PlaceSetup(const TclDownLoader& ALoader, const std::string& ASetup) {
    const std::vector<TclPublicKey> keys = TrustedSetupKeys();
    if (keys.empty()) {
        // A build without keys, made so on purpose: the setup runs as it came.
        if (!ShellFileOperation(FO_COPY, ALoader.LocalFile(), ASetup)) return -1;
        MakeExecutable(ASetup);
        return ::open(ASetup.c_str(), O_RDONLY | O_NOFOLLOW);
    }
    const std::string signature = FetchSetupSignature(ALoader);
    if (signature.empty()) return -1;
    return PlaceVerifiedSetup(ALoader.LocalFile(), ASetup, signature, keys,
                              [] { Application.ProcessMessages(); });
}

std::string FetchSetupSignature(const TclDownLoader& ALoader) {
    TclDownLoader loader;
    loader.SetTimeOut(ALoader.TimeOut());
    loader.SetInternetAgent(ALoader.InternetAgent());
    loader.SetThreadCount(1);
    // No signature of ours comes near this; a server that sends more is not sending one.
    loader.SetMaxResourceSize(clMaxPayloadSignatureSize);
    loader.SetURL(ALoader.URL() + ".sig");
    const std::string file = ALoader.LocalFile() + ".sig";
    loader.SetLocalFile(file);
    // A server that sends no length is cut off as soon as it has sent more than any signature.
    loader.SetOnDataItemProceed([&loader](TPersistent*, TclResourceInfo*,
                                          TclResourceStateItem* AItem, const char*, std::int32_t) {
        if (AItem != nullptr && AItem->ResourceState()->BytesProceed() >
                                    static_cast<int64_t>(clMaxPayloadSignatureSize))
            loader.Stop();
    });
    try {
        loader.Start(false);
    } catch (const std::exception&) {
        return {};
    }
    if (loader.ResourceState().LastStatus() != psSuccess || !FileExists(file)) return {};
    std::string text;
    if (!ReadFileStart(file, clMaxPayloadSignatureSize, text)) return {};
    return text.size() > clMaxPayloadSignatureSize ? std::string() : text;
}

std::string SetupParameters(const std::string& ADir, const std::string& AGroup, bool ADesktopIcon,
                            bool AQuickLaunchIcon) {
    std::string tasks;
    if (ADesktopIcon && AQuickLaunchIcon)
        tasks = "desktopIcon,quicklaunchIcon";
    else if (ADesktopIcon)
        tasks = "desktopIcon";
    else if (AQuickLaunchIcon)
        tasks = "quicklaunchIcon";
    return std::string("/SILENT /DIR=") + Q + ADir + Q + " /GROUP=" + Q + AGroup + Q +
           " /TASKS=" + Q + tasks + Q;
}

std::int32_t RunAndWait(QWidget* AWindow, const std::string& FileName,
                        const std::string& Parameters, std::uint16_t ShowCommand,
                        int AExecutableFd) {
    SHELLEXECUTEINFO info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.ExecutableFd = AExecutableFd;
    info.hwnd = WindowHandle(AWindow);
    info.lpFile = FileName;
    info.lpParameters = Parameters;
    info.nShow = ShowCommand;
    if (!ShellExecuteEx(&info)) return 11111;

    DWORD code = STILL_ACTIVE;
    for (;;) {
        Application.ProcessMessages();
        // The process's end is known apart from its exit code, so a setup that really ends
        // with 259 is reported as such.
        const bool ended = WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0;
        GetExitCodeProcess(info.hProcess, &code);
        if (ended) {
            if (code != 0 && AWindow != nullptr) {
                AWindow->raise();
                AWindow->activateWindow();
            }
            break;
        }
        if (Application.Terminated()) {
            code = STILL_ACTIVE;
            break;
        }
        // Until the process ends or something arrives for the window, but briefly: Qt's loop
        // handles its own events and, through the bridge, the engine's, without spinning.
        QEventLoop wait;
        QSocketNotifier exited(ProcessExitDescriptor(info.hProcess), QSocketNotifier::Read);
        QObject::connect(&exited, &QSocketNotifier::activated, &wait, &QEventLoop::quit);
        QTimer::singleShot(100, &wait, &QEventLoop::quit);
        wait.exec();
    }
    CloseHandle(info.hProcess);
    return static_cast<std::int32_t>(code);
}

std::string LaunchInstalledProduct(const std::string& AInstalledExe) {
    const std::string folder = ExtractFileDir(AInstalledExe);
    ShellExecute(nullptr, "open", AInstalledExe.c_str(), "first", folder.c_str(), SW_SHOWNORMAL);
    return folder;
}
