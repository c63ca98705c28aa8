// The quarantine's notes of the files it moves into a holding folder, as the
// work journal takes them.
#pragma once

#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "quarantine/quarantine.h"

// A quarantine's notes of the files it moves into a holding folder, taken
// into the journal through `notes`.
kelvara::quarantine::HoldNotes JournalledHoldNotes(const kelvara::sentry::JournalHoldNotes& notes);
