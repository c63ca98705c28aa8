// The sentry's watch-to-queue path under load: the watch thread's CPU while
// unrelated files churn on the same filesystem, and the delay from a new
// program's close to its entry in the checksum wait queue (and on to its
// stable result), with the main loop turning every 200 ms as brandel's does.
//
//   zezizav_watch_bench [seconds] [churn writes per second]
//
// As root every run uses a private tmpfs in its own mount namespace (fanotify
// marks the whole filesystem, so it sees every churn write); without root
// only inotify runs, in $TMPDIR. Each run is a child process of its own.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/new_files.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kMaxProbes = 10000;

// Returns the moment just before close(). The close can wake the watcher before this thread runs
// again, so a time taken after it could be later than the queue entry it is compared with.
Clock::time_point WriteSmall(const std::string& path, const char* bytes, size_t n) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return Clock::now();
    ssize_t w = ::write(fd, bytes, n);
    (void)w;
    const auto t = Clock::now();
    ::close(fd);
    return t;
}

double ThreadCpuSeconds(pthread_t t) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Turns ".../drive/probe-12" into 12. Other names, such as the churn files, and numbers outside
// the time vectors give -1, which the hooks skip.
int ProbeNumber(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    if (name.rfind("probe-", 0) != 0) return -1;
    const int n = std::atoi(name.c_str() + 6);
    return n >= 0 && n < kMaxProbes ? n : -1;
}

struct Stats {
    double p50 = 0, p95 = 0, max = 0;
    size_t n = 0;
};

// A time still at its default means that the probe never arrived; it is left out, and n shows how
// many did. With 50 values the p50 is ms[25] and the p95 ms[47], from 50 * 95 / 100 rounded down.
Stats Latencies(const std::vector<Clock::time_point>& from, const std::vector<Clock::time_point>& to, size_t count) {
    std::vector<double> ms;
    for (size_t i = 0; i < count; ++i)
        if (to[i] != Clock::time_point{}) ms.push_back(std::chrono::duration<double, std::milli>(to[i] - from[i]).count());
    std::sort(ms.begin(), ms.end());
    Stats s;
    s.n = ms.size();
    if (!ms.empty()) {
        s.p50 = ms[ms.size() / 2];
        s.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
        s.max = ms.back();
    }
    return s;
}

