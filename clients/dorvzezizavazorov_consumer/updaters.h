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
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/list_set.h"
#include "platform/process.h"

struct AutoUpdatersBase {
    std::string f_pathName;  // folder "/" file name, exact
    std::string f_name;      // file name
    std::string applicationName;
};

inline constexpr std::size_t kMaxAutoUpdaters = 30;

// One line of the updaters file, its fields decoded.
struct UpdaterLine {
    std::string application;
    std::string fileName;
    std::string folder;
};
// nullopt when the line lacks a file name or folder (the loader skips it).
std::optional<UpdaterLine> ParseUpdaterLine(std::string_view line);
// An updaters file's bytes as the loader takes them all: no NUL byte, no
// line over 2,048 bytes, at most 30 lines, each with file name and folder.
bool UpdatersTextWellFormed(std::string_view bytes);

// 1 while an updater run is in progress.
extern std::atomic<int> g_AutoUpdaterRunning;
// Time stamp at which the last run ended; empty during a run and before the first.
std::string AutoUpdaterEndTime();
// The updater part of the decision's install-window state.
void FillUpdaterWindow(kelvara::lists::InstallWindowState& window);

// The list as loaded (copy, for the desktop program and tests).
std::array<AutoUpdatersBase, kMaxAutoUpdaters> AutoUpdatersList();
// Empties all 30 entries (before the first load).
void ClearAutoUpdatersList();
// Loads the file: 1, or 0 when it exists but cannot be opened. A missing file
// leaves the list as it is. Asks for a new baseline scan.
int LoadAutoUpdatersFile(const kelvara::zezizav::ZezizavConfig& cfg);
// Closes the file kept open since the last load (before it is replaced).
void CloseAutoUpdatersFile();

// One running updater or descendant.
struct AutoUpdatersQueue {
    std::string f_pathName;
    std::string f_name;
    std::uint32_t processID = 0;
    std::uint32_t parentProcessID = 0;
    int verifyRunningState = 0;
};

// The queue, baseline and run state; one scan at a time (the monitor thread's).
class AutoUpdaterMonitor {
public:
    using Notify = std::function<void(const std::string&)>;
    explicit AutoUpdaterMonitor(Notify notify);

    // One scan of a process list against the loaded updaters.
    void Scan(const std::vector<plat::ProcessEntry>& processes);
    // The next scan takes the running updaters as the new baseline.
    void ResetBaseline() { baselineSet_ = false; }
    bool baselineSet() const { return baselineSet_; }
    const std::vector<AutoUpdatersQueue>& queue() const { return queue_; }

private:
    bool Queued(std::uint32_t pid) const;
    bool QueuedWithPath(std::uint32_t pid, const std::string& path) const;

    Notify notify_;
    std::vector<AutoUpdatersQueue> queue_;
    std::size_t baseline_ = 0;
    bool baselineSet_ = false;
};

// The monitor thread: scans the process list whenever asked.
bool StartAutoUpdaterMonitor();
void StopAutoUpdaterMonitor();
// Asks for a scan; never lost, even when a scan is running.
void RequestAutoUpdaterScan();
// Scans asked for since start.
std::uint64_t AutoUpdaterScanRequests();
// Start-up: asks for a scan and waits (10 ms polls, at most timeoutMs) until
// the baseline is set. False on time-out or when the monitor does not run.
bool WaitForFirstAutoUpdaterScan(unsigned timeoutMs = 10000);
