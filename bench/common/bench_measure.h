// What the benchmarks share to time a run and set it beside its anchor:
// durations as numbers, percentiles of a sample, and the anchor most of them
// use, `find DIR -type f -exec sha1sum {} +`, timed over the same files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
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
