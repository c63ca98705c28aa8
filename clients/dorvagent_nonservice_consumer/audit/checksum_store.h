// The checksum store: files of fixed 169-byte records (checksum text, file
// name), sorted by checksum text and searched by bisection, one per digest
// kind with a temporary twin that a run rebuilds and an invalid file that
// collects the server's rejections. And the checksum list: the executables a
// walk reported that the server has not judged yet, in sequence order.
//
// The list is shared by the walk thread (inserts) and the main thread
// (validation lookups and removals), so it locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvara::agent {

enum class DigestKind { Md5, Sha1 };

// One store record exactly as it lies in the file.
struct ChecksumRecord {
    char ChecksumValue[41];
    char SoftwareFilename[128];
};
static_assert(sizeof(ChecksumRecord) == 169, "store records are 169 bytes");
inline constexpr std::size_t kChecksumRecordSize = sizeof(ChecksumRecord);

// Builds a record; texts longer than their fields are cut (the name keeps its
// last 127 bytes' room for the NUL).
ChecksumRecord MakeChecksumRecord(const std::string& checksum, const std::string& fileName);

// The three files of one kind, in the installation directory.
struct StoreFiles {
    std::string store;    // "ChecksumFileSha1.txt"
    std::string temp;     // "ChecksumFileSha1Temp.txt"
    std::string invalid;  // "ChecksumFileSha1Invalid.txt"
};
StoreFiles StoreFilesFor(DigestKind kind, const std::string& installDir);

// Record count of a store file (size / 169); 0 when it cannot be read.
long CountStoreRecords(const std::string& path);

// Reading and rewriting records through an open descriptor.
bool GetRecord(int fd, long index, ChecksumRecord* out);
bool PutRecord(int fd, long index, const ChecksumRecord& record);
bool SwapRecords(int fd, long i, long j);
// Sorts records first..last (both included) by checksum text. Any count works.
bool SortChecksumFile(int fd, long first, long last);
// Bisection over records 0..count-1.
bool FindTheChecksum(int fd, long count, const std::string& checksum);

// Removes a leftover temporary store and creates it empty; the open
// descriptor (read-write), or -1.
int EstablishTempFile(const std::string& tempName, const std::string& storeName);

// The temporary store becomes the store in one rename; the previous store
// stays beside it as "<store>.<n>" (the first free n). The store is never
// missing in between.
bool MakeTempFileThePrimary(const std::string& tempName, const std::string& storeName);

// One executable a walk reported.
struct Checksum {
    std::int32_t InternalSeqNum = 0;
    std::string SoftwareFilename;
    std::string SoftwareFilePath;
    std::string SoftwareLastWriteTime;
    std::string Sha1Checksum;
    std::string Md5Checksum;
    int Sha1Request = 0;
    int Md5Request = 0;
    std::int64_t FileSize = 0;
};

class ChecksumList {
public:
    // Inserts in InternalSeqNum order; equal keys stay in insertion order.
    void Store(Checksum record);
    // Removes and returns the first record (in list order) with this file name.
    std::optional<Checksum> TakeFirstByName(const std::string& fileName);
    std::size_t size() const;
    // All records in list order (tests).
    std::vector<Checksum> Snapshot() const;

private:
    using Key = std::pair<std::int32_t, std::uint64_t>;  // sequence number, insertion count
    mutable std::mutex mutex_;
    std::uint64_t inserted_ = 0;
    std::map<Key, Checksum> records_;
    std::unordered_map<std::string, std::set<Key>> byName_;
};

}  // namespace kelvara::agent
