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
#include "quarantine/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
#include "clients/dorvzezizavazorov_consumer/path_tests.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/updaters.h"
#include "clients/dorvzezizavazorov_consumer/wake.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/worker_thread.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"
#include "lists/list_files.h"
#include "platform/file_use.h"
#include "support/sha.h"
#include "support/Shautil.h"
#include "support/record_path.h"

kelvara::lists::IgnoreList g_ms_ignore_list;
std::mutex g_new_files_lock;

namespace {

constexpr const char* kSrc = "new_files";
constexpr int kWatchCacheLinesPerTurn = 60;

constexpr plat::DWORD kIdleTurnMs = 200;
// With nothing left over the stage waits for a wake-up (a put, a watch
// thread's cache); this covers work that became takeable without one, such
// as batches held back until the lists were loaded.
constexpr plat::DWORD kRestingWaitMs = 1000;
std::thread g_new_files_thread;
std::atomic<int> g_new_files_thread_state{0};

// The stage's state kept between turns (under g_new_files_lock).
std::uint64_t g_watch_cache_offset = 0;
int g_error_queue_countdown = 1;
// Seen files that need no decision, noted in the journal with the hand-off.
std::vector<std::string> g_dropped;

// Records that did not fit the queue, as "fts|path|checksum|" lines.
void WriteMainBufferToChecksumThreadToCache(const kelvara::zezizav::ZezizavConfig& cfg, const std::vector<FileItem>& work) {
    std::vector<std::string> lines;
    lines.reserve(work.size());
    for (const FileItem& f : work) lines.push_back(f.fts + "|" + kelvara::EncodeRecordPath(f.path) + "|" + f.checksum + "|");
    if (!kelvara::lists::AppendLinesToFile(cfg.mainToChksmThreadBuffOverflowPath, lines))
        MsLog(kSrc, "WriteMainBufferToChecksumThreadToCache", QPX_LOG_ERROR,
              "Could not write main -> checksum wait thread cache file.");
}

void MergeMainToChecksumCache(const kelvara::zezizav::ZezizavConfig& cfg) {
    if (!MsFileExists(cfg.mainToChksmThreadBuffOverflowPath)) return;
    CacheLock hold(g_MUTEX_main_checksum_wait_thread_buff_cache_cpy);
    const bool moved = MoveCacheIntoCopy(cfg.mainToChksmThreadBuffOverflowPath,
                                         cfg.mainToChksmThreadBuffOverflowCpyPath);
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "rename_result is [%d]", moved ? 0 : -1);
}

// The checksum of a file that passed the executable test, or a place in the
// file error queue.
// Large files are hashed aside, on a thread of their own, so that one of them
// (a sparse file of many gigabytes, say) never holds up the files behind it.
// A read is stable when the content did not change while it ran: the same
// size and modification time after it as before it, and nobody writes the
// file; a change of status alone (mode, links) is no change of content.
// After a few unstable reads the file is decided on the bytes read, so no
// one keeps a large file unjudged by touching it or holding it open. The
// file then goes to the main loop with that checksum, past the checksum wait
// thread.
class LargeFileLane : public AsideQueue<FileItem> {
public:
    bool Start() {
        return AsideThread::Start([this] { Run(); });
    }

    // Reads of one file that may be unstable before it is decided anyway.
    static constexpr int kUnstableReads = 4;

private:
    void Run() {
        for (;;) {
            FileItem item;
            {
                std::unique_lock<std::mutex> hold(lock_);
                // Asleep until a file comes or a stop: a file that was not
                // stable waits out its second below, not here.
                wake_.wait(hold, [this] { return !running_ || !waiting_.empty(); });
                if (!running_) return;
                if (waiting_.empty()) continue;
                item = std::move(waiting_.front());
                waiting_.pop_front();
            }
            if (Judge(item)) continue;
            // Still changing: looked at again a second later.
            std::unique_lock<std::mutex> hold(lock_);
            waiting_.push_back(std::move(item));
            wake_.wait_for(hold, std::chrono::seconds(1), [this] { return !running_; });
        }
    }

