/*
 * Reads the quarantine folder into items for display and carries out what the user chooses for
 * them: restoring, deleting, or adding them to a copy of the alternate whitelist. Listing and
 * counting hold a shared channel lock and give no value when they cannot get it. A restore goes
 * through RestoreQuarantineItem, which either does the work in this process or waits for the
 * sentry's answer. Folder paths passed in must end in "/", because file names are appended
 * directly.
 */
#include "gui/core/quarantine_items.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "quarantine/beneath_drive.h"
#include "quarantine/quarantine.h"
#include "gui/core/kelvara_comm.h"
#include "lists/list_files.h"
#include "support/ItQPX_Logging.h"
#include "support/Shautil.h"

namespace kelvara::gui {

namespace {

constexpr const char* kSrc = "KelvaraQuarantineView";

void Log(const char* fn, const std::string& text) { ItUpdateQPXLog(kSrc, fn, text.c_str(), QPX_LOG_DEBUG); }

bool HasPrefix(const char* name) {
    return std::string_view(name).substr(0, quarantine::kQuarantineFilePrefix.size()) == quarantine::kQuarantineFilePrefix;
}

// The quarantine file's creation time (its birth time where the file system
// keeps one, else its last change).
bool CreationTime(int fd, std::int64_t* seconds, std::int32_t* ms) {
    // Asks about the open descriptor, not a path, so the time belongs to the same file whose
    // header was read.
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        // The mask tells whether the file system supplied a birth time. Nanoseconds are cut to
        // milliseconds: 987654321 gives 987.
        const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
        *seconds = t.tv_sec;
        *ms = static_cast<std::int32_t>(t.tv_nsec / 1000000);
        return true;
    }
    return false;
}

// Holds the lock for one scope, so every return path releases it, and only if it was really taken.
class LockHold {
public:
    // An unset mutex is not taken and counts as not held.
    LockHold(ChannelMutex& m) : m_(m), held_(m.IsSet() && m.Take(3000)) {}
    ~LockHold() {
        if (held_) m_.Release();
    }
    bool held() const { return held_; }

private:
    ChannelMutex& m_;
    bool held_;
};

// "/mnt/c/a.txt" gives "/mnt/c", "/a.txt" gives "/", and a bare "a.txt" gives ".".
std::string Folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// No value means the lock was not available; an empty vector means the folder could not be opened
// or held no readable item. Callers can thus keep the old view in the first case.
std::optional<std::vector<QuarantineItem>> ListQuarantine(const std::string& quarantineDir, ChannelMutex& lock) {
    LockHold hold(lock);
    if (!hold.held()) {
        Log("RefreshList", "Quarantine directory locked from access.");
        return std::nullopt;
    }
    std::vector<QuarantineItem> items;
    DIR* dir = ::opendir(quarantineDir.c_str());
    if (!dir) return items;
    while (const dirent* e = ::readdir(dir)) {
        if (!HasPrefix(e->d_name)) continue;
        QuarantineItem item;
        item.name = e->d_name;
        item.quarantinePath = quarantineDir + item.name;
        // Opened relative to the folder being read. A symbolic link is refused, and a pipe with a
        // matching name cannot block the listing.
        const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            Log("RefreshList", "File cannot be read " + item.quarantinePath);
            continue;
        }
        struct stat st {};
        const auto header = (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? quarantine::ReadQuarantineHeader(fd)
                                                                             : std::nullopt;
        // Needs the descriptor, so it has to run before the close.
        const bool timed = header && CreationTime(fd, &item.sort.time, &item.sort.milliseconds);
        ::close(fd);
        // The length check protects the unsigned subtraction below: a 100-byte file with a
        // 120-byte header would wrap to a huge size. Equal lengths are valid and give 0.
        if (!header || !timed || static_cast<std::uint64_t>(st.st_size) < header->length) continue;
        item.formerPath = header->path;
        item.checksum = header->checksum;
        const auto size = static_cast<std::uint64_t>(st.st_size) - header->length;
        // Must stay a plain decimal number, since WriteRestoreEditCopy parses it again.
        item.sizeText = std::to_string(size);
        item.sort.first = item.formerPath;
        item.sort.second = item.checksum;
        item.sort.size = static_cast<std::int32_t>(size);
        items.push_back(std::move(item));
    }
    ::closedir(dir);
    return items;
}

// Goes by names alone and opens no file, so it can be higher than the number of items
// ListQuarantine returns.
std::optional<long> CountQuarantine(const std::string& quarantineDir, ChannelMutex& lock) {
    LockHold hold(lock);
    if (!hold.held()) return std::nullopt;
    long count = 0;
    if (DIR* dir = ::opendir(quarantineDir.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (HasPrefix(e->d_name)) ++count;
        ::closedir(dir);
    }
    return count;
}

bool WriteRestoreEditCopy(const GuiConfig& config, const std::vector<QuarantineItem>& items,
                          const std::string& timeStamp) {
    std::string bytes;
    struct stat st {};
    // A missing list is normal and the copy starts empty. One that exists but cannot be read ends
    // the call, because the copy would lose its present entries.
    if (::stat(config.altWhitelistPath.c_str(), &st) == 0) {
        auto current = lists::ReadWholeFile(config.altWhitelistPath);
        if (!current) {
            Log("OnRestoreQuarantineItem", "Cannot open alternate whitelist for reading. " + config.altWhitelistPath);
            return false;
        }
        bytes = std::move(*current);
    }
    for (const auto& item : items) {
        const std::string line =
            lists::FormatListLine(item.formerPath, item.checksum, std::stoll(item.sizeText), timeStamp) + "\r\n";
        Log("OnRestoreQuarantineItem", "pData1->filename2 = " + item.quarantinePath);
        Log("OnRestoreQuarantineItem", "buffer2 = " + line);
        bytes += line;
    }
    const int fd = ::open(config.altWhitelistNewPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0660);
    if (fd < 0) {
        Log("OnRestoreQuarantineItem", "Add to White list file failed creation!");
        return false;
    }
    bool ok = lists::WriteAll(fd, bytes.data(), bytes.size());
    // The call stands left of "&& ok", so fsync and close run even after a failed write and the
    // descriptor is not leaked.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // A partly written list must not be left where it could be taken for a complete one.
    if (!ok) ::unlink(config.altWhitelistNewPath.c_str());
    return ok;
}

RestoreOutcome RestoreQuarantineItem(KelvaraComm& comm, const QuarantineItem& item) {
    static constexpr const char* kFn = "UnquarantineFile";
    Log(kFn, "Inside UnquarantineFile()");
    Log(kFn, "The file to unquarantine is [" + item.quarantinePath + "]");
    Log(kFn, "The file to be restored is [" + item.formerPath + "]");
    Log(kFn, "The checksum to the file to be restored is [" + item.checksum + "]");
    // Checked before the way is chosen, so an existing file is reported alike for both.
    if (quarantine::RestorePathExists(item.formerPath)) return RestoreOutcome::AlreadyExists;
    const std::string& qdir = comm.config().quarantineDir;
    // With the rights to both folders the program restores the file itself;
    // into any other folder only the sentry may write, after its own checks.
    const bool mayWrite = ::access(Folder(item.formerPath).c_str(), W_OK | X_OK) == 0 &&
                          ::access(qdir.c_str(), W_OK | X_OK) == 0;
    if (mayWrite) {
        quarantine::QuarantineConfig qc;
        qc.quarantineDir = qdir;
        qc.driveRoots = quarantine::MachineDriveRoots();
        // Two checksums are passed: one computed now over the quarantine file itself, and the one
        // its header recorded.
        const auto status = quarantine::KVUnquarantineFile(qc, item.quarantinePath, FileChecksumText(item.quarantinePath.c_str()),
                                                      item.formerPath, item.checksum);
        Log(kFn, std::string("Restore result: ") + quarantine::RestoreStatusText(status));
        if (status == quarantine::RestoreStatus::Restored) return RestoreOutcome::Restored;
        return status == quarantine::RestoreStatus::AlreadyExists ? RestoreOutcome::AlreadyExists : RestoreOutcome::Failed;
    }
    switch (comm.RestoreThroughSentry(item.name)) {
        case SentryRestore::Restored: return RestoreOutcome::Restored;
        case SentryRestore::AlreadyExists: return RestoreOutcome::AlreadyExists;
        // No answer in time counts as a failure too.
        default: return RestoreOutcome::Failed;
    }
}

// A failed item does not stop the others; each gets its own message, and the closing one follows
// in any case.
void RestoreItems(KelvaraComm& comm, const std::vector<QuarantineItem>& items,
                  const std::function<void(std::size_t, std::size_t)>& progress) {
    std::size_t done = 0;
    for (const auto& item : items) {
        switch (RestoreQuarantineItem(comm, item)) {
            case RestoreOutcome::Restored: break;
            case RestoreOutcome::AlreadyExists:
                Log("RestoreSelectedItems", "File already exists " + item.formerPath);
                comm.popups().QueueMessagePopup(
                    "Quarantined file failed to restore because it already exists:\n\n" + item.formerPath);
                break;
            case RestoreOutcome::Failed:
                Log("RestoreSelectedItems", "File failed to restore " + item.formerPath);
                comm.popups().QueueMessagePopup("Quarantined file failed to restore:\n\n" + item.formerPath);
                break;
        }
        // Counts from 1 and includes failed items: three items report 1, 2 and 3 of 3.
        if (progress) progress(++done, items.size());
    }
    Log("RestoreSelectedItems", "Restore completed.");
    comm.popups().QueueMessagePopup("Restore completed.");
}

// Failure is only logged and returned, with no pop-up. A file that is already gone also counts as
// one.
bool DeleteQuarantineItem(const QuarantineItem& item) {
    const int removed = std::remove(item.quarantinePath.c_str());
    Log("OnRemoveQuarantineItem", "Remove result is: [" + std::to_string(removed) + "]");
    if (removed != 0) {
        Log("OnRemoveQuarantineItem", "The quarantined file could not be removed.  This is an error.");
        Log("OnRemoveQuarantineItem", "Could not remove quarantine file.");
    }
    return removed == 0;
}

}  // namespace kelvara::gui
