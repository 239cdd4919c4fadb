// The system's message table: the text of a Windows error code or of an internet client error
// code (12001 to 12175), as the system message formatter would give it, line end included.
#pragma once

#include <optional>
#include <string>

#include "platform/WinTypes.h"

// The text of a code the table knows, ending in ".\r\n"; no value for any other code.
std::optional<std::string> FindSysErrorMessage(DWORD code);

// The text of any code: the table's text, or a generic text naming the code for a code the
// table does not know.
std::string SysErrorMessage(DWORD code);
