/*
 * Passes a one-word message through a small file: one function replaces the file whole, one reads
 * its first word under strict limits, and one, called from the main loop, turns the word "t" into
 * the agent's shutdown flag. Because the writer renames a finished file into place, a reader gets
 * either the old word or the new one, even without the lock.
 */
#include "clients/dorvzezizavazorov_consumer/control_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "lists/list_files.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

namespace {

constexpr const char* kSrc = "brandel_main";
// The file holds one short word; anything bigger is not the service host's.
constexpr off_t kMaxControlFile = 4096;
constexpr std::size_t kControlPrefix = 64;

}  // namespace

bool WriteServiceControlFile(const std::string& path, const std::string& word) {
    std::string tmpl = path + ".XXXXXX";
    // The template is filled in with the real name, which the rename and the unlink then use. It
    // lies beside the target because a rename can't cross file systems.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    // mkstemp creates the file for its owner alone; 0644 lets other accounts read it.
    bool ok = ::fchmod(fd, 0644) == 0 && kelvara::lists::WriteAll(fd, word.data(), word.size());
    // close stands first so that it runs even after a failed write, and its own failure also
    // prevents the rename.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmpl.c_str());
    return false;
}

std::optional<std::string> ReadServiceControlWord(const std::string& path) {
    // Never through a link, never waiting on a pipe: only a small regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> data;
    // The checks are made on the open descriptor, so they hold for the very file that is read. Up
    // to 4096 bytes are accepted but only the first 64 are looked at.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxControlFile) {
        std::string buf(kControlPrefix, '\0');
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) data = buf.substr(0, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!data) return std::nullopt;
    // For "  t" and a newline, i stops at 2 and j at 3, giving "t". With blanks alone both reach
    // the end and the word is empty. The cast is needed because isspace is undefined for negative
    // char values.
    std::size_t i = 0;
    while (i < data->size() && std::isspace(static_cast<unsigned char>((*data)[i]))) ++i;
    std::size_t j = i;
    while (j < data->size() && !std::isspace(static_cast<unsigned char>((*data)[j]))) ++j;
    return data->substr(i, j - i);
}

void StepServiceControlFile(const std::string& path, kelvara::zezizav::AgentState& agent) {
    // Once nodeShutdown is set the file is no longer looked at, so the shutdown is announced once.
    if (agent.connected || agent.nodeShutdown || !MsFileExists(path)) return;
    ItUpdateQPXLog(kSrc, "main", "Control file_exists", QPX_LOG_DEBUG);
    kelvara::ChannelMutex& lock = agent.link.controlFileLock();
    const bool guarded = lock.IsSet();
    // If the lock can't be had in time this turn is skipped, and a later call tries again.
    if (guarded && !lock.Take(kelvara::kControlFileWaitMs)) return;
    const auto word = ReadServiceControlWord(path);
    if (guarded) lock.Release();
    if (!word) {
        MsLog(kSrc, "main", QPX_LOG_ERROR, "%s can't be opened for reading (or is not a small regular file).",
              "ostrelsvc_ctrl");
        return;
    }
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "localCtrlBufferSize is: [%d]", static_cast<int>(word->size()));
    if (word->empty()) return;
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "localCtrlBuffer is: %s", word->c_str());
    // Other words, "s" among them, change nothing here.
    if (*word == "t") agent.nodeShutdown = 1;
}
