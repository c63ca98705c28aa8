#include "clients/dorvzezizavazorov_consumer/drive_watch.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "channels/timestamp.h"
#include "quarantine/beneath_drive.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "quarantine/quarantine.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_utils.h"
#include "lists/list_files.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "support/record_path.h"

namespace {

constexpr const char* kSrc = "drive_watch";
constexpr std::size_t kBatchLimit = kelvara::kChannelMemorySize - 1;
// A kept batch is written to the thread cache when no change arrives for this long.
constexpr plat::DWORD kBusyFlushMs = 200;
// How often a drive root whose name holds no folder is looked at again, and
// how long a root whose name is gone may take to be replaced.
constexpr plat::DWORD kRootRetryMs = 200;
constexpr plat::DWORD kRootGoneMs = 1000;
constexpr plat::DWORD kReadFailNoticeWaitMs = 10000;
constexpr const char* kJunkFile = "kv_myfile.txt";
// How often a watch thread holding pieces of a large pass looks whether the
// one before was taken (it is also woken when it is).
constexpr plat::DWORD kPieceTurnMs = 100;
// File times come from a clock coarser than the wall clock read here.
constexpr std::int64_t kFileClockSlackNs = 2'000'000'000;

std::int64_t WallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The watch of each running thread, so a stop can wake its blocked read.

// Stamp of a path; `regular` tells whether it names a regular file.
FileStamp StampOf(const std::string& path, bool* regular) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        *regular = false;
        return {};
    }
    *regular = S_ISREG(st.st_mode);
    return {true, st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), TimeNs(st.st_mtim), TimeNs(st.st_ctim)};
}

void Unregister(DriveWatches& drives, int index) {
    std::lock_guard<std::mutex> lock(drives.registryLock);
    drives.watches[static_cast<std::size_t>(index)].reset();
}

