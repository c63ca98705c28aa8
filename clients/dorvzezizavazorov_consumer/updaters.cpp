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
#include "clients/dorvzezizavazorov_consumer/gui_link.h"
#include "clients/dorvzezizavazorov_consumer/worker_thread.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "lists/list_files.h"
#include "support/record_path.h"

std::atomic<int> g_AutoUpdaterRunning{0};

namespace {

constexpr const char* kSrc = "updaters";
constexpr std::size_t kMaxUpdaterLine = 2048;

std::mutex g_MUTEX_MS_AutoUpdatersBaseList;
std::array<AutoUpdatersBase, kMaxAutoUpdaters> g_AutoUpdatersBaseList;
std::unique_ptr<std::FILE, int (*)(std::FILE*)> g_ms_auto_updater_fp(nullptr, &std::fclose);

std::mutex g_end_time_lock;
std::string g_AutoUpdaterEndTime;

// Scan requests: a generation counter, so none is lost to a running scan.
std::mutex g_scan_lock;
std::condition_variable g_scan_wake;
std::uint64_t g_scan_requested = 0;
bool g_monitor_stop = false;
std::atomic<int> g_monitor_auto_updaters_thread_state{0};
std::atomic<int> g_monitor_auto_updaters_processReadFlagInit{0};
std::atomic<bool> g_baseline_reset{false};
std::thread g_monitor_thread;

void SetEndTime(std::string t) {
    std::lock_guard<std::mutex> lock(g_end_time_lock);
    g_AutoUpdaterEndTime = std::move(t);
}

// folder + "/" + file, with one separator; symlinks in an existing folder
// resolved, as the process list gives resolved executable paths.
std::string UpdaterPath(const std::string& folder, const std::string& file) {
    std::string dir = folder;
    if (char resolved[PATH_MAX]; !dir.empty() && ::realpath(dir.c_str(), resolved)) dir = resolved;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir == "/" ? "/" + file : dir + "/" + file;
}

}  // namespace

std::optional<UpdaterLine> ParseUpdaterLine(std::string_view line) {
    const auto app = kelvara::lists::Field(line, 0);
    const auto file = kelvara::lists::Field(line, 1);
    const auto folder = kelvara::lists::Field(line, 2);
    if (!app || !file || !folder || file->empty() || folder->empty()) return std::nullopt;
    return UpdaterLine{kelvara::DecodeRecordPath(*app), kelvara::DecodeRecordPath(*file),
                       kelvara::DecodeRecordPath(*folder)};
}

bool UpdatersTextWellFormed(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) return false;
    std::size_t count = 0;
    kelvara::lists::LineScanner lines(bytes);
    for (kelvara::lists::Line line; lines.Next(line);) {
        if (line.length > kMaxUpdaterLine) return false;
        if (line.text.empty()) continue;
        if (!ParseUpdaterLine(line.text) || ++count > kMaxAutoUpdaters) return false;
    }
    return true;
}

std::string AutoUpdaterEndTime() {
    std::lock_guard<std::mutex> lock(g_end_time_lock);
    return g_AutoUpdaterEndTime;
}

void FillUpdaterWindow(kelvara::lists::InstallWindowState& window) {
    window.autoUpdaterRunning = g_AutoUpdaterRunning != 0;
    window.autoUpdaterEndTime = AutoUpdaterEndTime();
}

std::array<AutoUpdatersBase, kMaxAutoUpdaters> AutoUpdatersList() {
    std::lock_guard<std::mutex> lock(g_MUTEX_MS_AutoUpdatersBaseList);
    return g_AutoUpdatersBaseList;
}

void ClearAutoUpdatersList() {
    std::lock_guard<std::mutex> lock(g_MUTEX_MS_AutoUpdatersBaseList);
    for (auto& e : g_AutoUpdatersBaseList) e = {};
}

