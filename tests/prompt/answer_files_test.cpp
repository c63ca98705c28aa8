// The answer handed back through the response file: which answers are
// written, the answer file as the gate, and a response path that is a planted
// link, FIFO or other non-file, which is refused without harm or delay.
#include "prompt/answer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_env.h"

using kelvara::prompt::AnswerFileExists;
using kelvara::prompt::AnswerOutcome;
using kelvara::prompt::PromptAnswer;
using kelvara::prompt::RecordAnswer;
using kelvara_test::ReadFile;
using kelvara_test::TempDir;
using kelvara_test::WriteFile;

namespace {

// Looks at the name itself with lstat, so a dangling link counts as present. The tests rely on
// that to see a planted link that was left in place, or one that was wrongly created.
bool Exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// One row of the table. A null pointer means no file at all, which is checked differently from a
// file with empty text.
struct AnswerCase {
    const char* name;
    PromptAnswer answer;
    // Runs before RecordAnswer and puts something at the answer path, not always a regular file.
    std::function<void(const std::string& answerPath)> makeAnswerFile;  // null: none
    const char* responseBefore;  // null: no response file
    AnswerOutcome outcome;
    const char* responseAfter;  // null: no response file
    bool answerFileLeft;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AnswerCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

void PlainFile(const std::string& p) { WriteFile(p, ""); }

// AnswerFileGone also covers a FIFO or link at the answer path: both are refused and stay where
// they are, hence `true` in the last column. A directory there does pass the gate, and is removed
// like a plain file.
const AnswerCase kAnswerCases[] = {
    {"YesWritesY", PromptAnswer::Yes, PlainFile, nullptr, AnswerOutcome::Written, "y", false},
    {"CancelWritesN", PromptAnswer::Cancel, PlainFile, nullptr, AnswerOutcome::Written, "n", false},
    {"YesReplacesOldText", PromptAnswer::Yes, PlainFile, "older words\r\n", AnswerOutcome::Written, "y", false},
    {"NoTouchesNothing", PromptAnswer::No, PlainFile, "keep", AnswerOutcome::NotAnswered, "keep", true},
    {"NoBoxTouchesNothing", PromptAnswer::None, PlainFile, nullptr, AnswerOutcome::NotAnswered, nullptr, true},
    {"AnswerFileGone", PromptAnswer::Yes, nullptr, nullptr, AnswerOutcome::AnswerFileGone, nullptr, false},
    {"AnswerFileIsADirectory", PromptAnswer::Cancel, [](const std::string& p) { mkdir(p.c_str(), 0755); }, nullptr,
     AnswerOutcome::Written, "n", false},
    {"AnswerFileIsAFifo", PromptAnswer::Yes, [](const std::string& p) { mkfifo(p.c_str(), 0600); }, nullptr,
     AnswerOutcome::AnswerFileGone, nullptr, true},
    {"AnswerFileIsALink", PromptAnswer::Yes,
     [](const std::string& p) {
         // The link points to a real regular file, so a check that followed links would let the
         // answer through. The expected outcome shows that the link itself is judged.
         WriteFile(p + ".real", "");
         symlink((p + ".real").c_str(), p.c_str());
     },
     nullptr, AnswerOutcome::AnswerFileGone, nullptr, true},
};

// Carries no state. The table instantiates it as Table/Answers, so the plain TEST further down
// that uses the suite name Answers does not clash with this fixture class.
class Answers : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, OnlyYesOrCancelWhileTheAnswerFileExistsIsWritten) {
    const AnswerCase& c = GetParam();
    TempDir dir;
    const std::string response = dir / "Orvane_interactive_response";
    const std::string answer = dir / "Orvane_interactive_answer";
    // An empty std::function tests false here; calling it would throw.
    if (c.makeAnswerFile) c.makeAnswerFile(answer);
    if (c.responseBefore) WriteFile(response, c.responseBefore);

