/*
 * Writes log entries to a text file, the console or both, and archives the file when the date
 * changes. Init chooses the outputs and the threshold, archives a file left from another day and
 * opens the log. Update writes a tagged entry, UpdateNoTag adds text while a sequence is open, and
 * TurnOff closes the log. These four take one mutex, and the helpers that touch the log's state
 * count on it being held. A file that cannot be opened or written switches file output off, while
 * the console setting stays as it was.
 */
#include "support/qpx_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <vector>

namespace kelvara::qpxlog {

namespace {

constexpr const char* kFolderPrefix = "Orvane_QPX_Logs_";  // LOG_FOLDER_APPEND_NAME
constexpr const char* kNullText = "The logging contents contains a NULL value!  ERROR!";
constexpr std::size_t kCopyChunk = 32767;
constexpr int kDateLineMax = 44;

// Atomic, so the source can be changed while other threads log. Null means the system clock.
std::atomic<TimeSource> g_timeSource{nullptr};

const char* Safe(const char* s) { return s ? s : ""; }

std::string MonthName(int month) {
    static constexpr std::array<const char*, 12> names = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    // NumberAt gives 0 for a date it cannot read; such a month becomes "MMM" instead of an index
    // outside the table.
    if (month < 1 || month > 12) return "MMM";
    return names[month - 1];
}

// "%a %Y-%m-%d %H:%M:%S.mmm" with English day names whatever the locale.
std::string StampText(const timespec& ts, std::tm& tm) {
    // Also fills tm for the caller, so an entry's stamp and its date come from one clock reading.
    // 42,000,000 ns on 4 March 2024 at 09:05:07 gives "Mon 2024-03-04 09:05:07.042".
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %04d-%02d-%02d %02d:%02d:%02d.%.3ld",
                  days[static_cast<unsigned>(tm.tm_wday) % 7], tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts.tv_nsec / 1000000));
    return buf;
}

