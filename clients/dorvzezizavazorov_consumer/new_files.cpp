#include "clients/dorvzezizavazorov_consumer/new_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "quarantine/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/path_tests.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/updaters.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "support/worker_thread.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "lists/list_files.h"
#include "platform/file_use.h"
#include "support/sha.h"
#include "support/Shautil.h"
#include "support/record_path.h"

namespace {

constexpr const char* kSrc = "new_files";
constexpr int kWatchCacheLinesPerTurn = 60;

constexpr plat::DWORD kIdleTurnMs = 200;
// With nothing left over the stage waits for a wake-up (a put, a watch
// thread's cache); this covers work that became takeable without one, such
// as batches held back until the lists were loaded.
constexpr plat::DWORD kRestingWaitMs = 1000;

// Seen files that need no decision, noted in the journal with the hand-off.

// Records that did not fit the queue, as "fts|path|checksum|" lines.
void WriteMainBufferToChecksumThreadToCache(SentryContext& ctx, const std::vector<FileItem>& work) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    std::vector<std::string> lines;
    lines.reserve(work.size());
    for (const FileItem& f : work) lines.push_back(f.fts + "|" + kelvara::EncodeRecordPath(f.path) + "|" + f.checksum + "|");
    if (!kelvara::lists::AppendLinesToFile(cfg.mainToChksmThreadBuffOverflowPath, lines))
        MsLog(kSrc, "WriteMainBufferToChecksumThreadToCache", QPX_LOG_ERROR,
              "Could not write main -> checksum wait thread cache file.");
}

void MergeMainToChecksumCache(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!MsFileExists(cfg.mainToChksmThreadBuffOverflowPath)) return;
    CacheLock hold(ctx.objects.mainToChecksumCacheCopy);
    const bool moved = MoveCacheIntoCopy(cfg.mainToChksmThreadBuffOverflowPath,
                                         cfg.mainToChksmThreadBuffOverflowCpyPath);
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "rename_result is [%d]", moved ? 0 : -1);
}

}  // namespace

// The checksum of a file that passed the executable test, or a place in the
// file error queue.
// Large files are hashed aside, on a thread of their own, so that one of them
// (a sparse file of many gigabytes, say) never holds up the files behind it.
// A file that someone holds open for writing is not read: the look counts
// as unstable at once. A read is stable when the content did not change while
// it ran (the same size and modification time after it as before it); a
// change of status alone (mode, links) is no change of content. After a few
// unstable looks the file is decided on the bytes read, so no one keeps a
// large file unjudged by touching it or holding it open; the file then goes
// to the main loop with that checksum, past the checksum wait thread, marked
// unsettled. An unstable file is looked at again a second later, behind the
// others, and the lane takes the files of another owner than the one it just
// read first: one user's held files never hold up another's.
class LargeFileLane : public kelvara::AsideQueue<FileItem> {
public:
    explicit LargeFileLane(SentryContext& ctx) : ctx_(ctx) {}
    ~LargeFileLane() override { Stop(); }

    bool Start() {
        return AsideThread::Start("sentry-bighash", [this] { Run(); });
    }

    // Looks at one file that may be unstable before it is decided anyway.
    static constexpr int kUnstableReads = 5;

    // A file of `owner` to hash.
    void Add(FileItem item, uid_t owner) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (looked_.size() >= 4096 && !looked_.count(item.path)) looked_.clear();
            looked_[item.path].owner = owner;
        }
        AsideQueue::Add(std::move(item));
    }