// Runs one backend with one churn place and prints a line of results. Returns 0 when all probes
// reached the queue, 1 when set-up failed and 2 when some were missing. It changes the environment
// and the working directory, so it needs a process of its own.
int RunOne(const std::string& dir, plat::WatchBackend backend, const char* name, bool churnInside, double seconds,
           int rate) {
    const std::string drive = dir + "/drive/";
    const std::string churnDir = churnInside ? drive + "logs/" : dir + "/churn/";
    for (const std::string& d : {dir + "/sys", dir + "/Orvane/TallowmereAgent", drive, churnDir}) fs::create_directories(d);
    ::setenv("KELVARA_SYSROOT", (dir + "/sys").c_str(), 1);
    // The probes are opened beneath a drive of the table, as brandel opens them.
    ::setenv("KELVARA_DRIVES", ("C=" + drive + ":fixed").c_str(), 1);
    if (::chdir((dir + "/Orvane/TallowmereAgent").c_str()) != 0) return 1;
    const auto config = kelvara::zezizav::SetGlobalFilePaths();
    if (!config) {
        std::fprintf(stderr, "sentry set-up failed\n");
        return 1;
    }
    kelvara::zezizav::SentryContext ctx(*config);
    if (!ctx.mainInterface.Open()) {
        std::fprintf(stderr, "sentry set-up failed\n");
        return 1;
    }
    // KELVARA_DRIVES names one drive, so any other count is a failed set-up.
    if (GetWindowsDriveInfo(ctx.drives.table) != 1) {
        std::fprintf(stderr, "drive table set-up failed\n");
        return 1;
    }
    ctx.lists.whiteLoaded = 1;

    std::vector<Clock::time_point> closed(kMaxProbes), queued(kMaxProbes), stable(kMaxProbes);
    // Guards queued and stable, which the hooks fill while this thread writes probes; closed
    // belongs to this thread alone.
    std::mutex mu;
    ChecksumThreadHooks hooks;
    // The first sighting counts: a path that comes again keeps its earlier time. The hooks hold
    // references to these locals, so the checksum thread has to be stopped before RunOne returns.
    hooks.received = [&](const kelvara::lists::MainRecord& r) {
        const int n = ProbeNumber(r.path);
        std::lock_guard<std::mutex> lock(mu);
        if (n >= 0 && queued[static_cast<size_t>(n)] == Clock::time_point{}) queued[static_cast<size_t>(n)] = Clock::now();
    };
    hooks.handedOver = [&](const kelvara::lists::StableFile& f) {
        const int n = ProbeNumber(f.path);
        std::lock_guard<std::mutex> lock(mu);
        if (n >= 0 && stable[static_cast<size_t>(n)] == Clock::time_point{}) stable[static_cast<size_t>(n)] = Clock::now();
    };
    if (!ctx.checksumThread.Start(ctx.checksumThread.QueueConfig(), hooks)) return 1;

    // The bench's own thread, so its CPU time can be read.
    std::atomic<int>& watchRuns = ctx.drives.threads[0].runFlag();
    watchRuns = 1;
    ctx.drives.started = 1;
    std::thread watcher([&] { DirectoryWatchThreadFunc(ctx.watch, 0, drive, backend); });
    // A run flag that is no longer 1 means that the watch gave up, so it ends this wait and is
    // tested again after the pause.
    while (watchRuns == 1 && fs::exists(drive + "kv_myfile.txt"))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (watchRuns != 1) {
        std::fprintf(stderr, "%s: watch did not start\n", name);
        watcher.join();
        return 1;
    }

    std::atomic<bool> run{true};
    // The stable files taken are dropped at the end of the turn. An entry that just misses a turn
    // waits about 200 ms for the next, and the latencies include that.
    std::thread mainLoop([&] {
        while (run) {
            ctx.newFiles.FromWatchCache();
            ctx.newFiles.FromWatch();
            ctx.newFiles.RetryFileErrors();
            std::vector<kelvara::lists::StableFile> taken;
            ctx.checksumThread.TakeStableFiles(taken);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::atomic<bool> churning{true};
    std::atomic<long> churned{0};
    std::thread churn([&] {
        static const char text[64] = "unrelated churn, not a program";
        // Deadlines are counted from the start, not from the last burst, so a late burst is caught
        // up and the mean rate holds.
        auto next = Clock::now();
        long i = 0;
        while (churning) {
            // A rate of 10000 gives 10 writes per millisecond; the division drops the rest, so
            // 1500 gives 1 and below 1000 there is no churn. Names repeat after 200, so the
            // directory stays small.
            for (int k = 0; k < rate / 1000; ++k) WriteSmall(churnDir + "c" + std::to_string(i++ % 200), text, sizeof text);
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
        churned = i;
    });

    // First reading after the watch has started, so its set-up is not charged to the run.
    const double cpu0 = ThreadCpuSeconds(watcher.native_handle());
    const auto start = Clock::now();
    size_t probes = 0;
    // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
    std::string elf("\x7f" "ELF\x02\x01\x01", 7);
    elf.resize(64, 'p');
    while (Clock::now() - start < std::chrono::duration<double>(seconds) && probes < kMaxProbes) {
        closed[probes] = WriteSmall(drive + "probe-" + std::to_string(probes), elf.data(), elf.size());
        ++probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Churn is joined before the clocks are read: churned is final only then, and wall and CPU
    // time both leave out the wait for the last probes.
    churning = false;
    churn.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ThreadCpuSeconds(watcher.native_handle()) - cpu0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let the last probes through

    // Stops from the source onwards. The watcher goes first, then the main loop, which still calls
    // into the checksum thread, then that thread, and last the interface.
    watchRuns = 0;
    StopDriveWatchThreads(ctx.drives);
    watcher.join();
    run = false;
    mainLoop.join();
    ctx.checksumThread.Stop();
    ctx.mainInterface.Close();

    std::lock_guard<std::mutex> lock(mu);
    const Stats q = Latencies(closed, queued, probes);
    const Stats s = Latencies(closed, stable, probes);
    // The write rate is what was achieved, not what was asked for, and 100% CPU is one full core.
    std::printf("%-9s churn %-6s %7.0f writes/s  watch thread CPU %6.2f%%  close->queue entry p50 %6.1f ms  "
                "p95 %6.1f ms  max %6.1f ms  close->stable p50 %6.1f ms  p95 %6.1f ms  probes %zu/%zu\n",
                name, churnInside ? "inside" : "beside", churned / wall, 100.0 * cpu / wall, q.p50, q.p95, q.max,
                s.p50, s.p95, q.n, probes);
    std::fflush(stdout);
    return q.n == probes ? 0 : 2;
}

// Each run in a child of its own: fresh sentry state and objects.
int RunChild(const std::string& base, plat::WatchBackend backend, const char* name, bool inside, double seconds,
             int rate) {
    static int n = 0;
    const std::string dir = base + "/run" + std::to_string(n++);
    const pid_t pid = fork();
    // _exit drops buffered output, so RunOne has to flush stdout itself.
    if (pid == 0) _exit(RunOne(dir, backend, name, inside, seconds, rate));
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal counts as 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int RunAll(const std::string& base, bool fanotify, double seconds, int rate) {
    int rc = 0;
    for (bool inside : {false, true}) {
        // The codes are OR-ed and later runs go on after a failure, so 3 means that both kinds, 1
        // and 2, occurred.
        rc |= RunChild(base, plat::WatchBackend::Inotify, "inotify", inside, seconds, rate);
        if (fanotify) rc |= RunChild(base, plat::WatchBackend::Fanotify, "fanotify", inside, seconds, rate);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 10000;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvswbench-XXXXXX";
    if (!mkdtemp(base.data())) return 1;
    int rc = 0;
    if (geteuid() != 0) {
        std::printf("not root: inotify only, in %s\n", base.c_str());
        rc = RunAll(base, false, seconds, rate);
    } else {
        // The namespace change is kept to a child, so the parent stays in its own mounts and can
        // remove the directory once the tmpfs has gone with its last process.
        const pid_t pid = fork();
        if (pid == 0) {
            // The mounts are made private first; otherwise the tmpfs could propagate out of the
            // new namespace.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("kvbench", base.c_str(), "tmpfs", 0, "size=512m") != 0) {
                std::perror("private tmpfs");
                _exit(1);
            }
            _exit(RunAll(base, true, seconds, rate));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return rc;
}
