/*
 * Turns mount table text or a settings string into a table of 26 lettered slots and answers drive
 * questions from it. Text from the live system is parsed into records, filtered and classified by
 * filesystem type, then packed into slots; a settings string names its slots directly. The query
 * functions at the end keep no table between calls: each builds a fresh one, so two calls in a row
 * can disagree if a mount changed in between. The notice class holds no table either; it only
 * tells a waiting thread that it is worth asking again.
 */
#include "platform/drives.h"
#include "platform/environment.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>

namespace plat {
namespace {

// Filesystems that never hold users' files.
const std::unordered_set<std::string_view> kPseudo = {
    "proc",       "sysfs",      "cgroup",   "cgroup2",     "devtmpfs",  "devpts",
    "overlay",    "squashfs",   "mqueue",   "debugfs",     "tracefs",   "securityfs",
    "pstore",     "bpf",        "autofs",   "fusectl",     "configfs",  "binfmt_misc",
    "hugetlbfs",  "efivarfs",   "rpc_pipefs", "nsfs",      "selinuxfs", "nfsd",
    "fuse.lxcfs", "fuse.gvfsd-fuse", "fuse.portal", "cpuset", "erofs",
};
const std::unordered_set<std::string_view> kRemote = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "fuse.sshfs", "fuse.glusterfs",
};
const std::unordered_set<std::string_view> kCdrom = {"iso9660", "udf"};
const std::unordered_set<std::string_view> kRamdisk = {"tmpfs", "ramfs"};
// The type sets are tested in a fixed order and match whole names. A type missing from all of them
// still counts as a local disk when its source starts with "/dev/".
const std::unordered_set<std::string_view> kLocalDisk = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat", "ntfs", "ntfs3",
    "fuseblk", "f2fs", "jfs", "reiserfs", "zfs", "hfs", "hfsplus", "nilfs2", "bcachefs", "minix",
};

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto oct = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
        // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after
        // it is copied unchanged.
        if (s[i] == '\\' && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
            out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) |
                                            (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// The pieces are views into the line, so the text must outlive them. Splitting has to come before
// Unescape: a space inside a path is still "\040" here and cannot break the field.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) f.push_back(line.substr(i, j - i));
        i = j;
    }
    return f;
}

bool HasOption(std::string_view opts, std::string_view want) {
    size_t i = 0;
    // Items are compared whole, so "ro" is not found inside "errors=remount-ro". The loop ends
    // because the last item sets i to size + 1.
    while (i <= opts.size()) {
        size_t j = opts.find(',', i);
        if (j == std::string_view::npos) j = opts.size();
        if (opts.substr(i, j - i) == want) return true;
        i = j + 1;
    }
    return false;
}

// /proc, /sys and /dev are the kernel's interface trees; whatever is mounted
// there (cgroup tmpfs, /dev/shm, a container's tmpfs /dev) is plumbing.
bool InKernelTree(const std::string& mountPoint) {
    for (std::string_view top : {"/proc", "/sys", "/dev"}) {
        // The character after the prefix must be a slash or the end: "/dev/shm" matches, "/devel"
        // does not.
        if (mountPoint.rfind(top, 0) == 0 && (mountPoint.size() == top.size() || mountPoint[top.size()] == '/'))
            return true;
    }
    return false;
}

// The closing slash lets a plain prefix test stop at a folder boundary: "/home/" is no prefix of
// "/homework". The root itself is left alone, or it would become "//".
std::string RootText(const std::string& mountPoint) {
    return mountPoint == "/" ? mountPoint : mountPoint + "/";
}

