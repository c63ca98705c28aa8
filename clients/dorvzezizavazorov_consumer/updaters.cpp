/*
 * Loads the list of authorized updaters and works out from process scans whether one is running.
 * Load fills the list, marks the baseline for renewal and asks for a scan; the monitor thread
 * wakes, hands the process list to Scan, and Scan weighs its queue against the baseline and
 * switches the run state that FillWindow passes on. The list, the end time and the request counter
 * each have their own lock, while the queue and baseline stay with the monitor thread.
 * StartMonitor must come before WaitForFirstScan, which gives up at once without a running thread.
 */
#include "clients/dorvzezizavazorov_consumer/updaters.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "lists/list_files.h"
#include "support/record_path.h"

namespace {

constexpr const char* kSrc = "updaters";

// folder + "/" + file, with one separator; symlinks in an existing folder
// resolved, as the process list gives resolved executable paths.
std::string UpdaterPath(const std::string& folder, const std::string& file) {
    std::string dir = folder;
    // When realpath fails, for instance because the folder does not exist yet, the configured
    // spelling is kept. "/opt/tool/" with "upd" then gives "/opt/tool/upd", and "/" gives "/upd".
    if (char resolved[PATH_MAX]; !dir.empty() && ::realpath(dir.c_str(), resolved)) dir = resolved;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir == "/" ? "/" + file : dir + "/" + file;
}

}  // namespace

AutoUpdaters::AutoUpdaters() {
    // Taken before the notify, so the thread between its test and its wait
    // never misses the stop.
    thread_.SetWakeHook([this] {
        { std::lock_guard<std::mutex> lock(scanLock_); }
        scanWake_.notify_all();
    });
}

void AutoUpdaters::SetEndTime(std::string t) {
    std::lock_guard<std::mutex> lock(endTimeLock_);
    endTime_ = std::move(t);
}

std::string AutoUpdaters::EndTime() {
    std::lock_guard<std::mutex> lock(endTimeLock_);
    return endTime_;
}

void AutoUpdaters::FillWindow(kelvara::lists::InstallWindowState& window) {
    window.autoUpdaterRunning = running != 0;
    window.autoUpdaterEndTime = EndTime();
}

std::array<AutoUpdatersBase, kMaxAutoUpdaters> AutoUpdaters::List() {
    std::lock_guard<std::mutex> lock(listLock_);
    return list_;
}

void AutoUpdaters::Clear() {
    std::lock_guard<std::mutex> lock(listLock_);
    for (auto& e : list_) e = {};
}

int AutoUpdaters::Load(const kelvara::zezizav::ZezizavConfig& cfg) {
    static constexpr const char* kFn = "LoadAutoUpdatersFile";
    const std::string& path = cfg.autoUpdaterConfigPath;
    if (!MsFileExists(path)) return 1;
    // The stream of the last load stays open until here. If the reopening below fails, the
    // function returns before touching the list, so the earlier entries stay in force.
    CloseFile();
    file_.reset(std::fopen(path.c_str(), "r+b"));
    if (!file_) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Could not open .ini file!");
        return 0;
    }
    {
        // Held over clearing and filling, so that List copies either the old list or the new one
        // and no half-filled state.
        std::lock_guard<std::mutex> lock(listLock_);
        // An emptied entry has an empty f_pathName, which Scan takes as the mark of an unused
        // slot.
        for (auto& e : list_) e = {};
        std::size_t filled = 0;
        kelvara::lists::ForEachFileLine(path, kMaxUpdaterLine, [&](std::string_view line) {
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
            const auto fields = ParseUpdaterLine(line);
            // A line that does not parse takes no slot, so the filled entries stay contiguous from
            // index 0.
            if (!fields) return true;
            // Keeps the index below within 0 to 29; a 31st valid line is not stored.
            if (filled == kMaxAutoUpdaters) return false;
            AutoUpdatersBase& e = list_[filled];
            e.applicationName = fields->application;
            e.f_name = fields->fileName;
            e.f_pathName = UpdaterPath(fields->folder, e.f_name);
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "g_AutoUpdatersBaseList[%zu].applicationName = [%s]", filled,
                  e.applicationName.c_str());
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "g_AutoUpdatersBaseList[%zu].f_name = [%s]", filled, e.f_name.c_str());
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "g_AutoUpdatersBaseList[%zu].f_pathName = [%s]", filled,
                  e.f_pathName.c_str());
            ++filled;
            return true;
        });
    }
    baselineTaken_ = 0;
    // Set after the list is filled and before the request, so the scan that consumes the flag
    // already copies the new list.
    baselineReset_ = true;
    RequestScan();
    std::rewind(file_.get());
    return 1;
}

AutoUpdaterMonitor::AutoUpdaterMonitor(AutoUpdaters& updaters, Notify notify)
    : updaters_(updaters), notify_(std::move(notify)) {}

bool AutoUpdaterMonitor::Queued(std::uint32_t pid) const {
    for (const auto& r : queue_)
        if (r.processID == pid) return true;
    return false;
}

bool AutoUpdaterMonitor::QueuedWithPath(std::uint32_t pid, const std::string& path) const {
    for (const auto& r : queue_)
        if (r.processID == pid && r.f_pathName == path) return true;
    return false;
}

