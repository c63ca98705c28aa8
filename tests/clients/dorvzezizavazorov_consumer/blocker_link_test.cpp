// The sentry's side of the Malware Blocker link, run in this process against
// a real process playing the Blocker; and the overflow cache files.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "clients/dorvzezizavazorov_consumer/blocker_link.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "peer_process.h"
#include "test_env.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

namespace fs = std::filesystem;
using kelvara_test::ReadFile;
using kelvara_test::WriteFile;
using sentry_test::PeerProcess;

namespace {

class BlockerLinkTest : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir dir{"kvblk"};
    kelvara::zezizav::ZezizavConfig config;
    std::unique_ptr<kelvara::zezizav::SentryContext> ctx;

    void SetUp() override {
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        config = kelvara::zezizav::MakeZezizavConfig(dir.path());
        ctx = std::make_unique<kelvara::zezizav::SentryContext>(config);
        ctx->objects.pid = ::getpid();
        ASSERT_EQ(ctx->mainInterface.Open(), 1);  // no Blocker yet: the link is not started
        EXPECT_EQ(ctx->blocker.watchActive(), 0);
    }
    void TearDown() override {
        if (ctx) ctx->mainInterface.Close();
    }

    std::unique_ptr<PeerProcess> StartBlocker(std::vector<std::string> args) {
        args.insert(args.begin(), {sentry_test::PeerPath(), "blocker"});
        return std::make_unique<PeerProcess>(args, dir.path());
    }

    // The main loop's look at the Blocker link at its turn.
    void MainLoopTurn() {
        ctx->blocker.CheckPresence();
        if (!ctx->blocker.watchActive() && ctx->blocker.Start() == 0) ctx->blocker.SetMonitorStarted(true);
    }

    // What the main loop does each turn until `count` items have arrived.
    std::vector<std::string> TakeItems(std::size_t count) {
        std::vector<std::string> items;
        for (int turn = 0; turn < 300 && items.size() < count; ++turn) {
            MainLoopTurn();
            std::string item;
            if (ctx->blocker.TakeItem(item)) items.push_back(item);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return items;
    }
};

}  // namespace

TEST_F(BlockerLinkTest, RecordsArriveThroughTheSlotAndAfterABlockerRestart) {
    auto blocker = StartBlocker({"slot", "1|/opt/a/x.bin|AAAA|2024-01-02 03:04:05.006", "1|/opt/b y|BBBB"});
    const auto items = TakeItems(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "/opt/a/x.bin|AAAA|2024-01-02 03:04:05.006");
    EXPECT_EQ(items[1], "/opt/b y|BBBB|");  // a short record hands its missing fields on empty

    blocker->child().Kill(SIGKILL);
    blocker->child().Wait(10000);
    for (int i = 0; i < 100 && ctx->blocker.accessible(); ++i) {
        ctx->blocker.CheckPresence();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ctx->blocker.accessible(), 0);

    auto again = StartBlocker({"slot", "1|/opt/c|CCCC|T"});
    const auto later = TakeItems(1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0], "/opt/c|CCCC|T");
    EXPECT_EQ(ctx->blocker.accessible(), 1);
}

// The watch sleeps while the Blocker is quiet and ends with it; brandel's
// main loop is then asked to look for the Blocker again.
TEST_F(BlockerLinkTest, TheWatchEndsWithTheBlockerAndItIsLookedForAgain) {
    auto blocker = StartBlocker({"slot", "1|/opt/a|AAAA|T"});
    ASSERT_EQ(TakeItems(1).size(), 1u);
    ctx->blocker.SetAttemptConnect(0);  // as the main loop does once the watch runs
    blocker->child().Kill(SIGKILL);
    blocker->child().Wait(10000);
    EXPECT_TRUE(kelvara_test::WaitUntil(
        [&] {
            ctx->blocker.CheckPresence();  // the main loop's turn
            return ctx->blocker.watchActive() == 0;
        },
        20000));
    EXPECT_EQ(ctx->blocker.accessible(), 0);
    EXPECT_EQ(ctx->blocker.attemptConnect(), 1);
}

// A record the Blocker merges into the copy just after the sentry took the
// slot's (it found the slot still full) is read without a further record
// through the slot.
TEST_F(BlockerLinkTest, ACopyMergedJustAfterASlotRecordIsRead) {
    auto blocker = StartBlocker({"late", "1|/slot|SSSS|TS", "1|/late|LLLL|TL"});
    const auto items = TakeItems(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "/slot|SSSS|TS");
    EXPECT_EQ(items[1], "/late|LLLL|TL");
    EXPECT_TRUE(blocker->WaitLine("DONE"));
}

