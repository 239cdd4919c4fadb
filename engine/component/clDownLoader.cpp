/*
 * TclSingleDownLoadItem answers its settings queries and passes its text data on through the
 * TclDownLoader that owns it, so each value lives only in the control. The control creates that
 * item when built and destroys it before its own members go. Its properties are saved and read
 * back under the same four names, and changing the folder moves the local file name along with it.
 */
#include "tarvel/clDownLoader.h"

#include "platform/FileUtils.h"

TclSingleDownLoadItem::~TclSingleDownLoadItem() {
    // The run's last events still reach this item's hooks, so it ends here, not in a base.
    StopAndWait();
}

TclCustomInternetControl* TclSingleDownLoadItem::Control() const {
    return FOwner;
}

void TclSingleDownLoadItem::DoDataTextProceed(const std::vector<std::string>& AText) {
    FOwner->DoDataTextProceed(AText);
}

bool TclSingleDownLoadItem::GetCorrectResourceTime() {
    return FOwner->CorrectResourceTime();
}

int32_t TclSingleDownLoadItem::GetPreviewCharCount() {
    return FOwner->PreviewCharCount();
}

std::string TclSingleDownLoadItem::GetLocalFolder() {
    return FOwner->LocalFolder();
}

TclDownLoader::TclDownLoader() {
    SetItem(std::make_unique<TclSingleDownLoadItem>(this));
}

TclDownLoader::~TclDownLoader() {
    // Stopping the item fires its last events, which reach this object's handlers.
    DestroyItem();
}

void TclDownLoader::SetLocalFolder(const std::string& Value) {
    // An equal value returns here, so DoChanged fires only on a real change.
    if (Value == FLocalFolder) return;
    FLocalFolder = Value;
    // While loading, only the folder is stored and the local file keeps its path.
    if (Loading()) return;
    const std::string& file = LocalFile();
    const size_t delimiter = LastPathDelimiter(file);
    // The file keeps its name under the new folder, so setting the folder to "/c" turns "/a/x.zip"
    // into "/c/x.zip"; a path with no delimiter is taken whole as the name.
    const std::string name = delimiter == std::string::npos ? file : file.substr(delimiter + 1);
    SetLocalFile(WithTrailingPathDelimiter(FLocalFolder) + name);
    DoChanged(Item());
}

void TclDownLoader::SetPreviewCharCount(int32_t Value) {
    // A negative value is ignored and the previous count stays, including one read back from
    // properties.
    if (Value >= 0) FPreviewCharCount = Value;
}

void TclDownLoader::DoDataTextProceed(const std::vector<std::string>& Text) {
    if (FOnDataTextProceed) FOnDataTextProceed(this, Text);
}

void TclDownLoader::WriteProperties(TclPropertyList& AList) const {
    TclSingleInternetControl::WriteProperties(AList);
    AList.emplace_back("AllowCompression", BoolToPropertyText(AllowCompression()));
    AList.emplace_back("LocalFolder", FLocalFolder);
    AList.emplace_back("PreviewCharCount", std::to_string(FPreviewCharCount));
    AList.emplace_back("CorrectResourceTime", BoolToPropertyText(FCorrectResourceTime));
}

bool TclDownLoader::ReadProperty(const std::string& AName, const std::string& AValue) {
    // The four names here match WriteProperties. Other names go to the base class, and its answer
    // is returned.
    if (AName == "AllowCompression")
        SetAllowCompression(PropertyTextToBool(AValue));
    else if (AName == "LocalFolder")
        SetLocalFolder(AValue);
    else if (AName == "PreviewCharCount")
        SetPreviewCharCount(static_cast<int32_t>(PropertyTextToInt(AValue, INT32_MIN, INT32_MAX)));
    else if (AName == "CorrectResourceTime")
        SetCorrectResourceTime(PropertyTextToBool(AValue));
    else
        return TclSingleInternetControl::ReadProperty(AName, AValue);
    return true;
}
