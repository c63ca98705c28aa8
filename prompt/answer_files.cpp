/*
 * Hands a Yes or Cancel back through a response file, at most once per marker. RecordAnswer locks
 * the marker, writes the letter and deletes the marker before the lock is released. A prompt that
 * waited for the lock then sees that the marker is gone and writes nothing.
 */
#include "prompt/answer_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/ItQPX_Logging.h"

namespace kelvara::prompt {
namespace {

void Log(const std::string& text, int level) { ItUpdateQPXLog("askuser", "main", text.c_str(), level); }

bool IsMarker(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// Holds the answer file locked, so two prompts answered at once cannot both
// find it: the second one finds it gone.
class MarkerLock {
public:
    // Each early return leaves present_ false, whatever step failed. O_NONBLOCK keeps a FIFO of
    // that name from blocking the open.
    explicit MarkerLock(const std::string& path) {
        fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat held {};
        if (fd_ < 0 || fstat(fd_, &held) != 0 || !IsMarker(held)) return;
        while (flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) return;
        // The other prompt may have deleted it while we waited.
        struct stat now {};
        // Compares device and inode, since a new marker may have been created under the same name.
        // The open descriptor keeps the old inode number from being reused.
        present_ = lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
    }
    ~MarkerLock() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice.
    MarkerLock(const MarkerLock&) = delete;
    MarkerLock& operator=(const MarkerLock&) = delete;
    bool present() const { return present_; }

private:
    int fd_ = -1;
    bool present_ = false;
};

// Empties the response file and writes the one letter, no line end.
bool WriteResponse(const std::string& path, char letter) {
    // There is no O_TRUNC here: the file must pass the type and link checks before ftruncate
    // empties it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ftruncate(fd, 0) == 0;
    ok = ok && write(fd, &letter, 1) == 1;
    // close comes first so that it runs even when ok is false.
    return close(fd) == 0 && ok;
}

}  // namespace

bool AnswerFileExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && IsMarker(st);
}

AnswerOutcome RecordAnswer(PromptAnswer answer, const std::string& responsePath, const std::string& answerPath) {
    if (answer != PromptAnswer::Yes && answer != PromptAnswer::Cancel) return AnswerOutcome::NotAnswered;
    if (!AnswerFileExists(answerPath)) return AnswerOutcome::AnswerFileGone;
    MarkerLock marker(answerPath);
    if (!marker.present()) return AnswerOutcome::AnswerFileGone;
    Log("Answer file_exists", QPX_LOG_DEBUG);
    if (!WriteResponse(responsePath, answer == PromptAnswer::Yes ? 'y' : 'n')) {
        Log(responsePath + " can't be opened for writing.", QPX_LOG_ERROR);
        return AnswerOutcome::ResponseRefused;
    }
    // Deleted while the lock is still held and after the response is closed; if writing failed,
    // the marker stays for another prompt.
    std::remove(answerPath.c_str());
    return AnswerOutcome::Written;
}

}  // namespace kelvara::prompt
