#include "quarantine/quarantine.h"
#include "quarantine/beneath_drive.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Shautil.h"
#include "deep_folder.h"
#include "support/record_path.h"
#include "test_env.h"
#include "immutable_folder.h"

using namespace kelvara::quarantine;
namespace fs = std::filesystem;

namespace {

std::string Sum(const std::string& path) { return FileChecksumText(path.c_str()); }

std::string SumOf(const std::string& bytes) {
    kelvara_test::TempDir d("kvsum");
    kelvara_test::WriteFile(d / "f", bytes);
    return Sum(d / "f");
}

class QuarantineTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "install/temp");
        fs::create_directories(dir_ / "KVMSB");
        fs::create_directories(dir_ / "apps");
        config_.quarantineDir = dir_ / "KVMSB/";
        config_.installDir = dir_ / "install";
        config_.removeAttempts = 3;
        config_.backgroundRemoveAttempts = 3;
        config_.driveRoots = {dir_ / ""};
    }

    // Writes an executable and quarantines it; returns the result.
    QuarantineResult Quarantine(const std::string& path, const std::string& bytes) {
        kelvara_test::WriteFile(path, bytes);
        return KVQuarantineFile(config_, path, Sum(path));
    }

    kelvara_test::TempDir dir_{"kvq"};
    kelvara_test::ScopedSysroot sysroot_;
    QuarantineConfig config_;
};

}  // namespace

TEST_F(QuarantineTest, NumbersFillGapsFromZero) {
    kelvara_test::WriteFile(dir_ / "KVMSB/KVMSB_0", "x");
    kelvara_test::WriteFile(dir_ / "KVMSB/KVMSB_2", "x");
    EXPECT_EQ(SetQuarantineCount(config_.quarantineDir), 1);
    const auto first = Quarantine(dir_ / "apps/a", "a");
    EXPECT_EQ(first.quarantinePath, dir_ / "KVMSB/KVMSB_1");
    const auto second = Quarantine(dir_ / "apps/b", "b");
    EXPECT_EQ(second.quarantinePath, dir_ / "KVMSB/KVMSB_3");
    // A dangling link holds its number too: nothing is created through it.
    ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), (dir_ / "KVMSB/KVMSB_4").c_str()), 0);
    EXPECT_EQ(Quarantine(dir_ / "apps/c", "c").quarantinePath, dir_ / "KVMSB/KVMSB_5");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(QuarantineTest, QuarantineFileHoldsHeaderNulAndBytes) {
    struct Case {
        std::string name;
        std::string bytes;
    } cases[] = {
        {"Tool.EXE", std::string("MZ\0\x01\xff body", 10)},
        {"empty", ""},
        {"a|b\nc", "odd name"},
        {"big", std::string(600000, '\x7f')},  // more than one copy piece
    };
    for (const auto& c : cases) {
        const std::string path = dir_ / ("apps/" + c.name);
        const auto r = Quarantine(path, c.bytes);
        ASSERT_EQ(r.quarantined, 1) << c.name;
        EXPECT_EQ(r.removed, 1) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
        const std::string header = kelvara::EncodeRecordPath(path) + "|" + SumOf(c.bytes) + std::string(1, '\0');
        EXPECT_EQ(kelvara_test::ReadFile(r.quarantinePath), header + c.bytes) << c.name;
        EXPECT_EQ(r.quarantineChecksum, Sum(r.quarantinePath)) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(r.quarantinePath.c_str(), &st), 0);
        // Only the desktop program's group may read it besides root.
        gid_t gid = 0;
        if (kelvara::quarantine::QuarantineGroup(&gid)) {
            EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;
            EXPECT_EQ(st.st_gid, gid) << c.name;
        } else {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        }
    }
}

