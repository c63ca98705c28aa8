// The real brandel against what an unprivileged user with a folder on a
// watched drive can do: rename folders under its feet, save documents over
// executables it is removing, and so on. Every executable written is judged,
// and nothing but the examined file is ever removed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "brandel_fixture.h"
#include "platform/unique_fd.h"
#include "immutable_folder.h"

using sentry_test::Brandel;
using sentry_test::PeerProcess;

namespace {

enum { kTime, kPath, kModified, kCreated, kSize, kSum, kQPath, kQSum, kError };

class Attacks : public Brandel {
protected:
    uid_t uid = 0;
    gid_t gid = 0;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: plays an unprivileged user against root's sentry";
        Brandel::SetUp();
        // Ids of this run only, so parallel runs never share them.
        uid = static_cast<uid_t>(60000 + getpid() % 5000);
        gid = static_cast<gid_t>(60000 + getpid() % 5000);
        // The user reaches the drive and owns it, as a user owns a home folder.
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(drive.c_str(), uid, gid), 0);
    }

    // Runs `fn` in a child process as the user.
    bool AsUser(const std::function<bool()>& fn) const { return Brandel::AsUser(uid, gid, fn); }

    // System-call-only file writes for the user's child.
    static bool WriteRaw(const std::string& path, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0) return false;
        const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        return ::close(fd) == 0 && ok;
    }

    // Paths that still exist, for a failure message.
    static std::string Left(const std::vector<std::string>& paths) {
        std::string out;
        for (const auto& p : paths)
            if (fs::exists(p)) out += p + " ";
        return out;
    }

    // The quarantine files' bodies, after their headers.
    std::vector<std::string> QuarantinedBodies() const {
        std::vector<std::string> out;
        if (!fs::exists(quarantineDir)) return out;
        for (const auto& e : fs::directory_iterator(quarantineDir)) {
            const std::string text = ReadFile(e.path());
            const std::size_t nul = text.find('\0');
            out.push_back(nul == std::string::npos ? text : text.substr(nul + 1));
        }
        return out;
    }

    // A quarantine folder that is a tmpfs of 64 MiB in a mount namespace of
    // the sentry's own. The test holds the namespace, so a sentry started
    // again in it finds the folder as the last one left it; the tmpfs goes
    // with the test.
    struct SmallQuarantine {
        plat::UniqueFd ns;
        plat::UniqueFd folder;
        // The folder as the test reaches it, also while no sentry runs.
        std::string path() const { return "/proc/self/fd/" + std::to_string(folder.get()); }
    };
    // Starts brandel (its output and errors read as lines) on `q`: in a new
    // namespace the first time, in the same one after.
    std::unique_ptr<PeerProcess> StartOnSmallQuarantine(SmallQuarantine& q) {
        std::vector<std::string> argv;
        if (!q.ns.ok()) {
            fs::create_directories(quarantineDir);
            argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                    "mount -t tmpfs -o size=64m kvquarantine \"$0\" && exec \"$1\"", quarantineDir,
                    BinPath("brandel")};
        } else {
            // Entering a mount namespace moves to its root: back to the
            // installation directory.
            const std::string ns = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(q.ns.get());
            argv = {"/usr/bin/nsenter", "--mount=" + ns, "/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", install,
                    BinPath("brandel")};
        }
        auto sentry = std::make_unique<PeerProcess>(argv, install, true);
        EXPECT_TRUE(WaitSentryUp(sentry->child()));
        if (!q.ns.ok()) {
            const std::string proc = "/proc/" + std::to_string(sentry->child().pid());
            q.ns.reset(::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
            q.folder.reset(::open((proc + "/root" + quarantineDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            EXPECT_TRUE(q.ns.ok() && q.folder.ok()) << "the sentry's namespace cannot be held";
        }
        struct statvfs fsInfo {};
        EXPECT_EQ(::statvfs(q.path().c_str(), &fsInfo), 0);
        EXPECT_LT(static_cast<std::uint64_t>(fsInfo.f_blocks) * fsInfo.f_frsize, std::uint64_t{65} << 20) << "no mount";
        return sentry;
    }
};

}  // namespace

// A folder renamed right after an executable was written into it, or its
// grandparent renamed: the executable is judged, under the name it had when
// it was taken away (the new one, unless the sentry came before the rename).
TEST_F(Attacks, FoldersRenamedRightAfterAWriteLeaveNoExecutableUnjudged) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);

    struct Moved {
        std::string written, now, sum;
    };
    std::vector<Moved> moved;
    std::vector<std::string> now;  // where each executable ends up
    auto sumOf = [&](const std::string& bytes, const std::string& name) {
        const std::string staged = root / ("stage-" + name);
        WriteFile(staged, bytes);
        return Checksum(staged);
    };
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        const std::string bytes = kElf + "renamed away " + n + "\n";
        ASSERT_TRUE(AsUser([&] {
            return ::mkdir((drive + "f" + n).c_str(), 0755) == 0 && WriteRaw(drive + "f" + n + "/tool", bytes) &&
                   ::rename((drive + "f" + n).c_str(), (drive + "g" + n).c_str()) == 0 &&
                   ::mkdir((drive + "a" + n).c_str(), 0755) == 0 &&
                   ::mkdir((drive + "a" + n + "/b").c_str(), 0755) == 0 &&
                   WriteRaw(drive + "a" + n + "/b/tool", bytes + "deeper") &&
                   ::rename((drive + "a" + n).c_str(), (drive + "z" + n).c_str()) == 0;
        }));
        moved.push_back({drive + "f" + n + "/tool", drive + "g" + n + "/tool", sumOf(bytes, "f" + n)});
        moved.push_back({drive + "a" + n + "/b/tool", drive + "z" + n + "/b/tool", sumOf(bytes + "deeper", "a" + n)});
        now.push_back(moved[moved.size() - 2].now);
        now.push_back(moved.back().now);
    }
    EXPECT_TRUE(WaitUntil([&] { return Left(now).empty(); }, 60000))
        << "waited 60 s for these to be quarantined: " << Left(now);
    StopAndExpectZero(sentry->child());
    const auto records = StandAloneRecords();
    std::string listed;
    for (const auto& r : records) listed += r[kPath] + " " + r[kSum] + " -> " + r[kQPath] + "\n";
    for (const auto& m : moved) {
        const bool recorded = std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return r[kQPath] != "NOT_QUARANTINED" && r[kSum] == m.sum && (r[kPath] == m.now || r[kPath] == m.written);
        });
        EXPECT_TRUE(recorded) << "no quarantine record for " << m.now << "; records:\n" << listed;
    }
}

// A document saved over an unlisted executable (written aside, then renamed
// over it, as editors and download tools do) at any moment of its decision
// and removal: the document is never removed and never quarantined.
TEST_F(Attacks, ADocumentSavedOverAnExecutableIsNeverRemovedNorQuarantined) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);

    std::vector<std::string> docs;
    for (int i = 0; i < 24; ++i) docs.push_back(drive + "save" + std::to_string(i));
    ASSERT_TRUE(AsUser([&] {
        for (std::size_t i = 0; i < docs.size(); ++i) {
            if (!WriteRaw(docs[i], kElf + "program before the save " + std::to_string(i) + "\n")) return false;
            // 0 to 200 ms later, spread over the tries.
            ::usleep(static_cast<useconds_t>(i * 200000 / docs.size()));
            const std::string aside = docs[i] + ".part";
            if (!WriteRaw(aside, "document " + std::to_string(i) + "\n")) return false;
            if (::rename(aside.c_str(), docs[i].c_str()) != 0) return false;
        }
        return true;
    }));
    // Everything written before a probe is decided once the probe is.
    WaitDeciding();
    StopAndExpectZero(sentry->child());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const std::string doc = "document " + std::to_string(i) + "\n";
        ASSERT_TRUE(fs::exists(docs[i])) << "the document was removed: " << docs[i];
        EXPECT_EQ(ReadFile(docs[i]), doc);
        for (const std::string& body : QuarantinedBodies()) EXPECT_NE(body, doc) << "quarantined as a program";
    }
}

