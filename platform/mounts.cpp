/*
 * Asks the kernel whether a folder is a mount root and which mount it lies on, binds folders onto
 * themselves and detaches mounts. Clearing a whole folder works in rounds: each reads the
 * process's mount table afresh and detaches what it finds there, until nothing is left or a round
 * gets nowhere. No state is kept between calls.
 */
#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/drives.h"

namespace plat {

namespace {

bool Statx(const std::string& path, unsigned mask, struct statx& st) {
    // A symbolic link is looked at itself, not its target, and asking does not set off an
    // automount.
    return ::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, mask, &st) == 0;
}

}  // namespace

bool IsMountRoot(const std::string& path) {
    struct statx st {};
    // The attribute means something only when the mask says the kernel reports it; otherwise the
    // answer is false.
    return Statx(path, STATX_BASIC_STATS, st) && (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

std::optional<std::uint64_t> MountIdOf(const std::string& path) {
    struct statx st {};
    // A kernel that does not know the id leaves its bit out of stx_mask, although the call
    // succeeds.
    if (!Statx(path, STATX_MNT_ID, st) || !(st.stx_mask & STATX_MNT_ID)) return std::nullopt;
    return st.stx_mnt_id;
}

bool BindOnItself(const std::string& path, std::string& why) {
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) return true;
    why = "mount --rbind " + path + ": " + std::strerror(errno);
    return false;
}

bool DetachMount(const std::string& path) { return ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0; }

int DetachMountsUnder(const std::string& folder) {
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    int detached = 0;
    // Stacked mounts show one at a time: look again until none is left.
    for (int round = 0; round < 64; ++round) {
        std::ifstream in("/proc/self/mountinfo", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::string> under;
        // The added slash keeps neighbours out: for /a/b, the mount /a/b/c matches and /a/bc does
        // not.
        for (const MountInfoLine& m : ParseMountInfo(text))
            if (m.mountPoint == base || m.mountPoint.starts_with(base + "/")) under.push_back(m.mountPoint);
        if (under.empty()) break;
        // A nested mount has a longer path than the one it lies on, so longest first takes
        // children before parents.
        std::sort(under.begin(), under.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        int now = 0;
        for (const std::string& p : under) now += DetachMount(p) ? 1 : 0;
        // Nothing could be detached, so another round would meet the same mounts.
        if (now == 0) break;
        detached += now;
    }
    return detached;
}

}  // namespace plat
