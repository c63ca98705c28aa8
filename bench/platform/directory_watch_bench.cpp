// Directory watch cost: the watch thread's CPU while unrelated files churn on
// the same filesystem, and the delay from a file's close to its record.
//
//   directory_watch_bench [seconds] [churn writes per second]
//
// As root every back-end runs on a private tmpfs in its own mount namespace
// (fanotify marks the whole filesystem, so it sees every churn write); without
// root only inotify runs, in $TMPDIR.
#include <fcntl.h>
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
#include <string>
#include <thread>
#include <vector>

#include "platform/directory_watch.h"

using namespace plat;
using Clock = std::chrono::steady_clock;

namespace {

// Measures, for one watch back-end at a time, what the watching thread costs in CPU while other
// files are rewritten, and how long a closed file takes to turn up as a record. RunOne uses three
// threads: one drains the watch, one writes the churn, and the calling thread drops a numbered
// probe file about every 10 ms. The number in a probe's name ties its close time to its delivery
// time. RunBackend does this with the churn outside and then inside the watched tree, and main
// chooses the back-ends by privilege.
struct Result {
    double cpuPercent = 0;
    double churnRate = 0;
    size_t records = 0;
    size_t probes = 0;
    size_t lost = 0;
    double p50us = 0, p95us = 0, maxus = 0;
};

// Counts only the calling thread's CPU, so the watcher has to call it itself, at its start and at
// its end.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Writes 64 bytes; returns the time taken just before the close, which is
// when the kernel queues the close-after-write event.
Clock::time_point WriteSmall(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // No file means no record, so a probe that fails here ends up among the lost.
    if (fd < 0) return Clock::now();
    static const char bytes[64] = "churn";
    ssize_t n = write(fd, bytes, sizeof bytes);
    (void)n;
    auto t = Clock::now();
    close(fd);
    return t;
}

// churnDir: where the churn writes go (inside or beside the watched root).
Result RunOne(const std::string& root, const std::string& churnDir, WatchBackend backend, double seconds,
              int rate) {
    Result res;
    int err = 0;
    auto w = DirectoryWatch::Open(root, backend, &err);
    if (!w) {
        std::fprintf(stderr, "open failed: %s\n", std::strerror(err));
        // The result stays all zeros, and Report still prints a row for it.
        return res;
    }
    // One probe per 10 ms pause is at most about 100 a second, plus a few spare: 5 seconds give
    // 510 slots. The vectors are sized once, so both threads can index them without a
    // reallocation.
    const size_t maxProbes = static_cast<size_t>(seconds * 100) + 10;
    std::vector<Clock::time_point> closed(maxProbes), delivered(maxProbes);
    std::vector<std::atomic<bool>> got(maxProbes);
    std::atomic<size_t> records{0};
    double cpu = 0;

    std::thread watcher([&] {
        const double c0 = ThreadCpuSeconds();
        std::vector<FileNotifyInformation> batch;
        for (;;) {
            WatchStatus st = w->ReadDirectoryChanges(batch, INFINITE);
            if (st == WatchStatus::Stopped || st == WatchStatus::Failed) break;
            // Taken once per batch and before the names are parsed, so parsing does not count as
            // delay and records of one batch share a delivery time.
            const auto now = Clock::now();
            records += batch.size();
            for (const auto& r : batch) {
                // A record of another kind, such as the file's creation, could come before the
                // close and make the delay too short. The name must begin with "probe-", which
                // drops the churn files.
                if (r.Action != FILE_ACTION_MODIFIED || r.FileName.rfind("probe-", 0) != 0) continue;
                size_t n = std::strtoul(r.FileName.c_str() + 6, nullptr, 10);
                // exchange returns the old flag, so only a probe's first record sets its time and
                // repeats change nothing.
                if (n < maxProbes && !got[n].exchange(true)) delivered[n] = now;
            }
        }
        cpu = ThreadCpuSeconds() - c0;
    });

    std::atomic<bool> run{true};
    std::atomic<long> churned{0};
    std::thread churn([&] {
        auto next = Clock::now();
        long i = 0;
        while (run) {
            // Integer division sets the writes per millisecond: 10000 gives 10, 2500 gives 2, and
            // below 1000 there are none. The 200 names are reused, so the folder stops growing.
            for (int k = 0; k < rate / 1000; ++k) WriteSmall(churnDir + "c" + std::to_string(i++ % 200));
            // Steps from the previous deadline, not from now, so a late wake-up is made up by
            // shorter sleeps afterwards.
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
        churned = i;
    });

    const auto start = Clock::now();
    size_t probes = 0;
    while (Clock::now() - start < std::chrono::duration<double>(seconds) && probes < maxProbes) {
        closed[probes] = WriteSmall(root + "probe-" + std::to_string(probes));
        ++probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    run = false;
    churn.join();
    // Gives records still on their way time to arrive; stopping the watch at once would count late
    // probes as lost. The watcher is joined before its plain variables cpu and delivered are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    w->Stop();
    watcher.join();

    std::vector<double> lat;
    for (size_t i = 0; i < probes; ++i) {
        if (got[i]) lat.push_back(std::chrono::duration<double, std::micro>(delivered[i] - closed[i]).count());
    }
    std::sort(lat.begin(), lat.end());
    // 100 means one core kept fully busy.
    res.cpuPercent = 100.0 * cpu / wall;
    res.churnRate = churned / wall;
    res.records = records;
    res.probes = probes;
    res.lost = probes - lat.size();
    if (!lat.empty()) {
        // lat is sorted, so percentiles are plain indexes: with 500 samples p50 is element 250 and
        // p95 element 475.
        res.p50us = lat[lat.size() / 2];
        res.p95us = lat[std::min(lat.size() - 1, lat.size() * 95 / 100)];
        res.maxus = lat.back();
    }
    return res;
}

void Report(const char* backend, const char* where, const Result& r) {
    std::printf("%-9s churn %-7s %8.0f writes/s  watch thread CPU %6.2f%%  records %8zu  "
                "close->record p50 %7.0f us  p95 %7.0f us  max %7.0f us  lost %zu/%zu\n",
                backend, where, r.churnRate, r.cpuPercent, r.records, r.p50us, r.p95us, r.maxus, r.lost, r.probes);
    // The child in main leaves through _exit, which does not flush stdio, so rows buffered for a
    // pipe or file would be lost without this.
    std::fflush(stdout);
}

// Each run gets fresh folders, so every probe is a new file.
void RunBackend(const std::string& base, WatchBackend backend, const char* name, double seconds, int rate) {
    const std::string dir = base + "/" + name;
    // Parents come before their children because mkdir makes one level at a time.
    for (const char* sub : {"", "/beside", "/beside/watched", "/beside/churn", "/inside", "/inside/watched",
                            "/inside/watched/logs"}) {
        mkdir((dir + sub).c_str(), 0755);
    }
    // The folders need their trailing slash: file names are appended to them as plain text.
    Report(name, "beside", RunOne(dir + "/beside/watched/", dir + "/beside/churn/", backend, seconds, rate));
    Report(name, "inside", RunOne(dir + "/inside/watched/", dir + "/inside/watched/logs/", backend, seconds, rate));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 10000;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvwbench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;

    if (geteuid() != 0) {
        std::printf("not root: inotify only, in %s\n", tmpl.c_str());
        RunBackend(tmpl, WatchBackend::Inotify, "inotify", seconds, rate);
        std::string cmd = "rm -rf -- '" + tmpl + "'";
        return std::system(cmd.c_str()) == 0 ? 0 : 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The mount tree is made private before the tmpfs is mounted; with shared propagation the
        // mount would also appear outside this namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kvbench", tmpl.c_str(), "tmpfs", 0, "size=512m") != 0) {
            std::perror("private tmpfs");
            _exit(1);
        }
        RunBackend(tmpl, WatchBackend::Inotify, "inotify", seconds, rate);
        RunBackend(tmpl, WatchBackend::Fanotify, "fanotify", seconds, rate);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The tmpfs was mounted only in the child's namespace and goes away with it, so the parent has
    // just an empty folder to remove.
    rmdir(tmpl.c_str());
    // Passes on the child's exit code, or 1 if a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
