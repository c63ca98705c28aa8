/*
 * Opens the key file without following a link and makes the remaining checks on the open
 * descriptor, so the file that was checked is the file that is read, even if the name is pointed
 * elsewhere meanwhile. The first check that fails supplies the log text, and a key is handed out
 * only when no error was set.
 */
#include "clients/dorvagent_nonservice_consumer/server/field_cipher_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvara::agent {

namespace {

constexpr std::size_t kMaxKeyFile = 4096;

}  // namespace

KeyFileResult ReadFieldCipherKey(const std::string& directory) {
    const std::string path = directory + (directory.empty() || directory.back() == '/' ? "" : "/") + kFieldCipherKeyFile;
    KeyFileResult r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because building the strings below may change errno.
        const int error = errno;
        if (error == ENOENT)
            r.error = "Key file " + path + " is missing.";
        else if (error == ELOOP)
            r.error = "Key file " + path + " is a link; a link is not followed.";
        else
            r.error = "Key file " + path + " cannot be opened: " + std::strerror(error) + ".";
        return r;
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.error = "Key file " + path + " is not a regular file.";
    } else if (st.st_uid != ::geteuid()) {
        // The agent runs as root, so this is root's file.
        r.error = "Key file " + path + " is not owned by the agent's user.";
    } else if ((st.st_mode & 077) != 0) {
        r.error = "Key file " + path + " may be read or written by others; it must have mode 0600.";
    } else if (st.st_size > static_cast<off_t>(kMaxKeyFile)) {
        r.error = "Key file " + path + " is too long.";
    } else {
        char buf[kMaxKeyFile];
        // The length test above used the size at fstat; the loop has its own bound, so a file that
        // grows meanwhile stops being read once 4,096 characters are held.
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxKeyFile) text.append(buf, static_cast<std::size_t>(n));
        // Only the first line counts: "abc\r\nxyz" gives "abc".
        const std::size_t end = text.find('\n');
        if (end != std::string::npos) text.resize(end);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) r.error = "Key file " + path + " is empty.";
    }
    ::close(fd);
    if (r.error.empty()) r.key = std::move(text);
    return r;
}

}  // namespace kelvara::agent
