// Authorized updaters: programs the user allows to write new executables.
// While one of them, or a process it started, runs, the decision admits the
// new executables it sees to the temporary list instead of quarantining them.
//
// The updaters file "./ms_software_updaters.ini" holds one updater per line:
// application name, "|", file name, "|", folder (paths in record path
// encoding); at most 30 count. The monitor thread reads the process list on
// request and keeps the queue of running updaters and their descendants. A
// process is an updater only when its executable's path is exactly the
// configured folder and file name. Updaters already running when the list is
// (re)loaded count as idle (the baseline); a run starts when more are
// running, and ends, with its end time noted, when they have gone.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/updaters_file.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/list_set.h"
#include "platform/process.h"
#include "support/worker_thread.h"

struct AutoUpdatersBase {
    std::string f_pathName;  // folder "/" file name, exact
    std::string f_name;      // file name
    std::string applicationName;
};

// One running updater or descendant.
struct AutoUpdatersQueue {
    std::string f_pathName;
    std::string f_name;
    std::uint32_t processID = 0;
    std::uint32_t parentProcessID = 0;
    int verifyRunningState = 0;
};

// The loaded list, the run state and the monitor thread that scans the
// process list whenever asked.
class AutoUpdaters {
public:
    using Notify = std::function<void(const std::string&)>;

    // 1 while an updater run is in progress.
    std::atomic<int> running{0};

    // Time stamp at which the last run ended; empty during a run and before the first.
    std::string EndTime();
    void SetEndTime(std::string t);
    // The updater part of the decision's install-window state.
    void FillWindow(kelvara::lists::InstallWindowState& window);

    // The list as loaded (copy, for the desktop program and tests).
    std::array<AutoUpdatersBase, kMaxAutoUpdaters> List();
    // Empties all 30 entries (before the first load).
    void Clear();
    // Loads the updaters file of `cfg`: 1, or 0 when it exists but cannot be
    // opened. A missing file leaves the list as it is. Asks for a new
    // baseline scan.
    int Load(const kelvara::zezizav::ZezizavConfig& cfg);
    // Closes the file kept open since the last load (before it is replaced).
    void CloseFile() { file_.reset(); }

    // The monitor thread; `notify` tells the desktop program of a run.
    bool StartMonitor(Notify notify);
    void StopMonitor() { thread_.Stop(); }
    // Asks for a scan; never lost, even when a scan is running.
    void RequestScan();
    // Scans asked for since start.
    std::uint64_t ScanRequests();
    // Start-up: asks for a scan and waits (10 ms polls, at most timeoutMs)
    // until the baseline is set. False on time-out or when the monitor does
    // not run.
    bool WaitForFirstScan(unsigned timeoutMs = 10000);

    AutoUpdaters();

private:
    std::mutex listLock_;
    std::array<AutoUpdatersBase, kMaxAutoUpdaters> list_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
    std::mutex endTimeLock_;
    std::string endTime_;
    // Scan requests: a generation counter, so none is lost to a running scan.
    std::mutex scanLock_;
    std::condition_variable scanWake_;
    std::uint64_t scanRequested_ = 0;
    std::atomic<int> baselineTaken_{0};
    std::atomic<bool> baselineReset_{false};
    kelvara::WorkerThread thread_;
};

// The queue, baseline and run state; one scan at a time (the monitor thread's).
class AutoUpdaterMonitor {
public:
    using Notify = AutoUpdaters::Notify;
    AutoUpdaterMonitor(AutoUpdaters& updaters, Notify notify);

    // One scan of a process list against the loaded updaters.
    void Scan(const std::vector<plat::ProcessEntry>& processes);
    // The next scan takes the running updaters as the new baseline.
    void ResetBaseline() { baselineSet_ = false; }
    bool baselineSet() const { return baselineSet_; }
    const std::vector<AutoUpdatersQueue>& queue() const { return queue_; }

private:
    bool Queued(std::uint32_t pid) const;
    bool QueuedWithPath(std::uint32_t pid, const std::string& path) const;

    AutoUpdaters& updaters_;
    Notify notify_;
    std::vector<AutoUpdatersQueue> queue_;
    std::size_t baseline_ = 0;
    bool baselineSet_ = false;
};
