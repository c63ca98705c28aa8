/*
 * Prepares what the service host needs to start and signal its agent. Arguments come either from
 * start parameters or from the registered line, both into one ArgumentTable; AgentCommandLine
 * turns that into text and AgentArgv splits the text into the final argument vector.
 * WriteControlFile separately leaves a one-letter message in the installation directory.
 */
#include "clients/dorvagent/service_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/services.h"

namespace kelvara::svchost {

std::optional<ArgumentTable> TableFromStartParameters(int argc, const char* const* argv) {
    ArgumentTable t;
    // Arguments beyond kSlots are dropped, while one that is too long refuses the whole table.
    const int n = std::min<int>(argc, static_cast<int>(kSlots));
    for (int i = 0; i < n; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        if (arg.size() > kSlotChars) return std::nullopt;
        t.slots.push_back(arg);
    }
    return t;
}

std::optional<ArgumentTable> TableFromRegisteredCommandLine(const std::string& line) {
    if (line.size() > kRegisteredChars) return std::nullopt;
    ArgumentTable t;
    t.slots.emplace_back();
    std::size_t at = 0;
    bool first = true;
    while (true) {
        const std::size_t blank = line.find(' ', at);
        const std::string piece = line.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
        std::string& cur = t.slots.back();
        if (first) {
            cur += piece;
            // A slot that opens with a quote takes further pieces until it ends with one: "/a b"
            // -x arrives as three pieces and gives two slots, quotes kept. A lone quote counts as
            // still open. Outside quotes, two blanks in a row make an empty slot.
            first = false;
        } else if (!cur.empty() && cur.front() == '"' && (cur.size() == 1 || cur.back() != '"')) {
            cur += ' ';
            cur += piece;
        } else {
            if (t.slots.size() == kSlots) return std::nullopt;
            t.slots.push_back(piece);
        }
        if (t.slots.back().size() > kSlotChars) return std::nullopt;
        if (blank == std::string::npos) break;
        at = blank + 1;
    }
    return t;
}

std::string AgentCommandLine(const ArgumentTable& table, TableSource source) {
    std::string line = std::string(kAgentProgram) + " ";
    const std::size_t n = table.count();
    if (source == TableSource::StartParameters) {
        for (std::size_t i = 1; i + 1 < n; ++i) line += table.slots[i] + " ";
        // Only the last parameter is quoted: slots x, -I, /a b end up as -I "/a b" after the
        // program name.
        if (n >= 2) line += "\"" + table.slots[n - 1] + "\" ";
    } else {
        for (std::size_t i = 1; i <= 10; ++i) line += (i < n ? table.slots[i] : std::string()) + " ";
    }
    return line;
}

std::vector<std::string> AgentArgv(const std::string& installDir, const std::string& commandLine) {
    std::vector<std::string> argv = plat::SplitServiceCommandLine(commandLine);
    std::string dir = installDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    // Slot 0 must exist before it is overwritten with the agent's full path.
    if (argv.empty()) argv.emplace_back();
    argv[0] = dir + kAgentProgram;
    return argv;
}

bool WriteControlFile(const std::string& installDir, char letter) {
    // The directory is still empty when a stop arrives before MyServiceStart has stored it;
    // nothing is written then.
    if (installDir.empty() || installDir.front() != '/') return false;
    std::string dir = installDir;
    if (dir.back() != '/') dir += '/';
    const std::string path = dir + kControlFileName;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO
    // without a reader from blocking the open.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st{};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write(fd, &letter, 1) == 1;
    close(fd);
    return ok;
}

}  // namespace kelvara::svchost
