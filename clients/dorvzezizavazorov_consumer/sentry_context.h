// brandel's composition root: its configuration, kernel objects, hand-offs,
// lists, work journal and report state, and each stage built from them and
// handed only its collaborators, with the ports that let one stage tell
// another. Made in main; tests make their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "channels/local_channels.h"
#include "checksum_cache/checksum_cache.h"
#include "component_links/agent_link.h"
#include "component_links/list_copy_watch.h"
#include "clients/dorvzezizavazorov_consumer/agent_commands.h"
#include "clients/dorvzezizavazorov_consumer/agent_reports.h"
#include "clients/dorvzezizavazorov_consumer/agent_state.h"
#include "clients/dorvzezizavazorov_consumer/blocker_link.h"
#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
#include "clients/dorvzezizavazorov_consumer/gui_commands.h"
#include "clients/dorvzezizavazorov_consumer/gui_link.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/hash_aside.h"
#include "clients/dorvzezizavazorov_consumer/install_window_port.h"
#include "clients/dorvzezizavazorov_consumer/journal_take_up.h"
#include "clients/dorvzezizavazorov_consumer/judge_again.h"
#include "clients/dorvzezizavazorov_consumer/large_file_lane.h"
#include "clients/dorvzezizavazorov_consumer/new_executable.h"
#include "clients/dorvzezizavazorov_consumer/new_files.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/once_notes.h"
#include "clients/dorvzezizavazorov_consumer/report_state.h"
#include "clients/dorvzezizavazorov_consumer/report_sink.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/sentry_objects.h"
#include "clients/dorvzezizavazorov_consumer/updaters.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"
#include "lists/file_error_queue.h"
#include "lists/ignore_list.h"
#include "lists/list_set.h"
#include "platform/win_types.h"
#include "support/worker_thread.h"

namespace kelvara::quarantine {
struct QuarantineNumbers;
class HoldingPlaces;
}  // namespace kelvara::quarantine

namespace kelvara::zezizav {

// The hand-offs between the sentry's own threads, what went through them,
// and the wake-ups of their takers.
struct SentryHandOffs {
    SentryHandOffs();

    WakeSignal mainLoop;
    WakeSignal checksumThread;
    WakeSignal newFilesThread;

    HandOffCounts watchToMain{"watch -> main (files)"};
    HandOffCounts mainToChecksum{"main -> checksum wait (files)"};
    HandOffCounts checksumWait{"checksum wait queue (files)"};
    HandOffCounts checksumToMain{"checksum wait -> main (stable files)"};
    HandOffCounts reportsPending{"pending report buffer (records)"};

    HandOffQueue<FileItem> watch;         // directory watch -> new-files thread (seen files)
    HandOffQueue<FileItem> toChecksum;    // new-files thread -> checksum wait thread (hashed files)
    HandOffQueue<FileItem> fromChecksum;  // checksum wait thread -> main (stable files)
    // Files a decision found gone: handed over again when seen again.
    kelvara::zezizav::OnceNotes<std::string> foundGone;
    // Files decided on the bytes read once their wait for stable content
    // ended: the decision judges them on that copy.
    kelvara::zezizav::OnceNotes<std::pair<std::string, std::string>> unsettled;
    // How far the main loop read the checksum wait thread's cache copy.
    std::uint64_t checksumCopyOffset = 0;

    // One log line per hand-off.
    void LogCounts() const;
};

struct SentryContext {
    explicit SentryContext(ZezizavConfig c);
    ~SentryContext();
    SentryContext(const SentryContext&) = delete;
    SentryContext& operator=(const SentryContext&) = delete;

    // Its quarantineDefault is the live value: it starts as read from the
    // settings file and follows the desktop program's switch (main thread).
    ZezizavConfig config;
    SentryObjects objects;
    SentryHandOffs handOffs;
    SentryLists lists;
    sentry::WorkJournal journal;
    ReportState reports;
    AgentState agent;
    GuiLink gui;
    BlockerLink blocker;
    MainInterface mainInterface;
    // Checksums by file identity and change stamps, shared by every stage
    // that hashes: the names of one file (hard links) cost one read. A file
    // is kept once its last change is a few ticks of the file clock old
    // (whole seconds where that clock counts them).
    kelvara::ChecksumCache checksums{4096, std::chrono::milliseconds(50)};
    AutoUpdaters updaters;
    DriveWatches drives;
    QuarantineSettings quarantine{config, lists, drives.table};
    // What the watch threads read of the lists and the agent link, and all
    // they are handed.
    std::unique_ptr<WatchView> watchView;
    WatchLinks watch;
    // Closes the white and temporary lists while the agent replaces the list;
    // the main thread runs a turn itself before it loads the lists.
    ListCopyWatch listCopy;
    LargeFileLane largeFiles;
    NewFilesStage newFiles;
    // The checksum wait thread's port to the large-file lane.
    HashAside hashAside;
    // After the port it hands large files to.
    ChecksumWaitThread checksumThread;
    // The decision's port to the new-files stage: a file that changed since
    // it was judged aside is judged again.
    JudgeAgain judgeAgain;
    // The commands' port to the decision's install windows.
    InstallWindowPort installWindows;
    // The agent's side: the delivery of records to it, its commands, and the
    // take-up of what an earlier run left in the work journal.
    AgentReports agentReports;
    AgentCommands agentCommands;
    // Where the stages' records go: to the agent, the Malware Blocker and the
    // desktop program.
    std::unique_ptr<ReportSink> reportSink;
    JournalTakeUp journalTakeUp;
    // The decision on new executables; handed what it works with above.
    NewExecutableDecision decision;
    GuiCommands guiCommands;
    // The stops of the worker threads started, run in reverse order.
    WorkerThreads started;
};

}  // namespace kelvara::zezizav
