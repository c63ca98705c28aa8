#include "clients/dorvzezizavazorov_consumer/checksum_wait_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/Shautil.h"
#include "test_env.h"

using namespace kelvara::lists;
namespace fs = std::filesystem;

namespace {

const std::string kX = "1111111111111111111111111111111111111111";
const std::string kY = "2222222222222222222222222222222222222222";
const std::string kEmpty = kEmptyChecksumText;
const std::string kZero = kZeroChecksumText;

class WaitQueueTest : public ::testing::Test {
protected:
    ChecksumWaitQueue::Config Config() {
        ChecksumWaitQueue::Config c;
        c.queueOverflowPath = dir_ / "MSCHKSMWAITQUEUE.txt";
        c.queueOverflowNewPath = dir_ / "MSCHKSMWAITQUEUE_new.txt";
        c.stillWritten = stillWritten_;
        return c;
    }
    // A queue whose checksums come from scripts: each call for a path takes the
    // next text of its script (the last one repeats).
    ChecksumWaitQueue Scripted() {
        return ChecksumWaitQueue(
            Config(), errors_, [this](const StableFile& f) { stable_.push_back(f); }, {},
            [this](const std::string& path) {
                ++calls_[path];
                auto& s = scripts_[path];
                std::string next = s.front();
                if (s.size() > 1) s.erase(s.begin());
                return next;
            });
    }

    // Main loop records: one batch per collect, then none.
    static ChecksumWaitQueue::CollectFn FeedFrom(std::vector<std::vector<MainRecord>>& feed) {
        return [&feed](std::vector<MainRecord>& out) {
            if (!feed.empty()) {
                out = feed.front();
                feed.erase(feed.begin());
            }
        };
    }

    kelvara_test::TempDir dir_{"kvcwq"};
    kelvara_test::ScopedSysroot sysroot_;
    FileErrorQueue errors_;
    std::vector<StableFile> stable_;
    std::map<std::string, std::vector<std::string>> scripts_;
    std::map<std::string, int> calls_;
    std::function<bool(const std::string&)> stillWritten_;
};

}  // namespace

// The stability rule: two equal checksums in a row that are not the
// empty-file checksum; a record from the main loop counts as the first.
TEST_F(WaitQueueTest, StabilityRule) {
    struct Case {
        const char* name;
        std::string mainChecksum;
        std::vector<std::string> script;  // thread's checksums, first for the record
        int turns;
        int handedAfterTurns;  // -1: never handed back within `turns`
        std::string handedChecksum;
    } cases[] = {
        {"equal to the main loop's: at once", kX, {kX}, 0, 0, kX},
        {"changed once, then stable", kX, {kY, kY, kY}, 3, 2, kY},
        {"changes twice, then stable", kX, {kY, kY, kX, kX}, 5, 3, kX},
        {"thread's next hash equals the main loop's", kX, {kY, kX}, 3, 1, kX},
        {"empty file never stable", kEmpty, {kEmpty}, 25, -1, ""},
        {"empty, then content", kEmpty, {kEmpty, kEmpty, kX, kX}, 5, 3, kX},
        {"main loop saw it empty", kEmpty, {kX, kX}, 3, 2, kX},
    };
    for (const auto& c : cases) {
        stable_.clear();
        while (errors_.PopFront()) {}
        scripts_ = {{"/f", c.script}};
        auto q = Scripted();
        q.HandleMainRecord({"ts", "/f", c.mainChecksum, false});
        int handedAt = stable_.empty() ? -1 : 0;
        for (int t = 1; t <= c.turns && handedAt < 0; ++t) {
            q.Turn();
            if (!stable_.empty()) handedAt = t;
        }
        EXPECT_EQ(handedAt, c.handedAfterTurns) << c.name;
        if (handedAt >= 0) {
            ASSERT_EQ(stable_.size(), 1u) << c.name;
            EXPECT_EQ(stable_[0].checksum, c.handedChecksum) << c.name;
            EXPECT_EQ(stable_[0].path, "/f") << c.name;
            EXPECT_EQ(stable_[0].fts, "ts") << c.name;
        }
        EXPECT_EQ(errors_.size(), 0u) << c.name;
    }
}

