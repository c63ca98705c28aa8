// The table of who forked each process not yet exec'd or ended.
#include "driver/fork_parents.h"

#include <gtest/gtest.h>

namespace spawnmon {
namespace {

TEST(ForkParents, AParentIsTakenOnceAndAReusedPidGetsItsNewParent) {
    ForkParents t;
    t.Forked(100, 10);
    t.Forked(101, 11);
    t.Forked(100, 12);  // 100 ended unseen; a new process got the pid
    EXPECT_EQ(t.Take(100), 12);
    EXPECT_EQ(t.Take(100), std::nullopt) << "taken at its exec, not kept";
    EXPECT_EQ(t.Take(101), 11);
    EXPECT_EQ(t.Take(102), std::nullopt);
    EXPECT_EQ(t.Size(), 0u);
}

// Forks whose exec or exit never comes (lost events) cannot grow the table
// past its bound; the oldest go first and the newest are all still known.
TEST(ForkParents, TheOldestGoPastTheBound) {
    constexpr std::size_t kBound = 8;
    ForkParents t(kBound);
    for (pid_t child = 1000; child < 1000 + 100; ++child) {
        t.Forked(child, child - 500);
        ASSERT_LE(t.Size(), kBound);
    }
    EXPECT_EQ(t.Size(), kBound);
    for (pid_t child = 1000; child < 1000 + 100; ++child) {
        const bool kept = child >= 1000 + 100 - static_cast<pid_t>(kBound);
        EXPECT_EQ(t.Take(child), kept ? std::optional<pid_t>(child - 500) : std::nullopt) << child;
    }
    // Taking made room: as many new forks as the bound fit again.
    for (pid_t child = 1; child <= static_cast<pid_t>(kBound); ++child) t.Forked(child, 1);
    EXPECT_EQ(t.Take(1), 1);
}

}  // namespace
}  // namespace spawnmon
