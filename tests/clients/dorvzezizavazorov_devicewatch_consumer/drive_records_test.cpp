// The Device Watch's own logic, in-process: which drives count as newly
// inserted, what the examination of a drive finds, the record texts, and
// the agent's commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "clients/dorvzezizavazorov_devicewatch_consumer/agent_link.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_poll.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_scan.h"
#include "file_time_text.h"
#include "support/Shautil.h"
#include "test_env.h"

using namespace kelvara::devicewatch;
using kelvara_test::WriteFile;
namespace fs = std::filesystem;

namespace {

_driveInfo Drive(const std::string& root, _typeDrive type, dev_t dev = 1) {
    return {root, type, {root, "/dev/x", dev}};
}

std::vector<std::string> Roots(const std::vector<_driveInfo>& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives) out.push_back(d.driveLetter);
    return out;
}

TEST(DrivePoll, NewlyInsertedDrivesAreKnownByIdentityNotSlot) {
    const struct {
        const char* what;
        std::vector<_driveInfo> table;
        std::vector<std::string> fresh;
    } passes[] = {
        {"present at start", {Drive("/c/", drive_fixed), Drive("/e/", drive_removable)}, {"/e/"}},
        {"stays inserted", {Drive("/c/", drive_fixed), Drive("/e/", drive_removable)}, {}},
        {"a drive before it moves it one slot on",
         {Drive("/c/", drive_fixed), Drive("/d/", drive_removable), Drive("/e/", drive_removable)},
         {"/d/"}},
        {"removed", {Drive("/c/", drive_fixed), Drive("/d/", drive_removable)}, {}},
        {"inserted again", {Drive("/c/", drive_fixed), Drive("/d/", drive_removable), Drive("/e/", drive_removable)},
         {"/e/"}},
        {"another device at the same root",
         {Drive("/c/", drive_fixed), Drive("/d/", drive_removable), Drive("/e/", drive_removable, 9)},
         {"/e/"}},
        {"other types never", {Drive("/f/", drive_fixed), Drive("/g/", drive_cdrom), Drive("/h/", drive_remote),
                               Drive("/r/", drive_ramdisk)}, {}},
        {"two at once, in table order", {Drive("/x/", drive_removable), Drive("/y/", drive_removable)},
         {"/x/", "/y/"}},
    };
    std::vector<DriveIdentity> known;
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.what);
        DriveInfoTable table{};
        std::copy(pass.table.begin(), pass.table.end(), table.begin());
        EXPECT_EQ(Roots(NewlyInserted(table, known)), pass.fresh);
    }
}