// Equal checksums do not make a file stable while it is still open for
// writing somewhere: a writer that pauses is waited for, up to the attempt
// limit; one that stays past it does not keep the file from its decision
// (handed over on the bytes read, marked unsettled).
TEST_F(WaitQueueTest, FileStillOpenForWritingIsNotStable) {
    struct Case {
        const char* name;
        std::string mainChecksum;
        int writingChecks;  // the first checks that find the file open for writing
        int handedAfterTurns;
    } cases[] = {
        {"equal to the main loop's, writer gone", kX, 0, 0},
        {"equal to the main loop's, writer still there", kX, 1, 1},
        {"writer pauses over three checks", kX, 3, 3},
        {"writer stays past every try", kX, 1000, 30},
    };
    for (const auto& c : cases) {
        stable_.clear();
        scripts_ = {{"/f", {kX}}};
        int checks = 0;
        stillWritten_ = [&](const std::string&) { return ++checks <= c.writingChecks; };
        auto q = Scripted();
        q.HandleMainRecord({"ts", "/f", c.mainChecksum, false});
        int handedAt = stable_.empty() ? -1 : 0;
        for (int t = 1; t <= 40 && handedAt < 0; ++t) {
            q.Turn();
            if (!stable_.empty()) handedAt = t;
        }
        EXPECT_EQ(handedAt, c.handedAfterTurns) << c.name;
        if (handedAt >= 0) {
            EXPECT_EQ(stable_.at(0).checksum, kX) << c.name;
            EXPECT_EQ(stable_.at(0).unsettled, c.writingChecks >= 30) << c.name;
        } else {
            EXPECT_EQ(q.queue().count() + (q.inProgress() ? 1 : 0), 1u) << "still waiting: " << c.name;
        }
        EXPECT_EQ(q.queue().count() + (q.inProgress() ? 1 : 0), 0u) << "left waiting: " << c.name;
    }
}

// A file whose checksum changes at every try is decided after thirty tries
// on the bytes last read (marked unsettled), and the file behind it comes
// next.
TEST_F(WaitQueueTest, ThirtyTriesThenDecidedOnTheBytesRead) {
    std::vector<std::string> changing;
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(10 + i);
        changing.push_back(std::string(38, 'C') + n);  // a new checksum every time
    }
    scripts_ = {{"/changing", changing}, {"/other", {kY, kY}}};
    auto q = Scripted();
    q.HandleMainRecord({"t1", "/changing", kX, false});  // thread sees kY: waits
    q.HandleMainRecord({"t2", "/other", kX, false});     // thread sees kY: waits
    ASSERT_EQ(q.queue().count(), 2u);
    calls_.clear();
    for (int t = 0; t < 29; ++t) q.Turn();
    EXPECT_TRUE(stable_.empty());
    q.Turn();
    EXPECT_EQ(calls_["/changing"], 30);
    EXPECT_FALSE(q.inProgress());
    ASSERT_EQ(stable_.size(), 1u);
    EXPECT_EQ(stable_[0].path, "/changing");
    EXPECT_EQ(stable_[0].fts, "t1");
    EXPECT_EQ(stable_[0].checksum, changing[30]) << "the bytes last read";
    EXPECT_TRUE(stable_[0].unsettled);
    ASSERT_EQ(q.queue().count(), 1u) << "not queued again";
    // The other file is next, and is handed back after two turns, settled.
    q.Turn();
    q.Turn();
    ASSERT_EQ(stable_.size(), 2u);
    EXPECT_EQ(stable_[1].path, "/other");
    EXPECT_FALSE(stable_[1].unsettled);
    EXPECT_EQ(q.queue().count(), 0u);
}

TEST_F(WaitQueueTest, UnreadableFilesGoToTheErrorQueueOnce) {
    struct Case {
        const char* name;
        MainRecord record;
        bool handed;
    } cases[] = {
        {"memory record with a checksum", {"ts", "/gone", kX, false}, true},
        {"memory record of an empty file", {"ts", "/gone", kEmpty, false}, false},
        {"overflow record", {"ts", "/gone", kX, true}, false},
    };
    for (const auto& c : cases) {
        stable_.clear();
        while (errors_.PopFront()) {}
        scripts_ = {{"/gone", {kZero}}};
        auto q = Scripted();
        q.HandleMainRecord(c.record);
        q.HandleMainRecord(c.record);
        EXPECT_EQ(errors_.size(), 1u) << c.name;
        EXPECT_TRUE(errors_.CheckFileErrorQueueInfo("/gone")) << c.name;
        EXPECT_EQ(stable_.size(), c.handed ? 2u : 0u) << c.name;
        EXPECT_EQ(q.queue().count(), 0u) << c.name;
    }

    // Deleted while waiting: leaves the wait, listed once, not handed back.
    stable_.clear();
    while (errors_.PopFront()) {}
    scripts_ = {{"/f", {kY, kZero}}};
    auto q = Scripted();
    q.HandleMainRecord({"ts", "/f", kX, false});
    q.Turn();
    q.Turn();
    EXPECT_TRUE(stable_.empty());
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_FALSE(q.inProgress());
    EXPECT_TRUE(q.queue().ExeQueueEmpty());
}

