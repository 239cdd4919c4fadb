// The program block of the wizard: the unit's start-up, the application, the main form and the
// message loop, in that order.
#pragma once

#include "platform/MessageBox.h"

// Runs the wizard; message boxes are shown through `messageBoxes`. Returns the exit code.
int ProgramMain(int argc, char** argv, TMessageBoxHandler messageBoxes);
