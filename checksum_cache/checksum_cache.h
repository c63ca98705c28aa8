// Checksum texts of executables seen before, so a program started again, or
// another name of a file, is judged without reading it again. The key is the file's identity and change
// stamps (device, inode, size, modification and change time): a file that is
// rewritten, replaced or touched gets a new key and is read again. The cache
// holds at most `capacity` entries and drops the least recently used. A file
// changed less than `settle` ago is not kept: a second change within the
// same tick of the file system's clock could leave every stamp as it was.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelvara {

class ChecksumCache {
public:
    explicit ChecksumCache(std::size_t capacity = 4096, std::chrono::milliseconds settle = std::chrono::seconds(1))
        : capacity_(capacity ? capacity : 1), settle_(settle) {}

    // The checksum text of the open file, from the cache when its stamps
    // match, else read (and remembered); forty "0" when it cannot be read.
    std::string ChecksumOf(int fd);
    // The remembered checksum text of the file `st` describes, without
    // reading it.
    std::optional<std::string> Cached(const struct stat& st);
    // Remembers a checksum read elsewhere from the open file, whose stamps
    // before the read were `before`; kept only when they still hold and
    // the file has settled.
    void Remember(int fd, const struct stat& before, const std::string& checksum);
    // A name of the file removed by the caller's own hand, which changes its
    // change time but not its content: the checksum known under `before` is
    // kept under `after` too, when nothing else changed (the same file, size
    // and modification time, one name less).
    void Carry(const struct stat& before, const struct stat& after);

    std::size_t size() const;
    std::uint64_t hits() const;
    std::uint64_t reads() const;

    // A file's identity and change stamps: what a checksum is kept under.
    struct Key {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime;
        timespec ctime;
        bool operator==(const Key& o) const;
        static Key Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };

private:
    using Order = std::list<Key>;
    struct Entry {
        std::string checksum;
        Order::iterator position;
    };
    // Adds an entry (none when the key is there), dropping the least
    // recently used past the capacity.
    void KeepLocked(const Key& key, std::string checksum);

    mutable std::mutex mu_;
    std::size_t capacity_;
    std::chrono::milliseconds settle_;
    static constexpr std::chrono::seconds kCoarseSettle{2};
    Order order_;  // most recent first
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::uint64_t hits_ = 0;
    std::uint64_t reads_ = 0;
};

}  // namespace kelvara
