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
    std::vector<Case> cases = {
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
    // Past the read buffer: lines and an over-long line of 300 KB across its ends.
    {
        Case big{"many chunks", {{ListLine("/a", kA), "\r\n"}}, {0}};
        for (int i = 0; i < 12000; ++i) {
            if (i == 3000) big.pieces.push_back({"/x/" + std::string(300000, 'y') + "|" + kC + "|1|t", "\r\n"});
            big.indexed.push_back(big.pieces.size());
            big.pieces.push_back({ListLine("/dir/" + std::to_string(i), std::to_string(i) + kC.substr(8)),
                                  i % 3 == 0 ? "\r\r\n" : "\r\n"});
        }
        big.indexed.push_back(big.pieces.size());
        big.pieces.push_back({ListLine("/b", kB), ""});
        cases.push_back(big);
    }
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

// The file reader gives the lines of a buffer scan, whatever the buffer size:
// lines and line ends (CR CR LF too) split across refills, lines just below
// and above the over-long bound, lines longer than the buffer, a last line
// without end and a read limit inside the file.
TEST_F(ListIndexTest, FileReaderGivesTheLinesOfABufferScan) {
    std::string text;
    const std::size_t lengths[] = {0, 1, 40, 2044, 2045, 2046, 2047, 2048, 3000, 5000, 70000, 7, 2045, 0, 300};
    const char* ends[] = {"\r\n", "\r\r\n", "\n"};
    for (int round = 0; round < 40; ++round)
        for (std::size_t i = 0; i < std::size(lengths); ++i) {
            std::string line(lengths[i], static_cast<char>('a' + (i + round) % 26));
            if (line.size() > 3) line[line.size() / 2] = '\r';  // a CR inside a line is text
            text += line + ends[(i + round) % 3];
        }
    text += "last|line";
    kelvara_test::WriteFile(path_, text);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    struct Seen {
        std::size_t offset, length;
        bool overlong;
        std::string text;
        bool operator==(const Seen&) const = default;
    };
    const auto scan = [](std::string_view bytes) {
        std::vector<Seen> out;
        LineScanner s(bytes);
        for (kelvara::lists::Line l; s.Next(l);) out.push_back({l.offset, l.length, l.overlong, std::string(l.text)});
        return out;
    };
    const std::size_t limits[] = {text.size(), text.size() + 100, text.size() / 2 + 3};
    const std::size_t capacities[] = {0, 2048, 2049, 4099, 65536, FileLineReader::kDefaultCapacity};
    for (std::size_t limit : limits) {
        const std::vector<Seen> whole = scan(std::string_view(text).substr(0, std::min(limit, text.size())));
        for (std::size_t capacity : capacities) {
            std::vector<Seen> want = whole;
            FileLineReader reader(fd, limit, capacity);
            std::vector<Seen> got;
            for (kelvara::lists::Line l; reader.Next(l);) got.push_back({l.offset, l.length, l.overlong, std::string(l.text)});
            EXPECT_FALSE(reader.failed());
            const std::size_t buffer = std::max(capacity, kMaxListLine + 1);
            // Only a line longer than the buffer comes without its text.
            for (auto& w : want)
                if (w.length > buffer) w.text.clear();
            EXPECT_EQ(got, want) << "limit " << limit << ", capacity " << capacity;
        }
    }
    ::close(fd);

    const int writeOnly = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    FileLineReader unreadable(writeOnly, text.size());
    kelvara::lists::Line l;
    EXPECT_FALSE(unreadable.Next(l));
    EXPECT_TRUE(unreadable.failed()) << "a failed read is not the end of the file";
    ::close(writeOnly);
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
