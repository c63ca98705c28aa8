/*
 * Small helpers that classify files, edit C strings in place and turn dates into integers. Three
 * of the routines each run under a mutex of their own, taken through RoutineLock; until the
 * mutexes are created, and again after they are closed, these routines work without locking.
 * FileIsExecutable calls FileIsDirectory with its own lock held, so the two must not be taken in
 * the reverse order. Both date converters end in BuildDateTime, which packs the fields into
 * decimal digits.
 */
#include "channels/agent_utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/kernel_objects.h"

plat::Handle g_MUTEX_AGENT_ClearStringProtected = nullptr;
plat::Handle g_MUTEX_AGENT_FileIsDirectory = nullptr;
plat::Handle g_MUTEX_AGENT_FileIsExecutable = nullptr;
plat::Handle g_Check_GUI_MUTEX = nullptr;
plat::Handle g_MUTEX_AGENT_CloseGUIObjects = nullptr;

namespace {

// Addresses rather than handles, so that creation and closing can write the globals. A mutex left
// out of this list is neither created nor closed here.
plat::Handle* const kInProcessMutexes[] = {
    &g_MUTEX_AGENT_ClearStringProtected, &g_MUTEX_AGENT_FileIsDirectory, &g_MUTEX_AGENT_FileIsExecutable,
    &g_Check_GUI_MUTEX, &g_MUTEX_AGENT_CloseGUIObjects,
};

// Holds one of the routine locks for a scope; does nothing while it is unset.
class RoutineLock {
public:
    explicit RoutineLock(plat::Handle h) : h_(h) {
        if (h_) {
            plat::DWORD r = plat::WaitForSingleObject(h_, plat::INFINITE);
            // An abandoned mutex is owned by the waiter too and has to be released. After a failed
            // wait held_ stays false, and the destructor releases nothing.
            held_ = r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED;
        }
    }
    ~RoutineLock() {
        if (held_) plat::ReleaseMutex(h_);
    }
    RoutineLock(const RoutineLock&) = delete;
    RoutineLock& operator=(const RoutineLock&) = delete;

private:
    plat::Handle h_;
    bool held_ = false;
};

bool IsDirectoryPath(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Reads the decimal text back as an integer, saturating instead of overflowing.
int DigitsToInt(const std::string& digits) {
    errno = 0;
    long long v = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Prints the fields side by side and reads the text back: 2024, 5, 6 gives 20240506, and 7, 8, 9
// gives "07080900", hence 7080900, with two fixed zeros at the end. Either output may be null.
void BuildDateTime(long year, long month, long day, long hour, long minute, long second, int* dateOut,
                   int* timeOut) {
    char buf[96];
    if (dateOut) {
        std::snprintf(buf, sizeof buf, "%ld%02ld%02ld", year, month, day);
        *dateOut = DigitsToInt(buf);
    }
    if (timeOut) {
        std::snprintf(buf, sizeof buf, "%02ld%02ld%02ld00", hour, minute, second);
        *timeOut = DigitsToInt(buf);
    }
}

}  // namespace

int CreateAgentInProcessMutexes() {
    for (plat::Handle* h : kInProcessMutexes) {
        // Handles already there are kept, so a second call after a failure makes just the rest.
        if (*h) continue;
        *h = plat::CreateMutex(nullptr, plat::FALSE, nullptr);
        if (!*h) return 0;
    }
    return 1;
}

// Call it when no other thread is inside a locked routine, since a RoutineLock there still holds a
// copy of the handle.
void CloseAgentInProcessMutexes() {
    for (plat::Handle* h : kInProcessMutexes) {
        if (!*h) continue;
        plat::ReleaseMutex(*h);
        plat::CloseHandle(*h);
        *h = nullptr;
    }
}

void ClearStringProtected(char* buffer, std::size_t length) {
    if (!buffer) return;
    RoutineLock lock(g_MUTEX_AGENT_ClearStringProtected);
    std::memset(buffer, 0, length);
}

void FileIsDirectory(const char* path, int* out) {
    if (!out) return;
    RoutineLock lock(g_MUTEX_AGENT_FileIsDirectory);
    *out = (path && *path && IsDirectoryPath(path)) ? 1 : 0;
}

bool HasExecutableExtension(std::string_view p) {
    const std::size_t dot = p.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = p.substr(dot);
    // A separator after the last dot means that the dot belongs to a directory:
    // "/opt/app.bin/tool" has no extension.
    if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return false;
    for (const char* known : {".com", ".exe", ".bat", ".bin"})
        if (EqualsIgnoreCase(ext, known)) return true;
    return false;
}

bool HasExecutableMagic(const unsigned char* b, std::size_t n) {
    if (n >= 4 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') return true;
    if (n >= 3 && b[0] == '/' && b[1] == '*' && b[2] == '!') return true;
    return n >= 2 && ((b[0] == '#' && b[1] == '!') || (b[0] == 'M' && b[1] == 'Z'));
}

// Sets 1 for yes, 0 for no and -1 when the file cannot be opened or its first two bytes cannot be
// read. A known extension settles it by existence alone; without one the leading bytes decide.
void FileIsExecutable(const char* path, int* out) {
    if (!out) return;
    RoutineLock lock(g_MUTEX_AGENT_FileIsExecutable);
    *out = 0;
    if (!path || !*path) return;
    int isDir = 0;
    FileIsDirectory(path, &isDir);
    if (isDir) return;

    if (HasExecutableExtension(path)) {
        struct stat st {};
        *out = stat(path, &st) == 0 ? 1 : 0;
        return;
    }

    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        *out = -1;
        return;
    }
    unsigned char b[4] = {};
    std::size_t n = std::fread(b, 1, sizeof b, f);
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (HasExecutableMagic(b, n)) {
        *out = 1;
    } else {
        *out = (n < 2 && readError) ? -1 : 0;
    }
}

void ChopNewline(char* text) {
    if (!text || !*text) return;
    text[std::strlen(text) - 1] = '\0';
}

int IsSubstring(const char* text, const char* pattern) {
    if (!text || !pattern) return 0;
    return std::strstr(text, pattern) ? 1 : 0;
}

int HowManyVertChars(const char* text) {
    if (!text) return 0;
    int n = 0;
    for (const char* c = text; *c; ++c)
        if (*c == '|') ++n;
    return n;
}

// Doubles each backslash, then puts one before each % that is not the first character: a\b%c
// becomes a\\b\%c. In that order the added ones are not doubled again. n is the full buffer size;
// a longer result is cut to n - 1 characters plus the terminator.
void FixFileBackSlashString(char* text, std::size_t n) {
    if (!text || !*text || n == 0) return;
    std::size_t oldLen = strnlen(text, n);
    std::string doubled;
    doubled.reserve(oldLen * 2);
    for (std::size_t i = 0; i < oldLen; ++i) {
        doubled += text[i];
        if (text[i] == '\\') doubled += '\\';
    }
    std::string result;
    result.reserve(doubled.size() * 2);
    for (std::size_t i = 0; i < doubled.size(); ++i) {
        if (doubled[i] == '%' && i > 0) result += '\\';
        result += doubled[i];
    }
    std::memset(text, 0, oldLen < n ? oldLen : n);
    std::size_t keep = result.size() < n ? result.size() : n - 1;
    std::memcpy(text, result.data(), keep);
    text[keep] = '\0';
}

void ConvertLocalTime(const struct tm* local, int* dateOut, int* timeOut) {
    if (!local) return;
    BuildDateTime(local->tm_year + 1900L, local->tm_mon + 1L, local->tm_mday, local->tm_hour, local->tm_min,
                  local->tm_sec, dateOut, timeOut);
}

// Splits at '-', ':' and space into up to six fields; missing ones stay 0, and two separators in a
// row give a 0 between them. In "2024-05-06 07:08:09.010" the last field is "09.010", which is
// read as 9 because the parse stops at the dot.
void ConvertDateTime(const char* text, int* dateOut, int* timeOut, int /*gmtOffset*/) {
    long fields[6] = {};
    if (text) {
        std::string_view t(text);
        std::size_t start = 0;
        for (int i = 0; i < 6 && start <= t.size(); ++i) {
            std::size_t end = t.find_first_of("-: ", start);
            std::string field(t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            fields[i] = DigitsToInt(field);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    BuildDateTime(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], dateOut, timeOut);
}
