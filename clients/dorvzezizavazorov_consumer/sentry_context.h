// What brandel works on: its configuration, its kernel objects, the
// hand-offs between its threads, its lists, its work journal, its report
// state, its links to the agent, the desktop program and the Malware
// Blocker, its stages, and the owners of its worker threads. One
// value, made in main and handed down; tests make their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "channels/local_channels.h"
#include "checksum_cache/checksum_cache.h"
#include "component_links/agent_link.h"
#include "component_links/list_copy_watch.h"
#include "clients/dorvzezizavazorov_consumer/agent_commands.h"
#include "clients/dorvzezizavazorov_consumer/agent_reports.h"
#include "clients/dorvzezizavazorov_consumer/agent_state.h"
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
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
#include "clients/dorvzezizavazorov_consumer/updaters.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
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

struct SentryContext;

// The sentry's own kernel objects, created by OpenMainInterface and kept for
// the run.
struct SentryObjects {
    long pid = 0;  // published in the process-id map
    // Presence mutexes, created owned and held until CloseMainInterface.
    ChannelMutex agentPresence;       // "Global\KVMSM", for the agent
    ChannelMutex blockerPresence;     // "Global\KVMSMMB", for the Blocker
    ChannelMutex desktopPresence;     // "Global\KVASGMSMS", for the desktop program
    ChannelSemaphore dataReceived;    // "Global\KVMSDR" (1 of 1)
    ChannelMutex toBlockerCacheFile;  // "Global\KV_MS_TO_MB_CACHE_FILE_MUTEX"
    // Report records to the agent ("Global\KVMWS", "Global\KVMRS", "Global\MSSMM").
    SlotChannel reports;
    // Records to the Malware Blocker ("Global\MSWWS", "Global\MSWRS", "Global\MSSMBM").
    SlotChannel toBlocker;
    // Process-id handshake with the agent ("Global\MSPIDWS", "Global\MSPIDRS", "Global\MSPIDM").
    PidMap pidMap;
    // Messages to the desktop program ("Global\KVAGUIMMMS", "Global\AGUIMMS").
    Mailbox toDesktop;
    // Relay to the Malware Blocker ("Global\KVAGUIMMMSMB", "Global\AGUIMMSMB").
    Mailbox relayToBlocker;
    SlotChannel blockerToMain;  // Blocker watch thread -> main
    // In-process guards of the thread overflow files.
    ChannelMutex watchCache;
    ChannelMutex watchCacheCopy;
    ChannelMutex checksumCacheCopy;
    ChannelMutex mainToChecksumCacheCopy;
};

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

    // One log line per hand-off.
    void LogCounts() const;
};

// The link to the desktop program.
struct GuiState {
    ChannelMutex presence;        // "Global\KelvaraSMMS", desktop presence
    ChannelMutex quarantineLock;  // "Global\KelvaraQSMMS", quarantine folder lock
    // Commands from the desktop program ("Global\KelvaraMMMS", "Global\GUISMMMS").
    Mailbox incoming;
    int connected = 0;  // 1 while the link is open
    // Serialises every use of the link's handles: the main loop opens,
    // checks and closes them while worker threads send.
    std::recursive_mutex lock;
};

// The link to the Malware Blocker and its watch thread.
struct BlockerState {
    ChannelMutex presence;   // "Global\KVMBMMS", Blocker presence
    ChannelMutex cacheFile;  // "Global\KV_MB_TO_MS_CACHE_FILE_MUTEX"
    // Records from the Blocker ("Global\MBWWS", "Global\MBWRS", "Global\MBSMSM").
    SlotChannel toSentry;

    std::atomic<int> accessible{0};      // the Blocker's objects are open
    std::atomic<int> watchActive{0};     // the watch thread runs
    bool monitorStarted = false;         // the link was started
    std::atomic<int> attemptConnect{1};  // the main loop still tries to start it

    plat::Handle stopEvent = nullptr;  // auto reset: a stop, or the Blocker's end
    // The presence look and the watch's close of the Blocker's objects
    // exclude each other.
    std::mutex presenceLock;
    std::atomic<bool> ended{false};  // the main loop saw the Blocker end

    // The line count of the cache copy towards the Blocker, kept while
    // nobody else changed the file.
    struct CopyCount {
        std::uint64_t size = 0;
        std::size_t lines = 0;
        bool known = false;
    } copyCount;

    WorkerThread watch;  // last, so it ends before the rest goes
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
    GuiState gui;
    BlockerState blocker;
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
    WorkerThread checksumThread{handOffs.checksumThread};
    LargeFileLane largeFiles;
    NewFilesStage newFiles;
    // The checksum wait thread's port to the large-file lane.
    HashAside hashAside;
    // The decision's port to the new-files stage: a file that changed since
    // it was judged aside is judged again.
    JudgeAgain judgeAgain;
    // Where records go, what the Blocker hands the decision, and the start
    // and stop of the Blocker link (its start gives the results of
    // StartMalwareBlockerMonitoring): wired by
    // whoever builds the context (sentry_links.h).
    std::unique_ptr<ReportSink> reportSink;
    std::function<bool(std::string&)> takeBlockerItem;
    std::function<int()> startBlockerLink;
    std::function<void()> stopBlockerLink;
    // The commands' port to the decision's install windows (wired there too).
    InstallWindowPort installWindows;
    // The agent's side: the delivery of records to it, its commands, and the
    // take-up of what an earlier run left in the work journal.
    AgentReports agentReports;
    AgentCommands agentCommands;
    JournalTakeUp journalTakeUp;
    // The decision on new executables; handed what it works with above.
    NewExecutableDecision decision;
    // The stops of the worker threads started, run in reverse order.
    WorkerThreads started;
};

}  // namespace kelvara::zezizav
