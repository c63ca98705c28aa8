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

// Follows links. The regular-file test matters because folders usually carry execute bits too; one
// execute bit for anybody is enough, whether or not the caller may run the file.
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
    const std::string home = SettingText(KELVARA_SETTING("HOME"));
    std::string desktop = SettingText(KELVARA_SETTING("XDG_DESKTOP_DIR"));
    std::string data = SettingText(KELVARA_SETTING("XDG_DATA_HOME"));
    // An empty setting counts as unset. HOME is needed only if one of the two settings is missing,
    // and on failure the caller's struct stays untouched.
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
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name. "/home/u/Desktop/Tool.desktop" gives "Tool".
    std::string name = linkPath.substr(linkPath.find_last_of('/') + 1);
    if (const auto dot = name.rfind(".desktop"); dot != std::string::npos) name.erase(dot);
    std::string text = "[Desktop Entry]\nVersion=1.0\n";
    if (IsProgram(target)) {
        // The order of the two escapes matters: a reader undoes the entry escapes first and the
        // Exec quoting second. For a$b, ExecQuoted gives "a\$b" and EntryValue then doubles the
        // backslash, giving "a\\$b".
        text += "Type=Application\nExec=" + EntryValue(ExecQuoted(target)) + "\nPath=" + EntryValue(workingFolder) + "\n";
    } else {
        text += "Type=Link\nURL=file://" + EntryValue(target) + "\n";
    }
    text += "Name=" + EntryValue(name) + "\nComment=" + EntryValue(description) + "\n";

    const std::string tmp = linkPath + ".kvtmp";
    // A leftover from an interrupted run would make O_EXCL fail, so it is removed first. The
    // temporary file sits beside linkPath because rename can't cross file systems.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    // A short write counts as failure. The data is synced before the rename, so a crash shouldn't
    // leave linkPath naming a half-written entry.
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
    std::string program = SettingText(KELVARA_SETTING("KELVARA_PACKAGE_MANAGER"));
    if (program.empty()) program = "/usr/bin/dpkg";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    // Keeps debconf from asking questions during the installation.
    o.environment = {"DEBIAN_FRONTEND=noninteractive"};
    return RunInstaller(argv, o);
}

