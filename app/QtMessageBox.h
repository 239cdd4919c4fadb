// Message boxes of the platform layer shown as Qt dialogs, and the window handles that connect
// the two: a handle is the address of the Qt widget it stands for.
#pragma once

#include <QString>
#include <string>

#include "platform/MessageBox.h"

class QWidget;

HWND WindowHandle(QWidget* widget);
QWidget* WidgetFromHandle(HWND handle);

// A text with carriage returns as line breaks (as the system's texts are written), turned into
// the line feeds that Qt breaks lines at.
QString DisplayText(const std::string& text);

// The handler the wizard installs: a modal QMessageBox over the owner window (null: the whole
// application), with the buttons and icon of the flags.
int ShowQtMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags);
