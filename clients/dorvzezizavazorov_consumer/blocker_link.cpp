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

using namespace kelvara;

namespace {

constexpr const char* kSrc = "blocker_link";
constexpr plat::DWORD kWatchTurnMs = 100;
constexpr std::size_t kMaxBlockerCacheLines = 5000;
constexpr std::size_t kBlockerCacheSlack = 500;

// The Blocker writes its cache copy only while it delivers: it merges its
// cache into the copy before it puts a record into the slot, or right after
// it found the slot still holding one. So the copy is looked at when the
// thread starts, after each record the slot brought, and at every turn for
// this long after one (a merge waits at most kCacheFileMutexWaitMs for the
// cache-file mutex); at rest the thread sleeps until the slot, the Blocker's
// end (seen by the main loop) or a stop wakes it.
constexpr std::uint64_t kCopyLookAfterSlotMs = 2 * kCacheFileMutexWaitMs;

std::uint64_t CopySize(const kelvara::zezizav::ZezizavConfig& cfg) {
    struct stat st {};
    return ::stat(cfg.sentryToBlockerCacheCpyPath.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                                            : 0;
}

}  // namespace

// Reads up to three lines of the Blocker's cache copy under its mutex; the
// lines are handed over after the mutex is given back, so the Blocker never
// waits on the sentry's main loop.
void BlockerLink::ReadCacheCopy(std::uint64_t& offset) {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    if (!MBToMSCacheFileCpyExists(cfg)) return;
    const bool guarded = cacheFile_.IsSet();
    if (guarded && !cacheFile_.Take(kCacheFileMutexWaitMs)) return;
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
    if (guarded) cacheFile_.Release();
    for (const std::string& line : lines) {
        if (!HandleData(line)) return;
    }
}

// The Blocker's presence is looked at by the main loop at its turn (a wait
// on a mutex among other objects would poll it); the look and the watch's
// close of the Blocker's objects exclude each other.

void BlockerLink::Gone() {
    MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG,
          "Malware Blocker no longer active! Monitoring for Malware Blocker output stopped.");
    std::lock_guard<std::mutex> hold(presenceLock_);
    accessible_ = 0;
    CloseInterface();
}

// One wait: for the slot only when `slot` (the copy is read first), with a
// turn's time-out while `turn`.
BlockerLink::Woken BlockerLink::WaitForBlocker(bool slot, bool turn) {
    plat::Handle handles[2] = {stopEvent_, toSentry_.readerHandle()};
    const plat::DWORD r =
        plat::WaitForMultipleObjects(slot ? 2 : 1, handles, plat::FALSE, turn ? kWatchTurnMs : plat::INFINITE);
    switch (r) {
        case plat::WAIT_OBJECT_0:
            if (!watch_.running()) return Woken::Stop;
            return ended_.exchange(false) ? Woken::BlockerGone : Woken::Turn;
        case plat::WAIT_OBJECT_0 + 1: return Woken::Slot;
        case plat::WAIT_TIMEOUT: return Woken::Turn;
        default:
            // A handle that went bad: look again after a turn.
            plat::WaitForSingleObject(stopEvent_, kWatchTurnMs);
            return Woken::Turn;
    }
}

// Runs while the Blocker is linked; once it has ended (and its cache copy was
// read to the end) the thread ends, and brandel's main loop looks for the
// Blocker again at its own turn.
void BlockerLink::Watch() {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    watchActive_ = 1;
    std::uint64_t offset = 0;
    bool slotHeld = false;        // the reader semaphore is ours; its text waits for the copy
    std::uint64_t lookUntil = 0;  // look at the copy every turn until then
    while (!!watch_.running()) {
        ReadCacheCopy(offset);
        const bool copyOpen = offset != 0 || MBToMSCacheFileCpyExists(cfg);
        if (slotHeld && !copyOpen) {
            // The copy's older records first, then the slot's.
            const std::string text = toSentry_.TakeText();
            if (!text.empty()) HandleData(text);
            toSentry_.ReleaseWriter();
            slotHeld = false;
            lookUntil = plat::GetTickCount64() + kCopyLookAfterSlotMs;
            continue;
        }
        if (!accessible_) {
            if (!copyOpen) break;
            plat::WaitForSingleObject(stopEvent_, kWatchTurnMs);
            continue;
        }
        const bool turn = copyOpen || plat::GetTickCount64() < lookUntil;
        switch (WaitForBlocker(!slotHeld && !copyOpen, turn)) {
            case Woken::Stop: break;
            case Woken::Slot: slotHeld = true; break;
            case Woken::BlockerGone:
                Gone();
                break;
            case Woken::Turn: break;
        }
    }
    if (slotHeld) toSentry_.ReleaseWriter();
    if (!accessible_ && !!watch_.running()) {
        MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG, "Malware Blocker gone: brandel looks for it again.");
        attemptConnect_ = 1;
    }
    MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG, "Malware Blocker watch thread stopped!");
    watchActive_ = 0;
}

