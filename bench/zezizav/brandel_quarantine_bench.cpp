// brandel as a whole, stand-alone on a demo drive: the latency from the close
// of a new small executable to its quarantine being complete (the original
// removed after the quarantine file was written and verified), and the time
// to decide a burst of new executables. Runs the real program in a private
// installation and machine root under $TMPDIR.
//
//   brandel_quarantine_bench [single-drops=40] [burst=1000] [already-quarantined=0]
//
// already-quarantined: files "KVMSB_0" upward placed in the quarantine folder
// before brandel starts; run once with 0 and once with 50000 to compare.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
    const int drops = argc > 1 ? std::atoi(argv[1]) : 40;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 1000;
    const long already = argc > 3 ? std::atol(argv[3]) : 0;
    const fs::path root = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                          ("kvbench-brandel-" + std::to_string(::getpid()));
    const fs::path install = root / "Orvane/TallowmereAgent", drive = root / "c";
    fs::create_directories(install);
    fs::create_directories(drive);
    fs::create_directories(root / "sysroot");
    ::setenv("KELVARA_SYSROOT", (root / "sysroot").c_str(), 1);
    ::setenv("KELVARA_DRIVES", ("C=" + drive.string() + ":fixed").c_str(), 1);
    {
        const std::string listed = (root / "listed").string();
        Write(listed, "#!/bin/sh\n");
        std::ofstream(install / "agent_whitelist.txt", std::ios::binary)
            << (drive / "listed").string() << "|" << FileChecksumText(listed.c_str()) << "|10|2024-01-01 00:00:00.000\r\n";
    }
    fs::create_directories(root / "Orvane/KVMSB");
    for (long n = 0; n < already; ++n) Write((root / ("Orvane/KVMSB/KVMSB_" + std::to_string(n))).string(), "");
    plat::SpawnOptions opts;
    opts.workingDirectory = install.string();
    plat::ChildProcess brandel = plat::Spawn({KELVARA_BRANDEL_PATH}, opts);
    if (!brandel.valid()) return 1;

    // Ready once a probe is quarantined (watch started, lists loaded).
    bool ready = false;
    for (int n = 0; n < 60 && !ready; ++n) {
        const std::string probe = (drive / ("probe-" + std::to_string(n))).string();
        Write(probe, Program(probe));
        ready = WaitGone(probe, std::chrono::milliseconds(1000));
    }
    if (!ready) {
        std::fprintf(stderr, "brandel never quarantined a probe\n");
        return 1;
    }

    std::vector<double> latencies;
    for (int i = 0; i < drops; ++i) {
        const std::string path = (drive / ("single-" + std::to_string(i))).string();
        Write(path, Program(path));
        const auto closed = Clock::now();
        if (!WaitGone(path, std::chrono::seconds(30))) return 1;
        latencies.push_back(Ms(Clock::now() - closed));
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    std::printf("close -> quarantine complete, %d single drops: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", drops,
                pct(0.50), pct(0.95), latencies.back());

    std::vector<std::string> paths;
    const auto start = Clock::now();
    for (int i = 0; i < burst; ++i) {
        paths.push_back((drive / ("burst-" + std::to_string(i))).string());
        Write(paths.back(), Program(paths.back()));
    }
    const auto written = Clock::now();
    for (const auto& p : paths)
        if (!WaitGone(p, std::chrono::minutes(10))) return 1;
    const auto done = Clock::now();
    std::printf("burst of %d new executables (%ld already quarantined): written in %.0f ms, all quarantined %.0f ms "
                "after the first write (%.1f per second)\n",
                burst, already, Ms(written - start), Ms(done - start), burst / (Ms(done - start) / 1000.0));

    brandel.Kill(SIGTERM);
    brandel.Wait(20000);
    fs::remove_all(root);
    return 0;
}