TEST_F(QuarantineTest, RefusedQuarantinesLeaveEverythingInPlace) {
    kelvara_test::WriteFile(dir_ / "apps/real", "real");
    const std::string realSum = Sum(dir_ / "apps/real");
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // returns the path to quarantine
        std::string checksum;                  // empty: the file's own
    } cases[] = {
        {"link", [&] {
             symlink((dir_ / "apps/real").c_str(), (dir_ / "apps/link").c_str());
             return dir_ / "apps/link";
         }, realSum},
        {"directory", [&] {
             fs::create_directories(dir_ / "apps/dir");
             return dir_ / "apps/dir";
         }, realSum},
        {"missing", [&] { return dir_ / "apps/none"; }, realSum},
        {"changed since hashed", [&] {
             kelvara_test::WriteFile(dir_ / "apps/changed", "new bytes");
             return dir_ / "apps/changed";
         }, realSum},
        {"agent temp folder", [&] {
             kelvara_test::WriteFile(dir_ / "install/temp/patch.bin", "p");
             return dir_ / "install/temp/patch.bin";
         }, ""},
    };
    for (const auto& c : cases) {
        const std::string path = c.prepare();
        const std::string sum = c.checksum.empty() ? Sum(path) : c.checksum;
        const bool existed = fs::exists(fs::symlink_status(path));
        const auto r = KVQuarantineFile(config_, path, sum);
        EXPECT_EQ(r.quarantined, 0) << c.name;
        EXPECT_TRUE(r.quarantinePath.empty()) << c.name;
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed) << c.name;
        EXPECT_TRUE(fs::is_empty(dir_ / "KVMSB")) << c.name << ": no quarantine file left behind";
    }
    EXPECT_EQ(kelvara_test::ReadFile(dir_ / "apps/real"), "real");

    // "temp" elsewhere in a path is no exemption.
    fs::create_directories(dir_ / "apps/temp");
    EXPECT_EQ(Quarantine(dir_ / "apps/temp/x", "x").quarantined, 1);
    fs::create_directories(dir_ / "install/temporary");
    EXPECT_EQ(Quarantine(dir_ / "install/temporary/y", "y").quarantined, 1);
}

TEST_F(QuarantineTest, RestorePutsBytesBackAndRemovesQuarantineFile) {
    const std::string path = dir_ / "apps/tool";
    const std::string bytes = "#!/bin/sh\necho restored\n";
    const auto r = Quarantine(path, bytes);
    ASSERT_EQ(r.quarantined, 1);
    EXPECT_EQ(KVUnquarantineFile(config_, r.quarantinePath, r.quarantineChecksum, path, SumOf(bytes)),
              RestoreStatus::Restored);
    EXPECT_EQ(kelvara_test::ReadFile(path), bytes);
    EXPECT_FALSE(fs::exists(r.quarantinePath));
    for (const auto& e : fs::directory_iterator(dir_ / "apps"))
        EXPECT_EQ(e.path().filename(), "tool") << "no temporary file is left";
}

TEST_F(QuarantineTest, RestoreRefusals) {
    const std::string path = dir_ / "apps/tool";
    const std::string bytes = "tool bytes";
    const std::string sum = SumOf(bytes);
    struct Case {
        const char* name;
        // Given the quarantine result, prepares the scene; returns {Q, QC, P, C}.
        std::function<std::array<std::string, 4>(const QuarantineResult&)> prepare;
        RestoreStatus expected;
    } cases[] = {
        {"target exists", [&](const QuarantineResult& r) {
             kelvara_test::WriteFile(path, "other");
             return std::array<std::string, 4>{r.quarantinePath, r.quarantineChecksum, path, sum};
         }, RestoreStatus::AlreadyExists},
        {"link planted at target", [&](const QuarantineResult& r) {
             symlink((dir_ / "victim").c_str(), path.c_str());
             return std::array<std::string, 4>{r.quarantinePath, r.quarantineChecksum, path, sum};
         }, RestoreStatus::AlreadyExists},
        {"wrong quarantine checksum", [&](const QuarantineResult& r) {
             return std::array<std::string, 4>{r.quarantinePath, SumOf("other"), path, sum};
         }, RestoreStatus::ChecksumMismatch},
        {"outside the quarantine folder", [&](const QuarantineResult& r) {
             fs::create_directories(dir_ / "other");
             fs::copy_file(r.quarantinePath, dir_ / "other/KVMSB_0");
             return std::array<std::string, 4>{dir_ / "other/KVMSB_0", r.quarantineChecksum, path, sum};
         }, RestoreStatus::NotInQuarantine},
        {"dot-dot out of the folder", [&](const QuarantineResult& r) {
             fs::create_directories(dir_ / "other");
             fs::copy_file(r.quarantinePath, dir_ / "other/KVMSB_0", fs::copy_options::overwrite_existing);
             return std::array<std::string, 4>{dir_ / "KVMSB/../other/KVMSB_0", r.quarantineChecksum, path, sum};
         }, RestoreStatus::NotInQuarantine},
        {"link planted as quarantine file", [&](const QuarantineResult& r) {
             fs::create_directories(dir_ / "other");
             fs::copy_file(r.quarantinePath, dir_ / "other/q", fs::copy_options::overwrite_existing);
             symlink((dir_ / "other/q").c_str(), (dir_ / "KVMSB/KVMSB_9").c_str());
             return std::array<std::string, 4>{dir_ / "KVMSB/KVMSB_9", r.quarantineChecksum, path, sum};
         }, RestoreStatus::NotInQuarantine},
        {"not a quarantine name", [&](const QuarantineResult& r) {
             fs::copy_file(r.quarantinePath, dir_ / "KVMSB/other");
             return std::array<std::string, 4>{dir_ / "KVMSB/other", r.quarantineChecksum, path, sum};
         }, RestoreStatus::NotInQuarantine},
        {"another path than the header's", [&](const QuarantineResult& r) {
             return std::array<std::string, 4>{r.quarantinePath, r.quarantineChecksum, dir_ / "apps/tool2", sum};
         }, RestoreStatus::HeaderMismatch},
        {"another checksum than the header's", [&](const QuarantineResult& r) {
             return std::array<std::string, 4>{r.quarantinePath, r.quarantineChecksum, path, SumOf("x")};
         }, RestoreStatus::HeaderMismatch},
        {"folder gone", [&](const QuarantineResult& r) {
             return std::array<std::string, 4>{r.quarantinePath, r.quarantineChecksum, dir_ / "gone/tool", sum};
         }, RestoreStatus::FolderInaccessible},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "KVMSB");
        fs::remove_all(dir_ / "other");
        fs::remove_all(dir_ / "apps");
        fs::create_directories(dir_ / "KVMSB");
        fs::create_directories(dir_ / "apps");
        const auto r = Quarantine(path, bytes);
        ASSERT_EQ(r.quarantined, 1) << c.name;
        const auto a = c.prepare(r);
        const std::string before = fs::exists(fs::symlink_status(a[2])) && !fs::is_symlink(a[2])
                                       ? kelvara_test::ReadFile(a[2])
                                       : std::string();
        EXPECT_EQ(KVUnquarantineFile(config_, a[0], a[1], a[2], a[3]), c.expected) << c.name;
        EXPECT_TRUE(fs::exists(r.quarantinePath)) << c.name << ": the quarantine file stays";
        EXPECT_FALSE(fs::exists(dir_ / "victim")) << c.name << ": nothing written through a link";
        if (!before.empty()) {
            EXPECT_EQ(kelvara_test::ReadFile(a[2]), before) << c.name;
        }
        for (const auto& e : fs::directory_iterator(dir_ / "apps"))
            EXPECT_EQ(e.path().filename().string().find(".kvrestore"), std::string::npos) << c.name;
    }
}

