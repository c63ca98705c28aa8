/*
 * Reaches files on a drive by walking from a descriptor of the drive root, one openat2 call per
 * component, so that each step starts from a folder already held open and not from a path that may
 * have changed. DriveRootOf picks the root, OpenParentBeneath walks to the last folder, and
 * StatBeneath and OpenRegularBeneath then act on the final name inside it. Failure is reported
 * through an empty result or -1.
 */
#include "quarantine/beneath_drive.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>

#include "platform/drives.h"

namespace kelvara::quarantine {

namespace {

// The kernel itself refuses a step that leaves the starting folder, passes a symbolic link or
// crosses a mount, so there is no gap between a check and the open.
constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

}  // namespace

std::vector<std::string> MachineDriveRoots() {
    std::vector<std::string> roots;
    for (const plat::LogicalDrive& d : plat::QueryDriveTable())
        if (d.used()) roots.push_back(d.root);
    return roots;
}

std::optional<std::string> DriveRootOf(const std::vector<std::string>& roots, std::string_view path) {
    std::optional<std::string> best;
    for (const std::string& r : roots) {
        // The root must end in "/" so that "/mnt/c/" does not claim "/mnt/cd/x". A path equal to
        // the root is skipped because it has no last component to open.
        if (r.empty() || r.back() != '/' || path.size() <= r.size() || path.substr(0, r.size()) != r) continue;
        // With roots "/" and "/mnt/c/", the path "/mnt/c/a" matches both and the longer "/mnt/c/"
        // wins, whatever the order of the list.
        if (!best || r.size() > best->size()) best = r;
    }
    return best;
}

int OpenNameBeneath(int dir, const std::string& name, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    // openat2 fails with EINVAL when a mode is given without a creating flag, so the mode is
    // dropped then.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = kResolve;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
}

UniqueFd OpenDriveRoot(const std::string& root) {
    // A trailing "/" would make the kernel follow a link in the root's place.
    std::string name = root;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // O_PATH is enough to walk from and to fstat, and needs no read permission on the folder;
    // listing it takes a separate open.
    return UniqueFd(::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool IsLinkAtDriveRoot(const std::string& root) {
    std::string name = root;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<BeneathParent> OpenParentBeneath(const std::string& root, std::string_view path) {
    if (root.empty() || path.size() <= root.size() || path.substr(0, root.size()) != root) {
        errno = EXDEV;
        return std::nullopt;
    }
    BeneathParent out;
    out.root = root;
    out.dir = OpenDriveRoot(root);
    struct stat st {};
    if (!out.dir.ok() || ::fstat(out.dir.get(), &st) != 0) return std::nullopt;
    out.dev = st.st_dev;
    std::string_view rest = path.substr(root.size());
    // For root "/mnt/c/" and path "/mnt/c/a/b/f.exe" the loop opens "a", then "b" from it, and
    // returns the descriptor of "b" with the name "f.exe". The last name is not opened or checked
    // for existence. A doubled or final slash yields an empty part and ends in EINVAL.
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string part(rest.substr(0, slash));
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return std::nullopt;
        }
        if (slash == std::string_view::npos) {
            out.name = part;
            return out;
        }
        UniqueFd next(OpenNameBeneath(out.dir.get(), part, O_PATH | O_DIRECTORY));
        if (!next.ok()) return std::nullopt;
        out.dir = std::move(next);
        rest = rest.substr(slash + 1);
    }
}

std::optional<struct stat> StatBeneath(const std::vector<std::string>& roots, std::string_view path) {
    const auto root = DriveRootOf(roots, path);
    if (!root) return std::nullopt;
    auto parent = OpenParentBeneath(*root, path);
    struct stat st {};
    if (!parent || ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

int OpenRegularBeneath(const std::vector<std::string>& roots, std::string_view path) {
    const auto root = DriveRootOf(roots, path);
    if (!root) return -1;
    auto parent = OpenParentBeneath(*root, path);
    if (!parent) return -1;
    // O_NONBLOCK keeps a FIFO under this name from blocking the open until a writer comes. The
    // type is checked afterwards on the descriptor, so the file tested is the very one the caller
    // reads.
    UniqueFd fd(OpenNameBeneath(parent->dir.get(), parent->name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != parent->dev) return -1;
    // The caller owns the descriptor from here and must close it.
    return fd.release();
}

// "self" is whichever process resolves the path, so a helper process must have the same descriptor
// open under the same number.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace kelvara::quarantine
