// brandelgate with the real spawnmon service, as root on a private machine
// root, judging only programs in its temporary folder (KELVARA_BLOCK_SCOPE):
// - exec-to-kill latency (p50, p99) of 16 KB, 1 MB and 50 MB programs, first
//   run (new bytes each time) and cached, beside a listed program's whole run;
// - the share of unlisted programs that finish when they run 0, 1, 5, 20 and
//   50 ms before exiting;
// - survivors of 1,000 unlisted programs started at once;
// - CPU time of spawnmon and brandelgate during 10,000 listed execs and idle,
//   beside the wall time of that period.
// Usage: blocker_enforcement_bench [runs]
#include <unistd.h>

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
#include "platform/process.h"
#include "support/Shautil.h"

namespace {

namespace fs = std::filesystem;
using kelvara_bench::Clock;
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

// CPU seconds (user + system) of a process so far.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
    std::printf("anchor: a listed program starts and exits in %.0f us (p50), %.0f us (p99)\n",
                Percentile(listedRuns, 0.5), Percentile(listedRuns, 0.99));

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

    for (const char* ms : {"0", "1", "5", "20", "50"}) {
        int finished = 0;
        for (int i = 0; i < runs; ++i) {
            const std::string program = fresh("short", 0);
            if (Lifetime(program, ms).second == 0) ++finished;
            fs::remove(program);
        }
        std::printf("unlisted programs that run %2s ms (first run): %d of %d finished\n", ms, finished, runs);
    }

    {
        const std::string burst = MakeProgram(programs + "burst", 0, "burst");
        std::vector<plat::ChildProcess> all;
        for (int i = 0; i < 1000; ++i) all.push_back(plat::Spawn({burst, "3000"}));
        int survivors = 0;
        for (auto& p : all) {
            p.Wait(60000);
            if (p.termSignal() != SIGKILL) ++survivors;
        }
        std::printf("1,000 unlisted programs started at once: %d survived\n", survivors);
    }

    const auto daemons = plat::FindProcessesByImagePath(install + "spawnmon");
    const pid_t daemon = daemons.empty() ? 0 : daemons.front();
    const auto measure = [&](const char* what, auto&& work) {
        const double d0 = daemon ? CpuSeconds(daemon) : 0, b0 = CpuSeconds(blocker.pid());
        const auto t0 = Clock::now();
        work();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%s: spawnmon %.2f s CPU, brandelgate %.2f s CPU, over %.2f s wall\n", what,
                    daemon ? CpuSeconds(daemon) - d0 : 0, CpuSeconds(blocker.pid()) - b0, wall);
    };
    measure("10,000 listed execs", [&] {
        for (int i = 0; i < 10000; ++i) Lifetime(listed, "0");
    });
    measure("idle for 10 s", [] { std::this_thread::sleep_for(std::chrono::seconds(10)); });

    blocker.Kill(SIGTERM);
    blocker.Wait(20000);
    fs::remove_all(root);
    return 0;
}
