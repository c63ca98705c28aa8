// How the commands of the agent and the desktop program reach the decision's
// install windows without knowing the decision.
#pragma once

#include <functional>

struct InstallWindowPort {
    std::function<void()> openDesktop;      // the desktop program's window opens
    std::function<void()> closeDesktop;     // ... and closes, its end time kept
    std::function<void()> closeWithRecord;  // a window closes with a batch-close record
};
