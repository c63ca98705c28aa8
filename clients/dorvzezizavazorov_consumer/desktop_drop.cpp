/*
 * Takes an edited list that a desktop user left in a drop folder and installs it over the live
 * file. Preparing the folder at start-up gives it the owner and mode that the install later
 * insists on. The install then opens the folder and the copy without following links, reads the
 * bytes once into memory, removes the copy, checks the bytes and writes them to a new file that is
 * renamed over the live one. Work goes through directory descriptors, so a path swapped midway
 * does not redirect it.
 */
#include "clients/dorvzezizavazorov_consumer/desktop_drop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "clients/dorvzezizavazorov_consumer/updaters_file.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "lists/list_files.h"
#include "lists/live_rights.h"
#include "platform/sysroot.h"
#include "platform/unique_fd.h"

using kelvara::lists::DropKind;
using kelvara::lists::DropKindInfo;
using kelvara::lists::kDesktopDropFolder;
using plat::UniqueFd;

namespace {

constexpr const char* kSrc = "desktop_drop";

void Log(const char* fn, const char* text) { ItUpdateQPXLog(kSrc, fn, text, QPX_LOG_DEBUG); }

UniqueFd OpenInstallDir(const kelvara::zezizav::ZezizavConfig& cfg) {
    return UniqueFd(::open(cfg.installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The drop folder beneath the installation directory, never through a link.
UniqueFd OpenDropDir(int installFd) {
    return UniqueFd(::openat(installFd, kDesktopDropFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes every entry but folders that still hold something.
void EmptyFolder(int dirFd) {
    // closedir closes the descriptor it was given, so the walk uses a duplicate and the caller's
    // dirFd stays open. The duplicate shares its read position with dirFd, hence the rewind before
    // the first entry.
    UniqueFd walk(::dup(dirFd));
    DIR* dir = walk.ok() ? ::fdopendir(walk.get()) : nullptr;
    if (!dir) return;
    // From here the directory stream owns the descriptor; keeping it in walk as well would close
    // it twice.
    walk.release();
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // unlinkat removes a link itself and not its target. For a folder it reports EISDIR, and
        // the second call then succeeds only if that folder is empty.
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno == EISDIR)
            ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
    ::closedir(dir);
}

bool WellFormed(DropKind kind, std::string_view bytes) {
    return kind == DropKind::Updaters ? UpdatersTextWellFormed(bytes) : kelvara::lists::ListTextWellFormed(bytes);
}

// Removes the drop entry when it is still the file that was read.
void RemoveDropEntry(int dropFd, const char* name, const struct stat* read) {
    // With `read` given, device and inode must match, so a newer copy put under the same name
    // meanwhile is kept. With null, whatever stands there goes, except a folder, which a plain
    // unlink can't remove.
    struct stat now {};
    if (::fstatat(dropFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (read && (now.st_dev != read->st_dev || now.st_ino != read->st_ino)) return;
    ::unlinkat(dropFd, name, 0);
}

// Reads at most max bytes; nullopt on a read error or when there are more.
std::optional<std::string> ReadBounded(int fd, std::size_t max) {
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > max) return std::nullopt;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

bool PrepareDesktopDropFolder(const kelvara::zezizav::ZezizavConfig& cfg) {
    static constexpr const char* kFn = "PrepareDesktopDropFolder";
    UniqueFd install = OpenInstallDir(cfg);
    if (!install.ok()) return false;
    // An existing name is fine at this point; the open that follows fails unless it is a real
    // folder.
    if (::mkdirat(install.get(), kDesktopDropFolder, 0700) != 0 && errno != EEXIST) {
        Log(kFn, "Could not create the desktop drop folder.");
        return false;
    }
    UniqueFd drop = OpenDropDir(install.get());
    if (!drop.ok()) {
        Log(kFn, "Something other than a folder stands at the desktop drop folder's name. Not used.");
        return false;
    }
    gid_t gid = 0;
    const bool group = plat::KelvaraGroup(&gid);
    // The owner and group are set first, so that group write access is not opened to the folder's
    // former group. The mode is set explicitly because mkdirat's is cut by the umask and an older
    // folder may carry another one.
    if (::fchown(drop.get(), ::geteuid(), group ? gid : ::getegid()) != 0 ||
        ::fchmod(drop.get(), group ? 01770 : 0700) != 0) {
        Log(kFn, "Could not set the desktop drop folder's owner and mode.");
        return false;
    }
    // Done last, when the folder already has its new owner and mode.
    EmptyFolder(drop.get());
    return true;
}

const char* DropInstallText(DropInstall result) {
    switch (result) {
        case DropInstall::Installed: return "installed";
        case DropInstall::Refused: return "refused";
        case DropInstall::Failed: return "failed";
    }
    return "failed";
}

DropInstall InstallDesktopDrop(const kelvara::zezizav::ZezizavConfig& cfg, const DropKindInfo& kind,
                               const std::string& livePath) {
    static constexpr const char* kFn = "InstallDesktopDrop";
    const std::string liveName = livePath.substr(livePath.rfind('/') + 1);
    // Only a file directly in the folder passes, and installDir must end in a slash. With
    // "/opt/a/", the path "/opt/a/x.txt" is rebuilt exactly, while "/opt/a/sub/x.txt" gives
    // "/opt/a/x.txt" and is refused.
    if (livePath != cfg.installDir + liveName) {
        Log(kFn, "The live file is not in the installation directory.");
        return DropInstall::Refused;
    }
    UniqueFd install = OpenInstallDir(cfg);
    if (!install.ok()) return DropInstall::Failed;
    UniqueFd drop = OpenDropDir(install.get());
    struct stat dst {};
    // This is the state PrepareDesktopDropFolder leaves: 01770 has no write bit for others and
    // passes, 0777 is refused.
    if (!drop.ok() || ::fstat(drop.get(), &dst) != 0 || dst.st_uid != ::geteuid() || (dst.st_mode & 0002) != 0) {
        Log(kFn, "The desktop drop folder is missing, a link or not ours.");
        return DropInstall::Refused;
    }

    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer.
    UniqueFd in(::openat(drop.get(), kind.dropName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    // All of this is tested on the open descriptor, so renaming or replacing the entry afterwards
    // does not change which file was judged. A link count above 1 would mean the same file also
    // has a name elsewhere.
    const bool plain = in.ok() && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                       st.st_uid != ::geteuid() && static_cast<std::uint64_t>(st.st_size) <= kind.maxBytes;
    std::optional<std::string> bytes = plain ? ReadBounded(in.get(), kind.maxBytes) : std::nullopt;
    in.reset();
    // Comes before the verdicts below, so a copy refused there is cleared away too. Without a
    // plain file, st can't be relied on to identify the entry, so null is passed.
    RemoveDropEntry(drop.get(), kind.dropName, plain ? &st : nullptr);
    if (!plain || !bytes) {
        Log(kFn, "The desktop edit copy is no plain file of the desktop user (a link, a second link, too large, "
                 "or missing).");
        return DropInstall::Refused;
    }
    // Checks the bytes in memory, the same ones written below; later changes to the user's file
    // have no effect.
    if (!WellFormed(kind.kind, *bytes)) {
        Log(kFn, "The desktop edit copy is not well formed.");
        return DropInstall::Refused;
    }

    // A new file of our own beside the live one, renamed over it once whole.
    const std::string tempName = liveName + ".install";
    ::unlinkat(install.get(), tempName.c_str(), 0);
    // O_EXCL makes sure the file is newly created, and 0600 keeps it closed to others until the
    // live file's rights are applied.
    UniqueFd out(::openat(install.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600));
    if (!out.ok()) {
        Log(kFn, "Could not create the new list file.");
        return DropInstall::Failed;
    }
    // A failure here is only logged, and the install goes on.
    if (!kelvara::lists::TakeLiveRights(install.get(), liveName, out.get()))
        Log(kFn, "Could not give the new list the live file's owner.");
    bool ok = kelvara::lists::WriteAll(out.get(), bytes->data(), bytes->size());
    // Synced before the rename, so that after a crash the live name does not stand for unwritten
    // content. Sync and close run even when an earlier step failed, and one failure is enough to
    // stop the rename.
    ok = ::fsync(out.get()) == 0 && ok;
    ok = out.Close() && ok;
    // Both names are in the same directory, so the rename swaps the list in one step, and a
    // program that has the old file open goes on reading the old one.
    if (!ok || ::renameat(install.get(), tempName.c_str(), install.get(), liveName.c_str()) != 0) {
        Log(kFn, "Could not write or rename the new list file.");
        ::unlinkat(install.get(), tempName.c_str(), 0);
        return DropInstall::Failed;
    }
    ::fsync(install.get());
    // The directory sync makes the rename itself last. Its result is not checked, as the new list
    // is already live.
    return DropInstall::Installed;
}
