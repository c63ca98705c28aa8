// The bounded hand-offs between the sentry's threads: a batch goes into
// memory whole or to the spill whole, in order, counted; and a spilled batch
// of hashed files reaches the checksum wait thread's cache copy in the
// file's own line format.
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
#include "clients/dorvzezizavazorov_consumer/new_files.h"
#include "lists/list_files.h"
#include "sentry_fixture.h"

namespace {

std::vector<FileItem> Files(const std::string& tag, int n) {
    std::vector<FileItem> v;
    for (int i = 0; i < n; ++i) v.push_back({"t" + std::to_string(i), "/d/" + tag + std::to_string(i), "", {}});
    return v;
}

std::vector<std::string> Paths(const std::vector<FileItem>& items) {
    std::vector<std::string> out;
    for (const FileItem& f : items) out.push_back(f.path);
    return out;
}

TEST(HandOffQueue, BatchesGoIntoMemoryWholeOrSpillWholeInOrder) {
    struct Case {
        const char* name;
        int before;  // items already waiting
        int batch;
        bool inMemory;
    };
    const Case cases[] = {
        {"empty queue", 0, 3, true},
        {"exactly full after", 2, 3, true},
        {"one too many", 3, 3, false},
        {"full", 5, 1, false},
        {"batch larger than the queue", 0, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandOffCounts counts{"test"};
        kelvara::WakeSignal taker;
        HandOffQueue<FileItem> q(5, counts, taker);
        ASSERT_TRUE(q.PutOrSpill(Files("old", c.before), [](const std::vector<FileItem>&) { FAIL(); }));
        std::vector<std::string> spilled;
        const std::vector<FileItem> batch = Files("new", c.batch);
        const bool put = q.PutOrSpill(std::vector<FileItem>(batch),
                                      [&](const std::vector<FileItem>& s) { spilled = Paths(s); });
        EXPECT_EQ(put, c.inMemory);
        std::vector<std::string> expected = Paths(Files("old", c.before));
        if (c.inMemory) {
            for (const auto& p : Paths(batch)) expected.push_back(p);
            EXPECT_TRUE(spilled.empty());
        } else {
            EXPECT_EQ(spilled, Paths(batch));
        }
        EXPECT_EQ(counts.inMemory.load(), expected.size());
        EXPECT_EQ(counts.spilled.load(), c.inMemory ? 0u : static_cast<std::uint64_t>(c.batch));
        EXPECT_EQ(counts.peak.load(), expected.size());
        // Taken oldest first, a few at a time.
        std::vector<std::string> taken = Paths(q.Take(2));
        for (const auto& p : Paths(q.Take())) taken.push_back(p);
        EXPECT_EQ(taken, expected);
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(counts.peak.load(), expected.size());
    }
}

class ChecksumHandOff : public sentry_test::SentryInProcess {};

// With no room in the queue, hashed files go to "./MSMAINTOCHKSMTHBUFF.txt",
// moved into its copy, as "fts|path|checksum|" lines (paths in record path
// encoding), in order; the queue keeps what it held.
TEST_F(ChecksumHandOff, FilesThatDoNotFitReachTheCacheCopyInItsFormat) {
    std::vector<FileItem> filler(ctx->handOffs.toChecksum.capacity() - 1, FileItem{"f", "/x", "X", {}});
    ASSERT_TRUE(ctx->handOffs.toChecksum.PutOrSpill(std::move(filler), [](const std::vector<FileItem>&) {}));
    const std::uint64_t spilledBefore = ctx->handOffs.mainToChecksum.spilled.load();
    const std::string sumA(40, 'A'), sumB(40, 'B');
    std::vector<FileItem> work{{"2024-01-02 03:04:05.006", drive + "a|b", sumA, {}},
                               {"2024-01-02 03:04:05.007", drive + "c", sumB, {}}};
    ctx->newFiles.HandOffToChecksumThread(work);
    EXPECT_TRUE(work.empty());
    EXPECT_EQ(ctx->handOffs.toChecksum.size(), ctx->handOffs.toChecksum.capacity() - 1);
    EXPECT_EQ(ctx->handOffs.mainToChecksum.spilled.load(), spilledBefore + 2);
    std::vector<std::string> lines;
    ASSERT_TRUE(kelvara::lists::ForEachFileLine(config.mainToChksmThreadBuffOverflowCpyPath, 1 << 20,
                                                [&](std::string_view l) {
                                                    lines.emplace_back(l);
                                                    return true;
                                                }));
    EXPECT_EQ(lines, (std::vector<std::string>{"2024-01-02 03:04:05.006|" + drive + "a%7Cb|" + sumA + "|",
                                               "2024-01-02 03:04:05.007|" + drive + "c|" + sumB + "|"}));

    // One file fits now: it goes into memory, after what the copy holds.
    std::vector<FileItem> one{{"2024-01-02 03:04:05.008", drive + "d", sumA, {}}};
    ctx->newFiles.HandOffToChecksumThread(one);
    EXPECT_EQ(ctx->handOffs.toChecksum.size(), ctx->handOffs.toChecksum.capacity());
}

}  // namespace
