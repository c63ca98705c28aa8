// List index: load time against reading the file's lines (fgets over the
// same cached file, in the same run), lookup latency for present and absent
// checksums, and memory: the index itself, and the peak resident memory the
// load adds (high-water mark reset before it) beside the file's size, for
// lists of 100k, 1M and 5M lines. Usage: zezizav_list_index_bench [lines ...]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lists/list_index.h"

using namespace kelvara::lists;
using Clock = std::chrono::steady_clock;

namespace {

// Draws 40 hex digits from the low four bits of successive outputs, 160 random bits in all. The
// generator comes by reference, so main's absent checksums continue the sequence that made the
// list and in practice do not repeat one from it.
std::string RandomChecksum(std::mt19937_64& rng) {
    static const char hex[] = "0123456789ABCDEF";
    std::string s(40, '0');
    for (auto& c : s) c = hex[rng() & 15];
    return s;
}

// Matches the key at the start of a line; atol then skips the padding and stops before the unit,
// so "VmRSS:   5120 kB" gives 5120. Pass the key with its colon. A key that is not there gives -1.
long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Sets VmHWM back to the present resident size.
void ResetPeak() {
    // The temporary stream is flushed and closed at the end of this statement, so the reset is
    // done before the next reading.
    std::ofstream("/proc/self/clear_refs") << "5";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The baseline for the load ratio. Opening and closing are part of the time. A line longer than
// 2047 bytes would be counted in pieces, which the bench's short lines never reach.
double ReadLinesMs(const std::string& path) {
    const auto t0 = Clock::now();
    FILE* f = std::fopen(path.c_str(), "rb");
    char buf[2048];
    std::size_t lines = 0;
    while (std::fgets(buf, sizeof buf, f)) ++lines;
    std::fclose(f);
    const auto t1 = Clock::now();
    if (lines == 0) std::puts("no lines?");
    return Ms(t1 - t0);
}

// Takes a copy because it sorts. The index is rounded down: 10000 values at p = 0.99 give 9899.01,
// so v[9899]. The vector must not be empty, since size() - 1 would wrap.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

// Exits with 1 when the test files cannot be set up, 2 when a load fails and 3 when a checksum
// from the list is not found.
int main(int argc, char** argv) {
    std::vector<long> sizes = {100000, 1000000, 5000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvbench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    const std::string dir = tmpl;

    std::printf("%-9s %10s %10s %7s %12s %12s %12s %12s %10s %10s %10s %10s %10s\n", "lines", "read ms", "load ms",
                "ratio", "hit p50 us", "hit p99 us", "miss p50 us", "miss p99 us", "index KB", "anon KB", "file KB",
                "peak KB", "list KB");
    for (long n : sizes) {
        // Seeding with the size makes a list the same in each run, whatever other sizes were asked
        // for.
        std::mt19937_64 rng(static_cast<unsigned long>(n));
        const std::string path = dir + "/agent_whitelist_" + std::to_string(n) + ".txt";
        std::vector<std::string> sample;
        {
            FILE* out = std::fopen(path.c_str(), "wb");
            if (!out) return 1;
            for (long i = 0; i < n; ++i) {
                const std::string sum = RandomChecksum(rng);
                // Spreads the sample over the whole list: 1000000 lines keep every 100th checksum,
                // 10000 in all. Below 10000 lines the quotient is 0, and the max makes it 1, so
                // all are kept.
                if (i % std::max(1L, n / 10000) == 0) sample.push_back(sum);
                std::fprintf(out, "/opt/vendor/app%ld/bin/tool%ld|%s|%ld|2024-05-06 07:08:09.010\r\n", i % 97, i,
                             sum.c_str(), 1000 + i);
            }
            // Output is buffered, so a full disk may show up only here.
            if (std::fclose(out) != 0) return 1;
        }
        const long fileKb = static_cast<long>(std::filesystem::file_size(path) / 1024);
        ReadLinesMs(path);  // warm the page cache for both sides
        double readMs = 1e18;
        double loadMs = 1e18;
        long peakKb = -1;
        for (int r = 0; r < 3; ++r) readMs = std::min(readMs, ReadLinesMs(path));

        const long anonBefore = StatusKb("RssAnon:");
        const long fileBefore = StatusKb("RssFile:");
        // The peak of the first load, from a high-water mark set back to now.
        ResetPeak();
        const long rssBefore = StatusKb("VmRSS:");
        ListIndex index;
        for (int r = 0; r < 3; ++r) {
            const auto t0 = Clock::now();
            if (index.Load(path) != LoadStatus::Loaded) return 2;
            loadMs = std::min(loadMs, Ms(Clock::now() - t0));
            // Later loads start with the index already filled, so the first alone shows what
            // loading adds. Read after the clock, to keep /proc out of the load time.
            if (r == 0) peakKb = StatusKb("VmHWM:") - rssBefore;
        }
        const long anonAfter = StatusKb("RssAnon:");
        const long fileAfter = StatusKb("RssFile:");

        std::vector<double> hit;
        std::vector<double> miss;
        // Both vectors are cleared at the start of a round, so the figures printed come from the
        // second, with the lookups already warmed by the first.
        for (int round = 0; round < 2; ++round) {
            hit.clear();
            miss.clear();
            for (const auto& s : sample) {
                const auto t0 = Clock::now();
                const bool found = index.Contains(s);
                hit.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                if (!found) return 3;
            }
            for (std::size_t i = 0; i < sample.size(); ++i) {
                const std::string absent = RandomChecksum(rng);
                const auto t0 = Clock::now();
                const bool found = index.Contains(absent);
                miss.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                (void)found;
            }
        }
        std::printf("%-9ld %10.1f %10.1f %7.2f %12.2f %12.2f %12.2f %12.2f %10zu %10ld %10ld %10ld %10ld\n", n, readMs,
                    loadMs, loadMs / readMs, Percentile(hit, 0.5), Percentile(hit, 0.99), Percentile(miss, 0.5),
                    Percentile(miss, 0.99), index.MemoryBytes() / 1024, anonAfter - anonBefore, fileAfter - fileBefore,
                    peakKb, fileKb);
        std::printf("          nodes %zu, lines %zu, largest node ", index.NodeCount(), index.LineCount());
        std::size_t largest = 0;
        for (std::size_t i = 0; i < index.NodeCount(); ++i) largest = std::max(largest, index.NodeOffsets(i).size());
        std::printf("%zu lines\n", largest);
        index.Close();
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
    // ResetPeak ran for each size, so this peak covers the time since the last size's reset.
    std::printf("VmHWM %ld KB\n", StatusKb("VmHWM:"));
    return 0;
}
