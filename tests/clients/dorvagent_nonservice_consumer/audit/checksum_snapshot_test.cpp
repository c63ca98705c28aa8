#include "clients/dorvagent_nonservice_consumer/audit/checksum_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/clients/dorvagent_nonservice_consumer/audit/audit_sink.h"
#include "clients/dorvagent_nonservice_consumer/audit/checksum_store.h"
#include "clients/dorvagent_nonservice_consumer/audit/snapshot_walk.h"
#include "support/Shautil.h"
#include "test_env.h"

using namespace kelvara::agent;
using kelvara_test::AuditSink;
using kelvara_test::ReadFile;
using kelvara_test::TempDir;
using kelvara_test::WriteFile;

namespace {

const std::string kElf = std::string("\x7f" "ELF", 4) + "payload";

std::string Sum(const std::string& path) { return FileChecksumText(path.c_str()); }

std::string Time(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return LastWriteText(st.st_mtime);
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        c = root / "c";
        d = root / "d";
        std::filesystem::create_directories(c + "/sub");
        std::filesystem::create_directories(c + "/.hidden");
        std::filesystem::create_directories(c + "/onlyhidden");
        std::filesystem::create_directories(d);
        WriteFile(c + "/prog.exe", "not really a program");
        WriteFile(c + "/sub/tool", kElf);
        WriteFile(c + "/sub/B%c.sh", "#!/bin/sh\necho\n");
        WriteFile(c + "/sub/readme", "plain text");
        WriteFile(c + "/.hidden/x.exe", "x");
        WriteFile(c + "/onlyhidden/.secret.exe", "s");
        symlink((c + "/prog.exe").c_str(), (c + "/link.exe").c_str());
        mkfifo((c + "/pipe.exe").c_str(), 0600);
        WriteFile(d + "/run.bat", "@echo off");
        setenv("KELVARA_DRIVES", ("C=" + c + ":fixed;D=" + d + ":fixed;E=" + root.path() + ":removable").c_str(), 1);
        config.installDir = install.path();
        config.hashThreads = 3;
    }
    void TearDown() override { unsetenv("KELVARA_DRIVES"); }

    std::string Batch(const std::string& dir, const std::vector<std::string>& names, int seq) {
        std::string items;
        for (const auto& n : names) {
            const std::string shown = n == "B%c.sh" ? "B\\%25c.sh" : n;
            items += "|" + dir + "|" + shown + "|" + Time(dir + "/" + n) + "|" + Sum(dir + "/" + n);
        }
        return "15|" + std::to_string(seq) + "|17|-9999|33|" + std::to_string(seq) + "|17|" +
               std::to_string(names.size()) + "|2010-03-15 14:02:07" + items;
    }

    TempDir root{"kvdrive"}, install{"kvinst"};
    std::string c, d;
    AuditConfig config;
    AuditSink sink;
    AuditDate date{"2010-03-15 14:02:07"};
};

}  // namespace

