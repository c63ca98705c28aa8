// The Zezizav Azorov's own kernel objects: its presence for the agent, the
// Malware Blocker and the desktop program, its report slot to the agent, its
// slot and relay mailbox to the Blocker, its mailbox to the desktop program,
// and the process-id map (SentryObjects in sentry_context.h), made and closed
// here.
#pragma once

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "platform/process.h"

// 1 when every object exists (and the Blocker link, if the Blocker runs, is
// started), else 0 after logging which object failed.
int OpenMainInterface(SentryContext& ctx);
// Stops the Blocker link when it was started, gives back and closes every
// object of SentryObjects.
void CloseMainInterface(SentryContext& ctx);

// 1 when this is the only running Zezizav Azorov of this machine, else 0.
// `instance`: an exclusive lock in this machine's object folder, taken here
// and held by the caller for the life of the process (exact, race-free, and
// private to the machine root).
int CheckMSInstance(plat::SingleInstanceLock& instance, long pid);
