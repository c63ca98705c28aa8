// Download and install of a large list through the message server (the
// stand-in management server's list hooks and the agent driver), beside the
// same bytes sent over a plain loopback socket and installed the same way
// (appended, flushed, renamed) in the same run. Prints both times, their
// ratio, the agent's processor time for the download beside one libcrypto
// SHA-1 pass over the same bytes (the agent must hash the list once), and
// the agent's peak memory.
//
//   agent_list_download_bench [lines]     (default 1,000,000)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <ctime>
#include <thread>

#include "bench/common/bench_measure.h"
#include "platform/process.h"
#include "tests/clients/dorvagent_nonservice_consumer/agent_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string MakeList(int lines) {
    std::string out;
    out.reserve(static_cast<std::size_t>(lines) * 96);
    char line[256];
    for (int i = 0; i < lines; ++i) {
        const int n = std::snprintf(line, sizeof line,
                                    "C:/Program Files/Vendor%05d/bin/tool%07d.exe|%08X%032X|%d|2024-01-01 00:00:00.000\r\n",
                                    i % 50000, i, 0x5eedu, static_cast<unsigned>(i), 1000 + i % 9000);
        out.append(line, static_cast<std::size_t>(n));
    }
    return out;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The anchor: the bytes over one loopback connection in 1,024,000-byte
// writes; the receiver appends them to a staging file, flushes it and
// renames it over the live file. Seconds.
double PlainSocket(const std::string& bytes, const std::string& dir) {
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ls, 1);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string staging = dir + "/plain_new.txt", live = dir + "/plain.txt";
    const auto start = Clock::now();
    std::thread receiver([&] {
        const int c = ::accept(ls, nullptr, nullptr);
        const int out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        std::string buf(1024000, '\0');
        for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) WriteAll(out, buf.data(), static_cast<std::size_t>(n));
        ::fsync(out);
        ::close(out);
        std::rename(staging.c_str(), live.c_str());
        ::close(c);
    });
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (std::size_t off = 0; off < bytes.size(); off += 1024000)
        WriteAll(s, bytes.data() + off, std::min<std::size_t>(1024000, bytes.size() - off));
    ::shutdown(s, SHUT_WR);
    receiver.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(s);
    ::close(ls);
    return seconds;
}

// Processor seconds of one libcrypto SHA-1 pass over the bytes (the best of
// three, so a pass that was preempted does not count).
double LibcryptoPassCpu(const std::string& bytes) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        timespec a{}, b{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        best = std::min(best, static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
    }
    return best;
}

bool WaitForText(const std::string& path, const std::string& text, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (kelvara_test::ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 1000000;
    kelvara_test::TempDir serverDir{"listbench"};
    ::setenv("KV_LIST_KEY", agent_test::kKey, 1);
    ::setenv("KV_LIST_NODE", agent_test::kNode, 1);
    ::setenv("KV_LIST_DIR", serverDir.path().c_str(), 1);
    const std::string list = MakeList(lines);
    kelvara_test::WriteFile(serverDir / "server_list", list);
    // The server keeps a few pieces in flight; each is still acknowledged.
    kelvara_test::WriteFile(serverDir / "window", "8");

    agent_test::AgentRun run(
        {"--cycle-interval", "0", "--hooks", kelvara_test::SourcePath("tests/peers/list_server_hooks.py")});
    kelvara_test::WriteFile(run.install() / "agent_whitelist.txt", "C:/old.exe|" + std::string(40, 'A') + "|1|\r\n");
    // Stand-ins for the protection programs, so the agent links them as it
    // does on a node and the replacement runs its handshake.
    agent_test::InstallStandIns(run);
    run.Start({"--list-sync"});
    if (run.server().Command("wait 12 2 20") != "ok 2") {
        std::fprintf(stderr, "the agent did not register\n");
        return 1;
    }
    run.Send("1|5|0|10.0.0.1|42|user|0A0B|0");
    run.Send("59|4|42");
    if (!WaitForText(run.install() / "Orvane_KV_Agent.log", "First link done", 60)) {
        std::fprintf(stderr, "the agent did not finish its first link\n");
        return 1;
    }

    const double cpuBefore = kelvara_bench::CpuSeconds(run.agent().pid());
    const double serverCpuBefore = kelvara_bench::CpuSeconds(run.server().pid());
    const auto start = Clock::now();
    kelvara_test::WriteFile(run.install() / "desktop.cmd", "DOWNLOAD_WHITELIST\n");
    if (!WaitForText(run.install() / "desktop.events", "DOWNLOAD_WHITELIST_COMPLETED|0|", 600)) {
        std::fprintf(stderr, "the download did not complete\n");
        return 1;
    }
    const double viaServer = std::chrono::duration<double>(Clock::now() - start).count();
    const bool whole = kelvara_test::ReadFile(run.install() / "agent_whitelist.txt") == list;
    std::string peak = kelvara_bench::ProcStatus(run.agent().pid(), "VmHWM");
    if (peak.empty()) peak = "?";
    const double agentCpu = kelvara_bench::CpuSeconds(run.agent().pid()) - cpuBefore;
    const double serverCpu = kelvara_bench::CpuSeconds(run.server().pid()) - serverCpuBefore;

    // The agent leaves the programs it started running: end them.
    for (const char* name : {"brandel", "brandelgate", "brandelusb"})
        plat::KillProcessesByImagePath(run.install() / name, SIGTERM);

    const double plain = PlainSocket(list, serverDir.path());
    const double onePass = LibcryptoPassCpu(list);
    const double mb = static_cast<double>(list.size()) / (1024.0 * 1024.0);
    std::printf("list: %d lines, %.1f MiB, installed whole: %s\n", lines, mb, whole ? "yes" : "NO");
    std::printf("through the message server: %.3f s (%.1f MiB/s)\n", viaServer, mb / viaServer);
    std::printf("plain socket (anchor):      %.3f s (%.1f MiB/s)\n", plain, mb / plain);
    std::printf("speed against the anchor:   %.2f (aim: at least 0.50)\n", plain / viaServer);
    std::printf("agent CPU during the download: %.3f s (stand-in server: %.3f s)\n", agentCpu, serverCpu);
    std::printf("one libcrypto SHA-1 pass over the list: %.3f s of CPU; the agent used %.2f times that (aim: at most 2)\n",
                onePass, agentCpu / onePass);
    std::printf("agent peak memory (VmHWM): %s\n", peak.c_str());
    return whole ? 0 : 1;
}
