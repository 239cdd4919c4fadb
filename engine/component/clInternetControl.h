// The base of the download controls.
//
// A control holds the settings that every item and worker shares, counts the item runs in
// progress and turns the items' notifications into its own events. It belongs to the thread that
// created it, as do its items (clInternetItem.h); the workers reach both only through events
// marshalled to that thread, so nothing here takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/component/clPropertyStream.h"
#include "engine/component/clResourceState.h"
#include "engine/inet/clConnection.h"
#include "engine/inet/clFtpUtils.h"
#include "engine/inet/clHttpUtils.h"
#include "engine/threads/clDC.h"
#include "engine/threads/clDCUtils.h"
#include "engine/threads/clProcessStatus.h"
#include "platform/Persistent.h"
#include "platform/Stream.h"

class TclInternetItem;
class TclHttpRequest;

// The control's own events; Sender is always the control.
using TclOnControlStatusChanged = std::function<void(TPersistent* Sender, TclProcessStatus Status)>;
using TclOnControlError =
    std::function<void(TPersistent* Sender, const std::string& Error, int32_t ErrorCode)>;
using TclOnControlGetResourceInfo =
    std::function<void(TPersistent* Sender, TclResourceInfo* ResourceInfo)>;
using TclOnControlUrlParsing =
    std::function<void(TPersistent* Sender, URL_COMPONENTSA& URLComponents)>;
using TclControlGetCertificateEvent =
    std::function<void(TPersistent* Sender, TclCertificate*& ACertificate,
                       TclCertificateList& AExtraCerts, bool& Handled)>;
// CurrentData is valid only while the handler runs.
using TclOnSingleDataItemProceed = std::function<void(
    TPersistent* Sender, TclResourceInfo* ResourceInfo, TclResourceStateItem* AStateItem,
    const char* CurrentData, int32_t CurrentDataSize)>;

// The messages of the errors of one run, each with its code.
class TclErrorList {
  public:
    void AddError(const std::string& AError, int32_t AErrorCode);
    void Clear() { FList.clear(); }
    int Count() const { return static_cast<int>(FList.size()); }
    // Every message followed by a carriage return and a line feed, in order of addition.
    std::string Text() const;

  private:
    std::vector<std::pair<std::string, int32_t>> FList;
};

// A worker of the current run and the segment it works on (none for a worker without one).
struct TclThreaderHolder {
    TclCustomThreader* FThreader;  // not owned: the worker frees itself
    TclResourceStateItem* FStateItem;
};

class TclCustomInternetControl : public TPersistent {
  public:
    TclCustomInternetControl();
    ~TclCustomInternetControl() override;
    TclCustomInternetControl(const TclCustomInternetControl&) = delete;
    TclCustomInternetControl& operator=(const TclCustomInternetControl&) = delete;

    // Published settings. Setters ignore a value out of range and keep the old one.
    int32_t TryCount() const { return FTryCount; }
    void SetTryCount(int32_t Value);
    int32_t BatchSize() const { return FBatchSize; }
    void SetBatchSize(int32_t Value);
    int32_t TimeOut() const { return FTimeOut; }
    void SetTimeOut(int32_t Value);
    int32_t ReconnectAfter() const { return FReconnectAfter; }
    void SetReconnectAfter(int32_t Value);
    int64_t MinResourceSize() const { return FMinResourceSize; }
    void SetMinResourceSize(int64_t Value);
    int64_t MaxResourceSize() const { return FMaxResourceSize; }
    void SetMaxResourceSize(int64_t Value);
    const TclHttpProxySettings& HttpProxySettings() const { return *FHttpProxySettings; }
    TclHttpProxySettings& HttpProxySettings() { return *FHttpProxySettings; }
    void SetHttpProxySettings(const TclHttpProxySettings& Value) {
        FHttpProxySettings->Assign(&Value);
    }
    const TclFtpProxySettings& FtpProxySettings() const { return *FFtpProxySettings; }
    TclFtpProxySettings& FtpProxySettings() { return *FFtpProxySettings; }
    void SetFtpProxySettings(const TclFtpProxySettings& Value) {
        FFtpProxySettings->Assign(&Value);
    }
    const std::vector<std::string>& ProxyBypass() const { return FProxyBypass; }
    void SetProxyBypass(const std::vector<std::string>& Value) { FProxyBypass = Value; }
    const std::string& InternetAgent() const { return FInternetAgent; }
    void SetInternetAgent(const std::string& Value) { FInternetAgent = Value; }
    // A UTF-16 code unit; codes below 32 are ignored.
    char16_t DefaultChar() const { return FDefaultChar; }
    void SetDefaultChar(char16_t Value);
    bool PassiveFTPMode() const { return FPassiveFTPMode; }
    void SetPassiveFTPMode(bool Value) { FPassiveFTPMode = Value; }
    // A connection shared by every item and worker of the control; not owned. The control
    // watches it: when it is destroyed, this becomes none.
    TclInternetConnection* Connection() const { return FConnection; }
    void SetConnection(TclInternetConnection* Value);
    bool DoNotGetResourceInfo() const { return FDoNotGetResourceInfo; }
    void SetDoNotGetResourceInfo(bool Value) { FDoNotGetResourceInfo = Value; }
    bool UseInternetErrorDialog() const { return FUseInternetErrorDialog; }
    void SetUseInternetErrorDialog(bool Value) { FUseInternetErrorDialog = Value; }
    void SetOnIsBusyChanged(TNotifyEvent Value) { FOnIsBusyChanged = std::move(Value); }

