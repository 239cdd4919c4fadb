// The program's arguments as UTF-8 texts, the program's own form of text, without the program's
// name. On Windows they are taken from the wide command line: main's own are in the ANSI code
// page, which cannot spell every file name.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> ProgramArguments(int argc, char** argv);