    // Whether a read counts as stable: false while the file may go on
    // changing, within the bound of unstable reads.
    bool Stable(const std::string& path, const struct stat& before, const struct stat& after, bool written) {
        const bool unchanged = before.st_size == after.st_size && TimeNs(before.st_mtim) == TimeNs(after.st_mtim);
        auto it = unstableReads_.find(path);
        if (!written && unchanged) {
            if (it != unstableReads_.end()) unstableReads_.erase(it);
            return true;
        }
        if (it == unstableReads_.end()) {
            if (unstableReads_.size() >= 4096) unstableReads_.clear();
            it = unstableReads_.emplace(path, 0).first;
        }
        if (++it->second < kUnstableReads) return false;
        MsLog(kSrc, "LargeFileLane", QPX_LOG_INFO,
              "Large file still changing after %d reads, decided on the bytes read: %s", it->second,
              kelvara::EncodeRecordPath(path).c_str());
        unstableReads_.erase(it);
        return true;
    }

    // False when the file is still changing.
    bool Judge(FileItem& item) {
        const kelvara::quarantine::UniqueFd fd(kelvara::quarantine::OpenRegularBeneath(DriveRoots(), item.path));
        struct stat before {};
        if (!fd.ok() || ::fstat(fd.get(), &before) != 0) {
            unstableReads_.erase(item.path);
            g_work_journal.Done(item.path);
            return true;
        }
        const auto sum = ChecksumOfOpenFile(fd.get(), before.st_size, [this] { return Running(); });
        struct stat after {};
        if (!sum) {
            if (Running()) g_FileErrorQueue.StoreFileErrorQueueInfo({item.fts, "", item.path});
            return true;
        }
        const bool written = plat::QueryFileWriteUse(fd.get()) == plat::FileWriteUse::Writing;
        if (::fstat(fd.get(), &after) != 0 || !Stable(item.path, before, after, written)) return false;
        item.checksum = *sum;
        item.identity = FileIdentity::Of(after);
        // The same file with the same content goes on once.
        const auto seen = handedOver_.find(item.path);
        if (seen != handedOver_.end() && seen->second == std::make_pair(item.checksum, item.identity)) {
            g_work_journal.Done(item.path);
            return true;
        }
        if (handedOver_.size() >= 4096) handedOver_.clear();
        handedOver_[item.path] = {item.checksum, item.identity};
        MsLog(kSrc, "LargeFileLane", QPX_LOG_DEBUG, "Large file hashed aside: %s",
              kelvara::EncodeRecordPath(item.path).c_str());
        std::vector<FileItem> one;
        one.push_back(item);
        // No room before the main loop: tried again after a pause.
        bool placed = true;
        g_from_checksum_queue.PutOrSpill(std::move(one), [&](std::vector<FileItem>&) {
            handedOver_.erase(item.path);
            placed = false;
        });
        return placed;
    }

    std::map<std::string, std::pair<std::string, FileIdentity>> handedOver_;  // lane thread only
    std::map<std::string, int> unstableReads_;    // lane thread only
};

LargeFileLane g_large_files;

void HashOrQueue(const std::string& fts, const std::string& path, const FileIdentity& id,
                 std::vector<FileItem>& work, std::int64_t size) {
    if (size >= kLargeFileBytes) {
        g_large_files.Add({fts, path, "", id});
        return;
    }
    const std::string sum = BeneathChecksumText(path);
    if (sum == kZeroChecksumText) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Error calculating checksum.");
        g_FileErrorQueue.StoreFileErrorQueueInfo({fts, "", path});
        return;
    }
    work.push_back({fts, path, sum, id});
}

// 1 executable, 0 not (also for anything but a regular file reached beneath
// its drive root without a link), -1 undecided.
int ExecutableTest(const std::string& path, FileIdentity* id = nullptr, std::int64_t* size = nullptr) {
    const auto st = kelvara::quarantine::StatBeneath(DriveRoots(), path);
    if (!st || !S_ISREG(st->st_mode)) return 0;
    if (id) *id = FileIdentity::Of(*st);
    if (size) *size = st->st_size;
    const kelvara::quarantine::UniqueFd fd(kelvara::quarantine::OpenRegularBeneath(DriveRoots(), path));
    if (!fd.ok()) return -1;
    return ExecutableAt(fd.get(), path);
}