// A huge sparse executable (32 GB of holes behind an ELF header) is hashed
// aside: an executable written after it is judged without waiting for it,
// and the sentry still stops at once.
TEST_F(Attacks, AProbeBesideAHugeSparseFileIsJudgedWithoutWaitingForIt) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);

    const std::string sparse = drive + "sparse";
    ASSERT_TRUE(AsUser([&] {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) return false;
        const bool ok = ::write(fd, kElf.data(), kElf.size()) == static_cast<ssize_t>(kElf.size()) &&
                        ::ftruncate(fd, off_t{32} << 30) == 0;
        return ::close(fd) == 0 && ok;
    }));
    // Written half a second after the sparse file, as the attack does.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const NewFile probe = Prepare("beside-sparse", kElf);
    Place(probe);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(probe.path); }, 30000))
        << "waited 30 s for the executable beside the sparse file to be quarantined";
    StopAndExpectZero(sentry->child());
}

// A huge sparse unlisted executable is quarantined aside: an executable
// written while its copy runs is judged and quarantined meanwhile. A stop in
// the middle of the copy leaves it in place with no quarantine file; after a
// restart it ends quarantined once, holes kept as holes.
TEST_F(Attacks, AHugeFileIsQuarantinedAsideWhileLaterFilesAreJudged) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);

    const std::string huge = drive + "huge";
    // Far past the large-file bound (64 MiB), yet small enough for a loaded
    // machine: its copy still runs for seconds after the probe is judged.
    const off_t apparent = off_t{2} << 30;
    const std::string tail = "the end of the huge one\n";
    ASSERT_TRUE(AsUser([&] {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) return false;
        const bool ok = ::write(fd, kElf.data(), kElf.size()) == static_cast<ssize_t>(kElf.size()) &&
                        ::pwrite(fd, tail.data(), tail.size(), apparent - static_cast<off_t>(tail.size())) ==
                            static_cast<ssize_t>(tail.size());
        return ::close(fd) == 0 && ok;
    }));
    auto copying = [&] {
        if (!fs::exists(quarantineDir)) return false;
        for (const auto& e : fs::directory_iterator(quarantineDir))
            if (e.path().filename().string().rfind(".KVMSB_part_", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(copying, 300000)) << "waited 300 s for the huge file's quarantine copy to begin";

    const NewFile probe = Prepare("written-during-the-copy", kElf);
    Place(probe);
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(probe.path); }, 30000))
        << "waited 30 s for the executable written during the huge file's copy to be quarantined";
    EXPECT_TRUE(fs::exists(huge)) << "the huge file's copy ended before the probe was judged: nothing shown";
    EXPECT_TRUE(copying()) << "the huge file's copy ended before the probe was judged: nothing shown";

    // Stopped in the middle of the copy: at once, with nothing half done.
    StopAndExpectZero(sentry->child());
    EXPECT_TRUE(fs::exists(huge));
    EXPECT_FALSE(copying()) << "a stop left a part of the copy";
    for (const auto& r : StandAloneRecords()) EXPECT_NE(r[kPath], huge) << "recorded before its quarantine ended";

    sentry = StartWatching(desktop);
    auto recorded = [&] {
        for (const auto& r : StandAloneRecords())
            if (r[kPath] == huge) return true;
        return false;
    };
    EXPECT_TRUE(WaitUntil(recorded, 600000)) << "waited 600 s for the huge file's record after the restart";
    EXPECT_FALSE(fs::exists(huge));
    StopAndExpectZero(sentry->child());

    std::map<std::string, int> records;
    for (const auto& r : StandAloneRecords()) {
        ++records[r[kPath]];
        EXPECT_NE(r[kQPath], "NOT_QUARANTINED") << r[kPath];
    }
    EXPECT_EQ(records[huge], 1);
    EXPECT_EQ(records[probe.path], 1);
    int copies = 0;
    for (const auto& e : fs::directory_iterator(quarantineDir)) {
        std::string head(4096, '\0');
        {
            const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const ssize_t n = ::read(fd, head.data(), head.size());
            ::close(fd);
            head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        if (head.rfind(kelvara::EncodeRecordPath(huge) + "|", 0) != 0) continue;
        ++copies;
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(head.find('\0') + 1) + apparent);
        EXPECT_LT(st.st_blocks * 512, off_t{64} << 20) << "holes were written out";
    }
    EXPECT_EQ(copies, 1);
}

// Hard links to one unlisted executable: a quarantine never takes the
// quarantine folder's filesystem below the reserve set in the settings file;
// past it the file stays and its record says not quarantined.
TEST_F(Attacks, QuarantineKeepsItsReserveOfFreeSpace) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    struct Case {
        const char* reserveMb;
        bool quarantined;
    } cases[] = {{"0", true}, {"100000000", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reserveMb);
        WriteFile(install + "/malware_sentry_config.ini", std::string("QUARANTINE_RESERVE_MB=") + c.reserveMb + "\r\n");
        const std::string base = drive + "linked-" + c.reserveMb;
        std::vector<std::string> names{base};
        for (int i = 0; i < 10; ++i) names.push_back(base + ".link" + std::to_string(i));
        const std::size_t quarantineFiles = QuarantinedBodies().size();
        ASSERT_TRUE(AsUser([&] {
            if (!WriteRaw(base, kElf + std::string(1 << 20, 'x') + base)) return false;
            for (std::size_t i = 1; i < names.size(); ++i)
                if (::link(base.c_str(), names[i].c_str()) != 0) return false;
            return true;
        }));
        std::map<std::string, std::vector<std::string>> byPath;
        EXPECT_TRUE(WaitUntil([&] {
            byPath.clear();
            for (const auto& r : StandAloneRecords()) byPath[r[kPath]] = r;
            for (const auto& n : names)
                if (!byPath.count(n)) return false;
            return true;
        }, 60000)) << "waited 60 s for a record of every name";
        for (const auto& n : names) {
            ASSERT_TRUE(byPath.count(n)) << n;
            EXPECT_EQ(byPath[n][kQPath] != "NOT_QUARANTINED", c.quarantined) << n;
            EXPECT_EQ(fs::exists(n), !c.quarantined) << n;
        }
        if (!c.quarantined) {
            EXPECT_EQ(QuarantinedBodies().size(), quarantineFiles);
        }
    }
    StopAndExpectZero(sentry->child());
}

