// The work journal: what its text leaves open, and a journal taken up by a
// second run after the first died without closing it.
#include "clients/dorvzezizavazorov_consumer/work_journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_env.h"

using kelvara::sentry::JournalBacklog;
using kelvara::sentry::WorkJournal;

namespace {

std::vector<std::string> Paths(const JournalBacklog& b) {
    std::vector<std::string> out;
    for (const auto& s : b.seen) out.push_back(s.path);
    return out;
}

}  // namespace

TEST(WorkJournalText, WhatStaysOpen) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> seen;
        std::vector<std::string> records;
        std::map<std::string, std::uint64_t> offsets;
    } cases[] = {
        {"seen, then done", "S|t1|/a\nD|/a\n", {}, {}, {}},
        {"seen twice, done once", "S|t1|/a\nS|t2|/a\nD|/a\n", {"/a"}, {}, {}},
        {"first-seen order", "S|t1|/b\nS|t2|/a\nS|t3|/b\n", {"/b", "/a"}, {}, {}},
        {"a record retires its file", "S|t1|/a\nR|1|/a|t1|/a|x|\n", {}, {"t1|/a|x|"}, {}},
        {"a placed record is closed", "S|t1|/a\nR|1|/a|r1|\nR|2||r2|\nA|1|2\n", {}, {}, {}},
        {"records stay in order", "R|2||second|\nR|10||third|\nR|1||first|\n", {}, {"first|", "second|", "third|"}, {}},
        {"a record of no seen file", "S|t1|/a\nR|1||rec|\n", {"/a"}, {"rec|"}, {}},
        {"a torn last line is skipped", "S|t1|/a\nS|t2|/b", {"/a"}, {}, {}},
        {"a torn done line retires nothing", "S|t1|/a\nD|/a", {"/a"}, {}, {}},
        {"encoded paths", "S|t1|/x%7Cy%0Az\nD|/other\n", {"/x|y\nz"}, {}, {}},
        {"offsets: last one counts, 0 clears", "O|MSEC|120\nO|MSBUFF|7\nO|MSEC|0\n", {}, {}, {{"MSBUFF", 7}}},
        {"unknown and short lines", "X|1\n\nS\nD|\n", {}, {}, {}},
    };
    for (const Case& c : cases) {
        const JournalBacklog b = WorkJournal::Parse(c.text);
        EXPECT_EQ(Paths(b), c.seen) << c.name;
        EXPECT_EQ(b.records, c.records) << c.name;
        EXPECT_EQ(b.offsets, c.offsets) << c.name;
    }
}

// A run that dies leaves the journal as it stood; the next run finds what
// was open, keeps it open until retired, and the file empties once nothing
// is open.
TEST(WorkJournalFile, TakenUpByTheNextRunAndEmptiedWhenNothingIsOpen) {
    kelvara_test::TempDir dir{"kvjournal"};
    const std::string path = dir / "MSJOURNAL.txt";
    {
        WorkJournal first;
        ASSERT_TRUE(first.Open(path));
        first.Seen({{"t1", "/d/a"}, {"t1", "/d/b"}, {"t1", "/d/c"}});
        first.Done("/d/a");
        const std::uint64_t seq = first.Record("/d/b", "t1|/d/b|rec|");
        first.Record("", "batch|close|");
        first.Placed({seq});
        first.Offset("MSEC", 42);
        EXPECT_EQ(first.OpenFiles(), 1u);
        EXPECT_EQ(first.OpenRecords(), 1u);
        // Dies here: never closed.
    }
    // A run that dies again before retiring anything leaves the same.
    for (int run = 0; run < 2; ++run) {
        WorkJournal again;
        JournalBacklog b;
        ASSERT_TRUE(again.Open(path, &b)) << run;
        EXPECT_TRUE(b.existed);
        EXPECT_EQ(Paths(b), std::vector<std::string>{"/d/c"}) << run;
        EXPECT_EQ(b.records, std::vector<std::string>{"batch|close|"}) << run;
        EXPECT_EQ(b.offsets.at("MSEC"), 42u) << run;
    }
    WorkJournal next;
    JournalBacklog b;
    ASSERT_TRUE(next.Open(path, &b));
    ASSERT_EQ(b.recordSeqs.size(), 1u);
    EXPECT_EQ(next.OpenCount("/d/c"), 1);
    next.Placed(b.recordSeqs);
    next.Offset("MSEC", 0);
    next.Done("/d/c");
    next.Done("/d/never-seen");
    EXPECT_EQ(next.OpenFiles(), 0u);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    next.Close();
    WorkJournal last;
    JournalBacklog none;
    ASSERT_TRUE(last.Open(path, &none));
    EXPECT_TRUE(none.seen.empty());
    EXPECT_TRUE(none.records.empty());
}
