#include "platform/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sysroot.h"

namespace plat {

namespace {

bool IsProgram(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Desktop entry values escape backslashes and line breaks.
std::string EntryValue(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// Exec arguments are quoted; inside quotes ", `, $ and \ are escaped.
std::string ExecQuoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string GetWindowsDirectory() { return SysPath("/var/lib/kelvara"); }
std::string GetSystemDirectory() { return ServiceSystemFolder(); }

BOOL ReadShellFolders(ShellFolders* folders) {
    const std::string home = EnvironmentText("HOME");
    std::string desktop = EnvironmentText("XDG_DESKTOP_DIR");
    std::string data = EnvironmentText("XDG_DATA_HOME");
    if (desktop.empty() && !home.empty()) desktop = home + "/Desktop";
    if (data.empty() && !home.empty()) data = home + "/.local/share";
    if (desktop.empty() || data.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    folders->desktop = desktop;
    folders->programs = data + "/applications";
    return TRUE;
}

BOOL CreateShortcut(const std::string& target, const std::string& linkPath, const std::string& description,
                    const std::string& workingFolder) {
    std::string name = linkPath.substr(linkPath.find_last_of('/') + 1);
    if (const auto dot = name.rfind(".desktop"); dot != std::string::npos) name.erase(dot);
    std::string text = "[Desktop Entry]\nVersion=1.0\n";
    if (IsProgram(target)) {
        text += "Type=Application\nExec=" + EntryValue(ExecQuoted(target)) + "\nPath=" + EntryValue(workingFolder) + "\n";
    } else {
        text += "Type=Link\nURL=file://" + EntryValue(target) + "\n";
    }
    text += "Name=" + EntryValue(name) + "\nComment=" + EntryValue(description) + "\n";

    const std::string tmp = linkPath + ".kvtmp";
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    // rename replaces a link at linkPath, never what it points at.
    if (!ok || rename(tmp.c_str(), linkPath.c_str()) != 0) {
        SetLastError(ErrorFromErrno(errno));
        unlink(tmp.c_str());
        return FALSE;
    }
    return TRUE;
}

int RunPackageManager(const std::vector<std::string>& args) {
    std::string program = EnvironmentText("KELVARA_PACKAGE_MANAGER");
    if (program.empty()) program = "/usr/bin/dpkg";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.environment = {"DEBIAN_FRONTEND=noninteractive"};
    ChildProcess child = Spawn(argv, o);
    if (!child.valid()) return -1;
    if (child.Wait(INFINITE) != WAIT_OBJECT_0) return -1;
    return child.exitCode();
}

int RunShutdownProgram(const std::vector<std::string>& windowsArgs) {
    std::string verb;
    for (const std::string& a : windowsArgs) {
        if (a.size() != 2 || (a[0] != '/' && a[0] != '-')) continue;
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(a[1])));
        if (c == 's' || c == 'p') verb = "poweroff";
        else if (c == 'r' || c == 'g') verb = "reboot";
        else if (c == 'h') verb = "hibernate";
    }
    if (verb.empty()) return -1;
    std::string program = EnvironmentText("KELVARA_SHUTDOWN_PROGRAM");
    if (program.empty()) program = "/usr/bin/systemctl";
    ChildProcess child = Spawn({program, verb});
    if (!child.valid()) return -1;
    if (child.Wait(INFINITE) != WAIT_OBJECT_0) return -1;
    return child.exitCode();
}

}  // namespace plat
