/*
 * Walks a drive through open folder descriptors, hashes the executables it finds and turns the
 * result into record texts. ExamineDrive opens the root and notes its device number;
 * Walker::Folder recurses and hands regular files to Walker::File, which appends to the caller's
 * record. Each step works relative to a descriptor already open, and the device number is checked
 * again on each opened file and folder, so the walk stays on one filesystem. RecordTexts then
 * works on the finished record alone and splits it by size.
 */
#include "platform/unique_fd.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "channels/agent_utils.h"
#include "channels/timestamp.h"
#include "support/Shautil.h"
#include "support/record_path.h"
#include "support/sha.h"

namespace kelvara::devicewatch {
namespace {

constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kBlockBytes = 256 * 1024;

using Fd = plat::UniqueFd;

// Retries a read interrupted by a signal. The result may be shorter than n, is 0 at the end of the
// file and negative on a real error.
ssize_t ReadSome(int fd, unsigned char* buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

struct Walker {
    dev_t drive = 0;
    std::stop_token stop;
    DriveRecord& out;
    // One buffer for the whole walk: File never recurses and is done with it before the next file
    // starts.
    std::vector<unsigned char> block = std::vector<unsigned char>(kBlockBytes);

    // One regular file, opened once: its head decides, an executable is then
    // hashed from the head on.
    void File(int dirFd, const char* name, const std::string& path) {
        ++out.filesSeen;
        // The name is judged before the open, since a file that cannot be read can only be counted
        // as an unreadable executable by its extension.
        const bool byName = HasExecutableExtension(name);
        // The entry may have changed since it was listed: O_NOFOLLOW refuses a link, and
        // O_NONBLOCK keeps a FIFO without a writer from blocking the walk.
        Fd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (fd.get() < 0) {
            if (byName) ++out.unreadable;
            return;
        }
        struct statx sx {};
        // Asks about the open descriptor, not the name, so the type, device and times belong to
        // the very file that is read.
        if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_MTIME | STATX_BTIME | STATX_CTIME, &sx) != 0 ||
            !S_ISREG(sx.stx_mode) || makedev(sx.stx_dev_major, sx.stx_dev_minor) != drive)
            return;
        ssize_t n = ReadSome(fd.get(), block.data(), kHeadBytes);
        if (n < 0) {
            if (byName) ++out.unreadable;
            return;
        }
        if (!byName && !HasExecutableMagic(block.data(), static_cast<std::size_t>(n))) return;
        SHA_CTX ctx;
        SHAInit(&ctx);
        std::int64_t size = 0;
        // The first round hashes the head already in the buffer, so nothing is read twice. An
        // empty file with an executable name skips the loop and is recorded with size 0.
        while (n > 0) {
            // The length is given in bits; a full block of 262,144 bytes gives 2,097,152, well
            // within 32 bits.
            SHAUpdate(&ctx, block.data(), static_cast<std::uint32_t>(n) * 8u);
            size += n;
            n = ReadSome(fd.get(), block.data(), block.size());
        }
        // A read error part way drops the file from the list, as its checksum would cover only a
        // part.
        if (n < 0) {
            ++out.unreadable;
            return;
        }
        SHAFinal(&ctx);
        char text[41];
        FormatChecksumText(ctx.H, text);
        // Asking for the birth time does not guarantee it; the returned mask tells whether the
        // filesystem supplied one.
        const bool born = (sx.stx_mask & STATX_BTIME) != 0;
        out.executables.push_back({path, sx.stx_mtime.tv_sec, born ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec, size,
                                   text});
    }

    // Depth first; `fd` is an open folder on the drive, `path` ends in "/".
    void Folder(int fd, const std::string& path) {
        // On success the stream owns the descriptor and closedir closes it; on failure it is still
        // ours to close.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        while (!stop.stop_requested()) {
            const dirent* e = ::readdir(dir);
            if (!e) break;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = e->d_type;
            // Some filesystems do not report the entry type, so it is looked up without following
            // links. Whatever is neither folder nor regular file becomes DT_LNK, which no branch
            // below handles.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_REG) {
                File(::dirfd(dir), e->d_name, path + e->d_name);
            } else if (type == DT_DIR) {
                const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                struct stat st {};
                // A folder on another filesystem is another drive's business.
                if (::fstat(sub, &st) != 0 || st.st_dev != drive) {
                    ::close(sub);
                    continue;
                }
                // The descriptor passes to the nested call, which closes it on each of its paths.
                Folder(sub, path + e->d_name + "/");
            }
        }
        ::closedir(dir);
    }
};

}  // namespace

DriveRecord ExamineDrive(const std::string& root, std::string timeStamp, std::stop_token stop) {
    DriveRecord r;
    r.timeStamp = std::move(timeStamp);
    r.root = root;
    if (r.root.empty() || r.root.back() != '/') r.root += '/';
    Fd fd(::open(r.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return r;
    Walker w{st.st_dev, stop, r};
    // Folder closes the descriptor, so it is released here to avoid a second close.
    w.Folder(fd.release(), r.root);
    // After a stop the entries found so far stay in the record, but RecordTexts ignores them while
    // examined is false.
    r.examined = !stop.stop_requested();
    return r;
}

std::vector<std::string> RecordTexts(const DriveRecord& record, std::size_t limit) {
    std::string drive = record.root;
    // "/media/usb/" becomes "/media/usb", while a root of "/" stays as it is.
    if (drive.size() > 1 && drive.back() == '/') drive.pop_back();
    const std::string tail = "|" + EncodeRecordPath(drive) + "|";
    auto head = [&](long long count) {
        return "USB_DRIVE_INSERTED|" + record.timeStamp + "|" + std::to_string(count) + tail;
    };
    if (!record.examined) return {head(-1)};
    std::vector<std::string> out;
    std::string entries;
    long long count = 0;
    // Measured with a one-digit count; the 24 spare characters cover the longest count a long long
    // can hold.
    const std::size_t headRoom = head(0).size() + 24;
    for (const ExecutableEntry& e : record.executables) {
        std::string entry = EncodeRecordPath(e.path) + "|" + FileTimeText(e.lastWrite) + "|" +
                            FileTimeText(e.created) + "|" + std::to_string(e.size) + "|" + e.checksum + "|";
        // With a limit of 100, a headRoom of 60 and entries of 30, the first fits at 90 and the
        // second would make 120, so a text with count 1 goes out first. An entry too long by
        // itself still gets a text of its own.
        if (count > 0 && headRoom + entries.size() + entry.size() > limit) {
            out.push_back(head(count) + entries);
            entries.clear();
            count = 0;
        }
        entries += entry;
        ++count;
    }
    // A drive without executables still gives one text, with count 0.
    if (count > 0 || out.empty()) out.push_back(head(count) + entries);
    return out;
}

}  // namespace kelvara::devicewatch
