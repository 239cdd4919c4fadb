#include "Program.h"

#include <QApplication>
#include <memory>

#include "Application.h"
#include "Unit1.h"

namespace {

// The wizard unit is initialised before the program block and finalised after it.
struct Unit1Lifetime {
    Unit1Lifetime() { Unit1Initialization(); }
    ~Unit1Lifetime() { Unit1Finalization(); }
};

}  // namespace

int ProgramMain(int argc, char** argv, TMessageBoxHandler messageBoxes) {
    Unit1Lifetime unit;
    QApplication app(argc, argv);
    Application.Initialize();
    const TMessageBoxHandler previous = SetMessageBoxHandler(std::move(messageBoxes));
    // The main window owns its taskbar entry by itself on the Linux desktop; nothing to set.
    auto form = std::make_unique<TForm1>();
    if (!Application.Terminated()) form->show();
    const int exitCode = Application.Run();
    form.reset();
    SetMessageBoxHandler(previous);
    return exitCode;
}
