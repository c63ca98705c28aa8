// The Blocker's decision for a program seen before (checksum from the cache)
// next to the same decision reading the image every time, for a running
// program of the given size. Nothing is killed: the program is listed.
// Usage: blocker_decision_bench [MiB] [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "clients/dorvmalwareblocker_consumer/blocking_decision.h"
#include "platform/process.h"
#include "support/Shautil.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kelvara::blocker;

// Returns the smallest of the timings, since interruptions by other work can only lengthen a
// round. With rounds at 0 or below, f never runs and 1e30 comes back.
template <typename F>
double BestMicros(int rounds, F&& f) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int mib = argc > 1 ? std::atoi(argv[1]) : 32;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    // mkdtemp fills in the X's in place, so this has to be a writable array, copied to dir only
    // afterwards.
    char tmpl[] = "/tmp/kvdecisionbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string program = dir + "/tool";
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Zeros after the ELF image leave it runnable but add to what a checksum must read: 32
        // gives 33,554,432 extra bytes. The cast makes the multiplication 64-bit.
        bytes.resize(bytes.size() + static_cast<std::size_t>(mib) * 1024 * 1024, '\0');
        // The temporary stream closes at the end of this statement; executing a file still open
        // for writing would fail with ETXTBSY.
        std::ofstream(program, std::ios::binary) << bytes;
        fs::permissions(program, fs::perms::owner_all);
    }
    const std::string sum = FileChecksumText(program.c_str());

    BlockerConfig config = MakeBlockerConfig(dir);
    BlockingState state;
    state.malwareBlockerDefault = 1;
    kelvara::lists::ListSet lists(kelvara::lists::MalwareBlockerListConfig(config.installDir));
    lists.CreateListMutexes();
    // Must be on disk before LoadWhitelistIndex, with the checksum of the padded file.
    std::ofstream(config.whiteListPath) << program << "|" << sum << "|1|2026-01-01 00:00:00.000\r\n";
    lists.LoadWhitelistIndex();

    plat::ChildProcess child = plat::Spawn({program, "600"});
    ProcessLookup lookup = GetProcessName(child.pid());
    if (lookup.result != LookupResult::Found) return 1;

    // The program was written moments ago, so a settle time above zero could keep it out of the
    // cache and make the hit rounds read it again.
    ChecksumCache warm(4096, std::chrono::milliseconds(0));
    BlockingDecision cached(config, state, lists, warm);
    cached.CheckProcessBlocked(lookup.image);  // the first sight reads it
    const double hit = BestMicros(rounds, [&] { cached.CheckProcessBlocked(lookup.image); });
    const double read = BestMicros(rounds, [&] {
        // A new, empty cache each round forces the read; building it and the decision object is
        // timed too.
        ChecksumCache cold;
        BlockingDecision(config, state, lists, cold).CheckProcessBlocked(lookup.image);
    });
    std::printf("decision for a %d MiB program seen before: %.1f us (reading it: %.1f us, %.0fx)\n", mib, hit, read,
                read / hit);
    // Without the kill, Wait would last until the 600-second sleep ends.
    child.Kill();
    child.Wait();
    fs::remove_all(dir);
    return 0;
}
