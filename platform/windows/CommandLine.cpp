/*
 * Takes the arguments from the system's UTF-16 command line instead of argv, converts each to
 * UTF-8 and leaves out the program name.
 */
#include "platform/CommandLine.h"

#include "platform/WinTypes.h"
#include "platform/windows/WideText.h"
// After windows.h:
#include <shellapi.h>

std::vector<std::string> ProgramArguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; wide != nullptr && i < count; ++i) arguments.push_back(WideToUtf8(wide[i]));
    LocalFree(wide);
    return arguments;
}
