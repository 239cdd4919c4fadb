/*
 * Names the resume file beside the output and decides whether a saved state may be continued. It
 * checks in turn that the state loads, that its address matches with passwords removed, and that
 * the output still matches it. The first failed check gives Ignore and a reason.
 */
#include "tools/downloader/ResumeState.h"

std::string ResumeFileName(const std::string& AOutputFile) {
    return AOutputFile + ".tarvel-resume";
}

TSavedStateUse ReadSavedState(const std::string& AStateFile, const std::string& AURL,
                              const std::string& AOutputFile, TclResumeState& AState,
                              std::string& AReason) {
    const TclResumeLoad load = ReadResumeState(AStateFile, AState);
    if (load == TclResumeLoad::NoFile) return TSavedStateUse::None;
    if (load == TclResumeLoad::Damaged) {
        AReason = "the saved state \"" + AStateFile + "\" is damaged";
        return TSavedStateUse::Ignore;
    }
    if (UrlWithoutPassword(AState.URL) != UrlWithoutPassword(AURL)) {
        AReason = "the saved state is for another address";
        return TSavedStateUse::Ignore;
    }
    // Set before LocalFileMatches, so the check is made against this run's output.
    AState.LocalFile = AOutputFile;
    if (!LocalFileMatches(AState)) {
        AReason = "the local file changed since the saved state";
        return TSavedStateUse::Ignore;
    }
    return TSavedStateUse::Continue;
}
