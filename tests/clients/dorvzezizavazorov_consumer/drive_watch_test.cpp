// Drive table and the watch thread's side of the watch channel: what a pass
// takes, folds and drops, how batches wait while the main loop is busy, and
// a real watch thread's life.
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"
#include "lists/list_files.h"
#include "quarantine/holding_place.h"
#include "sentry_fixture.h"
#include "support/record_path.h"

namespace fs = std::filesystem;
using kelvara_test::ReadFile;
using kelvara_test::WriteFile;
using plat::FileNotifyInformation;

namespace {

constexpr plat::DWORD kAdded = plat::FILE_ACTION_ADDED;
constexpr plat::DWORD kRemoved = plat::FILE_ACTION_REMOVED;
constexpr plat::DWORD kModified = plat::FILE_ACTION_MODIFIED;
constexpr plat::DWORD kOldName = plat::FILE_ACTION_RENAMED_OLD_NAME;
constexpr plat::DWORD kNewName = plat::FILE_ACTION_RENAMED_NEW_NAME;

class DriveWatchTest : public sentry_test::SentryInProcess {
protected:
    void SetUp() override {
        SentryInProcess::SetUp();
        ctx->lists.whiteLoaded = 1;
    }

    // The files in the watch queue as the main loop takes them; empty when
    // nothing was handed over.
    std::vector<std::string> TakeBatch() {
        std::vector<std::string> paths;
        const std::vector<FileItem> items = ctx->handOffs.watch.Take();
        for (const FileItem& f : items) {
            EXPECT_TRUE(IsStringTimestamp(f.fts.c_str())) << f.fts;
            EXPECT_TRUE(f.checksum.empty());
            paths.push_back(f.path);
        }
        return paths;
    }

    // A main loop that has not taken what waits: the queue has no room.
    void FillWatchQueue() {
        std::vector<FileItem> filler(ctx->handOffs.watch.capacity() - ctx->handOffs.watch.size(),
                                     FileItem{"t", "/x", "", {}});
        ASSERT_TRUE(ctx->handOffs.watch.PutOrSpill(std::move(filler), [](const std::vector<FileItem>&) {}));
    }

    std::vector<std::string> Pass(DriveWatcher& w, const std::vector<FileNotifyInformation>& records) {
        w.CollectChanges(records);
        w.FinishPass();
        return TakeBatch();
    }

    std::vector<std::string> CacheCopyLines() {
        std::vector<std::string> lines;
        kelvara::lists::ForEachFileLine(config.threadBuffOverflowCpyPath, 1 << 20, [&](std::string_view l) {
            lines.emplace_back(l);
            return true;
        });
        return lines;
    }
};

}  // namespace

TEST_F(DriveWatchTest, DriveTableFromTheConfiguredDrives) {
    const std::string a = tmp / "a", b = tmp / "b", c = tmp / "c2", d = tmp / "d";
    struct Case {
        std::string setting;
        std::vector<std::pair<std::string, _typeDrive>> entries;  // filled entries, in order
        int empty;
    } cases[] = {
        {"C=" + a + ":fixed;E=" + b + ":fixed", {{a + "/", drive_fixed}, {b + "/", drive_fixed}}, 0},
        {"E=" + a + ":removable;F=" + b + ":remote;G=" + c + ":cdrom;H=" + d + ":ramdisk",
         {{a + "/", drive_removable}, {b + "/", drive_remote}, {c + "/", drive_cdrom}, {d + "/", drive_ramdisk}},
         1},
        {"", {}, 1},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(::setenv("KELVARA_DRIVES", k.setting.c_str(), 1), 0);
        EXPECT_EQ(GetWindowsDriveInfo(ctx->drives.table), static_cast<int>(k.entries.size())) << k.setting;
        for (std::size_t i = 0; i < ctx->drives.table.size(); ++i) {
            if (i < k.entries.size()) {
                EXPECT_EQ(ctx->drives.table[i].driveLetter, k.entries[i].first) << k.setting;
                EXPECT_EQ(ctx->drives.table[i].driveType, k.entries[i].second) << k.setting;
            } else {
                EXPECT_EQ(ctx->drives.table[i].driveType, drive_init_enum) << k.setting << " entry " << i;
            }
        }
        EXPECT_EQ(DriveArrayEmpty(ctx->drives.table), k.empty) << k.setting;
        // Without a fixed drive no watch thread starts.
        if (k.empty) {
            EXPECT_TRUE(StartDriveWatchThreads(ctx->watch));
            EXPECT_EQ(ctx->drives.started, 0);
        }
    }
}

