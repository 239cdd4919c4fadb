// The base of the download items.
//
// An item is one remote resource of a control: its address, its local file, its segment plan,
// the workers of the current run and the errors they reported. Like its control it belongs to the
// thread that created the control; workers reach it only through marshalled events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/component/clInternetControl.h"

class TclInternetItem : public TPersistent {
  public:
    TclInternetItem();
    // Stops a run in progress and waits for its workers. A descendant whose hooks a run uses
    // calls StopAndWait in its own destructor, while those hooks still exist.
    ~TclInternetItem() override;
    TclInternetItem(const TclInternetItem&) = delete;
    TclInternetItem& operator=(const TclInternetItem&) = delete;

    void Assign(const TPersistent* Source) override;

    // Raises EclInternetError "Operation is in progress" (-1) while busy. Without IsAsynch it
    // returns once the run has completed, dispatching the thread's messages meanwhile.
    void Start(bool IsAsynch);
    // The item's copy of the facts, fetched first when it has none (none while asynchronous).
    TclResourceInfo* GetResourceInfo(bool IsAsynch);
    virtual void Stop();
    void CloseConnection();
    // Raises EclInternetError with the worker's error when the deletion fails.
    void DeleteRemoteFile();
    TclCustomThreader* GetThreader(int Index) const;
    // Waits for every worker of the run, dispatching the thread's messages meanwhile.
    void WaitForThreaders();
    // Stops a run in progress and waits for its end.
    void StopAndWait();

    const std::string& URL() const { return FURL; }
    virtual void SetURL(const std::string& Value);
    const std::string& LocalFile() const { return FLocalFile; }
    virtual void SetLocalFile(const std::string& Value);
    const std::string& UserName() const { return FUserName; }
    virtual void SetUserName(const std::string& Value);
    const std::string& Password() const { return FPassword; }
    virtual void SetPassword(const std::string& Value);
    int32_t Port() const { return FPort; }
    virtual void SetPort(int32_t Value);
    int32_t ThreadCount() const { return FThreadCount; }
    void SetThreadCount(int32_t Value);
    bool KeepConnection() const { return FKeepConnection; }
    void SetKeepConnection(bool Value) { FKeepConnection = Value; }
    TclProcessPriority Priority() const { return FPriority; }
    void SetPriority(TclProcessPriority Value) { FPriority = Value; }
    TclCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
    void SetCertificateFlags(TclCertificateVerifyFlags Value) { FCertificateFlags = Value; }
    TclHttpRequest* HttpRequest() const { return FHttpRequest; }
    void SetHttpRequest(TclHttpRequest* Value);
    // Drops the reference without the effects of a change (the builder is going away).
    void ForgetHttpRequest() { FHttpRequest = nullptr; }
    bool UseHttpRequest() const { return FUseHttpRequest; }
    virtual void SetUseHttpRequest(bool Value) { FUseHttpRequest = Value; }
    const std::vector<std::string>& HttpResponseHeader() const { return FHttpResponseHeader; }
    TStream* DataStream() const {
        return FDataStream != nullptr ? FDataStream : FSelfDataStream.get();
    }
    void SetDataStream(TStream* Value);
    bool IsBusy() const { return !FThreaderList.empty(); }
    virtual TclCustomInternetControl* Control() const = 0;
    TclErrorList& Errors() { return FErrors; }
    const TclErrorList& Errors() const { return FErrors; }
    TclResourceInfo* ResourceInfo() const { return FResourceInfo.get(); }
    TclResourceStateList& ResourceState() { return *FResourceState; }
    const TclResourceStateList& ResourceState() const { return *FResourceState; }
    int32_t ResourceConnectionCount() const { return static_cast<int32_t>(FThreaderList.size()); }
    void* Data() const { return FData; }
    void SetData(void* Value) { FData = Value; }
    TclProcessStatus LastStatus() const { return FLastStatus; }