private:
    using Clock = std::chrono::steady_clock;
    // A file the lane looked at before, under lock_.
    struct Looked {
        int unstable = 0;
        Clock::time_point next{};
        uid_t owner = 0;
    };

    // The next file to look at (under lock_): the first whose pause is over,
    // of another owner than the last file read when there is one.
    std::optional<FileItem> PickLocked(Clock::time_point now, Clock::time_point* earliest) {
        auto chosen = waiting_.end();
        *earliest = Clock::time_point::max();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            const auto seen = looked_.find(it->path);
            if (seen != looked_.end() && seen->second.next > now) {
                *earliest = std::min(*earliest, seen->second.next);
                continue;
            }
            const bool otherOwner = !lastOwner_ || seen == looked_.end() || seen->second.owner != *lastOwner_;
            if (chosen == waiting_.end()) chosen = it;
            if (otherOwner) {
                chosen = it;
                break;
            }
        }
        if (chosen == waiting_.end()) return std::nullopt;
        FileItem item = std::move(*chosen);
        waiting_.erase(chosen);
        return item;
    }

    void Run() {
        for (;;) {
            FileItem item;
            {
                std::unique_lock<std::mutex> hold(lock_);
                for (;;) {
                    if (!Running()) return;
                    Clock::time_point earliest;
                    if (auto next = PickLocked(Clock::now(), &earliest)) {
                        item = std::move(*next);
                        break;
                    }
                    // Asleep until a file comes, a pause ends or a stop.
                    if (earliest == Clock::time_point::max())
                        wake_.wait(hold);
                    else
                        wake_.wait_until(hold, earliest);
                }
            }
            if (Judge(item)) {
                std::lock_guard<std::mutex> hold(lock_);
                looked_.erase(item.path);
                continue;
            }
            // Still changing: looked at again a second later, behind the others.
            std::lock_guard<std::mutex> hold(lock_);
            looked_[item.path].next = Clock::now() + std::chrono::seconds(1);
            waiting_.push_back(std::move(item));
        }
    }

    // Counts an unstable look at `path`; true once the bound is reached (the
    // file is decided on the bytes read).
    bool BoundReached(const std::string& path, uid_t owner) {
        std::lock_guard<std::mutex> hold(lock_);
        if (looked_.size() >= 4096 && !looked_.count(path)) looked_.clear();
        Looked& l = looked_[path];
        l.owner = owner;
        return ++l.unstable >= kUnstableReads;
    }

    // False when the file is still changing.
    bool Judge(FileItem& item) {
        const kelvara::quarantine::UniqueFd fd(
            kelvara::quarantine::OpenRegularBeneath(DriveRoots(ctx_.drives.table), item.path));
        struct stat before {};
        if (!fd.ok() || ::fstat(fd.get(), &before) != 0) {
            ctx_.journal.Done(item.path);
            return true;
        }
        lastOwner_ = before.st_uid;
        int unstable = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (const auto it = looked_.find(item.path); it != looked_.end()) unstable = it->second.unstable;
        }
        const bool last = unstable + 1 >= kUnstableReads;
        // Held open for writing: not complete, and not read until the last look.
        const bool written = plat::QueryFileWriteUse(fd.get()) == plat::FileWriteUse::Writing;
        if (written && !last) {
            BoundReached(item.path, before.st_uid);
            return false;
        }
        // Another name of a file read before, unchanged since, is not read again.
        auto sum = ctx_.checksums.Cached(before);
        const bool read = !sum;
        if (read) sum = ChecksumOfOpenFile(fd.get(), before.st_size, [this] { return Running(); });
        struct stat after {};
        if (!sum) {
            if (Running()) ctx_.lists.fileErrors.StoreFileErrorQueueInfo({item.fts, "", item.path});
            return true;
        }
        if (::fstat(fd.get(), &after) != 0) return false;
        const bool unchanged = before.st_size == after.st_size && TimeNs(before.st_mtim) == TimeNs(after.st_mtim);
        bool unsettled = false;
        if (!unchanged || written) {
            if (!BoundReached(item.path, before.st_uid)) return false;
            unsettled = true;
            MsLog(kSrc, "LargeFileLane", QPX_LOG_INFO,
                  "Large file still changing after %d looks, decided on the bytes read: %s", kUnstableReads,
                  kelvara::EncodeRecordPath(item.path).c_str());
        }
        // Only bytes that stood still while read are kept for the file's other names.
        if (read && !unsettled) ctx_.checksums.Remember(fd.get(), before, *sum);
        item.checksum = *sum;
        item.identity = FileIdentity::Of(after);
        // The same file with the same content goes on once.
        const auto seen = handedOver_.find(item.path);
        if (seen != handedOver_.end() && seen->second == std::make_pair(item.checksum, item.identity) &&
            !ctx_.handOffs.foundGone.Take(item.path)) {
            ctx_.journal.Done(item.path);
            return true;
        }
        if (handedOver_.size() >= 4096) handedOver_.clear();
        handedOver_[item.path] = {item.checksum, item.identity};
        MsLog(kSrc, "LargeFileLane", QPX_LOG_DEBUG, "Large file hashed aside: %s",
              kelvara::EncodeRecordPath(item.path).c_str());
        if (unsettled) ctx_.decisions.unsettled.Note({item.path, item.checksum});
        std::vector<FileItem> one;
        one.push_back(item);
        // No room before the main loop: tried again after a pause.
        bool placed = true;
        ctx_.handOffs.fromChecksum.PutOrSpill(std::move(one), [&](std::vector<FileItem>&) {
            handedOver_.erase(item.path);
            placed = false;
        });
        return placed;
    }

    std::map<std::string, std::pair<std::string, FileIdentity>> handedOver_;  // lane thread only
    std::map<std::string, Looked> looked_;                                    // under lock_
    std::optional<uid_t> lastOwner_;                                          // lane thread only
    SentryContext& ctx_;
};