// A SHA-1 request without a store walks the fixed drives in letter order,
// each directory after its subdirectories, skipping links, FIFOs, non-
// executables and directories with only hidden entries; the server's verdicts
// then build the store, and the next run reports only what the store lacks.
TEST_F(SnapshotTest, Sha1RunReportsValidatesAndBuildsTheStore) {
    ChecksumSnapshot snap(config, sink.Link(), &date);
    snap.PerformChecksum("11|500|17");
    // Sequence numbers: one per recorded executable, batches carry the current one.
    const std::vector<std::string> want = {
        "STATUS 17 4",
        Batch(c + "/.hidden", {"x.exe"}, 101),
        "15|103|17|-9999|33|103|17|2|2010-03-15 14:02:07|" + c + "/sub|B%25c.sh|" + Time(c + "/sub/B%c.sh") + "|" +
            Sum(c + "/sub/B%c.sh") + "|" + c + "/sub|tool|" + Time(c + "/sub/tool") + "|" + Sum(c + "/sub/tool"),
        Batch(c, {"prog.exe"}, 104),
        Batch(d, {"run.bat"}, 105),
        "STATUS 17 1",
        "11|0|17|-9999|57|3",
        "AUDIT OFF",
    };
    const auto got = sink.Texts();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(snap.list().size(), 5u);

    // The server calls tool invalid and the rest valid; run.bat was the last.
    const std::string verdicts = "19|500|17|5|0|x.exe|" + Sum(c + "/.hidden/x.exe") + "|1|tool|" + Sum(c + "/sub/tool") +
                                 "|0|B%25c.sh|" + Sum(c + "/sub/B%c.sh") + "|0|prog.exe|" + Sum(c + "/prog.exe") +
                                 "|0|run.bat|" + Sum(d + "/run.bat");
    snap.ValidateChecksum(verdicts);
    const auto out = sink.Texts();
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], "15|105|17|-9999|33|105|17|" + c + "/.hidden|x.exe|" + Time(c + "/.hidden/x.exe") + "|" +
                          Sum(c + "/.hidden/x.exe"));
    EXPECT_EQ(out[1].substr(0, 28), "17|105|17|-9999|35|105|17|" + c.substr(0, 2));
    EXPECT_EQ(out[5], "STATUS 17 1");
    const StoreFiles files = StoreFilesFor(DigestKind::Sha1, install.path());
    EXPECT_EQ(out[6], "13|106|17|-9999|31|106|17|" + Sum(files.store) + "|4");
    EXPECT_EQ(ReadFile(files.invalid), "\"tool\", \"" + Time(c + "/sub/tool") + "\", \"" + Sum(c + "/sub/tool") + "\"\n");
    EXPECT_EQ(CountStoreRecords(files.store), 4);
    EXPECT_EQ(snap.list().size(), 0u);

    // Second run: the store exists, so the server confirms first.
    WriteFile(c + "/new.exe", "fresh");
    snap.PerformChecksum("11|501|17");
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"STATUS 17 4", "23|107|17|" + Sum(files.store) + "|4"}));
    snap.ConfirmChecksum("23|501|17|0");
    snap.WaitForWalk();
    const auto second = sink.Texts();
    ASSERT_EQ(second.size(), 5u);
    EXPECT_NE(second[0].find("|tool|"), std::string::npos);  // still invalid, reported again
    EXPECT_NE(second[1].find("|new.exe|" + Time(c + "/new.exe") + "|" + Sum(c + "/new.exe")), std::string::npos);
    EXPECT_EQ(second[2], "STATUS 17 1");

    // How far: one walk started, total executables over the store's count.
    snap.PercentageRequest("25|9|17");
    const auto pct = sink.Texts();
    ASSERT_EQ(pct.size(), 1u);
    // 11 executables digested since start over 4 stored: the quotient first, in integers.
    EXPECT_EQ(pct[0], "25|9|17|-9999|41|9|0|17|0|200");
}

// A run that ends with exactly two records in its store sorts them, so the
// next run finds both files known and reports neither.
TEST_F(SnapshotTest, AStoreOfTwoRecordsIsSortedAndFindsBoth) {
    WriteFile(d + "/two.bat", "@echo two");
    setenv("KELVARA_DRIVES", ("D=" + d + ":fixed").c_str(), 1);
    ChecksumSnapshot snap(config, sink.Link(), &date);
    snap.PerformChecksum("11|500|17");
    sink.Texts();
    // Validated in falling checksum order, so the store is written unsorted.
    std::pair<std::string, std::string> files[] = {{"run.bat", Sum(d + "/run.bat")}, {"two.bat", Sum(d + "/two.bat")}};
    if (files[0].second < files[1].second) std::swap(files[0], files[1]);
    snap.ValidateChecksum("19|500|17|2|0|" + files[0].first + "|" + files[0].second + "|0|" + files[1].first + "|" +
                          files[1].second);
    sink.Texts();
    const StoreFiles store = StoreFilesFor(DigestKind::Sha1, install.path());
    ASSERT_EQ(CountStoreRecords(store.store), 2);
    const int fd = open(store.store.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& [name, sum] : files) EXPECT_TRUE(FindTheChecksum(fd, 2, sum)) << name;
    close(fd);

    snap.PerformChecksum("11|501|17");
    sink.Texts();
    snap.ConfirmChecksum("23|501|17|0");
    snap.WaitForWalk();
    for (const std::string& text : sink.Texts())
        for (const auto& [name, sum] : files) EXPECT_EQ(text.find("|" + name + "|"), std::string::npos) << text;
}

