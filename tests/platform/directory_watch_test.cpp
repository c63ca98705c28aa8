#include "platform/directory_watch.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "deep_folder.h"
#include "test_env.h"

using namespace plat;
namespace fs = std::filesystem;

namespace plat {
void PrintTo(WatchBackend b, std::ostream* os) {
    *os << (b == WatchBackend::Inotify ? "inotify" : b == WatchBackend::Fanotify ? "fanotify" : "auto");
}
}  // namespace plat

namespace {

constexpr int kChildSkipNamespace = 77;
constexpr int kChildSkipFanotify = 78;
constexpr int kWaitMs = 10000;

using Records = std::vector<FileNotifyInformation>;

std::string Show(const Records& rs) {
    std::string s;
    for (const auto& r : rs) s += "  " + std::to_string(r.Action) + " " + r.FileName + "\n";
    return s;
}

void Write(const std::string& path, const std::string& bytes = "data") {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

bool IsSubsequence(const Records& want, const Records& got) {
    size_t i = 0;
    for (const auto& r : got) {
        if (i < want.size() && r == want[i]) ++i;
    }
    return i == want.size();
}

bool Mentions(const Records& got, const std::string& needle) {
    for (const auto& r : got) {
        if (r.FileName.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Reads batches until every wanted record has come, in order, or time runs out.
Records CollectUntil(DirectoryWatch& w, const Records& want, int timeoutMs = kWaitMs) {
    Records all, batch;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!IsSubsequence(want, all) && std::chrono::steady_clock::now() < end) {
        WatchStatus st = w.ReadDirectoryChanges(batch, 200);
        EXPECT_NE(st, WatchStatus::Failed);
        if (st == WatchStatus::Failed) break;
        all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
}

// In a forked child: a private mount namespace with a fresh tmpfs on dir.
bool EnterPrivateTmpfs(const std::string& dir) {
    return mkdir(dir.c_str(), 0755) == 0 && unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("kvtest", dir.c_str(), "tmpfs", 0, "size=256m") == 0;
}

// Runs child() in a forked process on a private tmpfs at dir and returns its
// exit code: kChildSkipNamespace when the sandbox refuses the namespace, -1
// when the child died by a signal.
int RunOnPrivateTmpfs(const std::string& dir, const std::function<int()>& child) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!EnterPrivateTmpfs(dir)) {
            std::fprintf(stderr, "private mount namespace refused: %s\n", std::strerror(errno));
            std::fflush(nullptr);
            _exit(kChildSkipNamespace);
        }
        int rc = child();
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// One watched folder and one beside it on the same filesystem.
struct Layout {
    std::string root;     // watched, with trailing "/"
    std::string outside;  // sibling folder, not watched
    WatchBackend backend;
    bool inChild;
};

std::unique_ptr<DirectoryWatch> OpenWatch(const Layout& l) {
    int err = 0;
    auto w = DirectoryWatch::Open(l.root, l.backend, &err);
    if (!w && l.inChild && l.backend == WatchBackend::Fanotify) {
        std::fprintf(stderr, "fanotify refused on tmpfs: %s\n", std::strerror(err));
        std::fflush(nullptr);
        _exit(kChildSkipFanotify);
    }
    EXPECT_TRUE(w) << "open failed: " << std::strerror(err);
    if (w) {
        EXPECT_EQ(w->backend(), l.backend);
    }
    return w;
}

// Runs body with a fresh layout for the back-end. fanotify needs a filesystem
// of its own: the body then runs in a child with a private mount namespace
// and a tmpfs, so the test never watches the machine's disks.
class WatchTest : public ::testing::TestWithParam<WatchBackend> {
protected:
    kelvara_test::ScopedSysroot sysroot_;
    kelvara_test::TempDir tmp_{"kvwatch"};

    // privateMount: the body needs to mount things (inotify cases run in a child too).
    void Run(const std::function<void(const Layout&)>& body, bool privateMount = false) {
        const WatchBackend backend = GetParam();
        if (backend == WatchBackend::Inotify && !privateMount) {
            body(Prepare(tmp_.path(), false));
            return;
        }
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace (fanotify, mounts)";
        const std::string base = tmp_ / "fs";
        const int rc = RunOnPrivateTmpfs(base, [&] {
            body(Prepare(base, true));
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        ASSERT_NE(rc, -1) << "child died";
        if (rc == kChildSkipNamespace) GTEST_SKIP() << "no private mount namespace in this sandbox";
        if (rc == kChildSkipFanotify) GTEST_SKIP() << "fanotify with file handles is not available on tmpfs here";
        EXPECT_EQ(rc, 0) << "failures are printed above by the child";
    }

private:
    Layout Prepare(const std::string& base, bool inChild) {
        static int n = 0;
        const std::string dir = base + "/s" + std::to_string(n++);
        fs::create_directories(dir + "/watched");
        fs::create_directories(dir + "/outside");
        return {dir + "/watched/", dir + "/outside/", GetParam(), inChild};
    }
};

struct Scenario {
    const char* name;
    std::function<void(const Layout&)> before;  // runs before the watch is opened
    std::function<void(const Layout&, DirectoryWatch&)> act;
    Records want;                          // must come, in this order
    std::vector<std::string> neverNamed;   // no record may name these
};

TEST_P(WatchTest, ReportsFileChanges) {
    const Scenario scenarios[] = {
        {"create and write",
         nullptr,
         [](const Layout& l, DirectoryWatch&) { Write(l.root + "a.bin"); },
         {{FILE_ACTION_ADDED, "a.bin"}, {FILE_ACTION_MODIFIED, "a.bin"}},
         {}},
        {"rewrite of an existing file",
         [](const Layout& l) { Write(l.root + "old.exe"); },
         [](const Layout& l, DirectoryWatch&) { Write(l.root + "old.exe", "new contents"); },
         {{FILE_ACTION_MODIFIED, "old.exe"}},
         {}},
        {"rename into place",
         [](const Layout& l) { fs::create_directories(l.root + "bin"); },
         [](const Layout& l, DirectoryWatch&) {
             Write(l.root + "bin/.tool.part", "payload");
             fs::rename(l.root + "bin/.tool.part", l.root + "bin/tool");
         },
         {{FILE_ACTION_MODIFIED, "bin/.tool.part"},
          {FILE_ACTION_RENAMED_OLD_NAME, "bin/.tool.part"},
          {FILE_ACTION_RENAMED_NEW_NAME, "bin/tool"}},
         {}},
        {"rename across folders",
         [](const Layout& l) {
             fs::create_directories(l.root + "d1");
             fs::create_directories(l.root + "d2/deeper");
             Write(l.root + "d1/f");
         },
         [](const Layout& l, DirectoryWatch&) { fs::rename(l.root + "d1/f", l.root + "d2/deeper/g"); },
         {{FILE_ACTION_RENAMED_OLD_NAME, "d1/f"}, {FILE_ACTION_RENAMED_NEW_NAME, "d2/deeper/g"}},
         {}},
        {"hard link",
         [](const Layout& l) { Write(l.root + "orig"); },
         [](const Layout& l, DirectoryWatch&) { fs::create_hard_link(l.root + "orig", l.root + "linked.exe"); },
         {{FILE_ACTION_ADDED, "linked.exe"}},
         {}},
        {"file inside brand-new folders",
         nullptr,
         [](const Layout& l, DirectoryWatch&) {
             fs::create_directories(l.root + "n1/n2/n3");
             Write(l.root + "n1/n2/n3/f.exe");
         },
         {{FILE_ACTION_ADDED, "n1/n2/n3/f.exe"}},
         {}},
        {"delete",
         [](const Layout& l) { Write(l.root + "gone"); },
         [](const Layout& l, DirectoryWatch&) { fs::remove(l.root + "gone"); },
         {{FILE_ACTION_REMOVED, "gone"}},
         {}},
        {"folder renamed, then written into",
         [](const Layout& l) { fs::create_directories(l.root + "d/sub"); },
         [](const Layout& l, DirectoryWatch& w) {
             // The watch learns the folder under its old name first.
             Write(l.root + "d/sub/pre");
             CollectUntil(w, {{FILE_ACTION_MODIFIED, "d/sub/pre"}});
             fs::rename(l.root + "d", l.root + "e");
             Records seen;
             w.ReadDirectoryChanges(seen, 300);
             Write(l.root + "e/sub/f");
         },
         {{FILE_ACTION_ADDED, "e/sub/f"}, {FILE_ACTION_MODIFIED, "e/sub/f"}},
         {"d/sub/f"}},
        // Files that were there before the watch began have no record of
        // their own: the folder's rename must name them under the new name.
        {"folder renamed within the tree",
         [](const Layout& l) {
             fs::create_directories(l.root + "old/sub");
             Write(l.root + "old/sub/tool");
         },
         [](const Layout& l, DirectoryWatch&) { fs::rename(l.root + "old", l.root + "new"); },
         {{FILE_ACTION_ADDED, "new/sub/tool"}},
         {}},
        {"folder renamed right after a file was written into it",
         nullptr,
         [](const Layout& l, DirectoryWatch&) {
             fs::create_directories(l.root + "f");
             Write(l.root + "f/tool");
             fs::rename(l.root + "f", l.root + "g");
         },
         {{FILE_ACTION_ADDED, "g/tool"}},
         {}},
        {"grandparent renamed right after a file was written below it",
         [](const Layout& l) { fs::create_directories(l.root + "a/b"); },
         [](const Layout& l, DirectoryWatch&) {
             Write(l.root + "a/b/tool");
             fs::rename(l.root + "a", l.root + "z");
         },
         {{FILE_ACTION_ADDED, "z/b/tool"}},
         {}},
        {"moved in and out",
         [](const Layout& l) {
             fs::create_directories(l.outside + "pkg/lib");
             Write(l.outside + "pkg/lib/x.so");
             Write(l.outside + "single");
             Write(l.root + "leaving");
         },
         [](const Layout& l, DirectoryWatch&) {
             fs::rename(l.outside + "single", l.root + "single");
             fs::rename(l.root + "leaving", l.outside + "leaving");
             fs::rename(l.outside + "pkg", l.root + "pkg");
         },
         {{FILE_ACTION_ADDED, "single"}, {FILE_ACTION_REMOVED, "leaving"}, {FILE_ACTION_ADDED, "pkg/lib/x.so"}},
         {}},
        {"writes beside the root are not reported",
         nullptr,
         [](const Layout& l, DirectoryWatch&) {
             for (int i = 0; i < 50; ++i) Write(l.outside + "junk" + std::to_string(i));
             Write(l.root + "marker");
         },
         {{FILE_ACTION_MODIFIED, "marker"}},
         {"junk"}},
    };
    Run([&](const Layout& base) {
        int i = 0;
        for (const auto& s : scenarios) {
            SCOPED_TRACE(s.name);
            Layout l = base;
            l.root = base.root + "c" + std::to_string(i) + "/";
            l.outside = base.outside + "c" + std::to_string(i++) + "/";
            fs::create_directories(l.root);
            fs::create_directories(l.outside);
            if (s.before) s.before(l);
            auto w = OpenWatch(l);
            if (!w) return;
            s.act(l, *w);
            Records got = CollectUntil(*w, s.want);
            EXPECT_TRUE(IsSubsequence(s.want, got)) << "wanted\n" << Show(s.want) << "got\n" << Show(got);
            for (const auto& name : s.neverNamed) EXPECT_FALSE(Mentions(got, name)) << name << "\n" << Show(got);
            for (const auto& r : got) EXPECT_NE(r.FileName.find_first_of('/'), 0u) << "names are relative";
        }
    });
}

TEST_P(WatchTest, SlowWriteIsModifiedOnlyAfterClose) {
    Run([](const Layout& l) {
        auto w = OpenWatch(l);
        if (!w) return;
        int fd = open((l.root + "slow.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        Records got = CollectUntil(*w, {{FILE_ACTION_ADDED, "slow.bin"}});
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(write(fd, "chunk", 5), 5);
            Records more;
            while (w->ReadDirectoryChanges(more, 50) == WatchStatus::Changes) got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_TRUE(IsSubsequence({{FILE_ACTION_ADDED, "slow.bin"}}, got)) << Show(got);
        EXPECT_FALSE(IsSubsequence({{FILE_ACTION_MODIFIED, "slow.bin"}}, got)) << "modified before close\n" << Show(got);
        close(fd);
        got = CollectUntil(*w, {{FILE_ACTION_MODIFIED, "slow.bin"}});
        EXPECT_TRUE(IsSubsequence({{FILE_ACTION_MODIFIED, "slow.bin"}}, got)) << Show(got);
    });
}

TEST_P(WatchTest, OverflowGivesEmptyBatchAndWatchGoesOn) {
    long limit = 16384;
    if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
    if (limit > 200000) GTEST_SKIP() << "event queue limit " << limit << " too large to flood quickly";
    Run([limit](const Layout& l) {
        fs::create_directories(l.root + "flood");
        auto w = OpenWatch(l);
        if (!w) return;
        for (long i = 0; i < limit + 1000; ++i) Write(l.root + "flood/f" + std::to_string(i), "");
        // Made while events are being lost: must still be watched afterwards.
        fs::create_directories(l.root + "late/dir");
        Records batch;
        if (l.backend == WatchBackend::Fanotify) {
            // Its queue has no limit: nothing of the flood is lost.
            std::set<std::string> closed;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            while (closed.size() < static_cast<std::size_t>(limit + 1000) && std::chrono::steady_clock::now() < end) {
                const WatchStatus got = w->ReadDirectoryChanges(batch, 200);
                ASSERT_NE(got, WatchStatus::Overflow);
                ASSERT_NE(got, WatchStatus::Failed);
                for (const auto& r : batch)
                    if (r.Action == FILE_ACTION_MODIFIED) closed.insert(r.FileName);
            }
            EXPECT_EQ(closed.size(), static_cast<std::size_t>(limit + 1000));
            return;
        }
        WatchStatus st = WatchStatus::Timeout;
        for (int i = 0; i < 20 && st != WatchStatus::Overflow; ++i) {
            st = w->ReadDirectoryChanges(batch, 1000);
            ASSERT_NE(st, WatchStatus::Failed);
        }
        ASSERT_EQ(st, WatchStatus::Overflow);
        EXPECT_TRUE(batch.empty());
        while (w->ReadDirectoryChanges(batch, 100) != WatchStatus::Timeout) {
        }
        Write(l.root + "late/dir/after.exe");
        Records got = CollectUntil(*w, {{FILE_ACTION_MODIFIED, "late/dir/after.exe"}});
        EXPECT_TRUE(IsSubsequence({{FILE_ACTION_MODIFIED, "late/dir/after.exe"}}, got)) << Show(got);
    });
}

TEST_P(WatchTest, StopWakesBlockedReader) {
    Run([](const Layout& l) {
        auto w = OpenWatch(l);
        if (!w) return;
        Records batch;
        EXPECT_EQ(w->ReadDirectoryChanges(batch, 20), WatchStatus::Timeout);
        WatchStatus seen = WatchStatus::Changes;
        std::thread reader([&] {
            Records b;
            seen = w->ReadDirectoryChanges(b, INFINITE);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w->Stop();
        reader.join();
        EXPECT_EQ(seen, WatchStatus::Stopped);
        Write(l.root + "after-stop");
        EXPECT_EQ(w->ReadDirectoryChanges(batch, INFINITE), WatchStatus::Stopped);
    });
}

TEST_P(WatchTest, DoesNotCrossIntoAnotherMount) {
    Run(
        [](const Layout& l) {
            fs::create_directories(l.root + "inner");
            fs::create_directories(l.root + "plain");
            ASSERT_EQ(mount("kvinner", (l.root + "inner").c_str(), "tmpfs", 0, "size=16m"), 0);
            fs::create_directories(l.root + "inner/deep");
            auto w = OpenWatch(l);
            if (!w) return;
            Write(l.root + "inner/x.exe");
            Write(l.root + "inner/deep/y.exe");
            Write(l.root + "plain/marker");
            Records got = CollectUntil(*w, {{FILE_ACTION_MODIFIED, "plain/marker"}});
            EXPECT_TRUE(IsSubsequence({{FILE_ACTION_MODIFIED, "plain/marker"}}, got)) << Show(got);
            EXPECT_FALSE(Mentions(got, "inner")) << Show(got);
        },
        true);
}

INSTANTIATE_TEST_SUITE_P(Backends, WatchTest, ::testing::Values(WatchBackend::Inotify, WatchBackend::Fanotify),
                         [](const auto& info) {
                             return info.param == WatchBackend::Inotify ? std::string("Inotify")
                                                                        : std::string("Fanotify");
                         });

class DirectoryWatchOpenTest : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot_;
    kelvara_test::TempDir tmp_{"kvwatch"};
};

TEST_F(DirectoryWatchOpenTest, BadRootsAreRefused) {
    kelvara_test::WriteFile(tmp_ / "file", "x");
    struct Case {
        std::string root;
        int err;
    } cases[] = {{tmp_ / "missing", ENOENT}, {tmp_ / "file", ENOTDIR}, {"relative/dir", EINVAL}, {"", EINVAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        int err = 0;
        EXPECT_EQ(DirectoryWatch::Open(c.root, WatchBackend::Inotify, &err), nullptr);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(DirectoryWatchOpenTest, RootGivenThroughSymlink) {
    fs::create_directories(tmp_ / "real/sub");
    fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
    auto w = DirectoryWatch::Open(tmp_ / "link/");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->root(), fs::canonical(tmp_.path()).string() + "/real/");
    Write(tmp_ / "link/sub/f");
    Records got = CollectUntil(*w, {{FILE_ACTION_MODIFIED, "sub/f"}});
    EXPECT_TRUE(IsSubsequence({{FILE_ACTION_ADDED, "sub/f"}, {FILE_ACTION_MODIFIED, "sub/f"}}, got)) << Show(got);
}

TEST_F(DirectoryWatchOpenTest, PlainFolderGetsInotifyAndRootRemovalEndsTheWatch) {
    fs::create_directories(tmp_ / "r");
    auto w = DirectoryWatch::Open(tmp_ / "r");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->backend(), WatchBackend::Inotify);
    EXPECT_EQ(w->root(), fs::canonical(tmp_.path()).string() + "/r/");
    fs::remove(tmp_ / "r");
    Records batch;
    WatchStatus st = WatchStatus::Timeout;
    for (int i = 0; i < 50 && st != WatchStatus::Failed; ++i) st = w->ReadDirectoryChanges(batch, 200);
    EXPECT_EQ(st, WatchStatus::Failed);
}

TEST_F(DirectoryWatchOpenTest, MountPointGetsFanotifyWhenRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
    const std::string mnt = tmp_ / "m";
    const int rc = RunOnPrivateTmpfs(mnt, [&] {
        if (!DirectoryWatch::Open(mnt, WatchBackend::Fanotify)) return kChildSkipFanotify;
        auto whole = DirectoryWatch::Open(mnt + "/");
        fs::create_directories(mnt + "/sub");
        auto inner = DirectoryWatch::Open(mnt + "/sub");
        return whole && whole->backend() == WatchBackend::Fanotify && inner &&
                       inner->backend() == WatchBackend::Inotify
                   ? 0
                   : 1;
    });
    if (rc == kChildSkipNamespace || rc == kChildSkipFanotify)
        GTEST_SKIP() << "no private tmpfs with fanotify in this sandbox";
    EXPECT_EQ(rc, 0) << "a whole-filesystem mount point picks fanotify, a folder inside it inotify";
}

// The look after lost records finds every file whose change time is new,
// also in a folder whose own times are old (a file rewritten in place) and
// one whose modification time was kept old (moved in, hard-linked, or
// unpacked with its times); a file that did not change is not named.
TEST_F(DirectoryWatchOpenTest, FilesChangedSinceALossAreFoundByTheirOwnChangeTime) {
    const std::string root = tmp_ / "drive";
    const std::string aside = tmp_ / "aside";
    for (const std::string& d : {root + "/kept", root + "/into", aside}) fs::create_directories(d);
    for (const char* f : {"kept/rewritten", "kept/untouched"}) Write(root + "/" + f, "old");
    for (const char* f : {"moved", "linked"}) Write(aside + "/" + f, "from elsewhere");
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const char* f : {"moved", "linked"}) ASSERT_EQ(utimensat(AT_FDCWD, (aside + "/" + f).c_str(), old, 0), 0);
    auto w = DirectoryWatch::Open(root, WatchBackend::Inotify);
    ASSERT_TRUE(w);
    // The last good pass: after everything above, by the file clock.
    struct stat kept {};
    ASSERT_EQ(stat((root + "/kept").c_str(), &kept), 0);
    const std::string marker = aside + "/marker";
    struct stat mark {};
    for (int i = 0; i < 1000; ++i) {
        Write(marker);
        ASSERT_EQ(stat(marker.c_str(), &mark), 0);
        if (mark.st_ctim.tv_sec > kept.st_ctim.tv_sec ||
            (mark.st_ctim.tv_sec == kept.st_ctim.tv_sec && mark.st_ctim.tv_nsec > kept.st_ctim.tv_nsec))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::int64_t since = std::int64_t{mark.st_ctim.tv_sec} * 1000000000 + mark.st_ctim.tv_nsec;

    Write(root + "/kept/rewritten", "new");  // in place: the folder keeps its times
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/kept/rewritten").c_str(), old, 0), 0);
    ASSERT_EQ(rename((aside + "/moved").c_str(), (root + "/into/moved").c_str()), 0);
    ASSERT_EQ(link((aside + "/linked").c_str(), (root + "/into/linked").c_str()), 0);
    struct stat now {};
    ASSERT_EQ(stat((root + "/kept").c_str(), &now), 0);
    ASSERT_EQ(now.st_mtim.tv_nsec, kept.st_mtim.tv_nsec) << "the folder of the rewritten file changed";

    Records found;
    w->FilesChangedSince(since, found);
    std::set<std::string> names;
    for (const auto& r : found) {
        EXPECT_EQ(r.Action, FILE_ACTION_ADDED) << r.FileName;
        names.insert(r.FileName);
    }
    EXPECT_EQ(names, (std::set<std::string>{"kept/rewritten", "into/moved", "into/linked"})) << Show(found);
}

// fanotify names a file's folder from its handle when the records are read:
// a folder that cannot be named then for want of descriptors is a loss,
// reported as an overflow (so the owner looks again and logs it), never a
// record dropped in silence.
TEST_F(DirectoryWatchOpenTest, AFolderFanotifyCannotNameIsALoss) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
    const std::string root = tmp_ / "drive";
    fs::create_directories(root + "/sub");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto w = DirectoryWatch::Open(root, WatchBackend::Fanotify);
        if (!w) _exit(kChildSkipFanotify);
        Write(root + "/sub/f");
        // No descriptor can be had from here on: the lowest free number is the limit.
        const int lowest = dup(0);
        if (lowest < 0) _exit(2);
        close(lowest);
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
        const rlimit tight{static_cast<rlim_t>(lowest), rl.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0) _exit(4);
        Records batch;
        const WatchStatus st = w->ReadDirectoryChanges(batch, kWaitMs);
        setrlimit(RLIMIT_NOFILE, &rl);
        _exit(st == WatchStatus::Overflow ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kChildSkipFanotify) GTEST_SKIP() << "fanotify not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the read did not report a loss";
}

}  // namespace

// Folders the inotify back-end cannot watch are counted and named for the
// owner's log. Played by an unprivileged user (root may read any folder).
TEST_F(DirectoryWatchOpenTest, UnwatchableFoldersAreCountedAndNamed) {
    const std::string root = tmp_ / "drive";
    for (const char* d : {"open/deeper", "closed/inside", "also-closed"}) fs::create_directories(root + "/" + d);
    const uid_t uid = geteuid() == 0 ? static_cast<uid_t>(60000 + getpid() % 5000) : geteuid();
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
        for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(chown(e.path().c_str(), uid, uid), 0);
        ASSERT_EQ(chown(root.c_str(), uid, uid), 0);
    }
    for (const char* d : {"closed", "also-closed"}) ASSERT_EQ(chmod((root + "/" + d).c_str(), 0), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(10);
        auto watch = DirectoryWatch::Open(root, WatchBackend::Inotify);
        if (!watch) _exit(11);
        auto first = watch->TakeUnwatched();
        std::sort(first.begin(), first.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        if (first.size() != 2 || watch->unwatchedDirectories() != 2) _exit(12);
        if (first[0].path != root + "/also-closed" || first[1].path != root + "/closed") _exit(13);
        if (first[0].error != EACCES || first[1].error != EACCES) _exit(14);
        if (!watch->TakeUnwatched().empty() || watch->unwatchedDirectories() != 2) _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 ids, 11 open, 12 count, 13 paths, 14 errors, 15 taken twice";
    for (const char* d : {"closed", "also-closed"}) chmod((root + "/" + d).c_str(), 0755);
}

namespace {

size_t OpenDescriptors() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

}  // namespace

// Files deeper than the kernel names in one path are reported with their
// whole names: made one folder at a time after the watch is open, written
// again once the deepest folder is watched, and made outside and moved in.
TEST_P(WatchTest, DeepFilesAreNamedWhole) {
    Run([](const Layout& l) {
        auto w = OpenWatch(l);
        if (!w) return;
        const kelvara_test::DeepFolder made(l.root);
        ASSERT_TRUE(made.ok());
        const std::string deep = made.below() + "deep.bin";
        made.Write("deep.bin", "first");
        Records got = CollectUntil(*w, {{FILE_ACTION_ADDED, deep}});
        EXPECT_TRUE(IsSubsequence({{FILE_ACTION_ADDED, deep}}, got)) << Show(got).substr(0, 2000);

        made.Write("deep.bin", "second");
        got = CollectUntil(*w, {{FILE_ACTION_MODIFIED, deep}});
        EXPECT_TRUE(IsSubsequence({{FILE_ACTION_MODIFIED, deep}}, got)) << Show(got).substr(0, 2000);

        const kelvara_test::DeepFolder outside(l.outside, 'm');
        ASSERT_TRUE(outside.ok());
        outside.Write("moved.bin", "bytes");
        const std::string top = outside.below().substr(0, 200);
        fs::rename(l.outside + top, l.root + top);
        const std::string moved = outside.below() + "moved.bin";
        got = CollectUntil(*w, {{FILE_ACTION_ADDED, moved}});
        EXPECT_TRUE(IsSubsequence({{FILE_ACTION_ADDED, moved}}, got)) << Show(got).substr(0, 2000);
    });
}

// Folders removed or moved out leave nothing of the watch behind: the
// descriptors it holds for watched folders go with them.
TEST_P(WatchTest, FoldersThatGoLeaveNoDescriptorBehind) {
    Run([](const Layout& l) {
        auto w = OpenWatch(l);
        if (!w) return;
        const size_t before = OpenDescriptors();
        for (int i = 0; i < 40; ++i) fs::create_directories(l.root + "t/" + std::to_string(i) + "/inner");
        Write(l.root + "t/39/inner/marker");
        // Found by the scan of its new folder, or seen added once that is watched.
        Records got = CollectUntil(*w, {{FILE_ACTION_ADDED, "t/39/inner/marker"}});
        ASSERT_TRUE(IsSubsequence({{FILE_ACTION_ADDED, "t/39/inner/marker"}}, got)) << Show(got);

        for (int i = 0; i < 20; ++i) fs::rename(l.root + "t/" + std::to_string(i), l.outside + std::to_string(i));
        fs::remove_all(l.root + "t");
        Write(l.root + "after");
        got = CollectUntil(*w, {{FILE_ACTION_MODIFIED, "after"}});
        ASSERT_TRUE(IsSubsequence({{FILE_ACTION_MODIFIED, "after"}}, got)) << Show(got);
        EXPECT_EQ(OpenDescriptors(), before);
    });
}

// Each folder the inotify back-end watches holds a descriptor: past the limit
// of open files the rest are counted and named (EMFILE), and the folders it
// did take are still watched.
TEST_F(DirectoryWatchOpenTest, FoldersPastTheDescriptorLimitAreCountedAndNamed) {
    const std::string root = tmp_ / "drive";
    constexpr int kFolders = 64;
    for (int i = 0; i < kFolders; ++i) fs::create_directories(root + "/f" + std::to_string(i));
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const rlimit rl{OpenDescriptors() + 24, OpenDescriptors() + 24};
        if (spare < 0 || setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
        auto watch = DirectoryWatch::Open(root, WatchBackend::Inotify);
        if (!watch) _exit(11);
        const auto unwatched = watch->TakeUnwatched();
        if (unwatched.empty() || unwatched.size() >= kFolders || watch->unwatchedDirectories() != unwatched.size())
            _exit(12);
        std::set<std::string> left;
        for (const auto& u : unwatched) {
            if (u.error != EMFILE || u.path.rfind(root + "/f", 0) != 0) _exit(13);
            left.insert(u.path);
        }
        std::string taken;
        for (int i = 0; i < kFolders && taken.empty(); ++i)
            if (!left.count(root + "/f" + std::to_string(i))) taken = "f" + std::to_string(i) + "/x";
        close(spare);  // room for the write below
        Write(root + "/" + taken);
        const Records got = CollectUntil(*watch, {{FILE_ACTION_MODIFIED, taken}});
        _exit(IsSubsequence({{FILE_ACTION_MODIFIED, taken}}, got) ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 limit, 11 open, 12 count, 13 error or path, 14 watched folder silent";
}

// A folder moved in, then a file written beside it, both waiting for one
// read: the file's own records come ahead of what the moved folder holds.
TEST_P(WatchTest, RecordsOfAReadComeBeforeTheFilesOfAFolderMovedIn) {
    Run([](const Layout& l) {
        fs::create_directories(l.outside + "moved");
        for (int i = 0; i < 50; ++i) Write(l.outside + "moved/f" + std::to_string(i));
        auto w = OpenWatch(l);
        if (!w) return;
        fs::rename(l.outside + "moved", l.root + "moved");
        Write(l.root + "beside.exe");
        const FileNotifyInformation beside{FILE_ACTION_MODIFIED, "beside.exe"};
        const Records got = CollectUntil(*w, {beside});
        ASSERT_TRUE(IsSubsequence({beside}, got)) << Show(got);
        EXPECT_FALSE(Mentions(Records(got.begin(), std::find(got.begin(), got.end(), beside)), "moved/")) << Show(got);
        // The moved folder's files come all the same, behind it.
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(Mentions(got, "moved/f" + std::to_string(i))) << i;
    });
}

// A folder of more files than one piece, made outside before the watch opens.
constexpr int kBigFolderFiles = 3 * static_cast<int>(DirectoryWatch::kWalkPiece);

void MakeBigFolder(const Layout& l) {
    fs::create_directories(l.outside + "big/sub");
    for (int i = 0; i < kBigFolderFiles; ++i) Write(l.outside + "big/f" + std::to_string(i));
    Write(l.outside + "big/sub/s");
}

// The big folder moved in: the first read takes one piece of it and leaves
// its walk waiting.
void MoveInBigFolderAndTakeOnePiece(const Layout& l, DirectoryWatch& w, Records& seen) {
    fs::rename(l.outside + "big", l.root + "big");
    Records batch, walked;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (walked.empty() && std::chrono::steady_clock::now() < end) {
        ASSERT_NE(w.ReadDirectoryChanges(batch, walked, 200, true), WatchStatus::Failed);
        seen.insert(seen.end(), batch.begin(), batch.end());
    }
    ASSERT_FALSE(walked.empty()) << "the moved folder was not walked";
    EXPECT_LE(walked.size(), DirectoryWatch::kWalkPiece);
    seen.insert(seen.end(), walked.begin(), walked.end());
    ASSERT_TRUE(w.walking()) << "the walk ended in one read";
    // Taking no walk, a read waits for changes and leaves the walk as it is.
    EXPECT_EQ(w.ReadDirectoryChanges(batch, walked, 0, false), WatchStatus::Timeout);
    EXPECT_TRUE(walked.empty());
    EXPECT_TRUE(w.walking());
}

// Names of the records in got that are wanted and missing.
std::vector<std::string> Missing(const Records& got, const std::vector<std::string>& names) {
    std::set<std::string> have;
    for (const auto& r : got) have.insert(r.FileName);
    std::vector<std::string> missing;
    for (const auto& n : names)
        if (!have.count(n)) missing.push_back(n);
    return missing;
}

// Reads into all until every name has a record there or time runs out.
void CollectNames(DirectoryWatch& w, const std::vector<std::string>& names, Records& all) {
    Records batch;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!Missing(all, names).empty() && std::chrono::steady_clock::now() < end) {
        if (w.ReadDirectoryChanges(batch, 200) == WatchStatus::Failed) break;
        all.insert(all.end(), batch.begin(), batch.end());
    }
}

// Files made in a big folder while its walk waits between pieces, in the
// part listed and the part not yet listed, are reported like those it held.
TEST_P(WatchTest, FilesMadeInAFolderWhileItsWalkWaitsAreReported) {
    Run([](const Layout& l) {
        MakeBigFolder(l);
        auto w = OpenWatch(l);
        if (!w) return;
        Records got;
        MoveInBigFolderAndTakeOnePiece(l, *w, got);
        std::vector<std::string> want;
        for (int i = 0; i < kBigFolderFiles; ++i) want.push_back("big/f" + std::to_string(i));
        want.push_back("big/sub/s");
        for (int i = 0; i < 300; ++i) {
            Write(l.root + "big/new" + std::to_string(i));
            want.push_back("big/new" + std::to_string(i));
        }
        Write(l.root + "big/sub/new");
        want.push_back("big/sub/new");
        CollectNames(*w, want, got);
        const auto missing = Missing(got, want);
        EXPECT_TRUE(missing.empty()) << missing.size() << " not reported, the first: " << missing.front();
    });
}

// A folder renamed while its walk waits is walked under its new name only:
// what the walk had left is not reported under the name it no longer has.
TEST_P(WatchTest, AFolderRenamedWhileItsWalkWaitsIsNamedAnew) {
    Run([](const Layout& l) {
        MakeBigFolder(l);
        auto w = OpenWatch(l);
        if (!w) return;
        Records before;
        MoveInBigFolderAndTakeOnePiece(l, *w, before);
        fs::rename(l.root + "big", l.root + "renamed");
        std::vector<std::string> want;
        for (int i = 0; i < kBigFolderFiles; ++i) want.push_back("renamed/f" + std::to_string(i));
        want.push_back("renamed/sub/s");
        Records got;
        CollectNames(*w, want, got);
        const auto missing = Missing(got, want);
        EXPECT_TRUE(missing.empty()) << missing.size() << " not reported, the first: " << missing.front();
        const auto stale = std::count_if(got.begin(), got.end(), [](const auto& r) { return r.FileName.rfind("big/", 0) == 0; });
        EXPECT_EQ(stale, 0) << "records under the old name after the rename";
    });
}

// A small folder moved in while a big one is walked is not kept waiting for
// the end of that walk.
TEST_P(WatchTest, ASmallFolderMovedInDuringABigWalkIsNotHeldUpByIt) {
    Run([](const Layout& l) {
        MakeBigFolder(l);
        fs::create_directories(l.outside + "small");
        Write(l.outside + "small/tool");
        auto w = OpenWatch(l);
        if (!w) return;
        Records got;
        MoveInBigFolderAndTakeOnePiece(l, *w, got);
        fs::rename(l.outside + "small", l.root + "small");
        std::vector<std::string> want{"small/tool"};
        for (int i = 0; i < kBigFolderFiles; ++i) want.push_back("big/f" + std::to_string(i));
        CollectNames(*w, want, got);
        const auto missing = Missing(got, want);
        ASSERT_TRUE(missing.empty()) << missing.size() << " not reported, the first: " << missing.front();
        const auto small = std::find(got.begin(), got.end(), FileNotifyInformation{FILE_ACTION_ADDED, "small/tool"});
        EXPECT_TRUE(std::any_of(small, got.end(), [](const auto& r) { return r.FileName.rfind("big/f", 0) == 0; }))
            << "the small folder came after the whole big one";
    });
}