namespace {

void HashOrQueue(SentryContext& ctx, const std::string& fts, const std::string& path, const FileIdentity& id,
                 std::vector<FileItem>& work, std::int64_t size, uid_t owner) {
    if (size >= kLargeFileBytes) {
        ctx.newFiles.largeFiles->Add({fts, path, "", id}, owner);
        return;
    }
    const std::string sum = BeneathChecksumText(DriveRoots(ctx.drives.table), path, &ctx.checksums);
    if (sum == kZeroChecksumText) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Error calculating checksum.");
        ctx.lists.fileErrors.StoreFileErrorQueueInfo({fts, "", path});
        return;
    }
    work.push_back({fts, path, sum, id});
}

// 1 executable, 0 not (also for anything but a regular file reached beneath
// its drive root without a link), -1 undecided.
int ExecutableTest(SentryContext& ctx, const std::string& path, FileIdentity* id = nullptr,
                   std::int64_t* size = nullptr, uid_t* owner = nullptr) {
    const auto st = kelvara::quarantine::StatBeneath(DriveRoots(ctx.drives.table), path);
    if (!st || !S_ISREG(st->st_mode)) return 0;
    if (id) *id = FileIdentity::Of(*st);
    if (size) *size = st->st_size;
    if (owner) *owner = st->st_uid;
    const kelvara::quarantine::UniqueFd fd(kelvara::quarantine::OpenRegularBeneath(DriveRoots(ctx.drives.table), path));
    if (!fd.ok()) return -1;
    return ExecutableAt(fd.get(), path);
}

void ConsiderPath(SentryContext& ctx, const std::string& fts, const std::string& path, std::vector<FileItem>& work) {
    if (ctx.lists.ignore.loaded() && ctx.lists.ignore.CheckInIgnoreList(path, 1)) {
        ctx.newFiles.dropped.push_back(path);
        return;
    }
    FileIdentity id;
    std::int64_t size = 0;
    uid_t owner = 0;
    switch (ExecutableTest(ctx, path, &id, &size, &owner)) {
        case 1:
            HashOrQueue(ctx, fts, path, id, work, size, owner);
            break;
        case -1:
            ctx.lists.fileErrors.StoreFileErrorQueueInfo({fts, "", path});
            break;
        default:
            ctx.newFiles.dropped.push_back(path);
            break;
    }
}

bool Ready(SentryContext& ctx) { return ctx.lists.whiteLoaded != 0; }

}  // namespace

