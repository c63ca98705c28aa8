// Fixture for the product log tests: a private working folder (the log lives
// in the current directory), UTC local time and a settable clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>

#include "support/ItQPX_Logging.h"
#include "support/qpx_log.h"
#include "test_env.h"

namespace kelvara_test {

inline std::atomic<long long> g_fakeNs{0};

inline timespec FakeClock() {
    const long long ns = g_fakeNs.load();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Sets the fake clock to a UTC date and time.
inline void SetClock(int year, int month, int day, int hour, int min, int sec, int ms = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    g_fakeNs = static_cast<long long>(timegm(&tm)) * 1000000000LL + ms * 1000000LL;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        setenv("TZ", "UTC0", 1);
        tzset();
        SetClock(2010, 3, 15, 14, 2, 7, 45);
        kelvara::qpxlog::SetTimeSource(&FakeClock);
    }
    void TearDown() override {
        ItTurnOffQPXLog();
        kelvara::qpxlog::SetTimeSource(nullptr);
        [[maybe_unused]] int rc = chdir(oldCwd_.c_str());
    }

    std::string LogPath(const std::string& name = "test.log") const {
        return std::filesystem::canonical(dir_.path()).string() + "/" + name;
    }
    std::string Read(const std::string& rel) const { return ReadFile(dir_ / rel); }
    bool Exists(const std::string& rel) const { return std::filesystem::exists(dir_ / rel); }
    // Names of everything under the folder, relative, sorted.
    std::string Listing() const {
        std::string out;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
            names.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
        std::sort(names.begin(), names.end());
        for (const auto& n : names) out += n + "\n";
        return out;
    }

    TempDir dir_{"kvlog"};
    ScopedSysroot sysroot_;
    std::string oldCwd_;
};

}  // namespace kelvara_test
