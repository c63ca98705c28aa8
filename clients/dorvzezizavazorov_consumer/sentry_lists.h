// The sentry's lists and what its threads share about them: the white,
// temporary and black list set, the ignore list, the file error queue, the
// quarantine folder, and the flags that keep list work back while the agent
// replaces the list or reloads it.
#pragma once

namespace kelvara::zezizav {
struct SentryLists;
}

#include <atomic>
#include <string>
#include <string_view>

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/list_set.h"
#include "quarantine/quarantine.h"

// Creates the list mutexes; call once before any thread starts. False when
// a list mutex cannot be created.
bool InitSentryLists(SentryContext& ctx);

// Mirrors the index states into the flags that threads read.
void SyncListIndexFlags(kelvara::zezizav::SentryLists& lists);

// The quarantine folder beside the installation directory.
kelvara::quarantine::QuarantineConfig MsQuarantineConfig(SentryContext& ctx);
// Creates the quarantine folder when missing and sets the next number. False
// when the folder cannot be created.
bool CreateQuarantineFolder(SentryContext& ctx);

// The index load sequence (stand-alone set-up, the agent's load command):
// takes the three list mutexes in list order, loads the white list, resolves
// and loads the black list, loads the temporary list. 0 when the white or
// black list cannot be loaded (the sentry then stops), else 1.
int LoadListIndexes(kelvara::zezizav::SentryLists& lists);