// A flood of repeated enable-list commands from the desktop program does not
// starve the decisions: the setting saved by the first is not written again
// (each write is synced), and an executable written after it is judged.
TEST_F(Attacks, ACommandFloodDoesNotStarveDecisions) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    WriteFile(install + "/DESKTOP_COMMAND", "ENABLE_WHITELIST|");
    ASSERT_TRUE(desktop->WaitLine("ENABLE_WHITELIST|0|"));
    const std::string settings = install + "/malware_sentry_config.ini";
    struct stat saved {};
    ASSERT_EQ(::stat(settings.c_str(), &saved), 0);
    std::string flood;
    for (int i = 0; i < 2000; ++i) flood += "ENABLE_WHITELIST|";
    WriteFile(install + "/DESKTOP_COMMAND", flood);
    ASSERT_TRUE(desktop->WaitLine("SENT"));
    const NewFile probe = Prepare("after-flood", kElf);
    Place(probe);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(probe.path); }, 20000))
        << "waited 20 s for the executable written after the flood to be quarantined";
    struct stat now {};
    ASSERT_EQ(::stat(settings.c_str(), &now), 0);
    EXPECT_TRUE(now.st_ino == saved.st_ino && now.st_mtim.tv_sec == saved.st_mtim.tv_sec &&
                now.st_mtim.tv_nsec == saved.st_mtim.tv_nsec)
        << "the saved setting was written again";
    StopAndExpectZero(sentry->child());
}

// A drive that is a plain folder in a folder others may write: its folder
// renamed away and a link put in its place. The sentry runs on, follows no
// link at the root, and judges again once the root's name holds a folder.
TEST_F(Attacks, ADriveRootSwappedForALinkIsNeverFollowedAndWatchedAgain) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    ASSERT_EQ(::chmod(root.path().c_str(), 0777), 0);
    const std::string base = drive.substr(0, drive.size() - 1);
    const std::string elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chown(elsewhere.c_str(), uid, gid), 0);
    ASSERT_TRUE(AsUser([&] {
        return ::rename(base.c_str(), (base + "_old").c_str()) == 0 && ::symlink(elsewhere.c_str(), base.c_str()) == 0;
    }));
    // Written through the link: not on the drive, never touched.
    const std::string throughLink = base + "/through-link";
    ASSERT_TRUE(AsUser([&] { return WriteRaw(throughLink, kElf + "through the link\n"); }));
    // The root's name holds a folder again: what is written there is judged
    // (written again each second until the new folder is watched).
    ASSERT_TRUE(AsUser([&] { return ::unlink(base.c_str()) == 0 && ::mkdir(base.c_str(), 0755) == 0; }));
    const std::string later = drive + "later";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool judged = false;
    while (!judged && std::chrono::steady_clock::now() < deadline)
        judged = AsUser([&] { return WriteRaw(later, kElf + "later\n"); }) &&
                 WaitUntil([&] { return !fs::exists(later); }, 1000);
    EXPECT_TRUE(judged) << "waited 30 s for an executable in the new root folder to be quarantined";
    ASSERT_NE(sentry->child().Wait(0), plat::WAIT_OBJECT_0) << "the sentry ended";
    EXPECT_EQ(ReadFile(elsewhere + "/through-link"), kElf + "through the link\n");
    StopAndExpectZero(sentry->child());
}

namespace {

// Root's holding folders at the drive root (root's 0700 folders).
std::vector<std::string> RootHoldingFolders(const std::string& drive) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(drive)) {
        struct stat st {};
        const std::string name = e.path().filename().string();
        if (name.rfind(".kelvara-hold-", 0) == 0 && ::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == 0 && (st.st_mode & 07777) == 0700)
            out.push_back(name);
    }
    return out;
}

}  // namespace

// A user who can write the drive root takes every name a holding folder was
// ever given, as folders of their own (0700), files and links, before the
// sentry starts: removals still work, through a folder of root's own that the
// user's are never used for, made 0700 even in a set-group-id root. Folders
// whose names only look like it are judged like the rest of the drive, and
// so is a folder the user makes at the name of root's folder after removing
// root's empty one.
TEST_F(Attacks, OnlyRootsOwnHoldingFolderIsLeftOutAndNoNameCanBeTakenFirst) {
    WriteLists({Prepare("listed", kElf)}, {});
    const std::vector<std::string> lookAlikes = {".kelvara-hold", ".kelvara-holdings", ".kelvara-hold-x",
                                                 ".kelvara-hold2", ".kelvara-hold-1"};
    ASSERT_TRUE(AsUser([&] {
        for (const auto& n : lookAlikes)
            if (::mkdir((drive + n).c_str(), 0700) != 0) return false;
        for (int i = 2; i < 16; ++i) {
            const std::string n = drive + ".kelvara-hold-" + std::to_string(i);
            if (i % 2 ? ::symlink("/", n.c_str()) != 0 : !WriteRaw(n, "taken\n")) return false;
        }
        // New folders in the root inherit its group and set-group-id bit.
        return ::chmod(drive.c_str(), 02755) == 0;
    }));
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);  // its probe's removal worked
    const auto own = RootHoldingFolders(drive);
    ASSERT_EQ(own.size(), 1u);
    for (const auto& n : lookAlikes) EXPECT_TRUE(fs::is_empty(drive + n)) << n << " was used for a move";

    // The user cannot remove root's folder (it is never empty). The user's
    // folder at the name of root's folder, made once root's is gone all the
    // same: judged like any other.
    const std::string taken = drive + own[0];
    ASSERT_TRUE(AsUser([&] { return ::rmdir(taken.c_str()) != 0 && errno == ENOTEMPTY; }));
    fs::remove_all(taken);
    ASSERT_TRUE(AsUser([&] { return ::mkdir(taken.c_str(), 0700) == 0; }));
    std::vector<std::string> inside;
    for (const auto& n : lookAlikes) inside.push_back(drive + n + "/tool");
    inside.push_back(taken + "/tool");
    ASSERT_TRUE(AsUser([&] {
        for (const auto& p : inside)
            if (!WriteRaw(p, kElf + "hidden in " + p + "\n")) return false;
        return true;
    }));
    EXPECT_TRUE(WaitUntil([&] { return Left(inside).empty(); }, 60000))
        << "waited 60 s for these to be quarantined: " << Left(inside);
    // Later removals go through a new folder of root's own.
    WaitDeciding();
    EXPECT_TRUE(fs::is_empty(taken)) << "the user's folder was used for a move";
    EXPECT_EQ(RootHoldingFolders(drive).size(), 1u);
    StopAndExpectZero(sentry->child());
}


namespace {

// Attacks that go on while the sentry works: the user's moves run in a child
// of their own until the test ends them.
class RunningAttacks : public Attacks {
protected:
    std::vector<pid_t> movers;

    void TearDown() override {
        for (pid_t pid : movers) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        Attacks::TearDown();
    }

    // Starts `step` in a child as the user, called again and again until it
    // returns false or `limit` has passed.
    void StartMover(const std::function<bool()>& step, std::chrono::seconds limit) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
            const auto end = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < end && step()) {
            }
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        movers.push_back(pid);
    }

    // A large executable (mostly a hole) made by the user.
    bool MakeLarge(const std::string& path, const std::string& head, off_t size = (off_t{64} << 20) + 4096) {
        return AsUser([&] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
            if (fd < 0) return false;
            const bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                            ::ftruncate(fd, size) == 0;
            return ::close(fd) == 0 && ok;
        });
    }

    // Makes an executable whose writing has ended once (its change record
    // comes) while a second descriptor for writing stays open: returned, or
    // -1. `size` past the bytes leaves a hole.
    static int ArriveHeld(const std::string& path, const std::string& bytes, off_t size = 0) {
        const int first = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (first < 0) return -1;
        const bool ok = ::write(first, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                        (size == 0 || ::ftruncate(first, size) == 0);
        const int held = ok ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        ::close(first);
        return held;
    }

    // The records of `path`.
    std::vector<std::vector<std::string>> RecordsOf(const std::string& path) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : StandAloneRecords())
            if (kelvara::DecodeRecordPath(r[kPath]) == path) out.push_back(r);
        return out;
    }

    // The checksum of a quarantine file's body (after its header).
    std::string BodyChecksum(const std::string& quarantinePath) const {
        const std::string text = ReadFile(kelvara::DecodeRecordPath(quarantinePath));
        const std::size_t nul = text.find('\0');
        const std::string staged = root / "body";
        WriteFile(staged, nul == std::string::npos ? std::string() : text.substr(nul + 1));
        return Checksum(staged);
    }

    std::map<std::string, int> RecordCounts() const {
        std::map<std::string, int> n;
        for (const auto& r : StandAloneRecords()) ++n[r[kPath]];
        return n;
    }
};

}  // namespace

