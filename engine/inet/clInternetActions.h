// The blocking calls of the internet client, one class per call. An action holds the call's
// parameters and, after a run, its result handle or its error; its connection
// (clConnection.h) runs it on the connection's action thread, under a time-out, and aborts it
// by closing its parent handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "inetclient/WinInet.h"
#include "platform/Sync.h"

class TclInternetConnection;

class TclInternetAction {
  public:
    // Registers the action with AOwner (when given). AInternet is the handle closed to abort the
    // action; none for an action that cannot be aborted.
    TclInternetAction(TclInternetConnection* AOwner, HINTERNET AInternet);
    virtual ~TclInternetAction();

    TclInternetAction(const TclInternetAction&) = delete;
    TclInternetAction& operator=(const TclInternetAction&) = delete;

    // Runs the action once on the owner's action thread (on this thread when the call cannot
    // wait). True on success; on failure raises EclInternetError with the recorded text and code,
    // or returns false when AIsSilent. A time-out (ATimeOut milliseconds, -1 for none) always
    // raises EclTimeoutInternetError.
    virtual bool FireAction(int32_t ATimeOut, bool AIsSilent = false);
    // Told that another action closed AHandle; nothing to do here.
    virtual void ResourceClosed(HINTERNET AHandle);
    // Closes the parent handle, at most once, so that the blocked call fails.
    void AbortAction();

    HINTERNET Internet() const;
    TclInternetConnection* Owner() const { return FOwner; }
    // The outcome of the last run: 0 and empty on success.
    int32_t ErrorCode() const { return FErrorCode; }
    const std::string& ErrorText() const { return FErrorText; }

  protected:
    friend class TclInternetConnection;

    // Makes the call, on the action thread. The base records the thread's last error.
    virtual void DoFireAction();
    // True when the call cannot wait at this moment (what it needs is already at hand), so the
    // firing thread may make it itself instead of handing it to the action thread. None can here.
    virtual bool CanFireWithoutWaiting();

    TclInternetConnection* const FOwner;
    // Atomic: an abort on the firing thread clears it while the action thread may read it.
    std::atomic<HINTERNET> FInternet;
    mutable TCriticalSection FAccessor;
    int32_t FErrorCode = 0;
    std::string FErrorText;
};

// An action whose call produces a handle; the action owns it.
class TclInternetResourceAction : public TclInternetAction {
  public:
    using TclInternetAction::TclInternetAction;
    ~TclInternetResourceAction() override;

    void ResourceClosed(HINTERNET AHandle) override;
    void CloseResource();
    HINTERNET hResource() const { return FhResource.load(); }

  protected:
    // Records the error when the call produced no handle.
    void DoFireAction() override;

    // Atomic: status notifications look it up on the action thread while an abort on the firing
    // thread may clear another action's.
    std::atomic<HINTERNET> FhResource{nullptr};
};

class TclInternetOpenAction : public TclInternetResourceAction {
  public:
    // Proxy and bypass lists are kept without leading and trailing blanks and control characters.
    TclInternetOpenAction(TclInternetConnection* AOwner, const std::string& lpszAgent,
                          DWORD dwAccessType, const std::string& lpszProxy,
                          const std::string& lpszProxyBypass, DWORD dwFlags);

  protected:
    void DoFireAction() override;

  private:
    std::string FlpszAgent;
    DWORD FdwAccessType;
    std::string FlpszProxy;
    std::string FlpszProxyBypass;
    DWORD FdwFlags;
};

class TclConnectAction : public TclInternetResourceAction {
  public:
    TclConnectAction(TclInternetConnection* AOwner, HINTERNET hInet,
                     const std::string& lpszServerName, INTERNET_PORT nServerPort,
                     const std::string& lpszUsername, const std::string& lpszPassword,
                     DWORD dwService, DWORD dwFlags);

  protected:
    void DoFireAction() override;

  private:
    std::string FlpszServerName;
    INTERNET_PORT FnServerPort;
    std::string FlpszUsername;
    std::string FlpszPassword;
    DWORD FdwService;
    DWORD FdwFlags;
};

class TclHttpOpenRequestAction : public TclInternetResourceAction {
  public:
    // lplpszAcceptTypes (a null-terminated list, or none) is passed through as given and must
    // outlive the action's runs.
    TclHttpOpenRequestAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hConnect,
                             const std::string& lpszVerb, const std::string& lpszObjectName,
                             const std::string& lpszVersion, const std::string& lpszReferrer,
                             const char** lplpszAcceptTypes, DWORD dwFlags);

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhConnect;
    std::string FlpszVerb;
    std::string FlpszObjectName;
    std::string FlpszVersion;
    std::string FlpszReferrer;
    const char** FlplpszAcceptTypes;
    DWORD FdwFlags;
};

class TclHttpSendRequestAction : public TclInternetAction {
  public:
    TclHttpSendRequestAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hRequest,
                             const std::string& lpszHeaders, void* lpOptional,
                             DWORD dwOptionalLength);

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhRequest;
    std::string FlpszHeaders;
    void* FlpOptional;
    DWORD FdwOptionalLength;
};

class TclInternetReadFileAction : public TclInternetAction {
  public:
    TclInternetReadFileAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hFile,
                              void* lpBuffer);

    // The caller's buffer and how much of it one run may fill; set before each firing.
    void* lpBuffer() const { return FlpBuffer; }
    void SetlpBuffer(void* Value) { FlpBuffer = Value; }
    DWORD dwNumberOfBytesToRead() const { return FdwNumberOfBytesToRead; }
    void SetdwNumberOfBytesToRead(DWORD Value) { FdwNumberOfBytesToRead = Value; }
    // Bytes read by the last run; 0 after a successful run means the end of the data.
    DWORD lpdwNumberOfBytesRead() const { return FlpdwNumberOfBytesRead; }

  protected:
    void DoFireAction() override;
    // The client already holds bytes to read, or the data have ended.
    bool CanFireWithoutWaiting() override;

  private:
    HINTERNET FhFile;
    void* FlpBuffer;
    DWORD FdwNumberOfBytesToRead = 0;
    DWORD FlpdwNumberOfBytesRead = 0;
};

class TclFtpFindFirstFileAction : public TclInternetResourceAction {
  public:
    TclFtpFindFirstFileAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hConnect,
                              const std::string& lpszSearchFile, DWORD dwFlags);

    // The first entry found by the last run.
    const WIN32_FIND_DATAW& lpFindFileData() const { return FlpFindFileData; }

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhConnect;
    std::string FlpszSearchFile;
    DWORD FdwFlags;
    WIN32_FIND_DATAW FlpFindFileData{};
};

class TclFtpOpenFileAction : public TclInternetResourceAction {
  public:
    TclFtpOpenFileAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hConnect,
                         const std::string& lpszFileName, DWORD dwAccess, DWORD dwFlags);

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhConnect;
    std::string FlpszFileName;
    DWORD FdwAccess;
    DWORD FdwFlags;
};

// Never reports an error: a failed query yields what the library returned.
class TclFtpGetFileSizeAction : public TclInternetAction {
  public:
    TclFtpGetFileSizeAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hFile);

    int64_t FileSize() const { return FFileSize; }

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhFile;
    int64_t FFileSize = 0;
};