    EXPECT_EQ(RecordAnswer(c.answer, response, answer), c.outcome);
    if (c.responseAfter) {
        // Compares the whole content, so leftovers show. In YesReplacesOldText the 13 old bytes
        // must be gone: writing over them without truncation would leave "ylder words\r\n".
        EXPECT_EQ(ReadFile(response), c.responseAfter);
    } else {
        EXPECT_FALSE(Exists(response));
    }
    EXPECT_EQ(Exists(answer), c.answerFileLeft);
}

INSTANTIATE_TEST_SUITE_P(Table, Answers, testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlantedCase {
    const char* name;
    // Puts something at the response path; `victim` is a file it may aim at.
    std::function<void(const std::string& response, const std::string& victim)> plant;
};

// Each row would hurt a careless writer differently: a dangling link makes open create its target,
// a hard link looks like any regular file apart from its link count of 2, and a FIFO without a
// reader blocks an ordinary open for writing. MissingFolder plants nothing, because its path alone
// is the obstacle.
const PlantedCase kPlantedCases[] = {
    {"LinkToAFile", [](const std::string& r, const std::string& v) { symlink(v.c_str(), r.c_str()); }},
    {"DanglingLink",
     [](const std::string& r, const std::string& v) { symlink((v + ".new").c_str(), r.c_str()); }},
    {"HardLinkToAFile", [](const std::string& r, const std::string& v) { link(v.c_str(), r.c_str()); }},
    {"FifoWithoutReader", [](const std::string& r, const std::string&) { mkfifo(r.c_str(), 0600); }},
    {"Directory", [](const std::string& r, const std::string&) { mkdir(r.c_str(), 0755); }},
    {"MissingFolder", [](const std::string&, const std::string&) {}},
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedResponse : public testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedResponse, IsRefusedAndTheAnswerFileStays) {
    TempDir dir;
    const std::string victim = dir / "victim";
    WriteFile(victim, "precious");
    // Keyed on the row's name, so renaming that row means changing this too. The folder "gone" is
    // never created.
    const std::string response =
        std::string(GetParam().name) == "MissingFolder" ? dir / "gone/response" : dir / "response";
    const std::string answer = dir / "answer";
    WriteFile(answer, "");
    // Comes after the victim is written, since link() needs an existing file.
    GetParam().plant(response, victim);

    EXPECT_EQ(RecordAnswer(PromptAnswer::Yes, response, answer), AnswerOutcome::ResponseRefused);
    EXPECT_EQ(ReadFile(victim), "precious");
    // Only the DanglingLink row aims here; the file would appear if the link were followed while
    // creating the response.
    EXPECT_FALSE(Exists(victim + ".new"));
    EXPECT_TRUE(AnswerFileExists(answer));
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedResponse, testing::ValuesIn(kPlantedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO that someone reads from: still nothing is written into it.
TEST(PlantedResponse, FifoWithAReaderGetsNothing) {
    TempDir dir;
    const std::string response = dir / "response";
    const std::string answer = dir / "answer";
    WriteFile(answer, "");
    ASSERT_EQ(mkfifo(response.c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open at once though no writer exists; a blocking open would
    // hang here. With a reader present, even a non-blocking open for writing succeeds, so the
    // refusal cannot come from a failed open alone.
    const int reader = open(response.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(RecordAnswer(PromptAnswer::Cancel, response, answer), AnswerOutcome::ResponseRefused);
    char c;
    // Zero means end of file. A letter written earlier would still be in the pipe and give 1, and
    // a writer still holding it open would give -1.
    EXPECT_EQ(read(reader, &c, 1), 0);  // no writer left, nothing written
    close(reader);
    EXPECT_TRUE(AnswerFileExists(answer));
}

// Two prompts answered at the same moment: one letter is written, the other
// prompt finds the answer file gone.
TEST(Answers, OfTwoAnswersAtOnceOnlyOneIsWritten) {
    TempDir dir;
    const std::string response = dir / "response";
    const std::string answer = dir / "answer";
    // Which thread wins depends on scheduling, so the race is repeated. Each round needs a fresh
    // answer file, because the winner removes it, and no response left from the round before.
    for (int round = 0; round < 50; ++round) {
        WriteFile(answer, "");
        std::filesystem::remove(response);
        // Each thread writes only its own variable, and both are read after the joins, so the test
        // itself has no data race.
        AnswerOutcome yes{}, cancel{};
        std::thread a([&] { yes = RecordAnswer(PromptAnswer::Yes, response, answer); });
        std::thread b([&] { cancel = RecordAnswer(PromptAnswer::Cancel, response, answer); });
        a.join();
        b.join();
        const bool yesWon = yes == AnswerOutcome::Written;
        // Comparing the two booleans for inequality demands exactly one winner: two written
        // answers fail, and so do none. If yes is Written, cancel must be AnswerFileGone and the
        // file must hold "y".
        EXPECT_NE(yesWon, cancel == AnswerOutcome::Written) << "round " << round;
        EXPECT_EQ(yesWon ? cancel : yes, AnswerOutcome::AnswerFileGone) << "round " << round;
        EXPECT_EQ(ReadFile(response), yesWon ? "y" : "n") << "round " << round;
        EXPECT_FALSE(Exists(answer));
    }
}

}  // namespace