// Creates a new scratch file, never opening what stands at the name (a link
// planted there would make root write through it), and removes only the
// file it created. Something already at the name moves the probe to a
// numbered name beside it.
bool ProveWritable(const std::string& root) {
    std::string junk = root + kJunkFile;
    int fd = -1;
    for (int n = 0; n < 100 && fd < 0; ++n) {
        if (n > 0) junk = root + kJunkFile + "." + std::to_string(::getpid()) + "." + std::to_string(n);
        fd = ::open(junk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        MsLog(kSrc, "DirectoryWatchThreadFunc", QPX_LOG_INFO, "The initialization file failed.");
        MsLog(kSrc, "DirectoryWatchThreadFunc", QPX_LOG_DEBUG,
              "Exiting DirectoryWatchThreadFunc. Could not create junk file.");
        return false;
    }
    struct stat made {};
    const std::string text = "This file should be deleted";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fstat(fd, &made) == 0;
    const bool closed = ::close(fd) == 0;
    struct stat now {};
    const bool ours = ::lstat(junk.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino;
    if (!ours || ::unlink(junk.c_str()) != 0 || !written || !closed) {
        MsLog(kSrc, "DirectoryWatchThreadFunc", QPX_LOG_DEBUG,
              "Exiting DirectoryWatchThreadFunc. Could not delete junk file.");
        return false;
    }
    return true;
}

}  // namespace

DriveWatcher::DriveWatcher(const WatchLinks& links, std::string root)
    : links_(links), cfg_(links.config), root_(std::move(root)) {
    const kelvara::zezizav::ZezizavConfig& cfg = cfg_;
    if (root_.empty() || root_.back() != '/') root_ += '/';
    for (const std::string* own :
         {&cfg.buffOverflowPath, &cfg.threadBuffOverflowPath, &cfg.threadBuffOverflowCpyPath,
          &cfg.chksmThreadBuffOverflowPath, &cfg.chksmThreadBuffOverflowCpyPath,
          &cfg.mainToChksmThreadBuffOverflowPath, &cfg.mainToChksmThreadBuffOverflowCpyPath,
          &cfg.chksmWaitQueueOverflowPath, &cfg.chksmWaitQueueOverflowNewPath, &cfg.eventCachePath,
          &cfg.sentryToBlockerCachePath, &cfg.sentryToBlockerCacheCpyPath,
          &cfg.blockerToSentryCacheCpyPath, &cfg.whiteListPath, &cfg.whiteListNewPath,
          &cfg.workJournalPath})
        ownFiles_.insert(*own);
    ownFiles_.insert(cfg.workJournalPath + ".new");
    // The scratch file that proves the drive writable at the thread's start.
    ownFiles_.insert(root_ + kJunkFile);
}

namespace {

// Whether every folder on the way from the drive root to the file named by
// `rel` is root's own (owned by root, writable by root alone), each reached
// by name from the one before without following a link: only then can no
// user have put the file there.
bool FoldersAreRootsOwn(const std::string& root, std::string_view rel) {
    kelvara::quarantine::UniqueFd dir = kelvara::quarantine::OpenDriveRoot(root);
    for (std::size_t at = 0, slash; dir.ok() && (slash = rel.find('/', at)) != std::string_view::npos; at = slash + 1) {
        const std::string name(rel.substr(at, slash - at));
        dir.reset(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!dir.ok() || ::fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
    }
    return dir.ok();
}

}  // namespace

// The recycle bin and restore points, directly under the drive root only
// and as whole folder names ("_restore" begins the restore point's name),
// without regard to ASCII case, and only while they are root's own: a
// user's folder of that name is judged like any other.
bool DriveWatcher::ExcludedSystemFolder(const std::string& path) const {
    if (path.compare(0, root_.size(), root_) != 0) return false;
    const std::string_view rel = std::string_view(path).substr(root_.size());
    auto sameText = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
    };
    const std::size_t slash = rel.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view first = rel.substr(0, slash);
    // Root's own holding folder: what passes through it is being removed.
    if (links_.view.HoldingFolder(root_, first)) return true;
    const bool named = sameText(first, "RECYCLER") ||
                       (sameText(first, "System Volume Information") && sameText(rel.substr(slash + 1, 8), "_restore") &&
                        rel.find('/', slash + 1) != std::string_view::npos);
    return named && FoldersAreRootsOwn(root_, rel);
}

bool DriveWatcher::Excluded(const std::string& path) const {
    if (ExcludedSystemFolder(path)) return true;
    return ownFiles_.count(path) != 0;
}

void DriveWatcher::CollectChanges(const std::vector<plat::FileNotifyInformation>& records) {
    for (const auto& r : records) {
        // Past one piece, records wait as they came (a big folder moved in).
        if (all_.size() >= kPieceFiles) {
            waiting_.push_back(r);
            continue;
        }
        Collect(r);
    }
}

void DriveWatcher::CollectWalked(std::vector<plat::FileNotifyInformation>& walked) {
    // A walked file is in a folder renamed or made since: taken as renamed
    // into place, never as a repeat of an earlier report of its name (its
    // decision may have found it gone while the folder was elsewhere).
    for (plat::FileNotifyInformation& r : walked) {
        if (r.Action == plat::FILE_ACTION_ADDED) r.Action = plat::FILE_ACTION_RENAMED_NEW_NAME;
        waiting_.push_back(std::move(r));
    }
}

void DriveWatcher::CollectWaiting() {
    if (waiting_.empty() || !busy_.empty() || !links_.output.queue.empty()) return;
    // Fresh records go on alone, so their decision waits behind no piece;
    // the next pass takes a piece whatever comes, so a steady stream of
    // changes never holds the pieces back.
    if (!all_.empty() && !freshWentAlone_) {
        freshWentAlone_ = true;
        return;
    }
    freshWentAlone_ = false;
    while (all_.size() < kPieceFiles && !waiting_.empty()) {
        Collect(waiting_.front());
        waiting_.pop_front();
    }
}

void DriveWatcher::Collect(const plat::FileNotifyInformation& r) {
    switch (r.Action) {
    case plat::FILE_ACTION_ADDED:
    case plat::FILE_ACTION_MODIFIED:
    case plat::FILE_ACTION_RENAMED_NEW_NAME:
        break;
    case plat::FILE_ACTION_REMOVED:
    case plat::FILE_ACTION_RENAMED_OLD_NAME:
        return;
    default:
        MsLog(kSrc, "DirectoryWatchThreadFunc", QPX_LOG_DEBUG, "UNKNOWN");
        return;
    }
    std::string path = root_ + r.FileName;
    if (Excluded(path)) return;
    bool regular = false;
    const FileStamp stamp = StampOf(path, &regular);
    // Directories, devices and pipes never hold a program (and opening a
    // pipe would block the main loop); a path already gone still goes on.
    if (stamp.exists && !regular) return;
    if (links_.view.RetryWaits(path)) return;
    // A repeated report of a file the last batch named, unchanged since:
    // the same change. A file written again since is a new one.
    if (r.Action != plat::FILE_ACTION_RENAMED_NEW_NAME) {
        auto it = last_.find(path);
        if (it != last_.end() && it->second == stamp) return;
    }
    if (!allSet_.insert(path).second) return;
    pending_[path] = stamp;
    all_.push_back(std::move(path));
}

void DriveWatcher::NoteWalks(const std::vector<std::string>& begun, bool walking) {
    std::vector<std::string> folders;
    for (const std::string& rel : begun) folders.push_back(root_ + rel);
    links_.journal.Walking(folders);
    walks_.insert(walks_.end(), folders.begin(), folders.end());
    if (walking || !waiting_.empty() || walks_.empty()) return;
    links_.journal.Walked(walks_);
    walks_.clear();
}

std::string DriveWatcher::BatchText(const std::vector<FileItem>& batch) {
    std::string text;
    for (const FileItem& f : batch) text.append(kelvara::EncodeRecordPath(f.path)).push_back('|');
    return text;
}

void DriveWatcher::WriteThreadBufferToCache() {
    if (busy_.empty()) return;
    if (!kelvara::lists::AppendLinesToFile(cfg_.threadBuffOverflowPath, RecordsToCacheLines(busy_)))
        MsLog(kSrc, "WriteThreadBufferToCache", QPX_LOG_ERROR, "Could not write thread cache file.");
    busy_.clear();
}

void DriveWatcher::MergeThreadCache() {
    if (!MsFileExists(cfg_.threadBuffOverflowPath)) return;
    CacheLock copyLock(links_.output.cacheCopy);
    const bool moved = MoveCacheIntoCopy(cfg_.threadBuffOverflowPath, cfg_.threadBuffOverflowCpyPath);
    MsLog(kSrc, "DirectoryWatchThreadFunc", QPX_LOG_DEBUG, "rename_result 1 is [%d]", moved ? 0 : -1);
}

void DriveWatcher::FinishPass() {
    struct Clear {
        DriveWatcher& w;
        ~Clear() {
            w.all_.clear();
            w.allSet_.clear();
            w.pending_.clear();
        }
    } clear{*this};
    if (!links_.view.HandOverAllowed()) return;

    if (all_.empty()) {
        if (busy_.empty()) return;
        MsLog(kSrc, "DirectoryWatchThreadFunc", QPX_LOG_DEBUG,
              "No changes in this pass, writing thread buffer to cache file:");
        CacheLock lock(links_.output.cache);
        WriteThreadBufferToCache();
        MergeThreadCache();
        links_.output.taker.Wake();
        return;
    }

    const std::string fts = LocalTimestamp();
    std::vector<FileItem> batch;
    batch.reserve(all_.size());
    // Noted before it leaves this thread: a kill from here on loses none of it.
    std::vector<kelvara::sentry::JournalBacklog::Seen> seen;
    seen.reserve(all_.size());
    for (const std::string& p : all_) {
        seen.push_back({fts, p});
        const FileStamp& st = pending_[p];
        batch.push_back({fts, p, {}, {st.exists, st.dev, st.ino, st.ctimeNs}});
    }
    links_.journal.Seen(seen);
    last_ = std::move(pending_);
    pending_.clear();
    // Batches kept for the thread cache go ahead of this one.
    if (!busy_.empty() && links_.output.queue.HasRoom(batch.size())) {
        CacheLock lock(links_.output.cache);
        WriteThreadBufferToCache();
        MergeThreadCache();
    }
    links_.output.queue.PutOrSpill(std::move(batch), [&](const std::vector<FileItem>& rest) {
        const std::string items = BatchText(rest);
        if (fts.size() + items.size() + busy_.size() + 9 > kBatchLimit) {
            CacheLock lock(links_.output.cache);
            WriteThreadBufferToCache();
        }
        busy_.append(fts).append("|").append(items).append("END_MSG|");
    });
}

// A folder left unwatched (watch limit, no access) is said, never silent.
void LogUnwatched(plat::DirectoryWatch& watch) {
    for (const auto& u : watch.TakeUnwatched())
        MsLog(kSrc, "DirectoryWatchThreadFunc", QPX_LOG_ERROR, "Directory [%s] is NOT watched: %s (%zu unwatched).",
              u.path.c_str(), std::strerror(u.error), watch.unwatchedDirectories());
}

namespace {

// The drive root's folder as its name holds it now, never through a link.
std::optional<std::pair<dev_t, ino_t>> RootFolder(const std::string& root) {
    const kelvara::quarantine::UniqueFd fd = kelvara::quarantine::OpenDriveRoot(root);
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// A watch on the drive root only while its name is a folder of its own: a
// link in the root's place is never followed.
std::shared_ptr<plat::DirectoryWatch> OpenRootWatch(const std::string& root, plat::WatchBackend backend, int* err,
                                                    std::pair<dev_t, ino_t>* folder) {
    const auto before = RootFolder(root);
    if (!before) {
        *err = errno ? errno : ENOTDIR;
        return nullptr;
    }
    std::shared_ptr<plat::DirectoryWatch> watch = plat::DirectoryWatch::Open(root, backend, err);
    struct stat st {};
    if (!watch || ::stat(watch->root().c_str(), &st) != 0 || std::make_pair(st.st_dev, st.st_ino) != *before ||
        RootFolder(root) != before) {
        if (watch) *err = ELOOP;
        return nullptr;
    }
    *folder = *before;
    return watch;
}

// Whether the root's name holds something other than the watched folder (a
// link, another folder), allowing a moment for a name moved away to be
// taken again: a root that stays gone ends its watch.
bool RootReplaced(const std::string& root, const std::pair<dev_t, ino_t>& folder) {
    std::string name = root;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    for (plat::DWORD waited = 0;; waited += kRootRetryMs) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0) return RootFolder(root) != std::optional(folder);
        if (waited >= kRootGoneMs) return false;
        plat::Sleep(kRootRetryMs);
    }
}

}  // namespace