// What one pass takes: file additions, writes and renames into place, once
// each, in record order; never removals, directories, pipes, the recycle
// folder, the sentry's own files (compared whole) or files waiting for a
// retry.
TEST_F(DriveWatchTest, PassTakesCandidatesOnceAndDropsWhatNeedsNoDecision) {
    const std::string root = tmp.path() + "/";
    const std::string own = "Orvane/TallowmereAgent/";
    for (const char* f : {"a", "b|c%d", "dir/inner", "RECYCLER/x.exe", "recycler/y", "listed", "moved"})
        fs::create_directories(fs::path(root + f).parent_path()), WriteFile(root + f, sentry_test::ElfBytes(f));
    WriteFile(root + own + "MSEC.txt", "x");
    WriteFile(root + own + "MSEC.txt.bak", "x");
    fs::create_directories(root + "sub");
    ASSERT_EQ(::mkfifo((root + "fifo").c_str(), 0600), 0);
    ctx->lists.fileErrors.StoreFileErrorQueueInfo({"", "", root + "listed"});

    DriveWatcher w(ctx->watch, root);
    const auto items = Pass(w, {{kAdded, "a"},
                                {kModified, "a"},
                                {kAdded, "b|c%d"},
                                {kRemoved, "dir/inner"},
                                {kOldName, "old"},
                                {kNewName, "moved"},
                                {kModified, "dir/inner"},
                                {kAdded, "RECYCLER/x.exe"},
                                {kModified, "recycler/y"},
                                {kAdded, "sub"},
                                {kAdded, "fifo"},
                                {kModified, "listed"},
                                {kModified, own + "MSEC.txt"},
                                {kModified, own + "MSEC.txt.bak"},
                                {kAdded, "gone"},
                                {7, "a-strange-action"}});
    std::vector<std::string> want;
    for (const std::string& rel : {std::string("a"), std::string("b|c%d"), std::string("moved"),
                                   std::string("dir/inner"), own + "MSEC.txt.bak", std::string("gone")})
        want.push_back(root + rel);
    EXPECT_EQ(items, want);
    // Typed values carry the raw name; only the cache text encodes it.
    EXPECT_EQ(items.at(1), root + "b|c%d");
}

// A report of a file the last batch named is the same change only while the
// file is unchanged; a rename into place is always taken once per pass.
TEST_F(DriveWatchTest, RepeatedReportsFoldUnlessTheFileChanged) {
    const std::string a = drive + "a";
    const std::string t = drive + "t";
    struct Step {
        const char* name;
        std::function<void()> before;
        std::vector<FileNotifyInformation> records;
        std::vector<std::string> want;
    } steps[] = {
        {"added", [&] { WriteFile(a, sentry_test::ElfBytes("1")); }, {{kAdded, "a"}}, {a}},
        {"modified, unchanged", {}, {{kModified, "a"}, {kAdded, "a"}}, {}},
        {"written again", [&] { WriteFile(a, sentry_test::ElfBytes("22")); }, {{kModified, "a"}}, {a}},
        {"renamed into place", {}, {{kNewName, "a"}, {kNewName, "a"}, {kModified, "a"}}, {a}},
        {"created empty", [&] { WriteFile(t, ""); }, {{kAdded, "t"}, {kModified, "t"}}, {t}},
        {"then written", [&] { WriteFile(t, sentry_test::ElfBytes("t")); }, {{kModified, "t"}}, {t}},
    };
    DriveWatcher w(ctx->watch, drive);
    for (const Step& s : steps) {
        if (s.before) s.before();
        EXPECT_EQ(Pass(w, s.records), s.want) << s.name;
    }
}

TEST_F(DriveWatchTest, NothingIsHandedOverWithoutListIndexUnlessTheAgentReplacesTheList) {
    WriteFile(drive + "a", sentry_test::ElfBytes("a"));
    DriveWatcher w(ctx->watch, drive);
    ctx->lists.whiteLoaded = 0;
    EXPECT_TRUE(Pass(w, {{kAdded, "a"}}).empty());
    EXPECT_TRUE(w.busyChangeBuf().empty());
    EXPECT_FALSE(fs::exists(config.threadBuffOverflowPath));
    EXPECT_FALSE(fs::exists(config.threadBuffOverflowCpyPath));

    ctx->agent.connected = 1;
    ctx->lists.copyInProgress = [] { return true; };
    EXPECT_EQ(Pass(w, {{kAdded, "a"}}), std::vector<std::string>{drive + "a"});
    ctx->agent.connected = 0;
}

