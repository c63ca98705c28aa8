/*
 * Splits list and cache text into lines and "|"-separated fields, and reads and writes the files
 * that hold it. LineScanner splits text already in memory; FileLineReader runs a fresh LineScanner
 * over its own buffer and refills it when no whole line is left. The views in a Line and those
 * from the field functions point into the scanned buffer, so they last only while its bytes stay
 * put. The writers report failure through their result and do not undo bytes already written.
 */
#include "lists/list_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/record_path.h"

namespace kelvara::lists {

// Text and length are counted apart: "ab\r\r\n" gives text "ab" and length 5, so the next offset
// is exact. Without an LF the rest of the buffer is the line, and a CR at its end stays in the
// text.
bool LineScanner::Next(Line& out) {
    if (pos_ >= buf_.size()) return false;
    const char* base = buf_.data() + pos_;
    const std::size_t left = buf_.size() - pos_;
    const void* lf = std::memchr(base, '\n', left);
    std::size_t consumed;
    std::size_t textLen;
    if (lf) {
        consumed = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
        textLen = consumed - 1;
        while (textLen > 0 && base[textLen - 1] == '\r') --textLen;
    } else {
        consumed = left;
        textLen = left;
    }
    out.offset = pos_;
    out.text = std::string_view(base, textLen);
    out.length = consumed;
    out.overlong = consumed > kMaxListLine;
    pos_ += consumed;
    return true;
}

FileLineReader::FileLineReader(int fd, std::uint64_t limit, std::size_t capacity)
    // A line the index may take must fit whole.
    : fd_(fd), limit_(limit), buf_(std::max(capacity, kMaxListLine + 1), '\0') {}

// A length above the text size proves that an LF was found; a tail without one counts as whole
// only once eof_ is set. Otherwise Fill brings more bytes and the scan starts again at begin_. The
// returned text points into buf_, so the next call may overwrite it.
bool FileLineReader::Next(Line& out) {
    for (;;) {
        LineScanner scanner(std::string_view(buf_.data() + begin_, end_ - begin_));
        Line line;
        // Whole once its line end is in the buffer, or the file ends.
        const bool whole = scanner.Next(line) && (line.length > line.text.size() || eof_);
        if (whole || (eof_ && skipping_)) {
            const std::uint64_t start = base_ + begin_;
            begin_ += line.length;
            // These bytes are just the end of a line whose start Fill has dropped, so they are
            // never reported as a line of their own. With a 65,536-byte buffer, a 70,000-byte line
            // gives skipLength_ 65,536 plus a remainder of 4,464.
            if (skipping_) {
                skipping_ = false;
                out.offset = static_cast<std::size_t>(skipOffset_);
                out.text = {};
                out.length = static_cast<std::size_t>(skipLength_ + line.length);
                out.overlong = true;
                return true;
            }
            out = line;
            out.offset = static_cast<std::size_t>(start);
            return true;
        }
        if (eof_ || !Fill()) return false;
    }
}

// Moves the unread bytes to the front to make room, then reads behind them. The end of the file
// sets eof_ but still returns true, so that Next looks once more at an unterminated last line.
bool FileLineReader::Fill() {
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        base_ += begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buf_.size()) {
        // No line end in a full buffer: pass over this line's bytes.
        if (!skipping_) {
            skipping_ = true;
            skipOffset_ = base_;
            skipLength_ = 0;
        }
        skipLength_ += end_;
        base_ += end_;
        end_ = 0;
    }
    const std::uint64_t at = base_ + end_;
    // At the limit want is 0, so n stays 0 and the limit is handled like the end of the file.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf_.size() - end_, at < limit_ ? limit_ - at : 0));
    ssize_t n = 0;
    if (want > 0) {
        do n = ::pread(fd_, buf_.data() + end_, want, static_cast<off_t>(at));
        while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        failed_ = true;
        return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return true;
}

bool ListTextWellFormed(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) return false;
    LineScanner lines(bytes);
    for (Line line; lines.Next(line);) {
        if (line.overlong) return false;
        if (line.text.empty()) continue;
        // "a|b|1|t" passes, while "a|b" has too few fields and "a||1|t" has no checksum.
        const auto fields = SplitFields(line.text);
        if (fields.size() < 4 || fields[1].empty()) return false;
    }
    return true;
}

std::string_view StripLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
}

// For "a||c", index 1 gives an empty text and index 3 gives nullopt. After a trailing "|" start
// equals the text size, which substr accepts and answers with an empty field.
std::optional<std::string_view> Field(std::string_view text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) return std::nullopt;
        start = bar + 1;
    }
    const std::size_t end = text.find('|', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t bar = text.find('|', pos);
        fields.push_back(text.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
    }
    return fields;
}

// Only the path is encoded; checksum and timeStamp go in as given, so a "|" in either would shift
// the fields that Field and SplitFields find.
std::string FormatListLine(std::string_view path, std::string_view checksum, std::int64_t size,
                           std::string_view timeStamp) {
    std::string line = EncodeRecordPath(path);
    line += '|';
    line += checksum;
    line += '|';
    line += std::to_string(size);
    line += '|';
    line += timeStamp;
    return line;
}

std::string FormatBlackListLine(std::string_view path, std::string_view checksum) {
    std::string line = EncodeRecordPath(path);
    line += '|';
    line += checksum;
    return line;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

bool ForEachFileLine(const std::string& path, std::size_t maxLine,
                     const std::function<bool(std::string_view)>& fn) {
    const auto data = ReadWholeFile(path);
    if (!data) return false;
    LineScanner scanner(*data);
    Line line;
    while (scanner.Next(line)) {
        if (line.text.empty() || line.length > maxLine) continue;
        if (!fn(line.text)) break;
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of 0 bytes counts as failure, since retrying it could loop forever.
        if (n == 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool AppendLinesToFile(const std::string& path, const std::vector<std::string>& lines) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string all;
    for (const auto& l : lines) {
        all += l;
        all += kLineEnd;
    }
    const bool ok = WriteAll(fd, all.data(), all.size());
    // close stands first in the expression so that the descriptor is released even when writing
    // failed, and an error it reports counts too.
    return (::close(fd) == 0) && ok;
}

bool ReadCacheLines(const std::string& path, std::uint64_t& offset, int maxLines, std::vector<std::string>& lines,
                    bool& atEnd) {
    atEnd = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
    // An offset at or past the end, as after the file was cut short, is a success with no lines,
    // and the offset stays unchanged.
    if (offset >= size) {
        atEnd = true;
        return true;
    }
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
    std::string line;
    // Blank lines count towards maxLines although they are not returned. "ab\r\n" moves the offset
    // by 4: getline leaves 3 bytes and the LF adds 1.
    for (int i = 0; i < maxLines && std::getline(in, line); ++i) {
        // Advance by what the line took in the file, so LF-only lines keep
        // the offset exact as well as CR LF ones.
        offset += line.size() + (in.eof() ? 0 : 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    atEnd = offset >= size;
    return true;
}

bool FileOpensReadWrite(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace kelvara::lists