void DirectoryWatchThreadFunc(const WatchLinks& links, int index, std::string root, plat::WatchBackend backend) {
    static constexpr const char* kFn = "DirectoryWatchThreadFunc";
    // The starter has set the run flag; a stop may already have cleared it.
    auto& state = links.drives.threads[static_cast<std::size_t>(index)].runFlag();
    MsLog(kSrc, kFn, QPX_LOG_INFO, "Directory [%s] is being monitored.", root.c_str());
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Watching directory [%s]!", root.c_str());

    int err = 0;
    std::pair<dev_t, ino_t> folder{};
    std::shared_ptr<plat::DirectoryWatch> watch = OpenRootWatch(root, backend, &err, &folder);
    if (!watch) {
        MsLog(kSrc, kFn, QPX_LOG_INFO, "Failed to monitor the directory.");
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Directory watch NOT registered: [%s]!", root.c_str());
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Exiting DirectoryWatchThreadFunc. FindFirstChangeNotification failed.");
        state = 0;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(links.drives.registryLock);
        links.drives.watches[static_cast<std::size_t>(index)] = watch;
    }
    // A stop that came before the registration must not be missed.
    if (state == 0) watch->Stop();
    MsLog(kSrc, kFn, QPX_LOG_INFO, "Monitoring of the directory succeeded.");
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Directory watch registered: [%s]!", root.c_str());
    if (!ProveWritable(root)) {
        Unregister(links.drives, index);
        state = 0;
        return;
    }

    DriveWatcher watcher(links, root);
    std::vector<plat::FileNotifyInformation> batch;
    std::vector<plat::FileNotifyInformation> walked;
    LogUnwatched(*watch);
    // Walks a killed run left unfinished go on from the start.
    for (const std::string& folder : links.drives.walksToTakeUp)
        if (folder.size() > watcher.root().size() && folder.compare(0, watcher.root().size(), watcher.root()) == 0)
            watch->WalkAgain(folder.substr(watcher.root().size()));
    watcher.NoteWalks(watch->TakeBegunWalks(), true);
    // When the last read began that lost nothing, and how often records were lost.
    std::int64_t lastGoodRead = WallClockNs();
    std::uint64_t losses = 0;
    while (state == 1) {
        // While batches wait for a busy main loop, come back even without
        // changes so they reach the thread cache.
        const plat::DWORD wait = watcher.piecesWaiting() || watch->walking() ? kPieceTurnMs
                                 : watcher.busyChangeBuf().empty()            ? plat::INFINITE
                                                                              : kBusyFlushMs;
        const std::int64_t readBegan = WallClockNs();
        const plat::WatchStatus st = watch->ReadDirectoryChanges(batch, walked, wait, watcher.roomForWalked());
        if (st == plat::WatchStatus::Stopped || state != 1) break;
        if (st == plat::WatchStatus::Failed && RootReplaced(root, folder)) {
            // The root's name holds something else now (a link, say): what
            // lies behind it is no longer the drive.
            MsLog(kSrc, kFn, QPX_LOG_INFO,
                  "The root folder of drive [%s] was replaced; it is watched again once its name holds a folder "
                  "(never through a link).",
                  root.c_str());
            Unregister(links.drives, index);
            watch.reset();
            while (state == 1 && !(watch = OpenRootWatch(root, backend, &err, &folder))) plat::Sleep(kRootRetryMs);
            if (!watch) break;
            {
                std::lock_guard<std::mutex> lock(links.drives.registryLock);
                links.drives.watches[static_cast<std::size_t>(index)] = watch;
            }
            if (state == 0) watch->Stop();
            MsLog(kSrc, kFn, QPX_LOG_INFO, "Directory [%s] is being monitored again.", root.c_str());
            continue;
        }
        if (st == plat::WatchStatus::Failed) {
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Exiting DirectoryWatchThreadFunc. Retrieving dir changes failed.");
            links.drives.readFailed = 1;
            Unregister(links.drives, index);
            state = 0;
            return;
        }
        if (st == plat::WatchStatus::Overflow) {
            // What changed since the last read that lost nothing is looked at
            // again, allowing for the coarse clock of file times.
            watch->FilesChangedSince(lastGoodRead - kFileClockSlackNs, batch);
            MsLog(kSrc, kFn, QPX_LOG_ERROR,
                  "Change records of drive [%s] were lost (%llu time(s)); %zu file(s) changed since the last "
                  "complete pass are looked at again.",
                  root.c_str(), static_cast<unsigned long long>(++losses), batch.size());
        } else {
            lastGoodRead = readBegan;
        }
        LogUnwatched(*watch);
        // Noted before any of their files leaves this thread.
        watcher.NoteWalks(watch->TakeBegunWalks(), true);
        watcher.CollectChanges(batch);
        watcher.CollectWalked(walked);
        watcher.CollectWaiting();
        watcher.FinishPass();
        watcher.NoteWalks({}, watch->walking());
        // Let a burst of changes gather into one batch.
        plat::Sleep(10);
    }
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Done watching directory [%s]! Exiting thread.", root.c_str());
    Unregister(links.drives, index);
    state = 0;
}