// The drive root's owner removes root's holding folders in a loop while
// executables arrive: they cannot (each is never empty), and every executable
// is taken away with a record saying so.
TEST_F(RunningAttacks, TheDriveRootsOwnerCannotTakeTheHoldingFolderAwayUnderAMove) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    const std::string root = drive;
    StartMover([root] {
        if (DIR* d = ::opendir(root.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (std::strncmp(e->d_name, ".kelvara-hold-", 14) == 0) ::rmdir((root + e->d_name).c_str());
            ::closedir(d);
        }
        return true;
    }, std::chrono::seconds(120));
    std::vector<std::string> tools;
    for (int i = 0; i < 40; ++i) tools.push_back(drive + "arrived" + std::to_string(i));
    ASSERT_TRUE(AsUser([&] {
        for (std::size_t i = 0; i < tools.size(); ++i)
            if (!WriteRaw(tools[i], kElf + "arrived " + std::to_string(i) + "\n")) return false;
        return true;
    }));
    EXPECT_TRUE(WaitUntil([&] { return Left(tools).empty(); }, 60000))
        << "waited 60 s for these to be taken away: " << Left(tools);
    const auto own = RootHoldingFolders(drive);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(AsUser([&] { return ::rmdir((drive + own[0]).c_str()) != 0; })) << "root's folder was removed";
    WaitDeciding();
    StopAndExpectZero(sentry->child());
    std::map<std::string, std::vector<std::string>> byPath;
    for (const auto& r : StandAloneRecords()) byPath[kelvara::DecodeRecordPath(r[kPath])] = r;
    for (const auto& t : tools) {
        ASSERT_EQ(byPath.count(t), 1u) << "no record of " << t;
        EXPECT_NE(byPath[t][kQPath], "NOT_QUARANTINED") << t;
        EXPECT_EQ(byPath[t][kError], "0") << t;
    }
}

