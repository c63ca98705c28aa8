#include "lists/list_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "lists/list_files.h"
#include "support/record_path.h"

namespace kelvara::lists {

namespace {

// FNV-1a over the key: only filters candidates, never decides.
std::uint32_t Fingerprint(std::string_view key) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

struct Pending {
    std::int32_t number;
    std::uint32_t offset;
    std::uint32_t fingerprint;
};

}  // namespace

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
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::uint32_t>::max()) {
        Close();
        return LoadStatus::Failed;
    }
    knownSize_ = st.st_size;
    knownMtime_ = st.st_mtim;
    if (st.st_size == 0) return LoadStatus::Empty;

    // Read, never mapped: a file that shrinks under us (anyone may rewrite a
    // list) gives short reads, where a mapping would give SIGBUS.
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    while (have < data.size()) {
        const ssize_t n = ::pread(fd_, data.data() + have, data.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Close();
            return LoadStatus::Failed;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    data.resize(have);

    std::vector<Pending> pending;
    pending.reserve(data.size() / 64 + 1);
    std::int32_t lo = std::numeric_limits<std::int32_t>::max();
    std::int32_t hi = std::numeric_limits<std::int32_t>::min();
    LineScanner scanner(data);
    Line line;
    while (scanner.Next(line)) {
        if (line.text.empty() || line.overlong) continue;
        const char* first = static_cast<const char*>(std::memchr(line.text.data(), '|', line.text.size()));
        if (!first) continue;
        const char* keyStart = first + 1;
        const char* textEnd = line.text.data() + line.text.size();
        const char* second = static_cast<const char*>(std::memchr(keyStart, '|', textEnd - keyStart));
        const std::string_view key(keyStart, static_cast<std::size_t>((second ? second : textEnd) - keyStart));
        if (key.empty() || key.size() > kMaxKeyLength) continue;
        const std::int32_t number = GetCalcdStrNum(key);
        lo = std::min(lo, number);
        hi = std::max(hi, number);
        pending.push_back({number, static_cast<std::uint32_t>(line.offset), Fingerprint(key)});
    }
    if (pending.empty()) return LoadStatus::Empty;

    // Counting sort by number keeps file order within a number.
    const std::size_t span = static_cast<std::size_t>(static_cast<std::int64_t>(hi) - lo) + 1;
    std::vector<std::uint32_t> counts(span + 1, 0);
    for (const auto& p : pending) ++counts[static_cast<std::size_t>(p.number - lo) + 1];
    for (std::size_t i = 1; i <= span; ++i) counts[i] += counts[i - 1];
    entries_.resize(pending.size());
    std::vector<std::uint32_t> next(counts.begin(), counts.end() - 1);
    for (const auto& p : pending) entries_[next[static_cast<std::size_t>(p.number - lo)]++] = {p.offset, p.fingerprint};
    for (std::size_t i = 0; i < span; ++i) {
        if (counts[i + 1] > counts[i])
            nodes_.push_back({static_cast<std::int32_t>(lo + static_cast<std::int64_t>(i)), counts[i], counts[i + 1]});
    }
    loaded_ = true;
    return LoadStatus::Loaded;
}

bool ListIndex::ReadLineAt(std::uint32_t offset, std::string& scratch, std::string_view& line) const {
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
    std::vector<std::int64_t> out;
    for (std::uint32_t i = nodes_[node].begin; i < nodes_[node].end; ++i) out.push_back(entries_[i].offset);
    return out;
}

std::size_t ListIndex::MemoryBytes() const {
    return nodes_.capacity() * sizeof(Node) + entries_.capacity() * sizeof(Entry);
}

}  // namespace kelvara::lists
