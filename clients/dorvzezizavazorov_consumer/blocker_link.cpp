#include "clients/dorvzezizavazorov_consumer/blocker_link.h"

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "lists/list_files.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "blocker_link";
constexpr plat::DWORD kWatchTurnMs = 100;
constexpr std::size_t kMaxBlockerCacheLines = 5000;
constexpr std::size_t kBlockerCacheSlack = 500;

plat::Handle g_evtShutdownMalwareBlockerMonitor = nullptr;
std::atomic<bool> g_stopBlockerWatch{false};
std::thread g_blockerWatchThread;

// Reads up to three lines of the Blocker's cache copy under its mutex; the
// lines are handed over after the mutex is given back, so the Blocker never
// waits on the sentry's main loop.
void ReadBlockerCacheCopy(const kelvara::zezizav::ZezizavConfig& cfg, std::uint64_t& offset) {
    if (!MBToMSCacheFileCpyExists(cfg)) return;
    const bool guarded = g_MUTEX_MB_TO_MS_FILE.IsSet();
    if (guarded && !g_MUTEX_MB_TO_MS_FILE.Take(kCacheFileMutexWaitMs)) return;
    MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG, "Malware Blocker cache file present. Processing cache data...");
    std::vector<std::string> lines;
    bool atEnd = false;
    if (!ReadCacheLines(cfg.blockerToSentryCacheCpyPath, offset, kBlockerCacheLinesPerTurn, lines, atEnd)) {
        MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_ERROR, "Could not seek.");
    } else if (atEnd) {
        offset = 0;
        if (std::remove(cfg.blockerToSentryCacheCpyPath.c_str()) != 0)
            MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG, "Could not delete Malware Blocker cache file.");
    }
    if (guarded) g_MUTEX_MB_TO_MS_FILE.Release();
    for (const std::string& line : lines) {
        if (!HandleMalwareBlockerData(line)) return;
    }
}

// The Blocker's presence is looked at by the main loop at its turn (a wait
// on a mutex among other objects would poll it); the look and the watch's
// close of the Blocker's objects exclude each other.
std::mutex g_presenceLock;
std::atomic<bool> g_blockerEnded{false};  // the main loop saw the Blocker end

void BlockerGone() {
    MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG,
          "Malware Blocker no longer active! Monitoring for Malware Blocker output stopped.");
    std::lock_guard<std::mutex> hold(g_presenceLock);
    g_MalwareBlockerAccessible = 0;
    CloseMalwareBlockerInterface();
}

// The Blocker writes its cache copy only while it delivers: it merges its
// cache into the copy before it puts a record into the slot, or right after
// it found the slot still holding one. So the copy is looked at when the
// thread starts, after each record the slot brought, and at every turn for
// this long after one (a merge waits at most kCacheFileMutexWaitMs for the
// cache-file mutex); at rest the thread sleeps until the slot, the Blocker's
// end (seen by the main loop) or a stop wakes it.
constexpr std::uint64_t kCopyLookAfterSlotMs = 2 * kCacheFileMutexWaitMs;

enum class Woken { Stop, Slot, BlockerGone, Turn };

// One wait: for the slot only when `slot` (the copy is read first), with a
// turn's time-out while `turn`.
Woken WaitForBlocker(bool slot, bool turn) {
    plat::Handle handles[2] = {g_evtShutdownMalwareBlockerMonitor, g_blocker_to_sentry_channel.readerHandle()};
    const plat::DWORD r =
        plat::WaitForMultipleObjects(slot ? 2 : 1, handles, plat::FALSE, turn ? kWatchTurnMs : plat::INFINITE);
    switch (r) {
        case plat::WAIT_OBJECT_0:
            if (g_stopBlockerWatch) return Woken::Stop;
            return g_blockerEnded.exchange(false) ? Woken::BlockerGone : Woken::Turn;
        case plat::WAIT_OBJECT_0 + 1: return Woken::Slot;
        case plat::WAIT_TIMEOUT: return Woken::Turn;
        default:
            // A handle that went bad: look again after a turn.
            plat::WaitForSingleObject(g_evtShutdownMalwareBlockerMonitor, kWatchTurnMs);
            return Woken::Turn;
    }
}

