// A brandel process in its own installation directory on its own machine
// root, with peers playing the agent, the desktop program and the Malware
// Blocker.
#pragma once

#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "channels/channel_names.h"
#include "channels/timestamp.h"
#include "peer_process.h"
#include "support/Shautil.h"
#include "support/record_path.h"
#include "platform/kernel_objects.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kelvara_test::BinPath;
using kelvara_test::ReadFile;
using kelvara_test::WriteFile;

namespace sentry_test {

class Brandel : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir root{"kvbrandel"};
    std::string install;
    std::string drive;          // the machine's one fixed drive, with its final "/"
    std::string quarantineDir;  // beside the installation directory

    void SetUp() override {
        install = root / "Orvane/TallowmereAgent";
        drive = root / "c/";
        quarantineDir = root / "Orvane/KVMSB";
        fs::create_directories(install);
        fs::create_directories(drive);
        ASSERT_EQ(::setenv("KELVARA_DRIVES", ("C=" + drive + ":fixed").c_str(), 1), 0);
    }

    static inline const std::string kElf = std::string("\x7f" "ELF\x02\x01\x01", 7);

    static std::string Checksum(const std::string& path) { return FileChecksumText(path.c_str()); }
    static void Drop(const std::string& path, const std::string& text) { kelvara_test::DropFile(path, text); }
    // A new file for the drive, prepared outside it so the lists can name it
    // before it appears.
    struct NewFile {
        std::string path;
        std::string bytes;
        std::string sum;
    };
    NewFile Prepare(const std::string& name, const std::string& head) {
        std::string flat = name;
        std::replace(flat.begin(), flat.end(), '/', '_');
        const std::string staged = root / ("stage-" + flat);
        WriteFile(staged, head + "payload of " + name + "\n");
        return {drive + name, ReadFile(staged), Checksum(staged)};
    }
    // Writes it onto the drive, where the watch sees it closed.
    static void Place(const NewFile& f) { WriteFile(f.path, f.bytes); }
    static std::string ListLine(const NewFile& f) {
        return kelvara::EncodeRecordPath(f.path) + "|" + f.sum + "|" + std::to_string(f.bytes.size()) +
               "|2024-01-01 00:00:00.000\r\n";
    }
    void WriteLists(const std::vector<NewFile>& white, const std::vector<NewFile>& alt) {
        std::string w, a;
        for (const auto& f : white) w += ListLine(f);
        for (const auto& f : alt) a += ListLine(f);
        WriteFile(install + "/agent_whitelist.txt", w);
        WriteFile(install + "/agent_alt_whitelist.orv", a);
    }

    // An agent peer linked to a new brandel, the list loaded on its command;
    // beforeLoad runs just before that command.
    std::unique_ptr<PeerProcess> StartLinked(std::unique_ptr<PeerProcess>& agent,
                                             std::unique_ptr<PeerProcess>& desktop,
                                             const std::function<void()>& beforeLoad = {}) {
        agent = StartPeer({"agent", root / "expected_pid"});
        EXPECT_TRUE(agent->WaitLine("READY"));
        auto sentry = StartBrandel();
        PidFile(sentry->child());
        EXPECT_TRUE(agent->WaitLine("VERIFIED"));
        desktop = StartPeer({"desktop"});
        EXPECT_TRUE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|"));
        // Linked at start: nothing is decided before the agent's list load.
        if (beforeLoad) beforeLoad();
        Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
        EXPECT_TRUE(agent->WaitLine("SENT"));
        WaitDeciding();
        return sentry;
    }

