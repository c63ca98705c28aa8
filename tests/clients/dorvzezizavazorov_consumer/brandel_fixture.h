// A brandel process in its own installation directory on its own machine
// root, with peers playing the agent, the desktop program and the Malware
// Blocker.
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "clients/dorvagent_nonservice_consumer/timestamp.h"
#include "peer_process.h"
#include "support/Shautil.h"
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
    std::string drive;          // the one fixed drive
    std::string quarantineDir;  // beside the installation directory

    void SetUp() override {
        install = root / "Orvane/TallowmereAgent";
        drive = root / "c";
        quarantineDir = root / "Orvane/KVMSB";
        fs::create_directories(install);
        fs::create_directories(drive);
        ::setenv("KELVARA_DRIVES", ("C=" + drive + ":fixed").c_str(), 1);
    }

    // A small file on the drive whose content is unique to its name.
    std::string MakeFile(const std::string& name, const std::string& head) {
        const std::string path = drive + "/" + name;
        WriteFile(path, head + "payload of " + name + "\n");
        return path;
    }
    static std::string Checksum(const std::string& path) { return FileChecksumText(path.c_str()); }
    static std::string ListLine(const std::string& path) {
        return path + "|" + Checksum(path) + "|" + std::to_string(fs::file_size(path)) + "|2024-01-01 00:00:00.000\r\n";
    }
    // Writes a file whole, by rename, so a reader never sees half of it.
    static void Drop(const std::string& path, const std::string& text) {
        WriteFile(path + ".part", text);
        fs::rename(path + ".part", path);
    }
    // Hands files to the checksum wait thread as the main loop does while
    // its slot is busy: lines of its overflow copy.
    void Feed(const std::vector<std::string>& paths) {
        const std::string copy = install + "/MSMAINTOCHKSMTHBUFF_CPY.txt";
        ASSERT_TRUE(WaitUntil([&] { return !fs::exists(copy); }));
        std::string lines;
        for (const std::string& p : paths) lines += "2024-05-06 07:08:09.010|" + p + "|" + Checksum(p) + "|\r\n";
        Drop(copy, lines);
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
            out.emplace_back(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i) + 9);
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
            plat::Handle h = plat::OpenMutex(plat::SYNCHRONIZE, plat::FALSE, name);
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

    std::string PidFile(const plat::ChildProcess& sentry) {
        const std::string path = root / "expected_pid";
        WriteFile(path + ".tmp", std::to_string(sentry.pid()));
        fs::rename(path + ".tmp", path);
        return path;
    }
};


}  // namespace sentry_test
