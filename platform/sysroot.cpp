#include "platform/sysroot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace plat {

std::string SysRoot() {
    const char* v = std::getenv("KELVARA_SYSROOT");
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
    if (slash != std::string::npos && slash > 0 && !EnsureDir(path.substr(0, slash), 0755)) return false;
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace plat
