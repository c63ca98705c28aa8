// brandel as a whole, stand-alone on a demo drive, in one run:
//   - the latency from the close of a new small executable to its quarantine
//     being complete (the original removed after the quarantine file was
//     written and verified), p50 and p95;
//   - bursts of 1,000 and 10,000 new executables, in files per second;
//   - the same bursts with 50,000 files already in the quarantine folder;
//   - the CPU its threads use while nothing happens;
//   - with --sparse: how long a probe executable written beside a 32 GB
//     sparse unlisted executable (hashed, then quarantined aside) takes to
//     be judged, beside the same probe with no big file present;
//   - with --moved: how long a probe executable written just after a folder
//     of 100,000 files is renamed on the drive takes to be judged, and one
//     written a second later while the folder's files are still taken on,
//     beside the same probe with nothing else going on;
//   - with --held: how long a large probe executable (64 MiB, mostly a hole)
//     takes to be judged while another user holds 40 large executables open
//     for writing, beside the same probe alone;
//   - with --links: how long a probe executable written just after an
//     unlisted 32 MiB executable is given 1,000 hard links takes to be
//     judged, beside the same probe alone and beside the same file with
//     one name.
// Each figure is printed beside an anchor measured in the same run: the same
// file work (write, flush, rename, flush the folder, remove the original)
// done directly by this process on the same disk, and a thread that wakes at
// the old fixed loop pace of 200 ms and looks at one file.
//
//   brandel_quarantine_bench [single-drops=40] [already-quarantined=50000]
//   brandel_quarantine_bench --idle     (only the idle figure, thread by thread)
//   brandel_quarantine_bench --sparse [probes=20]
//   brandel_quarantine_bench --moved [probes=10] [files=100000]
//   brandel_quarantine_bench --held [probes=10] [held=40]
//   brandel_quarantine_bench --links [rounds=5] [links=1000]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/Shautil.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void Write(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

std::string Program(const std::string& name) { return std::string("\x7f" "ELF\x02\x01\x01", 7) + "bench " + name + "\n"; }

bool WaitGone(const std::string& path, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (fs::exists(path)) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Run time of each of the process's threads, in seconds, as the scheduler
// counts it in nanoseconds (the tick counts of /proc/<pid>/stat are too coarse
// for idle), by thread id.
std::map<long, double> ThreadCpuSeconds(long pid) {
    std::map<long, double> threads;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) threads[std::atol(task.path().filename().c_str())] = ns / 1e9;
    }
    return threads;
}

// Percent of a core each thread used over `span` (threads in the order they
// started: the main thread first), and all of them together.
struct IdleCpu {
    double total = 0;
    std::vector<double> threads;
};

IdleCpu MeasureIdle(long pid, std::chrono::seconds span) {
    const std::map<long, double> before = ThreadCpuSeconds(pid);
    std::this_thread::sleep_for(span);
    IdleCpu idle;
    for (const auto& [tid, seconds] : ThreadCpuSeconds(pid)) {
        const auto was = before.find(tid);
        const double percent =
            100.0 * (seconds - (was == before.end() ? 0.0 : was->second)) / static_cast<double>(span.count());
        idle.threads.push_back(percent);
        idle.total += percent;
    }
    return idle;
}

void PrintIdle(const IdleCpu& idle, double polledPercent) {
    std::printf("idle, all threads: %.3f%% of a core (anchor: one thread polling a file every 200 ms, %.3f%%)\n",
                idle.total, polledPercent);
    std::printf("idle, thread by thread (main first):");
    for (double t : idle.threads) std::printf(" %.3f%%", t);
    std::printf("\n");
}