TEST_F(QuarantineTest, CorruptedQuarantineBodyIsNotRestored) {
    const std::string path = dir_ / "apps/tool";
    const auto r = Quarantine(path, "good bytes");
    ASSERT_EQ(r.quarantined, 1);
    // The body no longer gives the header's checksum; the request names the
    // corrupted file's own checksum, so only the body check can catch it.
    std::string q = kelvara_test::ReadFile(r.quarantinePath);
    q.back() = '!';
    kelvara_test::WriteFile(r.quarantinePath, q);
    EXPECT_EQ(KVUnquarantineFile(config_, r.quarantinePath, Sum(r.quarantinePath), path, SumOf("good bytes")),
              RestoreStatus::BadRestore);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists(r.quarantinePath));
}

// Tried as an attacker who controls the folders: nothing outside the drive,
// nothing through a link, nothing but the file that was examined.
TEST_F(QuarantineTest, QuarantineActsOnlyOnTheExaminedFileBeneathItsDrive) {
    const std::string outside = dir_ / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // returns the path to quarantine
        bool examinedGiven;                    // check against the stat taken before prepare
    } cases[] = {
        {"parent folder swapped for a link", [&] {
             fs::rename(dir_ / "apps/sub", dir_ / "apps/sub_old");
             fs::create_directory_symlink(outside, dir_ / "apps/sub");
             return dir_ / "apps/sub/x";
         }, false},
        // A link that stays beside the folder, on the same drive, is
        // refused as well.
        {"parent folder swapped for a link to a folder beside it", [&] {
             fs::rename(dir_ / "apps/sub", dir_ / "apps/sub_old");
             fs::create_directories(dir_ / "apps/beside");
             kelvara_test::WriteFile(dir_ / "apps/beside/x", "outside bytes");
             fs::create_directory_symlink("beside", dir_ / "apps/sub");
             return dir_ / "apps/sub/x";
         }, false},
        {"grandparent swapped for a link", [&] {
             fs::create_directories(dir_ / "apps/sub/deeper");
             fs::rename(dir_ / "apps/sub/x", dir_ / "apps/sub/deeper/x");
             fs::rename(dir_ / "apps", dir_ / "apps_old");
             fs::create_directories(outside + "/sub/deeper");
             kelvara_test::WriteFile(outside + "/sub/deeper/x", "outside bytes");
             fs::create_directory_symlink(dir_ / "outside", dir_ / "apps");
             return dir_ / "apps/sub/deeper/x";
         }, false},
        {"not on a drive", [&] {
             config_.driveRoots = {dir_ / "elsewhere/"};
             return dir_ / "apps/sub/x";
         }, false},
        {"another file with the same bytes at the name", [&] {
             kelvara_test::WriteFile(dir_ / "apps/sub/y", "outside bytes");
             fs::rename(dir_ / "apps/sub/y", dir_ / "apps/sub/x");
             return dir_ / "apps/sub/x";
         }, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "apps");
        fs::remove_all(dir_ / "apps_old");
        fs::remove_all(outside);
        fs::create_directories(dir_ / "apps/sub");
        fs::create_directories(outside);
        config_.driveRoots = {dir_ / ""};
        // Same bytes inside and outside: only the path decides which is taken.
        kelvara_test::WriteFile(outside + "/x", "outside bytes");
        kelvara_test::WriteFile(dir_ / "apps/sub/x", "outside bytes");
        struct stat examined {};
        ASSERT_EQ(::stat((dir_ / "apps/sub/x").c_str(), &examined), 0);
        const std::string path = c.prepare();
        const auto r = KVQuarantineFile(config_, path, SumOf("outside bytes"), c.examinedGiven ? &examined : nullptr);
        EXPECT_EQ(r.quarantined, 0) << c.name;
        EXPECT_EQ(kelvara_test::ReadFile(outside + "/x"), "outside bytes") << c.name;
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.name;
        EXPECT_TRUE(fs::is_empty(dir_ / "KVMSB")) << c.name;
    }
    fs::remove_all(dir_ / "apps");
    fs::create_directories(dir_ / "apps");
}