// "/home/" and "/home" compare equal; "/" stays "/".
std::string StripSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Takes just the forms "C:", "C:/" and "C:\", in either case; "c:/" gives 2. Anything longer, such
// as "C:/x", gives -1, which callers take to mean an ordinary path.
int LetterIndex(const std::string& s) {
    if (s.size() < 2 || s.size() > 3 || s[1] != ':') return -1;
    if (s.size() == 3 && s[2] != '/' && s[2] != '\\') return -1;
    char c = s[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return -1;
    return c - 'A';
}

int LetterIndex(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    return (letter >= 'A' && letter <= 'Z') ? letter - 'A' : -1;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Reading to the
// end of the stream matters for /proc files, whose reported size is zero.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

bool SysfsRemovable(const MountInfoLine& m) {
    std::string sys;
    if (m.source.rfind("/dev/", 0) == 0) {
        // The source may be a symbolic link, while sysfs knows the kernel's own device name, so
        // the link is followed first. If that fails, the last part of the name as mounted is
        // tried.
        std::string dev = RealPath(m.source);
        if (dev.empty()) dev = m.source;
        sys = "/sys/class/block/" + dev.substr(dev.find_last_of('/') + 1);
    } else if (m.major != 0) {
        // Major number 0 marks filesystems without a block device of their own, so there is
        // nothing to look up for them.
        sys = "/sys/dev/block/" + std::to_string(m.major) + ":" + std::to_string(m.minor);
    } else {
        return false;
    }
    std::string real = RealPath(sys);
    if (real.empty()) return false;
    // The resolved sysfs path runs through the bus the disk hangs on. This test comes before the
    // flag because USB hard disks commonly report themselves as not removable.
    if (real.find("/usb") != std::string::npos) return true;
    struct stat st{};
    std::string disk = real;
    // Only the whole disk carries the "removable" flag. A partition's folder has a "partition"
    // file and sits inside its disk's folder, so ".../sda/sda1" is cut to ".../sda".
    if (stat((real + "/partition").c_str(), &st) == 0) disk = real.substr(0, real.find_last_of('/'));
    std::string flag = ReadWholeFile(disk + "/removable");
    return !flag.empty() && flag[0] == '1';
}

}  // namespace

std::vector<MountInfoLine> ParseMountInfo(std::string_view text) {
    std::vector<MountInfoLine> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        auto f = SplitFields(line);
        // Six fixed fields come first, then any number of optional ones, then "-". In "36 35 8:1 /
        // /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7, the type 8, the source 9 and
        // the filesystem's options 10.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        // As dash is at least 6, passing this test guarantees nine fields, which makes every fixed
        // index below valid.
        if (dash + 2 >= f.size()) continue;
        MountInfoLine m;
        std::string majmin(f[2]);
        if (std::sscanf(majmin.c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
        char* end = nullptr;
        std::string id(f[0]), parent(f[1]);
        m.id = static_cast<int>(std::strtol(id.c_str(), &end, 10));
        if (*end) continue;
        m.parentId = static_cast<int>(std::strtol(parent.c_str(), &end, 10));
        if (*end) continue;
        m.fsRoot = Unescape(f[3]);
        m.mountPoint = StripSlashes(Unescape(f[4]));
        if (m.mountPoint.empty() || m.mountPoint[0] != '/') continue;
        m.fsType = Unescape(f[dash + 1]);
        m.source = Unescape(f[dash + 2]);
        // Field 5 holds the options of this mount, the field after the source those of the
        // filesystem; "ro" in either makes it read-only.
        m.readOnly = HasOption(f[5], "ro") || (dash + 3 < f.size() && HasOption(f[dash + 3], "ro"));
        m.noExec = HasOption(f[5], "noexec");
        out.push_back(std::move(m));
    }
    return out;
}

DriveProbe SystemDriveProbe() {
    DriveProbe p;
    p.isRemovableDisk = SysfsRemovable;
    p.isDirectory = [](const std::string& path) {
        struct stat st{};
        // A failed stat counts as no directory, so a bind mount that cannot be examined gets no
        // letter.
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    return p;
}

DriveTable DriveTableFromMountInfo(std::string_view text, const DriveProbe& probe) {
    auto mounts = ParseMountInfo(text);
    std::vector<LogicalDrive> found;
    for (const auto& m : mounts) {
        if (kPseudo.count(m.fsType) || InKernelTree(m.mountPoint)) continue;
        DWORD type;
        if (kRemote.count(m.fsType)) {
            type = DRIVE_REMOTE;
        } else if (kCdrom.count(m.fsType)) {
            type = DRIVE_CDROM;
        } else if (kRamdisk.count(m.fsType)) {
            type = DRIVE_RAMDISK;
        } else if (kLocalDisk.count(m.fsType) || m.source.rfind("/dev/", 0) == 0) {
            // Removability is asked before the read-only test, so a write-protected USB stick
            // keeps its letter while a read-only internal disk is dropped. With no callback set,
            // nothing is classed as removable.
            if (probe.isRemovableDisk && probe.isRemovableDisk(m)) {
                type = DRIVE_REMOVABLE;
            } else if (m.readOnly) {
                continue;
            } else {
                type = DRIVE_FIXED;
            }
        } else {
            continue;
        }
        // Whole-filesystem mounts are directories; only bind mounts can be files.
        if (m.fsRoot != "/" && probe.isDirectory && !probe.isDirectory(m.mountPoint)) continue;
        // A later mount on the same point hides the earlier one.
        std::string root = RootText(m.mountPoint);
        // The replacement is appended at the end, so it takes its place in the order from the
        // later mount, not from the one it hides.
        for (auto it = found.begin(); it != found.end();) {
            it = it->root == root ? found.erase(it) : it + 1;
        }
        found.push_back({root, type, m.source});
    }
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].root == "/") {
            // Copied before the erase, which would invalidate a reference. The other drives keep
            // their relative order.
            LogicalDrive slash = found[i];
            found.erase(found.begin() + static_cast<long>(i));
            found.insert(found.begin(), slash);
            break;
        }
    }
    DriveTable table{};
    // Slots A and B stay empty. Mounts found as /home, /, /data become C "/", D "/home/" and E
    // "/data/". There is room for 24 drives up to Z; later ones are left out.
    size_t slot = 'C' - 'A';
    for (const auto& d : found) {
        if (slot >= table.size()) break;
        table[slot++] = d;
    }
    return table;
}

