#include "lists/list_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "lists/list_files.h"
#include "test_env.h"

using namespace kelvara::lists;

namespace {

// 40-hex checksum texts. Any permutation of a text has the same number.
const std::string kA = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const std::string kAPerm = "9A993E364706816ABA3E25717850C26C9CD0D89D";  // first two swapped
const std::string kB = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
const std::string kC = "0000000000000000000000000000000000000001";

struct Piece {
    std::string text;  // line content without end
    std::string end;   // "\r\n", "\r\r\n", "\n" or "" for the last line
};

std::string Build(const std::vector<Piece>& pieces, std::vector<std::int64_t>* offsets = nullptr) {
    std::string out;
    for (const auto& p : pieces) {
        if (offsets) offsets->push_back(static_cast<std::int64_t>(out.size()));
        out += p.text + p.end;
    }
    return out;
}

std::string ListLine(const std::string& path, const std::string& sum) { return path + "|" + sum + "|10|2024-01-02 03:04:05.006"; }

class ListIndexTest : public ::testing::Test {
protected:
    kelvara_test::TempDir dir_{"kvlist"};
    kelvara_test::ScopedSysroot sysroot_;
    std::string path_ = dir_ / "agent_whitelist.txt";
};

}  // namespace

TEST(GetCalcdStrNum, SumsPositionsAndSignedBytes) {
    struct Case {
        std::string key;
        std::int32_t number;
    } cases[] = {
        {"", 0},
        {"A", 65},
        {"AB", 65 + 1 + 66},
        {"\xff", -1},                      // bytes count as signed
        {"\x80\x80", -128 + 1 - 128},
        {std::string(40, '0'), 2700},      // lowest checksum text
        {std::string(40, 'F'), 3580},      // highest checksum text
    };
    for (const auto& c : cases) EXPECT_EQ(GetCalcdStrNum(c.key), c.number) << c.key;
    EXPECT_EQ(GetCalcdStrNum(kA), GetCalcdStrNum(kAPerm));
}