TEST_F(QuarantineTest, AFileSwappedInJustBeforeRemovalStays) {
    const std::string path = dir_ / "apps/tool";
    kelvara_test::WriteFile(path, "examined bytes");
    config_.beforeRemove = [&] {
        kelvara_test::WriteFile(dir_ / "apps/other", "swapped in");
        fs::rename(dir_ / "apps/other", path);
    };
    const auto r = KVQuarantineFile(config_, path, SumOf("examined bytes"));
    EXPECT_EQ(r.quarantined, 1);
    EXPECT_EQ(r.removed, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the background tries end
    EXPECT_EQ(kelvara_test::ReadFile(path), "swapped in");
}

// A name in the holding folder that an earlier run left taken (names come
// again with the process number) is never replaced: the next one is used,
// and every name noted as about to hold is released again.
TEST_F(QuarantineTest, AHeldNameLeftByAnEarlierRunIsNeverReplaced) {
    const std::string path = dir_ / "apps/tool";
    kelvara_test::WriteFile(path, "examined bytes");
    std::vector<std::string> holding, released;
    config_.holdNotes.holding = [&](const kelvara::quarantine::QuarantineHolding& h) {
        EXPECT_EQ(h.path, path);
        holding.emplace_back(h.held);
        if (holding.size() == 1) kelvara_test::WriteFile(std::string(h.held), "left by an earlier run");
    };
    config_.holdNotes.released = [&](const std::string& held) { released.push_back(held); };
    const auto r = KVQuarantineFile(config_, path, SumOf("examined bytes"));
    EXPECT_EQ(r.removed, 1);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(holding.size(), 2u);
    EXPECT_EQ(released, holding);
    EXPECT_EQ(kelvara_test::ReadFile(holding[0]), "left by an earlier run");
    EXPECT_FALSE(fs::exists(holding[1]));
}

// Root's holding folders at the drive root `dir`.
std::vector<std::string> HoldingFolders(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".kelvara-hold-", 0) == 0) out.push_back(e.path());
    return out;
}

// Root's holding folder is never empty, so the drive root's owner cannot
// remove it; one removed all the same just before the move (its name gone)
// is made again under a new name and the move tried again: the removal is
// done, not taken as done from the move's error.
TEST_F(QuarantineTest, AHoldingFolderGoneUnderTheMoveIsMadeAgain) {
    const std::string path = dir_ / "apps/tool";
    std::vector<std::string> gone;
    config_.holdNotes.holding = [&](const kelvara::quarantine::QuarantineHolding&) {
        for (const auto& f : HoldingFolders(dir_ / "")) {
            if (!gone.empty()) continue;
            EXPECT_NE(::rmdir(f.c_str()), 0) << "an empty holding folder";
            EXPECT_EQ(errno, ENOTEMPTY);
            fs::remove_all(f);
            gone.push_back(f);
        }
    };
    const auto r = Quarantine(path, "examined bytes");
    EXPECT_EQ(r.quarantined, 1);
    EXPECT_EQ(r.removed, 1);
    EXPECT_FALSE(fs::exists(path)) << "still at its name";
    ASSERT_EQ(gone.size(), 1u);
    const auto now = HoldingFolders(dir_ / "");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], gone[0]);
}

