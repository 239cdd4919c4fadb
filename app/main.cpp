/*
 * Returns ProgramMain's result for the command line, passing it ShowQtMessageBox.
 */
#include "Program.h"
#include "QtMessageBox.h"

int main(int argc, char** argv) {
    return ProgramMain(argc, argv, ShowQtMessageBox);
}