DriveTable DriveTableFromSetting(std::string_view setting) {
    // The transparent comparator lets a string_view be looked up without building a string. Type
    // names must match exactly, including case.
    static const std::map<std::string, DWORD, std::less<>> kTypes = {
        {"fixed", DRIVE_FIXED},   {"removable", DRIVE_REMOVABLE}, {"remote", DRIVE_REMOTE},
        {"cdrom", DRIVE_CDROM},   {"ramdisk", DRIVE_RAMDISK},     {"unknown", DRIVE_UNKNOWN},
    };
    DriveTable table{};
    size_t pos = 0;
    while (pos <= setting.size()) {
        size_t semi = setting.find(';', pos);
        if (semi == std::string_view::npos) semi = setting.size();
        std::string_view item = setting.substr(pos, semi - pos);
        pos = semi + 1;
        // The last colon separates the type, so a root may contain colons: "C=/tmp/a:b:fixed" has
        // the root "/tmp/a:b".
        size_t colon = item.rfind(':');
        // Without the colon < 2 test, an item such as ":=x" would make colon - 2 wrap around
        // below.
        if (item.size() < 3 || item[1] != '=' || colon == std::string_view::npos || colon < 2) continue;
        int idx = LetterIndex(item[0]);
        std::string root(item.substr(2, colon - 2));
        auto type = kTypes.find(item.substr(colon + 1));
        if (idx < 0 || root.empty() || root[0] != '/' || type == kTypes.end()) continue;
        // A repeated letter overwrites the earlier entry. The device stays empty, so
        // QueryDosDevice returns "" for such drives.
        table[static_cast<size_t>(idx)] = {RootText(StripSlashes(root)), type->second, std::string()};
    }
    return table;
}

DriveTable QueryDriveTable() {
    if (const char* setting = KELVARA_SETTING("KELVARA_DRIVES")) {
        if (setting[0] != '@') return DriveTableFromSetting(setting);
        // Trailing line ends are trimmed next, since a last type of "fixed\n" would match no known
        // name.
        std::string text = ReadWholeFile(setting + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return DriveTableFromSetting(text);
    }
    return DriveTableFromMountInfo(ReadWholeFile("/proc/self/mountinfo"), SystemDriveProbe());
}

DriveTableNotice::DriveTableNotice() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    const char* setting = KELVARA_SETTING("KELVARA_DRIVES");
    if (setting && setting[0] == '@') {
        const std::string file(setting + 1);
        const size_t slash = file.rfind('/');
        // Watching the folder rather than the file also catches a file that is created later or
        // replaced by a rename. "/a" gives "/", and a bare name gives the current folder.
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(),
                                          IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                              IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            ::close(fd_);
            // source_ is still None at this point, so a failed watch needs no further marking.
            fd_ = -1;
        }
        if (fd_ >= 0) source_ = Source::Folder;
        return;
    }
    // A fresh open counts only changes made after it.
    fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) source_ = Source::Mounts;
}

