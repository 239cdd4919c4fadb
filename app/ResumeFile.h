// The wizard's resume file: the state of an interrupted download, taken up at the next start
// when it can be trusted.
#pragma once

#include <string>

class TclDownLoader;

// Points ALoader at AResumeFile, which the component keeps from then on, and restores the plan
// saved there when the address leads to the server of ADownloadUrl, the local file lies in
// AWorkFolder and is still the file the state describes. Otherwise ALoader starts afresh at
// the address and file it was given.
void LoadResumeFile(TclDownLoader& ALoader, const std::string& AResumeFile,
                    const std::string& ADownloadUrl, const std::string& AWorkFolder);
