// The walk of one drive that a checksum snapshot makes: every directory in
// the order of the sorted directory list (subdirectories first, then files,
// each group by name without regard to case), a directory's own files handed
// over after those of its subdirectories, every executable digested.
//
// The walk never follows a symbolic link, never opens a FIFO, socket or
// device, and stays on the drive's filesystem. A directory whose entries are
// all hidden (names beginning with ".") is not descended into. Files are
// digested by several threads (fewer on a rotating disk), each file read
// once: the first read decides whether it is an executable and starts its
// digest. Directories are still handed over one at a time, in walk order.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "clients/dorvagent_nonservice_consumer/audit/checksum_store.h"
#include "support/md5.h"
#include "support/sha.h"

namespace kelvara::agent {

struct WalkedFile {
    std::string name;
    std::int64_t size = 0;
    std::time_t lastWrite = 0;
    bool timeKnown = false;
    std::string checksum;  // checksum text; all "0" when the file could not be read
};

struct WalkedDirectory {
    std::string path;                     // without a trailing "/" ("" for "/")
    std::vector<WalkedFile> executables;  // in name order
};

struct WalkStats {
    std::uint64_t directories = 0;
    std::uint64_t files = 0;        // regular files looked at
    std::uint64_t executables = 0;
    std::uint64_t bytesHashed = 0;
    unsigned threads = 0;
};

// Threads for hashing the drive holding root: `wanted` when not 0, else by
// the processors, and at most 2 on a rotating disk.
unsigned HashThreadsFor(const std::string& root, unsigned wanted);

// Walks root; onDirectory is called on the caller's thread for each directory
// holding at least one executable. Returns what was done.
WalkStats WalkDrive(const std::string& root, DigestKind kind, unsigned threads,
                    const std::function<void(const WalkedDirectory&)>& onDirectory);

// Opens rel below the directory dirFd for reading only when it is a regular
// file on device dev, without following any link or leaving the filesystem
// (nothing else is ever opened, so no FIFO or device sees an open). -1 else.
int OpenRegularBeneath(int dirFd, dev_t dev, const std::string& rel, struct stat* st);

// Incremental digest of either kind; Text() gives the checksum text (SHA-1)
// or the 32-digit MD5 text, upper case.
class Digester {
public:
    explicit Digester(DigestKind kind);
    void Update(const unsigned char* data, std::size_t n);
    std::string Text();

private:
    DigestKind kind_;
    SHA_CTX sha_;
    md5::MD5_CTX md5_;
};

// "%04d-%02d-%02d  %02d:%02d:%02d" of a time in local time.
std::string LastWriteText(std::time_t t);

}  // namespace kelvara::agent
