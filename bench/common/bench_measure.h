// What the benchmarks share to time a run and set it beside its anchor:
// durations as numbers, percentiles of a sample, a process's CPU time and
// status fields, and the anchor most of them use,
// `find DIR -type f -exec sha1sum {} +`, timed over the same files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kelvara_bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The q-th (0..1) of the sample, 0 for none.
inline double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// User plus system CPU seconds so far of "/proc/<procPath>": a process
// ("PID") or one of its threads ("PID/task/TID"); 0 when it is gone.
inline double CpuSeconds(const std::string& procPath) {
    std::ifstream in("/proc/" + procPath + "/stat");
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
inline double CpuSeconds(long pid) { return CpuSeconds(std::to_string(pid)); }

// The text after "key:" in /proc/PID/status ("VmHWM" gives "  1234 kB"); empty
// when the process or the key is not there.
inline std::string ProcStatus(long pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// Seconds that `find dir -type f -exec sha1sum {} +` takes, output discarded.
inline double FindSha1sumSeconds(const std::string& dir) {
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    plat::SpawnOptions options;
    options.stdoutFd = devnull;
    const auto start = Clock::now();
    plat::ChildProcess child =
        plat::Spawn({"/usr/bin/find", dir, "-type", "f", "-exec", "/usr/bin/sha1sum", "{}", "+"}, options);
    child.Wait();
    const double s = Seconds(Clock::now() - start);
    ::close(devnull);
    return s;
}

}  // namespace kelvara_bench
