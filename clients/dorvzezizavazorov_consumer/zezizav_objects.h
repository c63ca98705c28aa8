// The Zezizav Azorov's own kernel objects: its presence for the agent, the
// Malware Blocker and the desktop program, its report slot to the agent, its
// slot and relay mailbox to the Blocker, its mailbox to the desktop program,
// and the process-id map (SentryObjects in sentry_objects.h), made and closed
// here.
#pragma once

#include <functional>
#include <utility>

#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/sentry_objects.h"
#include "platform/process.h"

// How the objects start the Malware Blocker link once they exist and stop it
// at their close, without knowing the link.
struct BlockerLinkPort {
    // -1 while its watch runs (nothing done), else as the link's start: 0
    // started, 1 no Blocker, 2 cannot start. The link is to be stopped at the
    // close unless this gave 2.
    std::function<int()> start;
    // Stops the link when it was started.
    std::function<void()> stop;
};

// What the objects are handed.
struct MainInterfaceLinks {
    kelvara::zezizav::SentryObjects& objects;
    // Emptied at the close: what they held is in the work journal for the
    // next start.
    HandOffQueue<FileItem>& watch;
    HandOffQueue<FileItem>& toChecksum;
    HandOffQueue<FileItem>& fromChecksum;
    BlockerLinkPort blocker;
};

class MainInterface {
public:
    explicit MainInterface(MainInterfaceLinks links) : links_(std::move(links)) {}

    // 1 when every object exists (and the Blocker link, if the Blocker runs,
    // is started), else 0 after logging which object failed.
    int Open();
    // Stops the Blocker link when it was started, gives back and closes every
    // object of SentryObjects.
    void Close();

private:
    MainInterfaceLinks links_;
};

// 1 when this is the only running Zezizav Azorov of this machine, else 0.
// `instance`: an exclusive lock in this machine's object folder, taken here
// and held by the caller for the life of the process (exact, race-free, and
// private to the machine root).
int CheckMSInstance(plat::SingleInstanceLock& instance, long pid);
