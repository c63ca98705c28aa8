/*
 * Gives folder paths a final "/", the current directory's among them.
 */
#include "support/folder_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelvara {

std::string WithFinalSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::optional<std::string> CurrentFolder() {
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
        // ERANGE means the buffer was too small; a larger one would not cure other errors.
        if (errno != ERANGE) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
    return WithFinalSlash(buf.data());
}

}  // namespace kelvara
