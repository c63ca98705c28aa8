// The component side of the agent's list replacement: while the agent holds
// the sentry's list copy mutex it replaces the list file, so the sentry
// closes its white and temporary lists (under the list closed mutex) and
// keeps list work back until the mutex is free again. The lists are loaded
// again on the agent's "LOAD_WHITE_LIST|".
#pragma once

#include <atomic>

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"

// One look at the copy mutex (what the thread does whenever the agent takes
// it, and every 100 ms while a copy runs). Turns run one at a time, so after
// a call any close of the lists that the agent's copy mutex asks for is done.
void ListCopyWatchTurn(SentryContext& ctx);
// Starts SetWhiteListCopyThreadFunc; false when the thread cannot start.
bool StartListCopyWatch(SentryContext& ctx);
// The main thread opened or closed the agent link: the watch looks again,
// and lets go of the objects of a link that closed.
void ListCopyWatchLinkChanged(SentryContext& ctx);
// Clears the run flag and joins the thread.
void StopListCopyWatch(SentryContext& ctx);
