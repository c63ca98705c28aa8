// Checksum snapshot of a tree of N files (default 20,000, copied from /usr):
// files per second and MB per second of a whole SHA-1 snapshot run (walk,
// executable test, digests, batches), beside `find TREE -type f -exec
// sha1sum {} +` over the same tree in the same run. Both run on a warm page
// cache (the copy and a first sha1sum pass warm it).
// Usage: agent_snapshot_bench [files] [threads]   (threads 0: as the agent picks)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/checksum_snapshot.h"
#include "clients/dorvagent_nonservice_consumer/snapshot_walk.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kelvara::agent;

namespace {

// Copies regular files from the sources until `want` files are in place.
std::uint64_t CopyTree(const std::string& to, std::size_t want, std::size_t* copied) {
    std::uint64_t bytes = 0;
    *copied = 0;
    for (const char* from : {"/usr/lib", "/usr/bin", "/usr/share", "/usr/libexec", "/usr/include"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator() && *copied < want; it.increment(ec)) {
            if (ec) break;
            if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
            const fs::path rel = fs::relative(it->path(), "/usr", ec);
            const fs::path target = fs::path(to) / rel;
            fs::create_directories(target.parent_path(), ec);
            if (fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec)) {
                ++*copied;
                bytes += fs::file_size(target, ec);
            }
        }
        if (*copied >= want) break;
    }
    return bytes;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double RunSha1sum(const std::string& tree) {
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

}  // namespace

int main(int argc, char** argv) {
    const std::size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
    char tmpl[] = "/tmp/kvsnapbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string base = tmpl, tree = base + "/drive", install = base + "/install";
    fs::create_directories(install);
    std::size_t files = 0;
    const std::uint64_t bytes = CopyTree(tree, want, &files);
    std::printf("tree: %zu files, %.1f MB (copied from /usr)\n", files, bytes / 1e6);

    RunSha1sum(tree);  // warm the cache
    const double anchor = RunSha1sum(tree);

    setenv("KELVARA_DRIVES", ("C=" + tree + ":fixed").c_str(), 1);
    AuditConfig config;
    config.installDir = install;
    config.hashThreads = threads;
    AuditDate date("2026-01-01 00:00:00");
    std::uint64_t batches = 0, seq = 0;
    AuditLink link;
    link.publish = [&](AuditTopic, const std::string&) { ++batches; };
    link.updateStatus = [](int, int) {};
    link.nextSequence = [&] { return static_cast<std::uint32_t>(++seq); };
    link.currentSequence = [&] { return static_cast<std::uint32_t>(seq); };
    link.nodeId = [] { return 1; };
    link.setAuditRunning = [](bool) {};
    const auto start = Clock::now();
    {
        ChecksumSnapshot snap(config, link, &date);
        snap.PerformChecksum("11|1|1");  // no store yet: the walk runs here
    }
    const double ours = Seconds(Clock::now() - start);
    const unsigned used = HashThreadsFor(tree, threads);

    std::printf("snapshot (%u threads): %.3f s, %.0f files/s, %.1f MB/s, %llu executables reported in %llu messages\n",
                used, ours, files / ours, bytes / 1e6 / ours, static_cast<unsigned long long>(seq),
                static_cast<unsigned long long>(batches));
    // The walk alone, for what it read and hashed.
    const auto walkStart = Clock::now();
    const WalkStats stats = WalkDrive(tree, DigestKind::Sha1, used, [](const WalkedDirectory&) {});
    const double walk = Seconds(Clock::now() - walkStart);
    std::printf("walk alone: %.3f s, %llu files looked at, %llu executables, %.1f MB hashed (%.1f MB/s hashed)\n", walk,
                static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.executables),
                stats.bytesHashed / 1e6, stats.bytesHashed / 1e6 / walk);
    std::printf("find -type f -exec sha1sum {} +: %.3f s, %.0f files/s, %.1f MB/s\n", anchor, files / anchor,
                bytes / 1e6 / anchor);
    std::printf("ratio: snapshot is %.2fx the speed of sha1sum\n", anchor / ours);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
