// What the agent's walk benchmarks share: a tree of files copied from /usr,
// and the anchor `find TREE -type f -exec sha1sum {} +` timed over it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace kelvara_bench {

using Clock = std::chrono::steady_clock;

// Copies regular files from the sources until `want` files are in place.
inline std::uint64_t CopyTree(const std::string& to, std::size_t want, std::size_t* copied) {
    std::uint64_t bytes = 0;
    *copied = 0;
    for (const char* from : {"/usr/lib", "/usr/bin", "/usr/share", "/usr/libexec", "/usr/include"}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(from, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator() && *copied < want; it.increment(ec)) {
            if (ec) break;
            if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
            const std::filesystem::path rel = std::filesystem::relative(it->path(), "/usr", ec);
            const std::filesystem::path target = std::filesystem::path(to) / rel;
            std::filesystem::create_directories(target.parent_path(), ec);
            if (std::filesystem::copy_file(it->path(), target, std::filesystem::copy_options::overwrite_existing, ec)) {
                ++*copied;
                bytes += std::filesystem::file_size(target, ec);
            }
        }
        if (*copied >= want) break;
    }
    return bytes;
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double RunSha1sum(const std::string& tree) {
    const int devnull = open("/dev/null", O_WRONLY);
    plat::SpawnOptions options;
    options.stdoutFd = devnull;
    const auto start = Clock::now();
    plat::ChildProcess child =
        plat::Spawn({"/usr/bin/find", tree, "-type", "f", "-exec", "/usr/bin/sha1sum", "{}", "+"}, options);
    child.Wait();
    const double s = Seconds(Clock::now() - start);
    close(devnull);
    return s;
}

// The run's tree: a temporary folder `base` with the copy in `tree`, and the
// anchor timed over it on a warm cache. Arguments: [files] [threads].
struct BenchTree {
    std::string base, tree;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    double anchor = 0;  // seconds of find -exec sha1sum
    unsigned threads = 0;
};

inline bool PrepareBenchTree(int argc, char** argv, const char* prefix, BenchTree* t) {
    const std::size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    t->threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    t->base = tmpl;
    t->tree = t->base + "/drive";
    t->bytes = CopyTree(t->tree, want, &t->files);
    std::printf("tree: %zu files, %.1f MB (copied from /usr)\n", t->files, t->bytes / 1e6);
    RunSha1sum(t->tree);  // warm the cache
    t->anchor = RunSha1sum(t->tree);
    return true;
}

}  // namespace kelvara_bench
