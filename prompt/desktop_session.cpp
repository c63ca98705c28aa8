/*
 * Finds the user sitting at the graphical desktop and builds the account and environment a dialog
 * needs to appear there. FindDesktopSession takes the user from the settings or asks loginctl,
 * parsing its text with the two Parse functions and picking one session. ResolveDialogAccount
 * turns that session into user and group ids and environment entries, searching the user's folders
 * for display details the session lacks. A step that fails yields an empty optional, so the caller
 * gets no half-filled account.
 */
#include "prompt/desktop_session.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "platform/environment.h"

namespace kelvara::prompt {
namespace {

// Applies to each loginctl call, not to the whole search: three listed sessions make four calls,
// each with its own 10 seconds.
constexpr plat::DWORD kLoginctlTimeoutMs = 10000;

std::optional<std::string> RunLoginctl(const PromptSettings& s, std::vector<std::string> args) {
    // Puts the program and --no-pager before the caller's arguments, which gives for example
    // "loginctl --no-pager list-sessions --no-legend".
    args.insert(args.begin(), {s.loginctl, "--no-pager"});
    std::string out;
    int code = -1;
    if (!plat::RunAndCapture(args, &out, &code, kLoginctlTimeoutMs) || code != 0) return std::nullopt;
    return out;
}

// lstat judges the name itself, so a symbolic link does not match any of the types asked for. The
// owner test passes over sockets and files that belong to another user.
bool OwnedBy(const std::filesystem::path& p, uid_t uid, mode_t type) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

// Sorted names in `dir` that start with `prefix`.
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code given, a folder that is missing or unreadable yields an empty list
    // instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    // The order is that of text, not of numbers: "X10" comes before "X2".
    std::sort(names.begin(), names.end());
    return names;
}

// The first Wayland socket in the user's runtime folder ("wayland-0").
std::string FindWaylandDisplay(const std::string& runtimeDir, uid_t uid) {
    // The socket type matters because compositors keep a "wayland-0.lock" file beside the socket,
    // and it has the same prefix.
    for (const auto& name : NamesStartingWith(runtimeDir, "wayland-"))
        if (OwnedBy(std::filesystem::path(runtimeDir) / name, uid, S_IFSOCK)) return name;
    return {};
}

// An X server of the user (Xwayland, rootless Xorg): ":N" of its socket "XN".
std::string FindOwnX11Display(const std::string& socketDir, uid_t uid) {
    for (const auto& name : NamesStartingWith(socketDir, "X"))
        if (OwnedBy(std::filesystem::path(socketDir) / name, uid, S_IFSOCK)) return ":" + name.substr(1);
    return {};
}

// The user's X authority file, where display managers and compositors leave it.
std::string FindXauthority(const std::string& runtimeDir, const std::string& home, uid_t uid) {
    std::vector<std::filesystem::path> candidates;
    // Without a runtime folder these candidates would become relative paths such as
    // "gdm/Xauthority", so they are left out.
    if (!runtimeDir.empty()) {
        candidates.push_back(std::filesystem::path(runtimeDir) / "gdm" / "Xauthority");
        for (const auto& name : NamesStartingWith(runtimeDir, ".mutter-Xwaylandauth."))
            candidates.push_back(std::filesystem::path(runtimeDir) / name);
    }
    candidates.push_back(std::filesystem::path(home) / ".Xauthority");
    // The order of the candidates decides: files in the runtime folder win over the one in the
    // home folder.
    for (const auto& c : candidates)
        if (OwnedBy(c, uid, S_IFREG)) return c.string();
    return {};
}

}  // namespace

std::vector<std::string> ParseSessionIds(const std::string& listing) {
    std::vector<std::string> ids;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id;
        // Only the first word of a row is the id: "c2 1000 anna seat0" gives "c2". Blank rows give
        // nothing.
        if (fields >> id) ids.push_back(id);
    }
    return ids;
}

LogindSession ParseSessionProperties(const std::string& properties) {
    LogindSession s;
    std::istringstream in(properties);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first "=", so a value may contain more of them. Unknown keys are ignored,
        // and absent ones leave the field at its default.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "Id") s.id = value;
        else if (key == "Name") s.user = value;
        else if (key == "User") s.uid = static_cast<uid_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "Type") s.type = value;
        else if (key == "Class") s.sessionClass = value;
        else if (key == "State") s.state = value;
        else if (key == "Display") s.display = value;
        else if (key == "Active") s.active = value == "yes";
        else if (key == "Remote") s.remote = value == "yes";
    }
    return s;
}

// Takes the first match in the order given. The class test keeps out login screens, which logind
// lists as "greeter", and the remote test keeps out sessions from other machines.
std::optional<LogindSession> ChooseGraphicalSession(const std::vector<LogindSession>& sessions) {
    for (const auto& s : sessions) {
        const bool graphical = s.type == "x11" || s.type == "wayland";
        if (graphical && s.active && !s.remote && s.sessionClass == "user" && !s.user.empty()) return s;
    }
    return std::nullopt;
}