// The anchor for bursts: the quarantine's file work done here, one file
// after the other, in files per second.
double DirectFileWorkRate(const fs::path& dir, int n) {
    fs::create_directories(dir / "orig");
    fs::create_directories(dir / "q");
    std::vector<std::string> originals;
    for (int i = 0; i < n; ++i) {
        originals.push_back((dir / "orig" / std::to_string(i)).string());
        Write(originals.back(), Program(originals.back()));
    }
    const int qdir = ::open((dir / "q").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const std::string bytes = Program(originals[static_cast<std::size_t>(i)]);
        const int fd = ::openat(qdir, "part", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) < 0 || ::fsync(fd) != 0) std::abort();
        ::close(fd);
        if (::renameat(qdir, "part", qdir, ("KVMSB_" + std::to_string(i)).c_str()) != 0) std::abort();
        ::fsync(qdir);
        ::unlink(originals[static_cast<std::size_t>(i)].c_str());
    }
    const double rate = n / (Ms(Clock::now() - start) / 1000.0);
    ::close(qdir);
    fs::remove_all(dir);
    return rate;
}

// The anchor for idle CPU: a thread waking every 200 ms to look at a file,
// as a loop paced by its period would.
double PolledIdleCpuPercent(const std::string& file, std::chrono::seconds span) {
    std::atomic<bool> stop{false};
    auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    double used = 0;
    std::thread poller([&] {
        const double before = cpu();
        while (!stop) {
            struct stat st {};
            ::stat(file.c_str(), &st);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        used = cpu() - before;
    });
    std::this_thread::sleep_for(span);
    stop = true;
    poller.join();
    return 100.0 * used / static_cast<double>(span.count());
}

struct Sentry {
    fs::path root, install, drive;
    plat::ChildProcess process;
    int probes = 0;

    bool Start() {
        plat::SpawnOptions opts;
        opts.workingDirectory = install.string();
        process = plat::Spawn({KELVARA_BRANDEL_PATH}, opts);
        if (!process.valid()) return false;
        // Ready once a probe is quarantined (watch started, lists loaded).
        for (int n = 0; n < 60; ++n) {
            const std::string probe = (drive / ("probe-" + std::to_string(probes++))).string();
            Write(probe, Program(probe));
            if (WaitGone(probe, std::chrono::milliseconds(1000))) return true;
        }
        std::fprintf(stderr, "brandel never quarantined a probe\n");
        return false;
    }
    void Stop() {
        process.Kill(SIGTERM);
        process.Wait(60000);
    }
    // Files per second for a burst of n, from the first write to the last
    // original gone.
    double Burst(const std::string& tag, int n) {
        std::vector<std::string> paths;
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            paths.push_back((drive / (tag + "-" + std::to_string(i))).string());
            Write(paths.back(), Program(paths.back()));
        }
        for (const auto& p : paths)
            if (!WaitGone(p, std::chrono::minutes(10))) return 0;
        return n / (Ms(Clock::now() - start) / 1000.0);
    }
    // Milliseconds from the close of each of n probes, one after another, to
    // its quarantine; sorted. Empty when one was not judged within 30 s.
    std::vector<double> ProbeTimes(const std::string& tag, int n) {
        std::vector<double> times;
        for (int i = 0; i < n; ++i) {
            const std::string path = (drive / (tag + "-" + std::to_string(i))).string();
            Write(path, Program(path));
            const auto closed = Clock::now();
            if (!WaitGone(path, std::chrono::seconds(30))) return {};
            times.push_back(Ms(Clock::now() - closed));
        }
        std::sort(times.begin(), times.end());
        return times;
    }
};

