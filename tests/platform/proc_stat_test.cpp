/*
 * Reads the test process's own stat entry under an awkward thread name, then checks that a pid
 * beyond Linux's range is refused.
 */
#include "platform/proc_stat.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(ProcStat, ParsesParentPastACommandNameWithParenthesesAndSpaces) {
    char old[17] = {};
    prctl(PR_GET_NAME, old);
    prctl(PR_SET_NAME, "a) b (c) d");
    ProcStat st;
    const bool ok = ReadProcStat(getpid(), st);
    // Restored before the assertion, which would leave the test early.
    prctl(PR_SET_NAME, old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(st.name, "a) b (c) d");
    EXPECT_TRUE(st.state == 'R' || st.state == 'S') << st.state;
    EXPECT_EQ(st.parent, getppid());
    EXPECT_GT(st.startTime, 0u);
    EXPECT_FALSE(ReadProcStat(0x3FFFFFFF, st));
}

}  // namespace
}  // namespace plat
