// The whole system at rest, started as the local run starts it: a private
// installation with the stand-in message server playing the management
// server, the agent (as root under its service host, registered and started
// through kvsc) and the protection programs it starts. Once the agent has
// linked them, everything rests; then each program's share of one core and
// its resident memory (now and at its peak) over the rest period, beside a
// plain process that sleeps, measured over the same period.
//
//   system_idle_bench [seconds=60] [list lines=2]
//
// With more list lines the authorized software list holds that many lines,
// so the figures also show the programs' memory with a large list loaded.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_measure.h"
#include "bench/common/bench_root.h"
#include "lists/list_files.h"
#include "platform/process.h"
#include "support/Shautil.h"

namespace fs = std::filesystem;
using namespace kelvara_bench;

namespace {

const char* const kPrograms[] = {"ostrelsvc", "ostrel", "brandel", "brandelusb", "brandelgate", "spawnmon"};

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until `done` holds, saying what it waited for when it never does.
template <class F>
bool WaitFor(const char* what, F done, int seconds = 120) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "gave up waiting for %s\n", what);
    return false;
}

// Processes whose executable lies in the installation: program name -> pid.
std::map<std::string, pid_t> OurProcesses(const fs::path& install) {
    std::map<std::string, pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (ec || exe.parent_path() != install) continue;
        out[exe.filename()] = static_cast<pid_t>(std::atol(name.c_str()));
    }
    return out;
}

// Nanoseconds on a processor of every thread of the process.
std::uint64_t CpuNs(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        std::uint64_t ns = 0;
        if (in >> ns) total += ns;
    }
    return total;
}

long StatusKb(pid_t pid, const std::string& key) {
    const std::string text = ProcStatus(pid, key);
    return text.empty() ? -1 : std::atol(text.c_str());
}

