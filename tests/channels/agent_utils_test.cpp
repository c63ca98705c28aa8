/*
 * Checks the agent's helper routines for files, text and dates against tables of inputs and
 * expected results. The file tests build real files in a temporary folder and then ask the
 * routines about them. Results come back through pointers, so the variables start with a value
 * that no case expects, and a routine that writes nothing fails. Text routines that edit in place
 * get writable copies. One test creates and closes the process-wide mutexes, and the file routines
 * have to work both before and after their creation.
 */
#include "channels/agent_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

struct ExeCase {
    const char* path;     // relative to the test folder
    const char* content;  // nullptr: not created; "/" : a folder
    std::size_t size;     // content bytes (content may hold NULs)
    // 1 for executable, 0 for not executable, -1 when the file cannot be opened to find out.
    int expected;
};

TEST(FileIsExecutableTest, DecidesByExtensionThenFirstBytes) {
    kelvara_test::TempDir dir("kvexe");
    std::filesystem::create_directories(dir / "dir.old");
    // The sizes are written out because "MZ\x90\0" holds a NUL, at which strlen would stop. "\x7f"
    // is a literal of its own because the E after it would otherwise be read as another
    // hexadecimal digit.
    const std::vector<ExeCase> cases = {
        {"prog", "MZ\x90\0", 4, 1},                       // no extension, "MZ"
        {"notes.txt", "M", 1, 0},                         // one byte
        {"notes2.txt", "MZ", 2, 1},                       // exactly two bytes
        {"hashbang", "#!", 2, 1},
        {"script.sh", "#!/bin/sh\n", 10, 1},
        {"comment", "/*!x", 4, 1},
        {"shortcomment", "/*", 2, 0},
        {"elf", "\x7f" "ELF\x02\x01\x01", 7, 1},          // native program
        {"almostelf", "\x7f" "ELG", 4, 0},
        {"threebytes", "\x7f" "EL", 3, 0},
        {"plain", "hello", 5, 0},
        {"empty", "", 0, 0},
        {"dir.old/program", "MZ", 2, 1},                  // the last "." is in a folder name
        {"dir.old/data", "abc", 3, 0},
        {"SETUP.EXE", "hello", 5, 1},                     // known extension decides
        {"tool.Bin", "", 0, 1},
        {"run.bat", "x", 1, 1},
        {"app.com", "x", 1, 1},
        {"gone.exe", nullptr, 0, 0},                      // known extension, missing
        {"gone", nullptr, 0, -1},                         // cannot be opened
        {"folder", "/", 0, 0},
        {"folder.exe", "/", 0, 0},
    };
    // Everything is created before anything is asked. Empty content is not nullptr, so "empty" and
    // "tool.Bin" exist as files of zero bytes.
    for (const ExeCase& c : cases) {
        std::string path = dir / c.path;
        if (c.content && std::strcmp(c.content, "/") == 0)
            std::filesystem::create_directories(path);
        else if (c.content)
            kelvara_test::WriteFile(path, std::string(c.content, c.size));
    }
    for (const ExeCase& c : cases) {
        // 42 is no possible answer, so it shows when the routine left the result unwritten.
        int out = 42;
        FileIsExecutable((dir / c.path).c_str(), &out);
        EXPECT_EQ(out, c.expected) << c.path;
    }
    int out = 42;
    // A null path is answered with 0, unlike the missing file "gone", which gives -1.
    FileIsExecutable(nullptr, &out);
    EXPECT_EQ(out, 0);
}

TEST(FileIsExecutableTest, UnreadableFileCannotBeTold) {
    // Permission bits do not stop root from reading, so the case cannot be set up there.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    kelvara_test::TempDir dir("kvexe");
    std::string path = dir / "locked";
    kelvara_test::WriteFile(path, "MZ");
    // The content "MZ" would give 1 if it could be read, so -1 can only come from the missing
    // permission.
    chmod(path.c_str(), 0);
    int out = 42;
    FileIsExecutable(path.c_str(), &out);
    EXPECT_EQ(out, -1);
}

TEST(FileIsDirectoryTest, OnlyReadableFolders) {
    kelvara_test::TempDir dir("kvdir");
    kelvara_test::WriteFile(dir / "file", "x");
    // A file, a missing path and an empty path all give 0; there is no separate value for an
    // error.
    const std::vector<std::pair<std::string, int>> cases = {
        {dir.path(), 1}, {dir / "file", 0}, {dir / "missing", 0}, {"", 0}};
    for (const auto& [path, expected] : cases) {
        int out = 42;
        FileIsDirectory(path.c_str(), &out);
        EXPECT_EQ(out, expected) << path;
    }
}

