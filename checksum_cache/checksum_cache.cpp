/*
 * Finds checksums by file stamps in a hash map, while a list holds the same keys in order of use;
 * each map entry points to its list node, so the two must change together. ChecksumOf asks Cached
 * first, reads the file on a miss and passes the result to Remember, which decides whether
 * KeepLocked may store it. One mutex guards map, list and counters, but is not held during the
 * read.
 */
#include "checksum_cache/checksum_cache.h"

#include <time.h>

#include <functional>

#include "support/Shautil.h"

namespace kelvara {

bool ChecksumCache::Key::operator==(const Key& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

std::size_t ChecksumCache::KeyHash::operator()(const Key& k) const {
    std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.ino));
    // The whole seconds of both times are left out of the hash; keys that differ only there
    // collide and are told apart by operator==.
    for (std::uint64_t v : {static_cast<std::uint64_t>(k.dev), static_cast<std::uint64_t>(k.size),
                            static_cast<std::uint64_t>(k.mtime.tv_nsec), static_cast<std::uint64_t>(k.ctime.tv_nsec)})
        h = h * 1099511628211ull ^ v;
    return h;
}

std::optional<std::string> ChecksumCache::Cached(const struct stat& st) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(Key::Of(st));
    if (it == entries_.end()) return std::nullopt;
    // splice relinks the node without copying it, so the iterator stored in the entry stays valid.
    order_.splice(order_.begin(), order_, it->second.position);
    ++hits_;
    return it->second.checksum;
}

std::string ChecksumCache::ChecksumOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kZeroChecksumText;
    if (auto known = Cached(st)) return *known;
    std::uint32_t digest[5];
    if (SHA1FileDescriptor(fd, digest) != 0) return kZeroChecksumText;
    char text[41];
    FormatChecksumText(digest, text);
    // The text is returned even when Remember declines to keep it.
    Remember(fd, st, text);
    return text;
}

void ChecksumCache::Remember(int fd, const struct stat& before, const std::string& checksum) {
    const Key key = Key::Of(before);
    {
        std::lock_guard lock(mu_);
        ++reads_;
    }
    // A write during the read changes the stamps: such a result is not kept.
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !(Key::Of(after) == key)) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part may be negative and the sum still holds: now 100.2 s, changed at 99.9 s
    // gives 1 s - 0.7 s = 0.3 s, too young for the default settle time.
    const auto age = std::chrono::seconds(now.tv_sec - before.st_ctim.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - before.st_ctim.tv_nsec);
    // Stamps without a part of a second come from a filesystem whose clock
    // counts whole seconds (two on some): such a file waits that long.
    const bool coarse = before.st_ctim.tv_nsec == 0 && before.st_mtim.tv_nsec == 0;
    if (age < settle_ || (coarse && age < kCoarseSettle)) return;

    std::lock_guard lock(mu_);
    KeepLocked(key, checksum);
}

void ChecksumCache::KeepLocked(const Key& key, std::string checksum) {
    // Two threads can miss and read the same file at once; the later result is dropped here,
    // before it could add a second list node.
    if (entries_.count(key)) return;
    if (entries_.size() >= capacity_) {
        // The capacity is at least 1, so a full cache has a last node. The map entry goes first,
        // as its key is read from that node.
        entries_.erase(order_.back());
        order_.pop_back();
    }
    order_.push_front(key);
    entries_.emplace(key, Entry{std::move(checksum), order_.begin()});
}

void ChecksumCache::Carry(const struct stat& before, const struct stat& after) {
    // Change time is not compared, since removing a name alters it; links must drop by exactly
    // one, say from 3 to 2.
    if (before.st_dev != after.st_dev || before.st_ino != after.st_ino || before.st_size != after.st_size ||
        before.st_mtim.tv_sec != after.st_mtim.tv_sec || before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
        after.st_nlink + 1 != before.st_nlink)
        return;
    std::lock_guard lock(mu_);
    const auto known = entries_.find(Key::Of(before));
    // The checksum is passed by value, so it survives if KeepLocked evicts the very entry it came
    // from.
    if (known != entries_.end()) KeepLocked(Key::Of(after), known->second.checksum);
}

std::size_t ChecksumCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::uint64_t ChecksumCache::hits() const {
    std::lock_guard lock(mu_);
    return hits_;
}

std::uint64_t ChecksumCache::reads() const {
    std::lock_guard lock(mu_);
    return reads_;
}

}  // namespace kelvara
