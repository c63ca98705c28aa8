#include "lists/ignore_list.h"

#include <gtest/gtest.h>

#include "lists/list_index.h"
#include "test_env.h"

using namespace kelvara::lists;

TEST(IgnoreList, FolderMatches) {
    kelvara_test::ScopedSysroot sysroot;
    struct Case {
        const char* folders;  // the command's fields
        const char* path;
        int ignored;
    } cases[] = {
        {"/opt/temp/|", "/opt/temp/a/b.exe", 1},         // below the folder
        {"/opt/temp/|", "/opt/temp/x.exe", 1},
        {"/opt/temp/|", "/OPT/TEMP/x.exe", 0},           // names compare byte for byte
        {"/opt/temp|", "/opt/temp/x.exe", 0},            // folder texts always end in "/"
        {"/opt/temp/|", "/opt/temp.exe", 0},
        {"/opt/temp/|", "/opt/tempx/a.exe", 0},
        {"/opt/temp/|", "/opt/temp/", 0},                // the folder itself holds no file
        {"/|", "/x.exe", 1},                             // the root is the first folder
        {"/opt/|", "x.exe", 0},                          // no folder at all
        {"rel/|", "rel/a.exe", 1},
        {"/opt/a|b/|", "/opt/a|b/x", 0},                 // fields split at "|"
        {"/opt/a%7Cb/|", "/opt/a|b/x", 1},               // encoded field
        {"||/srv/x/||/home/u/||", "/home/u/p/q/r.bin", 1},
        {"/srv//x/|", "/srv/x/a", 0},                    // only exact folder texts match
    };
    for (const auto& c : cases) {
        IgnoreList list;
        list.LoadIgnorePathLinkedList(c.folders);
        ASSERT_EQ(list.LoadPathIgnoreLinkedListIndex(), 1) << c.folders;
        EXPECT_EQ(list.CheckInIgnoreList(c.path, 1), c.ignored) << c.folders << " / " << c.path;
    }
}

TEST(IgnoreList, SharedNumbersReplaceAndClear) {
    kelvara_test::ScopedSysroot sysroot;
    // "/ab/" and "/ba/" have the same number.
    ASSERT_EQ(GetCalcdStrNum("/ab/"), GetCalcdStrNum("/ba/"));
    IgnoreList list;
    list.LoadIgnorePathLinkedList("/ab/|/ba/|" + std::string(2048, 'x') + "|");
    EXPECT_EQ(list.paths().size(), 2u) << "a field over 2,047 bytes is skipped";
    ASSERT_EQ(list.LoadPathIgnoreLinkedListIndex(), 1);
    EXPECT_EQ(list.CheckInIgnoreList("/ab/f"), 1);
    EXPECT_EQ(list.CheckInIgnoreList("/ba/f"), 1);
    EXPECT_EQ(list.IgnoreListBinarySearch(GetCalcdStrNum("/zz/")), -1);

    // A new set replaces the old one whole.
    list.CloseDownIgnoreListObjects();
    list.LoadIgnorePathLinkedList("/new/|");
    ASSERT_EQ(list.LoadPathIgnoreLinkedListIndex(), 1);
    EXPECT_EQ(list.CheckInIgnoreList("/ab/f"), 0);
    EXPECT_EQ(list.CheckInIgnoreList("/new/f"), 1);

    // No folder: no index, nothing ignored.
    list.CloseDownIgnoreListObjects();
    list.LoadIgnorePathLinkedList("|");
    EXPECT_EQ(list.LoadPathIgnoreLinkedListIndex(), 0);
    EXPECT_FALSE(list.loaded());
    EXPECT_EQ(list.CheckInIgnoreList("/new/f"), 0);
}