TEST(AgentUtilsTest, RoutinesWorkWithAndWithoutTheirLocks) {
    kelvara_test::TempDir dir("kvlock");
    kelvara_test::WriteFile(dir / "a", "MZ");
    // The pass without locks has to come first, because the mutexes made in the second pass stay
    // until the loop is over. If the nested locks blocked each other, that pass would hang.
    for (bool locks : {false, true}) {
        if (locks) {
            ASSERT_EQ(CreateAgentInProcessMutexes(), 1);
        }
        int exe = 42, isDir = 42;
        FileIsExecutable((dir / "a").c_str(), &exe);  // takes both file locks, nested
        FileIsDirectory(dir.path().c_str(), &isDir);
        EXPECT_EQ(exe, 1);
        EXPECT_EQ(isDir, 1);
        // The buffer has no terminating NUL. Only the first three bytes may be cleared, and the
        // comparison names the length 6 so that it covers the NULs and the untouched "def".
        char buf[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
        ClearStringProtected(buf, 3);
        EXPECT_EQ(std::string(buf, 6), std::string("\0\0\0def", 6));
    }
    EXPECT_NE(g_Check_GUI_MUTEX, nullptr);
    CloseAgentInProcessMutexes();
    // Closing must also reset the global pointers to null, so that no stale handle is left behind.
    EXPECT_EQ(g_MUTEX_AGENT_FileIsExecutable, nullptr);
    EXPECT_EQ(g_MUTEX_AGENT_CloseGUIObjects, nullptr);
}

TEST(AgentUtilsTest, LineAndFieldHelpers) {
    // The bars are counted, not the fields between them: five fields give 4. Null counts as no
    // bars.
    const std::vector<std::pair<const char*, int>> bars = {
        {"-2|1|5|7|1273000000", 4}, {"", 0}, {nullptr, 0}, {"||", 2}, {"no bars", 0}};
    for (const auto& [text, expected] : bars) EXPECT_EQ(HowManyVertChars(text), expected) << (text ? text : "null");

    // The last character goes whatever it is, so "a" becomes empty and "crlf\r\n" keeps its "\r".
    // An empty string stays as it is.
    const std::vector<std::pair<std::string, std::string>> chops = {
        {"line\n", "line"}, {"", ""}, {"a", ""}, {"crlf\r\n", "crlf\r"}};
    for (const auto& [in, expected] : chops) {
        // ChopNewline writes into its argument, so it gets a writable copy with its own NUL.
        std::vector<char> buf(in.begin(), in.end());
        buf.push_back('\0');
        ChopNewline(buf.data());
        EXPECT_EQ(std::string(buf.data()), expected);
    }

    // The search distinguishes upper and lower case, and a null text contains nothing.
    EXPECT_EQ(IsSubstring("/opt/Orvane/TallowmereAgent/brandel", "TallowmereAgent"), 1);
    EXPECT_EQ(IsSubstring("/opt/Orvane/TallowmereAgent/brandel", "tallowmereagent"), 0);
    EXPECT_EQ(IsSubstring(nullptr, "x"), 0);
}

struct FixCase {
    const char* in;
    // Size of the whole field with its terminating NUL, so a result has at most field - 1
    // characters.
    std::size_t field;
    const char* expected;
};

TEST(AgentUtilsTest, FixFileBackSlashString) {
    // "ab%" grows to four characters and a NUL, which is exactly 5. In a field of 4 only three
    // characters fit, so the cut falls between the added backslash and its "%".
    const std::vector<FixCase> cases = {
        {"50% of C:\\dir", 255000, "50\\% of C:\\\\dir"},
        {"%start", 255000, "%start"},           // a leading "%" stays bare
        {"%a%b", 255000, "%a\\%b"},
        {"a\\b%", 255000, "a\\\\b\\%"},
        {"", 255000, ""},
        {"/opt/plain", 255000, "/opt/plain"},
        {"ab%", 5, "ab\\%"},                    // just fits
        {"ab%", 4, "ab\\"},                     // cut to n - 1
        {"abc\\", 5, "abc\\"},
    };
    for (const FixCase& c : cases) {
        // Eight marker bytes follow the field; the loop below finds them changed if the routine
        // wrote too far.
        std::vector<char> field(c.field + 8, '#');
        std::memcpy(field.data(), c.in, std::strlen(c.in) + 1);
        FixFileBackSlashString(field.data(), c.field);
        EXPECT_EQ(std::string(field.data()), c.expected) << c.in;
        for (std::size_t i = c.field; i < field.size(); ++i) ASSERT_EQ(field[i], '#') << "wrote past the field";
    }
}

struct DateCase {
    const char* text;
    // Year, month and day as one number, so 2010-03-05 is 20100305.
    int date;
    // Hour, minute and second followed by two zeros: 07:08:09 is 7 * 1000000 + 8 * 10000 + 9 * 100
    // = 7080900.
    int time;
};

TEST(AgentUtilsTest, ConvertDateTime) {
    // In the row with "--" the month is empty and counts as 0, 03 becomes the day, 05 the hour, 07
    // the minute and 08 the second, and 09 is dropped. In the row with two spaces the hour is
    // empty, which gives 0 * 1000000 + 7 * 10000 + 8 * 100 = 70800.
    const std::vector<DateCase> cases = {
        {"2010-03-05 07:08:09", 20100305, 7080900},  // the hour's leading zero vanishes
        {"2010-12-31 23:59:59", 20101231, 23595900},
        {"2010-3-5 7:8:9", 20100305, 7080900},
        {"2010-03-05", 20100305, 0},
        {"", 0, 0},
        {"2010--03-05 07:08:09", 20100003, 5070800},  // an empty field shifts the rest
        {"2010-03-05  07:08:09", 20100305, 70800},
    };
    for (const DateCase& c : cases) {
        int date = -1, time = -1;
        ConvertDateTime(c.text, &date, &time, 0);
        EXPECT_EQ(date, c.date) << c.text;
        EXPECT_EQ(time, c.time) << c.text;
    }
    int date = -1, time = -1;
    // The exact result is left open; a number that overflowed could turn negative. This call also
    // uses the default for the last parameter.
    ConvertDateTime("99999999999-99-99 99:99:99", &date, &time);
    EXPECT_GT(date, 0) << "an oversized field saturates instead of overflowing";
}

TEST(AgentUtilsTest, ConvertLocalTimeMatchesConvertDateTime) {
    // struct tm counts years from 1900 and months from 0, so 110 and 2 mean March 2010. The
    // expected numbers are those of the first ConvertDateTime case.
    struct tm t {};
    t.tm_year = 110;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    int date = -1, time = -1;
    ConvertLocalTime(&t, &date, &time);
    EXPECT_EQ(date, 20100305);
    EXPECT_EQ(time, 7080900);
}

}  // namespace
