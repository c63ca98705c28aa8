/*
 * Builds and queries the number index over one list file. Load streams the file once, keeps a
 * small record for each usable line and sorts the records into runs, one per number; Lookup
 * bisects to a run and reads its lines back from the open file to decide. The descriptor, nodes_
 * and entries_ belong together: Close resets them, and Load begins with it. Append grows the file
 * but not the index.
 */
#include "lists/list_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <limits>

#include "lists/list_files.h"
#include "support/record_path.h"

namespace kelvara::lists {

namespace {

// A hash of the key eight bytes at a step (a load hashes every line): only
// filters candidates, never decides, and never leaves the process.
std::uint32_t Fingerprint(std::string_view key) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // The size seeds the hash because the tail is padded with zeros: "ab" and "ab\0" would
    // otherwise give the same value.
    std::uint64_t h = key.size() * kMul;
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data() + i, 8);
        h = (h ^ word) * kMul;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, key.data() + i, key.size() - i);
    h = (h ^ tail) * kMul;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Asks for huge pages behind a large array before it is first written: a
// load fills tens of megabytes at once, and taking them 4 KiB at a time
// (a fault each) costs more than reading the list.
template <class T, class A>
void AdviseHugePages(const std::vector<T, A>& v) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t end = begin + v.capacity() * sizeof(T);
    // madvise needs a page-aligned start, so begin is rounded up: with 4,096-byte pages, 5,000
    // becomes 8,192. The vector must be reserved before this call, as its capacity gives the
    // range. The result is ignored since this is only a hint.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    if (end > first + (2u << 20)) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

struct Pending {
    std::int32_t number;
    std::uint32_t offset;
    std::uint32_t fingerprint;
};

}  // namespace

// Keys with the same bytes in another order share a number: "ab" gives 0+97+1+98 = 196, and so
// does "ba". The signed cast makes byte 0xFF count as -1 whatever the signedness of char.
std::int32_t GetCalcdStrNum(std::string_view key) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        sum += static_cast<std::int64_t>(i) + static_cast<std::int8_t>(key[i]);
    return static_cast<std::int32_t>(sum);
}

ListIndex::~ListIndex() { Close(); }

void ListIndex::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    loaded_ = false;
    nodes_.clear();
    nodes_.shrink_to_fit();
    entries_.clear();
    entries_.shrink_to_fit();
}

void ListIndex::RememberFileState() {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
        knownSize_ = st.st_size;
        knownMtime_ = st.st_mtim;
    }
}

bool ListIndex::FileUnchanged() const {
    struct stat st {};
    // Failure counts as changed, which only makes Lookup read more lines.
    if (::fstat(fd_, &st) != 0) return false;
    return st.st_size == knownSize_ && st.st_mtim.tv_sec == knownMtime_.tv_sec &&
           st.st_mtim.tv_nsec == knownMtime_.tv_nsec;
}

LoadStatus ListIndex::Load(const std::string& path) {
    Close();
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return LoadStatus::NotAccessible;
    struct stat st {};
    // Entries hold 32-bit offsets, so a larger file is refused instead of having its offsets cut.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::uint32_t>::max()) {
        Close();
        return LoadStatus::Failed;
    }
    knownSize_ = st.st_size;
    knownMtime_ = st.st_mtim;
    // The descriptor stays open for an empty result, here and below, so Append can still add the
    // first line.
    if (st.st_size == 0) return LoadStatus::Empty;

    // Read in chunks, never mapped: a file that shrinks under us (anyone may
    // rewrite a list) gives short reads, where a mapping would give SIGBUS;
    // lookups read their lines again by offset, so nothing of the text stays.
    std::vector<Pending> pending;
    pending.reserve(static_cast<std::size_t>(st.st_size) / 64 + 1);
    AdviseHugePages(pending);
    std::int32_t lo = std::numeric_limits<std::int32_t>::max();
    std::int32_t hi = std::numeric_limits<std::int32_t>::min();
    FileLineReader reader(fd_, static_cast<std::uint64_t>(st.st_size));
    Line line;
    while (reader.Next(line)) {
        if (line.text.empty() || line.overlong) continue;
        const char* first = static_cast<const char*>(std::memchr(line.text.data(), '|', line.text.size()));
        if (!first) continue;
        const char* keyStart = first + 1;
        const char* textEnd = line.text.data() + line.text.size();
        // Black list lines may have just two fields, so without a second "|" the key runs to the
        // end of the text.
        const char* second = static_cast<const char*>(std::memchr(keyStart, '|', textEnd - keyStart));
        const std::string_view key(keyStart, static_cast<std::size_t>((second ? second : textEnd) - keyStart));
        if (key.empty() || key.size() > kMaxKeyLength) continue;
        const std::int32_t number = GetCalcdStrNum(key);
        lo = std::min(lo, number);
        hi = std::max(hi, number);
        pending.push_back({number, static_cast<std::uint32_t>(line.offset), Fingerprint(key)});
    }
    if (reader.failed()) {
        Close();
        return LoadStatus::Failed;
    }
    if (pending.empty()) return LoadStatus::Empty;

    // Counting sort by number keeps file order within a number.
    const std::size_t span = static_cast<std::size_t>(static_cast<std::int64_t>(hi) - lo) + 1;
    std::vector<std::uint32_t> counts(span + 1, 0);
    for (const auto& p : pending) ++counts[static_cast<std::size_t>(p.number - lo) + 1];
    for (std::size_t i = 1; i <= span; ++i) counts[i] += counts[i - 1];
    entries_.reserve(pending.size());
    AdviseHugePages(entries_);
    entries_.resize(pending.size());
    // The positions in this copy advance while entries are placed; counts must stay intact for the
    // nodes below.
    std::vector<std::uint32_t> next(counts.begin(), counts.end() - 1);
    for (const auto& p : pending) entries_[next[static_cast<std::size_t>(p.number - lo)]++] = {p.offset, p.fingerprint};
    // Walking upwards leaves the nodes in ascending number, which BisectByNumber needs.
    for (std::size_t i = 0; i < span; ++i) {
        if (counts[i + 1] > counts[i])
            nodes_.push_back({static_cast<std::int32_t>(lo + static_cast<std::int64_t>(i)), counts[i], counts[i + 1]});
    }
    loaded_ = true;
    return LoadStatus::Loaded;
}

