/*
 * Checks, by changing into ever deeper temporary folders, that the current folder comes back whole
 * with a final slash, and that WithFinalSlash adds a slash only where none stands.
 */
#include "support/folder_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_env.h"

namespace fs = std::filesystem;

// A program started deeper than PATH_MAX still finds its installation folder.
TEST(FolderPath, CurrentFolderEndsInASlashAtAnyDepth) {
    kelvara_test::TempDir dir{"kvfolder"};
    const std::string back = fs::current_path().string();
    std::string expected = fs::canonical(dir.path()).string() + "/";
    ASSERT_EQ(::chdir(expected.c_str()), 0);
    EXPECT_EQ(kelvara::CurrentFolder(), expected);
    const std::string name(200, 'd');
    // Short relative names keep each call within the path limit; a round adds 201 characters, so
    // the loop ends past 5000, above Linux's 4096.
    while (expected.size() <= 5000) {
        ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(name.c_str()), 0);
        expected += name + "/";
    }
    EXPECT_EQ(kelvara::CurrentFolder(), expected);
    ASSERT_EQ(::chdir(back.c_str()), 0);
    EXPECT_EQ(kelvara::WithFinalSlash(""), "/");
    EXPECT_EQ(kelvara::WithFinalSlash("/opt/kv"), "/opt/kv/");
    EXPECT_EQ(kelvara::WithFinalSlash("/opt/kv/"), "/opt/kv/");
}