int LoadAutoUpdatersFile(const kelvara::zezizav::ZezizavConfig& cfg) {
    static constexpr const char* kFn = "LoadAutoUpdatersFile";
    const std::string& path = cfg.autoUpdaterConfigPath;
    if (!MsFileExists(path)) return 1;
    CloseAutoUpdatersFile();
    g_ms_auto_updater_fp.reset(std::fopen(path.c_str(), "r+b"));
    if (!g_ms_auto_updater_fp) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Could not open .ini file!");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_MUTEX_MS_AutoUpdatersBaseList);
        for (auto& e : g_AutoUpdatersBaseList) e = {};
        std::size_t filled = 0;
        kelvara::lists::ForEachFileLine(path, kMaxUpdaterLine, [&](std::string_view line) {
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
            const auto fields = ParseUpdaterLine(line);
            if (!fields) return true;
            if (filled == kMaxAutoUpdaters) return false;
            AutoUpdatersBase& e = g_AutoUpdatersBaseList[filled];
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
    g_monitor_auto_updaters_processReadFlagInit = 0;
    g_baseline_reset = true;
    RequestAutoUpdaterScan();
    std::rewind(g_ms_auto_updater_fp.get());
    return 1;
}

void CloseAutoUpdatersFile() { g_ms_auto_updater_fp.reset(); }

AutoUpdaterMonitor::AutoUpdaterMonitor(Notify notify) : notify_(std::move(notify)) {}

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

void AutoUpdaterMonitor::Scan(const std::vector<plat::ProcessEntry>& processes) {
    static constexpr const char* kFn = "MonitorAutoUpdatersThreadFunc";
    const auto list = AutoUpdatersList();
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

    for (auto& r : queue_) r.verifyRunningState = 0;
    // Parents come before their children in pid order only by chance, so a
    // child found before its parent is picked up on a second round.
    for (int round = 0; round < 2; ++round) {
        for (const plat::ProcessEntry& p : processes) {
            const auto pid = static_cast<std::uint32_t>(p.pid);
            const auto ppid = static_cast<std::uint32_t>(p.parentPid);
            if (pid == 0) continue;
            const bool parentQueued = ppid != 0 && Queued(ppid);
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
            for (auto& r : queue_)
                if (r.processID == pid && r.f_name == p.imageName) r.verifyRunningState = 1;
        }
    }
    if (!baselineSet_) {
        baseline_ = queue_.size();
        baselineSet_ = true;
    }
    std::erase_if(queue_, [](const AutoUpdatersQueue& r) { return r.verifyRunningState == 0; });

    if (baseline_ < queue_.size()) {
        if (g_AutoUpdaterRunning == 0) {
            SetEndTime("");
            if (notify_) notify_("CURRENT_AUTO_UPDATER_RUNNING|1|");
        }
        g_AutoUpdaterRunning = 1;
    } else {
        baseline_ = queue_.size();
        if (g_AutoUpdaterRunning == 1) {
            SetEndTime(LocalTimestamp());
            if (notify_) notify_("CURRENT_AUTO_UPDATER_RUNNING|0|");
        }
        g_AutoUpdaterRunning = 0;
    }
}

bool StartAutoUpdaterMonitor() {
    if (g_monitor_thread.joinable()) return true;
    {
        std::lock_guard<std::mutex> lock(g_scan_lock);
        g_monitor_stop = false;
    }
    return StartWorkerThread(g_monitor_thread, g_monitor_auto_updaters_thread_state, [] {
        AutoUpdaterMonitor monitor(SendGUIData_Thread);
        std::uint64_t done = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(g_scan_lock);
                g_scan_wake.wait(lock, [&] { return g_monitor_stop || g_scan_requested != done; });
                if (g_monitor_stop) break;
                done = g_scan_requested;
            }
            if (g_baseline_reset.exchange(false)) monitor.ResetBaseline();
            const bool setsBaseline = !monitor.baselineSet();
            monitor.Scan(plat::ListProcesses());
            // Only the scan that took the baseline answers the wait for it.
            if (setsBaseline) g_monitor_auto_updaters_processReadFlagInit = 1;
        }
        // Nobody waits for a scan that can no longer come.
        g_monitor_auto_updaters_processReadFlagInit = 1;
    });
}

void StopAutoUpdaterMonitor() {
    {
        std::lock_guard<std::mutex> lock(g_scan_lock);
        g_monitor_stop = true;
    }
    g_scan_wake.notify_all();
    StopWorkerThread(g_monitor_thread, g_monitor_auto_updaters_thread_state);
}

void RequestAutoUpdaterScan() {
    {
        std::lock_guard<std::mutex> lock(g_scan_lock);
        ++g_scan_requested;
    }
    g_scan_wake.notify_all();
}

std::uint64_t AutoUpdaterScanRequests() {
    std::lock_guard<std::mutex> lock(g_scan_lock);
    return g_scan_requested;
}

bool WaitForFirstAutoUpdaterScan(unsigned timeoutMs) {
    if (g_monitor_auto_updaters_thread_state != 1) return false;
    RequestAutoUpdaterScan();
    for (unsigned waited = 0; g_monitor_auto_updaters_processReadFlagInit != 1; waited += 10) {
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