// An executable whose removal cannot be done (its folder is immutable): it
// is made unrunnable through the examined descriptor, its record says it was
// not removed, and when its owner makes it runnable again (a chmod alone, or
// with a rewrite of the same bytes), it is made unrunnable again with no
// second copy and no second record.
TEST_F(Attacks, AnExecutableThatCannotBeRemovedIsMadeUnrunnableAndQuarantinedOnce) {
    WriteLists({Prepare("listed", kElf)}, {});
    const std::string folder = drive + "locked";
    const std::string tool = folder + "/tool";
    const std::string bytes = kElf + "cannot be removed\n";
    ASSERT_TRUE(AsUser([&] { return ::mkdir(folder.c_str(), 0755) == 0 && WriteRaw(tool, bytes); }));
    const kelvara_test::ImmutableFolder locked(folder);
    if (!locked.set()) GTEST_SKIP() << "the temp folder's filesystem has no immutable flag";
    // Seen by an earlier run: judged at start.
    WriteFile(install + "/MSJOURNAL.txt", "S|" + LocalTimestamp() + "|" + kelvara::EncodeRecordPath(tool) + "\n");
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    auto records = [&] {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : StandAloneRecords())
            if (kelvara::DecodeRecordPath(r[kPath]) == tool) out.push_back(r);
        return out;
    };
    auto mode = [&] {
        struct stat st {};
        return ::stat(tool.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    ASSERT_TRUE(WaitUntil([&] { return !records().empty(); }, 60000)) << "no record for " << tool;
    EXPECT_EQ(mode(), 0);
    EXPECT_NE(records()[0][kQPath], "NOT_QUARANTINED");
    EXPECT_EQ(records()[0][kError], "1");
    auto copies = [&] {
        int n = 0;
        for (const auto& b : QuarantinedBodies()) n += b == bytes;
        return n;
    };
    EXPECT_EQ(copies(), 1);

    // Its mode given back, and nothing else: no change of content tells the
    // sentry, and it is unrunnable again all the same.
    ASSERT_TRUE(AsUser([&] { return ::chmod(tool.c_str(), 0755) == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return mode() == 0; }, 60000)) << "runnable again after a chmod: " << mode();

    ASSERT_TRUE(AsUser([&] {
        if (::chmod(tool.c_str(), 0755) != 0) return false;
        const int fd = ::open(tool.c_str(), O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
        return fd >= 0 && ::close(fd) == 0 && ok;
    }));
    EXPECT_TRUE(WaitUntil([&] { return mode() == 0; }, 60000)) << "runnable again: " << mode();
    WaitDeciding();
    StopAndExpectZero(sentry->child());
    EXPECT_EQ(ReadFile(tool), bytes);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(copies(), 1);
}

// A drive table entry whose root is a link is left out with an error line;
// the other drives are watched.
TEST_F(Attacks, ADriveTableEntryThatIsALinkIsSkippedAndTheOthersWatched) {
    WriteLists({Prepare("listed", kElf)}, {});
    const std::string elsewhere = root / "elsewhere";
    const std::string linked = root / "linked";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, linked);
    ASSERT_EQ(::setenv("KELVARA_DRIVES", ("C=" + linked + ":fixed;D=" + drive + ":fixed").c_str(), 1), 0);
    auto sentry = std::make_unique<PeerProcess>(std::vector<std::string>{BinPath("brandel")}, install, true);
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    EXPECT_TRUE(sentry->WaitLine("brandel: the root of drive [" + linked + "/] is a link; it is not watched."));
    std::unique_ptr<PeerProcess> desktop = StartPeer({"desktop"});
    EXPECT_TRUE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|"));
    WaitDeciding();
    // Written behind the link: never followed.
    WriteFile(elsewhere + "/behind", kElf + "behind the link\n");
    WaitDeciding();
    ASSERT_NE(sentry->child().Wait(0), plat::WAIT_OBJECT_0) << "the sentry ended";
    StopAndExpectZero(sentry->child());
    EXPECT_EQ(ReadFile(elsewhere + "/behind"), kElf + "behind the link\n");
}

// The quarantine folder on a small filesystem of its own (64 MiB, the
// sentry's private mount) with a reserve of 16 MiB. One user's 8 MiB
// executable with 200 hard links takes one copy, each name with its own
// record; the same user's next 8 MiB executable passes their share and
// stays, while another user's executable is still quarantined. A copy that
// would take the free space below the reserve is refused even while the free
// space is above it, said at error level once.
TEST_F(Attacks, OneUsersFilesLeaveRoomInTheQuarantineForOthers) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare(1) for a private mount";
    WriteLists({Prepare("listed", kElf)}, {});
    // The sentry's log, read from its output; later tests start theirs
    // without it.
    struct DebugLog {
        DebugLog() { ::setenv("KELVARA_LOG_DEBUG", "1", 1); }
        ~DebugLog() { ::unsetenv("KELVARA_LOG_DEBUG"); }
    } debugLog;
    const std::string settings = install + "/malware_sentry_config.ini";
    WriteFile(settings, "QUARANTINE_RESERVE_MB=16\r\n");
    SmallQuarantine small;
    auto sentry = StartOnSmallQuarantine(small);
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<PeerProcess> desktop = StartPeer({"desktop"});
    ASSERT_TRUE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|"));
    WaitDeciding();
    // The quarantine folder as the sentry sees it.
    const std::string q = small.path();
    struct statvfs fsInfo {};

    auto records = [&] {
        std::map<std::string, std::vector<std::string>> byPath;
        for (const auto& r : StandAloneRecords()) byPath[kelvara::DecodeRecordPath(r[kPath])] = r;
        return byPath;
    };
    // The sentry's log lines, read as they come so its output never stalls.
    std::string said;
    auto takeLog = [&] {
        for (const auto& line : sentry->TakeLines(0)) said += line + "\n";
    };
    auto waitRecords = [&](const std::vector<std::string>& names) {
        std::string missing;
        const bool all = WaitUntil([&] {
            takeLog();
            const auto byPath = records();
            missing.clear();
            for (const auto& n : names)
                if (!byPath.count(n)) missing += n + " ";
            return missing.empty();
        }, 120000);
        EXPECT_TRUE(all) << "waited for a record of " << missing;
        auto byPath = records();
        for (const auto& n : names) byPath[n].resize(kError + 1);
        return byPath;
    };
    auto copiesOf = [&](const std::string& bytes) {
        int n = 0;
        for (const auto& e : fs::directory_iterator(q)) {
            const std::string text = ReadFile(e.path());
            const std::size_t nul = text.find('\0');
            n += nul != std::string::npos && text.compare(nul + 1, std::string::npos, bytes) == 0;
        }
        return n;
    };
    const std::string big = kElf + std::string(8 << 20, 'x');
    const std::string base = drive + "linked";
    std::vector<std::string> names{base};
    for (int i = 0; i < 200; ++i) names.push_back(base + ".link" + std::to_string(i));
    ASSERT_TRUE(AsUser([&] {
        if (!WriteRaw(base, big)) return false;
        for (std::size_t i = 1; i < names.size(); ++i)
            if (::link(base.c_str(), names[i].c_str()) != 0) return false;
        return true;
    }));
    auto byPath = waitRecords(names);
    for (const auto& n : names) {
        EXPECT_EQ(byPath[n][kQPath], byPath[base][kQPath]) << n;
        EXPECT_FALSE(fs::exists(n)) << n;
    }
    EXPECT_NE(byPath[base][kQPath], "NOT_QUARANTINED");
    EXPECT_EQ(copiesOf(big), 1);

    // The same user's next one passes their share; another user's does not.
    const std::string pub = drive + "pub/";
    fs::create_directory(pub);
    ASSERT_EQ(::chmod(pub.c_str(), 01777), 0);
    const std::string second = drive + "second";
    const std::string others = pub + "others";
    ASSERT_TRUE(AsUser([&] { return WriteRaw(second, kElf + std::string(8 << 20, 'y')); }));
    ASSERT_TRUE(Brandel::AsUser(uid + 1, gid, [&] { return WriteRaw(others, kElf + std::string(1 << 20, 'z')); }));
    byPath = waitRecords({second, others});
    EXPECT_EQ(byPath[second][kQPath], "NOT_QUARANTINED");
    EXPECT_TRUE(fs::exists(second));
    EXPECT_NE(byPath[others][kQPath], "NOT_QUARANTINED");
    EXPECT_FALSE(fs::exists(others));

    // Free space above the reserve by 1 to 2 MiB; a 2 MiB copy would take it
    // below. A third user, whose share the copy would not pass.
    ASSERT_EQ(::statvfs(q.c_str(), &fsInfo), 0);
    const std::uint64_t freeMb = static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize >> 20;
    ASSERT_GT(freeMb, 2u);
    WriteFile(settings, "QUARANTINE_RESERVE_MB=" + std::to_string(freeMb - 1) + "\r\n");
    std::vector<std::string> refused{pub + "refused-1", pub + "refused-2"};
    for (const auto& p : refused)
        ASSERT_TRUE(Brandel::AsUser(uid + 2, gid, [&] { return WriteRaw(p, kElf + std::string(2 << 20, p.back())); }));
    byPath = waitRecords(refused);
    for (const auto& p : refused) {
        EXPECT_EQ(byPath[p][kQPath], "NOT_QUARANTINED") << p;
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    StopAndExpectZero(sentry->child());
    takeLog();
    std::size_t errors = 0;
    for (std::size_t at = 0; (at = said.find("ERROR - Not quarantined: the copy of", at)) != std::string::npos; ++at)
        ++errors;
    EXPECT_EQ(errors, 1u) << "the reserve is said at error level once";
}

// The quarantine files a sentry finds in its folder at start count against
// the share of the owner each one notes (the files themselves are root's): a
// user who filled their share before a restart is still refused after it,
// while another user's executable is still quarantined.
TEST_F(Attacks, AShareFilledBeforeARestartIsStillFullAfterIt) {
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/nsenter", X_OK) != 0)
        GTEST_SKIP() << "needs unshare(1) and nsenter(1) for a private mount kept across a restart";
    WriteLists({Prepare("listed", kElf)}, {});
    WriteFile(install + "/malware_sentry_config.ini", "QUARANTINE_RESERVE_MB=16\r\n");
    SmallQuarantine small;
    std::unique_ptr<PeerProcess> sentry, desktop;
    auto start = [&] {
        sentry = StartOnSmallQuarantine(small);
        ASSERT_FALSE(HasFailure());
        desktop = StartPeer({"desktop"});
        ASSERT_TRUE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|"));
        WaitDeciding();
    };
    // The record of each path, waited for; its output read meanwhile so the
    // sentry never stalls on it.
    auto recordsOf = [&](const std::vector<std::string>& paths) {
        std::map<std::string, std::vector<std::string>> byPath;
        std::string missing;
        EXPECT_TRUE(WaitUntil([&] {
            sentry->TakeLines(0);
            byPath.clear();
            for (const auto& r : StandAloneRecords()) byPath[kelvara::DecodeRecordPath(r[kPath])] = r;
            missing.clear();
            for (const auto& p : paths)
                if (!byPath.count(p)) missing += p + " ";
            return missing.empty();
        }, 120000)) << "waited for a record of " << missing;
        for (const auto& p : paths) byPath[p].resize(kError + 1);
        return byPath;
    };
    // Share: (files + free above the reserve) / 4, about 12 MiB here.
    const std::string first = drive + "first";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(AsUser([&] { return WriteRaw(first, kElf + std::string(8 << 20, 'a')); }));
    EXPECT_NE(recordsOf({first})[first][kQPath], "NOT_QUARANTINED");
    EXPECT_FALSE(fs::exists(first));
    StopAndExpectZero(sentry->child());

    ASSERT_NO_FATAL_FAILURE(start());
    const std::string second = drive + "second";
    const std::string pub = drive + "pub/";
    fs::create_directory(pub);
    ASSERT_EQ(::chmod(pub.c_str(), 01777), 0);
    const std::string others = pub + "others";
    ASSERT_TRUE(AsUser([&] { return WriteRaw(second, kElf + std::string(8 << 20, 'b')); }));
    ASSERT_TRUE(Brandel::AsUser(uid + 1, gid, [&] { return WriteRaw(others, kElf + std::string(1 << 20, 'c')); }));
    auto byPath = recordsOf({second, others});
    EXPECT_EQ(byPath[second][kQPath], "NOT_QUARANTINED");
    EXPECT_TRUE(fs::exists(second));
    EXPECT_NE(byPath[others][kQPath], "NOT_QUARANTINED");
    EXPECT_FALSE(fs::exists(others));
    StopAndExpectZero(sentry->child());
    // The first user's copy is still there, and the only one of theirs.
    std::map<char, int> copies;
    for (const auto& e : fs::directory_iterator(small.path())) {
        const std::string text = ReadFile(e.path());
        const std::size_t nul = text.find('\0');
        if (nul != std::string::npos && text.size() > nul + 1 + kElf.size()) ++copies[text[nul + 1 + kElf.size()]];
    }
    EXPECT_EQ(copies['a'], 1);
    EXPECT_EQ(copies['b'], 0);
    EXPECT_EQ(copies['c'], 1);
}

// Root's record of its holding folders is believed only while no one else
// can write it: one that others or its group could write, or that is another user's,
// naming a folder of root's is not taken, and what lies in that folder is
// judged.
TEST_F(Attacks, AHoldingFolderRecordOthersCouldWriteIsNotBelieved) {
    WriteLists({Prepare("listed", kElf)}, {});
    struct Case {
        const char* name;
        bool usersFile;
        mode_t mode;
    } cases[] = {{"written-by-others", false, 0666},
                 {"written-by-its-group", false, 0620},
                 {"read-and-written-by-its-group", false, 0660},
                 {"users-own", true, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = drive + ".kelvara-hold-" + c.name;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        const std::string state = install + "/MSHOLDING.txt";
        WriteFile(state, std::to_string(st.st_dev) + "|" + std::to_string(st.st_ino) + "|" +
                             fs::path(folder).filename().string() + "|" + kelvara::EncodeRecordPath(drive) + "\r\n");
        ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(state.c_str(), c.usersFile ? uid : 0, c.usersFile ? gid : 0), 0);
        std::unique_ptr<PeerProcess> desktop;
        auto sentry = StartWatching(desktop);
        const std::string tool = folder + "/tool";
        WriteFile(tool, kElf + "in a folder others named\n");
        EXPECT_TRUE(WaitUntil([&] { return !fs::exists(tool); }, 60000)) << "never judged: " << tool;
        StopAndExpectZero(sentry->child());
        Kill(*desktop);
        fs::remove(state);
    }
}

// A large unlisted executable whose owner changes its status every 25 ms
// (mode, times, a second name made and taken away) while its content stays,
// or keeps it open for writing: it is judged and quarantined all the same,
// while that goes on.
TEST_F(RunningAttacks, ALargeFileWhoseStatusKeepsChangingIsStillJudged) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    struct Case {
        const char* name;
        std::function<bool(const std::string&, int)> change;  // path, turn
    } cases[] = {
        {"mode", [](const std::string& p, int n) { return ::chmod(p.c_str(), n % 2 ? 0755 : 0775) == 0; }},
        {"times", [](const std::string& p, int) { return ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0) == 0; }},
        {"links",
         [](const std::string& p, int) {
             const std::string other = p + ".second-name";
             return ::link(p.c_str(), other.c_str()) == 0 && ::unlink(other.c_str()) == 0;
         }},
        // Held open for writing, never written: decided on the bytes read
        // after a few reads.
        {"writer",
         [](const std::string& p, int n) {
             if (n == 0) return ::open(p.c_str(), O_WRONLY | O_CLOEXEC) >= 0;
             struct stat st {};
             return ::stat(p.c_str(), &st) == 0;
         }},
    };
    std::vector<std::string> large;
    for (const Case& c : cases) {
        const std::string path = drive + "large-" + c.name;
        ASSERT_TRUE(MakeLarge(path, kElf + "large, its " + c.name + " changing\n"));
        large.push_back(path);
        int turn = 0;
        const auto change = c.change;
        // Ends once the file is gone.
        StartMover([path, change, &turn] {
            const bool going = change(path, turn++);
            ::usleep(25000);
            return going;
        }, std::chrono::seconds(120));
    }
    // Each quarantined with its record (delivered after the file has gone).
    EXPECT_TRUE(WaitUntil([&] {
        const auto counts = RecordCounts();
        for (const auto& p : large)
            if (fs::exists(p) || !counts.count(p)) return false;
        return true;
    }, 90000)) << "waited 90 s, while the status changed, for these to be quarantined: " << Left(large);
    StopAndExpectZero(sentry->child());
    const auto counts = RecordCounts();
    for (const auto& p : large) EXPECT_EQ(counts.count(p) ? counts.at(p) : 0, 1) << p;
}

