/*
 * Adapts the journal's note callbacks to the quarantine's, copying the held name and path into
 * strings; an unset holding callback stays unset.
 */
#include "clients/dorvzezizavazorov_consumer/journal_hold_notes.h"

kelvara::quarantine::HoldNotes JournalledHoldNotes(const kelvara::sentry::JournalHoldNotes& notes) {
    kelvara::quarantine::HoldNotes out;
    if (notes.holding)
        out.holding = [holding = notes.holding](const kelvara::quarantine::QuarantineHolding& h) {
            holding({h.original.st_dev, h.original.st_ino, std::string(h.held), std::string(h.path)});
        };
    out.released = notes.released;
    return out;
}
