#include "clients/dorvzezizavazorov_consumer/blocker_link.h"

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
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

// Reads up to three lines of the Blocker's cache copy under its mutex; the
// lines are handed over after the mutex is given back, so the Blocker never
// waits on the sentry's main loop.
void ReadBlockerCacheCopy(SentryContext& ctx, std::uint64_t& offset) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!MBToMSCacheFileCpyExists(cfg)) return;
    const bool guarded = ctx.blocker.cacheFile.IsSet();
    if (guarded && !ctx.blocker.cacheFile.Take(kCacheFileMutexWaitMs)) return;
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
    if (guarded) ctx.blocker.cacheFile.Release();
    for (const std::string& line : lines) {
        if (!HandleMalwareBlockerData(ctx, line)) return;
    }
}

// The Blocker's presence is looked at by the main loop at its turn (a wait
// on a mutex among other objects would poll it); the look and the watch's
// close of the Blocker's objects exclude each other.

void BlockerGone(SentryContext& ctx) {
    MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG,
          "Malware Blocker no longer active! Monitoring for Malware Blocker output stopped.");
    std::lock_guard<std::mutex> hold(ctx.blocker.presenceLock);
    ctx.blocker.accessible = 0;
    CloseMalwareBlockerInterface(ctx);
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
Woken WaitForBlocker(SentryContext& ctx, bool slot, bool turn) {
    plat::Handle handles[2] = {ctx.blocker.stopEvent, ctx.blocker.toSentry.readerHandle()};
    const plat::DWORD r =
        plat::WaitForMultipleObjects(slot ? 2 : 1, handles, plat::FALSE, turn ? kWatchTurnMs : plat::INFINITE);
    switch (r) {
        case plat::WAIT_OBJECT_0:
            if (!ctx.blocker.watch.running()) return Woken::Stop;
            return ctx.blocker.ended.exchange(false) ? Woken::BlockerGone : Woken::Turn;
        case plat::WAIT_OBJECT_0 + 1: return Woken::Slot;
        case plat::WAIT_TIMEOUT: return Woken::Turn;
        default:
            // A handle that went bad: look again after a turn.
            plat::WaitForSingleObject(ctx.blocker.stopEvent, kWatchTurnMs);
            return Woken::Turn;
    }
}

// Runs while the Blocker is linked; once it has ended (and its cache copy was
// read to the end) the thread ends, and brandel's main loop looks for the
// Blocker again at its own turn.
void MalwareBlockerWatch(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    ctx.blocker.watchActive = 1;
    std::uint64_t offset = 0;
    bool slotHeld = false;        // the reader semaphore is ours; its text waits for the copy
    std::uint64_t lookUntil = 0;  // look at the copy every turn until then
    while (!!ctx.blocker.watch.running()) {
        ReadBlockerCacheCopy(ctx, offset);
        const bool copyOpen = offset != 0 || MBToMSCacheFileCpyExists(cfg);
        if (slotHeld && !copyOpen) {
            // The copy's older records first, then the slot's.
            const std::string text = ctx.blocker.toSentry.TakeText();
            if (!text.empty()) HandleMalwareBlockerData(ctx, text);
            ctx.blocker.toSentry.ReleaseWriter();
            slotHeld = false;
            lookUntil = plat::GetTickCount64() + kCopyLookAfterSlotMs;
            continue;
        }
        if (!ctx.blocker.accessible) {
            if (!copyOpen) break;
            plat::WaitForSingleObject(ctx.blocker.stopEvent, kWatchTurnMs);
            continue;
        }
        const bool turn = copyOpen || plat::GetTickCount64() < lookUntil;
        switch (WaitForBlocker(ctx, !slotHeld && !copyOpen, turn)) {
            case Woken::Stop: break;
            case Woken::Slot: slotHeld = true; break;
            case Woken::BlockerGone:
                BlockerGone(ctx);
                break;
            case Woken::Turn: break;
        }
    }
    if (slotHeld) ctx.blocker.toSentry.ReleaseWriter();
    if (!ctx.blocker.accessible && !!ctx.blocker.watch.running()) {
        MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG, "Malware Blocker gone: brandel looks for it again.");
        ctx.blocker.attemptConnect = 1;
    }
    MsLog(kSrc, "MalwareBlockerWatch", QPX_LOG_DEBUG, "Malware Blocker watch thread stopped!");
    ctx.blocker.watchActive = 0;
}

