// The download component: one remote resource fetched in up to ten parallel byte-range segments
// into one local file, resumable from a saved segment plan, with its events delivered on the
// thread that created it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/component/clMultiDownLoader.h"
#include "engine/component/clSingleDC.h"

class TclDownLoader;

using TclOnSingleDataTextProceed =
    std::function<void(TPersistent* Sender, const std::vector<std::string>& Text)>;

// The item of a downloader: its control and its download settings are the downloader's.
class TclSingleDownLoadItem : public TclDownLoadItem {
  public:
    explicit TclSingleDownLoadItem(TclDownLoader* AOwner) : FOwner(AOwner) {}
    ~TclSingleDownLoadItem() override;

    TclCustomInternetControl* Control() const override;

  protected:
    void DoDataTextProceed(const std::vector<std::string>& AText) override;
    bool GetCorrectResourceTime() override;
    int32_t GetPreviewCharCount() override;
    std::string GetLocalFolder() override;

  private:
    TclDownLoader* FOwner;
};

class TclDownLoader : public TclSingleInternetControl {
  public:
    TclDownLoader();
    ~TclDownLoader() override;

    // Folder for the local file. Setting it moves LocalFile's name into the folder (an empty
    // LocalFile becomes the folder with a trailing delimiter).
    const std::string& LocalFolder() const { return FLocalFolder; }
    void SetLocalFolder(const std::string& Value);
    // Bytes of the data shown in Preview; 0: all. Negative values are ignored.
    int32_t PreviewCharCount() const { return FPreviewCharCount; }
    void SetPreviewCharCount(int32_t Value);
    // Give the local file the resource's date at the end.
    bool CorrectResourceTime() const { return FCorrectResourceTime; }
    void SetCorrectResourceTime(bool Value) { FCorrectResourceTime = Value; }
    bool AllowCompression() const { return DownLoadItem()->AllowCompression(); }
    void SetAllowCompression(bool Value) { DownLoadItem()->SetAllowCompression(Value); }
    const std::vector<std::string>& Preview() const { return DownLoadItem()->Preview(); }
    // Where the download's progress is kept while it runs (see clResumeState.h); empty: nowhere.
    const std::string& ResumeFile() const { return DownLoadItem()->ResumeFile(); }
    void SetResumeFile(const std::string& Value) { DownLoadItem()->SetResumeFile(Value); }
    // Whether the segments adapt to connections of different speeds (see TclDownLoadItem); on
    // by default. Off, the plan of equal segments made at the start stays.
    bool AdaptiveSegments() const { return DownLoadItem()->AdaptiveSegments(); }
    void SetAdaptiveSegments(bool Value) { DownLoadItem()->SetAdaptiveSegments(Value); }
    void SetOnDataTextProceed(TclOnSingleDataTextProceed Value) {
        FOnDataTextProceed = std::move(Value);
    }

    void DoDataTextProceed(const std::vector<std::string>& Text);

  protected:
    void WriteProperties(TclPropertyList& AList) const override;
    bool ReadProperty(const std::string& AName, const std::string& AValue) override;

  private:
    TclSingleDownLoadItem* DownLoadItem() const {
        return static_cast<TclSingleDownLoadItem*>(Item());
    }

    std::string FLocalFolder;
    TclOnSingleDataTextProceed FOnDataTextProceed;
    bool FCorrectResourceTime = true;
    int32_t FPreviewCharCount = 256;
};