double Percentile(const std::vector<double>& sorted, double p) {
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// Probes judged with no big file present (the anchor), then probes written
// right after a 32 GB sparse unlisted executable, while it is hashed and
// quarantined aside.
int SparseFigure(Sentry& s, int probes) {
    const std::vector<double> alone = s.ProbeTimes("alone", probes);
    const std::string sparse = (s.drive / "sparse").string();
    const std::string head = Program(sparse);
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0 || ::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
        ::ftruncate(fd, off_t{32} << 30) != 0)
        std::abort();
    ::close(fd);
    const auto written = Clock::now();
    const std::vector<double> hashing = s.ProbeTimes("beside", probes);
    // Then while its quarantine copy is written.
    auto copying = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(s.root / "Orvane/KVMSB", ec))
            if (e.path().filename().string().rfind(".KVMSB_part_", 0) == 0) return true;
        return false;
    };
    while (!copying() && fs::exists(sparse) && Clock::now() - written < std::chrono::minutes(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double hashedMs = Ms(Clock::now() - written);
    const std::vector<double> copy = copying() ? s.ProbeTimes("during-copy", probes) : std::vector<double>{};
    const bool stillCopying = copying();
    s.Stop();
    if (alone.empty() || hashing.empty()) {
        std::fprintf(stderr, "a probe was not judged within 30 s\n");
        return 1;
    }
    char anchor[160];
    std::snprintf(anchor, sizeof anchor, "(anchor: the same probe with no big file present, p50 %.1f ms, max %.1f ms)",
                  Percentile(alone, 0.5), alone.back());
    std::printf("probe beside a 32 GB sparse executable being hashed, %d probes: p50 %.1f ms, max %.1f ms %s\n",
                probes, Percentile(hashing, 0.5), hashing.back(), anchor);
    if (copy.empty()) {
        std::printf("its quarantine copy was not seen (%.0f ms after it was written)\n", hashedMs);
    } else {
        std::printf("probe beside it while its quarantine copy is written (from %.0f ms on): p50 %.1f ms, "
                    "max %.1f ms%s %s\n",
                    hashedMs, Percentile(copy, 0.5), copy.back(), stillCopying ? "" : " (the copy ended meanwhile)",
                    anchor);
    }
    return 0;
}

// Probes judged with nothing else going on (the anchor), then one probe
// written just after each rename of a folder of `files` files (data, not
// programs) on the drive, the sentry left to settle between the renames.
int MovedFolderFigure(Sentry& s, int probes, int files) {
    const std::vector<double> alone = s.ProbeTimes("alone", probes);
    const fs::path aside = s.root / "aside";
    fs::create_directories(aside / "many");
    for (int i = 0; i < files; ++i) Write((aside / "many" / ("f" + std::to_string(i))).string(), "data\n");
    // Settled once the work journal holds nothing open (it is emptied then)
    // for a second: between two pieces of a walk it is empty for a moment.
    const fs::path journal = s.install / "MSJOURNAL.txt";
    auto settle = [&] {
        const auto end = Clock::now() + std::chrono::minutes(5);
        auto emptySince = Clock::now();
        while (Clock::now() < end && Clock::now() - emptySince < std::chrono::seconds(1)) {
            std::error_code ec;
            if (fs::file_size(journal, ec) > 0 && !ec) emptySince = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return emptySince;
    };
    // Moved onto the drive first, then renamed there.
    fs::path at = aside / "many";
    std::vector<double> during, walking;
    for (int i = 0; i <= probes; ++i) {
        const fs::path next = s.drive / ("many-" + std::to_string(i));
        const auto renamed = Clock::now();
        fs::rename(at, next);
        at = next;
        const std::string path = (s.drive / ("after-rename-" + std::to_string(i))).string();
        Write(path, Program(path));
        const auto closed = Clock::now();
        if (!WaitGone(path, std::chrono::minutes(5))) {
            std::fprintf(stderr, "the probe after rename %d was not judged within 5 minutes\n", i);
            s.Stop();
            return 1;
        }
        const double ms = Ms(Clock::now() - closed);
        // A second probe a second after the rename, while the moved folder's
        // files are still taken on piece by piece.
        std::this_thread::sleep_until(renamed + std::chrono::seconds(1));
        const std::string late = (s.drive / ("during-walk-" + std::to_string(i))).string();
        Write(late, Program(late));
        const auto lateClosed = Clock::now();
        if (!WaitGone(late, std::chrono::minutes(5))) {
            std::fprintf(stderr, "the probe during walk %d was not judged within 5 minutes\n", i);
            s.Stop();
            return 1;
        }
        const double lateMs = Ms(Clock::now() - lateClosed);
        const auto settled = settle();
        std::printf("rename %d: probe judged in %.1f ms, one a second later in %.1f ms; the sentry settled %.0f ms "
                    "after the rename\n",
                    i, ms, lateMs, Ms(settled - renamed));
        // The first move brings the folder in from outside the drive.
        if (i > 0) {
            during.push_back(ms);
            walking.push_back(lateMs);
        }
    }
    s.Stop();
    if (alone.empty()) {
        std::fprintf(stderr, "a probe was not judged within 30 s\n");
        return 1;
    }
    std::sort(during.begin(), during.end());
    std::printf("probe written just after a %d-file folder is renamed, %d renames: p50 %.1f ms, max %.1f ms "
                "(anchor: the same probe alone, p50 %.1f ms, max %.1f ms)\n",
                files, probes, Percentile(during, 0.5), during.back(), Percentile(alone, 0.5), alone.back());
    std::sort(walking.begin(), walking.end());
    std::printf("probe written a second after the rename, while the folder's files are taken on: p50 %.1f ms, "
                "max %.1f ms (same anchor)\n",
                Percentile(walking, 0.5), walking.back());
    return 0;
}

// A large executable (64 MiB and a page, mostly a hole) of `owner` when
// given; its descriptor for writing stays open when `keep`, else -1.
int WriteLarge(const std::string& path, const std::string& head, int owner, bool keep) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0 || ::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
        ::ftruncate(fd, (off_t{64} << 20) + 4096) != 0 ||
        (owner >= 0 && ::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(owner)) != 0))
        std::abort();
    if (keep) return fd;
    ::close(fd);
    return -1;
}