bool LockSentryCacheFile(SentryContext& ctx) {
    return !ctx.objects.toBlockerCacheFile.IsSet() || ctx.objects.toBlockerCacheFile.Take(kCacheFileMutexWaitMs);
}

void UnlockSentryCacheFile(SentryContext& ctx) {
    if (ctx.objects.toBlockerCacheFile.IsSet()) ctx.objects.toBlockerCacheFile.Release();
}

}  // namespace

void CheckMalwareBlockerPresence(SentryContext& ctx) {
    if (!ctx.blocker.watchActive || !ctx.blocker.accessible) return;
    std::lock_guard<std::mutex> hold(ctx.blocker.presenceLock);
    if (!ctx.blocker.accessible || !ctx.blocker.presence.IsSet()) return;
    if (ctx.blocker.presence.OwnerRunning(PresenceRule::Desktop) != 0) return;
    ctx.blocker.ended = true;
    plat::SetEvent(ctx.blocker.stopEvent);
}

int OpenMalwareBlockerInterface(SentryContext& ctx) {
    auto fail = [&ctx](const char* text) {
        if (text) MsLog(kSrc, "OpenMalwareBlockerInterface", QPX_LOG_DEBUG, "%s", text);
        CloseMalwareBlockerInterface(ctx);
        ctx.blocker.accessible = 0;
        return 0;
    };
    if (ctx.blocker.presence.Open(names::kMalwareBlockerForSentry) != 1) return fail(nullptr);
    if (ctx.blocker.cacheFile.Open(names::kBlockerToSentryCacheFile) != 1)
        return fail("Could not open Malware Blocker cache file copy mutex!");
    if (ctx.blocker.toSentry.Open(names::kMalwareBlockerToSentry) != 1)
        return fail("Could not open g_hMalwareBlocker_SEM_W!");
    ctx.blocker.accessible = 1;
    return 1;
}

void CloseMalwareBlockerInterface(SentryContext& ctx) {
    ctx.blocker.presence.Close();
    ctx.blocker.cacheFile.Close();
    ctx.blocker.toSentry.Close();
}

int StartMalwareBlockerMonitoring(SentryContext& ctx) {
    if (OpenMalwareBlockerInterface(ctx) != 1) return 1;
    MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Connection to Malware Blocker successful!");
    MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Starting Malware Blocker watch thread...");
    if (!ctx.blocker.stopEvent) ctx.blocker.stopEvent = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    if (!ctx.blocker.stopEvent) {
        MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Error creating g_evtShutdownMalwareBlockerMonitor event.");
        CloseMalwareBlockerInterface(ctx);
        ctx.blocker.accessible = 0;
        ctx.blocker.attemptConnect = 0;
        return 2;
    }
    kelvara::zezizav::BlockerState& blocker = ctx.blocker;
    if (blocker.watch.started())
        blocker.watch.Stop();  // an earlier, finished run
    else
        blocker.watch.SetWakeHook([&blocker] {
            if (blocker.stopEvent) plat::SetEvent(blocker.stopEvent);
        });
    ctx.blocker.ended = false;
    if (!blocker.watch.Start("sentry-blocker", [&ctx] { MalwareBlockerWatch(ctx); })) {
        MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Error starting the Malware Blocker watch thread.");
        CloseMalwareBlockerInterface(ctx);
        ctx.blocker.accessible = 0;
        ctx.blocker.attemptConnect = 0;
        return 2;
    }
    while (!ctx.blocker.watchActive) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MsLog(kSrc, "StartMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Malware Blocker watch thread started!");
    return 0;
}

