// The work journal: what its text leaves open, and a journal taken up by a
// second run after the first died without closing it.
#include "clients/dorvzezizavazorov_consumer/work_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_env.h"

using kelvara::sentry::JournalBacklog;
using kelvara::sentry::JournalChecks;
using kelvara::sentry::JournalHold;
using kelvara::sentry::JournalHoldNotes;
using kelvara::sentry::JournalPlacing;
using kelvara::sentry::PlacingFound;
using kelvara::sentry::WorkJournal;

namespace {

std::vector<std::string> Paths(const JournalBacklog& b) {
    std::vector<std::string> out;
    for (const auto& s : b.seen) out.push_back(s.path);
    return out;
}

// Work that comes and goes until the journal file is rewritten (it shrinks),
// or until it has grown to twice the rewrite size without being rewritten.
void ChurnUntilRewritten(WorkJournal& journal, const std::string& path) {
    const std::string filler = "/d/" + std::string(4000, 'f');
    std::uintmax_t size = 0;
    for (int i = 0; size <= WorkJournal::kRewriteBytes * 2; ++i) {
        const std::string p = filler + std::to_string(i);
        journal.Seen({{"t3", p}});
        journal.Done(p);
        const std::uintmax_t now = std::filesystem::file_size(path);
        if (now < size) break;
        size = now;
    }
}

}  // namespace

TEST(WorkJournalText, WhatStaysOpen) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> seen;
        std::vector<std::string> records;
        std::map<std::string, std::uint64_t> offsets;
        std::vector<std::string> walks = {};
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
        {"walks stay open until over, in the order begun", "W|/d/b\nW|/d/a\nW|/d/c\nY|/d/c\nW|/d/b\nY|/d/x\n", {},
         {}, {}, {"/d/b", "/d/a"}},
        {"a walk over and begun again", "W|/d/a\nY|/d/a\nW|/d/a%7Cb\nW|\n", {}, {}, {}, {"/d/a|b"}},
    };
    for (const Case& c : cases) {
        const JournalBacklog b = WorkJournal::Parse(c.text);
        EXPECT_EQ(Paths(b), c.seen) << c.name;
        EXPECT_EQ(b.records, c.records) << c.name;
        EXPECT_EQ(b.offsets, c.offsets) << c.name;
        EXPECT_EQ(b.walks, c.walks) << c.name;
    }
}