// Runs while the Blocker is linked; once it has ended (and its cache copy was
// read to the end) the thread ends, and brandel's main loop looks for the
// Blocker again at its own turn.
void MalwareBlockerWatch(const kelvara::zezizav::ZezizavConfig& cfg) {
    g_MalwareBlockerWatchThreadActive = 1;
    std::uint64_t offset = 0;
    bool slotHeld = false;        // the reader semaphore is ours; its text waits for the copy
    std::uint64_t lookUntil = 0;  // look at the copy every turn until then
    while (!g_stopBlockerWatch) {
        ReadBlockerCacheCopy(cfg, offset);
        const bool copyOpen = offset != 0 || MBToMSCacheFileCpyExists(cfg);
        if (slotHeld && !copyOpen) {
            // The copy's older records first, then the slot's.
            const std::string text = g_blocker_to_sentry_channel.TakeText();
            if (!text.empty()) HandleMalwareBlockerData(text);
            g_blocker_to_sentry_channel.ReleaseWriter();
            slotHeld = false;
            lookUntil = plat::GetTickCount64() + kCopyLookAfterSlotMs;
            continue;
        }
        if (!g_MalwareBlockerAccessible) {
            if (!copyOpen) break;
            plat::WaitForSingleObject(g_evtShutdownMalwareBlockerMonitor, kWatchTurnMs);
            continue;
        }
        const bool turn = copyOpen || plat::GetTickCount64() < lookUntil;
        switch (WaitForBlocker(!slotHeld && !copyOpen, turn)) {
            case Woken::Stop: break;
            case Woken::Slot: slotHeld = true; break;
            case Woken::BlockerGone: BlockerGone(); break;
            case Woken::Turn: break;
        }
    }
    if (slotHeld) g_blocker_to_sentry_channel.ReleaseWriter();
    if (!g_MalwareBlockerAccessible && !g_stopBlockerWatch) {
        MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG, "Malware Blocker gone: brandel looks for it again.");
        g_attempt_blocker_connect = 1;
    }
    MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG, "Malware Blocker watch thread stopped!");
    g_MalwareBlockerWatchThreadActive = 0;
}

bool LockSentryCacheFile() {
    return !g_MUTEX_MS_TO_MB_FILE.IsSet() || g_MUTEX_MS_TO_MB_FILE.Take(kCacheFileMutexWaitMs);
}

void UnlockSentryCacheFile() {
    if (g_MUTEX_MS_TO_MB_FILE.IsSet()) g_MUTEX_MS_TO_MB_FILE.Release();
}

}  // namespace

ChannelMutex g_MUTEX_MalwareBlocker;
ChannelMutex g_MUTEX_MB_TO_MS_FILE;
SlotChannel g_blocker_to_sentry_channel;
std::atomic<int> g_MalwareBlockerAccessible{0};
std::atomic<int> g_MalwareBlockerWatchThreadActive{0};
bool g_MalwareBlockerMonitorInitialized = false;
std::atomic<int> g_attempt_blocker_connect{1};

void CheckMalwareBlockerPresence() {
    if (!g_MalwareBlockerWatchThreadActive || !g_MalwareBlockerAccessible) return;
    std::lock_guard<std::mutex> hold(g_presenceLock);
    if (!g_MalwareBlockerAccessible || !g_MUTEX_MalwareBlocker.IsSet()) return;
    if (g_MUTEX_MalwareBlocker.OwnerRunning(PresenceRule::Desktop) != 0) return;
    g_blockerEnded = true;
    plat::SetEvent(g_evtShutdownMalwareBlockerMonitor);
}

int OpenMalwareBlockerInterface() {
    auto fail = [](const char* text) {
        if (text) MsLog(kSrc, "OpenMalwareBlockerInterface", QPX_LOG_DEBUG, "%s", text);
        CloseMalwareBlockerInterface();
        g_MalwareBlockerAccessible = 0;
        return 0;
    };
    if (g_MUTEX_MalwareBlocker.Open(names::kMalwareBlockerForSentry) != 1) return fail(nullptr);
    if (g_MUTEX_MB_TO_MS_FILE.Open(names::kBlockerToSentryCacheFile) != 1)
        return fail("Could not open Malware Blocker cache file copy mutex!");
    if (g_blocker_to_sentry_channel.Open(names::kMalwareBlockerToSentry) != 1)
        return fail("Could not open g_hMalwareBlocker_SEM_W!");
    g_MalwareBlockerAccessible = 1;
    return 1;
}