void ConsiderPath(const std::string& fts, const std::string& path, std::vector<FileItem>& work) {
    if (g_ms_ignore_list.loaded() && g_ms_ignore_list.CheckInIgnoreList(path, 1)) {
        g_dropped.push_back(path);
        return;
    }
    FileIdentity id;
    std::int64_t size = 0;
    switch (ExecutableTest(path, &id, &size)) {
    case 1:
        HashOrQueue(fts, path, id, work, size);
        break;
    case -1:
        g_FileErrorQueue.StoreFileErrorQueueInfo({fts, "", path});
        break;
    default:
        g_dropped.push_back(path);
        break;
    }
}

bool Ready() { return g_WhiteListIndexLoaded != 0; }

}  // namespace

bool HashAsideIfLarge(const std::string& fts, const std::string& path) {
    const auto st = kelvara::quarantine::StatBeneath(DriveRoots(), path);
    if (!st || !S_ISREG(st->st_mode) || st->st_size < kLargeFileBytes) return false;
    g_large_files.Add({fts, path, "", FileIdentity::Of(*st)});
    return true;
}

void ParseChangeText(std::string_view text, std::vector<FileItem>& work) {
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
        ConsiderPath(fts, kelvara::DecodeRecordPath(part), work);
    }
}

void HandOffToChecksumThread(const kelvara::zezizav::ZezizavConfig& cfg, std::vector<FileItem>& work) {
    if (!g_dropped.empty()) {
        g_work_journal.Done(g_dropped);
        g_dropped.clear();
    }
    if (work.empty()) return;
    // One look for a starting updater per batch, before any of it is decided.
    if (g_AutoUpdaterRunning == 0) RequestAutoUpdaterScan();
    // The checksum wait thread drains the cache copy before the queue.
    const bool spilled = !g_to_checksum_queue.PutOrSpill(
        std::move(work), [&cfg](const std::vector<FileItem>& rest) { WriteMainBufferToChecksumThreadToCache(cfg, rest); });
    work.clear();
    MergeMainToChecksumCache(cfg);
    if (spilled) Wake(WakeTarget::ChecksumThread);
}

void JudgeAgain(const kelvara::zezizav::ZezizavConfig& cfg, const std::vector<std::string>& paths, bool noted) {
    std::lock_guard<std::mutex> lock(g_new_files_lock);
    std::vector<FileItem> work;
    const std::string fts = LocalTimestamp();
    if (!noted) {
        std::vector<kelvara::sentry::JournalBacklog::Seen> seen;
        for (const std::string& path : paths) seen.push_back({fts, path});
        g_work_journal.Seen(seen);
    }
    for (const std::string& path : paths) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Judged again: %s", kelvara::EncodeRecordPath(path).c_str());
        ConsiderPath(fts, path, work);
    }
    HandOffToChecksumThread(cfg, work);
}

void NewFilesFromWatchCache(const kelvara::zezizav::ZezizavConfig& cfg) {
    static constexpr const char* kFn = "main";
    const std::string& copy = cfg.threadBuffOverflowCpyPath;
    if (!Ready() || !MsFileExists(copy)) return;
    std::lock_guard<std::mutex> lock(g_new_files_lock);
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Inside if(ThreadBuffCacheFileCpyExists())");
    CacheLock hold(g_MUTEX_drive_watch_thread_buff_cache_cpy);
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Drive watch thread buffer cache file present. Searching for executables...");
    std::vector<std::string> lines;
    bool atEnd = false;
    if (!ReadCacheLines(copy, g_watch_cache_offset, kWatchCacheLinesPerTurn, lines, atEnd)) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "if (g_ThreadBuffOverFlowFileCpy_fin == NULL)");
        return;
    }
    std::vector<FileItem> work;
    for (const std::string& line : lines) ParseChangeText(line, work);
    if (!work.empty()) MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Cache data sent to checksum wait thread.");
    HandOffToChecksumThread(cfg, work);
    if (atEnd) {
        g_watch_cache_offset = 0;
        if (std::remove(copy.c_str()) != 0)
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Could not delete thread cache file copy.");
    } else {
        // No peer waits on this drain: the next turn follows at once.
        Wake(WakeTarget::NewFilesThread);
    }
}

