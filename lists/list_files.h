// List files and their lines: the white, temporary and black lists, and the
// line-based cache files that use the same line ends. Writers end lines with
// CR LF; readers take LF and every CR right before it as the line end, so
// files of older installations (CR CR LF) and plain LF files read the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::lists {

// A list line holds at most this many bytes with its line end; longer lines
// are skipped whole.
constexpr std::size_t kMaxListLine = 2047;
// The key (second field) of an indexed line holds at most this many bytes.
constexpr std::size_t kMaxKeyLength = 63;

inline constexpr std::string_view kLineEnd = "\r\n";

// One line of a buffer: where it starts, its text without the line end, and
// the bytes it takes in the file with its line end.
struct Line {
    std::size_t offset = 0;
    std::string_view text;
    std::size_t length = 0;
    bool overlong = false;  // longer than kMaxListLine with its line end
};

// Walks the lines of a buffer in order; empty lines are returned too (text
// empty) so callers keep exact offsets.
class LineScanner {
public:
    explicit LineScanner(std::string_view buffer) : buf_(buffer) {}
    bool Next(Line& out);
    std::size_t position() const { return pos_; }

private:
    std::string_view buf_;
    std::size_t pos_ = 0;
};

// Walks the lines of an open file from its start, as LineScanner walks a
// buffer, but through one reused buffer of `capacity` bytes (pread, never
// mapped) so a large file never sits in memory whole. At most `limit` bytes
// are read. A line longer than the buffer comes whole in offset and length,
// overlong, with its text left empty.
class FileLineReader {
public:
    static constexpr std::size_t kDefaultCapacity = 64 * 1024;
    FileLineReader(int fd, std::uint64_t limit, std::size_t capacity = kDefaultCapacity);
    // False at the end of the file or of the limit, and on a read error.
    bool Next(Line& out);
    bool failed() const { return failed_; }

private:
    bool Fill();

    int fd_;
    std::uint64_t limit_;
    std::string buf_;
    std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
    std::size_t end_ = 0;
    std::uint64_t base_ = 0;  // file offset of buf_[0]
    bool eof_ = false;
    bool failed_ = false;
    // A line longer than the buffer: where it began and the bytes passed so far.
    bool skipping_ = false;
    std::uint64_t skipOffset_ = 0;
    std::uint64_t skipLength_ = 0;
};

// Drops a trailing LF and every CR right before it.
std::string_view StripLineEnd(std::string_view line);

// Field `index` (0-based) of a "|"-separated text, empty fields kept; nullopt
// when the text has fewer fields.
std::optional<std::string_view> Field(std::string_view text, std::size_t index);

// Every field of a "|"-separated text, empty ones kept (a text without "|"
// is one field).
std::vector<std::string_view> SplitFields(std::string_view text);

// "path|checksum|size|timestamp" (path encoded for records), no line end.
std::string FormatListLine(std::string_view path, std::string_view checksum, std::int64_t size,
                           std::string_view timeStamp);
// "path|checksum" of a black list, no line end.
std::string FormatBlackListLine(std::string_view path, std::string_view checksum);

// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path);
// Calls fn for each non-empty line (text without its line end) of a file in
// order, skipping over-long lines; fn returns false to stop. False when the
// file cannot be read.
bool ForEachFileLine(const std::string& path, std::size_t maxLine,
                     const std::function<bool(std::string_view)>& fn);
// Appends each line followed by CR LF, creating the file when missing; every
// write is checked.
bool AppendLinesToFile(const std::string& path, const std::vector<std::string>& lines);
// Reads at most maxLines lines of `path` from `offset`; the offset advances by
// the bytes each line took in the file (its line end included), and the
// lines come without their line ends (empty ones are left out). Sets `atEnd`
// when the offset reached the end of the file. False when the file cannot be
// opened or positioned.
bool ReadCacheLines(const std::string& path, std::uint64_t& offset, int maxLines, std::vector<std::string>& lines,
                    bool& atEnd);
// True when the file can be opened for reading and writing.
bool FileOpensReadWrite(const std::string& path);
// A list file's bytes as the desktop program writes them: no NUL byte, no
// over-long line, and every non-empty line "path|checksum|size|timestamp"
// (more fields may follow) with a checksum. An empty text is well formed.
bool ListTextWellFormed(std::string_view bytes);
// Writes all bytes to a descriptor, retrying short writes.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace kelvara::lists
