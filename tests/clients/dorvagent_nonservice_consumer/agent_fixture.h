// A temporary installation directory with the agent's files, a private
// machine, the stand-in message server, and agent_link_peer running against
// it; the server's captured control messages deciphered.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/peer_process.h"
#include "platform/process.h"
#include "support/encode.h"
#include "test_env.h"

namespace agent_test {

inline constexpr const char* kKey = "test-field-key";
inline constexpr const char* kMac = "00:1a:2b:3c:4d:5e";
inline constexpr const char* kNode = "188501760";

struct Published {
    std::string topic;
    std::string text;  // deciphered
};

inline std::string Encipher(const std::string& clear) {
    std::vector<char> out(clear.size() * 2 + 1);
    my_encrypt(clear.c_str(), out.data(), out.size(), kKey);
    return std::string(out.data()) + std::string(1, '\0');
}

inline std::string Decipher(const std::string& cipher) {
    std::vector<char> out(cipher.size() / 2 + 1);
    my_decrypt(cipher.c_str(), out.data(), out.size(), kKey);
    return out.data();
}

// Every control message a server received, in order, deciphered.
inline std::vector<Published> PublishedTo(kelvara_test::MessageServerPeer& server) {
    std::vector<Published> out;
    for (const auto& c : server.CapturedPackets(12)) {
        const std::string& b = c.body;
        if (b.size() < 44) continue;
        const std::string topic = b.substr(0, b.find('\0'));
        int32_t n = 0;
        std::memcpy(&n, b.data() + 40, 4);
        std::string data = b.substr(44, static_cast<size_t>(n));
        out.push_back({topic, Decipher(data.substr(0, data.find('\0')))});
    }
    return out;
}

// The installation directory inside a private root, so the quarantine
// folder beside it stays inside the root too.
struct InstallDir {
    std::string path_;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
};

class AgentRun {
public:
    explicit AgentRun(std::vector<std::string> serverArgs = {"--cycle-interval", "0"}) : server_(serverArgs) {
        std::filesystem::create_directories(install_.path());
        WriteInstall();
    }
    ~AgentRun() {
        if (agent_.valid() && !agent_.reaped()) {
            agent_.Kill(SIGTERM);
            if (agent_.Wait(10000) != plat::WAIT_OBJECT_0) agent_.Kill(SIGKILL);
        }
    }

    void WriteInstall(const std::string& ini = "IP=\r\nCONNECT=0\r\n") {
        using kelvara_test::WriteFile;
        WriteFile(install_ / "field_cipher.key", std::string(kKey) + "\n");
        ::chmod((install_ / "field_cipher.key").c_str(), 0600);
        WriteFile(install_ / "Orvane_QPX.ini", ini);
        std::filesystem::create_directories(install_ / "net/eth0");
        std::filesystem::create_directories(install_ / "net/lo");
        std::filesystem::create_directories(install_ / "dmi");
        std::filesystem::create_directories(install_ / "block/sda/device");
        WriteFile(install_ / "net/lo/address", "00:00:00:00:00:00\n");
        WriteFile(install_ / "net/eth0/address", std::string(kMac) + "\n");
        WriteFile(install_ / "dmi/board_serial", "BOARD-7\n");
        WriteFile(install_ / "dmi/product_serial", "BIOS|9\n");
        WriteFile(install_ / "block/sda/device/serial", "  DISK-1  \n");
    }

    // The installation's own ipconfig program, which the real agent reads its
    // MAC address from; an empty mac prints no address.
    void WriteIpconfig(const std::string& mac) {
        std::string dashed = mac;
        for (char& c : dashed) c = c == ':' ? '-' : c;
        const std::string path = install_ / "ipconfig";
        kelvara_test::WriteFile(path, "#!/bin/sh\necho 'Ethernet adapter eth0:'\n" +
                                          (mac.empty() ? std::string() :
                                           "echo '   Physical Address. . . . . . . . . : " + dashed + "'\n"));
        ::chmod(path.c_str(), 0755);
    }

