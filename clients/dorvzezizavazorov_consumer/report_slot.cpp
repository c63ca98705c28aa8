/*
 * Settles at start-up what became of report text an earlier run left in shared memory.
 * ProbeReportSlot takes a copy of the text, ReportSlotHolds tests single puts against that copy,
 * and RecoverReportSlot then hands the slot back to normal use. The last goes at the end, since it
 * releases the writer that the cached `writerFree` still counts as held.
 */
#include "clients/dorvzezizavazorov_consumer/report_slot.h"

#include <string_view>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara;

namespace {
void Log(const char* text) { ItUpdateQPXLog("brandel_main", "main", text, QPX_LOG_DEBUG); }
}  // namespace

ReportSlotAtStart ProbeReportSlot(SlotChannel& reports, plat::DWORD settleMs) {
    ReportSlotAtStart slot;
    slot.settleMs = settleMs;
    if (!reports.IsSet() || !reports.existed()) return slot;
    slot.kept = true;
    slot.text = reports.memory().Text();
    return slot;
}

namespace {
bool WriterFree(SlotChannel& reports, ReportSlotAtStart& slot) {
    // Waits at most once per slot: a second acquire would meet the semaphore this run already
    // holds and time out.
    if (!slot.writerFree) slot.writerFree = reports.AcquireWriter(slot.settleMs);
    return *slot.writerFree;
}
}  // namespace

bool ReportSlotHolds(SlotChannel& reports, ReportSlotAtStart& slot, std::uint64_t before, std::uint64_t length,
                     const std::string& checksum) {
    if (!slot.kept) return false;
    // With `before` 10 and `length` 5 the copy needs at least 15 bytes; a put of length 0 is
    // decided by the writer alone.
    if (length > 0 && before + length <= slot.text.size() &&
        kelvara::sentry::WorkJournal::Checksum(std::string_view(slot.text).substr(before, length)) == checksum)
        return true;
    // The writer is the sentry's from the put on; only the agent's read frees it.
    return WriterFree(reports, slot);
}

void RecoverReportSlot(SlotChannel& reports, ReportSlotAtStart& slot) {
    if (!slot.kept) return;
    if (WriterFree(reports, slot)) {
        reports.ReleaseWriter();
        return;
    }
    // Text already signalled: the agent reads it and frees the writer itself.
    if (reports.TryTakeReader(0)) {
        // Taking the reader only tested for the signal, so it is given back for the agent to find.
        reports.ReleaseReader();
        return;
    }
    // No signal is waiting here, so text still in memory was put but not announced: releasing the
    // reader announces it and leaves the writer to the agent.
    if (reports.memory().TextLength() > 0) {
        Log("Report slot held by an earlier run; its records are signalled to the agent now.");
        reports.ReleaseReader();
    } else {
        Log("Report slot held by an earlier run; freed.");
        reports.ReleaseWriter();
    }
}

