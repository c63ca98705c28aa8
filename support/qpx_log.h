// Engine behind the product log. Two revisions share it: the current one
// (library kelvara_support) and the earlier one carried by the service host
// and the patch prompt (library kelvara_support_earlier). Each library's
// ItQPX_Logging.cpp instantiates one engine.
#pragma once

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kelvara::qpxlog {

struct Revision {
    bool hasAudit;            // level 4 is AUDIT (current) or INFO (earlier)
    bool quietKeepsFile;      // debug 0 still writes the file (earlier)
    int quietThreshold;       // threshold for debug 0
    int noticeMaxThreshold;   // "Logging to file"/"closed" shown up to this threshold
    bool moveOnFailedArchive; // failed copy: move the log aside and write the error banner
    const char* title;        // 72-character title line of the banner
};

extern const Revision kCurrentRevision;
extern const Revision kEarlierRevision;

// Time source of the log's entries and day change; tests replace it.
using TimeSource = timespec (*)();
void SetTimeSource(TimeSource source);  // nullptr: CLOCK_REALTIME
timespec Now();

class Log {
public:
    explicit Log(const Revision& rev) : rev_(rev) {}
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void Init(const char* sourceFile, const char* functionName, const char* logFileName, int debug);
    void Update(const char* sourceFile, const char* functionName, const char* text, int level);
    void UpdateNoTag(const char* text, int continueSequence, int level);
    void TurnOff();

private:
    struct Date {
        int day = 0, month = 0, year = 0;
        bool operator==(const Date&) const = default;
    };

    const char* LevelText(int level) const;
    std::string Banner(bool archiveError) const;
    void WriteEntryLocked(const char* sourceFile, const char* functionName, const char* text, int level);
    bool WriteFileText(const std::string& text);
    // Writes into the open log, switching file output off when it fails or
    // no file is open; true when the text reached the file.
    bool WriteToLogLocked(const std::string& text);
    void FileWriteFailedLocked();
    // Reopens the log path when the open file is no longer the file there
    // (removed or rotated away), so entries do not go into a lost file.
    void ReopenIfReplacedLocked();
    void DisableAfterReopenFailure(int err);
    void HandleLogCache(bool opening);
    std::string ArchiveName() const;

    const Revision& rev_;
    std::mutex mutex_;  // the unnamed mutex that serialises every write
    bool open_ = false;
    int threshold_ = 0;
    int console_ = 1;
    int fileOn_ = 1;
    std::string origLogFilename_;
    std::string origAbsLogPath_;
    std::string logPath_;
    std::FILE* file_ = nullptr;
    bool sequenceOpen_ = false;
    Date current_;
    Date previous_;
};

// Appends the file `from` to the file `to` without line-end translation;
// 0 on success, 1 on failure.
int CopyLogFile(const char* from, const char* to);

}  // namespace kelvara::qpxlog