// A file renamed away from its name just before its removal is not said to
// be removed: it is still there, under its new name, made unrunnable; a file
// whose only name went is removed.
TEST_F(QuarantineTest, AFileThatLeftItsNameBeforeTheRemovalIsNotSaidRemoved) {
    struct Case {
        const char* name;
        bool keepAnotherName;
    } cases[] = {{"renamed", true}, {"unlinked", false}};
    for (const Case& c : cases) {
        const std::string path = dir_ / ("apps/" + std::string(c.name));
        const std::string moved = path + ".moved";
        config_.beforeRemove = [&] {
            if (c.keepAnotherName)
                fs::rename(path, moved);
            else
                fs::remove(path);
        };
        const auto r = Quarantine(path, std::string("bytes of ") + c.name);
        EXPECT_EQ(r.quarantined, 1) << c.name;
        EXPECT_EQ(r.removed, c.keepAnotherName ? 0 : 1) << c.name;
        if (c.keepAnotherName) {
            struct stat st {};
            ASSERT_EQ(::stat(moved.c_str(), &st), 0) << c.name;
            EXPECT_EQ(st.st_mode & 07777, 0u) << c.name;
        }
    }
}


// A file that cannot be removed (its folder is immutable) is made unrunnable
// and stays so: the background remover goes on past its first tries, at the
// slow pace, and clears the mode its owner gives the file back.
TEST_F(QuarantineTest, AFileThatCannotBeRemovedStaysUnrunnablePastTheFirstTries) {
    const std::string folder = dir_ / "apps/locked";
    const std::string path = folder + "/tool";
    fs::create_directories(folder);
    kelvara_test::WriteFile(path, "cannot be removed");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    config_.backgroundRemoveAttempts = 2;
    config_.backgroundRemoveInterval = std::chrono::milliseconds(1);
    config_.backgroundSlowInterval = std::chrono::milliseconds(5);
    std::atomic<int> tries{0};
    config_.holdNotes.holding = [&](const kelvara::quarantine::QuarantineHolding&) { ++tries; };
    const auto mode = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    {
        const kelvara_test::ImmutableFolder locked(folder);
        if (!locked.set()) GTEST_SKIP() << "the temp folder's filesystem has no immutable flag";
        const auto r = KVQuarantineFile(config_, path, SumOf("cannot be removed"));
        EXPECT_EQ(r.quarantined, 1);
        EXPECT_EQ(r.removed, 0);
        EXPECT_EQ(mode(), 0);
        // Past the tries at the first pace: the slow ones go on.
        ASSERT_TRUE(kelvara_test::WaitUntil([&] { return tries.load() > config_.removeAttempts + 6; }, 30000, 5))
            << "the remover gave up after " << tries.load() << " tries";
        // A child forked while it runs ends at once: it has a copy of the
        // remover but not its thread, which it must not wait for.
        const pid_t child = ::fork();
        if (child == 0) std::exit(0);
        ASSERT_GT(child, 0);
        int status = 0;
        const bool ended = kelvara_test::WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30000, 5);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "a forked child waited for the remover it does not have";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        EXPECT_TRUE(kelvara_test::WaitUntil([&] { return mode() == 0; }, 30000, 5)) << "runnable again: " << mode();
    }
    // Removable now: the remover takes it away and ends.
    EXPECT_TRUE(kelvara_test::WaitUntil([&] { return !fs::exists(path); }, 30000, 5));
}

TEST_F(QuarantineTest, DepthDoesNotMatter) {
    const std::string bytes = "deep bytes";
    const kelvara_test::DeepFolder deep(dir_ / "apps/");
    ASSERT_TRUE(deep.ok());
    deep.Write("deep", bytes);
    const std::string path = deep.Path("deep");
    const auto r = KVQuarantineFile(config_, path, SumOf(bytes));
    ASSERT_EQ(r.quarantined, 1);
    EXPECT_EQ(r.removed, 1);
    EXPECT_FALSE(deep.Read("deep"));
    EXPECT_EQ(KVUnquarantineFile(config_, r.quarantinePath, r.quarantineChecksum, path, SumOf(bytes)),
              RestoreStatus::Restored);
    EXPECT_EQ(deep.Read("deep").value_or(""), bytes);
}