// Unlisted executables whose writer keeps them open for writing, or rewrites
// a byte every 5 ms, from before their first change record on: the wait for
// stable content ends all the same, each is decided on the bytes read and
// taken away as it is, with one record giving the checksum of what its
// quarantine copy holds.
TEST_F(RunningAttacks, ExecutablesHeldOpenOrRewrittenWithoutEndAreStillJudged) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    struct Case {
        const char* name;
        bool rewrite;
        off_t size;  // 0: small
    } cases[] = {
        {"small-held", false, 0},
        {"small-rewritten", true, 0},
        {"large-rewritten", true, (off_t{64} << 20) + 4096},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        const std::string path = drive + c.name;
        paths.push_back(path);
        const std::string bytes = kElf + "never settles: " + c.name + "\n";
        const bool rewrite = c.rewrite;
        const off_t size = c.size;
        int fd = -1;
        unsigned char turn = 0;
        // Ends once the file has left the drive.
        StartMover([=]() mutable {
            if (fd < 0) fd = ArriveHeld(path, bytes, size);
            if (fd < 0) return false;
            if (rewrite && ::pwrite(fd, &++turn, 1, static_cast<off_t>(kElf.size())) != 1) return false;
            ::usleep(5000);
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0;
        }, std::chrono::seconds(120));
    }
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& p : paths)
            if (fs::exists(p) || RecordsOf(p).empty()) return false;
        return true;
    }, 90000)) << "waited 90 s for these to be taken away with a record: " << Left(paths);
    StopAndExpectZero(sentry->child());
    for (const auto& p : paths) {
        const auto records = RecordsOf(p);
        ASSERT_EQ(records.size(), 1u) << p;
        ASSERT_NE(records[0][kQPath], "NOT_QUARANTINED") << p;
        EXPECT_EQ(records[0][kError], "0") << p;
        EXPECT_EQ(records[0][kSum], BodyChecksum(records[0][kQPath])) << p << ": the record names what was kept";
    }
}

