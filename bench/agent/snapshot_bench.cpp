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

#include "clients/dorvagent_nonservice_consumer/audit/checksum_snapshot.h"
#include "clients/dorvagent_nonservice_consumer/audit/snapshot_walk.h"
#include "bench/agent/bench_tree.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace kelvara_bench;
using namespace kelvara::agent;

int main(int argc, char** argv) {
    BenchTree t;
    if (!PrepareBenchTree(argc, argv, "kvsnapbench", &t)) return 1;
    const std::string install = t.base + "/install";
    fs::create_directories(install);

    AuditConfig config;
    config.installDir = install;
    config.hashThreads = t.threads;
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
    const unsigned used = HashThreadsFor(t.tree, t.threads);

    std::printf("snapshot (%u threads): %.3f s, %.0f files/s, %.1f MB/s, %llu executables reported in %llu messages\n",
                used, ours, t.files / ours, t.bytes / 1e6 / ours, static_cast<unsigned long long>(seq),
                static_cast<unsigned long long>(batches));
    // The walk alone, for what it read and hashed.
    const auto walkStart = Clock::now();
    const WalkStats stats = WalkDrive(t.tree, DigestKind::Sha1, used, [](const WalkedDirectory&) {});
    const double walk = Seconds(Clock::now() - walkStart);
    std::printf("walk alone: %.3f s, %llu files looked at, %llu executables, %.1f MB hashed (%.1f MB/s hashed)\n", walk,
                static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.executables),
                stats.bytesHashed / 1e6, stats.bytesHashed / 1e6 / walk);
    PrintAnchorAndRatio(t, "snapshot", ours);
    RemoveBenchTree(t);
    return 0;
}