DriveWatches::DriveWatches() {
    // A stop wakes the thread's blocked read; a watch registered after it
    // sees the cleared flag itself.
    for (std::size_t i = 0; i < threads.size(); ++i)
        threads[i].SetWakeHook([this, i] {
            std::lock_guard<std::mutex> lock(registryLock);
            if (watches[i]) watches[i]->Stop();
        });
}

bool StartDriveWatchThreads(const WatchLinks& links, plat::WatchBackend backend) {
    DriveWatches& drives = links.drives;
    drives.started = 0;
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "Drives obtained. Creating threads...");
    for (const auto& drive : drives.table) {
        if (drive.driveType != drive_fixed) continue;
        const int index = drives.started;
        // Marked running before it starts, so the main loop never mistakes a
        // thread that has not begun for one that ended.
        if (!links.threads.Start(drives.threads[static_cast<std::size_t>(index)], "sentry-watch-" + std::to_string(index),
                                 [&links, index, root = drive.driveLetter, backend] {
                                     DirectoryWatchThreadFunc(links, index, root, backend);
                                 })) {
            MsLog(kSrc, "main", QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not open watch thread for drive %s!",
                  drive.driveLetter.c_str());
            for (auto& t : drives.threads) t.runFlag() = 0;
            return false;
        }
        ++drives.started;
    }
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "Drive watch threads created.");
    return true;
}

