// The Device Watch's own logic, in-process: which drives count as newly
// inserted, what the examination of a drive finds, the record texts, and
// the agent's commands.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "clients/dorvzezizavazorov_devicewatch_consumer/agent_link.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_poll.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_scan.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/reports.h"
#include "lists/list_files.h"
#include "file_time_text.h"
#include "support/Shautil.h"
#include "test_env.h"

using namespace kelvara::devicewatch;
using kelvara_test::WriteFile;
namespace fs = std::filesystem;

namespace {

// The device path is the same for every drive, so two identities can differ only in root or device
// number.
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
    // Carried from pass to pass, so each row is judged against what the earlier rows left, and the
    // rows cannot be reordered. /e/ is fresh in the first pass, is forgotten once the fourth lacks
    // it, and so is fresh again in the fifth. In the sixth its root is unchanged, but device 9
    // instead of 1 makes it another drive.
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
    // Content or name alone is enough: deep/setup has only its opening mark, while x.bin is empty
    // and deep/note.EXE holds plain text, so those two go by their endings, in either letter case.
    // The ELF literals are split after \x7f because E is a hex digit and would otherwise join the
    // escape.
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
    // Copied with its times kept (cp -p): its last write lies before its change.
    fs::last_write_time(root + "deep/setup", fs::last_write_time(root + "deep/setup") - std::chrono::hours(24 * 400));
    WriteFile(root + "readme.txt", "an MZ in the middle is not a mark");
    WriteFile(root + "deep/data", "#");
    WriteFile(root + "exe", "a name without the dot");
    WriteFile(outside / "elsewhere", std::string("\x7f" "ELF", 4));
    // Links must be neither listed nor followed. Both lead to the same ELF file outside the drive,
    // one directly and one through its folder, so following either would add an entry.
    fs::create_symlink(outside / "elsewhere", root + "link-to-program");
    fs::create_directory_symlink(outside.path(), root + "link-to-folder");
    // Opening a FIFO for reading normally blocks until a writer comes, so its type has to be
    // checked before its .exe name leads to a read.
    ASSERT_EQ(::mkfifo((root + "fifo.exe").c_str(), 0600), 0);

    const DriveRecord r = ExamineDrive(drive.path(), "2024-05-06 07:08:09.123");
    ASSERT_TRUE(r.examined);
    EXPECT_EQ(r.root, root);
    // Eight executables plus readme.txt, deep/data and exe make 11; the two links and the FIFO do
    // not count as files seen.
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
        // Only a lower bound with five seconds of slack is asked for, because deep/setup has a
        // last write 400 days back and its two times may lie far apart.
        EXPECT_GE(it->second.created, st.st_mtim.tv_sec - 5);
    }

    EXPECT_FALSE(ExamineDrive(drive / "missing", "t").examined);
}

TEST(DriveScan, NeverEntersAnotherFilesystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    kelvara_test::TempDir drive("kvdwmount");
    fs::create_directories(drive / "inner");
    WriteFile(drive / "own.exe", "MZ");
    // The mount lives in a child's own mount namespace and ends with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new mount namespace can still pass its mounts on to the parent's where / is shared, so
        // the whole tree is made private before the tmpfs is mounted. If any of the three calls is
        // refused, the child leaves with 2, which the parent turns into a skip.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (drive / "inner").c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(2);
        WriteFile(drive / "inner/other.exe", "MZ");
        // A gtest failure in the child would not reach the parent, so the verdict travels as the
        // exit status: 0 when own.exe is the only entry, 1 otherwise. _exit also skips the exit
        // handlers copied from the parent.
        const DriveRecord r = ExamineDrive(drive.path(), "t");
        ::_exit(r.examined && r.executables.size() == 1 && r.executables[0].path == drive / "own.exe" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the walk went into the mounted filesystem";
}

// Records of about 80,000 bytes each (one text each), numbered in their drive name.
DriveRecord BigRecord(int n) {
    DriveRecord r;
    r.timeStamp = "2024-05-06 07:08:09.123";
    r.root = "/media/stick" + std::to_string(n) + "/";
    r.examined = true;
    for (int i = 0; i < 300; ++i)
        r.executables.push_back({r.root + std::string(150, 'p') + std::to_string(i), 0, 0, 1,
                                 "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"});
    return r;
}

std::vector<std::string> CachedDrives(const std::string& cache) {
    std::vector<std::string> drives;
    // A record line reads key|time|count|drive|..., so field 3, counted from 0, is the drive. The
    // result is dereferenced as it comes, so each line of the cache must have that field.
    kelvara::lists::ForEachFileLine(cache, SIZE_MAX, [&](std::string_view line) {
        drives.emplace_back(*kelvara::lists::Field(line, 3));
        return true;
    });
    return drives;
}

// A report desk with its cache file in a temp folder, on a private machine.
class ReportDeskTest : public ::testing::Test {
protected:
    ReportDeskTest() { config.cachePath = dir / "MSDWEC.txt"; }
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir dir{"kvdwdesk"};
    Config config;
    AgentLink agent;
};

TEST_F(ReportDeskTest, PendingRecordsSpillInOrderAtTheCapAndWhenNoAgentIsLinked) {
    agent.linked = true;  // linked, but without a busy mutex to take: always busy
    kelvara::SlotChannel slot;
    ReportDesk desk(config, agent, slot);
    std::vector<std::string> all;
    for (int n = 0; n < 7; ++n) {
        desk.Add(BigRecord(n));
        all.push_back("/media/stick" + std::to_string(n));
        desk.ReportTurn(false);
    }
    // Seven records pass the cap: the older ones went to the cache file.
    const std::vector<std::string> cached = CachedDrives(config.cachePath);
    ASSERT_FALSE(cached.empty());
    ASSERT_LT(cached.size(), all.size());
    // The cached drives must be a prefix of all: the oldest records leave first and keep their
    // order. How many leave is left open, since that depends on the text sizes.
    EXPECT_EQ(cached, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(cached.size())));
    EXPECT_TRUE(desk.replayMark);
    EXPECT_LT(desk.pendingBytes(), kPendingCap);
    // The desk sees this change because it works on the same agent object. With no link, the next
    // turn adds the rest behind the records already cached, so the file lists all seven in order
    // and nothing stays pending.
    agent.linked = false;
    desk.ReportTurn(false);
    EXPECT_EQ(CachedDrives(config.cachePath), all);
    EXPECT_EQ(desk.pendingBytes(), 0u);
}

