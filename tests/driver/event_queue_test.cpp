/*
 * Pushes process records into a small queue and checks what reads give back: order, repeats,
 * sequence numbers and losses. An unread record is handed out once as new; after that, reads
 * repeat the last one, and the sequence number is what tells the two apart. The last test takes
 * the same path from outside, switching a driver on, feeding its process callback and decoding the
 * bytes its read request returns.
 */
#include "driver/event_queue.h"
#include "driver/spawnmon_driver.h"

#include <gtest/gtest.h>

namespace spawnmon {
namespace {

_ProcessCallbackInfo Rec(std::uint32_t pid, bool create = true) {
    return {1, pid, static_cast<std::uint8_t>(create)};
}

TEST(EventQueue, ReadsZerosBeforeTheFirstRecordThenOldestFirstThenRepeatsTheLast) {
    EventQueue q(4);
    EXPECT_EQ(q.Read(), _ProcessCallbackInfo{});
    EXPECT_EQ(q.Unread(), 0u);

    // Push tells whether nothing was unread before it, not whether the record was stored: 11 gives
    // false here and is still read below.
    EXPECT_TRUE(q.Push(Rec(10)));  // into an empty queue
    EXPECT_FALSE(q.Push(Rec(11, false)));
    EXPECT_EQ(q.Read(), Rec(10));
    EXPECT_EQ(q.Read(), Rec(11, false));
    EXPECT_EQ(q.Unread(), 0u);
    EXPECT_EQ(q.Read(), Rec(11, false));  // nothing unread: the last again
    EXPECT_EQ(q.Read(), Rec(11, false));
    EXPECT_EQ(q.NextSequence(), 2u);
    EXPECT_EQ(q.Lost(), 0u);
}

TEST(EventQueue, SequenceTellsARecordReadAgainFromANewOne) {
    EventQueue q(4);
    // 99 is no expected answer, so the check shows that Read wrote the 0.
    std::uint64_t seq = 99;
    q.Read(&seq);
    EXPECT_EQ(seq, 0u);  // zeros, no record yet
    q.Push(Rec(10));
    q.Push(Rec(10));  // the same fields twice
    const std::uint64_t expected[] = {1, 2, 2};  // the last read again keeps its number
    for (std::uint64_t want : expected) {
        EXPECT_EQ(q.Read(&seq), Rec(10));
        EXPECT_EQ(seq, want);
    }
}

TEST(EventQueue, FullQueueKeepsUnreadRecordsAndCountsTheLostOnes) {
    EventQueue q(3);
    // Room for 3: 1, 2 and 3 stay, 4 and 5 are lost, so 6 follows 3 once reading 1 has freed a
    // place.
    for (std::uint32_t pid = 1; pid <= 5; ++pid) q.Push(Rec(pid));
    EXPECT_EQ(q.Lost(), 2u);
    EXPECT_EQ(q.Unread(), 3u);
    EXPECT_EQ(q.Read(), Rec(1));
    q.Push(Rec(6));  // room again after a read
    EXPECT_EQ(q.Read(), Rec(2));
    EXPECT_EQ(q.Read(), Rec(3));
    EXPECT_EQ(q.Read(), Rec(6));
    EXPECT_EQ(q.Lost(), 2u);
}

TEST(EventQueue, KeepsOrderAcrossManyWrapsOfTheRing) {
    EventQueue q(5);
    std::uint32_t nextRead = 1, nextPush = 1;
    for (int round = 0; round < 50; ++round) {
        // 3 does not divide 5, so rounds begin at different places and batches also straddle the
        // ring's end.
        for (int i = 0; i < 3; ++i) q.Push(Rec(nextPush++));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Read().hProcessId, nextRead++);
    }
    EXPECT_EQ(q.Lost(), 0u);
}

TEST(EventQueue, RecordWireFormIsLittleEndianWithZeroPadding) {
    // No two bytes of the two numbers are alike, so a swapped or shifted byte would show.
    const _ProcessCallbackInfo info{0x01020304u, 0xA0B0C0D0u, 1};
    const CallbackInfoBytes want{0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 1, 0, 0, 0};
    EXPECT_EQ(EncodeCallbackInfo(info), want);
    EXPECT_EQ(DecodeCallbackInfo(want.data()), info);
}

// A read with room for several records gets every unread one that fits,
// each with its sequence number; with none unread, the last one again.
TEST(DriverReads, ARoomyReadTakesEveryUnreadRecordThatFits) {
    Driver driver(16, nullptr);
    const std::uint8_t on = 1;
    ASSERT_EQ(driver.DispatchIoctl(IOCTL_ACTIVATE, {&on, 1}, 0).status, plat::STATUS_SUCCESS);
    for (std::uint32_t pid = 1; pid <= 5; ++pid) driver.ProcessCallback(100, pid, pid != 4);
    struct Read {
        plat::DWORD capacity;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> records;  // pid, sequence
    };
    // Each read takes up what the one before left: 79 bytes hold three 20-byte records with 19
    // unused, 12 bytes take record 4 without its number, and 100 bytes then find just record 5.
    const Read reads[] = {
        {3 * 20 + 19, {{1, 1}, {2, 2}, {3, 3}}},
        {12, {{4, 0}}},  // no room for the number: the record alone
        {100, {{5, 5}}},
        {100, {{5, 5}}},  // nothing unread
    };
    for (const Read& r : reads) {
        const IoResult got = driver.DispatchIoctl(IOCTL_READ_EVENT, {}, r.capacity);
        ASSERT_EQ(got.status, plat::STATUS_SUCCESS);
        const std::size_t each = r.capacity < kSequencedRecordSize ? kCallbackInfoSize : kSequencedRecordSize;
        ASSERT_EQ(got.output.size(), r.records.size() * each) << r.capacity;
        for (std::size_t i = 0; i < r.records.size(); ++i) {
            const std::uint8_t* at = got.output.data() + i * each;
            const _ProcessCallbackInfo info = DecodeCallbackInfo(at);
            EXPECT_EQ(info.hProcessId, r.records[i].first);
            EXPECT_EQ(info.hParentId, 100u);
            EXPECT_EQ(info.bCreate, r.records[i].first != 4 ? 1 : 0);
            if (each == kSequencedRecordSize) {
                // The number follows the 12 record bytes as 64 bits, low half first.
                EXPECT_EQ(plat::devwire::GetU32(at + 12) | std::uint64_t{plat::devwire::GetU32(at + 16)} << 32,
                          r.records[i].second);
            }
        }
    }
}

}  // namespace
}  // namespace spawnmon
