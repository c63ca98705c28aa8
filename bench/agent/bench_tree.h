// What the agent's walk benchmarks share: a tree of files copied from /usr,
// and the anchor `find TREE -type f -exec sha1sum {} +` timed over it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/bench_measure.h"

namespace kelvara_bench {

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

// The run's tree: a temporary folder `base` with the copy in `tree`, made
// the machine's one fixed drive (KELVARA_DRIVES), and the anchor timed over
// it on a warm cache. Arguments: [files] [threads].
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
    FindSha1sumSeconds(t->tree);  // warm the cache
    t->anchor = FindSha1sumSeconds(t->tree);
    setenv("KELVARA_DRIVES", ("C=" + t->tree + ":fixed").c_str(), 1);
    return true;
}

// The anchor's line and the ratio of a run of `ours` seconds over the tree.
inline void PrintAnchorAndRatio(const BenchTree& t, const char* what, double ours) {
    std::printf("find -type f -exec sha1sum {} +: %.3f s, %.0f files/s, %.1f MB/s\n", t.anchor, t.files / t.anchor,
                t.bytes / 1e6 / t.anchor);
    std::printf("ratio: %s is %.2fx the speed of sha1sum\n", what, t.anchor / ours);
}

inline void RemoveBenchTree(const BenchTree& t) {
    std::error_code ec;
    std::filesystem::remove_all(t.base, ec);
}

}  // namespace kelvara_bench
