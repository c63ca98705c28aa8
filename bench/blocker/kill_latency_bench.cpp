// How long an unlisted program lives under brandelgate and the real
// spawnmon: from its start to its reaping after SIGKILL, next to a listed
// program's start to its normal exit, measured in the same run. Runs as root
// on a private machine root, judging only programs in its temporary folder
// (KELVARA_BLOCK_SCOPE). Usage: blocker_kill_latency_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/Shautil.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string MakeProgram(const std::string& path, const std::string& tag) {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(path, std::ios::binary) << bytes << "\ntag " << tag << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Microseconds from start to reaping, and the signal that ended it.
std::pair<double, int> Lifetime(const std::string& program, const char* seconds) {
    const auto t0 = Clock::now();
    plat::ChildProcess p = plat::Spawn({program, seconds});
    p.Wait(60000);
    return {std::chrono::duration<double, std::micro>(Clock::now() - t0).count(), p.termSignal()};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "blocker_kill_latency_bench needs root (the process notification daemon)\n");
        return 1;
    }
    char tmpl[] = "/tmp/kvkillbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    const std::string install = root + "/Orvane/TallowmereAgent/";
    fs::create_directories(install);
    fs::create_directories(root + "/sysroot");
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
    for (const char* p : {"brandelgate", "spawnmon"}) fs::copy_file(bin / p, install + p);
    const std::string listed = MakeProgram(root + "/listed", "listed");
    const std::string unlisted = MakeProgram(root + "/unlisted", "unlisted");
    std::ofstream(install + "agent_whitelist.txt")
        << listed << "|" << FileChecksumText(listed.c_str()) << "|1|2026-01-01 00:00:00.000\r\n";

    ::setenv("KELVARA_SYSROOT", (root + "/sysroot").c_str(), 1);
    plat::SpawnOptions o;
    o.workingDirectory = install;
    o.environment = {"KELVARA_BLOCK_SCOPE=" + root};
    plat::ChildProcess blocker = plat::Spawn({install + "brandelgate"}, o);
    bool enforcing = false;
    for (int i = 0; i < 60 && !enforcing; ++i) enforcing = Lifetime(unlisted, "1").second == SIGKILL;

    std::vector<double> killed, ran;
    int missed = 0;
    for (int i = 0; enforcing && i < runs; ++i) {
        const auto k = Lifetime(unlisted, "5");
        if (k.second == SIGKILL) killed.push_back(k.first);
        else ++missed;
        ran.push_back(Lifetime(listed, "0").first);
    }
    blocker.Kill(SIGTERM);
    blocker.Wait(20000);
    fs::remove_all(root);
    if (!enforcing) {
        std::fprintf(stderr, "brandelgate never started blocking\n");
        return 1;
    }
    std::printf("unlisted program killed after %.0f us median (a listed one starts and exits in %.0f us); %d of %d "
                "escaped\n",
                Median(killed), Median(ran), missed, runs);
    return 0;
}