// While the watch queue has no room, batches wait in the busy buffer; they
// reach the cache copy one line each, in order, when the next batch goes
// into the queue or when a pass brings nothing new.
TEST_F(DriveWatchTest, BusyMainLoopBatchesReachTheCacheCopyInOrder) {
    for (const char* f : {"p1", "p2", "p3", "p4", "q1"}) WriteFile(drive + f, sentry_test::ElfBytes(f));
    DriveWatcher w(ctx->watch, drive);
    FillWatchQueue();
    for (const char* f : {"p1", "p2", "p3"}) {
        w.CollectChanges({{kAdded, f}});
        w.FinishPass();
    }
    std::size_t kept = 0;
    for (std::size_t at = 0; (at = w.busyChangeBuf().find("END_MSG|", at)) != std::string::npos; ++at) ++kept;
    EXPECT_EQ(kept, 3u);
    EXPECT_FALSE(fs::exists(config.threadBuffOverflowCpyPath));
    ctx->handOffs.watch.Clear();

    w.CollectChanges({{kAdded, "p4"}});
    w.FinishPass();
    EXPECT_TRUE(w.busyChangeBuf().empty());
    EXPECT_FALSE(fs::exists(config.threadBuffOverflowPath));
    const auto lines = CacheCopyLines();
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(IsStringTimestamp(kelvara::lists::Field(lines[i], 0)->data()));
        EXPECT_EQ(*kelvara::lists::Field(lines[i], 1), drive + "p" + std::to_string(i + 1)) << lines[i];
        EXPECT_EQ(*kelvara::lists::Field(lines[i], 2), "") << lines[i];
    }
    EXPECT_EQ(TakeBatch(), std::vector<std::string>{drive + "p4"});

    // A pass without changes flushes what waits.
    FillWatchQueue();
    w.CollectChanges({{kAdded, "q1"}});
    w.FinishPass();
    w.FinishPass();
    EXPECT_TRUE(w.busyChangeBuf().empty());
    EXPECT_EQ(CacheCopyLines().size(), 4u);
}

// The files of a big folder's walk wait in pieces: a read's own records go
// to the main loop alone, and the next pass takes a piece even with new
// records, so neither holds the other up for good.
TEST_F(DriveWatchTest, AReadsChangesGoAheadOfTheWalkedPiecesWhichStillComeInTurn) {
    DriveWatcher w(ctx->watch, drive);
    constexpr std::size_t kPiece = DriveWatcher::kPieceFiles;
    constexpr std::size_t kWalked = 2 * kPiece + kPiece / 2;
    std::vector<FileNotifyInformation> walked;
    for (std::size_t i = 0; i < kWalked; ++i) walked.push_back({kAdded, "many/f" + std::to_string(i)});
    EXPECT_TRUE(w.roomForWalked());
    w.CollectWalked(walked);
    EXPECT_FALSE(w.roomForWalked()) << "the walk goes on past a piece waiting";
    struct Step {
        const char* fresh;  // a read's own record, if any
        std::size_t size;   // of the batch handed over
        std::string first, last;
    };
    const Step steps[] = {
        {"probe1", 1, "probe1", "probe1"},
        {"probe2", kPiece, "probe2", "many/f" + std::to_string(kPiece - 2)},
        {"probe3", 1, "probe3", "probe3"},
        {nullptr, kPiece, "many/f" + std::to_string(kPiece - 1), "many/f" + std::to_string(2 * kPiece - 2)},
        {nullptr, kWalked - (2 * kPiece - 1), "many/f" + std::to_string(2 * kPiece - 1),
         "many/f" + std::to_string(kWalked - 1)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.first);
        if (s.fresh) w.CollectChanges({{kAdded, s.fresh}});
        w.CollectWaiting();
        w.FinishPass();
        const std::vector<std::string> batch = TakeBatch();
        ASSERT_EQ(batch.size(), s.size);
        EXPECT_EQ(batch.front(), drive + s.first);
        EXPECT_EQ(batch.back(), drive + s.last);
    }
    EXPECT_FALSE(w.piecesWaiting());
}

