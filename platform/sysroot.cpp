/*
 * Places the layer's paths under a configurable root and looks up the desktop users' group.
 * SysPath and the group lookup call SysRoot afresh, so a changed setting takes effect at the next
 * call. A group file under a private root is read each time, while answers from the machine's
 * database are shared between threads through a cache under a mutex.
 */
#include "platform/sysroot.h"
#include "platform/environment.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace plat {

std::string SysRoot() {
    const char* v = KELVARA_SETTING("KELVARA_SYSROOT");
    // Stripping turns "/" into "" and "/tmp/m/" into "/tmp/m", so appending "/run" gives no double
    // slash.
    std::string root = v ? v : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

std::string SysPath(const std::string& rel) { return SysRoot() + rel; }

bool EnsureDir(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.find_last_of('/');
    // Parents come first: "/a/b" recurses for "/a", whose slash at position 0 ends the recursion.
    if (slash != std::string::npos && slash > 0 && !EnsureDir(path.substr(0, slash), 0755)) return false;
    // EEXIST passes because another process may have created the name meanwhile; the last stat
    // checks that it is a folder.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool KelvaraGroup(gid_t* gid) {
    const std::string root = SysRoot();
    if (!root.empty()) {
        std::ifstream in(root + "/etc/group");
        if (in) {
            // "name:password:gid:members"
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("kelvara:", 0) != 0) continue;
                // The search starts after the 8 characters of "kelvara:". In "kelvara:x:998:" it
                // finds position 9, and the number is read from 10.
                const auto second = line.find(':', 8);
                if (second == std::string::npos) return false;
                char* end = nullptr;
                const unsigned long v = std::strtoul(line.c_str() + second + 1, &end, 10);
                if (end == line.c_str() + second + 1 || (*end != ':' && *end != '\0')) return false;
                *gid = static_cast<gid_t>(v);
                return true;
            }
            return false;
        }
    }
    // The machine's group database goes through the name services, which
    // cost far more than a file read; programs ask at every idle turn, so
    // one answer serves for a second.
    struct Answer {
        std::chrono::steady_clock::time_point at{};
        bool valid = false, found = false;
        gid_t gid = 0;
    };
    static std::mutex lock;
    static Answer last;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock);
    // Failed lookups are kept for the second too.
    if (!last.valid || now - last.at >= std::chrono::seconds(1)) {
        group gr{};
        group* found = nullptr;
        std::vector<char> buf(16384);
        last.found = getgrnam_r("kelvara", &gr, buf.data(), buf.size(), &found) == 0 && found;
        last.gid = last.found ? found->gr_gid : 0;
        last.at = now;
        last.valid = true;
    }
    if (last.found) *gid = last.gid;
    return last.found;
}

}  // namespace plat