void WriteList(const fs::path& list, const fs::path& tool, long lines) {
    FILE* out = std::fopen(list.c_str(), "wb");
    if (!out) std::abort();
    std::fprintf(out, "%s\r\n",
                 kelvara::lists::FormatListLine(tool.string(), FileChecksumText(tool.c_str()), static_cast<std::int64_t>(fs::file_size(tool)),
                                                "2024-01-01 00:00:00.000")
                     .c_str());
    for (long i = 1; i < lines; ++i)
        std::fprintf(out, "/opt/vendor/app%ld/bin/tool%ld|%08lX%032lX|%ld|2024-05-06 07:08:09.010\r\n", i % 97, i,
                     static_cast<unsigned long>(0x5eed), static_cast<unsigned long>(i), 1000 + i);
    if (std::fclose(out) != 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const long lines = argc > 2 ? std::atol(argv[2]) : 2;
    const bool root = ::geteuid() == 0;
    const BenchRoot bench = MakeBenchRoot("idle");
    const fs::path& install = bench.install;
    const fs::path drive = bench.root / "drive-c", scope = bench.root / "blocker-scope";
    fs::create_directories(drive);
    fs::create_directories(scope);
    for (const auto& e : fs::directory_iterator(KELVARA_BIN_DIR)) {
        if (!e.is_regular_file() || (e.status().permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
        if (!root && e.path().filename() == "brandelgate") continue;  // it needs root to see new processes
        fs::copy_file(e.path(), install / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    ::setenv("KELVARA_DRIVES", ("C=" + drive.string() + ":fixed").c_str(), 1);
    ::setenv("KELVARA_BLOCK_SCOPE", scope.c_str(), 1);
    ::setenv("KELVARA_DEMO_KEY", "demo-field-key", 1);
    ::setenv("KELVARA_DEMO_LIST", (install / "agent_whitelist.txt").c_str(), 1);
    WriteBenchFile((install / "field_cipher.key").string(), "demo-field-key\n", 0600);
    WriteBenchFile((install / "Orvane_QPX.ini").string(), "IP=\r\nCONNECT=0\r\n");
    const fs::path tool = bench.root / "authorized-tool";
    WriteBenchFile(tool.string(), "#!/bin/sh\necho authorized\n", 0755);
    WriteList(install / "agent_whitelist.txt", tool, lines);

    const fs::path serverOut = bench.root / "server.out";
    const int outFd = ::open(serverOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open((bench.root / "server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    plat::SpawnOptions serverOptions;
    serverOptions.stdoutFd = outFd;
    serverOptions.stderrFd = errFd;
    plat::ChildProcess server =
        plat::Spawn({"/usr/bin/python3", "-u", KELVARA_SOURCE_DIR "/tests/peers/msg_server.py", "--port", "0",
                     "--control-port", "0", "--hooks", KELVARA_SOURCE_DIR "/tests/peers/management_demo.py"},
                    serverOptions);
    std::string port;
    WaitFor("the message server", [&] {
        const std::string text = Slurp(serverOut);
        const auto at = text.find("\nserver ") != std::string::npos ? text.find("\nserver ") + 1 : text.rfind("server ", 0);
        if (at == std::string::npos || text.find("ready") == std::string::npos) return false;
        port = text.substr(at + 7, text.find('\n', at) - at - 7);
        return true;
    });

    const std::string kvsc = (install / "kvsc").string();
    plat::ChildProcess agent;
    plat::SpawnOptions quiet;
    quiet.stdoutFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (root) {
        plat::Spawn({kvsc, "create", "ostrelsvc", "--", (install / "ostrelsvc").string(), "-I", install.string(), "-H",
                     "127.0.0.1", "-P", port},
                    quiet)
            .Wait();
        plat::Spawn({kvsc, "start", "ostrelsvc"}, quiet).Wait();
    } else {
        plat::SpawnOptions o = quiet;
        o.workingDirectory = install.string();
        agent = plat::Spawn({(install / "ostrel").string(), "-I", install.string(), "-H", "127.0.0.1", "-P", port}, o);
    }
    const auto serverGot = [&](const std::string& what) {
        const std::string text = Slurp(serverOut);
        for (std::size_t at = text.find("server got "); at != std::string::npos; at = text.find("server got ", at + 1)) {
            const std::string line = text.substr(at, text.find('\n', at) - at);
            if (line.find(what) != std::string::npos) return true;
        }
        return false;
    };
    bool up = WaitFor("the agent's registration", [&] { return serverGot("dorvAgentSub: 1|"); });
    // The agent starts the protection programs once the list is settled.
    std::vector<std::string> expected = {"ostrel", "brandel", "brandelusb"};
    if (root) expected.insert(expected.end(), {"ostrelsvc", "brandelgate", "spawnmon"});
    up = up && WaitFor("the protection programs", [&] {
        const auto running = OurProcesses(install);
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& p) { return running.count(p) != 0; });
    });

    plat::ChildProcess sleeper = plat::Spawn({"/bin/sleep", std::to_string(seconds + 600)});
    // Let start-up work (links, list loads, first looks) finish before the rest period.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::map<std::string, pid_t> pids = OurProcesses(install);
    pids["(sleep)"] = sleeper.pid();
    std::map<std::string, std::uint64_t> before;
    for (const auto& [name, pid] : pids) before[name] = CpuNs(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = Seconds(Clock::now() - t0);

    std::printf("system at rest for %.0f s, list of %ld lines%s\n", wall, lines, up ? "" : " (start-up incomplete)");
    std::printf("%-12s %8s %12s %10s %10s\n", "program", "pid", "CPU % core", "RSS KB", "peak KB");
    std::vector<std::string> order(std::begin(kPrograms), std::end(kPrograms));
    order.push_back("(sleep)");
    for (const auto& name : order) {
        const auto it = pids.find(name);
        if (it == pids.end()) continue;
        const double share = static_cast<double>(CpuNs(it->second) - before[name]) / 1e9 / wall * 100.0;
        std::printf("%-12s %8d %12.4f %10ld %10ld\n", name.c_str(), it->second, share, StatusKb(it->second, "VmRSS"),
                    StatusKb(it->second, "VmHWM"));
    }

    // Stops as the local run does: the service host's stop, then what the
    // agent leaves running, then the server.
    if (root) {
        plat::Spawn({kvsc, "stop", "ostrelsvc"}, quiet).Wait();
        WaitFor("the agent's end", [&] { return OurProcesses(install).count("ostrel") == 0; }, 30);
        plat::Spawn({kvsc, "delete", "ostrelsvc"}, quiet).Wait();
    } else {
        WriteBenchFile((install / "ostrelsvc_ctrl").string(), "s");
        agent.Wait(30000);
    }
    for (const auto& [name, pid] : OurProcesses(install))
        if (name != "spawnmon") ::kill(pid, SIGTERM);
    WaitFor("the protection programs' end", [&] { return OurProcesses(install).empty(); }, 30);
    for (const auto& [name, pid] : OurProcesses(install)) ::kill(pid, SIGKILL);
    server.Kill(SIGTERM);
    server.Wait(10000);
    std::error_code ec;
    fs::remove_all(bench.root, ec);
    return up ? 0 : 1;
}
