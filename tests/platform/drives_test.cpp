/*
 * Checks the table that gives mounted file systems drive letters, as built from mount-information
 * text, from the KELVARA_DRIVES setting, and from the running system. The parsing tests pass in
 * text, with a fake probe where disks matter, then render the table as a string and compare it.
 * The query tests set the variable first and then expect the letter, type, root and free-space
 * lookups to agree with that table. The notice tests expect a waiter to wake when the table's
 * source changes, or on an interrupt. The variable is process-wide state, so tests that depend on
 * it set or clear it before their first query.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <future>
#include <thread>

#include "test_env.h"

using namespace plat;

namespace {

// DRIVE_NO_ROOT_DIR has no word here and comes out as "?", which no expectation contains, so a
// used slot carrying it shows up as a mismatch.
const char* TypeName(DWORD t) {
    switch (t) {
        case DRIVE_FIXED: return "fixed";
        case DRIVE_REMOVABLE: return "removable";
        case DRIVE_REMOTE: return "remote";
        case DRIVE_CDROM: return "cdrom";
        case DRIVE_RAMDISK: return "ramdisk";
        case DRIVE_UNKNOWN: return "unknown";
        default: return "?";
    }
}

// The table in the $KELVARA_DRIVES form, which reads well in expectations.
std::string Render(const DriveTable& t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        // Slot i is letter 'A' + i, so slot 2 prints as C. The output follows letter order,
        // whatever order the entries were given in.
        if (!t[i].used()) continue;
        if (!out.empty()) out += ";";
        out += std::string(1, static_cast<char>('A' + i)) + "=" + t[i].root + ":" + TypeName(t[i].type);
    }
    return out;
}

// Disks named sdb* are the removable ones; mount points under /etc are files.
DriveProbe FakeProbe() {
    DriveProbe p;
    // Searching backwards from position 0 can match at the start only, so this is a prefix test:
    // /dev/sdb1 is removable, /dev/sda1 is not.
    p.isRemovableDisk = [](const MountInfoLine& m) { return m.source.rfind("/dev/sdb", 0) == 0; };
    // Every path outside /etc/ passes as a folder, so the invented mount points need not exist on
    // the machine that runs the test.
    p.isDirectory = [](const std::string& path) { return path.rfind("/etc/", 0) != 0; };
    return p;
}

class DrivesTest : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot_;
    kelvara_test::TempDir dir_{"kvdrives"};
};

TEST_F(DrivesTest, MountInfoTable) {
    // This line claims C, so the other accepted mounts in a row are lettered from D on.
    const std::string rootLine = "28 1 254:0 / / rw,relatime - ext4 /dev/sda1 rw\n";
    // Several rows set near cases apart. /dev/shm is dropped because it lies inside /dev, while
    // /devices merely begins with the same letters and gets a drive. A fixed disk is dropped when
    // either its mount options or its file system's options say "ro", yet read-only removable
    // disks and discs stay.
    struct Case {
        const char* name;
        // The doubled backslash reaches the parser as a single one, so it sees \040 and must turn
        // it into a space. \9 is no octal escape and stays as written.
        std::string mountinfo;
        // Letters follow the order of the accepted lines, except for the root. Where /mnt is
        // mounted twice, the first line is dropped and the second keeps its later place, so /srv
        // gets D and /mnt gets E.
        std::string expect;
    } cases[] = {
        {"root and home", rootLine + "30 28 8:2 / /home rw shared:5 - ext4 /dev/sda2 rw\n",
         "C=/:fixed;D=/home/:fixed"},
        {"each type",
         rootLine + "40 28 0:50 / /mnt/nfs rw - nfs4 srv:/export rw\n"
                    "41 28 0:51 / /mnt/smb rw - cifs //srv/share rw\n"
                    "42 28 0:52 / /mnt/ssh rw - fuse.sshfs u@h:/ rw\n"
                    "43 28 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
                    "44 28 11:1 / /media/dvd ro - udf /dev/sr1 ro\n"
                    "45 28 0:53 / /tmp rw - tmpfs tmpfs rw\n"
                    "46 28 0:54 / /mnt/ram rw - ramfs none rw\n"
                    "47 28 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
                    "48 28 8:18 / /media/usbro ro - ext4 /dev/sdb2 ro\n"
                    "49 28 8:3 / /data rw - xfs /dev/sda3 rw\n",
         "C=/:fixed;D=/mnt/nfs/:remote;E=/mnt/smb/:remote;F=/mnt/ssh/:remote;G=/media/cd/:cdrom;"
         "H=/media/dvd/:cdrom;I=/tmp/:ramdisk;J=/mnt/ram/:ramdisk;K=/media/usb/:removable;"
         "L=/media/usbro/:removable;M=/data/:fixed"},
        {"pseudo filesystems and what sits inside them",
         rootLine + "22 28 0:21 / /proc rw - proc proc rw\n"
                    "23 28 0:22 / /sys rw - sysfs sysfs rw\n"
                    "24 28 0:6 / /dev rw - devtmpfs devtmpfs rw\n"
                    "25 24 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
                    "26 24 0:25 / /dev/pts rw - devpts devpts rw\n"
                    "27 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                    "31 27 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
                    "32 28 0:40 / /var/lib/docker/x rw - overlay overlay rw\n"
                    "33 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
                    "34 24 0:41 / /dev/mqueue rw - mqueue mqueue rw\n"
                    "35 23 0:7 / /sys/kernel/debug rw - debugfs debugfs rw\n"
                    "36 22 0:42 / /proc/sys/fs/binfmt_misc rw - autofs systemd-1 rw\n"
                    "37 24 0:43 / /dev/hugepages rw - hugetlbfs hugetlbfs rw\n"
                    "38 28 0:44 / /run rw - tmpfs tmpfs rw\n"
                    "39 28 0:45 / /devices rw - tmpfs tmpfs rw\n",
         "C=/:fixed;D=/run/:ramdisk;E=/devices/:ramdisk"},
        {"read-only local disk is no drive",
         rootLine + "30 28 8:5 / /boot ro - ext4 /dev/sda5 ro\n"
                    "31 28 8:6 / /srv rw - ext4 /dev/sda6 ro\n",
         "C=/:fixed"},
        {"root gets C even when mounted late",
         "30 1 8:2 / /home rw - ext4 /dev/sda2 rw\n"
         "31 1 0:30 / /tmp rw - tmpfs tmpfs rw\n" +
             rootLine,
         "C=/:fixed;D=/home/:fixed;E=/tmp/:ramdisk"},
        {"no root drive starts at C", "28 1 0:30 / / rw - overlay overlay rw\n"
                                      "30 28 8:2 / /data rw - ext4 /dev/sda2 rw\n",
         "C=/data/:fixed"},
        {"escaped names",
         rootLine + "30 28 8:2 / /mnt/my\\040disk rw - ext4 /dev/sda2 rw\n"
                    "31 28 8:3 / /mnt/tab\\011and\\134slash rw - ext4 /dev/sda3 rw\n"
                    "32 28 8:4 / /mnt/bad\\9escape rw - ext4 /dev/sda4 rw\n",
         "C=/:fixed;D=/mnt/my disk/:fixed;E=/mnt/tab\tand\\slash/:fixed;F=/mnt/bad\\9escape/:fixed"},
        {"the last mount on a point wins",
         rootLine + "30 28 8:2 / /mnt rw - ext4 /dev/sda2 rw\n"
                    "31 28 0:33 / /srv rw - tmpfs tmpfs rw\n"
                    "32 30 0:34 / /mnt rw - tmpfs tmpfs rw\n",
         "C=/:fixed;D=/srv/:ramdisk;E=/mnt/:ramdisk"},
        {"bind mounts: files are not drives, folders are",
         rootLine + "30 28 254:0 /var/hosts /etc/hosts rw - ext4 /dev/sda1 rw\n"
                    "31 28 254:0 /srv/data /data rw - ext4 /dev/sda1 rw\n",
         "C=/:fixed;D=/data/:fixed"},
        {"malformed lines are skipped",
         "garbage\n\n30 28 8:2 / /x rw - ext4\n31 28 8:2 / relative rw - ext4 /dev/sda2 rw\n"
         "x 28 8:2 / /y rw - ext4 /dev/sda2 rw\n" +
             rootLine,
         "C=/:fixed"},
        {"unknown block-backed filesystem counts as a disk, unknown virtual one not",
         rootLine + "30 28 8:2 / /a rw - weirdfs /dev/sda2 rw\n"
                    "31 28 0:60 / /b rw - weirdfs none rw\n",
         "C=/:fixed;D=/a/:fixed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Render(DriveTableFromMountInfo(c.mountinfo, FakeProbe())), c.expect);
    }
}

TEST_F(DrivesTest, MountInfoFieldsAndLetterLimit) {
    // Two tags, master:1 and shared:2, stand before the lone "-". Their number can vary, so the
    // type and source have to be found from the dash and not by a fixed position.
    auto lines = ParseMountInfo("36 35 98:0 /mnt1 /mnt/par\\040x rw,noatime master:1 shared:2 - ext3 /dev/r\\040oot "
                                "rw,errors=continue\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].id, 36);
    EXPECT_EQ(lines[0].parentId, 35);
    EXPECT_EQ(lines[0].major, 98u);
    EXPECT_EQ(lines[0].minor, 0u);
    EXPECT_EQ(lines[0].fsRoot, "/mnt1");
    EXPECT_EQ(lines[0].mountPoint, "/mnt/par x");
    EXPECT_EQ(lines[0].fsType, "ext3");
    EXPECT_EQ(lines[0].source, "/dev/r oot");
    EXPECT_FALSE(lines[0].readOnly);
    EXPECT_FALSE(lines[0].noExec);
    // The mount options say "rw" here; "ro" among the file system's own options is enough to make
    // the line read-only.
    EXPECT_TRUE(ParseMountInfo("1 0 8:1 / /r rw - ext4 /dev/sda1 ro\n").at(0).readOnly);
    // "noexec" counts as a mount option only, not as a filesystem's own word.
    EXPECT_TRUE(ParseMountInfo("1 0 0:5 / /p rw,nosuid,noexec - proc proc rw\n").at(0).noExec);
    EXPECT_FALSE(ParseMountInfo("1 0 8:1 / /r rw - ext4 /dev/sda1 rw,noexec\n").at(0).noExec);

    // Letters C to Z: the 25th drive finds no slot.
    std::string text = "1 0 254:0 / / rw - ext4 /dev/sda1 rw\n";
    // With the root on C, m0 gets D and mount i gets slot 3 + i. So m22 ends in slot 25, letter Z,
    // and m23 to m29 go without a letter.
    for (int i = 0; i < 30; ++i) {
        text += std::to_string(100 + i) + " 1 0:" + std::to_string(100 + i) + " / /m" + std::to_string(i) +
                " rw - tmpfs tmpfs rw\n";
    }
    DriveTable t = DriveTableFromMountInfo(text, FakeProbe());
    EXPECT_FALSE(t[0].used());
    EXPECT_FALSE(t[1].used());
    EXPECT_EQ(t[2].root, "/");
    EXPECT_EQ(t[25].root, "/m22/");
    EXPECT_EQ(t[25].device, "tmpfs");
}

TEST_F(DrivesTest, SettingParsesEntriesAndSkipsBadOnes) {
    // The path in "D=/a:b/c:cdrom" holds a colon itself, so the type is what follows the last one.
    // Small letters are accepted, and a root without a closing slash gets one. In the long row the
    // entries other than D fail on a relative path, an unknown type, an empty path, a digit as
    // letter, a missing "=", an empty entry and a missing type.
    struct Case {
        const char* setting;
        const char* expect;
    } cases[] = {
        {"C=/tmp/t/c:fixed;E=/tmp/t/e:removable", "C=/tmp/t/c/:fixed;E=/tmp/t/e/:removable"},
        {"e=/x/:remote;c=/:fixed", "C=/:fixed;E=/x/:remote"},
        {"D=/a:b/c:cdrom;F=/r:ramdisk;G=/u:unknown", "D=/a:b/c/:cdrom;F=/r/:ramdisk;G=/u/:unknown"},
        {"C=rel:fixed;D=/ok:fixed;E=/bad:floppy;F=:fixed;1=/n:fixed;G/x:fixed;;H=/no-type", "D=/ok/:fixed"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(Render(DriveTableFromSetting(c.setting)), c.expect);
    }
}

TEST_F(DrivesTest, QueriesFollowTheEnvironmentTable) {
    const std::string c = dir_ / "c", sub = dir_ / "c/sub", e = dir_ / "e";
    // The order matters: c has to exist before c/sub can be made in it.
    for (const auto& p : {c, sub, e}) ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    // D lies inside C's folder, so path lookups have two candidate roots. D's root is given with a
    // closing slash and the others without, and both forms must work alike.
    const std::string setting = "C=" + c + ":fixed;D=" + sub + "/:ramdisk;E=" + e + ":removable";
    setenv("KELVARA_DRIVES", setting.c_str(), 1);

    // Bit n stands for letter 'A' + n, so C, D and E give bits 2, 3 and 4, or 0x1C.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
    // A drive can be named by its letter, in either case and with either slash, or by its root
    // folder. A folder below a root, such as c + "/other", is not a root, and neither is "C:x".
    struct TypeCase {
        std::string root;
        DWORD type;
    } types[] = {
        {"C:", DRIVE_FIXED},       {"c:/", DRIVE_FIXED},          {"E:\\", DRIVE_REMOVABLE},
        {"D:", DRIVE_RAMDISK},     {"F:", DRIVE_NO_ROOT_DIR},     {c, DRIVE_FIXED},
        {c + "/", DRIVE_FIXED},    {sub, DRIVE_RAMDISK},          {c + "/other", DRIVE_NO_ROOT_DIR},
        {"/", DRIVE_NO_ROOT_DIR},  {"C:x", DRIVE_NO_ROOT_DIR},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(t.root);
        EXPECT_EQ(GetDriveType(t.root), t.type);
    }
    EXPECT_EQ(GetDriveRoot('C'), c + "/");
    EXPECT_EQ(GetDriveRoot('d'), sub + "/");
    EXPECT_EQ(GetDriveRoot('F'), "");
    EXPECT_EQ(GetDriveRoot('?'), "");

    // A letter of 0 means the path is on no drive. sub + "/deep/x" lies under both C and D, and
    // the longer root wins. c + "x/y" shares C's text but is in a sibling folder, so whole path
    // components must match.
    struct LetterCase {
        std::string path;
        char letter;
    } letters[] = {
        {c + "/a.out", 'C'}, {c, 'C'},       {sub + "/deep/x", 'D'}, {sub, 'D'},
        {c + "x/y", 0},      {e + "/f", 'E'}, {"/elsewhere", 0},
    };
    for (const auto& l : letters) {
        SCOPED_TRACE(l.path);
        EXPECT_EQ(GetDriveLetter(l.path), l.letter);
    }

    std::uint64_t avail = 0, total = 0, free = 0;
    ASSERT_EQ(GetDiskFreeSpaceEx("C:/", &avail, &total, &free), TRUE);
    struct statvfs sv{};
    ASSERT_EQ(statvfs(c.c_str(), &sv), 0);
    // f_blocks counts units of f_frsize, and the product is formed in 64 bits. Free space can
    // change between the two calls, so it is checked by its order below and not by value.
    EXPECT_EQ(total, std::uint64_t{sv.f_blocks} * sv.f_frsize);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    EXPECT_LE(avail, free);
    // Outputs the caller does not want may be null, and a folder path serves as well as a letter.
    EXPECT_EQ(GetDiskFreeSpaceEx(e, nullptr, &total, nullptr), TRUE);
    EXPECT_EQ(GetDiskFreeSpaceEx("F:", &avail, &total, &free), FALSE);
    EXPECT_EQ(GetDiskFreeSpaceEx(dir_ / "missing", &avail, &total, &free), FALSE);
}

TEST_F(DrivesTest, FileFormIsReadAgainAtEachQuery) {
    const std::string file = dir_ / "drives.txt";
    // The "@" makes the rest of the value the name of a file that holds the table.
    setenv("KELVARA_DRIVES", ("@" + file).c_str(), 1);
    EXPECT_EQ(GetLogicalDrives(), 0u);  // no file yet: no drives
    kelvara_test::WriteFile(file, "C=/c:fixed\n");
    EXPECT_EQ(Render(QueryDriveTable()), "C=/c/:fixed");
    // The three writes end in a newline, in a carriage return and newline, and in nothing. The
    // ending must not become part of the last type, or that entry would be rejected.
    kelvara_test::WriteFile(file, "C=/c:fixed;E=/media/stick:removable\r\n");
    EXPECT_EQ(Render(QueryDriveTable()), "C=/c/:fixed;E=/media/stick/:removable");
    EXPECT_EQ(GetDriveType("E:"), DRIVE_REMOVABLE);
    kelvara_test::WriteFile(file, "C=/c:fixed");
    EXPECT_EQ(GetDriveType("E:"), DRIVE_NO_ROOT_DIR);
}

TEST_F(DrivesTest, NoticeWakesOnAChangeOfTheFileFormsFolderAndOnInterrupt) {
    using Wake = DriveTableNotice::Wake;
    const std::string file = dir_ / "drives.txt";
    setenv("KELVARA_DRIVES", ("@" + file).c_str(), 1);
    DriveTableNotice notice;
    // Neither making the notice nor the absence of the file counts as a change.
    EXPECT_EQ(notice.Wait(0), Wake::Timeout);
    kelvara_test::WriteFile(file + ".new", "C=/c:fixed;E=/media/stick:removable");
    std::filesystem::rename(file + ".new", file);
    EXPECT_EQ(notice.Wait(20000), Wake::Changed) << "no notice of the replaced drive table file";
    // The write of the ".new" file and the rename both touched the folder before the wait above,
    // so that one wake has to use up both.
    EXPECT_EQ(notice.Wait(0), Wake::Timeout) << "one change is told once";
    // The interrupt may come before or after the wait begins. Both orders must end it, so an early
    // interrupt has to be remembered.
    std::thread other([&] { notice.Interrupt(); });
    EXPECT_EQ(notice.Wait(20000), Wake::Interrupted);
    other.join();
    // The folder goes: the watch cannot follow, so every time-out is a change.
    std::filesystem::remove_all(dir_.path());
    EXPECT_EQ(notice.Wait(20000), Wake::Changed);
    EXPECT_EQ(notice.Wait(0), Wake::Changed);
    // Also a wait without a limit, as the Device Watch's poll waits.
    auto unbounded = std::async(std::launch::async, [&] { return notice.Wait(-1); });
    // If the wait hangs, the interrupt frees it. Without that, get() would block for good; with it
    // the result is Interrupted and the check fails.
    if (unbounded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) notice.Interrupt();
    EXPECT_EQ(unbounded.get(), Wake::Changed) << "a wait without a limit never came back after the watch was lost";
}

TEST_F(DrivesTest, NoticeWakesOnAMountInItsMountNamespace) {
    unsetenv("KELVARA_DRIVES");
    const std::string point = dir_ / "m";
    std::filesystem::create_directory(point);
    // A private mount namespace keeps the mount away from the machine.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Checks that fail in the child would not reach the parent's test result, so each step reports
    // through its own exit code. _exit also skips the fixture's destructors, leaving the shared
    // temporary folder to the parent.
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
        // Made after unshare, so that it watches the child's namespace and not the parent's.
        DriveTableNotice notice;
        if (notice.Wait(0) != DriveTableNotice::Wake::Timeout) _exit(11);
        if (mount("kvtest", point.c_str(), "tmpfs", 0, nullptr) != 0) _exit(12);
        if (notice.Wait(20000) != DriveTableNotice::Wake::Changed) _exit(13);
        if (notice.Wait(0) != DriveTableNotice::Wake::Timeout) _exit(14);
        umount(point.c_str());
        _exit(notice.Wait(20000) == DriveTableNotice::Wake::Changed ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 10 is excused without root only; as root it falls through to the check below and fails.
    if (WEXITSTATUS(status) == 10 && geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no namespace, 11 woke at rest, 12 no mount, 13 no notice of the "
                                         "mount, 14 told twice, 15 no notice of the unmount";
}

TEST_F(DrivesTest, LiveTableIsWellFormed) {
    unsetenv("KELVARA_DRIVES");
    DriveTable t = QueryDriveTable();
    EXPECT_FALSE(t[0].used());
    EXPECT_FALSE(t[1].used());
    // Once an unused slot has been seen from C on, a used one after it means a hole in the
    // lettering.
    bool gap = false;
    for (size_t i = 2; i < t.size(); ++i) {
        if (!t[i].used()) {
            gap = true;
            continue;
        }
        SCOPED_TRACE(t[i].root);
        EXPECT_FALSE(gap) << "letters are given without holes";
        EXPECT_EQ(t[i].root.front(), '/');
        EXPECT_EQ(t[i].root.back(), '/');
        EXPECT_GE(t[i].type, DRIVE_REMOVABLE);
        EXPECT_LE(t[i].type, DRIVE_RAMDISK);
        if (t[i].root == "/") {
            // A root that is a drive must be C. Some machines have no such drive, for example when
            // the root is an overlay, so its absence is no failure.
            EXPECT_EQ(i, 2u);
        }
        struct stat st{};
        EXPECT_EQ(stat(t[i].root.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
}

}  // namespace
