// From a change on a drive to the checksum wait thread's stable result: real
// watch threads on a temp drive root, the checksum wait thread and the main
// loop's steps, in this process.
#include "clients/dorvzezizavazorov_consumer/new_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "lists/list_files.h"
#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
#include "clients/dorvzezizavazorov_consumer/new_executable.h"
#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/updaters.h"
#include "platform/directory_watch.h"
#include "sentry_fixture.h"
#include "support/Shautil.h"
#include "support/record_path.h"

namespace fs = std::filesystem;
using kelvara::lists::StableFile;
using kelvara_test::WriteFile;

namespace {

class Pipeline : public sentry_test::SentryInProcess {
protected:
    void SetUp() override {
        SentryInProcess::SetUp();
        ctx->lists.whiteLoaded = 1;
        ASSERT_EQ(GetWindowsDriveInfo(ctx->drives.table), 1);
        ASSERT_TRUE(ctx->checksumThread.Start());
    }
    void TearDown() override {
        StopMainLoop();
        StopDriveWatchThreads(ctx->drives);
        ctx->checksumThread.Stop();
        SentryInProcess::TearDown();
    }

    // The main loop's steps that feed and drain the checksum wait thread, on
    // a thread of their own while files are being written.
    void StartMainLoop() {
        loop_ = std::thread([this] {
            while (!stop_) {
                ctx->newFiles.FromWatchCache();
                ctx->newFiles.FromWatch();
                ctx->newFiles.RetryFileErrors();
                std::vector<StableFile> got;
                ctx->checksumThread.TakeStableFiles(got);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    stable_.insert(stable_.end(), got.begin(), got.end());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void StopMainLoop() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
    }
    std::vector<StableFile> Stable() {
        std::lock_guard<std::mutex> lock(mu_);
        return stable_;
    }
    std::map<std::string, std::vector<std::string>> ByPath() {
        std::map<std::string, std::vector<std::string>> m;
        for (const auto& f : Stable()) m[f.path].push_back(f.checksum);
        return m;
    }
    bool WaitStable(const std::string& path) {
        return WaitFor([&] { return ByPath().count(path) != 0; });
    }
    // Waits on for a while so that a second result for a file would show.
    static void Settle(int ms = 1500) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    std::thread loop_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<StableFile> stable_;
};

std::string Checksum(const std::string& path) { return FileChecksumText(path.c_str()); }

void WriteSlowly(const std::string& path, int chunks) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < chunks; ++i) {
        const std::string bytes = i == 0 ? sentry_test::ElfBytes("slow") : std::string(4096, static_cast<char>('a' + i));
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ::close(fd);
}

struct Scenario {
    const char* name;
    // Makes the file on drive root `d` (beside it lies `outside`, on the same
    // filesystem) and returns its final path.
    std::string (*make)(const std::string& d, const std::string& outside);
};

const Scenario kScenarios[] = {
    {"created",
     [](const std::string& d, const std::string&) {
         WriteFile(d + "created", sentry_test::ElfBytes("created"));
         return d + "created";
     }},
    {"written_slowly",
     [](const std::string& d, const std::string&) {
         WriteSlowly(d + "slow", 6);
         return d + "slow";
     }},
    {"renamed_into_place",
     [](const std::string& d, const std::string&) {
         WriteFile(d + ".renamed.part", sentry_test::ElfBytes("renamed"));
         fs::rename(d + ".renamed.part", d + "renamed");
         return d + "renamed";
     }},
    {"hard_linked",
     [](const std::string& d, const std::string& outside) {
         WriteFile(outside + "source", sentry_test::ElfBytes("linked"));
         fs::create_hard_link(outside + "source", d + "linked");
         return d + "linked";
     }},
    {"in_a_new_folder",
     [](const std::string& d, const std::string&) {
         fs::create_directories(d + "new/deeper");
         WriteFile(d + "new/deeper/inner", sentry_test::ElfBytes("inner"));
         return d + "new/deeper/inner";
     }},
};

using Param = std::tuple<plat::WatchBackend, Scenario>;

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
}  // namespace

namespace plat {
void PrintTo(WatchBackend b, std::ostream* os) { *os << (b == WatchBackend::Inotify ? "inotify" : "fanotify"); }
}  // namespace plat

namespace {

class NewFile : public Pipeline, public ::testing::WithParamInterface<Param> {
protected:
    void SetUp() override {
        Pipeline::SetUp();
        const plat::WatchBackend backend = std::get<0>(GetParam());
        if (backend == plat::WatchBackend::Fanotify) {
            if (::geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
            if (!plat::DirectoryWatch::Open(drive, backend)) GTEST_SKIP() << "fanotify not available here";
        }
        ASSERT_TRUE(StartDriveWatchThreads(ctx->watch, backend));
        // The watch is registered once its scratch file has come and gone.
        ASSERT_TRUE(WaitFor([&] { return !fs::exists(drive + "kv_myfile.txt") && ctx->drives.threads[0].running(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        StartMainLoop();
    }
};

}  // namespace

// However the file comes into place, its final content reaches the checksum
// wait thread's result exactly once.
TEST_P(NewFile, ReachesTheQueueOnceWithItsFinalChecksum) {
    const std::string outside = tmp / "outside/";
    fs::create_directories(outside);
    const std::string path = std::get<1>(GetParam()).make(drive, outside);
    const std::string want = Checksum(path);
    ASSERT_TRUE(WaitStable(path));
    Settle();
    const auto got = ByPath();
    EXPECT_EQ(got.at(path), std::vector<std::string>{want});
    EXPECT_EQ(got.size(), 1u) << "only the file itself";
}

INSTANTIATE_TEST_SUITE_P(
    Backends, NewFile,
    ::testing::Combine(::testing::Values(plat::WatchBackend::Inotify, plat::WatchBackend::Fanotify),
                       ::testing::ValuesIn(kScenarios)),
    [](const ::testing::TestParamInfo<Param>& info) {
        return std::string(std::get<0>(info.param) == plat::WatchBackend::Fanotify ? "fanotify_" : "inotify_") +
               std::get<1>(info.param).name;
    });

// Files that are not programs, files in an ignored folder and files that the
// watch passes over never reach the queue.
TEST_F(Pipeline, IgnoredAndNonExecutableFilesDoNotReachTheQueue) {
    ctx->lists.ignore.LoadIgnorePathLinkedList(kelvara::EncodeRecordPath(drive + "ignored/"));
    ASSERT_EQ(ctx->lists.ignore.LoadPathIgnoreLinkedListIndex(), 1);
    ASSERT_TRUE(StartDriveWatchThreads(ctx->watch, plat::WatchBackend::Inotify));
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(drive + "kv_myfile.txt"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StartMainLoop();

    fs::create_directories(drive + "ignored/sub");
    fs::create_directories(drive + "RECYCLER");
    WriteFile(drive + "notes.txt", "just text");
    WriteFile(drive + "ignored/sub/tool", sentry_test::ElfBytes("ignored"));
    WriteFile(drive + "RECYCLER/old", sentry_test::ElfBytes("recycled"));
    WriteFile(drive + "empty", "");
    WriteFile(drive + "script", "#!/bin/sh\necho hi\n");  // a program after all
    ASSERT_TRUE(WaitStable(drive + "script"));
    Settle(800);
    EXPECT_EQ(ByPath().size(), 1u);
}

// A file whose test or checksum failed is retried from the file error queue;
// one that has gone by then is dropped.
TEST_F(Pipeline, FileErrorQueueIsRetriedOnePerTurn) {
    WriteFile(drive + "later", sentry_test::ElfBytes("later"));
    ctx->lists.fileErrors.StoreFileErrorQueueInfo({"", "", drive + "vanished"});
    ctx->lists.fileErrors.StoreFileErrorQueueInfo({"", "", drive + "later"});
    StartMainLoop();
    ASSERT_TRUE(WaitStable(drive + "later"));
    EXPECT_EQ(ctx->lists.fileErrors.size(), 0u);
    EXPECT_EQ(ByPath().at(drive + "later"), std::vector<std::string>{Checksum(drive + "later")});
    EXPECT_EQ(ByPath().size(), 1u);
}

// The watch threads' cache copy is drained 60 lines per turn and removed after
// its last line; every path in it reaches the queue.
TEST_F(Pipeline, WatchCacheCopyIsDrainedOverSeveralTurns) {
    std::vector<std::string> lines;
    for (int i = 0; i < 130; ++i) {
        const std::string f = drive + "f" + std::to_string(i);
        WriteFile(f, sentry_test::ElfBytes(std::to_string(i)));
        lines.push_back("2024-01-02 03:04:05.006|" + f + "|");
    }
    ASSERT_TRUE(kelvara::lists::AppendLinesToFile(config.threadBuffOverflowCpyPath, lines));
    // Each turn's batch asks for one updater scan, not one per record.
    for (int turn = 0; turn < 2; ++turn) {
        const std::uint64_t scans = ctx->updaters.ScanRequests();
        ctx->newFiles.FromWatchCache();
        EXPECT_TRUE(fs::exists(config.threadBuffOverflowCpyPath)) << "turn " << turn;
        EXPECT_EQ(ctx->updaters.ScanRequests(), scans + 1) << "turn " << turn;
    }
    ctx->newFiles.FromWatchCache();
    EXPECT_FALSE(fs::exists(config.threadBuffOverflowCpyPath));
    std::vector<StableFile> stable;
    ASSERT_TRUE(WaitFor([&] { return stable.size() >= 130; }, [&] { ctx->checksumThread.TakeStableFiles(stable); }));
    // Results come back through the memory or the thread's cache file, so
    // their order is not kept; each file comes once with its own time stamp.
    std::map<std::string, int> got;
    for (const auto& f : stable) ++got[f.path];
    EXPECT_EQ(got.size(), 130u);
    for (int i = 0; i < 130; ++i) EXPECT_EQ(got[drive + "f" + std::to_string(i)], 1) << i;
    for (const auto& f : stable) EXPECT_EQ(f.fts, "2024-01-02 03:04:05.006");
}

// A file handed over whose decision found nothing at its path (its folder
// renamed away meanwhile) is handed over again when it is seen there again,
// though its checksum and identity are those handed over before.
TEST_F(Pipeline, AFileItsDecisionFoundGoneIsHandedOverWhenSeenAgain) {
    StartMainLoop();
    const std::string tool = drive + "d/tool";
    fs::create_directories(drive + "d");
    WriteFile(tool, sentry_test::ElfBytes("renamed away and back"));
    auto handedOver = [&] {
        const auto byPath = ByPath();
        return byPath.count(tool) ? byPath.at(tool).size() : std::size_t{0};
    };
    ctx->newFiles.JudgeAgain({tool});
    ASSERT_TRUE(WaitFor([&] { return handedOver() == 1; }));
    fs::rename(drive + "d", drive + "e");
    const DecisionResult gone =
        ctx->decision.Decide(LocalTimestamp(), tool, Checksum(drive + "e/tool"), ItemSource::ChecksumWait);
    EXPECT_FALSE(gone.hasRecord);
    fs::rename(drive + "e", drive + "d");
    ctx->newFiles.JudgeAgain({tool});
    EXPECT_TRUE(WaitFor([&] { return handedOver() == 2; })) << "the file back at its name was dropped";
}
