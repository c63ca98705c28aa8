// brandelgate with the real spawnmon service, as root on a private machine
// root, judging only programs in its temporary folder (KELVARA_BLOCK_SCOPE).
// The anchor is a plain proc-connector listener in this process that kills
// every program started from a folder of its own (outside the scope), timed
// in the same run:
// - exec-to-kill latency (p50, p99) of a program seen before, beside the
//   listener's; and of 16 KB, 1 MB and 50 MB programs, first run (new bytes
//   each time) and cached (a file older than the checksum cache's settle
//   time, run once before);
// - exec-to-decision p50 (the same runs: the exec gate refuses the program
//   before it runs, the listener kills it once started), beside the listener;
// - the same probe's exec-to-kill while a 64 GB sparse image is judged,
//   beside the probe alone;
// - of programs that run 5, 20 and 100 ms, started 1,000 at once, how many
//   finish, beside the listener; and of 1,000 unlisted programs started at
//   once whose first act is to create a file, how many ran any code;
// - CPU time per judged start (spawnmon and brandelgate) in a flood of
//   unlisted execs, beside the listener's per start;
// - idle CPU of spawnmon and brandelgate over 10 s, beside a thread that
//   looks at one file every 200 ms.
// Usage: blocker_enforcement_bench [runs]
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_measure.h"
#include "bench/common/bench_root.h"
#include "driver/proc_connector.h"
#include "platform/proc_stat.h"
#include "platform/process.h"
#include "support/Shautil.h"