bool HashAsideIfLarge(SentryContext& ctx, const std::string& fts, const std::string& path) {
    const auto st = kelvara::quarantine::StatBeneath(DriveRoots(ctx.drives.table), path);
    if (!st || !S_ISREG(st->st_mode) || st->st_size < kLargeFileBytes) return false;
    ctx.newFiles.largeFiles->Add({fts, path, "", FileIdentity::Of(*st)}, st->st_uid);
    return true;
}

void ParseChangeText(SentryContext& ctx, std::string_view text, std::vector<FileItem>& work) {
    std::string fts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t bar = text.find('|', pos);
        if (bar == std::string_view::npos) bar = text.size();
        const std::string part(text.substr(pos, bar - pos));
        pos = bar + 1;
        if (part.empty()) continue;
        if (IsStringTimestamp(part.c_str())) {
            fts = part;
            continue;
        }
        // A path before any time stamp gets the time it is seen.
        if (fts.empty()) fts = LocalTimestamp();
        ConsiderPath(ctx, fts, kelvara::DecodeRecordPath(part), work);
    }
}

void HandOffToChecksumThread(SentryContext& ctx, std::vector<FileItem>& work) {
    if (!ctx.newFiles.dropped.empty()) {
        ctx.journal.Done(ctx.newFiles.dropped);
        ctx.newFiles.dropped.clear();
    }
    if (work.empty()) return;
    // One look for a starting updater per batch, before any of it is decided.
    if (ctx.updaters.running == 0) ctx.updaters.RequestScan();
    // The checksum wait thread drains the cache copy before the queue.
    const bool spilled = !ctx.handOffs.toChecksum.PutOrSpill(
        std::move(work),
        [&ctx](const std::vector<FileItem>& rest) { WriteMainBufferToChecksumThreadToCache(ctx, rest); });
    work.clear();
    MergeMainToChecksumCache(ctx);
    if (spilled) ctx.handOffs.checksumThread.Wake();
}

void JudgeAgain(SentryContext& ctx, const std::vector<std::string>& paths, bool noted) {
    std::lock_guard<std::mutex> lock(ctx.newFiles.lock);
    std::vector<FileItem> work;
    const std::string fts = LocalTimestamp();
    if (!noted) {
        std::vector<kelvara::sentry::JournalBacklog::Seen> seen;
        for (const std::string& path : paths) seen.push_back({fts, path});
        ctx.journal.Seen(seen);
    }
    for (const std::string& path : paths) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Judged again: %s", kelvara::EncodeRecordPath(path).c_str());
        ConsiderPath(ctx, fts, path, work);
    }
    HandOffToChecksumThread(ctx, work);
}

void NewFilesFromWatchCache(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    static constexpr const char* kFn = "main";
    const std::string& copy = cfg.threadBuffOverflowCpyPath;
    if (!Ready(ctx) || !MsFileExists(copy)) return;
    std::lock_guard<std::mutex> lock(ctx.newFiles.lock);
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Inside if(ThreadBuffCacheFileCpyExists())");
    CacheLock hold(ctx.objects.watchCacheCopy);
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Drive watch thread buffer cache file present. Searching for executables...");
    std::vector<std::string> lines;
    bool atEnd = false;
    if (!ReadCacheLines(copy, ctx.newFiles.watchCacheOffset, kWatchCacheLinesPerTurn, lines, atEnd)) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "if (g_ThreadBuffOverFlowFileCpy_fin == NULL)");
        return;
    }
    std::vector<FileItem> work;
    for (const std::string& line : lines) ParseChangeText(ctx, line, work);
    if (!work.empty()) MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Cache data sent to checksum wait thread.");
    HandOffToChecksumThread(ctx, work);
    if (atEnd) {
        ctx.newFiles.watchCacheOffset = 0;
        if (std::remove(copy.c_str()) != 0)
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Could not delete thread cache file copy.");
    } else {
        // No peer waits on this drain: the next turn follows at once.
        ctx.handOffs.newFilesThread.Wake();
    }
}

