// A sentry inside the test process: its own machine root, installation
// folder (the current directory) and drive roots, with the sentry's own
// objects open, as brandel has them at start-up.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"
#include "test_env.h"

namespace sentry_test {

// The first bytes of a Linux program: enough for the executable test.
inline std::string ElfBytes(const std::string& tail) { return std::string("\x7f" "ELF\x02\x01\x01", 7) + tail; }

class SentryInProcess : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir tmp{"kvsentry"};
    std::string install;
    std::string drive;  // root of drive C, ending in "/"
    kelvara::zezizav::ZezizavConfig config;
    // The sentry's context, made from `config`; its threads end with it.
    std::unique_ptr<kelvara::zezizav::SentryContext> ctx;

    void SetUp() override {
        install = tmp / "Orvane/TallowmereAgent";
        drive = tmp / "c/";
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(drive);
        ASSERT_EQ(::setenv("KELVARA_DRIVES", ("C=" + drive + ":fixed").c_str(), 1), 0);
        ASSERT_EQ(::chdir(install.c_str()), 0);
        config = kelvara::zezizav::MakeZezizavConfig(install);
        ctx = std::make_unique<kelvara::zezizav::SentryContext>(config);
        ASSERT_EQ(ctx->mainInterface.Open(), 1);
    }
    void TearDown() override {
        if (ctx) ctx->mainInterface.Close();
    }

    // Polls `done` every 20 ms, running `turn` before each poll.
    static bool WaitFor(const std::function<bool()>& done, const std::function<void()>& turn = {},
                        int timeoutMs = 15000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (turn) turn();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

}  // namespace sentry_test