TEST_F(WaitQueueTest, RealFilesWithDefaultChecksum) {
    const std::string path = dir_ / "new.bin";
    kelvara_test::WriteFile(path, "payload");
    const std::string sum = FileChecksumText(path.c_str());
    ChecksumWaitQueue q(Config(), errors_, [this](const StableFile& f) { stable_.push_back(f); });
    q.HandleMainRecord({"ts", path, sum, false});
    ASSERT_EQ(stable_.size(), 1u);
    EXPECT_EQ(stable_[0].checksum, sum);

    // Written further after the main loop hashed it: waits, then stable.
    kelvara_test::WriteFile(path, "payload, more");
    q.HandleMainRecord({"ts2", path, sum, false});
    EXPECT_EQ(q.queue().count(), 1u);
    q.Turn();
    q.Turn();
    ASSERT_EQ(stable_.size(), 2u);
    EXPECT_EQ(stable_[1].checksum, FileChecksumText(path.c_str()));
}

TEST_F(WaitQueueTest, OverflowFileKeepsOrderBeyondCapacity) {
    ExeFileQueue q(dir_ / "MSCHKSMWAITQUEUE.txt", dir_ / "MSCHKSMWAITQUEUE_new.txt");
    auto item = [](int i) { return QueuedItem{"ts" + std::to_string(i), kX, "/f|" + std::to_string(i)}; };
    for (int i = 0; i < 1503; ++i) q.ExeFileEnqueue(item(i));
    EXPECT_EQ(q.count(), 1500u);
    EXPECT_EQ(kelvara_test::ReadFile(dir_ / "MSCHKSMWAITQUEUE.txt"),
              "ts1500|" + kX + "|/f%7C1500\r\nts1501|" + kX + "|/f%7C1501\r\nts1502|" + kX + "|/f%7C1502\r\n");
    for (int i = 0; i < 1503; ++i) {
        const auto got = q.ExeFileDequeue();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->file_path, item(i).file_path);
        EXPECT_EQ(got->fts, item(i).fts);
    }
    EXPECT_FALSE(q.ExeFileDequeue());
    EXPECT_FALSE(fs::exists(dir_ / "MSCHKSMWAITQUEUE.txt"));

    // More lines than the queue holds: 1,500 load in order, the rest stay in
    // the file in order, and the new item joins after them.
    std::string lines = "garbage line\r\n";  // fewer than three fields: skipped
    for (int i = 0; i < 1502; ++i) lines += ExeFileQueue::FormatLine(item(i)) + "\n";
    kelvara_test::WriteFile(dir_ / "MSCHKSMWAITQUEUE.txt", lines);
    q.ExeFileEnqueue(item(9999));
    EXPECT_EQ(q.count(), 1500u);
    EXPECT_EQ(q.ExeFileDequeue()->fts, "ts0");
    EXPECT_EQ(kelvara_test::ReadFile(dir_ / "MSCHKSMWAITQUEUE.txt"),
              ExeFileQueue::FormatLine(item(1500)) + "\r\n" + ExeFileQueue::FormatLine(item(1501)) + "\r\n" +
                  ExeFileQueue::FormatLine(item(9999)) + "\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "MSCHKSMWAITQUEUE_new.txt"));
}