void NewFilesFromWatch(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!Ready(ctx) || MsFileExists(cfg.threadBuffOverflowCpyPath)) return;
    std::lock_guard<std::mutex> lock(ctx.newFiles.lock);
    std::vector<FileItem> seen = ctx.handOffs.watch.Take();
    if (seen.empty()) return;
    // A watch thread holding batches back for want of room passes them on now.
    ctx.newFiles.wakeWatch();
    std::vector<FileItem> work;
    for (const FileItem& f : seen) ConsiderPath(ctx, f.fts, f.path, work);
    if (!work.empty())
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "New file(s) sent to checksum wait thread: %zu", work.size());
    HandOffToChecksumThread(ctx, work);
}

void RetryFileErrorQueue(SentryContext& ctx) {
    static constexpr const char* kFn = "main";
    if (!Ready(ctx)) return;
    std::lock_guard<std::mutex> lock(ctx.newFiles.lock);
    if (ctx.newFiles.errorQueueCountdown > 0) --ctx.newFiles.errorQueueCountdown;
    if (ctx.newFiles.errorQueueCountdown != 0 || ctx.lists.fileErrors.size() == 0) return;
    ctx.newFiles.errorQueueCountdown = 1;
    auto entry = ctx.lists.fileErrors.PopFront();
    if (!entry) return;
    // Looked at beneath the drive root only, never through a link.
    if (!kelvara::quarantine::StatBeneath(DriveRoots(ctx.drives.table), entry->path)) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "File no longer exists.");
        ctx.journal.Done(entry->path);
        return;
    }
    std::vector<FileItem> work;
    const bool knownChecksum = !entry->checksum.empty() && entry->checksum != kZeroChecksumText;
    if (knownChecksum) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Process executable file.");
    } else {
        if (entry->fts.empty()) entry->fts = LocalTimestamp();
        const int exe = ExecutableTest(ctx, entry->path);
        if (exe == 0) {
            ctx.journal.Done(entry->path);
            return;
        }
        if (exe == -1) {
            ctx.lists.fileErrors.StoreFileErrorQueueInfo(std::move(*entry));
            return;
        }
    }
    if (HashAsideIfLarge(ctx, entry->fts, entry->path)) return;
    const std::string sum = BeneathChecksumText(DriveRoots(ctx.drives.table), entry->path, &ctx.checksums);
    if (sum == kZeroChecksumText) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Error calculating checksum.");
        ctx.lists.fileErrors.StoreFileErrorQueueInfo(std::move(*entry));
        return;
    }
    work.push_back({entry->fts, entry->path, sum, {}});
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "New file(s) sent to checksum wait thread: %s",
          kelvara::EncodeRecordPath(entry->path).c_str());
    HandOffToChecksumThread(ctx, work);
}

namespace kelvara::zezizav {

NewFilesState::NewFilesState(SentryContext& ctx)
    : largeFiles(std::make_unique<LargeFileLane>(ctx)), thread(ctx.handOffs.newFilesThread) {}
NewFilesState::~NewFilesState() = default;

}  // namespace kelvara::zezizav

bool StartNewFilesThread(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (!ctx.newFiles.largeFiles->Start()) return false;
    return ctx.newFiles.thread.Start("sentry-newfiles", [&ctx, &cfg] {
        while (ctx.newFiles.thread.running()) {
            NewFilesFromWatchCache(ctx);
            NewFilesFromWatch(ctx);
            RetryFileErrorQueue(ctx);
            const bool leftOver = ctx.lists.fileErrors.size() != 0 || !ctx.handOffs.watch.empty() ||
                                  MsFileExists(cfg.threadBuffOverflowCpyPath);
            ctx.newFiles.thread.WaitForWake(std::chrono::milliseconds(leftOver ? kIdleTurnMs : kRestingWaitMs));
        }
    });
}

void StopNewFilesThread(SentryContext& ctx) {
    ctx.newFiles.thread.Stop();
    ctx.newFiles.largeFiles->Stop();
}