TEST_F(ReportDeskTest, TextTheLostAgentNeverTookComesBackAheadOfThePending) {
    kelvara::SlotChannel slot;
    ASSERT_EQ(slot.Create({"dw test writer", "dw test reader", "dw test memory"}), 1);
    ASSERT_TRUE(slot.AcquireWriter(0));
    // Two records lie back to back with no line break between them. They have to be parted on the
    // way to the cache, which must end up with a line for each.
    ASSERT_EQ(slot.Put("USB_DRIVE_INSERTED|t|0|/media/a|USB_DRIVE_INSERTED|t|0|/media/b|", kelvara::SlotWrite::Append),
              kelvara::ChannelResult::Done);
    ASSERT_TRUE(slot.ReleaseReader());
    ReportDesk desk(config, agent, slot);
    DriveRecord c;
    c.timeStamp = "t";
    c.root = "/media/c/";
    c.examined = true;
    desk.Add(c);
    // The record c was added first, yet the text from the slot has to go ahead of it, so that the
    // spill below writes a, b, c.
    desk.Reclaim();
    EXPECT_EQ(slot.memory().TextLength(), 0u);
    EXPECT_TRUE(slot.AcquireWriter(0)) << "the slot is free for the next agent";
    slot.ReleaseWriter();
    desk.SpillPending();
    EXPECT_EQ(CachedDrives(config.cachePath), (std::vector<std::string>{"/media/a", "/media/b", "/media/c"}));
}

TEST(DriveRecords, TextsCarryEveryEntryAndSplitOnlyBetweenEntries) {
    DriveRecord r;
    r.timeStamp = "2024-05-06 07:08:09.123";
    r.root = "/media/stick/";
    const std::string head = "USB_DRIVE_INSERTED|2024-05-06 07:08:09.123|";
    // A count of -1 marks a drive that was not examined and 0 an examined one without executables,
    // so the two stay distinguishable. The root's closing slash is dropped in the text.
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
    // A bar in a name would read as the end of a field, so it becomes %7C. The percent sign
    // becomes %25, so that a name really containing %7C stays distinct.
    const std::string e0 = entry(r.executables[0], "/media/stick/a%7Cb");
    const std::string e1 = entry(r.executables[1], "/media/stick/c");
    const std::string e2 = entry(r.executables[2], "/media/stick/100%25");
    EXPECT_EQ(RecordTexts(r), std::vector<std::string>{head + "3|/media/stick|" + e0 + e1 + e2});

    // Room for two entries per record: two records, the same stamp and drive.
    const std::size_t limit = (head + "2|/media/stick|").size() + 24 + e0.size() + e1.size();
    // The limit leaves 24 bytes beyond the first two entries, while e2 takes 105 (19 of path, two
    // times of 20, one digit, 40 of checksum, five bars), so it must open a second record. Each
    // record counts only its own entries.
    EXPECT_EQ(RecordTexts(r, limit),
              (std::vector<std::string>{head + "2|/media/stick|" + e0 + e1, head + "1|/media/stick|" + e2}));
    // An entry larger than the limit still travels, alone.
    EXPECT_EQ(RecordTexts(r, 10).size(), 3u);

    // Dropping the closing slash here would leave the drive field empty, so the bare root keeps
    // it.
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
    // The whole text has to match, bar included: LOAD_WHITE_LIST without it and LOAD_WHITE_LIST|1|
    // with an extra field are both unsupported. Passing null for the other two arguments shows
    // that none of these commands needs them.
    for (const auto& c : cases) EXPECT_EQ(HandleAgentCommand(c.text, nullptr, nullptr), c.log) << c.text;
}

}  // namespace
