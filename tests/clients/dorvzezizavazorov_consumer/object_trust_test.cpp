// brandel against a less trusted local user: a member of the desktop-facing
// object folder's group, played by kelvara_run_as with a uid and gid of this
// run. It may make desktop-facing objects, but none of brandel's or the
// agent's, and what it does to a desktop-facing mapping must not crash root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brandel_fixture.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"

namespace sentry_test {
namespace {

class ObjectTrust : public Brandel {
protected:
    uid_t uid = 0;
    gid_t gid = 0;
    std::string objDir, rootDir;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: plays an unprivileged member of the object folder's group";
        Brandel::SetUp();
        // Ids of this run only, so parallel runs never share them.
        uid = static_cast<uid_t>(60000 + getpid() % 5000);
        gid = static_cast<gid_t>(60000 + getpid() % 5000);
        plat::SECURITY_ATTRIBUTES desktop;
        desktop.interactiveUser = true;
        objDir = plat::PrepareObjectDirectory(&desktop);
        rootDir = plat::PrepareObjectDirectory(nullptr);
        ASSERT_FALSE(objDir.empty());
        ASSERT_FALSE(rootDir.empty());
        ASSERT_EQ(chmod(sysroot.path().c_str(), 0755), 0);
        GiveFolderToTheGroup();
    }

    // The folder as it is where the desktop program's group exists: 01770
    // root:GROUP (a program that starts sets it so only when the group
    // "kelvara" exists, hence again after it started).
    void GiveFolderToTheGroup() {
        ASSERT_EQ(chown(objDir.c_str(), 0, gid), 0);
        ASSERT_EQ(chmod(objDir.c_str(), 01770), 0);
        ASSERT_EQ(chown((objDir + "/.lock").c_str(), 0, gid), 0);
        ASSERT_EQ(chmod((objDir + "/.lock").c_str(), 0660), 0);
    }

    // Runs a program as the group member; its exit code (-1 if it does not end in 20 s).
    int RunAsMember(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {kelvara_test::TestBinPath("kelvara_run_as"), std::to_string(uid), std::to_string(gid)});
        const std::string errPath = root / "member-stderr";
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        plat::SpawnOptions o;
        o.stderrFd = err;
        plat::ChildProcess child = plat::Spawn(argv, o);
        close(err);
        if (!child.valid() || child.Wait(20000) != plat::WAIT_OBJECT_0) return -1;
        if (child.exitCode() != 0) std::printf("member: %s", ReadFile(errPath).c_str());
        return child.exitCode();
    }
    // The member holds a lock on a file (made if missing) until killed.
    plat::ChildProcess HoldAsMember(const std::string& path, const char* mode) {
        return plat::Spawn({kelvara_test::TestBinPath("kelvara_run_as"), std::to_string(uid), std::to_string(gid),
                            "/usr/bin/flock", mode, "-n", "-F", path, "/bin/sleep", "60"},
                           {});
    }
};

TEST_F(ObjectTrust, AMemberCannotMakeTheAgentsOrBrandelsObjectsOrLocks) {
    // An impostor agent started before brandel cannot make the agent's objects.
    const int agent = RunAsMember({PeerPath(), "agent", root / "expected_pid"});
    EXPECT_EQ(agent, 2);
    // Nor can it put a file, a lock or a presence mutex where root's objects live.
    for (const std::string file : {"G.KVASMMS", "G.AMSWS", "brandel.lock", "G.KVMSM"})
        EXPECT_NE(RunAsMember({"/usr/bin/touch", rootDir + "/" + file}), 0) << file;
    // The same names in the desktop-facing folder, and a lock held there, mean nothing to brandel.
    for (const std::string file : {"G.KVASMMS", "G.AMSWS", "G.AMSRS", "G.AMSM", "G.KVMSM", "brandel.lock"})
        EXPECT_EQ(RunAsMember({"/usr/bin/touch", objDir + "/" + file}), 0) << file;
    plat::ChildProcess holder = HoldAsMember(objDir + "/brandel.lock", "-x");
    ASSERT_TRUE(holder.valid());

    // brandel starts, is not fooled into "already running", and protects.
    WriteFile(install + "/agent_whitelist.txt", ListLine(Prepare("listed", "#!/bin/sh\n")));
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    EXPECT_NE(sentry->child().Wait(0), plat::WAIT_OBJECT_0);
    const NewFile dropped = Prepare("dropped", std::string("\x7f" "ELF", 4));
    Place(dropped);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(dropped.path); }, 20000)) << "not quarantined";
    StopAndExpectZero(sentry->child());
    holder.Kill(SIGKILL);
}

TEST_F(ObjectTrust, FilesAMemberLeftWithRootsNamesAreSweptAtStart) {
    // Left, not held: no live holder owns them.
    const std::vector<std::string> left{"brandel.lock", "G.KVMSM"};
    for (const std::string& file : left) EXPECT_EQ(RunAsMember({"/usr/bin/touch", objDir + "/" + file}), 0) << file;
    WriteFile(install + "/agent_whitelist.txt", ListLine(Prepare("listed", "#!/bin/sh\n")));
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    for (const std::string& file : left) EXPECT_FALSE(fs::exists(objDir + "/" + file)) << file;
    StopAndExpectZero(sentry->child());
}

TEST_F(ObjectTrust, PlantedDesktopObjectsAreRefusedAndBrandelRunsOn) {
    // Files with brandel's desktop-facing names, made by the member before brandel starts.
    // They are held, as a live object's file is, so they are not mere leftovers.
    std::vector<plat::ChildProcess> holders;
    for (const char* name : {"G.KVASGMSMS", "G.KVAGUIMMMS", "G.AGUIMMS"}) {
        holders.push_back(HoldAsMember(objDir + "/" + name, "-s"));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(objDir + "/" + name); }, 5000));
    }
    WriteFile(install + "/agent_whitelist.txt", ListLine(Prepare("listed", "#!/bin/sh\n")));
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    auto desktop = StartPeer({"desktop"});
    // The desktop link is refused; brandel runs on and still decides.
    EXPECT_FALSE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|", 2000));
    EXPECT_NE(sentry->child().Wait(0), plat::WAIT_OBJECT_0);
    WaitDeciding();
    StopAndExpectZero(sentry->child());
}

TEST_F(ObjectTrust, AMailboxCutShorterByAMemberIsAnErrorNotACrash) {
    WriteFile(install + "/agent_whitelist.txt", ListLine(Prepare("listed", "#!/bin/sh\n")));
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    // The desktop program's mailbox, writable by the group as it is when the group exists.
    GiveFolderToTheGroup();
    const std::string mailbox = objDir + "/G.GUISMMMS";
    ASSERT_EQ(chown(mailbox.c_str(), 0, gid), 0);
    struct stat st{};
    ASSERT_EQ(stat(mailbox.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0660u);
    for (const char* size : {"65600", "0"}) {
        EXPECT_EQ(RunAsMember({"/usr/bin/truncate", "-c", "-s", size, mailbox}), 0);
        WriteFile(install + "/DESKTOP_COMMAND", "SET_MALWARE_SENTRY_IGNORE_PATH|" + drive + "|");
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_NE(sentry->child().Wait(0), plat::WAIT_OBJECT_0) << "brandel ended, signal " << sentry->child().termSignal();
    }
    // Protection stays on.
    const NewFile dropped = Prepare("after-cut", std::string("\x7f" "ELF", 4));
    Place(dropped);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(dropped.path); }, 20000)) << "not quarantined";
    StopAndExpectZero(sentry->child());
}

}  // namespace
}  // namespace sentry_test
