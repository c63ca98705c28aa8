// In-memory index of one list file: each line's key (its second field, the
// checksum text) gives a number; the index maps numbers to the offsets of the
// lines that carry them. A lookup bisects the numbers and compares the key of
// every candidate line exactly, so lines that share a number never mix.
//
// The file stays open (read and write) while the list is open; lookups read
// candidate lines from it (never through a mapping, so a file shrunk by
// anyone is a failed read, not a signal). Each entry also keeps a small
// fingerprint of its key so that most candidates need no read; when the file
// changed behind the index (other size or time than known), every candidate
// is read, so results are always those of reading the lines themselves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara::lists {

// Sum over the key's bytes of (position + byte), each byte taken as a signed
// 8-bit value, in a signed 32-bit integer.
std::int32_t GetCalcdStrNum(std::string_view key);

// Bisection over nodes in ascending order of `.number`: the position of the
// node with this number, or -1.
template <class Nodes>
int BisectByNumber(const Nodes& nodes, std::int32_t number) {
    int low = 0;
    int high = static_cast<int>(nodes.size()) - 1;
    while (high >= low) {
        const int middle = low + (high - low) / 2;
        if (number < nodes[static_cast<std::size_t>(middle)].number)
            high = middle - 1;
        else if (number > nodes[static_cast<std::size_t>(middle)].number)
            low = middle + 1;
        else
            return middle;
    }
    return -1;
}

// What a lookup compares besides the key.
enum class LookupMatch {
    Checksum,         // the key (checksum text) only
    PathAndChecksum,  // also the line's path field, exactly
};

enum class LoadStatus {
    Loaded,         // index built
    NotAccessible,  // the file could not be opened; nothing is open
    Empty,          // no line could be indexed; the file stays open
    Failed,         // the file could not be read or is too large; nothing is open
};

enum class LookupOutcome {
    NotInIndex,  // no node for the number (or no index)
    Found,
    NotFound,
};

class ListIndex {
public:
    ListIndex() = default;
    ~ListIndex();
    ListIndex(const ListIndex&) = delete;
    ListIndex& operator=(const ListIndex&) = delete;

    // Opens the file for reading and writing, keeps it open and indexes it.
    // A list already open is closed first.
    LoadStatus Load(const std::string& path);
    // Closes the file and frees the index.
    void Close();

    bool loaded() const { return loaded_; }
    bool open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Position of the node with this number, or -1.
    int BinarySearch(std::int32_t number) const { return BisectByNumber(nodes_, number); }
    LookupOutcome Lookup(std::string_view checksum, std::string_view path = {},
                         LookupMatch match = LookupMatch::Checksum) const;
    bool Contains(std::string_view checksum) const {
        return Lookup(checksum) == LookupOutcome::Found;
    }

    // Appends one line (without line end) and CR LF at the end of the open
    // file. The line joins the index only at the next load.
    bool Append(std::string_view line);

    // Inspection.
    std::size_t NodeCount() const { return nodes_.size(); }
    std::size_t LineCount() const { return entries_.size(); }
    std::int32_t NodeNumber(std::size_t node) const { return nodes_[node].number; }
    std::vector<std::int64_t> NodeOffsets(std::size_t node) const;
    std::size_t MemoryBytes() const;

private:
    struct Entry {
        std::uint32_t offset;
        std::uint32_t fingerprint;
    };
    // resize() leaves new entries unset: a load writes every one of them
    // right after, so a zeroing pass first would only double the page work.
    template <class T>
    struct UnsetAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UnsetAllocator<U>;
        };
        UnsetAllocator() = default;
        template <class U>
        UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    struct Node {
        std::int32_t number;
        std::uint32_t begin;
        std::uint32_t end;
    };

    bool FileUnchanged() const;
    bool ReadLineAt(std::uint32_t offset, std::string& scratch, std::string_view& line) const;
    void RememberFileState();

    std::string path_;
    int fd_ = -1;
    off_t knownSize_ = 0;
    timespec knownMtime_{};
    bool loaded_ = false;
    std::vector<Node> nodes_;
    std::vector<Entry, UnsetAllocator<Entry>> entries_;
};

}  // namespace kelvara::lists