TEST(DriveScan, FindsEveryExecutableOnceAndNothingElse) {
    kelvara_test::TempDir drive("kvdwscan");
    kelvara_test::TempDir outside("kvdwout");
    const std::string root = drive.path() + "/";
    fs::create_directories(root + "deep/er/still");
    fs::create_directories(root + "empty");
    const std::map<std::string, std::string> executables = {
        {"prog", std::string("\x7f" "ELF\x02\x01\x01 native", 14)},
        {"deep/er/still/run.sh", "#!/bin/sh\necho hi\n"},
        {"deep/setup", "MZ\x90\x00 dos stub"},
        {"deep/note.EXE", "by name alone"},
        {"tool.Bat", "@echo off\r\n"},
        {"x.bin", ""},
        {"odd|name\nhere", "/*! js */"},
        {"big.elf", std::string("\x7f" "ELF", 4) + std::string(700 * 1024, 'b')},
    };
    for (const auto& [rel, bytes] : executables) WriteFile(root + rel, bytes);
    WriteFile(root + "readme.txt", "an MZ in the middle is not a mark");
    WriteFile(root + "deep/data", "#");
    WriteFile(root + "exe", "a name without the dot");
    WriteFile(outside / "elsewhere", std::string("\x7f" "ELF", 4));
    fs::create_symlink(outside / "elsewhere", root + "link-to-program");
    fs::create_directory_symlink(outside.path(), root + "link-to-folder");
    ASSERT_EQ(::mkfifo((root + "fifo.exe").c_str(), 0600), 0);

    const DriveRecord r = ExamineDrive(drive.path(), "2024-05-06 07:08:09.123");
    ASSERT_TRUE(r.examined);
    EXPECT_EQ(r.root, root);
    EXPECT_EQ(r.filesSeen, executables.size() + 3);
    std::map<std::string, ExecutableEntry> found;
    for (const auto& e : r.executables) EXPECT_TRUE(found.emplace(e.path, e).second) << "twice: " << e.path;
    ASSERT_EQ(found.size(), executables.size());
    for (const auto& [rel, bytes] : executables) {
        SCOPED_TRACE(rel);
        const auto it = found.find(root + rel);
        ASSERT_NE(it, found.end());
        struct stat st {};
        ASSERT_EQ(::stat((root + rel).c_str(), &st), 0);
        EXPECT_EQ(it->second.size, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(it->second.checksum, FileChecksumText((root + rel).c_str()));
        EXPECT_EQ(it->second.lastWrite, st.st_mtim.tv_sec);
        EXPECT_GE(it->second.created, st.st_mtim.tv_sec - 5);
    }

    EXPECT_FALSE(ExamineDrive(drive / "missing", "t").examined);
}

TEST(DriveRecords, TextsCarryEveryEntryAndSplitOnlyBetweenEntries) {
    DriveRecord r;
    r.timeStamp = "2024-05-06 07:08:09.123";
    r.root = "/media/stick/";
    const std::string head = "USB_DRIVE_INSERTED|2024-05-06 07:08:09.123|";
    EXPECT_EQ(RecordTexts(r), std::vector<std::string>{head + "-1|/media/stick|"});
    r.examined = true;
    EXPECT_EQ(RecordTexts(r), std::vector<std::string>{head + "0|/media/stick|"});

    r.executables = {
        {"/media/stick/a|b", 0, 0, 12, "A94A8FE5CCB19BA61C4C0873D391E987982FBBD3"},
        {"/media/stick/c", 86400 * 365, 86400 * 365, 0, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"/media/stick/100%", 60, 120, 7, "0000000000000000000000000000000000000000"},
    };
    auto entry = [](const ExecutableEntry& e, const std::string& path) {
        return path + "|" + dw_test::LocalFileTime(e.lastWrite) + "|" + dw_test::LocalFileTime(e.created) + "|" + std::to_string(e.size) + "|" +
               e.checksum + "|";
    };
    const std::string e0 = entry(r.executables[0], "/media/stick/a%7Cb");
    const std::string e1 = entry(r.executables[1], "/media/stick/c");
    const std::string e2 = entry(r.executables[2], "/media/stick/100%25");
    EXPECT_EQ(RecordTexts(r), std::vector<std::string>{head + "3|/media/stick|" + e0 + e1 + e2});

    // Room for two entries per record: two records, the same stamp and drive.
    const std::size_t limit = (head + "2|/media/stick|").size() + 24 + e0.size() + e1.size();
    EXPECT_EQ(RecordTexts(r, limit),
              (std::vector<std::string>{head + "2|/media/stick|" + e0 + e1, head + "1|/media/stick|" + e2}));
    // An entry larger than the limit still travels, alone.
    EXPECT_EQ(RecordTexts(r, 10).size(), 3u);

    r.root = "/";
    r.executables.clear();
    EXPECT_EQ(RecordTexts(r), std::vector<std::string>{head + "0|/|"});
}

TEST(AgentCommands, OnlyTheThreeListWordsAreKnownAndNoneChangesAnything) {
    const struct {
        const char* text;
        const char* log;
    } cases[] = {
        {"LOAD_WHITE_LIST|", "Command ignored. White list doesn't exist."},
        {"SET_WHITELIST_COPY|", "No action taken."},
        {"RESET_WHITELIST_COPY|", "No action taken."},
        {"LOAD_WHITE_LIST|1|", "Unsupported command."},
        {"LOAD_WHITE_LIST", "Unsupported command."},
        {"SET_MALWARE_BLOCKER_DEFAULT|1", "Unsupported command."},
    };
    for (const auto& c : cases) EXPECT_EQ(HandleAgentCommand(c.text, nullptr, nullptr), c.log) << c.text;
}

}  // namespace