// Leading decimal digits of s[from, from+len), as atoi would read them.
int NumberAt(const std::string& s, std::size_t from, std::size_t len) {
    // "07" gives 7 and "2x" gives 2. A string that ends before `from` gives 0.
    int v = 0;
    for (std::size_t i = from; i < from + len && i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') break;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// A rename that never replaces an existing file, as the Windows rename did.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

const Revision kCurrentRevision = {
    true, false, 5, 5, true,
    "| Tallowmere QPX Product Log                             Orvane, Inc.  |",
};

const Revision kEarlierRevision = {
    false, true, 4, 4, false,
    "| Tallowmere QPX Log                                    Orvane, Inc.   |",
};

void SetTimeSource(TimeSource source) { g_timeSource.store(source); }

timespec Now() {
    if (TimeSource src = g_timeSource.load()) return src();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

int CopyLogFile(const char* from, const char* to) {
    std::FILE* in = std::fopen(from, "rbe");
    if (!in) return 1;
    // Append mode: an archive that already exists for that day keeps its text and gets the new
    // text after it.
    std::FILE* out = std::fopen(to, "abe");
    if (!out) {
        std::fclose(in);
        return 1;
    }
    std::vector<char> chunk(kCopyChunk);
    int rc = 0;
    for (;;) {
        std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
        if (got > 0 && std::fwrite(chunk.data(), 1, got, out) != got) {
            rc = 1;
            break;
        }
        if (got < chunk.size()) {
            if (std::ferror(in)) rc = 1;
            break;
        }
    }
    std::fclose(in);
    // Closing flushes what is still buffered, so a full disk may show only here. The caller
    // removes the source after a 0, so this result must count.
    if (std::fclose(out) != 0) rc = 1;
    return rc;
}

const char* Log::LevelText(int level) const {
    switch (level) {
        case 0: return "DEBUG - ";
        case 1: return "WARN - ";
        case 2: return "ERROR - ";
        case 3: return "FATAL - ";
        // The meaning of 4 and 5 depends on the revision: with AUDIT they are AUDIT and INFO,
        // without it 4 is INFO and 5 gets no name.
        case 4: return rev_.hasAudit ? "AUDIT - " : "INFO - ";
        case 5: return rev_.hasAudit ? "INFO - " : "- ";
        default: return "- ";
    }
}

std::string Log::Banner(bool archiveError) const {
    const std::string rule(72, '=');
    std::string b = "\n" + logPath_ + "\n" + rule + "\n" + rev_.title + "\n";
    if (archiveError) b += "| AN ERROR OCCURRED ARCHIVING THE PREVIOUS LOG FILE!                   |\n";
    b += rule + "\n";
    return b;
}

// The file is a text file: every line end goes out as CR LF.
bool Log::WriteFileText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    if (std::fwrite(out.data(), 1, out.size(), file_) != out.size()) return false;
    // Flushed after each text, so entries are not held back in the process and a write error shows
    // at the entry that met it. CopyLogFile also relies on it, as it reads the file by name while
    // this stream is open.
    return std::fflush(file_) == 0;
}

bool Log::WriteToLogLocked(const std::string& text) {
    if (!file_) {
        std::fputs("\nNo file to write logging info. Logging disabled.", stdout);
        std::fflush(stdout);
        fileOn_ = 0;
        sequenceOpen_ = false;
        return false;
    }
    if (WriteFileText(text)) return true;
    FileWriteFailedLocked();
    return false;
}

void Log::FileWriteFailedLocked() {
    if (console_ && threshold_ <= 2) {
        std::fputs("\nError occured while logging to file. Logging disabled.", stdout);
        std::fflush(stdout);
    }
    // The stream stays open here; clearing fileOn_ stops its use, and the next Init or TurnOff
    // closes it.
    fileOn_ = 0;
    sequenceOpen_ = false;
}

// Takes the error as a number because later library calls may change errno. Unlike a failed write,
// this is reported even when the console is off.
void Log::DisableAfterReopenFailure(int err) {
    std::fprintf(stderr, "\nOpen logfile %s failed! error=%s\n", logPath_.c_str(), std::strerror(err));
    std::fputs("\nLogging disabled. QPX Agent output will appear on console only.\n", stdout);
    std::fflush(stderr);
    std::fflush(stdout);
    fileOn_ = 0;
    sequenceOpen_ = false;
}

void Log::ReopenIfReplacedLocked() {
    if (!file_) return;
    struct stat open {}, named {};
    if (::fstat(::fileno(file_), &open) != 0) return;
    // Another program may have deleted or renamed the log, and the open stream would go on writing
    // to the old file. No links left, a name that is gone, or another device or inode number under
    // that name each mean that logPath_ must be opened again.
    const bool replaced = open.st_nlink == 0 || ::stat(logPath_.c_str(), &named) != 0 ||
                          named.st_dev != open.st_dev || named.st_ino != open.st_ino;
    if (!replaced) return;
    std::fclose(file_);
    file_ = std::fopen(logPath_.c_str(), "ae");
    if (!file_) {
        DisableAfterReopenFailure(errno);
        return;
    }
    if (!WriteFileText(Banner(false))) FileWriteFailedLocked();
}

std::string Log::ArchiveName() const {
    // For 4 March 2024 and a log named a.log, the year folder's name ends in 2024, the month
    // folder inside it ends in MAR, and the file is MAR_4_a.log. The year folder must be made
    // first, since mkdir does not create parents.
    const std::string month = MonthName(previous_.month);
    const std::string yearDir = origAbsLogPath_ + kFolderPrefix + std::to_string(previous_.year);
    const std::string monthDir = yearDir + "/" + kFolderPrefix + month;
    ::mkdir(yearDir.c_str(), 0755);  // an existing folder is used as it is
    ::mkdir(monthDir.c_str(), 0755);
    return monthDir + "/" + month + "_" + std::to_string(previous_.day) + "_" + origLogFilename_;
}

void Log::HandleLogCache(bool opening) {
    // When opening, the date of the old file comes from its first tagged line, and without a file
    // there is nothing to archive. Later calls find the date of the last entry already in
    // previous_.
    if (opening) {
        std::FILE* in = std::fopen(logPath_.c_str(), "re");
        if (!in) return;
        char line[kDateLineMax + 1];
        while (std::fgets(line, sizeof line, in)) {
            if (std::strncmp(line, "QPX>", 4) == 0) {
                const std::string s = line;
                // In "QPX> Mon 2024-03-04" the year starts at index 9, the month at 14 and the day
                // at 17. These positions follow the tag written by WriteEntryLocked and the layout
                // of StampText, so all three must change together.
                previous_.year = NumberAt(s, 9, 4);
                previous_.month = NumberAt(s, 14, 2);
                previous_.day = NumberAt(s, 17, 2);
                break;
            }
        }
        std::fclose(in);
    }
    if (previous_ == current_) return;

    const std::string archive = ArchiveName();
    const bool copied = CopyLogFile(logPath_.c_str(), archive.c_str()) == 0;
    if (!copied && !rev_.moveOnFailedArchive) return;  // earlier revision: keep writing the same file

    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    bool gone;
    int err = 0;
    // Once copied, the original is removed. If the copy failed, the file itself is moved to the
    // archive name with "1" added, beside whatever the copy left there.
    if (copied) {
        gone = std::remove(logPath_.c_str()) == 0;
    } else {
        gone = RenameNoReplace(logPath_, archive + "1");
    }
    if (!gone) err = errno;
    // Init opens the log itself after this call, so only the later calls reopen it below.
    if (opening) return;
    if (!gone) {
        // The old file is still there; writing on would duplicate it into
        // tomorrow's archive, so file output stops here.
        DisableAfterReopenFailure(err);
        return;
    }
    file_ = std::fopen(logPath_.c_str(), "ae");
    if (!file_) {
        DisableAfterReopenFailure(errno);
        return;
    }
    if (!WriteFileText(Banner(!copied))) FileWriteFailedLocked();
}

void Log::Init(const char* sourceFile, const char* functionName, const char* logFileName, int debug) {
    std::lock_guard lock(mutex_);
    // Init may be called again; the earlier stream is closed before the new settings apply.
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    open_ = true;
    sequenceOpen_ = false;
    if (debug) {
        threshold_ = 0;
        console_ = 1;
        fileOn_ = 1;
    } else {
        threshold_ = rev_.quietThreshold;
        console_ = 0;
        fileOn_ = rev_.quietKeepsFile ? 1 : 0;
    }
    if (!fileOn_) return;

    std::tm tm{};
    StampText(Now(), tm);
    current_ = {tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900};

    origLogFilename_ = Safe(logFileName);
    char cwd[4096];
    // The folder is fixed here, so a later change of directory does not move the log.
    origAbsLogPath_ = getcwd(cwd, sizeof cwd) ? cwd : ".";
    if (origAbsLogPath_.empty() || origAbsLogPath_.back() != '/') origAbsLogPath_ += '/';
    logPath_ = origAbsLogPath_ + origLogFilename_;

    HandleLogCache(true);
    // Must follow HandleLogCache, which names the archive after the old date. Without it, the
    // banner entry below could see a date change and archive again.
    previous_ = current_;

    file_ = std::fopen(logPath_.c_str(), "ae");
    if (!file_) {
        const int err = errno;
        if (console_ && threshold_ <= 2) {
            std::fprintf(stderr, "\nOpen logfile %s failed! error=%s\n", logPath_.c_str(), std::strerror(err));
            std::fputs("\nLogging disabled. QPX Agent output will appear on console only.", stdout);
            std::fflush(stderr);
            std::fflush(stdout);
        }
        fileOn_ = 0;
        return;
    }
    if (console_ && threshold_ <= rev_.noticeMaxThreshold) {
        std::printf("\nLogging to file %s.", logPath_.c_str());
        std::fflush(stdout);
    }
    const int console = console_;
    console_ = 0;
    // Written as a tagged entry, so the file gets a date line that a later Init can read. The
    // threshold itself serves as the level, so the entry is not filtered out, and the console is
    // off just for this one.
    WriteEntryLocked(sourceFile, functionName, Banner(false).c_str(), threshold_);
    console_ = console;
}

void Log::WriteEntryLocked(const char* sourceFile, const char* functionName, const char* text, int level) {
    if (!open_ || level < threshold_) return;
    if (!fileOn_ && !console_) return;

    std::tm tm{};
    const std::string stamp = StampText(Now(), tm);
    current_ = {tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900};
    const std::string body = stamp + "  [" + Safe(sourceFile) + "] [" + Safe(functionName) + "] " +
                             LevelText(level) + (text ? text : kNullText);

    if (fileOn_) {
        ReopenIfReplacedLocked();
        // Reopening may have switched the file off, hence the second test. previous_ still holds
        // the last entry's date here: the first entry on 5 March sends the old file to the archive
        // of 4 March, and only then does previous_ move on.
        if (fileOn_) HandleLogCache(false);
        previous_ = current_;
        // The line break comes before the entry, not after it, so continuation text joins the same
        // line. Only an entry that reached the file opens a sequence.
        if (fileOn_ && WriteToLogLocked("\nQPX> " + body)) sequenceOpen_ = true;
    }
    if (console_) {
        std::FILE* out = (level == 2 || level == 3) ? stderr : stdout;
        std::fputc('\n', out);
        std::fwrite(body.data(), 1, body.size(), out);
        std::fflush(out);
    }
}

void Log::Update(const char* sourceFile, const char* functionName, const char* text, int level) {
    std::lock_guard lock(mutex_);
    WriteEntryLocked(sourceFile, functionName, text, level);
}

void Log::UpdateNoTag(const char* text, int continueSequence, int level) {
    std::lock_guard lock(mutex_);
    if (open_ && sequenceOpen_ && level >= threshold_) {
        const char* t = text ? text : kNullText;
        if (fileOn_) ReopenIfReplacedLocked();
        if (fileOn_) WriteToLogLocked(t);
        if (console_) {
            std::FILE* out = (level == 2 || level == 3) ? stderr : stdout;
            std::fputs(t, out);
            std::fflush(out);
        }
    }
    // Runs even when the text was filtered out by its level, so the last piece of a sequence still
    // ends it.
    if (!continueSequence) sequenceOpen_ = false;
}

void Log::TurnOff() {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    if (file_) {
        const int rc = std::fclose(file_);
        // Saved at once, before another library call can change it.
        const int err = errno;
        file_ = nullptr;
        if (rc != 0 && console_ && threshold_ <= 2) {
            std::fprintf(stderr, "\nClose logfile %s failed! error=%s\n", logPath_.c_str(), std::strerror(err));
            std::fflush(stderr);
        } else if (rc == 0 && console_ && threshold_ <= rev_.noticeMaxThreshold) {
            std::printf("\nLog file %s closed.\n", logPath_.c_str());
            std::fflush(stdout);
        }
    }
    sequenceOpen_ = false;
    fileOn_ = 0;
    // From here on entries are dropped until Init is called again, and a second TurnOff returns at
    // once.
    open_ = false;
    origAbsLogPath_.clear();
}

}  // namespace kelvara::qpxlog
