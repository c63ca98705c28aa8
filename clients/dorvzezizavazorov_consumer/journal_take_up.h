// Start-up: opens the work journal and takes up what an earlier run left
// open in it. A put into the report memory or a report cache file that the
// run was killed around is settled by whether its bytes are there (the report
// slot is recovered only after that), a quarantine it was killed around by
// whether the quarantine file holds its name (the executable's removal is
// finished then), a file it left in a holding folder by whether it is the
// examined file (removed) or another (put back and judged again). Its report
// records go to the stand-alone cache (as a stop would have put them), the
// replay offsets of the report cache files come back, and the hand-off cache
// files between the sentry's threads are dropped, as every file they named is
// still open in the journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checksum_cache/checksum_cache.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/journal_hold_notes.h"
#include "clients/dorvzezizavazorov_consumer/report_sink.h"
#include "clients/dorvzezizavazorov_consumer/report_state.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

namespace kelvara::quarantine {
struct QuarantineConfig;
struct HoldNotes;
}
struct ReportSlotAtStart;
namespace kelvara {
class SlotChannel;
}

// How a start-up looks at what a killed run left open: the report memory as
// found in `reports` (`slot` must outlive the checks), the report cache files by journal
// name and the quarantine folder.
kelvara::sentry::JournalChecks TakeUpChecks(kelvara::SlotChannel& reports, ReportSlotAtStart& slot,
                                            const std::vector<std::pair<std::string, std::string>>& cacheFiles,
                                            const kelvara::quarantine::QuarantineConfig& quarantine);


// What the take-up is handed.
struct JournalTakeUpLinks {
    const kelvara::zezizav::ZezizavConfig& config;
    kelvara::SlotChannel& reportSlot;  // the agent's report memory
    const kelvara::zezizav::QuarantineSettings& quarantine;
    kelvara::sentry::WorkJournal& journal;
    const DriveInfoTable& drives;
    // Folders whose walk was cut short, walked again by their drive's watch.
    std::vector<std::string>& walksToTakeUp;
    // The replay offsets of the report cache files come back here.
    kelvara::zezizav::ReportState& reports;
    kelvara::ChecksumCache& checksums;
    // Where the earlier run's report records go.
    ReportSink& sink;
};

class JournalTakeUp {
public:
    explicit JournalTakeUp(JournalTakeUpLinks links) : links_(links) {}

    // Opens the journal and returns the files to judge again once the
    // threads run: those still open in the journal, less those in the saved
    // checksum wait queue (the checksum wait thread takes these up itself).
    std::vector<std::string> TakeUpEarlierWork();

private:
    std::uint64_t OffsetFor(const kelvara::sentry::JournalBacklog& b, const std::string& name,
                            const std::string& path);

    JournalTakeUpLinks links_;
};