void CloseMalwareBlockerInterface() {
    g_MUTEX_MalwareBlocker.Close();
    g_MUTEX_MB_TO_MS_FILE.Close();
    g_blocker_to_sentry_channel.Close();
}

int StartMalwareBlockerMonitoring(const kelvara::zezizav::ZezizavConfig& cfg) {
    if (OpenMalwareBlockerInterface() != 1) return 1;
    MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Connection to Malware Blocker successful!");
    MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Starting Malware Blocker watch thread...");
    if (!g_evtShutdownMalwareBlockerMonitor)
        g_evtShutdownMalwareBlockerMonitor = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    if (!g_evtShutdownMalwareBlockerMonitor) {
        MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Error creating g_evtShutdownMalwareBlockerMonitor event.");
        CloseMalwareBlockerInterface();
        g_MalwareBlockerAccessible = 0;
        g_attempt_blocker_connect = 0;
        return 2;
    }
    if (g_blockerWatchThread.joinable()) g_blockerWatchThread.join();  // an earlier, finished run
    g_stopBlockerWatch = false;
    g_blockerEnded = false;
    g_blockerWatchThread = std::thread(MalwareBlockerWatch, std::cref(cfg));
    while (!g_MalwareBlockerWatchThreadActive) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Malware Blocker watch thread started!");
    return 0;
}

void StopMalwareBlockerMonitoring() {
    MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Stopping Malware Blocker watch thread...");
    if (g_blockerWatchThread.joinable()) {
        g_stopBlockerWatch = true;
        plat::SetEvent(g_evtShutdownMalwareBlockerMonitor);
        g_blockerWatchThread.join();
        MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Malware Blocker watch thread stopped successfully!");
    } else {
        MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG,
              "No stop event triggered. Malware Blocker watch thread not running.");
    }
    CloseMalwareBlockerInterface();
    g_MalwareBlockerAccessible = 0;
    if (g_evtShutdownMalwareBlockerMonitor) {
        plat::CloseHandle(g_evtShutdownMalwareBlockerMonitor);
        g_evtShutdownMalwareBlockerMonitor = nullptr;
    }
    MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG,
          "Malware Blocker interface resources released successfully!");
}

int MBToMSCacheFileCpyExists(const kelvara::zezizav::ZezizavConfig& cfg) {
    return kelvara::lists::FileOpensReadWrite(cfg.blockerToSentryCacheCpyPath) ? 1 : 0;
}
int MSToBlockerCacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg) {
    return kelvara::lists::FileOpensReadWrite(cfg.sentryToBlockerCachePath) ? 1 : 0;
}
int MSToBlockerCacheFileCpyExists(const kelvara::zezizav::ZezizavConfig& cfg) {
    return kelvara::lists::FileOpensReadWrite(cfg.sentryToBlockerCacheCpyPath) ? 1 : 0;
}

bool HandleMalwareBlockerData(const std::string& record) {
    std::vector<std::string_view> f = kelvara::lists::SplitFields(record);
    f.resize(std::max<std::size_t>(f.size(), 4));
    const std::string item = std::string(f[1]) + "|" + std::string(f[2]) + "|" + std::string(f[3]);
    // The main loop frees the slot once per turn; a stop ends the wait.
    while (!g_blocker_to_main_channel.AcquireWriter(kWatchTurnMs)) {
        if (g_stopBlockerWatch || !g_blocker_to_main_channel.IsSet()) return false;
    }
    g_blocker_to_main_channel.Put(item, SlotWrite::Replace);
    MsLog(kSrc, "HandleMalwareBlockerData", QPX_LOG_DEBUG, "RAW BUF BEFORE MAIN %s", item.c_str());
    g_blocker_to_main_channel.ReleaseReader();
    return true;
}

