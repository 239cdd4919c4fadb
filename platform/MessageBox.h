// Message boxes in the shape of the Windows call. The platform layer knows no window system: a
// program with a user interface installs the handler that shows the box (the wizard backs it with
// a Qt dialog), and tests install one that records the box and answers it.
#pragma once

#include <functional>
#include <string>

#include "platform/WinTypes.h"

using UINT = unsigned int;

// Buttons (the low four bits of the flags).
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_TYPEMASK = 0x0000000F;
// Icons.
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_ICONMASK = 0x000000F0;

// Answers.
constexpr int IDOK = 1;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows a box owned by the window `owner` (null: the application) and returns the button chosen.
using TMessageBoxHandler =
    std::function<int(HWND owner, const std::string& text, const std::string& caption, UINT flags)>;

// Installs the handler that shows every box from now on; returns the one it replaces.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler);

// Shows a box through the installed handler. Without one nobody can answer: the text goes to the
// standard error stream and the result is 0, the result of a box that could not be shown.
int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags);
