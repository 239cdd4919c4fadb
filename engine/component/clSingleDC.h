// A control that owns exactly one internet item and publishes the item's settings and
// notifications as its own, so that the owner never handles the item.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/component/clMultiDC.h"

// Every forwarder below dereferences Item() unchecked, so it may be used only after a derived
// constructor has called SetItem and before DestroyItem; the Do* hooks swap the item for the
// control as the sender of each event the owner sees.
class TclSingleInternetControl : public TclCustomInternetControl {
  public:
    ~TclSingleInternetControl() override;

    // Forwarded to the item, with all the effects of its setters.
    const std::string& URL() const { return Item()->URL(); }
    // Each setter changes the item's value directly; the control keeps no copy, so the getters
    // read back whatever the item holds.
    void SetURL(const std::string& Value) { Item()->SetURL(Value); }
    const std::string& LocalFile() const { return Item()->LocalFile(); }
    void SetLocalFile(const std::string& Value) { Item()->SetLocalFile(Value); }
    const std::string& UserName() const { return Item()->UserName(); }
    void SetUserName(const std::string& Value) { Item()->SetUserName(Value); }
    const std::string& Password() const { return Item()->Password(); }
    void SetPassword(const std::string& Value) { Item()->SetPassword(Value); }
    int32_t Port() const { return Item()->Port(); }
    void SetPort(int32_t Value) { Item()->SetPort(Value); }
    int32_t ThreadCount() const { return Item()->ThreadCount(); }
    void SetThreadCount(int32_t Value) { Item()->SetThreadCount(Value); }
    bool KeepConnection() const { return Item()->KeepConnection(); }
    void SetKeepConnection(bool Value) { Item()->SetKeepConnection(Value); }
    TclProcessPriority Priority() const { return Item()->Priority(); }
    void SetPriority(TclProcessPriority Value) { Item()->SetPriority(Value); }
    TclCertificateVerifyFlags CertificateFlags() const { return Item()->CertificateFlags(); }
    void SetCertificateFlags(TclCertificateVerifyFlags Value) {
        Item()->SetCertificateFlags(Value);
    }
    bool UseHttpRequest() const { return Item()->UseHttpRequest(); }
    void SetUseHttpRequest(bool Value) { Item()->SetUseHttpRequest(Value); }
    TclHttpRequest* HttpRequest() const { return Item()->HttpRequest(); }
    void SetHttpRequest(TclHttpRequest* Value) { Item()->SetHttpRequest(Value); }

    // Results of the item's runs, fetched from the item on each call; the references point into
    // the item, so they last only as long as it does.
    TclErrorList& Errors() const { return Item()->Errors(); }
    TclResourceInfo* ResourceInfo() const { return Item()->ResourceInfo(); }
    TclResourceStateList& ResourceState() const { return Item()->ResourceState(); }
    int32_t ResourceConnectionCount() const { return Item()->ResourceConnectionCount(); }
    const std::vector<std::string>& HttpResponseHeader() const {
        return Item()->HttpResponseHeader();
    }
    TStream* DataStream() const { return Item()->DataStream(); }
    void SetDataStream(TStream* Value) { Item()->SetDataStream(Value); }

    void Start(bool IsAsynch) { Item()->Start(IsAsynch); }
    void Stop() { Item()->Stop(); }
    TclResourceInfo* GetResourceInfo(bool IsAsynch) { return Item()->GetResourceInfo(IsAsynch); }
    void CloseConnection() { Item()->CloseConnection(); }
    void DeleteRemoteFile() { Item()->DeleteRemoteFile(); }
    TclCustomThreader* GetThreader(int Index) const { return Item()->GetThreader(Index); }

    // Each setter replaces the previous handler; an empty one makes the matching Do* method skip
    // the owner, though status and data events still reach the base control.
    void SetOnDataItemProceed(TclOnSingleDataItemProceed Value) {
        FOnDataItemProceed = std::move(Value);
    }
    void SetOnError(TclOnControlError Value) { FOnError = std::move(Value); }
    void SetOnGetResourceInfo(TclOnControlGetResourceInfo Value) {
        FOnGetResourceInfo = std::move(Value);
    }
    void SetOnStatusChanged(TclOnControlStatusChanged Value) {
        FOnStatusChanged = std::move(Value);
    }
    void SetOnUrlParsing(TclOnControlUrlParsing Value) { FOnUrlParsing = std::move(Value); }
    void SetOnChanged(TNotifyEvent Value) { FOnChanged = std::move(Value); }
    void SetOnGetCertificate(TclControlGetCertificateEvent Value) {
        FOnGetCertificate = std::move(Value);
    }
    void SetOnProcessCompleted(TNotifyEvent Value) { FOnProcessCompleted = std::move(Value); }

    // Called when a request component is freed; the item lets go of it only when it is the very
    // request the item holds.
    void RemoveHttpRequest(const TclHttpRequest* AComponent) override;

    // Hooks the item calls for its events; each hands the event to the handler set above, dropping
    // the item argument.
    void DoChanged(TclInternetItem* Item) override;
    void DoGetCertificate(TclInternetItem* Item, TclCertificate*& ACertificate,
                          TclCertificateList& AExtraCerts, bool& Handled) override;
    void DoUrlParsing(TclInternetItem* Item, URL_COMPONENTSA& URLComponents) override;
    void DoGetResourceInfo(TclInternetItem* Item, TclResourceInfo* ResourceInfo) override;
    void DoStatusChanged(TclInternetItem* Item, TclProcessStatus Status) override;
    void DoDataItemProceed(TclInternetItem* Item, TclResourceInfo* ResourceInfo,
                           TclResourceStateItem* AStateItem, const char* CurrentData,
                           int32_t CurrentDataSize) override;
    void DoError(TclInternetItem* Item, const std::string& Error, int32_t ErrorCode) override;
    void DoProcessCompleted(TclInternetItem* Item) override;

  protected:
    // Protected, so only a concrete control, which must also supply the item, can be created.
    TclSingleInternetControl() = default;
    // The one item; a concrete control creates it in its constructor (the kind of item is its
    // choice) and frees it first thing in its destructor, while the hooks the item's last events
    // reach still exist.
    void SetItem(std::unique_ptr<TclInternetItem> AItem) { FItem = std::move(AItem); }
    // Stops the item and waits for it before freeing it; see SetItem for when to call it.
    void DestroyItem();
    // Null before SetItem and after DestroyItem.
    TclInternetItem* Item() const { return FItem.get(); }

    void WriteProperties(TclPropertyList& AList) const override;
    bool ReadProperty(const std::string& AName, const std::string& AValue) override;

  private:
    // Sole owner of the item; resetting it is left to DestroyItem so that the stop and wait come
    // first.
    std::unique_ptr<TclInternetItem> FItem;
    // One handler per relayed event, empty until set.
    TclOnSingleDataItemProceed FOnDataItemProceed;
    TclOnControlError FOnError;
    TclOnControlGetResourceInfo FOnGetResourceInfo;
    TclOnControlStatusChanged FOnStatusChanged;
    TclOnControlUrlParsing FOnUrlParsing;
    TNotifyEvent FOnChanged;
    TclControlGetCertificateEvent FOnGetCertificate;
    TNotifyEvent FOnProcessCompleted;
};