TEST_F(QuarantineTest, RestoreNeverWritesThroughALinkNorOverwrites) {
    const std::string bytes = "tool bytes";
    const std::string outside = dir_ / "outside";
    fs::create_directories(dir_ / "apps/rsub");
    const auto r = Quarantine(dir_ / "apps/rsub/tool", bytes);
    ASSERT_EQ(r.quarantined, 1);

    // A folder on the way swapped for a link, also one to a folder beside
    // it on the same drive: nothing is written there.
    fs::create_directories(outside);
    fs::create_directories(dir_ / "apps/beside");
    for (const auto& [target, reached] :
         {std::pair{outside, outside}, std::pair{std::string("beside"), dir_ / "apps/beside"}}) {
        SCOPED_TRACE(target);
        fs::remove(dir_ / "apps/rsub");
        fs::create_directory_symlink(target, dir_ / "apps/rsub");
        EXPECT_EQ(
            KVUnquarantineFile(config_, r.quarantinePath, r.quarantineChecksum, dir_ / "apps/rsub/tool", SumOf(bytes)),
            RestoreStatus::FolderInaccessible);
        EXPECT_TRUE(fs::is_empty(reached));
        EXPECT_TRUE(fs::exists(r.quarantinePath));
    }

    // A file made at the target after the existence check stays as it is.
    fs::remove(dir_ / "apps/rsub");
    fs::create_directories(dir_ / "apps/rsub");
    config_.beforePlace = [&] { kelvara_test::WriteFile(dir_ / "apps/rsub/tool", "theirs"); };
    EXPECT_EQ(KVUnquarantineFile(config_, r.quarantinePath, r.quarantineChecksum, dir_ / "apps/rsub/tool", SumOf(bytes)),
              RestoreStatus::AlreadyExists);
    EXPECT_EQ(kelvara_test::ReadFile(dir_ / "apps/rsub/tool"), "theirs");
    EXPECT_TRUE(fs::exists(r.quarantinePath));
    for (const auto& e : fs::directory_iterator(dir_ / "apps/rsub"))
        EXPECT_EQ(e.path().filename(), "tool") << "no temporary file is left";
}