namespace {

namespace fs = std::filesystem;
using kelvara_bench::Clock;
using kelvara_bench::CpuSeconds;
using kelvara_bench::Percentile;

std::string g_sleeper;  // bytes of the small program

// A program of at least `size` bytes (padding after the image), unique by tag.
std::string MakeProgram(const std::string& path, std::size_t size, const std::string& tag) {
    std::string bytes = g_sleeper + "\ntag " + tag + "\n";
    if (bytes.size() < size) bytes.resize(size, '\0');
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Microseconds from start to reaping, and the signal that ended it.
std::pair<double, int> Lifetime(const std::string& program, const std::string& ms) {
    const auto t0 = Clock::now();
    plat::ChildProcess p = plat::Spawn({program, ms});
    p.Wait(60000);
    return {std::chrono::duration<double, std::micro>(Clock::now() - t0).count(), p.termSignal()};
}


// The anchor: kills every program started from `folder`, as soon as the
// proc connector tells of its exec.
class PlainListener {
public:
    explicit PlainListener(std::string folder) : folder_(std::move(folder)) {}
    bool Start() {
        std::string why;
        if (!connector_.Open(why)) {
            std::fprintf(stderr, "proc connector: %s\n", why.c_str());
            return false;
        }
        spawnmon::SourceCallbacks callbacks;
        callbacks.event = [this](std::uint32_t, std::uint32_t pid, bool create) {
            if (tid_.load() == 0) tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            if (!create) return;
            ++starts_;
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) return;
            if (plat::ProcessImagePath(static_cast<pid_t>(pid)).starts_with(folder_))
                ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            ::close(pidfd);
        };
        return connector_.Start(callbacks) == spawnmon::SourceStart::Started;
    }
    void Stop() { connector_.Stop(); }
    // Program starts it saw so far, anywhere on the machine.
    std::uint64_t Starts() const { return starts_.load(); }
    // CPU seconds of its thread so far (0 before its first event).
    double Cpu() const {
        const pid_t tid = tid_.load();
        return tid ? CpuSeconds(std::to_string(::getpid()) + "/task/" + std::to_string(tid)) : 0;
    }

private:
    std::string folder_;
    spawnmon::ProcConnector connector_;
    std::atomic<pid_t> tid_{0};
    std::atomic<std::uint64_t> starts_{0};
};

// Exec-to-kill times of the runs of `program` that were killed.
std::vector<double> KillTimes(const std::string& program, int runs) {
    std::vector<double> killed;
    for (int i = 0; i < runs; ++i) {
        const auto r = Lifetime(program, "5000");
        if (r.second == SIGKILL) killed.push_back(r.first);
    }
    return killed;
}

// The probe's exec-to-kill while the Blocker judges an unlisted 64 GB sparse
// image (held stopped meanwhile), beside the probe alone.
void ProbeBesideHugeImage(const std::string& programs, const std::string& probe, int runs) {
    const std::vector<double> alone = KillTimes(probe, runs);
    const std::string huge = MakeProgram(programs + "huge", 0, "huge");
    if (::truncate(huge.c_str(), off_t{64} << 30) != 0) return;
    // Through a shell that execs it: this process waits for no exec.
    plat::ChildProcess hugeRun = plat::Spawn({"/bin/sh", "-c", "exec \"$0\" 600000", huge});
    const auto t0 = Clock::now();
    const auto held = [&] {
        plat::ProcStat st;
        if (plat::ReadProcStat(hugeRun.pid(), st) && st.state == 'T') return true;
        // Waiting in its exec for the verdict.
        std::ifstream call("/proc/" + std::to_string(hugeRun.pid()) + "/syscall");
        std::string number;
        return call >> number && number == "59";
    };
    while (!held() && hugeRun.Wait(0) != plat::WAIT_OBJECT_0 && Clock::now() - t0 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double heldAfter = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const bool wasHeld = held();
    const std::vector<double> meanwhile = KillTimes(probe, runs);
    const bool stillJudged = hugeRun.Wait(0) != plat::WAIT_OBJECT_0;
    std::printf("exec-to-kill while a 64 GB sparse image is judged (%s after %.0f ms, %s after the probes): p50 %.0f us "
                "p99 %.0f us (%zu of %d killed); the probe alone p50 %.0f us p99 %.0f us\n",
                wasHeld ? "held" : "not held", heldAfter, stillJudged ? "still judged" : "judged",
                Percentile(meanwhile, 0.5), Percentile(meanwhile, 0.99), meanwhile.size(), runs,
                Percentile(alone, 0.5), Percentile(alone, 0.99));
    hugeRun.Kill(SIGKILL);
    hugeRun.Wait(20000);
    fs::remove(huge);
}

// How many of `count` runs of `program` started at once ended on their own.
int FinishedOfBurst(const std::string& program, int count, const std::string& ms) {
    std::vector<plat::ChildProcess> all;
    for (int i = 0; i < count; ++i) all.push_back(plat::Spawn({program, ms}));
    int finished = 0;
    for (auto& p : all) {
        p.Wait(60000);
        if (p.termSignal() == 0) ++finished;
    }
    return finished;
}

// Of `count` runs of `program` started at once, how many ran any code: each
// is told to create a file of its own in `marks` as its first act.
int RanOfBurst(const std::string& program, int count, const std::string& marks) {
    fs::remove_all(marks);
    fs::create_directories(marks);
    std::vector<plat::ChildProcess> all;
    for (int i = 0; i < count; ++i) all.push_back(plat::Spawn({program, "100", marks + "/" + std::to_string(i)}));
    for (auto& p : all) p.Wait(60000);
    const auto ran = std::distance(fs::directory_iterator(marks), fs::directory_iterator());
    fs::remove_all(marks);
    return static_cast<int>(ran);
}

// Starts `count` runs of `program`, 50 at a time, each awaited.
void Flood(const std::string& program, int count) {
    for (int done = 0; done < count; done += 50) FinishedOfBurst(program, std::min(50, count - done), "5000");
}

// CPU time per judged start of spawnmon and brandelgate, each, in a flood of
// unlisted execs, beside the listener's per start in a flood of its own.
void CpuPerJudgedStart(pid_t daemon, pid_t blocker, const PlainListener& listener, const std::string& unlisted,
                       const std::string& anchorProgram) {
    constexpr int kFlood = 5000;
    const double d0 = daemon ? CpuSeconds(daemon) : 0, b0 = CpuSeconds(blocker);
    Flood(unlisted, kFlood);
    const double perDaemon = ((daemon ? CpuSeconds(daemon) : 0) - d0) / kFlood * 1e6;
    const double perBlocker = (CpuSeconds(blocker) - b0) / kFlood * 1e6;
    const double l0 = listener.Cpu();
    Flood(anchorProgram, kFlood);
    const double perListened = (listener.Cpu() - l0) / kFlood * 1e6;
    std::printf("CPU per judged start in a flood of %d unlisted execs: %.1f us (spawnmon %.1f us and brandelgate "
                "%.1f us); the listener: %.1f us per start (%.1fx)\n",
                kFlood, perDaemon + perBlocker, perDaemon, perBlocker, perListened,
                (perDaemon + perBlocker) / perListened);
}

// The Blocker's checksum cache keeps no file changed within its settle time
// (1 s): a cached run is of a file older than that.
constexpr auto kAged = std::chrono::milliseconds(1500);

// Exec-to-kill of 16 KB, 1 MB and 50 MB unlisted programs: new bytes each
// run, and one aged file run again and again (after one run that reads it).
void KillTimesBySize(const std::string& programs, int runs) {
    int n = 0;
    const auto fresh = [&](const char* prefix, std::size_t size) {
        const std::string tag = std::to_string(++n);
        return MakeProgram(programs + prefix + tag, size, tag);
    };
    for (const auto& [label, size] : {std::pair<const char*, std::size_t>{"16 KB", 16 << 10}, {"1 MB", 1 << 20},
                                      {"50 MB", 50u << 20}}) {
        for (bool cached : {false, true}) {
            std::vector<double> killed;
            int escaped = 0;
            const std::string same = fresh("same", size);
            if (cached) {
                std::this_thread::sleep_for(kAged);
                Lifetime(same, "5000");
            }
            const int count = size > (1u << 20) ? std::max(5, runs / 10) : runs;
            for (int i = 0; i < count; ++i) {
                const std::string program = cached ? same : fresh("fresh", size);
                const auto r = Lifetime(program, "5000");
                if (r.second == SIGKILL) killed.push_back(r.first);
                else ++escaped;
                if (!cached) fs::remove(program);
            }
            std::printf("exec-to-kill %-6s %-9s p50 %8.0f us  p99 %8.0f us  (%d runs, %d escaped)\n", label,
                        cached ? "cached" : "first run", Percentile(killed, 0.5), Percentile(killed, 0.99), count,
                        escaped);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 100;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "blocker_enforcement_bench needs root (the process notification daemon)\n");
        return 1;
    }
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    {
        std::ifstream in(here / "blocker_bench_sleeper", std::ios::binary);
        g_sleeper.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (g_sleeper.empty()) return 1;
    const kelvara_bench::BenchRoot bench = kelvara_bench::MakeBenchRoot("enforcement");
    const std::string root = bench.root.string();
    const std::string install = bench.install.string() + "/";
    const std::string programs = root + "/programs/";
    fs::create_directories(programs);
    for (const char* p : {"brandelgate", "spawnmon"}) fs::copy_file(here.parent_path() / "bin" / p, install + p);
    const std::string listed = MakeProgram(programs + "listed", 0, "listed");
    std::ofstream(install + "agent_whitelist.txt")
        << listed << "|" << FileChecksumText(listed.c_str()) << "|1|2026-01-01 00:00:00.000\r\n";

    plat::SpawnOptions o;
    o.workingDirectory = install;
    o.environment = {"KELVARA_BLOCK_SCOPE=" + root};
    plat::ChildProcess blocker = plat::Spawn({install + "brandelgate"}, o);
    const std::string probe = MakeProgram(programs + "probe", 0, "probe");
    bool enforcing = false;
    for (int i = 0; i < 60 && !enforcing; ++i) enforcing = Lifetime(probe, "1000").second == SIGKILL;
    if (!enforcing) {
        std::fprintf(stderr, "brandelgate never started blocking\n");
        blocker.Kill(SIGTERM);
        blocker.Wait(20000);
        fs::remove_all(root);
        return 1;
    }

    std::vector<double> listedRuns;
    for (int i = 0; i < runs; ++i) listedRuns.push_back(Lifetime(listed, "0").first);
    std::printf("a listed program starts and exits in %.0f us (p50), %.0f us (p99)\n",
                Percentile(listedRuns, 0.5), Percentile(listedRuns, 0.99));

    // The listener's own folder lies outside the scope: the Blocker leaves it alone.
    const std::string anchorDir = root + "-anchor/";
    fs::create_directories(anchorDir);
    const std::string anchorProgram = MakeProgram(anchorDir + "anchor", 0, "anchor");
    const std::string unlisted = MakeProgram(programs + "unlisted", 0, "unlisted");
    PlainListener listener(anchorDir);
    if (!listener.Start()) return 1;
    const std::vector<double> anchorKills = KillTimes(anchorProgram, runs), blockerKills = KillTimes(unlisted, runs);
    std::printf("exec-to-kill, program seen before: brandelgate p50 %.0f us p99 %.0f us; plain proc-connector "
                "listener p50 %.0f us p99 %.0f us (p50 %.1fx)\n",
                Percentile(blockerKills, 0.5), Percentile(blockerKills, 0.99), Percentile(anchorKills, 0.5),
                Percentile(anchorKills, 0.99), Percentile(blockerKills, 0.5) / Percentile(anchorKills, 0.5));
    std::printf("exec-to-decision p50 (start to the end of the refused or killed process): brandelgate's exec gate "
                "%.0f us; the listener %.0f us (%.1fx)\n",
                Percentile(blockerKills, 0.5), Percentile(anchorKills, 0.5),
                Percentile(blockerKills, 0.5) / Percentile(anchorKills, 0.5));

    ProbeBesideHugeImage(programs, unlisted, runs);

    for (const char* ms : {"5", "20", "100"}) {
        const int blocked = FinishedOfBurst(unlisted, 1000, ms), anchored = FinishedOfBurst(anchorProgram, 1000, ms);
        std::printf("1,000 programs that run %3s ms started at once: %d finished under brandelgate, %d under the "
                    "listener\n",
                    ms, blocked, anchored);
    }

    {
        const int blocked = RanOfBurst(unlisted, 1000, root + "/marks"), anchored = RanOfBurst(anchorProgram, 1000, anchorDir + "marks");
        std::printf("1,000 unlisted programs started at once: %d ran any code under brandelgate, %d under the "
                    "listener\n",
                    blocked, anchored);
    }

    const auto daemons = plat::FindProcessesByImagePath(install + "spawnmon");
    const pid_t daemon = daemons.empty() ? 0 : daemons.front();
    CpuPerJudgedStart(daemon, blocker.pid(), listener, unlisted, anchorProgram);

    KillTimesBySize(programs, runs);

    {
        // Idle: the Blocker, its daemon, and a thread that looks at one file every 200 ms.
        std::atomic<bool> stop{false};
        std::atomic<pid_t> pollTid{0};
        std::thread poller([&] {
            pollTid = static_cast<pid_t>(::syscall(SYS_gettid));
            while (!stop.load()) {
                struct stat st {};
                ::stat(install.c_str(), &st);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        while (pollTid.load() == 0) std::this_thread::yield();
        const std::string pollPath = std::to_string(::getpid()) + "/task/" + std::to_string(pollTid.load());
        const double d0 = daemon ? CpuSeconds(daemon) : 0, b0 = CpuSeconds(blocker.pid()), p0 = CpuSeconds(pollPath);
        const double l0 = listener.Cpu();
        const std::uint64_t s0 = listener.Starts();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double d = daemon ? CpuSeconds(daemon) - d0 : 0, b = CpuSeconds(blocker.pid()) - b0,
                     poll = CpuSeconds(pollPath) - p0, heard = listener.Cpu() - l0;
        const double startsPerSecond = static_cast<double>(listener.Starts() - s0) / wall;
        stop = true;
        poller.join();
        std::printf("no start of its own for %.1f s (the machine started %.0f programs a second): spawnmon %.3f%% of a "
                    "core, brandelgate %.3f%%; the listener %.3f%%; a thread looking at one file every 200 ms %.3f%%\n",
                    wall, startsPerSecond, 100 * d / wall, 100 * b / wall, 100 * heard / wall, 100 * poll / wall);
    }

    listener.Stop();
    blocker.Kill(SIGTERM);
    blocker.Wait(20000);
    fs::remove_all(root);
    fs::remove_all(anchorDir);
    return 0;
}
