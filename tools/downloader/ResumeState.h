// Where the command-line downloader keeps the progress of a download, and whether a saved state
// may be continued by this run. The state itself is the engine's (clResumeState.h): the component
// saves it while it downloads; the program only reads it before the run starts.
#pragma once

#include <string>

#include "tarvel/clResumeState.h"

// "<output>.tarvel-resume"
std::string ResumeFileName(const std::string& AOutputFile);

enum class TSavedStateUse {
    None,      // nothing saved
    Continue,  // AState holds a plan for this address and this output, as it is on disk now
    Ignore     // a state that must not be continued; AReason says why
};

// Reads the state saved in AStateFile and checks it against this run: the same address (both
// without password, so that a state of an older version that held one still counts) and an
// output file that is still the one the state describes. The LocalFile recorded in the state is
// never used: AState.LocalFile is set to AOutputFile.
TSavedStateUse ReadSavedState(const std::string& AStateFile, const std::string& AURL,
                              const std::string& AOutputFile, TclResumeState& AState,
                              std::string& AReason);
