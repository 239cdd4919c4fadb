#include "ResumeFile.h"

#include <filesystem>

#include "platform/FileUtils.h"
#include "tarvel/clDownLoader.h"
#include "tarvel/clEngine.h"
#include "tarvel/clResumeState.h"

void LoadResumeFile(TclDownLoader& ALoader, const std::string& AResumeFile,
                    const std::string& ADownloadUrl, const std::string& AWorkFolder) {
    ALoader.ResourceState().Clear();
    // From the first download on, the component keeps the file itself: ten times a second while
    // bytes arrive, and once more when the run ends (removed when the file is complete).
    ALoader.SetResumeFile(AResumeFile);
    TclResumeState state;
    if (ReadResumeState(AResumeFile, state) != TclResumeLoad::Restored) return;

    // The file is not trusted: it may come from an older version, or have been edited. The
    // address must lead to the server we download from, and the local file must lie in the work
    // folder; otherwise the download starts afresh.
    if (!clSameServer(state.URL, ADownloadUrl)) return;
    const std::filesystem::path local = std::filesystem::path(state.LocalFile).lexically_normal();
    if (!local.is_absolute() || !local.has_filename() ||
        local.parent_path() != std::filesystem::path(WithoutTrailingPathDelimiter(AWorkFolder)) ||
        local == std::filesystem::path(AResumeFile))
        return;
    state.LocalFile = local.string();
    // The saved bytes count only in the very file they were saved in.
    if (!LocalFileMatches(state)) return;
    ALoader.SetURL(state.URL);
    ALoader.SetLocalFile(state.LocalFile);
    RestoreResumePlan(ALoader, state);
}
