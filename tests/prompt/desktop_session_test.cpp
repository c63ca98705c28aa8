// Finding the desktop user to ask: loginctl's listings (through a stand-in
// loginctl), the choice of session, the settings that name a user, and the
// account and environment the dialog process gets.
#include "prompt/desktop_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_env.h"

using namespace kelvara::prompt;
using kelvara_test::TempDir;
using kelvara_test::WriteFile;

namespace {

TEST(DesktopSession, SessionIdsAreTheFirstColumn) {
    EXPECT_EQ(ParseSessionIds(""), std::vector<std::string>{});
    // Ids are padded on the left and need not be numbers: "c1" is kept as text.
    EXPECT_EQ(ParseSessionIds("      2 1000 alice seat0 tty2\n     c1  120 gdm   seat0 tty1\n"),
              (std::vector<std::string>{"2", "c1"}));
    // Extra columns are ignored, and the blank line at the end adds no empty id.
    EXPECT_EQ(ParseSessionIds("3 1001 bob seat0 tty3 active no -\n\n"), std::vector<std::string>{"3"});
}

TEST(DesktopSession, PropertiesAreRead) {
    // The last two lines, an unknown key and a line without an equals sign, must not disturb the
    // fields around them.
    const LogindSession s = ParseSessionProperties(
        "Id=2\nName=alice\nUser=1000\nType=x11\nClass=user\nState=active\nDisplay=:1\nActive=yes\nRemote=no\n"
        "Ignored=x\nnoequals\n");
    EXPECT_EQ(s.id, "2");
    EXPECT_EQ(s.user, "alice");
    EXPECT_EQ(s.uid, 1000u);
    EXPECT_EQ(s.type, "x11");
    EXPECT_EQ(s.sessionClass, "user");
    EXPECT_EQ(s.state, "active");
    EXPECT_EQ(s.display, ":1");
    EXPECT_TRUE(s.active);
    EXPECT_FALSE(s.remote);
}

// Sets just the five fields the choice is tested on; id, uid, state and display keep their
// defaults.
LogindSession Session(const std::string& user, const std::string& type, const std::string& cls, bool active,
                      bool remote) {
    LogindSession s;
    s.user = user;
    s.type = type;
    s.sessionClass = cls;
    s.active = active;
    s.remote = remote;
    return s;
}

TEST(DesktopSession, OnlyAnActiveLocalGraphicalUserSessionIsChosen) {
    // The four single-session rows each miss one condition: graphical type, user class, active,
    // local. In the last row both sessions qualify and the earlier one in the list wins, whatever
    // its type.
    struct Case {
        std::vector<LogindSession> sessions;
        const char* chosen;  // null: none
    } cases[] = {
        {{}, nullptr},
        {{Session("alice", "tty", "user", true, false)}, nullptr},
        {{Session("gdm", "wayland", "greeter", true, false)}, nullptr},
        {{Session("alice", "x11", "user", false, false)}, nullptr},
        {{Session("alice", "x11", "user", true, true)}, nullptr},
        {{Session("gdm", "x11", "greeter", true, false), Session("bob", "wayland", "user", true, false)}, "bob"},
        {{Session("carol", "x11", "user", true, false), Session("bob", "wayland", "user", true, false)}, "carol"},
    };
    for (const auto& c : cases) {
        const auto s = ChooseGraphicalSession(c.sessions);
        if (c.chosen) {
            // ASSERT ends the test here, so the next line does not read an empty optional.
            ASSERT_TRUE(s.has_value()) << c.chosen;
            EXPECT_EQ(s->user, c.chosen);
        } else {
            // The message is built only on failure, when s does hold a session, so reading s->user
            // is valid there.
            EXPECT_FALSE(s.has_value()) << s->user;
        }
    }
}

TEST(DesktopSession, SettingsNameTheUserAndDisplay) {
    // The form of the display setting decides the type: empty falls back to X11 on ":0", ":3" is
    // taken as an X display, and "wayland-1", without a colon, as a Wayland socket name.
    struct Case {
        const char* display;
        const char* type;
        const char* x11;
        const char* wayland;
    } cases[] = {{"", "x11", ":0", ""}, {":3", "x11", ":3", ""}, {"wayland-1", "wayland", "", "wayland-1"}};
    for (const auto& c : cases) {
        PromptSettings s;
        s.user = "alice";
        s.display = c.display;
        // No such tool exists, so the result can come only from the settings.
        s.loginctl = "/nonexistent/loginctl";
        const auto d = FindDesktopSession(s);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->user, "alice");
        EXPECT_EQ(d->type, c.type) << c.display;
        EXPECT_EQ(d->display, c.x11) << c.display;
        EXPECT_EQ(d->waylandDisplay, c.wayland) << c.display;
    }
}

