/*
 * Reads, writes, searches and sorts files of fixed-size records by offset, and keeps an in-memory
 * list that gives up its entries by file name. Record access computes index times record size and
 * uses pread or pwrite, so the descriptor's file position is neither used nor moved. A store is
 * rebuilt by creating the temporary file, filling and sorting it, then renaming it over the store;
 * sorting must come first because lookups bisect. The file functions take no lock, so callers
 * sharing a descriptor must coordinate, whereas the list guards itself.
 */
#include "clients/dorvagent_nonservice_consumer/audit/checksum_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/ItQPX_Logging.h"

namespace kelvara::agent {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

// Moves n bytes at offset `at` with pread or pwrite, whole or not at all.
template <typename Byte, typename Io>
bool WholeAt(Io io, int fd, Byte* p, std::size_t n, off_t at) {
    // A short transfer is resumed where it stopped: if 100 of 169 bytes arrive, the next call asks
    // for 69 at `at` + 100. Reaching end of file counts as failure, as does any error but EINTR.
    while (n > 0) {
        const ssize_t r = io(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        at += r;
    }
    return true;
}

bool ReadAt(int fd, void* buf, std::size_t n, off_t at) { return WholeAt(pread, fd, static_cast<char*>(buf), n, at); }
bool WriteAt(int fd, const void* buf, std::size_t n, off_t at) {
    return WholeAt(pwrite, fd, static_cast<const char*>(buf), n, at);
}

// Sorting and searching must share this byte order. The field width bounds the comparison, so a
// field without a NUL is not overrun.
int CompareText(const char* a, const char* b, std::size_t field) { return std::strncmp(a, b, field); }

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

ChecksumRecord MakeChecksumRecord(const std::string& checksum, const std::string& fileName) {
    // Zeroing first terminates both texts and pads short ones, so no stray memory reaches the
    // file.
    ChecksumRecord r{};
    std::memcpy(r.ChecksumValue, checksum.data(), std::min(checksum.size(), sizeof r.ChecksumValue - 1));
    std::memcpy(r.SoftwareFilename, fileName.data(), std::min(fileName.size(), sizeof r.SoftwareFilename - 1));
    return r;
}

StoreFiles StoreFilesFor(DigestKind kind, const std::string& installDir) {
    // All three files share one directory, which the hard link and rename in
    // MakeTempFileThePrimary rely on.
    const std::string base = (installDir.empty() ? std::string(".") : installDir) + "/ChecksumFile" +
                             (kind == DigestKind::Sha1 ? "Sha1" : "Md5");
    return StoreFiles{base + ".txt", base + "Temp.txt", base + "Invalid.txt"};
}

long CountStoreRecords(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat st{};
    long count = 0;
    // The division drops an incomplete last record: 400 bytes count as 2.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) count = static_cast<long>(st.st_size / kChecksumRecordSize);
    close(fd);
    return count;
}

bool GetRecord(int fd, long index, ChecksumRecord* out) {
    if (index < 0) return false;
    if (!ReadAt(fd, out, kChecksumRecordSize, static_cast<off_t>(index) * static_cast<off_t>(kChecksumRecordSize)))
        return false;
    // File content may lack terminators; setting them here lets callers treat both fields as C
    // strings.
    out->ChecksumValue[sizeof out->ChecksumValue - 1] = '\0';
    out->SoftwareFilename[sizeof out->SoftwareFilename - 1] = '\0';
    return true;
}

bool PutRecord(int fd, long index, const ChecksumRecord& record) {
    if (index < 0) return false;
    return WriteAt(fd, &record, kChecksumRecordSize,
                   static_cast<off_t>(index) * static_cast<off_t>(kChecksumRecordSize));
}

bool SwapRecords(int fd, long i, long j) {
    ChecksumRecord a{}, b{};
    // Both records are in memory before either is overwritten.
    if (!GetRecord(fd, i, &a) || !GetRecord(fd, j, &b)) return false;
    return PutRecord(fd, i, b) && PutRecord(fd, j, a);
}

bool SortChecksumFile(int fd, long first, long last) {
    // An empty file gives last = -1 and a single record gives last = first; neither needs sorting.
    if (first < 0 || last <= first) return true;
    const std::size_t n = static_cast<std::size_t>(last - first + 1);
    std::vector<ChecksumRecord> records(n);
    if (!ReadAt(fd, records.data(), n * kChecksumRecordSize,
                static_cast<off_t>(first) * static_cast<off_t>(kChecksumRecordSize)))
        return false;
    // A stable sort keeps records with equal checksums in their file order.
    std::stable_sort(records.begin(), records.end(), [](const ChecksumRecord& a, const ChecksumRecord& b) {
        return CompareText(a.ChecksumValue, b.ChecksumValue, sizeof a.ChecksumValue) < 0;
    });
    return WriteAt(fd, records.data(), n * kChecksumRecordSize,
                   static_cast<off_t>(first) * static_cast<off_t>(kChecksumRecordSize));
}

bool FindTheChecksum(int fd, long count, const std::string& checksum) {
    // The text is cut to 40 characters, as in MakeChecksumRecord, so an overlong checksum still
    // matches its stored form.
    char wanted[41] = {};
    std::memcpy(wanted, checksum.data(), std::min(checksum.size(), sizeof wanted - 1));
    // A count of 0 makes high -1 and skips the loop. With 5 records and the match at index 3, mid
    // is 2, low becomes 3, and the next mid is 3.
    long low = 0, high = count - 1;
    while (low <= high) {
        const long mid = low + (high - low) / 2;
        ChecksumRecord r{};
        // A failed read is reported like a checksum that is absent.
        if (!GetRecord(fd, mid, &r)) return false;
        const int c = CompareText(wanted, r.ChecksumValue, sizeof wanted);
        if (c < 0) high = mid - 1;
        else if (c > 0) low = mid + 1;
        else return true;
    }
    return false;
}

int EstablishTempFile(const std::string& tempName, const std::string&) {
    if (Exists(tempName)) {
        Log("EstablishTempFile", "if(file_exists(TempFileName))");
        if (unlink(tempName.c_str()) != 0)
            Log("EstablishTempFile", "WARNING: Unable to delete the temporary checksum file!", QPX_LOG_ERROR);
    }
    // O_EXCL makes this fail if the old file could not be removed, so a run never starts on
    // leftover records. The caller owns the returned descriptor.
    const int fd = open(tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log("EstablishTempFile", "Input file " + tempName + " cannot be opened", QPX_LOG_ERROR);
        return -1;
    }
    Log("EstablishTempFile", "TempFileExists = TRUE;");
    return fd;
}

bool MakeTempFileThePrimary(const std::string& tempName, const std::string& storeName) {
    struct stat st{};
    if (lstat(tempName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Log("MakeTempFileThePrimary", "WARNING - Unable to copy the temporary checksum file!", QPX_LOG_WARN);
        return false;
    }
    if (Exists(storeName)) {
        // Keep the previous store under a name no file has yet; a hard link
        // leaves the store in place until the rename replaces it.
        bool kept = false;
        for (int n = 1; n < 100000 && !kept; ++n) {
            const std::string backup = storeName + "." + std::to_string(n);
            // link itself tests whether the name is free: with ".1" and ".2" taken, the third try
            // creates ".3". Errors other than EEXIST would recur, so they end the search.
            if (link(storeName.c_str(), backup.c_str()) == 0) kept = true;
            else if (errno != EEXIST) break;
        }
        // Without a backup the store is left untouched and the temporary file stays.
        if (!kept) {
            Log("MakeTempFileThePrimary", "WARNING: Unable to copy the checksum file to the new !", QPX_LOG_WARN);
            return false;
        }
    }
    if (rename(tempName.c_str(), storeName.c_str()) != 0) {
        Log("MakeTempFileThePrimary", "WARNING - Unable to copy the temporary checksum file!", QPX_LOG_WARN);
        return false;
    }
    return true;
}

void ChecksumList::Store(Checksum record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter makes keys unique: sequence numbers 5, 3, 5 become (5,0), (3,1), (5,2) and are
    // listed as 3, 5, 5.
    const Key key{record.InternalSeqNum, inserted_++};
    // The name is indexed before the record is moved from on the next line.
    byName_[record.SoftwareFilename].insert(key);
    records_.emplace(key, std::move(record));
}

std::optional<Checksum> ChecksumList::TakeFirstByName(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byName_.find(fileName);
    if (it == byName_.end() || it->second.empty()) return std::nullopt;
    // The set is ordered, so its first key is the earliest in list order. It is copied because the
    // erase destroys the original.
    const Key key = *it->second.begin();
    it->second.erase(it->second.begin());
    if (it->second.empty()) byName_.erase(it);
    // Both containers change together under the lock, so an indexed key has its record and needs
    // no check.
    auto rec = records_.find(key);
    Checksum out = std::move(rec->second);
    records_.erase(rec);
    return out;
}

std::size_t ChecksumList::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

std::vector<Checksum> ChecksumList::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Checksum> out;
    for (const auto& [key, rec] : records_) out.push_back(rec);
    return out;
}

}  // namespace kelvara::agent
