#include "clients/dorvzezizavazorov_consumer/large_file_lane.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/beneath_checksum.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "platform/file_use.h"
#include "quarantine/beneath_drive.h"
#include "support/Shautil.h"
#include "support/record_path.h"

namespace {
constexpr const char* kSrc = "new_files";
}  // namespace

void LargeFileLane::Add(FileItem item, uid_t owner) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (looked_.size() >= 4096 && !looked_.count(item.path)) looked_.clear();
        looked_[item.path].owner = owner;
    }
    AsideQueue::Add(std::move(item));
}

bool LargeFileLane::AddIfLarge(const std::string& fts, const std::string& path) {
    const auto st = kelvara::quarantine::StatBeneath(DriveRoots(links_.drives), path);
    if (!st || !S_ISREG(st->st_mode) || st->st_size < kLargeFileBytes) return false;
    Add({fts, path, "", FileIdentity::Of(*st)}, st->st_uid);
    return true;
}

// The next file to look at (under lock_): the first whose pause is over,
// of another owner than the last file read when there is one.
std::optional<FileItem> LargeFileLane::PickLocked(Clock::time_point now, Clock::time_point* earliest) {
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

void LargeFileLane::Run() {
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
bool LargeFileLane::BoundReached(const std::string& path, uid_t owner) {
    std::lock_guard<std::mutex> hold(lock_);
    if (looked_.size() >= 4096 && !looked_.count(path)) looked_.clear();
    Looked& l = looked_[path];
    l.owner = owner;
    return ++l.unstable >= kUnstableReads;
}

// False when the file is still changing.
bool LargeFileLane::Judge(FileItem& item) {
    const kelvara::quarantine::UniqueFd fd(
        kelvara::quarantine::OpenRegularBeneath(DriveRoots(links_.drives), item.path));
    struct stat before {};
    if (!fd.ok() || ::fstat(fd.get(), &before) != 0) {
        links_.journal.Done(item.path);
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
    auto sum = links_.checksums.Cached(before);
    const bool read = !sum;
    if (read) sum = ChecksumOfOpenFile(fd.get(), before.st_size, [this] { return Running(); });
    struct stat after {};
    if (!sum) {
        if (Running()) links_.fileErrors.StoreFileErrorQueueInfo({item.fts, "", item.path});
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
    if (read && !unsettled) links_.checksums.Remember(fd.get(), before, *sum);
    item.checksum = *sum;
    item.identity = FileIdentity::Of(after);
    // The same file with the same content goes on once.
    const auto seen = handedOver_.find(item.path);
    if (seen != handedOver_.end() && seen->second == std::make_pair(item.checksum, item.identity) &&
        !links_.foundGone.Take(item.path)) {
        links_.journal.Done(item.path);
        return true;
    }
    if (handedOver_.size() >= 4096) handedOver_.clear();
    handedOver_[item.path] = {item.checksum, item.identity};
    MsLog(kSrc, "LargeFileLane", QPX_LOG_DEBUG, "Large file hashed aside: %s",
          kelvara::EncodeRecordPath(item.path).c_str());
    if (unsettled) links_.unsettled.Note({item.path, item.checksum});
    std::vector<FileItem> one;
    one.push_back(item);
    // No room before the main loop: tried again after a pause.
    bool placed = true;
    links_.toMain.PutOrSpill(std::move(one), [&](std::vector<FileItem>&) {
        handedOver_.erase(item.path);
        placed = false;
    });
    return placed;
}
