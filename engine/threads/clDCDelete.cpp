// The delete worker: HTTP DELETE, or the FTP commands that remove a file or a directory.
#include "engine/inet/clWinInet.h"
#include "engine/threads/clDC.h"
#include "platform/AnsiText.h"

TclDeleteThreader::TclDeleteThreader(const std::string& AURL) : TclCustomThreader(AURL, nullptr) {}

void TclDeleteThreader::ProcessHttp(TclConnectAction* AConnect) {
    TclHttpOpenRequestAction* request = TakeKeptAction<TclHttpOpenRequestAction>();
    try {
        if (request == nullptr) {
            request = new TclHttpOpenRequestAction(
                Connection(), AConnect->Internet(), AConnect->hResource(), "DELETE",
                Parser().Urlpath() + Parser().Extra(), "", "", nullptr, GetRequestFlags());
            request->FireAction(AdjustTimeOut(FSettings.TimeOut));
        }
        if (!Terminated()) {
            AddRequestHeaders(request);
            // A status of 400 or more raises; anything below counts as done.
            SendRequest(request);
        }
    } catch (...) {
        ReleaseAction(request);
        throw;
    }
    ReleaseAction(request);
}

void TclDeleteThreader::ProcessFtp(TclConnectAction* AConnect) {
    const std::string& path = Parser().Urlpath();
    const std::string ansi = StringToAnsi(path);
    // Made directly, not as actions: no time-out, and Stop cannot abort them.
    const BOOL done = !path.empty() && path.back() == '/'
                          ? clWinInet::FtpRemoveDirectoryA(AConnect->hResource(), ansi.c_str())
                          : clWinInet::FtpDeleteFileA(AConnect->hResource(), ansi.c_str());
    if (!done) throw EclInternetError::CreateByLastError();
}