bool BlockerLink::LockSentryCacheFile() {
    return !links_.toBlockerCacheFile.IsSet() || links_.toBlockerCacheFile.Take(kCacheFileMutexWaitMs);
}

void BlockerLink::UnlockSentryCacheFile() {
    if (links_.toBlockerCacheFile.IsSet()) links_.toBlockerCacheFile.Release();
}

void BlockerLink::CheckPresence() {
    if (!watchActive_ || !accessible_) return;
    std::lock_guard<std::mutex> hold(presenceLock_);
    if (!accessible_ || !presence_.IsSet()) return;
    if (presence_.OwnerRunning(PresenceRule::Desktop) != 0) return;
    ended_ = true;
    plat::SetEvent(stopEvent_);
}

int BlockerLink::OpenInterface() {
    auto fail = [this](const char* text) {
        if (text) MsLog(kSrc, "OpenMalwareBlockerInterface", QPX_LOG_DEBUG, "%s", text);
        CloseInterface();
        accessible_ = 0;
        return 0;
    };
    if (presence_.Open(names::kMalwareBlockerForSentry) != 1) return fail(nullptr);
    if (cacheFile_.Open(names::kBlockerToSentryCacheFile) != 1)
        return fail("Could not open Malware Blocker cache file copy mutex!");
    if (toSentry_.Open(names::kMalwareBlockerToSentry) != 1)
        return fail("Could not open g_hMalwareBlocker_SEM_W!");
    accessible_ = 1;
    return 1;
}

void BlockerLink::CloseInterface() {
    presence_.Close();
    cacheFile_.Close();
    toSentry_.Close();
}

int BlockerLink::StartIfIdle() {
    if (watchActive_) return -1;
    const int started = Start();
    if (started != 2) monitorStarted_ = true;
    return started;
}

void BlockerLink::StopIfStarted() {
    if (!monitorStarted_) return;
    Stop();
    monitorStarted_ = false;
}