void StopMalwareBlockerMonitoring(SentryContext& ctx) {
    MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Stopping Malware Blocker watch thread...");
    if (ctx.blocker.watch.started()) {
        ctx.blocker.watch.Stop();
        MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG, "Malware Blocker watch thread stopped successfully!");
    } else {
        MsLog(kSrc, "StopMalwareBlockerMonitoring", QPX_LOG_DEBUG,
              "No stop event triggered. Malware Blocker watch thread not running.");
    }
    CloseMalwareBlockerInterface(ctx);
    ctx.blocker.accessible = 0;
    if (ctx.blocker.stopEvent) {
        plat::CloseHandle(ctx.blocker.stopEvent);
        ctx.blocker.stopEvent = nullptr;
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

bool HandleMalwareBlockerData(SentryContext& ctx, const std::string& record) {
    std::vector<std::string_view> f = kelvara::lists::SplitFields(record);
    f.resize(std::max<std::size_t>(f.size(), 4));
    const std::string item = std::string(f[1]) + "|" + std::string(f[2]) + "|" + std::string(f[3]);
    // The main loop frees the slot once per turn; a stop ends the wait.
    while (!ctx.objects.blockerToMain.AcquireWriter(kWatchTurnMs)) {
        if (!ctx.blocker.watch.running() || !ctx.objects.blockerToMain.IsSet()) return false;
    }
    ctx.objects.blockerToMain.Put(item, SlotWrite::Replace);
    MsLog(kSrc, "HandleMalwareBlockerData", QPX_LOG_DEBUG, "RAW BUF BEFORE MAIN %s", item.c_str());
    ctx.objects.blockerToMain.ReleaseReader();
    return true;
}

bool TakeMalwareBlockerItem(SentryContext& ctx, std::string& item) {
    item.clear();
    if (!ctx.objects.blockerToMain.TryTakeReader(0)) return false;
    item = ctx.objects.blockerToMain.TakeText();
    ctx.objects.blockerToMain.ReleaseWriter();
    return !item.empty();
}

namespace {

// While no Blocker reads the copy it would grow for ever: the oldest lines
// go first. Called under the cache file lock. The copy's line count is kept
// from one call to the next while nobody else changed the file, so a burst
// does not read it whole for every record; past the limit it is cut back
// once it is kBlockerCacheSlack lines over (exactly, with slack 0).

std::uint64_t CopySize(const kelvara::zezizav::ZezizavConfig& cfg) {
    struct stat st {};
    return ::stat(cfg.sentryToBlockerCacheCpyPath.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                                            : 0;
}

void BoundBlockerCacheCopy(SentryContext& ctx, std::size_t slack) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    const std::uint64_t size = CopySize(cfg);
    if (ctx.blocker.copyCount.known && ctx.blocker.copyCount.size == size &&
        ctx.blocker.copyCount.lines <= kMaxBlockerCacheLines + slack)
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
    ctx.blocker.copyCount = {size, lines.size() + dropped, read};
    if (!read || dropped == 0 || dropped <= slack) return;
    const std::string tmp = cfg.sentryToBlockerCacheCpyPath + ".new";
    std::remove(tmp.c_str());
    if (!kelvara::lists::AppendLinesToFile(tmp, std::vector<std::string>(lines.begin(), lines.end())) ||
        std::rename(tmp.c_str(), cfg.sentryToBlockerCacheCpyPath.c_str()) != 0) {
        std::remove(tmp.c_str());
        MsLog(kSrc, "BoundBlockerCacheCopy", QPX_LOG_ERROR, "Could not shorten the Blocker cache file copy.");
        return;
    }
    ctx.blocker.copyCount = {CopySize(cfg), lines.size(), true};
    MsLog(kSrc, "BoundBlockerCacheCopy", QPX_LOG_ERROR,
          "Blocker cache file copy full: dropped the %zu oldest records.", dropped);
}

// Lines for the copy, appended to it directly (what a move of the cache
// file into it would leave), under the cache file lock.
void AppendToBlockerCacheCopy(SentryContext& ctx, const std::vector<std::string>& lines) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!LockSentryCacheFile(ctx)) {
        std::string buffer;
        for (const auto& l : lines) buffer += l + "END_MSG|";
        WriteMainBufferToBlockerCache(cfg, buffer);
        return;
    }
    MoveCacheIntoCopy(cfg.sentryToBlockerCachePath, cfg.sentryToBlockerCacheCpyPath);
    const std::uint64_t before = CopySize(cfg);
    const bool counted = ctx.blocker.copyCount.known && ctx.blocker.copyCount.size == before;
    if (kelvara::lists::AppendLinesToFile(cfg.sentryToBlockerCacheCpyPath, lines)) {
        if (counted) ctx.blocker.copyCount = {CopySize(cfg), ctx.blocker.copyCount.lines + lines.size(), true};
    } else {
        MsLog(kSrc, "WriteMainBufferToBlockerCache", QPX_LOG_ERROR, "Could not write the Blocker cache file.");
    }
    BoundBlockerCacheCopy(ctx, kBlockerCacheSlack);
    UnlockSentryCacheFile(ctx);
}

}  // namespace