namespace {

// With None, argv is empty, so callers must test the action before they use argv[0].
struct ShutdownPlan {
    enum class Action { None, PowerOff, Reboot, Hibernate, LogOff, Abort };
    Action action = Action::None;
    std::vector<std::string> argv;  // for LogOff without the session's id
};

// Reads every switch before building a command, so a bad word anywhere refuses the whole request.
// If several actions are given the last one wins, but the "at once" of /p stays set whatever
// follows it.
ShutdownPlan PlanShutdown(const std::vector<std::string>& windowsArgs) {
    using Action = ShutdownPlan::Action;
    Action action = Action::None;
    bool force = false;
    bool atOnce = false;  // /p
    // -1 means that no /t was given; parsed values are digits only and can't be negative.
    long delay = -1;
    std::string comment;
    bool hasComment = false;
    const auto refuse = [] { return ShutdownPlan{}; };
    for (std::size_t i = 0; i < windowsArgs.size(); ++i) {
        const std::string& a = windowsArgs[i];
        if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return refuse();
        std::string name;
        for (std::size_t k = 1; k < a.size(); ++k) name += static_cast<char>(std::tolower(static_cast<unsigned char>(a[k])));
        // A switch with a value takes the next word as it stands, even if it looks like a switch:
        // "/c /s" sets the comment to "/s" and asks for no action.
        const bool hasValue = i + 1 < windowsArgs.size();
        if (name == "s") action = Action::PowerOff;
        else if (name == "p") action = Action::PowerOff, atOnce = true;
        else if (name == "r" || name == "g") action = Action::Reboot;
        else if (name == "h") action = Action::Hibernate;
        else if (name == "l") action = Action::LogOff;
        else if (name == "a") action = Action::Abort;
        else if (name == "f") force = true;
        else if (name == "t") {
            // 0 to ten years, as Windows takes it.
            if (!hasValue) return refuse();
            const std::string& v = windowsArgs[++i];
            // With at most nine digits std::stol can't overflow, even where long has 32 bits, so
            // it doesn't throw here.
            if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return refuse();
            delay = std::stol(v);
            if (delay > 315360000) return refuse();
        } else if (name == "c") {
            if (!hasValue || windowsArgs[i + 1].size() > 512) return refuse();
            comment = windowsArgs[++i];
            hasComment = true;
        } else if (name == "d") {
            if (!hasValue) return refuse();
            // Steps over the reason, which would otherwise be parsed as a switch and refused.
            ++i;
        } else if (name != "e" && name != "o" && name != "i" && name != "hybrid" && name != "soft" && name != "fw") {
            return refuse();  // /m (another computer) among them
        }
    }
    ShutdownPlan plan;
    plan.action = action;
    switch (action) {
        case Action::None:
            break;
        case Action::Abort:
            plan.argv = {"shutdown", "-c"};
            break;
        case Action::LogOff:
            plan.argv = {"loginctl", "terminate-session"};
            break;
        case Action::PowerOff:
        case Action::Reboot:
        case Action::Hibernate: {
            // Hibernate and /p ignore a delay given with /t, through the test below. For the
            // others the seconds are rounded up to minutes: the default 30 gives (30 + 59) / 60 =
            // 1, and /t 90 gives 149 / 60 = 2. Rounding down would turn 30 seconds into "+0",
            // which means now.
            if (delay < 0) delay = action == Action::Hibernate || atOnce ? 0 : 30;
            const char* verb =
                action == Action::PowerOff ? "poweroff" : action == Action::Reboot ? "reboot" : "hibernate";
            if (delay == 0 || atOnce || action == Action::Hibernate) {
                plan.argv = {"systemctl", verb, force ? "--check-inhibitors=no" : "--check-inhibitors=yes"};
            } else {
                // "--" keeps a comment from being read as an option.
                plan.argv = {"shutdown", action == Action::PowerOff ? "-P" : "-r", "--",
                             "+" + std::to_string((delay + 59) / 60)};
                if (hasComment && !comment.empty()) plan.argv.push_back(comment);
            }
            break;
        }
    }
    return plan;
}

// A program of the system, or the stand-in named by
// $KELVARA_SHUTDOWN_PROGRAM with the program's name before its arguments.
std::vector<std::string> SystemCommand(const std::vector<std::string>& argv) {
    const std::string standIn = SettingText(KELVARA_SETTING("KELVARA_SHUTDOWN_PROGRAM"));
    std::vector<std::string> out;
    if (!standIn.empty()) {
        out = {standIn};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    out = argv;
    out[0] = argv[0] == "shutdown" ? "/usr/sbin/shutdown" : "/usr/bin/" + argv[0];
    return out;
}

// Removes the line break that ends the captured output of loginctl, which the checks on the id and
// the type would reject.
std::string Trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

}  // namespace

int RunShutdownProgram(const std::vector<std::string>& windowsArgs) {
    ShutdownPlan plan = PlanShutdown(windowsArgs);
    if (plan.action == ShutdownPlan::Action::None) return -1;
    if (plan.action == ShutdownPlan::Action::LogOff) {
        // seat0's active session is the one in front of the local display.
        std::string out;
        int code = -1;
        if (!RunAndCapture(SystemCommand({"loginctl", "show-seat", "seat0", "--property=ActiveSession", "--value"}),
                           &out, &code, 30000) ||
            code != 0)
            return -1;
        const std::string id = Trimmed(out);
        // The id is empty when the seat has no active session. Allowing only lowercase letters and
        // digits also keeps it from being read as an option when it becomes an argument.
        if (id.empty() || id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) return -1;
        if (!RunAndCapture(SystemCommand({"loginctl", "show-session", id, "--property=Type", "--value"}), &out, &code,
                           30000) ||
            code != 0)
            return -1;
        const std::string type = Trimmed(out);
        // Only graphical sessions are ended; a text console reports "tty" and is left alone.
        if (type != "x11" && type != "wayland" && type != "mir") return -1;
        plan.argv.push_back(id);
    }
    ChildProcess child = Spawn(SystemCommand(plan.argv));
    if (!child.valid()) return -1;
    if (child.Wait(INFINITE) != WAIT_OBJECT_0) return -1;
    return child.exitCode();
}

}  // namespace plat