// A stand-in loginctl: a greeter session and a user's Wayland session.
TEST(DesktopSession, TheGraphicalSessionComesFromLoginctl) {
    TempDir dir;
    const std::string tool = dir / "loginctl";
    // Answers only the exact calls it knows: without --no-pager it exits with 3, and an unknown
    // command gives 1. The doubled backslashes reach the shell as \n, which its printf turns into
    // line ends. Session c1 is listed first but is an inactive greeter, so session 4 must be
    // picked.
    WriteFile(tool,
              "#!/bin/sh\n"
              "[ \"$1\" = --no-pager ] || exit 3\n"
              "case \"$2 $3\" in\n"
              "  'list-sessions --no-legend') printf '     c1  120 gdm seat0 tty1\\n      4 1000 alice seat0 tty2\\n' ;;\n"
              "  'show-session c1') printf 'Id=c1\\nName=gdm\\nUser=120\\nType=wayland\\nClass=greeter\\nActive=no\\n"
              "Remote=no\\n' ;;\n"
              "  'show-session 4') printf 'Id=4\\nName=alice\\nUser=1000\\nType=wayland\\nClass=user\\nActive=yes\\n"
              "Remote=no\\nDisplay=\\n' ;;\n"
              "  *) exit 1 ;;\n"
              "esac\n");
    // The script is run as a program, so it needs its execute bit.
    chmod(tool.c_str(), 0755);
    PromptSettings s;
    s.loginctl = tool;
    const auto d = FindDesktopSession(s);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->user, "alice");
    EXPECT_EQ(d->type, "wayland");

    // With no user set and no tool to ask, the search ends without a session.
    s.loginctl = dir / "missing";
    EXPECT_FALSE(FindDesktopSession(s).has_value());
}

// Leaves a socket file with the given owner. Closing the descriptor does not remove the name
// bind() made, and nobody listens on it, so only the file itself can be judged. A failed ASSERT
// returns from this helper but does not stop the calling test.
void MakeSocket(const std::string& path, uid_t owner) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Strictly less, so that the zeroed array keeps a terminating NUL after the copied path.
    ASSERT_LT(path.size(), sizeof a.sun_path);
    path.copy(a.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << path;
    close(fd);
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
}

bool Has(const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
}

// Matches the name up to its equals sign: "KELVARA_PROMPT_TEST" finds "KELVARA_PROMPT_TEST=1" but
// not "KELVARA_PROMPT_TEST_ANSWER=no".
bool HasName(const std::vector<std::string>& env, const std::string& name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

// The dialog's account and the environment that reaches the user's display:
// their runtime folder, Wayland socket, own X server and X authority file;
// sockets and files of another owner are passed over.
TEST(DesktopSession, AccountAndEnvironmentOfTheDesktopUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another owner";
    // Must be the uid of the account "nobody", because the runtime folder below is named after it.
    const uid_t nobody = 65534;
    TempDir root;
    chmod(root.path().c_str(), 0755);
    PromptSettings s;
    s.runtimeRoot = root / "run-user";
    s.x11SocketDir = root / "x11";
    const std::string runtime = s.runtimeRoot + "/65534";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(s.x11SocketDir);
    ASSERT_EQ(chown(runtime.c_str(), nobody, nobody), 0);
    // Root's wayland-0 and X0 come first by number, so taking the first socket without checking
    // its owner would give the wrong display. The expected results are wayland-1 and, from X2,
    // ":2".
    MakeSocket(runtime + "/wayland-0", 0);  // not the user's
    MakeSocket(runtime + "/wayland-1", nobody);
    MakeSocket(s.x11SocketDir + "/X0", 0);
    MakeSocket(s.x11SocketDir + "/X2", nobody);
    std::filesystem::create_directories(runtime + "/gdm");
    WriteFile(runtime + "/gdm/Xauthority", "cookie");
    ASSERT_EQ(chown((runtime + "/gdm/Xauthority").c_str(), nobody, nobody), 0);

    // Both display fields are empty, so the displays have to be found from the sockets.
    const auto wayland = ResolveDialogAccount({"nobody", "wayland", "", ""}, s);
    ASSERT_TRUE(wayland.has_value());
    EXPECT_EQ(wayland->credentials.uid, nobody);
    // Group 0 in the list would give the dialog process root's group rights.
    EXPECT_EQ(std::count(wayland->credentials.groups.begin(), wayland->credentials.groups.end(), 0), 0);
    const auto& env = wayland->environment;
    EXPECT_TRUE(Has(env, "USER=nobody"));
    EXPECT_TRUE(Has(env, "XDG_RUNTIME_DIR=" + runtime));
    EXPECT_TRUE(Has(env, "XDG_SESSION_TYPE=wayland"));
    EXPECT_TRUE(Has(env, "WAYLAND_DISPLAY=wayland-1"));
    EXPECT_TRUE(Has(env, "DISPLAY=:2"));
    EXPECT_TRUE(Has(env, "XAUTHORITY=" + runtime + "/gdm/Xauthority"));
    EXPECT_FALSE(HasName(env, "KELVARA_PROMPT_TEST"));
    EXPECT_FALSE(HasName(env, "QT_QPA_PLATFORM"));

    // An X session keeps its own display; the test switches reach the dialog
    // only in test mode.
    s.testMode = true;
    s.testAnswer = "no";
    s.qtPlatform = "offscreen";
    // No socket X7 exists, yet ":7" is kept: a display the session names is not replaced by the X2
    // found in the folder. wayland-1 is still there too, but an X session must not be given it.
    const auto x11 = ResolveDialogAccount({"nobody", "x11", ":7", ""}, s);
    ASSERT_TRUE(x11.has_value());
    EXPECT_TRUE(Has(x11->environment, "DISPLAY=:7"));
    EXPECT_FALSE(HasName(x11->environment, "WAYLAND_DISPLAY"));
    EXPECT_TRUE(Has(x11->environment, "KELVARA_PROMPT_TEST_ANSWER=no"));
    EXPECT_TRUE(Has(x11->environment, "QT_QPA_PLATFORM=offscreen"));

    EXPECT_FALSE(ResolveDialogAccount({"no-such-user-kelvara", "x11", ":0", ""}, s).has_value());
}

}  // namespace
