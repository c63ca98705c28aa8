// List creation for the desktop program: every fixed drive walked, every
// executable digested (SHA-1), one list line per executable written into the
// open staging copy, a directory's lines after those of its subdirectories
// and in name order. No checksum store is consulted. Runs on the main thread
// and marks the agent's audit as running meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvara::agent {

struct ListCreationStats {
    std::uint64_t directories = 0;
    std::uint64_t files = 0;
    std::uint64_t executables = 0;
    std::uint64_t bytesHashed = 0;
};

struct ListCreationResult {
    bool complete = false;  // every line written (a write failure makes it false)
    ListCreationStats stats;
};

// The list line: "<dir>/<name>|<checksum>|<size>|<time stamp>\r\n". The
// directory part carries "\" before every "%" after its first character;
// both parts are encoded for records first.
std::string ListCreationLine(const std::string& directory, const std::string& name, const std::string& checksum,
                             std::int64_t size, const std::string& timeStamp);

// Walks the fixed drives of the drive table into `out`. hashThreads 0 lets
// the walk choose.
ListCreationResult DetermineDrivesAndSnapshotForGUI(std::FILE* out, unsigned hashThreads = 0);

}  // namespace kelvara::agent