  protected:
    virtual bool CanProcess();
    virtual void AssignThreaderEvents(TclCustomThreader* AThreader);
    virtual void InitThreader(TclCustomThreader* AThreader);
    virtual TStream* OpenDataStream() = 0;
    virtual TclCustomThreader* CreateThreader(TStream* ADataStream, bool AIsGetResourceInfo) = 0;
    virtual void StartProcess(bool AIsGetResourceInfo);
    virtual void ThreaderTerminated(TclCustomThreader* AThreader);
    virtual void ProcessCompleted(TclCustomThreader* AThreader);
    virtual void SetLastStatus(TclProcessStatus AStatus);
    virtual void ApplyResourceInfo(TclResourceInfo* AResourceInfo);
    virtual void Changed();
    virtual void Commit();

    TclCustomThreader* CreateThreaderFor(TclResourceStateItem* AStateItem, bool AIsGetResourceInfo);
    // Takes ownership of a stream the item made for itself.
    void AdoptDataStream(std::unique_ptr<TStream> AStream);
    // Empties the segment plan and detaches every worker from its segment.
    void ClearResourceState();
    // Asks every worker of the run to stop; their ends arrive as usual.
    void StopWorkers();
    // Runs after every change of the segment plan or its progress, before the control hears of it.
    virtual void ResourceStateChanged() {}
    bool UsesSharedConnection() const;
    TclInternetConnection* GetSharedConnection();
    TclResourceStateItem* FindStateItem(TclCustomThreader* AThreader) const;
    bool IsCommit() const { return FIsCommit; }
    bool IsLoading() const;

    // The workers of the run and the segment each one fetches (none for the facts worker).
    const std::vector<TclThreaderHolder>& Threaders() const { return FThreaderList; }
    // What the item does with a worker's status and with each block it reports; descendants
    // that look at every block or judge a worker's end call these from their own handlers.
    void HandleStatusChanged(TclCustomThreader* Sender, TclProcessStatus Status);
    void HandleDataItemProceed(TclCustomThreader* Sender, TclResourceInfo* ResourceInfo,
                               int64_t BytesProceed, const char* CurrentData,
                               int32_t CurrentDataSize);

  private:
    void RaiseConnectionLimits();
    void KeepEndingWorker(TclCustomThreader* AThreader);
    void WaitForEndingWorkers();
    void HandleError(TclCustomThreader* Sender, const std::string& Error, int32_t ErrorCode);
    void HandleUrlParsing(TclCustomThreader* Sender, URL_COMPONENTSA& URLComponents);
    void HandleGetCertificate(TclCustomThreader* Sender, TclCertificate*& ACertificate,
                              TclCertificateList& AExtraCerts, bool& Handled);

    TStream* FDataStream = nullptr;
    std::unique_ptr<TStream> FSelfDataStream;
    std::vector<TclThreaderHolder> FThreaderList;
    // End handles of workers that have reported their end but may still be freeing themselves;
    // waited for before the item goes or a synchronous run returns.
    std::vector<HANDLE> FEndingWorkers;
    std::string FPassword;
    std::string FUserName;
    std::string FURL;
    TclProcessStatus FLastStatus = psUnknown;
    TclProcessPriority FPriority = ppNormal;
    std::unique_ptr<TclResourceInfo> FResourceInfo;
    TclErrorList FErrors;
    TclCertificateVerifyFlags FCertificateFlags = 0;
    int32_t FThreadCount = 1;
    std::unique_ptr<TclResourceStateList> FResourceState;
    bool FKeepConnection = false;
    std::unique_ptr<TclInternetConnection> FSelfConnection;
    void* FData = nullptr;
    TclHttpRequest* FHttpRequest = nullptr;
    bool FUseHttpRequest = false;
    std::vector<std::string> FHttpResponseHeader;
    int32_t FPort = 0;
    bool FIsCommit = false;
    std::string FLocalFile;
};
