/*
 * Finds the processes tied to a set of folders and ends them on request. A search first turns the
 * roots into the path spellings to compare with, then goes through the process list and keeps a
 * process when its executable, current folder or KELVARA_SYSROOT lies under one of them. Ending
 * runs the same search again after each round of kills, until it comes back empty or the deadline
 * passes.
 */
#include "root_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace kelvara_test {

namespace {

// Matches whole path components: /t/root covers /t/root/sleep but not /t/root-other/sleep. An
// empty path, as a failed lookup gives, lies under nothing.
bool Under(const std::string& path, const std::string& root) {
    return !path.empty() && !root.empty() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// Each root as given and as the kernel shows it (symlinks resolved).
std::vector<std::string> Forms(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    for (std::string root : roots) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (root.empty()) continue;
        // The spelling as given stays in the list because KELVARA_SYSROOT is compared as plain
        // text and may still hold the symlink, while /proc links are already resolved.
        out.push_back(root);
        std::error_code ec;
        const std::string canonical = std::filesystem::weakly_canonical(root, ec).string();
        if (!ec && canonical != root) out.push_back(canonical);
    }
    return out;
}

std::string Link(pid_t pid, const char* what) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + what, ec);
    return ec ? std::string() : target.string();
}

std::string SysrootOf(pid_t pid) {
    // Entries are separated by NUL, not newline. The kernel shows the block the program was
    // started with, so a later setenv in it does not appear.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string key = "KELVARA_SYSROOT=";
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.compare(0, key.size(), key) == 0) return entry.substr(key.size());
    return {};
}

bool Belongs(pid_t pid, const std::string& exe, const std::vector<std::string>& forms) {
    const std::string cwd = Link(pid, "cwd");
    const std::string sysroot = SysrootOf(pid);
    for (const auto& root : forms)
        if (Under(exe, root) || Under(cwd, root) || Under(sysroot, root)) return true;
    return false;
}

std::vector<RootProcess> Find(const std::vector<std::string>& forms, pid_t spared) {
    std::vector<RootProcess> out;
    if (forms.empty()) return out;
    for (const auto& p : plat::ListProcesses()) {
        // Without this a caller working inside a root would kill itself.
        if (p.pid == getpid() || p.pid == spared) continue;
        if (Belongs(p.pid, p.imagePath, forms)) out.push_back({p.pid, p.imagePath});
    }
    return out;
}

}  // namespace

std::vector<RootProcess> ProcessesUnder(const std::vector<std::string>& roots) { return Find(Forms(roots), 0); }

std::vector<RootProcess> EndProcessesUnder(const std::vector<std::string>& roots, int timeoutMs, pid_t spared) {
    const auto forms = Forms(roots);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Kept apart from the loop's list, so programs that turn up only in later rounds are ended but
    // not returned.
    const auto first = Find(forms, spared);
    // A program being ended may start another (a service restarted), so look
    // again after every round.
    for (auto found = first; !found.empty() && std::chrono::steady_clock::now() < deadline;
         found = Find(forms, spared)) {
        for (const auto& p : found) {
            // The pidfd stays bound to this one process, so the signal cannot reach a later one
            // that reuses the number.
            plat::UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0)));
            if (!fd.valid()) continue;
            // The pid may have gone to another process before the open.
            if (!Belongs(p.pid, plat::ProcessImagePath(p.pid), forms)) continue;
            syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            // A pidfd turns readable when its process exits. The time left is clamped at 0 because
            // poll takes a negative timeout as no limit.
            pollfd pfd{fd.get(), POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
        }
    }
    return first;
}

std::string Describe(const std::vector<RootProcess>& processes) {
    std::string out;
    for (const auto& p : processes) {
        if (!out.empty()) out += ", ";
        out += (p.exe.empty() ? std::string("?") : p.exe) + " (pid " + std::to_string(p.pid) + ")";
    }
    return out;
}

std::vector<std::string> ThreadNames(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        // A thread that ended since the listing gives no line and is skipped.
        if (std::getline(in, name)) names.push_back(name);
    }
    return names;
}

}  // namespace kelvara_test
