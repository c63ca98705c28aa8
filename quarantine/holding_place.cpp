/*
 * Keeps one private folder per drive root and finds it again by device and inode. Open and Find
 * normalise the root, open it and take the mutex, then FindLocked tries the remembered name and,
 * if that fails, searches the drive root for the identity. Only Open goes on to create a folder.
 * The map from root to folder is loaded in the constructor and written back whenever a folder is
 * made or found renamed, so the state file follows the map.
 */
#include "quarantine/holding_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "lists/list_files.h"
#include "lists/list_log.h"
#include "quarantine/beneath_drive.h"
#include "support/record_path.h"

namespace kelvara::quarantine {

using lists::ForEachFileLine;
using lists::ListLog;
using lists::SplitFields;
using lists::WriteAll;

namespace {

constexpr const char* kSource = "quarantine";

// `st` is root's 0700 folder of identity (dev, ino) on the drive root's
// filesystem `rootDev`.
bool IsPlace(const struct stat& st, std::uint64_t dev, std::uint64_t ino, dev_t rootDev) {
    // Masking with 07777 also covers the set-id and sticky bits, so 02700 fails just as 0755 does.
    // Comparing with the drive root's device rejects a folder that is really another filesystem's
    // mount.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700 && st.st_dev == rootDev &&
           st.st_dev == dev && st.st_ino == ino;
}

bool IsPlace(int fd, std::uint64_t dev, std::uint64_t ino, dev_t rootDev) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && IsPlace(st, dev, ino, rootDev);
}

// Sixteen random bytes become 32 hex digits after the prefix; the byte 0xa7 gives "a7". A short
// read is continued and an interrupted one repeated. Other failures give no name, never a weaker
// one.
std::optional<std::string> RandomName() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    std::string name(kHoldFolderPrefix);
    for (unsigned char b : bytes) {
        static const char kHex[] = "0123456789abcdef";
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return name;
}

// Gives "/mnt/c" and "/mnt/c/" the same map key; without it one drive could end up with two
// folders.
std::string WithSlash(const std::string& root) {
    return root.empty() || root.back() != '/' ? root + "/" : root;
}

}  // namespace

// Puts root's file into the folder unless it is there: an empty folder could
// be removed by the drive root's owner.
bool HoldingPlaces::Keep(int folder) {
    const std::string name(kHoldKeepName);
    // O_EXCL tells a file made now from one already there. The second case counts only if the name
    // is a regular file of our own user, looked at without following a link.
    const int fd = OpenNameBeneath(folder, name, O_WRONLY | O_CREAT | O_EXCL, 0400);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    struct stat st {};
    return errno == EEXIST && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid();
}

// Load can fill the map without the mutex, as no other thread has the object yet.
HoldingPlaces::HoldingPlaces(std::string stateFile) : file_(std::move(stateFile)) { Load(); }

// Lines "dev|ino|name|root" (root in record path encoding). Only a file that
// is root's own and that no one else can write is believed.
void HoldingPlaces::Load() {
    if (file_.empty()) return;
    // O_NONBLOCK keeps a FIFO in the file's place from hanging the constructor. A file that cannot
    // be opened, as on a first run, just leaves the map empty.
    plat::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok()) return;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ListLog(kSource, "HoldingPlaces", "The holding folder state " + EncodeRecordPath(file_) +
                                              " is not root's own; it is not used.", QPX_LOG_ERROR);
        return;
    }
    fd.reset();
    ForEachFileLine(file_, 8192, [&](std::string_view line) {
        const auto f = SplitFields(line);
        // A line without exactly four fields is passed over, as is one whose name lacks the prefix
        // or contains a slash: the name must stay a single component of the drive root.
        if (f.size() != 4) return true;
        // `kept` is not stored and starts false, so the first lookup after a start checks the kept
        // file again.
        Place p;
        p.dev = std::strtoull(std::string(f[0]).c_str(), nullptr, 10);
        p.ino = std::strtoull(std::string(f[1]).c_str(), nullptr, 10);
        p.name = std::string(f[2]);
        if (p.name.compare(0, kHoldFolderPrefix.size(), kHoldFolderPrefix) != 0 ||
            p.name.find('/') != std::string::npos)
            return true;
        places_[DecodeRecordPath(f[3])] = p;
        return true;
    });
}

// The caller holds the mutex. The text goes to a new file that is synced and then renamed over the
// old one, so a crash leaves either the old state or the complete new one. A failure is only
// logged; the map in memory stays in use for this run.
void HoldingPlaces::SaveLocked() const {
    if (file_.empty()) return;
    std::string text;
    for (const auto& [root, p] : places_)
        text += std::to_string(p.dev) + "|" + std::to_string(p.ino) + "|" + p.name + "|" + EncodeRecordPath(root) +
                "\r\n";
    const std::string tmp = file_ + ".new";
    ::unlink(tmp.c_str());
    plat::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok() || !WriteAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0 ||
        ::rename(tmp.c_str(), file_.c_str()) != 0)
        ListLog(kSource, "HoldingPlaces", "Cannot keep the holding folders in " + EncodeRecordPath(file_),
                QPX_LOG_ERROR);
}