// Every open beneath a drive goes one folder at a time and refuses a link
// among the folders, wherever it points: out of the drive, or to another
// folder on it, by an absolute or a relative target.
TEST_F(QuarantineTest, OpensBeneathTheDriveRefuseALinkAmongTheFolders) {
    const std::vector<std::string> roots = {dir_ / ""};
    fs::create_directories(dir_ / "apps/real");
    kelvara_test::WriteFile(dir_ / "apps/real/tool", "tool bytes");
    const struct {
        const char* name;
        std::string link, target;
        std::string path;  // the file by way of the link
    } cases[] = {
        {"absolute, on the drive", dir_ / "apps/via", dir_ / "apps/real", dir_ / "apps/via/tool"},
        {"relative, on the drive", dir_ / "apps/via", "real", dir_ / "apps/via/tool"},
        {"relative, up and back down", dir_ / "apps/via", "../apps/real", dir_ / "apps/via/tool"},
        {"absolute, a folder above the file's", dir_ / "via", dir_ / "apps", dir_ / "via/real/tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory_symlink(c.target, c.link);
        const std::string& path = c.path;
        ASSERT_EQ(kelvara_test::ReadFile(path), "tool bytes") << "the link leads to the file";
        EXPECT_FALSE(StatBeneath(roots, path));
        EXPECT_EQ(OpenRegularBeneath(roots, path), -1);
        EXPECT_FALSE(OpenParentBeneath(dir_ / "", path));
        fs::remove(c.link);
    }
    // The same file by its own folders is reached.
    const UniqueFd fd(OpenRegularBeneath(roots, dir_ / "apps/real/tool"));
    EXPECT_TRUE(fd.ok());
    EXPECT_TRUE(StatBeneath(roots, dir_ / "apps/real/tool"));
}

TEST_F(QuarantineTest, RestoreGivesBackTheOriginalOwnerAndMode) {
    const std::string path = dir_ / "apps/tool";
    const std::string bytes = "owned bytes";
    kelvara_test::WriteFile(path, bytes);
    // Root can give the file to someone else; others keep their own ids.
    const uid_t uid = ::geteuid() == 0 ? 4321 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 8765 : ::getegid();
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
    const auto r = KVQuarantineFile(config_, path, SumOf(bytes));
    ASSERT_EQ(r.quarantined, 1);
    char attr[64];
    if (::getxattr(r.quarantinePath.c_str(), "user.kelvara.original", attr, sizeof attr) <= 0)
        GTEST_SKIP() << "the temp folder's filesystem keeps no user attributes";
    EXPECT_EQ(KVUnquarantineFile(config_, r.quarantinePath, r.quarantineChecksum, path, SumOf(bytes)),
              RestoreStatus::Restored);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(QuarantineTest, UnfinishedQuarantineFilesAreRemovedAndTheirOriginalsNamed) {
    const std::string original = dir_ / "apps/a|b";
    kelvara_test::WriteFile(dir_ / "KVMSB/.KVMSB_part_77_0",
                            kelvara::EncodeRecordPath(original) + "|" + SumOf("whole") + std::string(1, '\0') + "wh");
    kelvara_test::WriteFile(dir_ / "KVMSB/.KVMSB_part_78_0", "no header");
    kelvara_test::WriteFile(dir_ / "KVMSB/KVMSB_0", "a finished one");
    EXPECT_EQ(RemoveQuarantineLeftovers(config_.quarantineDir), std::vector<std::string>{original});
    EXPECT_FALSE(fs::exists(dir_ / "KVMSB/.KVMSB_part_77_0"));
    EXPECT_FALSE(fs::exists(dir_ / "KVMSB/.KVMSB_part_78_0"));
    EXPECT_TRUE(fs::exists(dir_ / "KVMSB/KVMSB_0"));
}

// With many files already quarantined a new quarantine takes the number kept
// since the start-up count: the folder is not probed from 0 again (a gap left
// by a restore stays free until the next count), and a name taken meanwhile is
// one clash, not a walk.
TEST_F(QuarantineTest, NumberKeptFromStartUpCount) {
    constexpr long kExisting = 50000;
    for (long n = 0; n < kExisting; ++n) {
        const std::string name = dir_ / ("KVMSB/KVMSB_" + std::to_string(n));
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    config_.numbers = std::make_shared<QuarantineNumbers>(SetQuarantineCount(config_.quarantineDir));
    fs::remove(dir_ / "KVMSB/KVMSB_7");
    kelvara_test::WriteFile(dir_ / "KVMSB/KVMSB_50001", "taken by another writer");

    struct Case {
        const char* name;
        const char* expected;
        long clashes;  // after this quarantine
    } cases[] = {
        {"a", "KVMSB_50000", 0},
        {"b", "KVMSB_50002", 1},
        {"c", "KVMSB_50003", 1},
    };
    for (const auto& c : cases) {
        const auto r = Quarantine(dir_ / (std::string("apps/") + c.name), c.name);
        ASSERT_EQ(r.quarantined, 1) << c.name;
        EXPECT_EQ(r.quarantinePath, dir_ / (std::string("KVMSB/") + c.expected)) << c.name;
        EXPECT_EQ(config_.numbers->clashes(), c.clashes) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "KVMSB/KVMSB_7"));
    // The next start-up count finds the gap again.
    EXPECT_EQ(SetQuarantineCount(config_.quarantineDir), 7);
}

// A process killed after the quarantine file was noted and before the
// executable was removed (here: stopped at the removal): the next start finds
// the file placed and finishes the removal only while the executable is the
// same file with the same bytes; a name that holds another file, or none, was
// never placed.
TEST_F(QuarantineTest, APlacingCutShortIsFinishedOnlyForItsOwnFile) {
    struct Placing {
        std::string name;
        struct stat file {};
        struct stat original {};
    };
    struct Stopped {};
    auto quarantineStopped = [&](const std::string& path, const std::string& bytes) {
        kelvara_test::WriteFile(path, bytes);
        Placing p;
        QuarantineConfig config = config_;
        config.onPlacing = [&](const QuarantinePlacing& placing) {
            p = {std::string(placing.name), placing.file, placing.original};
        };
        config.beforeRemove = [] { throw Stopped{}; };
        EXPECT_THROW(KVQuarantineFile(config, path, Sum(path)), Stopped);
        EXPECT_TRUE(fs::exists(config_.quarantineDir + p.name)) << path;
        return p;
    };
    auto finish = [&](const Placing& p, const std::string& path, const std::string& name = {}) {
        return FinishPlacedQuarantine(config_, name.empty() ? p.name : name, p.file.st_dev, p.file.st_ino, path,
                                      p.original.st_dev, p.original.st_ino);
    };
    const std::string app = dir_ / "apps/app";
    struct Case {
        const char* what;
        std::function<void()> meanwhile;  // after the stop, before the next start
        bool placed;
        bool gone;
        bool stays;  // the executable's path still holds a file
    } cases[] = {
        {"executable still there", [] {}, true, true, false},
        {"executable already removed", [&] { fs::remove(app); }, true, true, false},
        {"executable replaced", [&] { fs::remove(app); kelvara_test::WriteFile(app, "other"); }, true, false, true},
        {"executable changed in place",
         [&] {
             const int fd = ::open(app.c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "+", 1), 1);
             ::close(fd);
         },
         true, false, true},
        {"quarantine file gone", [&] { fs::remove_all(config_.quarantineDir); fs::create_directories(config_.quarantineDir); },
         false, false, true},
    };
    for (const Case& c : cases) {
        const Placing p = quarantineStopped(app, std::string("\x7f" "ELF ") + c.what);
        c.meanwhile();
        const PlacedQuarantine found = finish(p, app);
        EXPECT_EQ(found.placed, c.placed) << c.what;
        EXPECT_EQ(found.executableGone, c.gone) << c.what;
        EXPECT_EQ(fs::exists(app), c.stays) << c.what;
        fs::remove(app);
    }

    // A name that holds another quarantine of the same bytes at the same path
    // (a clash on the name tried) is not ours.
    const Placing p = quarantineStopped(app, "\x7f" "ELF clash");
    const std::string copy = config_.quarantineDir + p.name;
    kelvara_test::WriteFile(config_.quarantineDir + "KVMSB_900", kelvara_test::ReadFile(copy));
    EXPECT_FALSE(finish(p, app, "KVMSB_900").placed);
    EXPECT_TRUE(fs::exists(app));
    // Nor is a name outside the quarantine names.
    EXPECT_FALSE(finish(p, app, "../apps/app").placed);
    EXPECT_TRUE(finish(p, app).placed);
    EXPECT_FALSE(fs::exists(app));
}

// Three names of one file share one quarantine copy, each with a result
// naming it; each name restores to its own path, the copy stays until the
// last is restored, and a path that was never one of its names is refused.
TEST_F(QuarantineTest, NamesOfOneFileShareOneCopyAndEachRestoresToItself) {
    const std::string bytes = "one file, three names";
    const std::vector<std::string> names = {dir_ / "apps/first", dir_ / "apps/second", dir_ / "apps/third"};
    kelvara_test::WriteFile(names[0], bytes);
    for (std::size_t i = 1; i < names.size(); ++i) ASSERT_EQ(::link(names[0].c_str(), names[i].c_str()), 0);
    std::vector<QuarantineResult> results;
    for (const auto& n : names) results.push_back(KVQuarantineFile(config_, n, SumOf(bytes)));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(results[i].quarantined, 1) << names[i];
        EXPECT_EQ(results[i].removed, 1) << names[i];
        EXPECT_FALSE(results[i].repeated) << names[i];
        EXPECT_EQ(results[i].quarantinePath, results[0].quarantinePath) << names[i];
        EXPECT_FALSE(fs::exists(names[i])) << names[i];
    }
    int copies = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "KVMSB")) copies += e.is_regular_file();
    EXPECT_EQ(copies, 1);

    const std::string q = results[0].quarantinePath;
    const std::string qSum = results[0].quarantineChecksum;
    EXPECT_EQ(KVUnquarantineFile(config_, q, qSum, dir_ / "apps/never", SumOf(bytes)), RestoreStatus::HeaderMismatch);
    for (const std::size_t i : {1u, 0u, 2u}) {
        EXPECT_EQ(KVUnquarantineFile(config_, q, qSum, names[i], SumOf(bytes)), RestoreStatus::Restored) << names[i];
        EXPECT_EQ(kelvara_test::ReadFile(names[i]), bytes);
        EXPECT_EQ(fs::exists(q), i != 2) << "after " << names[i];
    }
}

