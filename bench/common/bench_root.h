// What the benchmarks that run a real program share: a private root under
// $TMPDIR (installation folder, machine root for the kernel objects) and
// whole-file writes for the files they lay out in it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelvara_bench {

// Writes the file whole with `mode`; a benchmark that cannot lay out its
// files has nothing to measure, so a failure ends it.
inline void WriteBenchFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

// $TMPDIR/kvbench-<tag>-<pid> with the installation folder
// "Orvane/TallowmereAgent" and the machine root "sysroot" made, and
// KELVARA_SYSROOT pointed at it for this process and what it starts.
struct BenchRoot {
    std::filesystem::path root;
    std::filesystem::path install;
};

inline BenchRoot MakeBenchRoot(const std::string& tag) {
    const char* tmp = std::getenv("TMPDIR");
    BenchRoot r;
    r.root = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("kvbench-" + tag + "-" + std::to_string(::getpid()));
    r.install = r.root / "Orvane/TallowmereAgent";
    std::filesystem::create_directories(r.install);
    std::filesystem::create_directories(r.root / "sysroot");
    ::setenv("KELVARA_SYSROOT", (r.root / "sysroot").c_str(), 1);
    return r;
}

}  // namespace kelvara_bench
