// The application object of the wizard, in the shape the form's handlers use it: a terminate
// request that also works before the message loop runs, a way to process pending messages from
// inside a handler, and the program's own file name.
#pragma once

#include <string>

class TApplication {
  public:
    // Prepares a new run: no terminate request is pending.
    void Initialize();
    // Asks the message loop to end; asked before the loop runs, Run returns at once.
    void Terminate();
    bool Terminated() const { return FTerminated; }
    // Handles every pending message of the platform queue and every pending Qt event (timers,
    // painting, input), and returns.
    void ProcessMessages();
    // Runs the message loop until a terminate request; returns the program's exit code.
    int Run();
    // The full file name of the running program.
    std::string ExeName() const;

  private:
    bool FTerminated = false;
};

extern TApplication Application;