// Large probes judged alone (the anchor), then the same while `held` large
// executables of another user (65534, when run as root) are held open for
// writing from before their first change record on.
int HeldFigure(Sentry& s, int probes, int held) {
    auto probeTimes = [&](const std::string& tag) {
        std::vector<double> times;
        for (int i = 0; i < probes; ++i) {
            const std::string path = (s.drive / (tag + "-" + std::to_string(i))).string();
            WriteLarge(path, Program(path), -1, false);
            const auto closed = Clock::now();
            if (!WaitGone(path, std::chrono::minutes(5))) return std::vector<double>{};
            times.push_back(Ms(Clock::now() - closed));
        }
        std::sort(times.begin(), times.end());
        return times;
    };
    const std::vector<double> alone = probeTimes("large-alone");
    const int owner = ::geteuid() == 0 ? 65534 : -1;
    std::vector<int> fds;
    for (int i = 0; i < held; ++i) {
        const std::string path = (s.drive / ("held-" + std::to_string(i))).string();
        // Held by a second descriptor before the first one's close is seen.
        const int first = WriteLarge(path, Program(path), owner, true);
        fds.push_back(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ::close(first);
    }
    const std::vector<double> beside = probeTimes("large-beside-held");
    for (int fd : fds) ::close(fd);
    s.Stop();
    if (alone.empty() || beside.empty()) {
        std::fprintf(stderr, "a large probe was not judged within 5 minutes\n");
        return 1;
    }
    std::printf("large probe while %d large executables%s are held open for writing, %d probes: p50 %.1f ms, "
                "max %.1f ms (anchor: the same probe alone, p50 %.1f ms, max %.1f ms)\n",
                held, owner >= 0 ? " of another user" : "", probes, Percentile(beside, 0.5), beside.back(),
                Percentile(alone, 0.5), alone.back());
    return 0;
}

// Probes judged alone (the anchor), then in each round an unlisted 32 MiB
// executable written on the drive and given `links` more names, a probe
// written just after the last name, and the round's end once every name is
// gone; as a second anchor, the same rounds with a file of one name.
int HardLinksFigure(Sentry& s, int rounds, int links) {
    const std::vector<double> alone = s.ProbeTimes("alone", 10);
    struct Round {
        double probeMs = 0, allMs = 0;
    };
    int made = 0;
    auto round = [&](int n) -> std::optional<Round> {
        const std::string base = (s.drive / ("linked-" + std::to_string(made))).string();
        Write(base, Program(base) + std::string(std::size_t{32} << 20, static_cast<char>('a' + made % 26)));
        std::vector<std::string> names{base};
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            names.push_back(base + ".link" + std::to_string(i));
            if (::link(base.c_str(), names.back().c_str()) != 0) std::abort();
        }
        const std::string probe = (s.drive / ("beside-links-" + std::to_string(made++))).string();
        Write(probe, Program(probe));
        const auto closed = Clock::now();
        Round r;
        if (!WaitGone(probe, std::chrono::minutes(20))) return std::nullopt;
        r.probeMs = Ms(Clock::now() - closed);
        for (const auto& name : names)
            if (!WaitGone(name, std::chrono::minutes(20))) return std::nullopt;
        r.allMs = Ms(Clock::now() - start);
        return r;
    };
    std::vector<double> beside, allNames, single;
    for (int r = 0; r < rounds; ++r) {
        const auto one = round(0);
        const auto many = round(links);
        if (!one || !many) {
            std::fprintf(stderr, "a file of round %d was not judged within 20 minutes\n", r);
            s.Stop();
            return 1;
        }
        single.push_back(one->probeMs);
        beside.push_back(many->probeMs);
        allNames.push_back(many->allMs);
        std::printf("round %d: probe judged in %.1f ms (%.1f ms beside the file with one name); all %d names of "
                    "the file in %.0f ms\n",
                    r, many->probeMs, one->probeMs, links + 1, many->allMs);
    }
    s.Stop();
    if (alone.empty()) {
        std::fprintf(stderr, "a probe was not judged within 30 s\n");
        return 1;
    }
    for (auto* v : {&beside, &allNames, &single}) std::sort(v->begin(), v->end());
    std::printf("probe written just after a 32 MiB executable is given %d hard links, %d rounds: p50 %.1f ms, "
                "max %.1f ms (anchors: the same probe alone, p50 %.1f ms, max %.1f ms; beside the same file with "
                "one name, p50 %.1f ms, max %.1f ms); all names: p50 %.0f ms\n",
                links, rounds, Percentile(beside, 0.5), beside.back(), Percentile(alone, 0.5), alone.back(),
                Percentile(single, 0.5), single.back(), Percentile(allNames, 0.5));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool idleOnly = argc > 1 && std::string(argv[1]) == "--idle";
    const bool sparseOnly = argc > 1 && std::string(argv[1]) == "--sparse";
    const bool movedOnly = argc > 1 && std::string(argv[1]) == "--moved";
    const bool heldOnly = argc > 1 && std::string(argv[1]) == "--held";
    const bool linksOnly = argc > 1 && std::string(argv[1]) == "--links";
    const int drops =
        argc > 1 && !idleOnly && !sparseOnly && !movedOnly && !heldOnly && !linksOnly ? std::atoi(argv[1]) : 40;
    const long already = argc > 2 ? std::atol(argv[2]) : 50000;
    const fs::path root = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                          ("kvbench-brandel-" + std::to_string(::getpid()));
    Sentry s;
    s.root = root;
    s.install = root / "Orvane/TallowmereAgent";
    s.drive = root / "c";
    fs::create_directories(s.install);
    fs::create_directories(s.drive);
    fs::create_directories(root / "sysroot");
    ::setenv("KELVARA_SYSROOT", (root / "sysroot").c_str(), 1);
    ::setenv("KELVARA_DRIVES", ("C=" + s.drive.string() + ":fixed").c_str(), 1);
    {
        const std::string listed = (root / "listed").string();
        Write(listed, "#!/bin/sh\n");
        std::ofstream(s.install / "agent_whitelist.txt", std::ios::binary)
            << (s.drive / "listed").string() << "|" << FileChecksumText(listed.c_str()) << "|10|2024-01-01 00:00:00.000\r\n";
    }
    const fs::path quarantine = root / "Orvane/KVMSB";
    fs::create_directories(quarantine);
    if (!s.Start()) return 1;
    if (sparseOnly) {
        const int rc = SparseFigure(s, argc > 2 ? std::atoi(argv[2]) : 20);
        fs::remove_all(root);
        return rc;
    }
    if (heldOnly) {
        const int rc = HeldFigure(s, argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 40);
        fs::remove_all(root);
        return rc;
    }
    if (movedOnly) {
        const int rc = MovedFolderFigure(s, argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 100000);
        fs::remove_all(root);
        return rc;
    }
    if (linksOnly) {
        const int rc = HardLinksFigure(s, argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? std::atoi(argv[3]) : 1000);
        fs::remove_all(root);
        return rc;
    }
    const auto idleSpan = std::chrono::seconds(10);
    if (idleOnly) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const IdleCpu idle = MeasureIdle(s.process.pid(), idleSpan);
        const double polledPercent = PolledIdleCpuPercent((s.install / "agent_whitelist.txt").string(), idleSpan);
        s.Stop();
        PrintIdle(idle, polledPercent);
        fs::remove_all(root);
        return 0;
    }

    std::vector<double> latencies;
    for (int i = 0; i < drops; ++i) {
        const std::string path = (s.drive / ("single-" + std::to_string(i))).string();
        Write(path, Program(path));
        const auto closed = Clock::now();
        if (!WaitGone(path, std::chrono::seconds(30))) return 1;
        latencies.push_back(Ms(Clock::now() - closed));
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return Percentile(latencies, p); };
    const double oneFileMs = 1000.0 / DirectFileWorkRate(root / "anchor-one", 40);
    std::printf("close -> quarantine complete, %d single drops: p50 %.1f ms, p95 %.1f ms "
                "(anchor: the file work alone, %.2f ms per file)\n",
                drops, pct(0.50), pct(0.95), oneFileMs);

    double rates[2][2] = {};
    const int bursts[2] = {1000, 10000};
    for (int b = 0; b < 2; ++b) rates[0][b] = s.Burst("burst" + std::to_string(b), bursts[b]);

    // Idle: nothing changes on the drive for a few seconds (after the burst's
    // last records have settled).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const IdleCpu idle = MeasureIdle(s.process.pid(), idleSpan);
    const double polledPercent = PolledIdleCpuPercent((s.install / "agent_whitelist.txt").string(), idleSpan);
    s.Stop();

    // The quarantine folder filled up to `already` files, and a new start.
    long present = 0;
    for (const auto& e : fs::directory_iterator(quarantine)) present += e.is_regular_file() ? 1 : 0;
    for (long n = present; n < already; ++n) Write((quarantine / ("KVMSB_" + std::to_string(n))).string(), "");
    if (!s.Start()) return 1;
    for (int b = 0; b < 2; ++b) rates[1][b] = s.Burst("full" + std::to_string(b), bursts[b]);
    s.Stop();

    for (int b = 0; b < 2; ++b) {
        const double anchor = DirectFileWorkRate(root / "anchor-burst", bursts[b]);
        std::printf("burst of %d new executables: %.0f files/s; with %ld already quarantined: %.0f files/s "
                    "(anchor: the file work alone, %.0f files/s)\n",
                    bursts[b], rates[0][b], std::max(already, present), rates[1][b], anchor);
    }
    PrintIdle(idle, polledPercent);
    fs::remove_all(root);
    return 0;
}
