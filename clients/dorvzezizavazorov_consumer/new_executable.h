// The decision on a new executable and the records it produces: the report
// record for the agent (nine fields, each followed by "|"), the quarantine
// message for the desktop program, the temporary-list line and the quarantine
// file. Also the install windows, during which new executables are reported
// and added to the temporary list instead of quarantined, and the batch-close
// record that marks the end of such a window.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "channels/local_channels.h"
#include "checksum_cache/checksum_cache.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/judge_again.h"
#include "clients/dorvzezizavazorov_consumer/once_notes.h"
#include "clients/dorvzezizavazorov_consumer/report_sink.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/list_set.h"
#include "support/worker_thread.h"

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

// What the decision reads of the updater runs, without knowing the monitor.
struct UpdaterRunPort {
    std::function<void(kelvara::lists::InstallWindowState&)> fillWindow;  // the updater part of a window
    std::function<bool()> running;                                        // a run is in progress
    std::function<std::string()> endTime;                                 // the last run's end, empty during one
};

// What the decision is handed.
struct NewExecutableLinks {
    // Its quarantineDefault is the live value (main thread).
    const kelvara::zezizav::ZezizavConfig& config;
    kelvara::zezizav::SentryLists& lists;
    kelvara::sentry::WorkJournal& journal;
    const kelvara::zezizav::QuarantineSettings& quarantine;
    ReportSink& reports;
    JudgeAgain judgeAgain;
    const DriveInfoTable& drives;
    kelvara::ChecksumCache& checksums;
    // The stable files of the checksum wait thread, and the main loop's wake.
    HandOffQueue<FileItem>& fromChecksum;
    kelvara::WakeSignal& mainLoop;
    // Paths a decision found gone; files decided on the bytes read once
    // their wait for stable content ended.
    kelvara::zezizav::OnceNotes<std::string>& foundGone;
    kelvara::zezizav::OnceNotes<std::pair<std::string, std::string>>& unsettled;
    // How far the main loop read the checksum wait thread's cache copy.
    std::uint64_t& checksumCopyOffset;
    // Guards the checksum wait thread's cache copy.
    kelvara::ChannelMutex& checksumCacheCopy;
    // The desktop program's quarantine folder lock.
    kelvara::ChannelMutex& quarantineLock;
    // The agent: connected mode, and its install window (main thread).
    const std::atomic<int>& agentConnected;
    const int& agentInstallWindow;
    UpdaterRunPort updaters;
    // Takes an item the Malware Blocker handed over: false when none waits.
    std::function<bool(std::string&)> takeBlockerItem;
};

class NewExecutableDecision {
public:
    explicit NewExecutableDecision(NewExecutableLinks links);
    ~NewExecutableDecision();
    NewExecutableDecision(const NewExecutableDecision&) = delete;
    NewExecutableDecision& operator=(const NewExecutableDecision&) = delete;

    // The desktop program's install window; these calls hold the window lock.
    void OpenDesktopInstallWindow();
    // Closes it and stores the current time stamp as its end time.
    void CloseDesktopInstallWindow();
    bool DesktopInstallWindowOpen();
    // Any window open: the agent's, the desktop program's or an updater run.
    bool InstallWindowOpen();

    // Decides one item. `fts` is field 1 of the record; `checksum` is empty for
    // a Malware Blocker item; `insideWindow` counts the item as seen inside an
    // install window (the checksum wait cache copy).
    DecisionResult Decide(const std::string& fts, const std::string& path, std::string checksum, ItemSource source,
                          bool insideWindow = false);

    // Closes a window with a batch-close record (deferred while the checksum
    // wait thread's cache copy exists).
    void CloseInstallWindowWithRecord();

    // Main loop steps (see brandel_main).
    void StepDeferredBatchClose();
    void StepChecksumWaitCacheCopy();
    void StepFromChecksumConnected();
    void StepBlockerConnected();
    void StepFromChecksumStandAlone();
    void StepBlockerStandAlone();
    // Delivers the records of large files quarantined aside.
    void StepLargeQuarantinesDone();
    // The thread that quarantines large files aside: false when it cannot start.
    bool StartLargeQuarantines();
    // Ends a quarantine aside in progress and joins its thread.
    void StopLargeQuarantines();

private:
    struct FileFacts;
    struct LargeJob;
    class LargeQuarantines;

    ReportSink& Sink() const { return links_.reports; }
    static std::optional<FileFacts> ReadFileFacts(const DriveInfoTable& drives, const std::string& path);
    static bool SameAsJudged(const DriveInfoTable& drives, const std::string& path, const struct stat& judged);
    bool ShouldQuarantine(const std::string& path, const std::string& checksum, ItemSource source) const;
    void NotifyBlockerOfAltList(std::string_view message);
    bool StableFilesWaiting() const;
    void BuildBatchCloseRecord(const std::string& endTime);
    bool SeenInsideClosedWindow(const std::string& fts);
    DecisionResult QuarantineWithRecord(const std::string& path, const std::string& checksum, ItemSource source,
                                        std::string record, FileFacts& examined, bool unsettled,
                                        const std::function<bool()>& keepGoing = {});
    void DeliverConnected(const std::function<DecisionResult()>& decide, ItemSource source, const char* busyText,
                          const char* pendingLog, const char* pendingSent, const char* foundSent);
    void DeliverStandAlone(const std::function<DecisionResult()>& decide, ItemSource source, const char* logText);

    // Files (device, inode) quarantined with a checksum in this run: their
    // other names share that verdict and are quarantined aside too, so the
    // many names of one file never hold up other decisions. Any thread.
    void NoteQuarantined(const struct stat& file, const std::string& checksum);
    bool Quarantined(const struct stat& file, const std::string& checksum);

    NewExecutableLinks links_;
    // The desktop program's install window and the updater part, under windowLock_.
    std::mutex windowLock_;
    kelvara::lists::InstallWindowState windows_;
    // End times of windows whose batch-close record waits for the checksum
    // wait thread's cache copy to be drained.
    std::deque<std::string> completionQueue_;
    // 1 while such a record waits.
    int batchCloseWaiting_ = 0;
    std::mutex quarantinedLock_;
    std::set<std::tuple<dev_t, ino_t, std::string>> quarantined_;
    // Quarantines of large files, aside; ends first.
    std::unique_ptr<LargeQuarantines> large_;
};
