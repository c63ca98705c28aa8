#include "platform/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace plat {

bool ReadProcStat(pid_t pid, ProcStat& out) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    const char* nameStart = std::strchr(buf, '(');
    const char* p = std::strrchr(buf, ')');
    if (!nameStart || !p || p < nameStart || p[1] != ' ' || p[2] == '\0') return false;
    out.name.assign(nameStart + 1, p);
    p += 2;  // ") " then field 3 (state)
    out.state = *p;
    // Field 4 is the parent, field 22 the start time.
    char* end = nullptr;
    int field = 3;
    while (*p && field < 22) {
        if (field == 4) out.parent = static_cast<pid_t>(std::strtol(p, &end, 10));
        p = std::strchr(p, ' ');
        if (!p) return false;
        ++p;
        ++field;
    }
    if (field != 22) return false;
    out.startTime = std::strtoull(p, &end, 10);
    return end != p;
}

}  // namespace plat