// A process killed while a second name of a file joined its first name's
// copy (here: stopped before the name went into the copy's list, or at its
// removal): the next start finishes the name only when the copy lists it.
TEST_F(QuarantineTest, ASecondNameCutShortIsFinishedOnlyWhenTheCopyListsIt) {
    struct Stopped {};
    struct Case {
        const char* what;
        bool listed;
    } cases[] = {{"stopped before the name was listed", false}, {"stopped at the name's removal", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first = dir_ / ("apps/" + std::string(c.listed ? "listed" : "unlisted"));
        const std::string second = first + ".second";
        kelvara_test::WriteFile(first, std::string("\x7f" "ELF ") + c.what);
        ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
        const QuarantineResult done = KVQuarantineFile(config_, first, Sum(first));
        ASSERT_EQ(done.removed, 1);
        std::string name;
        struct stat file {}, original {};
        QuarantineConfig config = config_;
        config.onPlacing = [&](const QuarantinePlacing& p) {
            name = std::string(p.name);
            file = p.file;
            original = p.original;
            if (!c.listed) throw Stopped{};
        };
        config.beforeRemove = [] { throw Stopped{}; };
        EXPECT_THROW(KVQuarantineFile(config, second, Sum(second)), Stopped);
        EXPECT_EQ(config_.quarantineDir + name, done.quarantinePath) << "the copy is shared";
        const PlacedQuarantine found =
            FinishPlacedQuarantine(config_, name, file.st_dev, file.st_ino, second, original.st_dev, original.st_ino);
        EXPECT_EQ(found.placed, c.listed);
        EXPECT_EQ(found.executableGone, c.listed);
        EXPECT_EQ(fs::exists(second), !c.listed);
    }
}