DriveTableNotice::~DriveTableNotice() {
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void DriveTableNotice::Interrupt() {
    // An eventfd takes exactly eight bytes and adds them to a counter. Several interrupts before a
    // Wait therefore merge into one, as a single read resets the counter.
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

DriveTableNotice::Wake DriveTableNotice::Wait(int milliseconds) {
    // Nothing to wait on: every wait is a change, and the caller's own period
    // paces the passes (an unbounded wait would never see a drive again).
    if (source_ == Source::None) return Wake::Changed;
    // Without its wake file Interrupt cannot reach a wait: keep each one short.
    if (wakeFd_ < 0 && (milliseconds < 0 || milliseconds > 1000)) milliseconds = 1000;
    // poll skips entries with a negative descriptor, so a missing wake file needs no separate
    // case. The mount table signals a change as POLLPRI, the folder watch as ordinary input.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0},
                     {fd_, static_cast<short>(source_ == Source::Mounts ? POLLPRI : POLLIN), 0}};
    int r;
    do r = ::poll(fds, 2, milliseconds);
    while (r < 0 && errno == EINTR);
    if (r > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t n;
        (void)!::read(wakeFd_, &n, sizeof n);
        return Wake::Interrupted;
    }
    // A poll that fails for a reason other than a signal is also reported as a time-out.
    if (r <= 0) return Wake::Timeout;
    if (source_ == Source::Folder) {
        // Drained in full. A folder that went takes its watch along: from
        // then on every time-out counts as a change.
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        bool lost = false;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0)
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                lost = lost || (ev->mask & IN_IGNORED) != 0;
                // Records vary in length: each is a fixed header followed by len bytes of name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        // The normal end of draining is n < 0 with EAGAIN. errno is looked at only after n == 0 is
        // ruled out, since a read returning 0 does not set it.
        if (lost || n == 0 || errno != EAGAIN) {
            ::close(fd_);
            // Cleared so that the destructor does not close the same descriptor again.
            fd_ = -1;
            source_ = Source::None;
        }
    }
    // The mount table's notice is taken by the poll itself.
    return Wake::Changed;
}

DWORD GetLogicalDrives() {
    DriveTable t = QueryDriveTable();
    DWORD mask = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        // With C and E in use the mask is 4 + 16 = 20.
        if (t[i].used()) mask |= DWORD{1} << i;
    }
    return mask;
}

DWORD GetDriveType(const std::string& rootPath) {
    DriveTable t = QueryDriveTable();
    int idx = LetterIndex(rootPath);
    // A letter form is settled here, used or not, and is never compared with the mount roots.
    if (idx >= 0) return t[static_cast<size_t>(idx)].used() ? t[static_cast<size_t>(idx)].type : DRIVE_NO_ROOT_DIR;
    std::string want = StripSlashes(rootPath);
    for (const auto& d : t) {
        if (d.used() && StripSlashes(d.root) == want) return d.type;
    }
    return DRIVE_NO_ROOT_DIR;
}

std::string GetDriveRoot(char letter) {
    int idx = LetterIndex(letter);
    return idx < 0 ? std::string() : QueryDriveTable()[static_cast<size_t>(idx)].root;
}

char GetDriveLetter(const std::string& path) {
    DriveTable t = QueryDriveTable();
    char best = 0;
    size_t bestLen = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const std::string& root = t[i].root;
        if (root.empty()) continue;
        // The second test accepts the root written without its slash: "/home" belongs to "/home/".
        // The comparison is on text alone; links and ".." are not resolved.
        bool match = path.rfind(root, 0) == 0 || path == StripSlashes(root);
        // For "/home/ann" both "/" (length 1) and "/home/" (length 6) match, and the longer wins.
        // On equal lengths the strict comparison keeps the lower letter.
        if (match && root.size() > bestLen) {
            best = static_cast<char>('A' + i);
            bestLen = root.size();
        }
    }
    return best;
}

std::string QueryDosDevice(char letter) {
    int idx = LetterIndex(letter);
    return idx < 0 ? std::string() : QueryDriveTable()[static_cast<size_t>(idx)].device;
}

BOOL GetDiskFreeSpaceEx(const std::string& rootPath, std::uint64_t* freeBytesAvailable,
                        std::uint64_t* totalBytes, std::uint64_t* totalFreeBytes) {
    std::string path = rootPath;
    int idx = LetterIndex(rootPath);
    // An unused letter gives an empty path, which fails below. Any other path goes to statvfs as
    // it is, so a folder inside a drive works as well as its root.
    if (idx >= 0) path = GetDriveRoot(static_cast<char>('A' + idx));
    struct statvfs sv{};
    if (path.empty() || statvfs(path.c_str(), &sv) != 0) return FALSE;
    // The block counts are in units of f_frsize; f_bsize stands in when that is zero. On failure
    // the function has already returned with the outputs untouched.
    const std::uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    // f_bavail leaves out blocks reserved for privileged users, so this can be less than the total
    // free bytes. Widening before the multiplication keeps large disks from overflowing 32 bits.
    if (freeBytesAvailable) *freeBytesAvailable = std::uint64_t{sv.f_bavail} * unit;
    if (totalBytes) *totalBytes = std::uint64_t{sv.f_blocks} * unit;
    if (totalFreeBytes) *totalFreeBytes = std::uint64_t{sv.f_bfree} * unit;
    return TRUE;
}

}  // namespace plat