// Marks the queued processes still alive, adds new updaters and their children, drops the rest,
// then compares the queue's size with the baseline. With a baseline of 2, a third entry starts a
// run and its exit ends it.
void AutoUpdaterMonitor::Scan(const std::vector<plat::ProcessEntry>& processes) {
    static constexpr const char* kFn = "MonitorAutoUpdatersThreadFunc";
    const auto list = updaters_.List();
    auto isUpdaterName = [&](const std::string& name) {
        for (const auto& e : list)
            if (!e.f_pathName.empty() && e.f_name == name) return true;
        return false;
    };
    auto isUpdaterPath = [&](const std::string& path) {
        for (const auto& e : list)
            if (!e.f_pathName.empty() && e.f_pathName == path) return true;
        return false;
    };

    // Everything queued counts as gone until this process list shows it again.
    for (auto& r : queue_) r.verifyRunningState = 0;
    // Parents come before their children in pid order only by chance, so a
    // child found before its parent is picked up on a second round.
    for (int round = 0; round < 2; ++round) {
        for (const plat::ProcessEntry& p : processes) {
            const auto pid = static_cast<std::uint32_t>(p.pid);
            const auto ppid = static_cast<std::uint32_t>(p.parentPid);
            if (pid == 0) continue;
            const bool parentQueued = ppid != 0 && Queued(ppid);
            // The name is only a first filter; without a queued parent the full path must match
            // too. A child is taken whatever its path, and its own children then find it queued.
            if ((isUpdaterName(p.imageName) || parentQueued) && !p.imagePath.empty() &&
                !QueuedWithPath(pid, p.imagePath)) {
                if (isUpdaterPath(p.imagePath)) {
                    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "baseAutoUpdaterFound inFilePathName = [%s]",
                          p.imagePath.c_str());
                    queue_.push_back({p.imagePath, p.imageName, pid, ppid, 1});
                } else if (parentQueued) {
                    queue_.push_back({p.imagePath, p.imageName, pid, ppid, 1});
                }
            }
            // The name is compared as well as the pid, so an entry whose pid now belongs to a
            // program of another name is dropped. A child stays queued by its own entry after its
            // parent has left.
            for (auto& r : queue_)
                if (r.processID == pid && r.f_name == p.imageName) r.verifyRunningState = 1;
        }
    }
    if (!baselineSet_) {
        // This may still count entries about to be erased, but the size cannot exceed it
        // afterwards, so a baseline scan lands in the idle branch, which corrects the number. A
        // reload during a run therefore ends that run.
        baseline_ = queue_.size();
        baselineSet_ = true;
    }
    std::erase_if(queue_, [](const AutoUpdatersQueue& r) { return r.verifyRunningState == 0; });

    if (baseline_ < queue_.size()) {
        // Only the change from idle to running clears the end time and notifies; later scans of
        // the same run pass by.
        if (updaters_.running == 0) {
            updaters_.SetEndTime("");
            if (notify_) notify_("CURRENT_AUTO_UPDATER_RUNNING|1|");
        }
        updaters_.running = 1;
    } else {
        // The baseline follows the queue downwards: if it was 2 and one process exits, it becomes
        // 1, and the next updater to start counts as a run.
        baseline_ = queue_.size();
        if (updaters_.running == 1) {
            // Stamped before running drops to 0, so an ended run does not show as idle while its
            // time stamp is still missing.
            updaters_.SetEndTime(LocalTimestamp());
            if (notify_) notify_("CURRENT_AUTO_UPDATER_RUNNING|0|");
        }
        updaters_.running = 0;
    }
}

bool AutoUpdaters::StartMonitor(Notify notify) {
    return thread_.Start("sentry-updaters", [this, notify = std::move(notify)] {
        // Lives on the thread's own stack, so the queue and baseline need no lock.
        AutoUpdaterMonitor monitor(*this, notify);
        std::uint64_t done = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(scanLock_);
                // Requests made during a scan merge into one more scan: with done at 4 and two new
                // requests, the next pass sets done to 6.
                scanWake_.wait(lock, [&] { return !thread_.running() || scanRequested_ != done; });
                // A stop wins over requests still open.
                if (!thread_.running()) break;
                done = scanRequested_;
            }
            if (baselineReset_.exchange(false)) monitor.ResetBaseline();
            // Read before Scan, which sets the baseline itself.
            const bool setsBaseline = !monitor.baselineSet();
            monitor.Scan(plat::ListProcesses());
            // Only the scan that took the baseline answers the wait for it.
            if (setsBaseline) baselineTaken_ = 1;
        }
        // Nobody waits for a scan that can no longer come.
        baselineTaken_ = 1;
    });
}

void AutoUpdaters::RequestScan() {
    {
        std::lock_guard<std::mutex> lock(scanLock_);
        ++scanRequested_;
    }
    scanWake_.notify_all();
}

std::uint64_t AutoUpdaters::ScanRequests() {
    std::lock_guard<std::mutex> lock(scanLock_);
    return scanRequested_;
}

bool AutoUpdaters::WaitForFirstScan(unsigned timeoutMs) {
    if (!thread_.running()) return false;
    RequestScan();
    // The flag is tested before the time, and the time counts sleeps only: a timeout of 25 sleeps
    // three times, then gives up at 30.
    for (unsigned waited = 0; baselineTaken_ != 1; waited += 10) {
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
