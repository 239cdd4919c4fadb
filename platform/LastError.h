// The per-thread last-error code. It lives in the shared platform library so that the engine and
// the internet client library, loaded separately, read and write the same value.
#pragma once

#include "platform/WinTypes.h"

// On Windows the system's own last-error code is used.
#ifndef _WIN32
DWORD GetLastError();
void SetLastError(DWORD code);

// The system error code that stands for a POSIX errno value (0 for 0); anything without a
// closer match is ERROR_ACCESS_DENIED.
DWORD ErrorOfErrno(int error);
#endif
