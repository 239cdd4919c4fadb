// The hand-off to the downloaded setup: the copy of it that runs next to the program, the
// signature it is checked against, its command line, and the run of the setup and then of the
// installed product. The form decides when each step happens; these do the work.
#pragma once

#include <cstdint>
#include <string>

class QWidget;
class TclDownLoader;

// Copies (FO_COPY) or removes (FO_DELETE) one file or folder without asking anything; true on
// success.
bool ShellFileOperation(std::uint16_t Operation, const std::string& Source,
                        const std::string& Destination);

// Puts the file ALoader downloaded as ASetup and opens it for the start: checked against its
// signature when the build trusts keys. An open read-only descriptor of ASetup, or -1 when it
// must not run.
int PlaceSetup(const TclDownLoader& ALoader, const std::string& ASetup);

// The signature served beside ALoader's file, fetched through a download component configured
// like ALoader; empty when there is none to be had.
std::string FetchSetupSignature(const TclDownLoader& ALoader);

// The setup's command line: silent, into ADir, with the menu group AGroup and the chosen icons.
std::string SetupParameters(const std::string& ADir, const std::string& AGroup, bool ADesktopIcon,
                            bool AQuickLaunchIcon);

// Runs the program and waits for it while AWindow stays responsive; its exit code, or 11111
// when it cannot be started (259 when the application is asked to end meanwhile). A program
// that ends with another code than 0 brings AWindow to the front. AExecutableFd, when 0 or more,
// is an open descriptor of the program: that file runs, whatever FileName names by then.
std::int32_t RunAndWait(QWidget* AWindow, const std::string& FileName,
                        const std::string& Parameters, std::uint16_t ShowCommand,
                        int AExecutableFd = -1);

// Starts the installed product with "first", in its own folder, which it returns.
std::string LaunchInstalledProduct(const std::string& AInstalledExe);