int BlockerLink::Start() {
    if (OpenInterface() != 1) return 1;
    MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Connection to Malware Blocker successful!");
    MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Starting Malware Blocker watch thread...");
    if (!stopEvent_) stopEvent_ = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    if (!stopEvent_) {
        MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Error creating g_evtShutdownMalwareBlockerMonitor event.");
        CloseInterface();
        accessible_ = 0;
        attemptConnect_ = 0;
        return 2;
    }
    if (watch_.started())
        watch_.Stop();  // an earlier, finished run
    else
        watch_.SetWakeHook([this] {
            if (stopEvent_) plat::SetEvent(stopEvent_);
        });
    ended_ = false;
    if (!watch_.Start("sentry-blocker", [this] { Watch(); })) {
        MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Error starting the Malware Blocker watch thread.");
        CloseInterface();
        accessible_ = 0;
        attemptConnect_ = 0;
        return 2;
    }
    while (!watchActive_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Malware Blocker watch thread started!");
    return 0;
}

void BlockerLink::Stop() {
    MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Stopping Malware Blocker watch thread...");
    if (watch_.started()) {
        watch_.Stop();
        MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Malware Blocker watch thread stopped successfully!");
    } else {
        MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG,
              "No stop event triggered. Malware Blocker watch thread not running.");
    }
    CloseInterface();
    accessible_ = 0;
    if (stopEvent_) {
        plat::CloseHandle(stopEvent_);
        stopEvent_ = nullptr;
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

bool BlockerLink::HandleData(const std::string& record) {
    std::vector<std::string_view> f = kelvara::lists::SplitFields(record);
    f.resize(std::max<std::size_t>(f.size(), 4));
    const std::string item = std::string(f[1]) + "|" + std::string(f[2]) + "|" + std::string(f[3]);
    // The main loop frees the slot once per turn; a stop ends the wait.
    while (!links_.toMain.AcquireWriter(kWatchTurnMs)) {
        if (!watch_.running() || !links_.toMain.IsSet()) return false;
    }
    links_.toMain.Put(item, SlotWrite::Replace);
    MsLog(kSrc, "HandleMalwareBlockerData", QPX_LOG_DEBUG, "RAW BUF BEFORE MAIN %s", item.c_str());
    links_.toMain.ReleaseReader();
    return true;
}

bool BlockerLink::TakeItem(std::string& item) {
    item.clear();
    if (!links_.toMain.TryTakeReader(0)) return false;
    item = links_.toMain.TakeText();
    links_.toMain.ReleaseWriter();
    return !item.empty();
}

// While no Blocker reads the copy it would grow for ever: the oldest lines
// go first. Called under the cache file lock. The copy's line count is kept
// from one call to the next while nobody else changed the file, so a burst
// does not read it whole for every record; past the limit it is cut back
// once it is kBlockerCacheSlack lines over (exactly, with slack 0).
void BlockerLink::BoundCacheCopy(std::size_t slack) {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    const std::uint64_t size = CopySize(cfg);
    if (copyCount_.known && copyCount_.size == size &&
        copyCount_.lines <= kMaxBlockerCacheLines + slack)
        return;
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
    copyCount_ = {size, lines.size() + dropped, read};
    if (!read || dropped == 0 || dropped <= slack) return;
    const std::string tmp = cfg.sentryToBlockerCacheCpyPath + ".new";
    std::remove(tmp.c_str());
    if (!kelvara::lists::AppendLinesToFile(tmp, std::vector<std::string>(lines.begin(), lines.end())) ||
        std::rename(tmp.c_str(), cfg.sentryToBlockerCacheCpyPath.c_str()) != 0) {
        std::remove(tmp.c_str());
        MsLog(kSrc, "BoundBlockerCacheCopy", QPX_LOG_ERROR, "Could not shorten the Blocker cache file copy.");
        return;
    }
    copyCount_ = {CopySize(cfg), lines.size(), true};
    MsLog(kSrc, "BoundBlockerCacheCopy", QPX_LOG_ERROR,
          "Blocker cache file copy full: dropped the %zu oldest records.", dropped);
}

// Lines for the copy, appended to it directly (what a move of the cache
// file into it would leave), under the cache file lock.
void BlockerLink::AppendToCacheCopy(const std::vector<std::string>& lines) {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    if (!LockSentryCacheFile()) {
        std::string buffer;
        for (const auto& l : lines) buffer += l + "END_MSG|";
        WriteMainBufferToBlockerCache(cfg, buffer);
        return;
    }
    MoveCacheIntoCopy(cfg.sentryToBlockerCachePath, cfg.sentryToBlockerCacheCpyPath);
    const std::uint64_t before = CopySize(cfg);
    const bool counted = copyCount_.known && copyCount_.size == before;
    if (kelvara::lists::AppendLinesToFile(cfg.sentryToBlockerCacheCpyPath, lines)) {
        if (counted) copyCount_ = {CopySize(cfg), copyCount_.lines + lines.size(), true};
    } else {
        MsLog(kSrc, "WriteMainBufferToBlockerCache", QPX_LOG_ERROR, "Could not write the Blocker cache file.");
    }
    BoundCacheCopy(kBlockerCacheSlack);
    UnlockSentryCacheFile();
}

bool BlockerLink::AppendFromMainBufferToCacheCopy() {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    MsLog(kSrc, "AppendFromMainBufferToBlockerToCacheCpy", QPX_LOG_DEBUG, "Inside AppendFromMainBufferToBlockerToCacheCpy");
    if (!LockSentryCacheFile()) return false;
    const bool moved = MoveCacheIntoCopy(cfg.sentryToBlockerCachePath, cfg.sentryToBlockerCacheCpyPath);
    if (moved) BoundCacheCopy(0);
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

void BlockerLink::SendRecords(const std::vector<BlockerRecord>& records) {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    // Records that found the slot taken, appended to the copy together (one
    // append for a whole batch), and always before a later record takes the
    // slot, so the Blocker sees them in order.
    std::vector<std::string> cached;
    auto flushCached = [&] {
        if (cached.empty()) return;
        MsLog(kSrc, "SendRecordToBlocker", QPX_LOG_DEBUG, "Data sent to Exe Blocker cache file.");
        AppendToCacheCopy(cached);
        cached.clear();
    };
    for (const BlockerRecord& r : records) {
        std::string record = "1|" + r.path + "|" + r.checksum + "|";
        if (links_.toBlocker.AcquireWriter(0)) {
            flushCached();
            // Lines still waiting in the cache go first, so the Blocker sees the
            // records in order.
            if (MSToBlockerCacheFileExists(cfg)) AppendFromMainBufferToCacheCopy();
            links_.toBlocker.Put(record, SlotWrite::Replace);
            MsLog(kSrc, "SendRecordToBlocker", QPX_LOG_DEBUG, "Data sent to Exe Blocker buffer (Before).");
            links_.toBlocker.ReleaseReader();
            continue;
        }
        for (std::string& line : RecordsToCacheLines(record + "END_MSG|")) cached.push_back(std::move(line));
    }
    flushCached();
}

void BlockerLink::SendRecord(const std::string& path, const std::string& checksum) {
    SendRecords({BlockerRecord{path, checksum}});
}

void BlockerLink::BoundCacheCopyAtStop() {
    if (!LockSentryCacheFile()) return;
    copyCount_.known = false;
    BoundCacheCopy(0);
    UnlockSentryCacheFile();
}

void BlockerLink::SendDesktopData(const std::string& message) {
    if (!accessible_) return;
    MsLog(kSrc, "SendBlockerGUIData", QPX_LOG_DEBUG, "inMessage: %s", message.c_str());
    const ChannelResult r = links_.relayToBlocker.Append(message, kComponentToDesktopWaitMs);
    if (r == ChannelResult::Busy)
        MsLog(kSrc, "SendBlockerGUIData", QPX_LOG_DEBUG, "Blocker too busy to communicate!");
    else if (r == ChannelResult::Done)
        MsLog(kSrc, "SendBlockerGUIData", QPX_LOG_DEBUG, "Command sent to Blocker: %s",
              links_.relayToBlocker.memory().Text().c_str());
}
