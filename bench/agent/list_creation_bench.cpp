// List creation for the desktop program over a tree of N files (default
// 20,000, copied from /usr): files per second and MB per second of a whole
// run (walk, executable test, digests, list lines written), beside
// `find TREE -type f -exec sha1sum {} +` over the same tree in the same run.
// Both run on a warm page cache (the copy and a first sha1sum pass warm it).
// Usage: agent_list_creation_bench [files] [threads]   (threads 0: as the agent picks)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/agent/bench_tree.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_creation.h"
#include "clients/dorvagent_nonservice_consumer/audit/snapshot_walk.h"

using namespace kelvara_bench;
using namespace kelvara::agent;

int main(int argc, char** argv) {
    BenchTree t;
    if (!PrepareBenchTree(argc, argv, "kvlistbench", &t)) return 1;
    const std::string list = t.base + "/agent_whitelist_new.txt";

    std::FILE* out = std::fopen(list.c_str(), "wb");
    if (!out) return 1;
    const auto start = Clock::now();
    const ListCreationResult r = DetermineDrivesAndSnapshotForGUI(out, t.threads);
    std::fclose(out);
    const double ours = Seconds(Clock::now() - start);

    std::printf("list creation (%u threads): %.3f s, %.0f files/s, %.1f MB/s; %llu executables listed, %.1f MB hashed%s\n",
                HashThreadsFor(t.tree, t.threads), ours, t.files / ours, t.bytes / 1e6 / ours,
                static_cast<unsigned long long>(r.stats.executables), r.stats.bytesHashed / 1e6,
                r.complete ? "" : " (INCOMPLETE)");
    PrintAnchorAndRatio(t, "list creation", ours);
    RemoveBenchTree(t);
    return 0;
}
