// The decision on a new executable and the records it produces: the report
// record for the agent (nine fields, each followed by "|"), the quarantine
// message for the desktop program, the temporary-list line and the quarantine
// file. Also the install windows, during which new executables are reported
// and added to the temporary list instead of quarantined, and the batch-close
// record that marks the end of such a window.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/list_set.h"

// The desktop program's install window; these calls hold the window lock.
void OpenDesktopInstallWindow(SentryContext& ctx);
// Closes it and stores the current time stamp as its end time.
void CloseDesktopInstallWindow(SentryContext& ctx);
bool DesktopInstallWindowOpen(SentryContext& ctx);
// Any window open: the agent's, the desktop program's or an updater run.
bool InstallWindowOpen(SentryContext& ctx);

// Where an item comes from.
enum class ItemSource {
    ChecksumWait,  // the checksum wait thread (queue or cache copy)
    Blocker,       // a process the Malware Blocker killed
};

struct DecisionResult {
    bool hasRecord = false;
    std::string record;    // unescaped, nine fields each followed by "|"
    std::string path;      // raw path, for the Malware Blocker
    std::string checksum;  // as the lists saw it
    std::uint64_t journalSeq = 0;  // the record's number when already in the work journal
    std::string guiMessage;  // for the desktop program once the record is delivered
    bool deferred = false;   // quarantined aside; delivered by StepLargeQuarantinesDone
    bool judgeAgain = false;  // no record: the file changed since it was judged
};

// Decides one item. `fts` is field 1 of the record; `checksum` is empty for
// a Malware Blocker item; `insideWindow` counts the item as seen inside an
// install window (the checksum wait cache copy).
DecisionResult DecideNewExecutable(SentryContext& ctx, const std::string& fts, const std::string& path,
                                   std::string checksum, ItemSource source, bool insideWindow = false);

// Closes a window with a batch-close record (deferred while the checksum
// wait thread's cache copy exists).
void CloseInstallWindowWithRecord(SentryContext& ctx);

// Main loop steps (see brandel_main).
void StepDeferredBatchClose(SentryContext& ctx);
void StepChecksumWaitCacheCopy(SentryContext& ctx);
void StepFromChecksumConnected(SentryContext& ctx);
void StepBlockerConnected(SentryContext& ctx);
void StepFromChecksumStandAlone(SentryContext& ctx);
void StepBlockerStandAlone(SentryContext& ctx);
// Delivers the records of large files quarantined aside.
void StepLargeQuarantinesDone(SentryContext& ctx);
// The thread that quarantines large files aside: false when it cannot start.
bool StartLargeQuarantines(SentryContext& ctx);
// Ends a quarantine aside in progress and joins its thread.
void StopLargeQuarantines(SentryContext& ctx);