// A real watch thread: it proves the drive writable, hands real changes
// over, ends when its drive goes away (which the main loop treats as fatal)
// and is joined at once when stopped.
TEST_F(DriveWatchTest, WatchThreadRunsUntilItsDriveIsGone) {
    ASSERT_EQ(GetWindowsDriveInfo(ctx->drives.table), 1);
    ASSERT_TRUE(StartDriveWatchThreads(ctx->watch, plat::WatchBackend::Inotify));
    ASSERT_EQ(ctx->drives.started, 1);
    std::vector<std::string> batch;
    ASSERT_TRUE(WaitFor(
        [&] {
            WriteFile(drive + "probe", sentry_test::ElfBytes("probe"));
            batch = TakeBatch();
            return !batch.empty();
        },
        {}, 10000));
    // One batch per pass; the probe may have been written over several.
    for (const std::string& p : batch) EXPECT_EQ(p, drive + "probe");
    EXPECT_FALSE(fs::exists(drive + "kv_myfile.txt"));
    EXPECT_TRUE(CheckDriveWatchThreads(ctx->drives, ctx->agent.connected, ctx->objects.reports));

    fs::remove_all(drive);
    ASSERT_TRUE(WaitFor([&] { return EndedDriveWatchThread(ctx->drives) == 0; }));
    EXPECT_EQ(ctx->drives.readFailed.load(), 1);
    EXPECT_FALSE(CheckDriveWatchThreads(ctx->drives, ctx->agent.connected, ctx->objects.reports));
    StopDriveWatchThreads(ctx->drives);
}

