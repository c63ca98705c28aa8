// A removable drive of 10,000 files, 1,000 of them executables: the time from
// the drive appearing to its record being complete, beside
// `find DRIVE -type f -exec sha1sum {} +` over the same files in the same run.
// Two figures: the drive examination alone (in-process, the poll thread's
// work), and brandelusb as a whole, stand-alone, from the drive table
// naming the drive to the record standing complete in "MSDWEC.txt" (this
// includes up to one 500 ms poll period and one 500 ms loop turn).
//
//   brandelusb_drive_bench [files=10000] [executables=1000] [runs=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_measure.h"
#include "bench/common/bench_root.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_scan.h"
#include "lists/list_files.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace kelvara_bench;

namespace {

double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

// Executables 48 KiB (ELF), other files 6 KiB, 100 files per folder.
void MakeDrive(const fs::path& drive, int files, int executables) {
    for (int i = 0; i < files; ++i) {
        const fs::path dir = drive / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(dir);
        const bool exe = executables > 0 && i % (files / executables) == 0;
        std::string bytes = exe ? std::string("\x7f" "ELF\x02\x01\x01", 7) : std::string("data ");
        bytes.resize(exe ? 48 * 1024 : 6 * 1024, static_cast<char>('a' + i % 26));
        WriteBenchFile((dir / ("f" + std::to_string(i) + (exe ? "" : ".dat"))).string(), bytes);
    }
}

// Executables named in the cache file's records, once every record is whole.
long CachedExecutables(const std::string& cache) {
    const auto text = kelvara::lists::ReadWholeFile(cache);
    if (!text || text->empty() || text->back() != '\n') return -1;
    long total = 0;
    kelvara::lists::LineScanner lines(*text);
    for (kelvara::lists::Line l; lines.Next(l);) {
        const auto count = kelvara::lists::Field(l.text, 2);
        if (count) total += std::atol(std::string(*count).c_str());
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int executables = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const BenchRoot bench = MakeBenchRoot("brandelusb");
    const fs::path &root = bench.root, &install = bench.install;
    const fs::path drive = root / "stick", fixed = root / "c";
    for (const auto& d : {drive, fixed}) fs::create_directories(d);
    const std::string table = (root / "drives").string();
    ::setenv("KELVARA_DRIVES", ("@" + table).c_str(), 1);
    MakeDrive(drive, files, executables);

    std::vector<double> scan, anchor, whole;
    std::size_t found = 0;
    for (int r = 0; r < runs; ++r) {
        anchor.push_back(FindSha1sumSeconds(drive.string()) * 1000);
        const auto t0 = Clock::now();
        const auto record = kelvara::devicewatch::ExamineDrive(drive.string(), "2024-01-01 00:00:00.000");
        scan.push_back(Ms(Clock::now() - t0));
        found = record.executables.size();

        // The whole program: the drive appears in the table it polls.
        const std::string cache = (install / "MSDWEC.txt").string();
        fs::remove(cache);
        WriteBenchFile(table, "C=" + fixed.string() + ":fixed");
        plat::SpawnOptions opts;
        opts.workingDirectory = install.string();
        plat::ChildProcess watch = plat::Spawn({KELVARA_BRANDELUSB_PATH}, opts);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const auto t1 = Clock::now();
        WriteBenchFile(table + ".new", "C=" + fixed.string() + ":fixed;E=" + drive.string() + ":removable");
        fs::rename(table + ".new", table);
        long cached = -1;
        while ((cached = CachedExecutables(cache)) < executables && Clock::now() - t1 < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        whole.push_back(Ms(Clock::now() - t1));
        watch.Kill(SIGTERM);
        watch.Wait(15000);
        if (cached != executables) std::fprintf(stderr, "record incomplete: %ld executables\n", cached);
    }
    std::printf("drive of %d files (%d executables, %zu found), median of %d runs:\n", files, executables, found, runs);
    std::printf("  examination alone (one pass, each executable read once): %.1f ms\n", Median(scan));
    std::printf("  brandelusb, drive appears -> record complete in MSDWEC.txt: %.1f ms (includes poll and loop pacing)\n",
                Median(whole));
    std::printf("  anchor: find -type f -exec sha1sum {} + over the same files: %.1f ms\n", Median(anchor));
    fs::remove_all(root);
    return 0;
}
