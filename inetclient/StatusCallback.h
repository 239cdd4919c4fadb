// Status notifications: the program's callback, registered on a handle or on one it was made
// from, is called on the thread that makes the library call, for handles with a non-zero context.
#pragma once

#include "Handles.h"

namespace inetclient {

void NotifyStatus(InternetHandle& handle, DWORD status, const void* information, DWORD length);

}  // namespace inetclient