    // The real agent, ostrel, in the installation directory; its standard
    // error goes to "<root>/<errName>". It reads its MAC address from the
    // installation's ipconfig (kMac unless the test wrote another).
    plat::ChildProcess SpawnOstrel(const std::vector<std::string>& args = {}, bool withInstallDir = true,
                                   const std::string& errName = "ostrel.err",
                                   const std::vector<std::string>& environment = {}) {
        if (!std::filesystem::exists(install_ / "ipconfig")) WriteIpconfig(kMac);
        std::vector<std::string> argv{kelvara_test::BinPath("ostrel")};
        if (withInstallDir) argv.insert(argv.end(), {"-I", install_.path()});
        argv.insert(argv.end(), {"-H", "127.0.0.1", "-P", std::to_string(server_.ServerPort())});
        argv.insert(argv.end(), args.begin(), args.end());
        plat::SpawnOptions o;
        o.workingDirectory = root_.path();
        o.environment = environment;
        const int fd = ::open((root_ / errName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        o.stderrFd = fd;
        plat::ChildProcess child = plat::Spawn(argv, o);
        ::close(fd);
        return child;
    }
    void StartOstrel(const std::vector<std::string>& args = {}, bool withInstallDir = true) {
        agent_ = SpawnOstrel(args, withInstallDir);
    }
    std::string Stderr(const std::string& errName = "ostrel.err") {
        return kelvara_test::ReadFile(root_ / errName);
    }

    void Start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{kelvara_test::TestBinPath("agent_link_peer"), "-I", install_.path(),
                                      "--net-dir", install_ / "net", "--dmi-dir", install_ / "dmi",
                                      "--block-dir", install_ / "block", "-H", "127.0.0.1",
                                      "-P", std::to_string(server_.ServerPort())};
        argv.insert(argv.end(), extra.begin(), extra.end());
        agent_ = plat::Spawn(argv);
    }

    // Waits for the agent to end; its exit code, or -1 on a time-out.
    int WaitExit(int ms) {
        if (agent_.Wait(static_cast<plat::DWORD>(ms)) != plat::WAIT_OBJECT_0) return -1;
        return agent_.exitCode();
    }

    // Every control message the agent published, in order.
    std::vector<Published> Messages() { return PublishedTo(server_); }

    // Waits until a message whose text starts with prefix was published.
    bool WaitMessage(const std::string& prefix, Published* found = nullptr, int ms = 20000) {
        return kelvara_test::WaitUntil(
            [&] {
                for (const Published& p : Messages()) {
                    if (p.text.rfind(prefix, 0) == 0) {
                        if (found) *found = p;
                        return true;
                    }
                }
                return false;
            },
            ms);
    }

    // Publishes a control message to the agent as the server does.
    void Send(const std::string& clear) {
        server_.Command("publish " + std::string(kNode) + "dorvAgentPub " + kelvara_test::ToHex(Encipher(clear)));
    }

    std::string Log() { return kelvara_test::ReadFile(install_ / "Orvane_KV_Agent.log"); }

    kelvara_test::MessageServerPeer& server() { return server_; }
    const InstallDir& install() const { return install_; }
    const kelvara_test::TempDir& root() const { return root_; }
    plat::ChildProcess& agent() { return agent_; }

private:
    kelvara_test::ScopedSysroot sysroot_;
    kelvara_test::TempDir root_{"agent"};
    InstallDir install_{root_ / "Orvane/TallowmereAgent"};
    kelvara_test::MessageServerPeer server_;
    plat::ChildProcess agent_;
};

// The real brandel and stand-ins for the Malware Blocker and the Device Watch
// in the run's installation directory, a private fixed drive for brandel,
// and a list that names none of the files put there (every new one is
// quarantined). The drive's path; empty when KELVARA_DRIVES could not be set.
inline std::string InstallProtection(AgentRun& run) {
    const std::string drive = run.root() / "c";
    std::filesystem::create_directories(drive);
    if (::setenv("KELVARA_DRIVES", ("C=" + drive + "/:fixed").c_str(), 1) != 0) return "";
    std::filesystem::copy_file(kelvara_test::BinPath("brandel"), run.install() / "brandel");
    for (const char* standIn : {"brandelgate", "brandelusb"})
        std::filesystem::copy_file(kelvara_test::TestBinPath("channel_peer"), run.install() / standIn);
    kelvara_test::WriteFile(run.install() / "agent_whitelist.txt",
                            "/nowhere/listed|" + std::string(40, 'A') + "|1|2024-01-01 00:00:00.000\r\n");
    return drive;
}

// Stand-ins (channel_peer) for all three protection programs in the run's
// installation directory: the agent starts and links them as on a node, and
// a test hands report text through "<name>.send".
inline void InstallStandIns(AgentRun& run) {
    for (const char* name : {"brandel", "brandelgate", "brandelusb"})
        std::filesystem::copy_file(kelvara_test::TestBinPath("channel_peer"), run.install() / name);
}

// Ends the protection programs the agent started from the installation
// directory (it leaves them running when it ends).
inline void KillInstalledPrograms(AgentRun& run) {
    for (const char* name : {"brandel", "brandelgate", "brandelusb"})
        plat::KillProcessesByImagePath(run.install() / name, SIGKILL);
}

}  // namespace agent_test
