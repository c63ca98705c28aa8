// Drive table: each mounted filesystem that users keep files on gets a letter
// slot (26 of them) with its mount root ("/", "/home/", always ending in "/")
// and a Windows-style drive type. Built from /proc/self/mountinfo, or wholly
// from $KELVARA_DRIVES ("C=/tmp/t/c:fixed;E=/tmp/t/e:removable") so tests and
// local runs never depend on the machine's disks. "@/path/file" names a file
// holding that text instead, read again at every query, so a test can make a
// drive appear or vanish under a running program.
//
// Classification: fixed = local disk filesystem, writable, on a non-removable
// disk; removable = local disk filesystem on a removable or USB disk; remote =
// nfs, cifs, sshfs ...; cdrom = iso9660/udf; ramdisk = tmpfs/ramfs. Pseudo
// filesystems, read-only local disks, anything mounted under /proc, /sys or /dev
// and mounts of single files get no letter. Letters go in mount order from C,
// with "/" always C.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace plat {

// GetDriveType results (the programs' own enumeration, _typeDrive below, is
// these plus one).
constexpr DWORD DRIVE_UNKNOWN = 0;
constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
constexpr DWORD DRIVE_REMOVABLE = 2;
constexpr DWORD DRIVE_FIXED = 3;
constexpr DWORD DRIVE_REMOTE = 4;
constexpr DWORD DRIVE_CDROM = 5;
constexpr DWORD DRIVE_RAMDISK = 6;

struct LogicalDrive {
    std::string root;                // "" when the slot is unused
    DWORD type = DRIVE_NO_ROOT_DIR;  // DRIVE_NO_ROOT_DIR when unused
    std::string device;              // mount source ("/dev/sda1", "server:/export"); may be empty
    bool used() const { return !root.empty(); }
};

// Slot i holds letter 'A' + i.
using DriveTable = std::array<LogicalDrive, 26>;

// One line of /proc/self/mountinfo, unescaped.
struct MountInfoLine {
    int id = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string fsRoot;      // the part of the filesystem that is mounted ("/" for all of it)
    std::string mountPoint;  // as the kernel gives it, without trailing "/" (except "/")
    bool readOnly = false;
    bool noExec = false;     // mounted "noexec": nothing on it can be run through it
    std::string fsType;      // "ext4", "fuse.sshfs"
    std::string source;
};

// Malformed lines are skipped.
std::vector<MountInfoLine> ParseMountInfo(std::string_view text);

// What the table builder asks the machine; tests give their own answers.
struct DriveProbe {
    // True when the block device holding this mount sits on a removable or USB disk.
    std::function<bool(const MountInfoLine&)> isRemovableDisk;
    // True when the mount point is a directory (file bind mounts are not drives).
    std::function<bool(const std::string&)> isDirectory;
};
DriveProbe SystemDriveProbe();

DriveTable DriveTableFromMountInfo(std::string_view text, const DriveProbe& probe);
// Parses the $KELVARA_DRIVES form; entries with a bad letter, an empty or
// relative root or an unknown type are skipped.
DriveTable DriveTableFromSetting(std::string_view setting);
// $KELVARA_DRIVES when set (its file, for the "@" form; a file that cannot be
// read gives an empty table), else the live mount table.
DriveTable QueryDriveTable();

// Says when what QueryDriveTable reads may have changed, so a watcher sleeps
// instead of reading the table at a fixed rate: the mount table's change
// notice (also for a fixed $KELVARA_DRIVES, whose roots may be mounted on),
// or, for the "@" form, any change in the folder of its file. A notice that
// cannot be watched (or is lost) reports a change at every time-out.
class DriveTableNotice {
public:
    DriveTableNotice();
    ~DriveTableNotice();
    DriveTableNotice(const DriveTableNotice&) = delete;
    DriveTableNotice& operator=(const DriveTableNotice&) = delete;

    enum class Wake { Changed, Interrupted, Timeout };
    // Waits at most `milliseconds` (-1: no limit) for a change or Interrupt.
    Wake Wait(int milliseconds);
    // From any thread: ends the current (or next) Wait.
    void Interrupt();

private:
    enum class Source { Mounts, Folder, None };
    Source source_ = Source::None;
    int fd_ = -1;
    int wakeFd_ = -1;
};

// Bit i set when letter 'A' + i is in use.
DWORD GetLogicalDrives();
// rootPath: a letter form ("C:", "C:/", "C:\\") or a mount root ("/home/" or
// "/home"). A path that is not a drive root gives DRIVE_NO_ROOT_DIR.
DWORD GetDriveType(const std::string& rootPath);
// The root of a letter ('C' or 'c'), "" when unused.
std::string GetDriveRoot(char letter);
// The letter of the drive holding path (longest matching root), 0 for none.
char GetDriveLetter(const std::string& path);
// Mount source of a letter ("/dev/sda1"), "" when unknown.
std::string QueryDosDevice(char letter);
// statvfs of the root: bytes free to an unprivileged caller, total bytes and
// free bytes. Any out pointer may be null. FALSE when the root cannot be read.
BOOL GetDiskFreeSpaceEx(const std::string& rootPath, std::uint64_t* freeBytesAvailable,
                        std::uint64_t* totalBytes, std::uint64_t* totalFreeBytes);

}  // namespace plat

// The programs' own drive types: the GetDriveType result plus one, with 0 for
// a table entry not filled yet. Their drive tables name them as they stand.
enum _typeDrive : std::int32_t {
    drive_init_enum = 0,
    drive_unknown = 1,
    drive_no_root_dir = 2,
    drive_removable = 3,
    drive_fixed = 4,
    drive_remote = 5,
    drive_cdrom = 6,
    drive_ramdisk = 7,
};