    bool IsBusy() const { return FIsBusyCount > 0; }

    // For the items.
    virtual bool CanStartItem(TclInternetItem* Item, bool IsGetResourceInfo, bool IsAsynch);
    virtual void StopItem(TclInternetItem* Item);
    virtual bool CanProcess(TclInternetItem* Item);
    virtual void ItemCompleted(TclInternetItem* Item);
    virtual void ItemRemoved(TclInternetItem* Item);
    void BeginBusy();
    void EndBusy();

    virtual void DoIsBusyChanged();
    virtual void DoChanged(TclInternetItem* Item) = 0;
    virtual void DoResourceStateChanged(TclInternetItem* Item);
    virtual void DoGetCertificate(TclInternetItem* Item, TclCertificate*& ACertificate,
                                  TclCertificateList& AExtraCerts, bool& Handled) = 0;
    virtual void DoUrlParsing(TclInternetItem* Item, URL_COMPONENTSA& URLComponents) = 0;
    virtual void DoGetResourceInfo(TclInternetItem* Item, TclResourceInfo* ResourceInfo) = 0;
    virtual void DoStatusChanged(TclInternetItem* Item, TclProcessStatus Status);
    virtual void DoDataItemProceed(TclInternetItem* Item, TclResourceInfo* ResourceInfo,
                                   TclResourceStateItem* AStateItem, const char* CurrentData,
                                   int32_t CurrentDataSize);
    virtual void DoError(TclInternetItem* Item, const std::string& Error, int32_t ErrorCode) = 0;
    virtual void DoProcessCompleted(TclInternetItem* Item) = 0;

    // Settings store: the published properties as the value "Data" of a key of the current
    // user's hive. A missing key or value, or one that does not load, changes nothing.
    virtual void ReadRegistry(const std::string& APath);
    virtual void WriteRegistry(const std::string& APath);
    // The published properties in their stored text form, and back. LoadProperties runs as a
    // load from a stored form: setters derive nothing, and Loaded runs at the end. A property
    // that does not load is skipped.
    std::string SaveProperties() const;
    void LoadProperties(const std::string& AText);

    // The load state: while it is set, setters only store their value.
    bool Loading() const { return FLoading; }
    void BeginLoading() { FLoading = true; }
    // Ends the load state and tells the owner that the settings changed.
    virtual void Loaded();
    bool Destroying() const { return FDestroying; }
    // Told that a component the control refers to (a request builder, a connection) is going
    // away: every reference to it is dropped.
    virtual void Notification(const void* AComponent);
    virtual void RemoveHttpRequest(const TclHttpRequest* AComponent) = 0;

    // The system cookie store; failures raise EclInternetError from the last error.
    void GetAllCookies(const std::string& AURL, std::vector<std::string>& AList);
    std::string GetCookie(const std::string& AURL, const std::string& AName);
    void SetCookie(const std::string& AURL, const std::string& AName, const std::string& AValue);
    // Lists an FTP folder synchronously, on the calling thread: names, or MS-DOS style lines.
    void GetFtpDirList(const std::string& ADir, const std::string& AUser,
                       const std::string& APassword, std::vector<std::string>& AList,
                       bool ADetails);

    // Debug builds check that the control is used from the thread that created it.
    void CheckOwnerThread() const;

  protected:
    // The published properties, in the order they are stored; a descendant adds its own after
    // the base's.
    virtual void WriteProperties(TclPropertyList& AList) const;
    // Sets one stored property; false for a name the control does not know. May raise
    // EConvertError for a value that does not convert.
    virtual bool ReadProperty(const std::string& AName, const std::string& AValue);
    // Marks the control as being destroyed; a descendant's destructor calls it first.
    void BeginDestroy() { FDestroying = true; }

  private:
    int32_t FIsBusyCount = 0;
    int32_t FTryCount = 5;
    int32_t FBatchSize = 8192;
    int32_t FTimeOut = 5000;
    TNotifyEvent FOnIsBusyChanged;
    int64_t FMinResourceSize = 0;
    int64_t FMaxResourceSize = 0;
    std::vector<std::string> FProxyBypass;
    std::string FInternetAgent;
    char16_t FDefaultChar = 128;
    bool FPassiveFTPMode = false;
    int32_t FReconnectAfter = 5000;
    TclInternetConnection* FConnection = nullptr;
    bool FDoNotGetResourceInfo = false;
    std::unique_ptr<TclFtpProxySettings> FFtpProxySettings;
    std::unique_ptr<TclHttpProxySettings> FHttpProxySettings;
    bool FUseInternetErrorDialog = false;
    bool FLoading = false;
    bool FDestroying = false;
    DWORD FOwnerThreadID;
};