TEST_F(DriveWatchTest, StopWakesABlockedWatchThread) {
    ASSERT_EQ(GetWindowsDriveInfo(ctx->drives.table), 1);
    ASSERT_TRUE(StartDriveWatchThreads(ctx->watch));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto stopped = std::async(std::launch::async, [&] { StopDriveWatchThreads(ctx->drives); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ctx->drives.readFailed.load(), 0);
    EXPECT_EQ(EndedDriveWatchThread(ctx->drives), 0);
}

// The watch threads start in the program's thread registry: the program's
// stop ends them, blocked reads and all, with no stop of their own.
TEST_F(DriveWatchTest, TheProgramsStopEndsTheWatchThreads) {
    ASSERT_EQ(GetWindowsDriveInfo(ctx->drives.table), 1);
    ASSERT_TRUE(StartDriveWatchThreads(ctx->watch));
    ASSERT_TRUE(ctx->drives.threads[0].running());
    auto stopped = std::async(std::launch::async, [&] { ctx->started.StopAll(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(ctx->drives.threads[0].running());
    EXPECT_EQ(EndedDriveWatchThread(ctx->drives), 0);
    EXPECT_EQ(ctx->drives.readFailed.load(), 0);
}

// The recycle bin and restore points are left out only directly under the
// drive root and as whole folder names; a folder of that name anywhere else
// is checked like any other. Made by root here (0755): root's own.
TEST_F(DriveWatchTest, SystemFoldersAreLeftOutOnlyAtTheDriveRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root's own system folders are left out";
    struct Case {
        std::string rel;
        bool taken;
    } cases[] = {
        {"RECYCLER/a", false},
        {"recycler/b", false},
        {"System Volume Information/_restore{1}/c", false},
        {"system volume information/_RESTORE/d", false},
        {"x/Recycler/e", true},
        {"x/y/RECYCLER/f", true},
        {"RECYCLERS/g", true},
        {"System Volume Information/other/h", true},
        {"x/System Volume Information/_restore/i", true},
    };
    // The root "/" too, where any path holds the root and paths that are
    // gone still go on: a system folder that is not there is no one's.
    for (const std::string& root : {drive, std::string("/")}) {
        std::vector<FileNotifyInformation> records;
        std::vector<std::string> want;
        for (const Case& c : cases) {
            if (root == drive) {
                const fs::path folder = fs::path(root + c.rel).parent_path();
                fs::create_directories(folder);
                for (fs::path f = folder; f.string().size() > drive.size(); f = f.parent_path())
                    ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
                WriteFile(root + c.rel, sentry_test::ElfBytes(c.rel));
            }
            records.push_back({kAdded, "kelvara-no-such-folder/" + c.rel});
            records.push_back({kAdded, c.rel});
            want.push_back(kelvara::EncodeRecordPath(root + "kelvara-no-such-folder/" + c.rel));
            if (c.taken || root != drive) want.push_back(kelvara::EncodeRecordPath(root + c.rel));
        }
        DriveWatcher w(ctx->watch, root);
        EXPECT_EQ(Pass(w, records), want) << root;
    }
}

// A recycle bin or restore point is left out only while it is root's own
// (owned by root, writable by root alone), and so is every folder below it
// on the way to the file, each reached without following a link: a user's
// folder of that name, or one others may write, is judged like any other.
TEST_F(DriveWatchTest, OnlyRootsOwnSystemFoldersAreLeftOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: plays a user's folders beside root's";
    const uid_t user = static_cast<uid_t>(60000 + ::getpid() % 5000);
    const std::string elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    struct Folder {
        const char* rel;
        uid_t owner;
        mode_t mode;
    };
    struct Case {
        const char* name;
        std::vector<Folder> folders;  // made in order
        const char* file;
        bool leftOut;
    } cases[] = {
        {"root's", {{"RECYCLER", 0, 0755}}, "RECYCLER/a", true},
        {"root's, read-only", {{"Recycler", 0, 0555}}, "Recycler/b", true},
        {"a user's", {{"recycler", user, 0755}}, "recycler/c", false},
        {"root's, others may write", {{"RECYCLER", 0, 0777}}, "RECYCLER/d", false},
        {"root's, its group may write", {{"RECYCLER", 0, 0775}}, "RECYCLER/e", false},
        {"root's, shared with the sticky bit", {{"RECYCLER", 0, 01777}}, "RECYCLER/f", false},
        {"a user's folder in root's", {{"RECYCLER", 0, 0755}, {"RECYCLER/S-1-5-21", user, 0700}}, "RECYCLER/S-1-5-21/g",
         false},
        {"root's folder in root's", {{"RECYCLER", 0, 0755}, {"RECYCLER/S-1-5-18", 0, 0700}}, "RECYCLER/S-1-5-18/h",
         true},
        {"root's restore point",
         {{"System Volume Information", 0, 0755}, {"System Volume Information/_restore{1}", 0, 0700}},
         "System Volume Information/_restore{1}/i", true},
        {"a user's restore point",
         {{"System Volume Information", 0, 0755}, {"System Volume Information/_restore{2}", user, 0755}},
         "System Volume Information/_restore{2}/j", false},
        {"root's restore point in a user's folder",
         {{"system volume information", user, 0755}, {"system volume information/_RESTORE", 0, 0755}},
         "system volume information/_RESTORE/k", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(drive);
        fs::create_directories(drive);
        for (const Folder& f : c.folders) {
            const std::string dir = drive + f.rel;
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
            WriteFile(drive + c.file, "");  // placed before the mode closes the folder
            ASSERT_EQ(::chown(dir.c_str(), f.owner, f.owner), 0);
            ASSERT_EQ(::chmod(dir.c_str(), f.mode), 0);
        }
        WriteFile(drive + c.file, sentry_test::ElfBytes(c.file));
        DriveWatcher w(ctx->watch, drive);
        const auto items = Pass(w, {{kAdded, c.file}});
        EXPECT_EQ(items.empty(), c.leftOut) << c.file;
    }
    // A link of that name to root's own folder is never followed.
    fs::remove_all(drive);
    fs::create_directories(drive);
    const std::string target = elsewhere + "/bin";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    WriteFile(target + "/l", sentry_test::ElfBytes("linked"));
    fs::create_directory_symlink(target, drive + "RECYCLER");
    DriveWatcher w(ctx->watch, drive);
    EXPECT_EQ(Pass(w, {{kAdded, "RECYCLER/l"}}), std::vector<std::string>{drive + "RECYCLER/l"});
}

// What passes through root's holding folder is being removed: the watch
// passes over it, and only over that folder, known by its identity.
TEST_F(DriveWatchTest, RootsHoldingFolderIsLeftOut) {
    auto places = std::make_shared<kelvara::quarantine::HoldingPlaces>();
    {
        std::lock_guard<std::mutex> hold(ctx->lists.quarantineLock);
        ctx->lists.holdingPlaces = places;
    }
    std::string held;
    ASSERT_TRUE(places->Open(drive, &held).ok());
    ASSERT_EQ(held.compare(0, drive.size(), drive), 0) << held;
    const std::string name = held.substr(drive.size());  // ends in "/"
    WriteFile(held + "x", sentry_test::ElfBytes("x"));
    fs::create_directories(drive + "other");
    WriteFile(drive + "other/x", sentry_test::ElfBytes("y"));
    DriveWatcher w(ctx->watch, drive);
    EXPECT_EQ(Pass(w, {{kAdded, name + "x"}, {kAdded, "other/x"}}), std::vector<std::string>{drive + "other/x"});
}

// A file a walk finds (its folder renamed or made) is taken even when the
// last batch named it unchanged: its decision may have found nothing there
// while the folder was elsewhere.
TEST_F(DriveWatchTest, AFileFoundAgainByAWalkIsTakenAgain) {
    fs::create_directories(drive + "d");
    WriteFile(drive + "d/a", sentry_test::ElfBytes("a"));
    DriveWatcher w(ctx->watch, drive);
    EXPECT_EQ(Pass(w, {{kAdded, "d/a"}}), std::vector<std::string>{drive + "d/a"});
    std::vector<FileNotifyInformation> walked{{kAdded, "d/a"}};
    w.CollectWalked(walked);
    w.CollectWaiting();
    w.FinishPass();
    EXPECT_EQ(TakeBatch(), std::vector<std::string>{drive + "d/a"});
}