TEST_F(BlockerLinkTest, CacheCopyIsDrainedInOrderBeforeTheSlotIsRead) {
    auto blocker = StartBlocker({"cache", "10", "1|/slot|SSSS|TS"});
    ASSERT_TRUE(blocker->WaitLine("DONE"));
    const auto items = TakeItems(11);
    ASSERT_EQ(items.size(), 11u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(items[i], "/cache/" + std::to_string(i) + "|C" + std::to_string(i) + "|T" + std::to_string(i));
    EXPECT_EQ(items[10], "/slot|SSSS|TS");
    EXPECT_FALSE(fs::exists(config.blockerToSentryCacheCpyPath));
}

TEST_F(BlockerLinkTest, RecordsToTheBlockerUseTheSlotThenTheCacheCopy) {
    ctx->blocker.SendRecord("/opt/a", "AAAA");
    EXPECT_EQ(ctx->objects.toBlocker.memory().Text(), "1|/opt/a|AAAA|");
    // Nobody read the slot: the next records go to the cache and its copy.
    ctx->blocker.SendRecord("/opt/b", "BBBB");
    ctx->blocker.SendRecord("/opt/c", "CCCC");
    EXPECT_FALSE(fs::exists(config.sentryToBlockerCachePath));
    EXPECT_EQ(ReadFile(config.sentryToBlockerCacheCpyPath), "1|/opt/b|BBBB|\r\n1|/opt/c|CCCC|\r\n");
    EXPECT_EQ(ctx->objects.toBlocker.memory().Text(), "1|/opt/a|AAAA|");
    // A batch goes after them, in its order.
    ctx->blocker.SendRecords({{"/opt/d", "DDDD"}, {"/opt/e", "EEEE"}});
    EXPECT_EQ(ReadFile(config.sentryToBlockerCacheCpyPath),
              "1|/opt/b|BBBB|\r\n1|/opt/c|CCCC|\r\n1|/opt/d|DDDD|\r\n1|/opt/e|EEEE|\r\n");
}

TEST(CacheFiles, RecordsBecomeOneLineEach) {
    struct Case {
        const char* buffer;
        std::vector<std::string> lines;
    } cases[] = {
        {"a|b|END_MSG|c||d|END_MSG|", {"a|b|", "c|d|"}},
        {"a|b|END_MSG|tail|", {"a|b|"}},  // an unfinished record is not taken
        {"", {}},
        {"END_MSG|", {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(RecordsToCacheLines(c.buffer), c.lines) << c.buffer;
}

TEST(CacheFiles, ReaderKeepsExactOffsetsAcrossTurns) {
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir dir("kvcache");
    const std::string copy = dir / "X_CPY.txt";
    WriteFile(copy, "one|\r\ntwo|\nthree|\r\r\nfour|");
    std::uint64_t offset = 0;
    std::vector<std::string> lines;
    bool atEnd = false;
    ASSERT_TRUE(ReadCacheLines(copy, offset, 3, lines, atEnd));
    EXPECT_EQ(lines, (std::vector<std::string>{"one|", "two|", "three|"}));
    EXPECT_FALSE(atEnd);
    EXPECT_EQ(offset, 20u);
    lines.clear();
    ASSERT_TRUE(ReadCacheLines(copy, offset, 3, lines, atEnd));
    EXPECT_EQ(lines, std::vector<std::string>{"four|"});
    EXPECT_TRUE(atEnd);
    EXPECT_FALSE(ReadCacheLines(dir / "missing", offset, 3, lines, atEnd));
}

TEST(CacheFiles, MoveIntoCopyRenamesOrAppends) {
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir dir("kvcache");
    const std::string file = dir / "C.txt", copy = dir / "C_CPY.txt";
    EXPECT_TRUE(MoveCacheIntoCopy(file, copy));  // nothing to move
    EXPECT_FALSE(fs::exists(copy));
    WriteFile(file, "a|\r\n");
    ASSERT_TRUE(MoveCacheIntoCopy(file, copy));
    EXPECT_EQ(ReadFile(copy), "a|\r\n");
    WriteFile(file, "b|\r\nc|\n");
    ASSERT_TRUE(MoveCacheIntoCopy(file, copy));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ReadFile(copy), "a|\r\nb|\r\nc|\r\n");
}