// The thread body takes up the queue an earlier run saved, and at its end
// saves what still waits (the file in progress first) for the next start.
TEST_F(WaitQueueTest, ThreadBodyTakesUpTheSavedQueueAndSavesWhatWaits) {
    kelvara_test::WriteFile(dir_ / "MSCHKSMWAITQUEUE.txt", "old|" + kX + "|/old\r\n");
    stillWritten_ = [](const std::string& p) { return p.rfind("/busy", 0) == 0; };
    scripts_ = {{"/f", {kY}}};
    std::vector<std::vector<MainRecord>> feed = {{{"ts", "/f", kY, false}, {"t1", "/busy1", kX, false}},
                                                 {{"t2", "/busy2", kX, false}}};
    std::atomic<int> state{1};
    int turns = 0;
    ChecksumWaitQueue q(
        Config(), errors_, [this](const StableFile& f) { stable_.push_back(f); },
        FeedFrom(feed),
        [this](const std::string& p) { return scripts_.count(p) ? scripts_[p].front() : kX; });
    q.WaitForFileDownloadComplete(state, [&](std::chrono::milliseconds pause) {
        EXPECT_LE(pause, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(pause);
        if (++turns == 3) state = 0;
    });
    EXPECT_EQ(turns, 3);
    ASSERT_EQ(stable_.size(), 2u);
    EXPECT_EQ(stable_[0].path, "/old");
    EXPECT_EQ(stable_[1].path, "/f");
    EXPECT_TRUE(q.queue().ExeQueueEmpty());
    // /busy1 was being hashed when the thread stopped.
    EXPECT_EQ(kelvara_test::ReadFile(dir_ / "MSCHKSMWAITQUEUE.txt"),
              "t1|" + kX + "|/busy1\r\nt2|" + kX + "|/busy2\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "MSCHKSMWAITQUEUE_new.txt"));

    // The next start takes them up in that order.
    stable_.clear();
    stillWritten_ = {};
    std::atomic<int> again{1};
    ChecksumWaitQueue next(
        Config(), errors_, [this](const StableFile& f) { stable_.push_back(f); }, {},
        [](const std::string&) { return kX; });
    next.WaitForFileDownloadComplete(again, [&](std::chrono::milliseconds pause) {
        std::this_thread::sleep_for(pause);
        if (stable_.size() == 2) again = 0;
    });
    ASSERT_EQ(stable_.size(), 2u);
    EXPECT_EQ(stable_[0].path, "/busy1");
    EXPECT_EQ(stable_[1].path, "/busy2");
    EXPECT_FALSE(fs::exists(dir_ / "MSCHKSMWAITQUEUE.txt"));
}

// Records may wake the thread at any moment; a file that is still changing is
// hashed again no sooner than one full turn after its last checksum, and is
// handed over on the first two equal checksums.
TEST_F(WaitQueueTest, EarlyWakeUpsKeepTheRehashInterval) {
    using Clock = std::chrono::steady_clock;
    scripts_ = {{"/slow", {kY, kY, kX, kY, kY}}};
    std::vector<Clock::time_point> hashed;
    std::vector<std::vector<MainRecord>> feed = {{{"ts", "/slow", kX, false}}};
    std::atomic<int> state{1};
    ChecksumWaitQueue q(
        Config(), errors_, [this](const StableFile& f) { stable_.push_back(f); },
        FeedFrom(feed),
        [&](const std::string& path) {
            hashed.push_back(Clock::now());
            auto& s = scripts_[path];
            std::string next = s.front();
            if (s.size() > 1) s.erase(s.begin());
            return next;
        });
    const auto start = Clock::now();
    q.WaitForFileDownloadComplete(state, [&](std::chrono::milliseconds pause) {
        EXPECT_LE(pause, std::chrono::milliseconds(100));
        // Woken early, as by new records, every few milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (!stable_.empty() || Clock::now() - start > std::chrono::seconds(5)) state = 0;
    });
    ASSERT_EQ(stable_.size(), 1u);
    EXPECT_EQ(stable_[0].checksum, kY);
    ASSERT_EQ(hashed.size(), 5u) << "the record's check, then four more";
    for (std::size_t i = 1; i < hashed.size(); ++i)
        EXPECT_GE(hashed[i] - hashed[i - 1], std::chrono::milliseconds(100)) << i;
}

TEST(ChecksumWaitRecords, ParseMainLoopCacheLines) {
    const auto line = ParseMainToChecksumLine("t3|/c|" + kX + "|");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->fromOverflowFile);
    EXPECT_EQ(line->path, "/c");
    EXPECT_FALSE(ParseMainToChecksumLine("t3|/c"));
    const auto encoded = ParseMainToChecksumLine("t4|/b%7Cc|" + kY + "|");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->path, "/b|c");
    EXPECT_EQ(encoded->checksum, kY);
}