std::optional<DesktopSession> FindDesktopSession(const PromptSettings& settings) {
    // A user named in the settings bypasses loginctl altogether. The form of the display decides
    // the type: ":1" means X11, "wayland-1" means Wayland, and none means ":0". Whether the user
    // exists is found out in ResolveDialogAccount.
    if (!settings.user.empty()) {
        DesktopSession d;
        d.user = settings.user;
        const std::string display = settings.display.empty() ? ":0" : settings.display;
        if (display.front() == ':') {
            d.type = "x11";
            d.display = display;
        } else {
            d.type = "wayland";
            d.waylandDisplay = display;
        }
        return d;
    }
    const auto listing = RunLoginctl(settings, {"list-sessions", "--no-legend"});
    if (!listing) return std::nullopt;
    std::vector<LogindSession> sessions;
    for (const auto& id : ParseSessionIds(*listing)) {
        const auto props = RunLoginctl(settings, {"show-session", id, "-p", "Id", "-p", "Name", "-p", "User", "-p",
                                                  "Type", "-p", "Class", "-p", "State", "-p", "Display", "-p",
                                                  "Active", "-p", "Remote"});
        // A session may end between the listing and this query; it is then skipped and the others
        // still count.
        if (props) sessions.push_back(ParseSessionProperties(*props));
    }
    const auto chosen = ChooseGraphicalSession(sessions);
    if (!chosen) return std::nullopt;
    // The Wayland display stays empty because it is not among the queried properties;
    // ResolveDialogAccount looks for its socket.
    return DesktopSession{chosen->user, chosen->type, chosen->display, {}};
}

std::optional<DialogAccount> ResolveDialogAccount(const DesktopSession& session, const PromptSettings& settings) {
    passwd pw{};
    passwd* found = nullptr;
    // The strings in pw point into this buffer, so it must live as long as pw_name and pw_dir are
    // used below.
    std::vector<char> buf(16384);
    if (getpwnam_r(session.user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;

    DialogAccount a;
    a.credentials.uid = pw.pw_uid;
    a.credentials.gid = pw.pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // With too little room, getgrouplist returns -1 and sets count to the number needed: for 70
    // groups the first call fails at 64 and the second has room for 70. A second failure gives up,
    // so the dialog does not run with a partial group list.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return std::nullopt;
    }
    // On success count holds the real number, so this cuts the unused entries; left in, they would
    // pass as group 0.
    groups.resize(static_cast<std::size_t>(count));
    a.credentials.groups = groups;

    const std::string home = pw.pw_dir ? pw.pw_dir : "/";
    const std::string runtimeDir = settings.runtimeRoot + "/" + std::to_string(pw.pw_uid);
    // The folder must exist and belong to the user; otherwise it is neither searched nor passed on
    // as XDG_RUNTIME_DIR.
    const bool hasRuntime = OwnedBy(runtimeDir, pw.pw_uid, S_IFDIR);
    auto& env = a.environment;
    // The list is built from nothing, so variables of the calling process enter it only where they
    // are added by name below.
    env = {"HOME=" + home, "USER=" + session.user, "LOGNAME=" + session.user, "PATH=/usr/local/bin:/usr/bin:/bin",
           "XDG_SESSION_TYPE=" + session.type};
    const std::pair<const char*, const char*> language[] = {{"LANG", KELVARA_SETTING("LANG")},
                                                            {"LC_ALL", KELVARA_SETTING("LC_ALL")},
                                                            {"LC_MESSAGES", KELVARA_SETTING("LC_MESSAGES")}};
    // Unset language variables are left out, not passed as empty, so the dialog sees the same
    // choice as this process.
    for (const auto& [name, v] : language)
        if (v) env.push_back(std::string(name) + "=" + v);
    if (hasRuntime) env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);

    std::string wayland = session.waylandDisplay;
    std::string x11 = session.display;
    // A Wayland session often runs an X server too, so both displays are sought and both may be
    // set. Values the session already has are kept, and an X11 session gets no search.
    if (session.type == "wayland") {
        if (wayland.empty() && hasRuntime) wayland = FindWaylandDisplay(runtimeDir, pw.pw_uid);
        if (x11.empty()) x11 = FindOwnX11Display(settings.x11SocketDir, pw.pw_uid);
    }
    if (!wayland.empty()) env.push_back("WAYLAND_DISPLAY=" + wayland);
    if (!x11.empty()) {
        env.push_back("DISPLAY=" + x11);
        // The authority file is useful only with an X display, so it is looked up here. Finding
        // none is no failure; the variable is just left out.
        const std::string xauth = FindXauthority(hasRuntime ? runtimeDir : "", home, pw.pw_uid);
        if (!xauth.empty()) env.push_back("XAUTHORITY=" + xauth);
    }
    // The test entries are added in test mode alone, so an ordinary run does not carry a preset
    // answer.
    if (settings.testMode) {
        env.push_back("KELVARA_PROMPT_TEST=1");
        env.push_back("KELVARA_PROMPT_TEST_ANSWER=" + settings.testAnswer);
        if (!settings.qtPlatform.empty()) env.push_back("QT_QPA_PLATFORM=" + settings.qtPlatform);
    }
    return a;
}

}  // namespace kelvara::prompt