// A walk still under way when a run dies is taken up by the next run, kept
// open through a rewrite of the file until that run has walked it, and the
// file empties then.
TEST(WorkJournalFile, WalksStayOpenUntilWalkedAcrossRunsAndRewrites) {
    kelvara_test::TempDir dir{"kvjournal"};
    const std::string path = dir / "MSJOURNAL.txt";
    {
        WorkJournal first;
        ASSERT_TRUE(first.Open(path));
        first.Walking({"/d/moved", "/d/other"});
        first.Walked({"/d/other"});
    }
    WorkJournal second;
    JournalBacklog backlog;
    ASSERT_TRUE(second.Open(path, &backlog));
    EXPECT_EQ(backlog.walks, std::vector<std::string>{"/d/moved"});
    EXPECT_EQ(second.OpenWalks(), 1u);
    ChurnUntilRewritten(second, path);
    EXPECT_EQ(WorkJournal::Parse(kelvara_test::ReadFile(path)).walks, std::vector<std::string>{"/d/moved"});
    second.Walked({"/d/moved"});
    EXPECT_EQ(second.OpenWalks(), 0u);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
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

// A journal rewritten short while one path is pending twice (two pieces of
// work for it); one of them is done, then the run dies: the next run still
// finds the path pending.
TEST(WorkJournalFile, CompactionKeepsEveryPendingPieceOfWork) {
    kelvara_test::TempDir dir{"kvjournal"};
    const std::string path = dir / "MSJOURNAL.txt";
    {
        WorkJournal first;
        ASSERT_TRUE(first.Open(path));
        first.Seen({{"t1", "/d/twice"}, {"t1", "/d/other"}, {"t2", "/d/twice"}});
        ChurnUntilRewritten(first, path);
        ASSERT_LT(std::filesystem::file_size(path), WorkJournal::kRewriteBytes) << "the journal was never rewritten";
        first.Done("/d/twice");
        EXPECT_EQ(first.OpenCount("/d/twice"), 1);
        // Dies here: never closed.
    }
    WorkJournal next;
    JournalBacklog b;
    ASSERT_TRUE(next.Open(path, &b));
    EXPECT_EQ(Paths(b), (std::vector<std::string>{"/d/twice", "/d/other"}));
    EXPECT_EQ(next.OpenCount("/d/twice"), 1);
}

// A file seen twice and judged once keeps, through a rewrite of the file,
// that its open sighting was judged with its record's checksum; one seen
// again after its record does not.
TEST(WorkJournalFile, CompactionKeepsWhatARecordJudged) {
    kelvara_test::TempDir dir{"kvjournal"};
    const std::string path = dir / "MSJOURNAL.txt";
    auto record = [](const std::string& file, const std::string& sum) {
        return "t1|" + file + "|m|c|7|" + sum + "|NOT_QUARANTINED|NONE|0|";
    };
    const std::string judgedSum(40, 'A');
    {
        WorkJournal first;
        ASSERT_TRUE(first.Open(path));
        first.Seen({{"t1", "/d/judged"}, {"t1", "/d/judged"}, {"t1", "/d/later"}, {"t1", "/d/later"}});
        first.Placed({first.Record("/d/judged", record("/d/judged", judgedSum))});
        first.Placed({first.Record("/d/later", record("/d/later", std::string(40, 'B')))});
        first.Seen({{"t2", "/d/later"}});
        ChurnUntilRewritten(first, path);
        ASSERT_LT(std::filesystem::file_size(path), WorkJournal::kRewriteBytes) << "the journal was never rewritten";
        // Dies here: never closed.
    }
    WorkJournal next;
    JournalBacklog b;
    ASSERT_TRUE(next.Open(path, &b));
    EXPECT_EQ(Paths(b), (std::vector<std::string>{"/d/judged", "/d/later"}));
    EXPECT_EQ(b.judged, (std::map<std::string, std::string>{{"/d/judged", judgedSum}}));
}

// What a run killed around a put or a quarantine leaves open is settled by
// what the next start finds there.
TEST(WorkJournalText, PutsAndPlacingsSettledByWhatIsFound) {
    using kelvara::sentry::JournalPut;
    const std::string records = "R|1||r1|\nR|2||r2|\n";
    const std::string q5 = "Q|5|KVMSB_7|10|20|30|40|/d/x|t|/d/x|q|\n";
    struct Case {
        const char* name;
        std::string text;
        bool made;           // what the put check finds
        PlacingFound found;  // what the placing check finds
        std::vector<std::string> records;
        std::map<std::string, std::uint64_t> offsets;
        std::optional<bool> putMade;
    } cases[] = {
        {"records put and found", records + "P|slot|0|10|S|A|1|2\n", true, PlacingFound::NotPlaced, {}, {}, true},
        {"records put and not found", records + "P|slot|0|10|S|A|1|2\n", false, PlacingFound::NotPlaced,
         {"r1|", "r2|"}, {}, false},
        {"put settled as made", records + "P|MSEC|0|10|S|A|2\nE|1\n", false, PlacingFound::NotPlaced, {"r1|"}, {}, {}},
        {"put settled as not made", records + "P|MSEC|0|10|S|A|2\nE|0\n", true, PlacingFound::NotPlaced,
         {"r1|", "r2|"}, {}, {}},
        {"a torn put line is no put", records + "P|MSEC|0|10|S|A|2", true, PlacingFound::NotPlaced, {"r1|", "r2|"},
         {}, {}},
        {"replay offset put and found", "O|MSEC|100\nP|slot|0|9|S|O|MSEC.sent|250\n", true, PlacingFound::NotPlaced,
         {}, {{"MSEC", 100}, {"MSEC.sent", 250}}, true},
        {"replay offset put and not found", "O|MSEC|100\nP|slot|0|9|S|O|MSEC.sent|250\n", false,
         PlacingFound::NotPlaced, {}, {{"MSEC", 100}}, false},
        {"placing not placed", q5, true, PlacingFound::NotPlaced, {}, {}, {}},
        {"placing placed, executable gone", q5, true, PlacingFound::ExecutableGone, {"t|/d/x|q|0|"}, {}, {}},
        {"placing placed, executable stays", q5, true, PlacingFound::ExecutableStays, {"t|/d/x|q|1|"}, {}, {}},
        {"placing retried under the next name", q5 + "Q|5|KVMSB_8|10|20|30|40|/d/x|t|/d/x|q8|\n", true,
         PlacingFound::ExecutableGone, {"t|/d/x|q8|0|"}, {}, {}},
        {"placing rewritten as a record", q5 + "R|5||t|/d/x|q|1|\n", true, PlacingFound::ExecutableGone,
         {"t|/d/x|q|1|"}, {}, {}},
        {"placing withdrawn", q5 + "A|5\n", true, PlacingFound::ExecutableGone, {}, {}, {}},
        {"placing placed with the put of its record", q5 + "P|slot|0|9|S|A|5\nE|1\n", true,
         PlacingFound::ExecutableGone, {}, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> checked;
        JournalChecks checks;
        checks.putMade = [&](const JournalPut& p) {
            checked.push_back(p.where + "@" + std::to_string(p.before) + "+" + std::to_string(p.length));
            return c.made;
        };
        checks.placed = [&](const JournalPlacing& p, const JournalHoldNotes&) {
            EXPECT_EQ(p.path, "/d/x") << c.name;
            EXPECT_EQ(p.ino, 20u) << c.name;
            EXPECT_EQ(p.originalIno, 40u) << c.name;
            return c.found;
        };
        const JournalBacklog b = WorkJournal::Parse(c.text, &checks);
        EXPECT_EQ(b.records, c.records) << c.name;
        EXPECT_EQ(b.offsets, c.offsets) << c.name;
        EXPECT_EQ(b.putMade, c.putMade) << c.name;
        EXPECT_EQ(checked.size(), c.putMade ? 1u : 0u) << c.name;
        // Without checks nothing left open is taken as done.
        const JournalBacklog unchecked = WorkJournal::Parse(c.text);
        EXPECT_EQ(unchecked.putMade.value_or(false), false) << c.name;
    }
}

// The numbers of records stay what they were across runs, so a line a later
// run appends names the same record even when no rewrite happened; an open
// put and placing survive a rewrite and are settled at the next start.
TEST(WorkJournalFile, OpenPutsAndPlacingsAreSettledAtTheNextStart) {
    using kelvara::sentry::JournalPut;
    kelvara_test::TempDir dir{"kvjournal"};
    const std::string path = dir / "MSJOURNAL.txt";
    std::uint64_t placed = 0, kept = 0;
    {
        WorkJournal first;
        ASSERT_TRUE(first.Open(path));
        first.Seen({{"t1", "/d/a"}, {"t1", "/d/b"}});
        placed = first.Placing({0, "KVMSB_3", 1, 2, 3, 4, "/d/a", "t1|/d/a|qa|"});
        EXPECT_EQ(first.Placing({placed, "KVMSB_4", 1, 2, 3, 4, "/d/a", "t1|/d/a|qa|"}), placed);
        kept = first.Record("/d/b", "t1|/d/b|rb|");
        first.BeginPut({"MSEC", 0, 12, WorkJournal::Checksum("t1|/d/b|rb|\n"), WorkJournal::PlacedEffect({kept})});
        EXPECT_EQ(first.OpenRecords(), 2u);
        // Killed inside the put.
    }
    const std::string copy = dir / "MSJOURNAL-copy.txt";
    std::filesystem::copy_file(path, copy);
    for (const auto& [file, made] : {std::pair{path, false}, std::pair{copy, true}}) {
        const std::vector<std::uint64_t> expectSeqs =
            made ? std::vector<std::uint64_t>{placed} : std::vector<std::uint64_t>{placed, kept};
        {
            WorkJournal next;
            JournalBacklog b;
            JournalChecks checks;
            std::vector<std::string> names;
            checks.putMade = [&](const JournalPut& p) {
                EXPECT_EQ(p.where, "MSEC");
                return made;
            };
            checks.placed = [&](const kelvara::sentry::JournalPlacing& p, const kelvara::sentry::JournalHoldNotes&) {
                names.push_back(p.name);
                return PlacingFound::ExecutableGone;
            };
            ASSERT_TRUE(next.Open(file, &b, &checks));
            EXPECT_EQ(names, std::vector<std::string>{"KVMSB_4"}) << made;
            EXPECT_EQ(b.putMade, made);
            EXPECT_EQ(b.recordSeqs, expectSeqs) << made;
            EXPECT_EQ(b.records.front(), "t1|/d/a|qa|0|") << made;
            EXPECT_EQ(Paths(b), std::vector<std::string>{"/d/a"}) << made;
            // A new record takes a number of its own.
            EXPECT_GT(next.Record("", "later|"), kept) << made;
            // Killed again.
        }
        // Settled for good: a start that looks at nothing finds the same.
        WorkJournal last;
        JournalBacklog b;
        ASSERT_TRUE(last.Open(file, &b));
        EXPECT_FALSE(b.putMade.has_value()) << made;
        EXPECT_EQ(b.recordSeqs.size(), expectSeqs.size() + 1) << made;
        last.Placed(b.recordSeqs);
        last.Done("/d/a");
        EXPECT_EQ(last.OpenRecords(), 0u) << made;
        EXPECT_EQ(std::filesystem::file_size(file), 0u) << made;
    }
}

// A held file stays open in the journal until it is released, whatever else
// is retired; the next start settles it before the placings and judges a
// file it put back again.
TEST(WorkJournalFile, HeldFilesStayOpenUntilReleasedAndAreSettledFirst) {
    kelvara_test::TempDir dir{"kvjournal"};
    const std::string path = dir / "MSJOURNAL.txt";
    const std::string held = "/d/.kelvara-hold/7|1";  // a bar in a name survives
    {
        WorkJournal first;
        ASSERT_TRUE(first.Open(path));
        first.Seen({{"t1", "/d/x"}});
        const std::uint64_t seq = first.Placing({0, "KVMSB_1", 10, 20, 30, 40, "/d/x", "t|/d/x|q|"});
        first.Holding({30, 40, held, "/d/x"});
        first.Holding({30, 40, "/d/.kelvara-hold/7.2", "/d/x"});
        first.Released("/d/.kelvara-hold/7.2");
        first.Done("/d/x");
        first.Placed({seq});
        EXPECT_GT(std::filesystem::file_size(path), 0u);
        // Dies here, the first file held.
    }
    std::vector<std::string> calls;
    JournalChecks checks;
    checks.held = [&](const JournalHold& h) {
        calls.push_back("held " + h.held + " " + h.path + " " + std::to_string(h.dev) + ":" + std::to_string(h.ino));
        return std::optional<std::string>("/d/x.kelvara-kept-1");
    };
    checks.placed = [&](const JournalPlacing& p, const JournalHoldNotes&) {
        calls.push_back("placed " + p.name);
        return PlacingFound::ExecutableStays;
    };
    WorkJournal next;
    JournalBacklog b;
    ASSERT_TRUE(next.Open(path, &b, &checks));
    EXPECT_EQ(calls, std::vector<std::string>{"held " + held + " /d/x 30:40"});
    EXPECT_EQ(b.held, std::vector<std::string>{held});
    EXPECT_EQ(Paths(b), std::vector<std::string>{"/d/x.kelvara-kept-1"});
    // Settled: nothing else keeps the journal.
    next.Done("/d/x.kelvara-kept-1");
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // A held file is settled before the quarantine whose removal it was.
    calls.clear();
    WorkJournal::Parse("Q|5|KVMSB_7|10|20|30|40|/d/x|t|/d/x|q|\nH|30|40|/d/.kelvara-hold/1.0|/d/x\n", &checks);
    EXPECT_EQ(calls, (std::vector<std::string>{"held /d/.kelvara-hold/1.0 /d/x 30:40", "placed KVMSB_7"}));
}

// The settling of a placing at start takes the executable's name into a
// holding folder as any removal does: the move is in the journal file before
// it happens, and its end after, even behind a line a kill tore. A start
// killed in between settles the held file at the next start.
TEST(WorkJournalFile, ARemovalWhileSettlingAPlacingIsNotedAsItHappens) {
    kelvara_test::TempDir dir{"kvjournal"};
    const std::string path = dir / "MSJOURNAL.txt";
    const std::string held = "/d/.kelvara-hold/9.0";
    struct Case {
        const char* name;
        const char* tornTail;  // bytes a kill left after the last full line
        bool released;         // the settling ended the hold before the kill
    } cases[] = {
        {"killed while held", "", false},
        {"killed while held, behind a torn line", "S|t9|/d/torn", false},
        {"killed once released", "", true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        {
            WorkJournal first;
            ASSERT_TRUE(first.Open(path));
            first.Seen({{"t1", "/d/x"}});
            first.Placing({0, "KVMSB_1", 10, 20, 30, 40, "/d/x", "t|/d/x|q|"});
        }
        {
            std::ofstream(path, std::ios::app | std::ios::binary) << c.tornTail;
        }
        std::string atKill;
        JournalChecks checks;
        checks.placed = [&](const JournalPlacing&, const JournalHoldNotes& notes) {
            EXPECT_TRUE(notes.holding && notes.released) << c.name;
            if (notes.holding) notes.holding({30, 40, held, "/d/x"});
            if (c.released && notes.released) notes.released(held);
            atKill = kelvara_test::ReadFile(path);  // what a kill here would leave
            return PlacingFound::ExecutableGone;
        };
        WorkJournal next;
        ASSERT_TRUE(next.Open(path, nullptr, &checks)) << c.name;
        std::vector<std::string> settled;
        JournalChecks again;
        again.held = [&](const JournalHold& h) {
            settled.push_back(h.held + " " + h.path + " " + std::to_string(h.dev) + ":" + std::to_string(h.ino));
            return std::optional<std::string>();
        };
        const JournalBacklog b = WorkJournal::Parse(atKill, &again);
        EXPECT_EQ(settled, c.released ? std::vector<std::string>{} : std::vector<std::string>{held + " /d/x 30:40"})
            << c.name;
        EXPECT_EQ(Paths(b), std::vector<std::string>{"/d/x"}) << c.name;
    }
}