void NewFilesFromWatch(const kelvara::zezizav::ZezizavConfig& cfg) {
    if (!Ready() || MsFileExists(cfg.threadBuffOverflowCpyPath)) return;
    std::lock_guard<std::mutex> lock(g_new_files_lock);
    std::vector<FileItem> seen = g_watch_queue.Take();
    if (seen.empty()) return;
    // A watch thread holding batches back for want of room passes them on now.
    WakeDriveWatchThreads();
    std::vector<FileItem> work;
    for (const FileItem& f : seen) ConsiderPath(f.fts, f.path, work);
    if (!work.empty())
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "New file(s) sent to checksum wait thread: %zu", work.size());
    HandOffToChecksumThread(cfg, work);
}

void RetryFileErrorQueue(const kelvara::zezizav::ZezizavConfig& cfg) {
    static constexpr const char* kFn = "main";
    if (!Ready()) return;
    std::lock_guard<std::mutex> lock(g_new_files_lock);
    if (g_error_queue_countdown > 0) --g_error_queue_countdown;
    if (g_error_queue_countdown != 0 || g_FileErrorQueue.size() == 0) return;
    g_error_queue_countdown = 1;
    auto entry = g_FileErrorQueue.PopFront();
    if (!entry) return;
    // Looked at beneath the drive root only, never through a link.
    if (!kelvara::quarantine::StatBeneath(DriveRoots(), entry->path)) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "File no longer exists.");
        g_work_journal.Done(entry->path);
        return;
    }
    std::vector<FileItem> work;
    const bool knownChecksum = !entry->checksum.empty() && entry->checksum != kZeroChecksumText;
    if (knownChecksum) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Process executable file.");
    } else {
        if (entry->fts.empty()) entry->fts = LocalTimestamp();
        const int exe = ExecutableTest(entry->path);
        if (exe == 0) {
            g_work_journal.Done(entry->path);
            return;
        }
        if (exe == -1) {
            g_FileErrorQueue.StoreFileErrorQueueInfo(std::move(*entry));
            return;
        }
    }
    if (HashAsideIfLarge(entry->fts, entry->path)) return;
    const std::string sum = BeneathChecksumText(entry->path);
    if (sum == kZeroChecksumText) {
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Error calculating checksum.");
        g_FileErrorQueue.StoreFileErrorQueueInfo(std::move(*entry));
        return;
    }
    work.push_back({entry->fts, entry->path, sum, {}});
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "New file(s) sent to checksum wait thread: %s",
          kelvara::EncodeRecordPath(entry->path).c_str());
    HandOffToChecksumThread(cfg, work);
}

bool StartNewFilesThread(const kelvara::zezizav::ZezizavConfig& cfg) {
    if (!g_large_files.Start()) return false;
    return StartWorkerThread(g_new_files_thread, g_new_files_thread_state, [&cfg] {
        while (g_new_files_thread_state == 1) {
            NewFilesFromWatchCache(cfg);
            NewFilesFromWatch(cfg);
            RetryFileErrorQueue(cfg);
            const bool leftOver = g_FileErrorQueue.size() != 0 || !g_watch_queue.empty() ||
                                  MsFileExists(cfg.threadBuffOverflowCpyPath);
            WaitForWake(WakeTarget::NewFilesThread, leftOver ? kIdleTurnMs : kRestingWaitMs);
        }
    });
}

void StopNewFilesThread() {
    g_new_files_thread_state = 0;
    Wake(WakeTarget::NewFilesThread);
    StopWorkerThread(g_new_files_thread, g_new_files_thread_state);
    g_large_files.Stop();
}