TEST_F(SnapshotTest, VerdictsOnUnknownFilesAndRefusedConfirmations) {
    ChecksumSnapshot snap(config, sink.Link(), &date);
    snap.PercentageRequest("24|3|17");
    EXPECT_EQ(sink.Texts(), std::vector<std::string>{"24|3|17|-9999|40|3|0|17|-1|0"});
    // An MD5 run answers its request first and walks on a thread of its own.
    snap.PerformChecksum("10|40|17");
    snap.WaitForWalk();
    auto out = sink.Texts();
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "10|40|0|-9999|28|40|0");
    EXPECT_EQ(out[1], "STATUS 17 4");
    EXPECT_EQ(out.back(), "STATUS 17 1");
    // A verdict on a file never reported: the invalid line has an empty time
    // field and no verdict record goes out.
    snap.ValidateChecksum("18|40|17|1|3|ghost.exe|ABC");
    EXPECT_TRUE(sink.Texts().empty());
    const std::string invalid = StoreFilesFor(DigestKind::Md5, install.path()).invalid;
    EXPECT_EQ(ReadFile(invalid), "\"ghost.exe\",\"\",\"ABC\"\n");
    // A message whose last item is cut short: the items before it count, the
    // cut one is never read past the message's end.
    for (const std::string cut : {"|1|prog.exe", "|1", "|"}) {
        SCOPED_TRACE(cut);
        const std::size_t known = snap.list().size();
        const std::string before = ReadFile(invalid);
        snap.ValidateChecksum("18|40|17|2|1|ghost.exe|ABC" + cut);
        EXPECT_TRUE(sink.Texts().empty());
        EXPECT_EQ(ReadFile(invalid), before + "\"ghost.exe\",\"\",\"ABC\"\n");
        EXPECT_EQ(snap.list().size(), known) << "prog.exe was taken by a verdict it never got";
    }
    // A refused confirmation starts no walk.
    snap.ConfirmChecksum("22|41|17|5");
    snap.WaitForWalk();
    EXPECT_TRUE(sink.Texts().empty());
    snap.ConfirmChecksum("23|41|17|5");
    EXPECT_EQ(sink.Texts(), std::vector<std::string>{"AUDIT OFF"});
}

namespace {

std::string Render(const std::string& root, DigestKind kind, unsigned threads) {
    std::string out;
    WalkDrive(root, kind, threads, [&](const WalkedDirectory& d) {
        out += d.path + ":";
        for (const auto& f : d.executables) out += " " + f.name + "=" + f.checksum;
        out += "\n";
    });
    return out;
}

}  // namespace

// Any number of hashing threads hands the directories over in the same order
// with the same digests; MD5 digests are the file's MD5 text.
TEST(SnapshotWalk, ThreadsDoNotChangeTheOrderOrTheDigests) {
    TempDir t("kvwalk");
    for (int d = 0; d < 12; ++d) {
        const std::string dir = t.path() + "/D" + std::to_string(d % 4) + "/sub" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < 15; ++f)
            WriteFile(dir + "/f" + std::to_string(f) + (f % 3 ? ".exe" : ".dat"), std::string(1000 * f + d, 'x'));
    }
    WriteFile(t.path() + "/a.sh", "#!/bin/sh\n");
    const std::string one = Render(t.path(), DigestKind::Md5, 1);
    EXPECT_EQ(Render(t.path(), DigestKind::Md5, 6), one);
    char md5[33];
    MD5FileText((t.path() + "/D1/sub5/f4.exe").c_str(), md5);
    EXPECT_NE(one.find(" f4.exe=" + std::string(md5)), std::string::npos);
    EXPECT_EQ(one.find(".dat"), std::string::npos);
    EXPECT_EQ(one.substr(one.rfind('\n', one.size() - 2) + 1), t.path() + ": a.sh=" + [&] {
        char m[33];
        MD5FileText((t.path() + "/a.sh").c_str(), m);
        return std::string(m);
    }() + "\n");
}

// A walk whose hashing threads the system refuses (a user allowed no more
// processes) still hands over every directory with the same digests: the
// walking thread hashes them itself rather than wait for threads that never
// came.
TEST(SnapshotWalk, RefusedHashThreadsLeaveTheWalkToItsOwnThread) {
    TempDir t("kvwalk");
    for (int d = 0; d < 3; ++d) {
        const std::string dir = t.path() + "/D" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < 4; ++f) WriteFile(dir + "/f" + std::to_string(f) + ".exe", std::string(500 * f + d, 'y'));
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(t.path()))
        ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    ::chmod(t.path().c_str(), 0755);
    const std::string expected = Render(t.path(), DigestKind::Sha1, 1);
    ASSERT_NE(expected.find("f3.exe="), std::string::npos);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit none{0, 0};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) _exit(2);
        _exit(Render(t.path(), DigestKind::Sha1, 4) == expected ? 0 : 1);
    }
    int status = 0;
    const bool ended = kelvara_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
    if (!ended) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the walk waited for hash threads that never started";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A filesystem mounted inside the drive is not walked (root only: the mount
// lives in a private mount namespace of a child process).
TEST(SnapshotWalk, StaysOnTheDrivesFilesystem) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    TempDir t("kvwalk");
    std::filesystem::create_directories(t.path() + "/inner");
    WriteFile(t.path() + "/top.exe", "top");
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", (t.path() + "/inner").c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(2);
        WriteFile(t.path() + "/inner/hidden.exe", "other filesystem");
        const std::string seen = Render(t.path(), DigestKind::Sha1, 2);
        _exit(seen.find("hidden.exe") == std::string::npos && seen.find("top.exe") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