// The caller holds the mutex and an open descriptor of the root. An empty result means that
// nothing is remembered for the root or that the folder is no longer in it; `path` is then left
// untouched.
plat::UniqueFd HoldingPlaces::FindLocked(int rootFd, const std::string& root, std::string* path) {
    const auto it = places_.find(root);
    struct stat rs {};
    if (it == places_.end() || ::fstat(rootFd, &rs) != 0) return plat::UniqueFd();
    Place& p = it->second;
    plat::UniqueFd at(OpenNameBeneath(rootFd, p.name, O_PATH | O_DIRECTORY));
    // The name alone proves nothing: a folder that was put under it later has another inode and
    // fails here, which starts the search.
    if (!IsPlace(at.get(), p.dev, p.ino, rs.st_dev)) {
        // Renamed within the drive root: looked for by its identity.
        at.reset();
        // The root's descriptor is O_PATH and cannot be read, so the same folder is opened again
        // through "." for listing.
        plat::UniqueFd list(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* d = list.ok() ? ::fdopendir(list.release()) : nullptr;
        while (d && !at.ok()) {
            const dirent* e = ::readdir(d);
            if (!e) break;
            const std::string name = e->d_name;
            // The inode from the listing is a cheap filter that spares opening every entry. It
            // does not decide: IsPlace checks the opened candidate's owner, mode and device as
            // well.
            if (e->d_ino != p.ino || name == "." || name == "..") continue;
            plat::UniqueFd cand(OpenNameBeneath(rootFd, name, O_PATH | O_DIRECTORY));
            if (!IsPlace(cand.get(), p.dev, p.ino, rs.st_dev)) continue;
            ListLog(kSource, "HoldingPlaces", "Root's holding folder at " + EncodeRecordPath(root) +
                                                  " was renamed to " + EncodeRecordPath(name));
            p.name = name;
            // Saved at once, so that the next run finds the folder under its new name without a
            // search.
            SaveLocked();
            at = std::move(cand);
        }
        if (d) ::closedir(d);
        if (!at.ok()) return plat::UniqueFd();
    }
    // Once the file is known to be there it is not looked for again. If Keep fails, the folder is
    // still returned and the next lookup retries.
    if (!p.kept) p.kept = Keep(at.get());
    *path = root + p.name + "/";
    return at;
}

plat::UniqueFd HoldingPlaces::Find(const std::string& given, std::string* path) {
    const std::string root = WithSlash(given);
    const plat::UniqueFd rootFd = OpenDriveRoot(root);
    if (!rootFd.ok()) return plat::UniqueFd();
    std::lock_guard<std::mutex> hold(mu_);
    return FindLocked(rootFd.get(), root, path);
}

plat::UniqueFd HoldingPlaces::Open(const std::string& given, std::string* path) {
    const std::string root = WithSlash(given);
    const plat::UniqueFd rootFd = OpenDriveRoot(root);
    struct stat rs {};
    if (!rootFd.ok() || ::fstat(rootFd.get(), &rs) != 0) return plat::UniqueFd();
    std::lock_guard<std::mutex> hold(mu_);
    // The mutex is held from this lookup to the end of the creation below, so two threads asking
    // for the same drive get one folder and not two.
    if (plat::UniqueFd found = FindLocked(rootFd.get(), root, path); found.ok()) return found;
    // A new folder of a name no one knows before it exists. Between its
    // making and its opening someone may swap it (it can be seen): what is
    // opened must be root's 0700 folder, or another name is tried.
    for (int tries = 0; tries < 8; ++tries) {
        const auto name = RandomName();
        if (!name) break;
        if (::mkdirat(rootFd.get(), name->c_str(), 0700) != 0) {
            // Only a name already taken is worth another try; an error such as a read-only
            // filesystem would come back for each new name.
            if (errno == EEXIST) continue;
            break;
        }
        // Opened for reading and not with O_PATH, because fchmod refuses an O_PATH descriptor.
        plat::UniqueFd made(OpenNameBeneath(rootFd.get(), *name, O_RDONLY | O_DIRECTORY));
        struct stat ms {};
        if (!made.ok() || ::fstat(made.get(), &ms) != 0 || ms.st_uid != ::geteuid()) continue;
        // A set-group-id drive root (or its default ACL) gives new folders
        // more than asked for: the folder is made 0700 whatever it inherited.
        if (::fchmod(made.get(), 0700) != 0 || !IsPlace(made.get(), ms.st_dev, ms.st_ino, rs.st_dev)) continue;
        // Remembered only after the mode and identity have been confirmed. This replaces an
        // earlier entry for the root, whose folder FindLocked could not find.
        places_[root] = {*name, static_cast<std::uint64_t>(ms.st_dev), static_cast<std::uint64_t>(ms.st_ino),
                         Keep(made.get())};
        SaveLocked();
        *path = root + *name + "/";
        return made;
    }
    ListLog(kSource, "HoldingPlaces", "Cannot make a holding folder at " + EncodeRecordPath(root), QPX_LOG_ERROR);
    return plat::UniqueFd();
}

bool HoldingPlaces::IsHoldingFolder(const std::string& given, std::string_view name) {
    const std::string root = WithSlash(given);
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = places_.find(root);
    // Only the remembered name is compared, without a search: after a rename the new name gives
    // false until Find or Open has updated the entry.
    if (it == places_.end() || it->second.name != name) return false;
    struct stat st {};
    struct stat rs {};
    // lstat does not follow a link under the name, so a link that points to the real folder is not
    // taken for it.
    return ::lstat((root + it->second.name).c_str(), &st) == 0 && ::stat(root.c_str(), &rs) == 0 &&
           IsPlace(st, it->second.dev, it->second.ino, rs.st_dev);
}

}  // namespace kelvara::quarantine
