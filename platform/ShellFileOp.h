// Copying and deleting files and folders in the shape of the shell's file operation of the system
// we were first written for: a list of source names, one destination, and no questions asked.
#pragma once

#include "platform/WinTypes.h"

using UINT = unsigned int;
using FILEOP_FLAGS = WORD;

constexpr UINT FO_COPY = 2;
constexpr UINT FO_DELETE = 3;

// The operation never shows progress, never asks and never shows an error, whatever the flags
// say; these are accepted for callers written against the original flags.
constexpr FILEOP_FLAGS FOF_SILENT = 0x4;
constexpr FILEOP_FLAGS FOF_NOCONFIRMATION = 0x10;
constexpr FILEOP_FLAGS FOF_NOCONFIRMMKDIR = 0x200;
constexpr FILEOP_FLAGS FOF_NOERRORUI = 0x400;

// The shell's own results for a copy onto itself and a folder copied into itself.
constexpr int DE_SAMEFILE = 0x71;
constexpr int DE_DESTSUBTREE = 0x76;

struct SHFILEOPSTRUCT {
    HWND hwnd = nullptr;
    UINT wFunc = 0;
    // The source names, each ended by a null character, the list by a second one.
    const char* pFrom = nullptr;
    // The destination of a copy (one name, null-terminated); unused for a delete.
    const char* pTo = nullptr;
    FILEOP_FLAGS fFlags = 0;
    // Set when the user cancelled; nobody is ever asked here, so it stays FALSE.
    BOOL fAnyOperationsAborted = FALSE;
    void* hNameMappings = nullptr;
    const char* lpszProgressTitle = nullptr;
};

// FO_COPY: each source (file or folder, folders with everything in them) is copied to the
// destination; into it when the destination is an existing folder or there are several sources,
// otherwise under the destination's name. Missing folders on the way are created; an existing
// file is replaced as a whole (the copy is written beside it and renamed over it, so that a
// reader never sees half a file and a symbolic link in its place is replaced, not followed).
// Copies keep their permission bits. Inside a copied folder symbolic links are copied as links.
//
// FO_DELETE: each source is removed; a folder with everything in it. A symbolic link is removed
// as a link: the removal never follows one, neither at the top nor inside the folder, even when a
// folder is swapped for a link while the removal runs.
//
// Returns 0 when every source was handled, otherwise an error code (a Windows error code, or
// DE_SAMEFILE / DE_DESTSUBTREE) of the first source that failed; the remaining ones are left.
int SHFileOperation(SHFILEOPSTRUCT* lpFileOp);