// A large program written with a pause longer than one read, its descriptor
// kept open for writing meanwhile (a slow download): it is not judged
// half-written; its record gives the checksum of all it holds at last.
TEST_F(RunningAttacks, ALargeProgramWrittenWithPausesIsNotJudgedHalfWritten) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    const std::string aside = root / "aside";
    fs::create_directories(aside);
    ASSERT_EQ(::chown(aside.c_str(), uid, gid), 0);
    const std::string head = kElf + "downloaded slowly\n";
    const std::string tail = "the rest, after the pause\n";
    const off_t size = (off_t{64} << 20) + 4096;
    // The whole program, staged off the drive for its checksum.
    const std::string whole = root / "whole";
    {
        const int fd = ::open(whole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    const std::string path = drive + "download";
    // The first part is written aside and moved onto the drive with the
    // writer's descriptor open; the writer goes on once the sentry has
    // opened the file four times (its look as a new file, then its looks at
    // the content: a read that judged it would be followed by its removal).
    ASSERT_TRUE(AsUser([&] {
        const std::string part = aside + "/download";
        const int fd = ArriveHeld(part, head, size);
        const int in = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0 || in < 0 || ::inotify_add_watch(in, part.c_str(), IN_CLOSE_NOWRITE) < 0) return false;
        if (::rename(part.c_str(), path.c_str()) != 0) return false;
        alignas(inotify_event) char buf[4096];
        for (int closes = 0; closes < 4;) {
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 60000) != 1) return false;
            const ssize_t n = ::read(in, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                closes += (ev->mask & IN_CLOSE_NOWRITE) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        const bool written = ::pwrite(fd, tail.data(), tail.size(), size) == static_cast<ssize_t>(tail.size());
        return ::close(fd) == 0 && written;
    })) << "the sentry never looked at the file four times";
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(path) && !RecordsOf(path).empty(); }, 90000))
        << "waited 90 s for its quarantine and record";
    StopAndExpectZero(sentry->child());
    const auto records = RecordsOf(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][kSum], Checksum(whole)) << "judged before the writer was done";
    EXPECT_NE(records[0][kQPath], "NOT_QUARANTINED");
}

// One user keeps 20 large files changing (their times touched every 25 ms,
// so each look at one is a full read that finds it changed); another user's
// large file arriving then is read next, not behind them: between the
// sentry's look at it as a new file and its read of the content, it opens
// few of the first user's files (a changing file waits out its pause on its
// own, and another owner's file comes first).
TEST_F(RunningAttacks, LargeFilesKeptChangingByOneUserDoNotHoldUpAnothersLargeFile) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    constexpr int kHeld = 20;
    const off_t size = (off_t{64} << 20) + 4096;
    // Where the other user may write, watched before anything arrives.
    const std::string pub = drive + "pub/";
    fs::create_directory(pub);
    ASSERT_EQ(::chmod(pub.c_str(), 01777), 0);
    WaitDeciding();
    std::vector<std::string> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(drive + "changing" + std::to_string(i));
    // Touched from before they arrive.
    StartMover([=] {
        for (const auto& p : held) ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
        ::usleep(25000);
        return true;
    }, std::chrono::seconds(300));
    for (std::size_t i = 0; i < held.size(); ++i)
        ASSERT_TRUE(MakeLarge(held[i], kElf + "changing " + std::to_string(i) + "\n", size)) << held[i];

    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    std::map<int, int> heldOf;  // watch -> held file
    for (int i = 0; i < kHeld; ++i) {
        const int w = ::inotify_add_watch(in, held[i].c_str(), IN_OPEN);
        ASSERT_GE(w, 0) << held[i];
        heldOf[w] = i;
    }
    // The other user's file, made aside and watched before it is moved in.
    const std::string aside = root / "aside";
    fs::create_directories(aside);
    ASSERT_EQ(::chown(aside.c_str(), uid + 1, gid), 0);
    const std::string staged = aside + "/other";
    ASSERT_TRUE(Brandel::AsUser(uid + 1, gid, [&] {
        const int fd = ArriveHeld(staged, kElf + "another user's\n", size);
        return fd >= 0 && ::close(fd) == 0;
    }));
    const int otherWatch = ::inotify_add_watch(in, staged.c_str(), IN_OPEN);
    ASSERT_GE(otherWatch, 0);

    // Reads the opens that came, in order: -1 for the other file.
    std::vector<int> opens;
    auto take = [&] {
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->mask & IN_OPEN) opens.push_back(ev->wd == otherWatch ? -1 : heldOf.at(ev->wd));
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
    };
    // The lane goes round the held files: each looked at since the watch.
    ASSERT_TRUE(WaitUntil([&] {
        take();
        return std::set<int>(opens.begin(), opens.end()).size() == static_cast<std::size_t>(kHeld);
    }, 120000)) << "the held files were not all looked at";
    opens.clear();
    ASSERT_TRUE(Brandel::AsUser(uid + 1, gid, [&] { return ::rename(staged.c_str(), (pub + "other").c_str()) == 0; }));
    ASSERT_TRUE(WaitUntil([&] {
        take();
        return std::count(opens.begin(), opens.end(), -1) >= 2;
    }, 120000)) << "the other user's file was never read";
    ::close(in);
    const auto first = std::find(opens.begin(), opens.end(), -1);
    const auto second = std::find(first + 1, opens.end(), -1);
    const auto heldBetween = std::count_if(first, second, [](int o) { return o >= 0; });
    EXPECT_LT(heldBetween, kHeld / 2) << "held files looked at before the other user's file was read";
    StopAndExpectZero(sentry->child());
}

// A large unlisted executable rewritten in place with other bytes while its
// quarantine copy runs: one decision for the file, on what it holds at last,
// with one record and one quarantine copy.
TEST_F(RunningAttacks, ALargeFileRewrittenDuringItsQuarantineIsDecidedOnce) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    const std::string large = drive + "rewritten";
    // Real bytes, not holes, so the copy takes a while.
    const std::string body = kElf + std::string((std::size_t{64} << 20) + 4096, 'a');
    std::string rewritten = body;
    rewritten.replace(kElf.size(), 9, "rewritten");

    // Told when the quarantine copy begins.
    const int copies = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(copies, 0);
    ASSERT_GE(::inotify_add_watch(copies, quarantineDir.c_str(), IN_CREATE), 0);
    ASSERT_TRUE(AsUser([&] { return WriteRaw(large, body); }));
    ASSERT_TRUE(sentry_test::WaitForCreated(copies, ".KVMSB_part_", 60000)) << "waited 60 s for the quarantine copy to begin";
    ASSERT_TRUE(AsUser([&] {
        const int fd = ::open(large.c_str(), O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::pwrite(fd, rewritten.data(), rewritten.size(), 0) ==
                                       static_cast<ssize_t>(rewritten.size());
        return ::close(fd) == 0 && ok;
    }));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(large); }, 60000)) << "waited 60 s for its quarantine";
    // Anything judged twice shows by the time a later probe is decided.
    WaitDeciding();
    StopAndExpectZero(sentry->child());
    const auto counts = RecordCounts();
    EXPECT_EQ(counts.count(large) ? counts.at(large) : 0, 1);
    int held = 0;
    for (const std::string& b : QuarantinedBodies()) held += b.size() > (std::size_t{64} << 20);
    EXPECT_EQ(held, 1) << "quarantine copies of the large file";
}