// Index build over the line-end forms and the lines that must not be indexed;
// every indexed offset is the true start of its line.
TEST_F(ListIndexTest, BuildsExactOffsetsOverLineEndsAndSkippedLines) {
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::vector<std::size_t> indexed;  // pieces that must be indexed
    };
    const std::string longKey(64, 'A');
    const std::string overlong = "/x/" + std::string(2100, 'y') + "|" + kC + "|1|t";
    const std::vector<Case> cases = {
        {"crlf", {{ListLine("/a", kA), "\r\n"}, {ListLine("/b", kB), "\r\n"}}, {0, 1}},
        {"crcrlf", {{ListLine("/a", kA), "\r\r\n"}, {ListLine("/b", kB), "\r\r\n"}}, {0, 1}},
        {"lf", {{ListLine("/a", kA), "\n"}, {ListLine("/b", kB), ""}}, {0, 1}},
        {"empty lines", {{"", "\r\n"}, {ListLine("/a", kA), "\r\n"}, {"", "\r\r\n"}, {"", "\n"}, {ListLine("/b", kB), "\r\n"}},
         {1, 4}},
        {"malformed",
         {{"no bar at all", "\r\n"},
          {"/p|", "\r\n"},                      // empty key
          {"/p|" + longKey + "|1|t", "\r\n"},   // key over 63 bytes
          {ListLine("/a", kA), "\r\n"},
          {overlong, "\r\n"},                   // over-long line, skipped whole
          {ListLine("/b", kB), "\r\n"}},
         {3, 5}},
        {"two fields", {{"/a|" + kA, "\r\n"}, {"/b|" + kB, ""}}, {0, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> offsets;
        kelvara_test::WriteFile(path_, Build(c.pieces, &offsets));
        ListIndex index;
        ASSERT_EQ(index.Load(path_), LoadStatus::Loaded) << c.name;
        std::vector<std::int64_t> want;
        for (std::size_t i : c.indexed) want.push_back(offsets[i]);
        std::vector<std::int64_t> got;
        std::int32_t previous = INT32_MIN;
        for (std::size_t n = 0; n < index.NodeCount(); ++n) {
            EXPECT_GT(index.NodeNumber(n), previous) << c.name << ": nodes ascend, each number once";
            previous = index.NodeNumber(n);
            for (auto o : index.NodeOffsets(n)) got.push_back(o);
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << c.name;
        EXPECT_TRUE(index.Contains(kA)) << c.name;
        EXPECT_TRUE(index.Contains(kB)) << c.name;
        EXPECT_FALSE(index.Contains(kC)) << c.name;
    }
}

TEST_F(ListIndexTest, SharedNumbersDuplicatesAndCaseAreDecidedByExactKey) {
    std::vector<std::int64_t> offsets;
    kelvara_test::WriteFile(path_, Build({{ListLine("/one", kA), "\r\n"},
                                          {ListLine("/dup", kB), "\r\n"},
                                          {ListLine("/two", kAPerm), "\r\n"},
                                          {ListLine("/dup2", kB), "\r\n"}},
                                         &offsets));
    ListIndex index;
    ASSERT_EQ(index.Load(path_), LoadStatus::Loaded);
    const int pos = index.BinarySearch(GetCalcdStrNum(kA));
    ASSERT_GE(pos, 0);
    // Same number: one node, offsets in file order.
    EXPECT_EQ(index.NodeOffsets(static_cast<std::size_t>(pos)), (std::vector<std::int64_t>{offsets[0], offsets[2]}));
    struct Case {
        std::string key;
        bool found;
    } cases[] = {
        {kA, true}, {kAPerm, true}, {kB, true},
        {"3A993E364706816ABA3E25717850C26C9CD0D89D", false},  // other number
        {"A9993E364706816ABA3E25717850C26C9CD0D8D9", false},  // same number, not listed
        {"a9993e364706816aba3e25717850c26c9cd0d89d", false},  // case counts
        {kA.substr(0, 39), false},
    };
    for (const auto& c : cases) EXPECT_EQ(index.Contains(c.key), c.found) << c.key;
}

TEST_F(ListIndexTest, ManyKeysOnFewNumbersAllFound) {
    // 2,000 distinct keys that are permutations of one text share one number.
    std::string base = kA;
    std::vector<std::string> keys;
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        std::string k = base;
        std::swap(k[i % 40], k[(i * 7 + 3) % 40]);
        std::swap(k[(i / 40) % 40], k[(i * 13 + 1) % 40]);
        keys.push_back(k);
        text += ListLine("/f" + std::to_string(i), k) + "\r\n";
    }
    kelvara_test::WriteFile(path_, text);
    ListIndex index;
    ASSERT_EQ(index.Load(path_), LoadStatus::Loaded);
    EXPECT_EQ(index.NodeCount(), 1u);
    EXPECT_EQ(index.LineCount(), 2000u);
    for (const auto& k : keys) EXPECT_TRUE(index.Contains(k)) << k;
    std::string absent = base;
    std::reverse(absent.begin(), absent.end());
    bool listed = false;
    for (const auto& k : keys) listed |= (k == absent);
    EXPECT_EQ(index.Contains(absent), listed);
}

TEST_F(ListIndexTest, OpenStatesAndEmptyIndex) {
    ListIndex index;
    EXPECT_EQ(index.Load(dir_ / "missing.txt"), LoadStatus::NotAccessible);
    EXPECT_FALSE(index.open());
    EXPECT_EQ(index.BinarySearch(2700), -1);
    EXPECT_FALSE(index.Contains(kA));

    kelvara_test::WriteFile(path_, "");
    EXPECT_EQ(index.Load(path_), LoadStatus::Empty);
    EXPECT_TRUE(index.open()) << "an empty list stays open for appends";
    EXPECT_FALSE(index.loaded());

    kelvara_test::WriteFile(path_, "\r\n\r\nno|\r\n");
    EXPECT_EQ(index.Load(path_), LoadStatus::Empty);
    index.Close();
    EXPECT_FALSE(index.open());
}

TEST_F(ListIndexTest, AppendWritesCrLfAndJoinsIndexOnReload) {
    kelvara_test::WriteFile(path_, ListLine("/a", kA) + "\r\n");
    ListIndex index;
    ASSERT_EQ(index.Load(path_), LoadStatus::Loaded);
    ASSERT_TRUE(index.Append(ListLine("/b", kB)));
    EXPECT_EQ(kelvara_test::ReadFile(path_), ListLine("/a", kA) + "\r\n" + ListLine("/b", kB) + "\r\n");
    EXPECT_TRUE(index.Contains(kA));
    EXPECT_FALSE(index.Contains(kB)) << "appended lines wait for the next load";
    ASSERT_EQ(index.Load(path_), LoadStatus::Loaded);
    EXPECT_TRUE(index.Contains(kB));
}

// Lines changed behind the index are read again from the file, as a lookup
// that reads every candidate line would.
TEST_F(ListIndexTest, FileChangedBehindIndexGivesResultsOfTheFile) {
    const std::string first = ListLine("/a", kA) + "\r\n";
    kelvara_test::WriteFile(path_, first + ListLine("/b", kB) + "\r\n");
    ListIndex index;
    ASSERT_EQ(index.Load(path_), LoadStatus::Loaded);

    // Same size, same number, other key at the indexed offset.
    std::string changed = kelvara_test::ReadFile(path_);
    changed.replace(changed.find(kA), kA.size(), kAPerm);
    kelvara_test::WriteFile(path_, changed);  // rewrites in place (same inode)
    timespec times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    EXPECT_TRUE(index.Contains(kAPerm));
    EXPECT_FALSE(index.Contains(kA));

    // Truncated below the indexed lines: nothing found, nothing read past the end.
    ASSERT_EQ(truncate(path_.c_str(), 5), 0);
    EXPECT_FALSE(index.Contains(kB));
    EXPECT_FALSE(index.Contains(kAPerm));
}

TEST(ListLines, ScannerAndFields) {
    const std::string text = "a|b\r\r\n\r\nc\rd|e\nlast";
    LineScanner s(text);
    kelvara::lists::Line l;
    std::vector<std::pair<std::size_t, std::string>> got;
    while (s.Next(l)) got.emplace_back(l.offset, std::string(l.text));
    const std::vector<std::pair<std::size_t, std::string>> want = {{0, "a|b"}, {6, ""}, {8, "c\rd|e"}, {14, "last"}};
    EXPECT_EQ(got, want);

    EXPECT_EQ(Field("p|k|1|t", 1), std::optional<std::string_view>("k"));
    EXPECT_EQ(Field("|k|", 0), std::optional<std::string_view>(""));
    EXPECT_EQ(Field("p", 1), std::nullopt);
    EXPECT_EQ(FormatListLine("/opt/a|b.exe", kA, 1234, "2024-01-02 03:04:05.006"),
              "/opt/a%7Cb.exe|" + kA + "|1234|2024-01-02 03:04:05.006");
}