void StopDriveWatchThreads(DriveWatches& drives) {
    // All are told first, then joined.
    for (auto& t : drives.threads) {
        t.runFlag() = 0;
        t.Wake();
    }
    for (auto& t : drives.threads) t.Stop();
}

void WakeDriveWatchThreads(DriveWatches& drives) {
    std::lock_guard<std::mutex> lock(drives.registryLock);
    for (auto& w : drives.watches)
        if (w) w->Wake();
}

int EndedDriveWatchThread(DriveWatches& drives) {
    for (int i = 0; i < drives.started; ++i)
        if (!drives.threads[static_cast<std::size_t>(i)].running()) return i;
    return -1;
}

bool CheckDriveWatchThreads(DriveWatches& drives, const std::atomic<int>& agentConnected, kelvara::SlotChannel& reports) {
    const int ended = EndedDriveWatchThread(drives);
    if (ended < 0) return true;
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Thread state for thread %d is 0!", ended);
    if (agentConnected && drives.readFailed) {
        // Bounded, so an agent that stopped reading cannot hold the shutdown.
        if (reports.Write("FILE_SYS_CHANGE_READ_FAIL", kReadFailNoticeWaitMs) ==
            kelvara::ChannelResult::Done)
            MsLog(kSrc, "main", QPX_LOG_DEBUG, "Data sent to agent 3.");
        plat::Sleep(1000);
    }
    return false;
}