bool ListIndex::ReadLineAt(std::uint32_t offset, std::string& scratch, std::string_view& line) const {
    // Indexed lines fit in kMaxListLine bytes with their line end, so one read is enough, and what
    // follows the LF is cut off. The resulting line points into scratch and lasts until the next
    // call.
    scratch.resize(kMaxListLine);
    ssize_t n;
    do {
        n = ::pread(fd_, scratch.data(), kMaxListLine, offset);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    std::string_view raw(scratch.data(), static_cast<std::size_t>(n));
    const std::size_t lf = raw.find('\n');
    if (lf != std::string_view::npos) raw = StripLineEnd(raw.substr(0, lf + 1));
    line = raw;
    return true;
}

LookupOutcome ListIndex::Lookup(std::string_view checksum, std::string_view path, LookupMatch match) const {
    if (!loaded_ || fd_ < 0) return LookupOutcome::NotInIndex;
    const int pos = BinarySearch(GetCalcdStrNum(checksum));
    if (pos < 0) return LookupOutcome::NotInIndex;
    const Node& node = nodes_[static_cast<std::size_t>(pos)];
    const bool unchanged = FileUnchanged();
    const std::uint32_t fp = Fingerprint(checksum);
    std::string encodedPath;
    if (match == LookupMatch::PathAndChecksum) encodedPath = EncodeRecordPath(path);
    std::string scratch;
    for (std::uint32_t i = node.begin; i < node.end; ++i) {
        const Entry& e = entries_[i];
        // After a change an offset may lead to other text, so fingerprints are used only while the
        // file is as known. Either way the key read from the line decides.
        if (unchanged && e.fingerprint != fp) continue;
        std::string_view line;
        if (!ReadLineAt(e.offset, scratch, line)) continue;
        const auto key = Field(line, 1);
        if (!key || *key != checksum) continue;
        if (match == LookupMatch::PathAndChecksum) {
            const auto linePath = Field(line, 0);
            if (!linePath || *linePath != encodedPath) continue;
        }
        return LookupOutcome::Found;
    }
    return LookupOutcome::NotFound;
}

bool ListIndex::Append(std::string_view line) {
    if (fd_ < 0) return false;
    // This must be taken before the write, which itself changes size and time. If someone else had
    // changed the file, the known state stays old and Lookup keeps reading every candidate.
    const bool wasUnchanged = FileUnchanged();
    if (::lseek(fd_, 0, SEEK_END) < 0) return false;
    std::string text(line);
    text += kLineEnd;
    const bool ok = WriteAll(fd_, text.data(), text.size());
    // Our own append keeps the index valid: its lines lie beyond every offset.
    if (ok && wasUnchanged) RememberFileState();
    return ok;
}

std::vector<std::int64_t> ListIndex::NodeOffsets(std::size_t node) const {
    // Offsets come out in file order; the caller must keep node below NodeCount().
    std::vector<std::int64_t> out;
    for (std::uint32_t i = nodes_[node].begin; i < nodes_[node].end; ++i) out.push_back(entries_[i].offset);
    return out;
}

std::size_t ListIndex::MemoryBytes() const {
    return nodes_.capacity() * sizeof(Node) + entries_.capacity() * sizeof(Entry);
}

}  // namespace kelvara::lists