    // Ready once a probe executable dropped on the drive is quarantined: the
    // watch runs and the lists are loaded. Tests leave probe records out.
    void WaitDeciding() {
        for (int n = 0; n < 60; ++n) {
            const NewFile probe = Prepare(std::string(kProbe) + std::to_string(n), std::string("\x7f" "ELF", 4));
            Place(probe);
            if (WaitUntil([&] { return !fs::exists(probe.path); }, 1000)) return;
        }
        ADD_FAILURE() << "brandel never quarantined a probe";
    }
    static constexpr const char* kProbe = "ready-probe-";
    static bool IsProbe(const std::vector<std::string>& record) {
        return record.size() > 1 && record[1].find(kProbe) != std::string::npos;
    }
    // Starts brandel with a desktop program beside it, ready to decide.
    std::unique_ptr<PeerProcess> StartWatching(std::unique_ptr<PeerProcess>& desktop) {
        auto sentry = StartBrandel();
        EXPECT_TRUE(WaitSentryUp(sentry->child()));
        desktop = StartPeer({"desktop"});
        EXPECT_TRUE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|"));
        WaitDeciding();
        return sentry;
    }
    template <class Fn>
    static bool WaitUntil(Fn fn, int timeoutMs = 30000) {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            if (fn()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return fn();
    }
    // Report records in a text: a time stamp and the eight fields after it.
    static std::vector<std::vector<std::string>> Records(const std::string& text) {
        std::vector<std::string> f;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t bar = text.find('|', pos);
            std::string field = text.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
            while (!field.empty() && (field.front() == '\r' || field.front() == '\n')) field.erase(0, 1);
            f.push_back(field);
            if (bar == std::string::npos) break;
            pos = bar + 1;
        }
        std::vector<std::vector<std::string>> out;
        for (std::size_t i = 0; i + 8 < f.size(); ++i) {
            if (!IsStringTimestamp(f[i].c_str())) continue;
            std::vector<std::string> record(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i) + 9);
            if (!IsProbe(record)) out.push_back(std::move(record));
            i += 8;
        }
        return out;
    }
    std::vector<std::vector<std::string>> StandAloneRecords() const {
        const std::string path = install + "/MSEC.txt";
        return fs::exists(path) ? Records(ReadFile(path)) : std::vector<std::vector<std::string>>{};
    }

    std::unique_ptr<PeerProcess> StartBrandel() {
        auto p = std::make_unique<PeerProcess>(std::vector<std::string>{BinPath("brandel")}, install);
        EXPECT_TRUE(p->child().valid());
        return p;
    }
    std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> args) {
        args.insert(args.begin(), sentry_test::PeerPath());
        auto p = std::make_unique<PeerProcess>(args, install);
        EXPECT_TRUE(p->child().valid());
        return p;
    }

    // The sentry is up once its presence object for the agent exists.
    static bool WaitSentryUp(plat::ChildProcess& sentry) {
        for (int i = 0; i < 400; ++i) {
            if (plat::Handle h = plat::OpenMutex(plat::SYNCHRONIZE, plat::FALSE, "Global\\KVMSM")) {
                plat::CloseHandle(h);
                return true;
            }
            if (sentry.Wait(0) == plat::WAIT_OBJECT_0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    static void StopAndExpectZero(plat::ChildProcess& p, int sig = SIGTERM) {
        ASSERT_TRUE(p.Kill(sig));
        ASSERT_EQ(p.Wait(15000), plat::WAIT_OBJECT_0);
        EXPECT_EQ(p.termSignal(), 0);
        EXPECT_EQ(p.exitCode(), 0);
    }

    // A peer's presence object is gone once the sentry, its last holder, has
    // noticed the peer's end and closed the link.
    static bool WaitObjectGone(const char* name) {
        for (int i = 0; i < 400; ++i) {
            plat::Handle h = plat::OpenMutex(plat::SYNCHRONIZE, plat::FALSE, name, kelvara::ChannelSecurity(name));
            if (!h) return true;
            plat::CloseHandle(h);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    static void Kill(PeerProcess& p) {
        p.child().Kill(SIGKILL);
        p.child().Wait(10000);
    }

    // Runs `fn` in a child process as user `uid`; true when it returned
    // true. The child makes system calls only.
    static bool AsUser(uid_t uid, gid_t gid, const std::function<bool()>& fn) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
            ::_exit(fn() ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string PidFile(const plat::ChildProcess& sentry) {
        const std::string path = root / "expected_pid";
        WriteFile(path + ".tmp", std::to_string(sentry.pid()));
        fs::rename(path + ".tmp", path);
        return path;
    }
};

// Reads the inotify descriptor `watch` (a folder watched for IN_CREATE)
// until it reports a name beginning with `prefix`, at most `timeoutMs` in
// each wait; closes it. False when no such name came.
inline bool WaitForCreated(int watch, const std::string& prefix, int timeoutMs) {
    bool seen = false;
    alignas(inotify_event) char buf[4096];
    while (!seen) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) break;
        const ssize_t n = ::read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            if (ev->len && std::string(ev->name).rfind(prefix, 0) == 0) seen = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    ::close(watch);
    return seen;
}

}  // namespace sentry_test