bool TakeMalwareBlockerItem(std::string& item) {
    item.clear();
    if (!g_blocker_to_main_channel.TryTakeReader(0)) return false;
    item = g_blocker_to_main_channel.TakeText();
    g_blocker_to_main_channel.ReleaseWriter();
    return !item.empty();
}

namespace {

// While no Blocker reads the copy it would grow for ever: the oldest lines
// go first. Called under the cache file lock. The copy's line count is kept
// from one call to the next while nobody else changed the file, so a burst
// does not read it whole for every record; past the limit it is cut back
// once it is kBlockerCacheSlack lines over (exactly, with slack 0).
struct CopyCount {
    std::uint64_t size = 0;
    std::size_t lines = 0;
    bool known = false;
} g_copy_count;

std::uint64_t CopySize(const kelvara::zezizav::ZezizavConfig& cfg) {
    struct stat st {};
    return ::stat(cfg.sentryToBlockerCacheCpyPath.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                                            : 0;
}

void BoundBlockerCacheCopy(const kelvara::zezizav::ZezizavConfig& cfg, std::size_t slack) {
    const std::uint64_t size = CopySize(cfg);
    if (g_copy_count.known && g_copy_count.size == size && g_copy_count.lines <= kMaxBlockerCacheLines + slack) return;
    std::deque<std::string> lines;
    std::size_t dropped = 0;
    const bool read =
        kelvara::lists::ForEachFileLine(cfg.sentryToBlockerCacheCpyPath, SIZE_MAX, [&](std::string_view line) {
            lines.emplace_back(line);
            if (lines.size() > kMaxBlockerCacheLines) {
                lines.pop_front();
                ++dropped;
            }
            return true;
        });
    g_copy_count = {size, lines.size() + dropped, read};
    if (!read || dropped == 0 || dropped <= slack) return;
    const std::string tmp = cfg.sentryToBlockerCacheCpyPath + ".new";
    std::remove(tmp.c_str());
    if (!kelvara::lists::AppendLinesToFile(tmp, std::vector<std::string>(lines.begin(), lines.end())) ||
        std::rename(tmp.c_str(), cfg.sentryToBlockerCacheCpyPath.c_str()) != 0) {
        std::remove(tmp.c_str());
        MsLog(kSrc, "BoundBlockerCacheCopy", QPX_LOG_ERROR, "Could not shorten the Blocker cache file copy.");
        return;
    }
    g_copy_count = {CopySize(cfg), lines.size(), true};
    MsLog(kSrc, "BoundBlockerCacheCopy", QPX_LOG_ERROR,
          "Blocker cache file copy full: dropped the %zu oldest records.", dropped);
}

// Lines for the copy, appended to it directly (what a move of the cache
// file into it would leave), under the cache file lock.
void AppendToBlockerCacheCopy(const kelvara::zezizav::ZezizavConfig& cfg, const std::vector<std::string>& lines) {
    if (!LockSentryCacheFile()) {
        std::string buffer;
        for (const auto& l : lines) buffer += l + "END_MSG|";
        WriteMainBufferToBlockerCache(cfg, buffer);
        return;
    }
    MoveCacheIntoCopy(cfg.sentryToBlockerCachePath, cfg.sentryToBlockerCacheCpyPath);
    const std::uint64_t before = CopySize(cfg);
    const bool counted = g_copy_count.known && g_copy_count.size == before;
    if (kelvara::lists::AppendLinesToFile(cfg.sentryToBlockerCacheCpyPath, lines)) {
        if (counted) g_copy_count = {CopySize(cfg), g_copy_count.lines + lines.size(), true};
    } else {
        MsLog(kSrc, "WriteMainBufferToBlockerCache", QPX_LOG_ERROR, "Could not write the Blocker cache file.");
    }
    BoundBlockerCacheCopy(cfg, kBlockerCacheSlack);
    UnlockSentryCacheFile();
}

}  // namespace

bool AppendFromMainBufferToBlockerToCacheCpy(const kelvara::zezizav::ZezizavConfig& cfg) {
    MsLog(kSrc, "AppendFromMainBufferToBlockerToCacheCpy", QPX_LOG_DEBUG, "Inside AppendFromMainBufferToBlockerToCacheCpy");
    if (!LockSentryCacheFile()) return false;
    const bool moved = MoveCacheIntoCopy(cfg.sentryToBlockerCachePath, cfg.sentryToBlockerCacheCpyPath);
    if (moved) BoundBlockerCacheCopy(cfg, 0);
    UnlockSentryCacheFile();
    MsLog(kSrc, "AppendFromMainBufferToBlockerToCacheCpy", QPX_LOG_DEBUG, "Leaving AppendFromMainBufferToBlockerToCacheCpy");
    return moved;
}

void WriteMainBufferToBlockerCache(const kelvara::zezizav::ZezizavConfig& cfg, std::string& buffer) {
    MsLog(kSrc, "WriteMainBufferToBlockerCache", QPX_LOG_DEBUG, "Inside WriteMainBufferToBlockerCache");
    if (!kelvara::lists::AppendLinesToFile(cfg.sentryToBlockerCachePath, RecordsToCacheLines(buffer)))
        MsLog(kSrc, "WriteMainBufferToBlockerCache", QPX_LOG_ERROR, "Could not write the Blocker cache file.");
    buffer.clear();
    MsLog(kSrc, "WriteMainBufferToBlockerCache", QPX_LOG_DEBUG, "Leaving WriteMainBufferToBlockerCache");
}

void SendRecordsToBlocker(const kelvara::zezizav::ZezizavConfig& cfg, const std::vector<BlockerRecord>& records) {
    // Records that found the slot taken, appended to the copy together (one
    // append for a whole batch), and always before a later record takes the
    // slot, so the Blocker sees them in order.
    std::vector<std::string> cached;
    auto flushCached = [&] {
        if (cached.empty()) return;
        MsLog(kSrc, "SendRecordToBlocker", QPX_LOG_DEBUG, "Data sent to Exe Blocker cache file.");
        AppendToBlockerCacheCopy(cfg, cached);
        cached.clear();
    };
    for (const BlockerRecord& r : records) {
        std::string record = "1|" + r.path + "|" + r.checksum + "|";
        if (g_to_blocker_channel.AcquireWriter(0)) {
            flushCached();
            // Lines still waiting in the cache go first, so the Blocker sees the
            // records in order.
            if (MSToBlockerCacheFileExists(cfg)) AppendFromMainBufferToBlockerToCacheCpy(cfg);
            g_to_blocker_channel.Put(record, SlotWrite::Replace);
            MsLog(kSrc, "SendRecordToBlocker", QPX_LOG_DEBUG, "Data sent to Exe Blocker buffer (Before).");
            g_to_blocker_channel.ReleaseReader();
            continue;
        }
        for (std::string& line : RecordsToCacheLines(record + "END_MSG|")) cached.push_back(std::move(line));
    }
    flushCached();
}

void SendRecordToBlocker(const kelvara::zezizav::ZezizavConfig& cfg, const std::string& path,
                         const std::string& checksum) {
    SendRecordsToBlocker(cfg, {BlockerRecord{path, checksum}});
}

void BoundBlockerCacheCopyAtStop(const kelvara::zezizav::ZezizavConfig& cfg) {
    if (!LockSentryCacheFile()) return;
    g_copy_count.known = false;
    BoundBlockerCacheCopy(cfg, 0);
    UnlockSentryCacheFile();
}

void SendBlockerGUIData(const std::string& message) {
    if (!g_MalwareBlockerAccessible) return;
    MsLog(kSrc, "SendBlockerGUIData", QPX_LOG_DEBUG, "inMessage: %s", message.c_str());
    const ChannelResult r = g_blocker_relay_mailbox.Append(message, kComponentToDesktopWaitMs);
    if (r == ChannelResult::Busy)
        MsLog(kSrc, "SendBlockerGUIData", QPX_LOG_DEBUG, "Blocker too busy to communicate!");
    else if (r == ChannelResult::Done)
        MsLog(kSrc, "SendBlockerGUIData", QPX_LOG_DEBUG, "Command sent to Blocker: %s",
              g_blocker_relay_mailbox.memory().Text().c_str());
}