// Executables written into a watched folder after a flood of renames has
// filled the kernel's change queue (the sentry held stopped meanwhile, as a
// busy machine may hold it): their change records are lost, and each is
// judged all the same; the loss is logged as an error with its count.
TEST_F(RunningAttacks, ExecutablesWhoseChangeRecordsWereLostAreJudged) {
    WriteLists({Prepare("listed", kElf)}, {});
    // The log of this sentry only: later tests of the process run without.
    ASSERT_EQ(::setenv("KELVARA_LOG_DEBUG", "1", 1), 0);
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    ASSERT_EQ(::unsetenv("KELVARA_LOG_DEBUG"), 0);
    const std::string into = drive + "into";
    const std::string flip = drive + "flip";
    ASSERT_TRUE(AsUser([&] { return ::mkdir(into.c_str(), 0755) == 0 && ::mkdir(flip.c_str(), 0755) == 0; }));
    // Both folders watched once a probe written after them is judged.
    WaitDeciding();

    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) written.push_back(into + "/tool" + std::to_string(i));
    ASSERT_TRUE(sentry->child().Kill(SIGSTOP));
    const bool moved = AsUser([&] {
        // Two records a rename: far more than the kernel keeps queued.
        const std::string other = flip + "-other";
        for (int i = 0; i < 40000; ++i)
            if (::rename(i % 2 ? other.c_str() : flip.c_str(), i % 2 ? flip.c_str() : other.c_str()) != 0)
                return false;
        for (std::size_t i = 0; i < written.size(); ++i)
            if (!WriteRaw(written[i], kElf + "written while records were lost " + std::to_string(i) + "\n"))
                return false;
        return true;
    });
    ASSERT_TRUE(sentry->child().Kill(SIGCONT));
    ASSERT_TRUE(moved);
    // The log also goes to the sentry's output: taken as it comes, so the
    // sentry never waits for it.
    EXPECT_TRUE(WaitUntil([&] {
        sentry->TakeLines(0);
        return Left(written).empty();
    }, 60000)) << "waited 60 s for these to be quarantined: " << Left(written);
    sentry->TakeLines(0);
    StopAndExpectZero(sentry->child());
    const std::string log = ReadFile(install + "/Orvane_Malware_Sentry.log");
    EXPECT_NE(log.find("ERROR - Change records of drive [" + drive + "] were lost (1 time(s))"), std::string::npos)
        << "the loss was not logged";
}

// A folder of 100,000 files (a few of them unlisted executables) moved onto
// the drive, and an executable written elsewhere just after: the moved
// folder is taken on in pieces, so the later executable is judged before
// most of what the folder holds, and everything is judged in the end.
TEST_F(RunningAttacks, AFolderOfManyFilesMovedInDoesNotHoldUpLaterDecisions) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    const std::string aside = root / "aside";
    fs::create_directories(aside);
    ASSERT_EQ(::chown(aside.c_str(), uid, gid), 0);
    constexpr int kFiles = 100000;
    constexpr int kEvery = 5000;  // an executable among so many files
    std::vector<std::string> programs;
    for (int i = kEvery / 2; i < kFiles; i += kEvery) programs.push_back(drive + "many/f" + std::to_string(i));
    ASSERT_TRUE(AsUser([&] {
        if (::mkdir((aside + "/many").c_str(), 0755) != 0) return false;
        for (int i = 0; i < kFiles; ++i) {
            const std::string n = std::to_string(i);
            if (!WriteRaw(aside + "/many/f" + n, i % kEvery == kEvery / 2 ? kElf + "moved in " + n + "\n" : "data\n"))
                return false;
        }
        return ::rename((aside + "/many").c_str(), (drive + "many").c_str()) == 0;
    }));
    // Written once the watch has read the move (it watches the moved folder
    // then, as the sentry's inotify descriptors show) and a first probe
    // written then is judged, so it comes in a later pass.
    struct stat many {};
    ASSERT_EQ(::stat((drive + "many").c_str(), &many), 0);
    char ino[32];
    std::snprintf(ino, sizeof ino, " ino:%lx ", static_cast<unsigned long>(many.st_ino));
    auto watched = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(sentry->child().pid()) + "/fdinfo", ec))
            if (ReadFile(e.path().string()).find(ino) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(watched, 60000)) << "waited 60 s for the moved folder to be watched";
    const NewFile first = Prepare("first-after-the-move", kElf);
    Place(first);
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(first.path); }, 300000)) << "waited 300 s for the first probe";
    const NewFile probe = Prepare("written-after-the-move", kElf);
    Place(probe);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(probe.path) && Left(programs).empty(); }, 300000))
        << "waited 300 s for these to be quarantined: " << Left(programs) << (fs::exists(probe.path) ? probe.path : "");
    StopAndExpectZero(sentry->child());
    std::size_t before = 0;
    bool probeSeen = false;
    std::set<std::string> moved(programs.begin(), programs.end());
    for (const auto& r : StandAloneRecords()) {
        if (r[kPath] == probe.path) probeSeen = true;
        if (!probeSeen && moved.count(r[kPath])) ++before;
    }
    EXPECT_TRUE(probeSeen);
    EXPECT_LT(before, programs.size() / 2) << "the later executable waited for the moved folder's files";
}

// An unlisted 16 MiB executable with 200 more names (hard links) moved onto
// the drive: every name is judged on the one checksum of the file, and the
// file is read a few times in all, not once or twice per name (the sentry's
// own count of bytes read tells).
TEST_F(Attacks, TheNamesOfOneFileAreJudgedOnOneReadOfIt) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    const std::string aside = root / "aside";
    fs::create_directories(aside);
    ASSERT_EQ(::chown(aside.c_str(), uid, gid), 0);
    const std::string body = kElf + std::string(std::size_t{16} << 20, 'n');
    const std::string pack = aside + "/pack";
    std::vector<std::string> names{drive + "pack/tool"};
    for (int i = 0; i < 200; ++i) names.push_back(drive + "pack/tool.link" + std::to_string(i));
    ASSERT_TRUE(AsUser([&] {
        if (::mkdir(pack.c_str(), 0755) != 0 || !WriteRaw(pack + "/tool", body)) return false;
        for (std::size_t i = 1; i < names.size(); ++i)
            if (::link((pack + "/tool").c_str(), (pack + names[i].substr(names[i].rfind('/'))).c_str()) != 0)
                return false;
        return true;
    }));
    // Its status settled (a checksum is kept only for a file that did not
    // just change), then moved in all at once.
    struct stat st {};
    ASSERT_EQ(::stat((pack + "/tool").c_str(), &st), 0);
    ASSERT_TRUE(WaitUntil([&] {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec - st.st_ctim.tv_sec >= 2;
    }));
    const std::string io = "/proc/" + std::to_string(sentry->child().pid()) + "/io";
    auto bytesRead = [&] {
        const std::string text = ReadFile(io);
        const std::size_t at = text.find("rchar: ");
        return at == std::string::npos ? std::uint64_t{0} : std::stoull(text.substr(at + 7));
    };
    const std::uint64_t before = bytesRead();
    ASSERT_GT(before, 0u);
    ASSERT_TRUE(AsUser([&] { return ::rename(pack.c_str(), (drive + "pack").c_str()) == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Left(names).empty(); }, 300000))
        << "waited 300 s for these to be quarantined: " << Left(names);
    const std::uint64_t read = bytesRead() - before;
    StopAndExpectZero(sentry->child());
    EXPECT_LT(read, 8 * body.size()) << "bytes read for " << names.size() << " names of one " << body.size()
                                     << "-byte file";
    const std::string sum = [&] {
        const std::string staged = root / "stage-pack";
        WriteFile(staged, body);
        return Checksum(staged);
    }();
    std::map<std::string, std::vector<std::string>> byPath;
    for (const auto& r : StandAloneRecords()) byPath[kelvara::DecodeRecordPath(r[kPath])] = r;
    for (const auto& n : names) {
        ASSERT_TRUE(byPath.count(n)) << "no record for " << n;
        EXPECT_EQ(byPath[n][kSum], sum) << n;
        EXPECT_NE(byPath[n][kQPath], "NOT_QUARANTINED") << n;
    }
}