bool AppendFromMainBufferToBlockerToCacheCpy(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    MsLog(kSrc, "AppendFromMainBufferToBlockerToCacheCpy", QPX_LOG_DEBUG, "Inside AppendFromMainBufferToBlockerToCacheCpy");
    if (!LockSentryCacheFile(ctx)) return false;
    const bool moved = MoveCacheIntoCopy(cfg.sentryToBlockerCachePath, cfg.sentryToBlockerCacheCpyPath);
    if (moved) BoundBlockerCacheCopy(ctx, 0);
    UnlockSentryCacheFile(ctx);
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

void SendRecordsToBlocker(SentryContext& ctx, const std::vector<BlockerRecord>& records) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    // Records that found the slot taken, appended to the copy together (one
    // append for a whole batch), and always before a later record takes the
    // slot, so the Blocker sees them in order.
    std::vector<std::string> cached;
    auto flushCached = [&] {
        if (cached.empty()) return;
        MsLog(kSrc, "SendRecordToBlocker", QPX_LOG_DEBUG, "Data sent to Exe Blocker cache file.");
        AppendToBlockerCacheCopy(ctx, cached);
        cached.clear();
    };
    for (const BlockerRecord& r : records) {
        std::string record = "1|" + r.path + "|" + r.checksum + "|";
        if (ctx.objects.toBlocker.AcquireWriter(0)) {
            flushCached();
            // Lines still waiting in the cache go first, so the Blocker sees the
            // records in order.
            if (MSToBlockerCacheFileExists(cfg)) AppendFromMainBufferToBlockerToCacheCpy(ctx);
            ctx.objects.toBlocker.Put(record, SlotWrite::Replace);
            MsLog(kSrc, "SendRecordToBlocker", QPX_LOG_DEBUG, "Data sent to Exe Blocker buffer (Before).");
            ctx.objects.toBlocker.ReleaseReader();
            continue;
        }
        for (std::string& line : RecordsToCacheLines(record + "END_MSG|")) cached.push_back(std::move(line));
    }
    flushCached();
}

void SendRecordToBlocker(SentryContext& ctx, const std::string& path, const std::string& checksum) {
    SendRecordsToBlocker(ctx, {BlockerRecord{path, checksum}});
}

void BoundBlockerCacheCopyAtStop(SentryContext& ctx) {
    if (!LockSentryCacheFile(ctx)) return;
    ctx.blocker.copyCount.known = false;
    BoundBlockerCacheCopy(ctx, 0);
    UnlockSentryCacheFile(ctx);
}

void SendBlockerGUIData(SentryContext& ctx, const std::string& message) {
    if (!ctx.blocker.accessible) return;
    MsLog(kSrc, "SendBlockerGUIData", QPX_LOG_DEBUG, "inMessage: %s", message.c_str());
    const ChannelResult r = ctx.objects.relayToBlocker.Append(message, kComponentToDesktopWaitMs);
    if (r == ChannelResult::Busy)
        MsLog(kSrc, "SendBlockerGUIData", QPX_LOG_DEBUG, "Blocker too busy to communicate!");
    else if (r == ChannelResult::Done)
        MsLog(kSrc, "SendBlockerGUIData", QPX_LOG_DEBUG, "Command sent to Blocker: %s",
              ctx.objects.relayToBlocker.memory().Text().c_str());
}
