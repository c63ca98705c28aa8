// The built package installed into a private root as an administrator would:
// answers preseeded in debconf, the agent started and linked to the stand-in
// server, stopped and shut down through the unit's own commands, removed and
// purged. Nothing outside the private root is touched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/process.h"
#include "test_env.h"
#include "fixture_machine.h"
#include "tests/clients/dorvagent_nonservice_consumer/agent_fixture.h"

using kelvara_test::ReadFile;
using kelvara_test::TempDir;
using kelvara_test::WaitUntil;
using kelvara_test::WriteFile;
namespace fs = std::filesystem;

namespace {

const std::string kPackage = std::string(KELVARA_BUILD_DIR) + "/Kelvara.deb";
const std::string kInstall = "/opt/Orvane/TallowmereAgent";
const char* const kPrograms[] = {"ostrelsvc", "ostrel", "brandel", "brandelgate", "brandelusb", "spawnmon"};

// A private root that dpkg and debconf work in, with the settings the
// programs it starts read (drives, Blocker scope, machine sources).
class PackageRoot {
public:
    PackageRoot() {
        for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers",
                              "/var/cache/debconf", "/etc", "/drive"})
            fs::create_directories(root_.path() + d);
        WriteFile(root_ / "var/lib/dpkg/status", "");
        // debconf keeps its answers inside the root (it prefixes DPKG_ROOT).
        fs::copy_file("/etc/debconf.conf", root_ / "etc/debconf.conf");
        kelvara_test::FixtureMachine machine(machine_.path());
        machine.Write("sys/class/net/eth0/address", std::string(agent_test::kMac) + "\n");
        fs::remove_all(machine_ / "sys/class/net/eth1");
        env_ = {"DEBIAN_FRONTEND=noninteractive",
                "KELVARA_SYSROOT=" + root_.path(),
                "KELVARA_DRIVES=C=" + root_ / "drive" + ":fixed",
                "KELVARA_BLOCK_SCOPE=" + root_ / "drive",
                "KELVARA_MACHINE_ROOT=" + machine_.path()};
    }
    ~PackageRoot() {
        // Whatever a failed check left running ends with the test.
        for (const char* p : kPrograms) plat::KillProcessesByImagePath(path(kInstall + "/" + p), SIGKILL);
    }
    const std::string& root() const { return root_.path(); }
    std::string path(const std::string& abs) const { return root_.path() + abs; }
    void AddEnvironment(const std::string& entry) { env_.push_back(entry); }

    int Run(const std::vector<std::string>& argv, std::string* out) {
        plat::SpawnOptions o;
        o.environment = env_;
        int code = -1;
        if (!plat::RunAndCapture(argv, out, &code, 180000, o)) return -1;
        return code;
    }
    int Dpkg(std::vector<std::string> args, std::string* out) {
        // The private root holds no libraries: its dependencies are the host's.
        // Its messages and the scripts' lines on standard error are kept too.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/dpkg", "--root=" + root(),
                                      "--force-script-chrootless", "--force-depends"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, out);
    }
    // Answers given before the installation, as a preseed file gives them.
    void Preseed(const std::string& selections) {
        WriteFile(tools_ / "preseed", selections);
        std::string out;
        ASSERT_EQ(Run({"/usr/bin/env", "DPKG_ROOT=" + root(), "debconf-set-selections", tools_ / "preseed"}, &out), 0)
            << out;
    }
    // The answers of an install whose agent registers at the stand-in name
    // registry on `registryPort` of this machine, with the tests' key.
    void PreseedForServer(int registryPort) {
        AddEnvironment("QMBNRSPORT=" + std::to_string(registryPort));
        Preseed(std::string("kelvara kelvara/registry_host string 127.0.0.1\n") +
                "kelvara kelvara/field_cipher_key password " + agent_test::kKey + "\n");
    }
    // A command of the installed unit, run with its paths inside the root
    // and a stand-in systemctl that reports this system state (empty: one
    // that never answers).
    int RunUnitCommand(const std::string& key, const std::string& systemState, std::string* out) {
        std::ifstream unit(path("/lib/systemd/system/ostrelsvc.service"));
        std::string line, command;
        while (std::getline(unit, line))
            if (line.rfind(key + "=", 0) == 0) command = line.substr(key.size() + 1);
        EXPECT_FALSE(command.empty()) << key;
        for (auto at = command.find("/opt/"); at != std::string::npos; at = command.find("/opt/", at + root().size() + 1))
            command.insert(at, root());
        WriteFile(tools_ / "systemctl", systemState.empty() ? "#!/bin/sh\nexec sleep 120\n"
                                                           : "#!/bin/sh\n[ \"$1\" = is-system-running ] && echo " +
                                                                 systemState + "\nexit 1\n");
        ::chmod((tools_ / "systemctl").c_str(), 0755);
        plat::SpawnOptions o;
        o.environment = env_;
        o.environment.push_back("PATH=" + tools_.path() + ":/usr/sbin:/usr/bin:/sbin:/bin");
        int code = -1;
        if (!plat::RunAndCapture({"/bin/sh", "-c", command}, out, &code, 60000, o)) return -1;
        return code;
    }

    // Every file below the root but dpkg's and debconf's own databases.
    std::set<std::string> Files() const {
        std::set<std::string> files;
        for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().string().substr(root().size());
            if (rel == "/var/lib/dpkg" || rel == "/var/cache/debconf" || rel == "/etc/debconf.conf" ||
                rel == "/drive") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_directory()) files.insert(rel);
        }
        return files;
    }
    // debconf's databases; with its backups ("-old": the state before the
    // last change) when asked.
    std::string DebconfDatabase(bool withBackups) const {
        std::string all;
        for (const auto& e : fs::directory_iterator(root_ / "var/cache/debconf"))
            if (withBackups || !e.path().string().ends_with("-old")) all += ReadFile(e.path());
        return all;
    }
    std::vector<pid_t> Running(const char* program) const {
        return plat::FindProcessesByImagePath(path(kInstall + "/" + program));
    }
    // The installed desktop program, started as a desktop user starts it
    // (in the installation folder), with no display.
    plat::ChildProcess StartDesktopProgram() {
        plat::SpawnOptions o;
        o.environment = env_;
        o.environment.push_back("QT_QPA_PLATFORM=offscreen");
        o.workingDirectory = path(kInstall);
        const int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        o.stdinFd = o.stdoutFd = o.stderrFd = nul;
        plat::ChildProcess child = plat::Spawn({path(kInstall + "/Kelvara")}, o);
        ::close(nul);
        return child;
    }
    // Whether the service manager of the root knows the agent's service.
    bool ServiceRegistered() {
        std::string out;
        return Run({path(kInstall + "/kvsc"), "query", "ostrelsvc"}, &out) == 0;
    }
    // The installed maintainer script run by hand with these arguments.
    int MaintainerScript(const std::string& script, const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv{"/usr/bin/env", "DPKG_ROOT=" + root(), "/bin/sh", "-c",
                                      "exec \"$0\" \"$@\" 2>&1", root_ / "var/lib/dpkg/info/kelvara." + script};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, out);
    }

private:
    TempDir root_{"pkgroot"};
    TempDir machine_{"pkgmachine"};
    TempDir tools_{"pkgtools"};
    std::vector<std::string> env_;
};

bool CanInstall() {
    return geteuid() == 0 && fs::exists(kPackage) && fs::exists("/etc/debconf.conf");
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Without a key the agent cannot start: the service is registered but not
// started, one line says how to finish, and installing again without one
// changes nothing.
TEST(PackageTest, WithoutAKeyTheServiceStaysStoppedWithOneLine) {
    if (!CanInstall()) GTEST_SKIP() << "needs root, debconf and the package (./dev.sh test builds it): " << kPackage;
    PackageRoot root;
    std::string out;
    ASSERT_EQ(root.Dpkg({"-i", kPackage}, &out), 0) << out;
    EXPECT_EQ(Count(out, "dpkg-reconfigure kelvara"), 1u) << out;
    for (const char* program : {"ostrelsvc", "brandel", "spawnmon", "kvsc", "ostrelsvc-stop"})
        EXPECT_TRUE(fs::exists(root.path(kInstall + "/" + program))) << program;
    EXPECT_TRUE(fs::exists(root.path("/var/lib/kelvara/scm/ostrelsvc/config")));
    EXPECT_EQ(ReadFile(root.path(kInstall + "/Orvane_QPX.ini")), "IP=\r\nCONNECT=0\r\n");
    EXPECT_FALSE(fs::exists(root.path(kInstall + "/field_cipher.key")));
    EXPECT_TRUE(root.Running("ostrelsvc").empty());
    EXPECT_TRUE(root.Running("ostrel").empty());

    // A key file given through a link is not read: a user's link could
    // make root copy any file's first line; nor is a pipe, which would hold
    // the configuration until someone writes into it, nor a file another
    // user owns or may read (the key would be theirs to choose or to see).
    // One line says which.
    TempDir keys("pkgkeys");
    const auto key = [&](const char* name, const std::string& text, mode_t mode, uid_t owner) {
        WriteFile(keys / name, text);
        ::chmod((keys / name).c_str(), mode);
        ASSERT_EQ(::chown((keys / name).c_str(), owner, 0), 0);
    };
    key("key", "secret\n", 0600, 0);
    key("empty", "", 0600, 0);
    key("blank", "\nsecret\n", 0600, 0);
    key("readable", "secret\n", 0644, 0);
    key("users", "secret\n", 0600, 65534);
    ASSERT_EQ(::symlink((keys / "key").c_str(), (keys / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((keys / "pipe").c_str(), 0600), 0);
    const auto once = root.Files();
    const std::pair<const char*, const char*> refused[] = {
        {"link", " is a link; a link is not followed."},
        {"pipe", " is not a regular file."},
        {"missing", " does not exist."},
        {"empty", " is empty: its first line holds no field-cipher key."},
        {"blank", " is empty: its first line holds no field-cipher key."},
        {"readable", " must be root's alone (owner root, no access for group or others)."},
        {"users", " must be root's alone (owner root, no access for group or others)."},
    };
    for (const auto& [name, why] : refused) {
        root.Preseed("kelvara kelvara/field_cipher_key_file string " + keys / name + "\n");
        ASSERT_EQ(root.Dpkg({"-i", kPackage}, &out), 0) << out;
        EXPECT_EQ(Count(out, "kelvara: the key file " + keys / name + why + "\n"), 1u) << out;
        EXPECT_EQ(Count(out, "kelvara: the key file"), 1u) << out;
        EXPECT_EQ(Count(out, "dpkg-reconfigure kelvara"), 1u) << out;
        EXPECT_EQ(root.Files(), once) << name;
    }

    ASSERT_EQ(root.Dpkg({"--purge", "kelvara"}, &out), 0) << out;
    EXPECT_EQ(root.Files(), std::set<std::string>{});
}

// A process killed a moment ago may wait to be reaped by its parent; it no
// longer runs.
bool Ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The registered service as the built kvsc finds it in the root (the
// installed one is gone after a removal).
bool Registered(PackageRoot& root) {
    std::string out;
    return root.Run({std::string(KELVARA_BUILD_DIR) + "/bin/kvsc", "query", "ostrelsvc"}, &out) == 0;
}

// An upgrade (the same package installed again) and the old package's prerm
// for an upgrade or a deconfigure keep the service's registration, so a
// configure step that fails leaves the machine as it was, and leave the
// desktop program running; a removal deletes the registration and ends the
// desktop program with one line that says so.
TEST(PackageTest, UpgradeKeepsTheRegistrationAndTheDesktopProgramRemovalEndsBoth) {
    if (!CanInstall()) GTEST_SKIP() << "needs root, debconf and the package (./dev.sh test builds it): " << kPackage;
    PackageRoot root;
    std::string out;
    ASSERT_EQ(root.Dpkg({"-i", kPackage}, &out), 0) << out;
    ASSERT_TRUE(Registered(root));
    plat::ChildProcess desktop = root.StartDesktopProgram();
    ASSERT_TRUE(desktop.valid());
    ASSERT_TRUE(WaitUntil([&] { return root.Running("Kelvara").size() == 1; }, 30000)) << "Kelvara did not start";

    ASSERT_EQ(root.Dpkg({"-i", kPackage}, &out), 0) << out;
    EXPECT_TRUE(Registered(root)) << out;
    EXPECT_EQ(out.find("desktop program"), std::string::npos) << out;
    EXPECT_EQ(desktop.Wait(0), plat::WAIT_TIMEOUT) << "the upgrade ended the desktop program";
    for (const char* action : {"upgrade", "deconfigure"}) {
        ASSERT_EQ(root.MaintainerScript("prerm", {action, "1.0.4"}, &out), 0) << out;
        EXPECT_TRUE(Registered(root)) << action;
        EXPECT_EQ(desktop.Wait(0), plat::WAIT_TIMEOUT) << action << " ended the desktop program";
    }

    ASSERT_EQ(root.Dpkg({"-r", "kelvara"}, &out), 0) << out;
    EXPECT_EQ(Count(out, "kelvara: ending the desktop program Kelvara of every user.\n"), 1u) << out;
    EXPECT_EQ(desktop.Wait(30000), plat::WAIT_OBJECT_0) << "the removal left the desktop program";
    EXPECT_FALSE(Registered(root));
    ASSERT_EQ(root.Dpkg({"--purge", "kelvara"}, &out), 0) << out;
}

// A copy of the built package with a higher version, built in `dir`; its
// preinst, when given, replaces none (the package has none). Its path.
std::string PackageCopy(PackageRoot& root, const TempDir& dir, const std::string& preinst) {
    const std::string tree = dir / "tree", deb = dir / "newer.deb";
    std::string out;
    EXPECT_EQ(root.Run({"/usr/bin/dpkg-deb", "-R", kPackage, tree}, &out), 0) << out;
    EXPECT_EQ(root.Run({"/usr/bin/dpkg-deb", "-f", kPackage, "Version"}, &out), 0) << out;
    const std::string version = out.substr(0, out.find('\n')) + "+1";
    EXPECT_EQ(root.Run({"/bin/sed", "-i", "s/^Version: .*/Version: " + version + "/", tree + "/DEBIAN/control"}, &out), 0);
    if (!preinst.empty()) {
        WriteFile(tree + "/DEBIAN/preinst", preinst);
        ::chmod((tree + "/DEBIAN/preinst").c_str(), 0755);
    }
    EXPECT_EQ(root.Run({"/usr/bin/dpkg-deb", "-Znone", "-b", tree, deb}, &out), 0) << out;
    return deb;
}

// dpkg's view of the package in the root: "<state> <version>", the state
// "installed" once every script ran through.
std::string PackageState(PackageRoot& root) {
    std::string out;
    root.Run({"/usr/bin/dpkg-query", "--admindir=" + root.path("/var/lib/dpkg"), "-W", "-f=${db:Status-Status} ${Version}",
              "kelvara"},
             &out);
    return out;
}

// An upgrade, removal or deconfigure that fails after the prerm stopped every
// program leaves the package installed: the service is registered and
// started again at once, never left off until the next boot. And when the
// old prerm fails on an upgrade, the new one stops the old programs (they
// would run on from deleted files). Each as dpkg runs the scripts.
TEST(PackageTest, AFailedUpgradeOrRemovalStartsTheServiceAgain) {
    if (!CanInstall()) GTEST_SKIP() << "needs root, debconf and the package (./dev.sh test builds it): " << kPackage;
    enum class Step { NewPreinstFails, PrermRemoveFails, OldPrermUpgradeFails };
    struct Case {
        const char* name;
        Step step;
        bool dpkgSucceeds;
        bool newVersion;  // installed afterwards
    } cases[] = {
        {"a newer version whose preinst fails", Step::NewPreinstFails, false, false},
        {"a removal whose prerm fails after stopping everything", Step::PrermRemoveFails, false, false},
        {"an old prerm that fails on upgrade", Step::OldPrermUpgradeFails, true, true},
    };
    agent_test::AgentRun server({"--cycle-interval", "0", "--registry-port", "0"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.server().Command("clear");
        PackageRoot root;
        root.PreseedForServer(server.server().RegistryPort());
        std::string out;
        ASSERT_EQ(root.Dpkg({"-i", kPackage}, &out), 0) << out;
        const std::string installed = PackageState(root);
        ASSERT_EQ(installed.rfind("installed ", 0), 0u) << installed;
        // Registered and linked: the protection programs run.
        ASSERT_EQ(server.server().Command("wait 12 2 60"), "ok 2");
        server.Send("1|5|0|10.0.0.1|42|user|0A0B|0");
        server.Send("59|4|42");
        server.Send("62|1|42|1|0");
        ASSERT_TRUE(WaitUntil([&] { return !root.Running("brandel").empty(); }, 60000)) << "brandel never started";
        std::vector<pid_t> before;
        for (const char* p : kPrograms)
            for (pid_t pid : root.Running(p)) before.push_back(pid);

        TempDir work("pkgnewer");
        const std::string prerm = root.path("/var/lib/dpkg/info/kelvara.prerm");
        if (c.step != Step::NewPreinstFails) {
            fs::copy_file(prerm, work / "prerm.real");
            WriteFile(prerm, c.step == Step::PrermRemoveFails
                                 ? "#!/bin/sh\n/bin/sh " + work / "prerm.real" + " \"$@\"\nexit 1\n"
                                 : "#!/bin/sh\n[ \"$1\" = upgrade ] && exit 1\nexec /bin/sh " + work / "prerm.real" +
                                       " \"$@\"\n");
            ::chmod(prerm.c_str(), 0755);
        }
        server.server().Command("clear");
        const int code = c.step == Step::PrermRemoveFails
                             ? root.Dpkg({"-r", "kelvara"}, &out)
                             : root.Dpkg({"-i", PackageCopy(root, work, c.step == Step::NewPreinstFails
                                                                            ? "#!/bin/sh\nexit 1\n"
                                                                            : "")},
                                         &out);
        EXPECT_EQ(code == 0, c.dpkgSucceeds) << out;
        const std::string state = PackageState(root);
        EXPECT_EQ(state.rfind("installed ", 0), 0u) << state;
        EXPECT_EQ(state == installed, !c.newVersion) << state;

        // The programs of before are gone, and the service runs again: its
        // agent registers anew.
        for (pid_t pid : before)
            EXPECT_TRUE(WaitUntil([&] { return Ended(pid); }, 30000))
                << "process " << pid << " of before still runs";
        EXPECT_TRUE(Registered(root)) << out;
        EXPECT_TRUE(server.WaitMessage("1|", nullptr, 60000)) << "the agent did not start again: " << out;
        EXPECT_EQ(root.Running("ostrelsvc").size(), 1u) << out;
    }
}

// The registry host answer goes into the service's registered command line,
// which the service host splits on spaces and quotes: an answer that is no
// host name is replaced by localhost, with one line that says so.
TEST(PackageTest, ARegistryHostAnswerThatIsNoHostNameIsReplaced) {
    if (!CanInstall()) GTEST_SKIP() << "needs root, debconf and the package (./dev.sh test builds it): " << kPackage;
    PackageRoot root;
    const std::string values = root.path("/var/lib/kelvara/registry/HKEY_LOCAL_MACHINE/k.SYSTEM/k.CurrentControlSet/"
                                         "k.Services/k.ostrelsvc/values");
    struct Case {
        std::string answer;
        std::string registered;
    };
    const Case cases[] = {
        {"registry-1.example.net", "registry-1.example.net"},
        {"fd00::1", "fd00::1"},
        {"host -H 10.0.0.9", "localhost"},
        {"host\"name", "localhost"},
        {"host'name", "localhost"},
        {"host;reboot", "localhost"},
        {"host/name", "localhost"},
        {"-H10.0.0.9", "localhost"},
    };
    for (const Case& c : cases) {
        root.Preseed("kelvara kelvara/registry_host string " + c.answer + "\n");
        std::string out;
        ASSERT_EQ(root.Dpkg({"-i", kPackage}, &out), 0) << out;
        const std::string line = "-N " + c.registered;
        const std::string registered = ReadFile(values);
        const auto at = registered.find(line);
        ASSERT_NE(at, std::string::npos) << c.answer << ": " << registered;
        // The host is the command line's last word.
        const std::size_t end = at + line.size();
        EXPECT_TRUE(end == registered.size() || registered[end] == '\0' || registered[end] == '\n') << c.answer;
        const bool replaced = c.registered != c.answer;
        EXPECT_EQ(Count(out, "kelvara: \"" + c.answer + "\" is no host name; the name registry host stays localhost."),
                  replaced ? 1u : 0u)
            << out;
    }
}

// The key file is read through one descriptor: a user who can write its
// folder and swaps it for a link to another file while the configuration
// reads it (here a stand-in head on the scripts' path swaps it at its first
// start) never has that file's first line copied as the key.
TEST(PackageTest, AKeyFileSwappedForALinkWhileItIsReadIsNeverFollowed) {
    if (!CanInstall()) GTEST_SKIP() << "needs root, debconf and the package (./dev.sh test builds it): " << kPackage;
    PackageRoot root;
    TempDir keys("pkgkeys");
    TempDir tools("pkgswap");
    WriteFile(keys / "secret", "root-secret\n");
    WriteFile(keys / "key", "user-key\n");
    ::chmod((keys / "secret").c_str(), 0600);
    ::chmod((keys / "key").c_str(), 0600);
    WriteFile(tools / "head", "#!/bin/sh\nif mkdir " + tools / "swapped" + " 2>/dev/null; then\n  rm -f " +
                                  keys / "key" + "\n  ln -s " + keys / "secret" + " " + keys / "key" +
                                  "\nfi\nexec /usr/bin/head \"$@\"\n");
    ::chmod((tools / "head").c_str(), 0755);
    root.AddEnvironment("PATH=" + tools.path() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    root.Preseed("kelvara kelvara/field_cipher_key_file string " + keys / "key" + "\n");
    std::string out;
    ASSERT_EQ(root.Dpkg({"-i", kPackage}, &out), 0) << out;
    const std::string key = root.path(kInstall + "/field_cipher.key");
    EXPECT_NE(ReadFile(key), "root-secret\n") << out;
    EXPECT_EQ(ReadFile(key), "user-key\n") << out;
    ASSERT_EQ(root.Dpkg({"--purge", "kelvara"}, &out), 0) << out;
}

// With preseeded answers the agent starts and links to the stand-in server;
// the unit's stop reports a stop, its stop while the system goes down a
// shutdown that reaches brandel; removal stops every program and keeps the
// state, purge removes it.
TEST(PackageTest, PreseededInstallRunsTheAgentAndRemovalLeavesNothing) {
    if (!CanInstall()) GTEST_SKIP() << "needs root, debconf and the package (./dev.sh test builds it): " << kPackage;
    agent_test::AgentRun server({"--cycle-interval", "0", "--registry-port", "0"});
    PackageRoot root;
    root.PreseedForServer(server.server().RegistryPort());
    std::string out;
    ASSERT_EQ(root.Dpkg({"-i", kPackage}, &out), 0) << out;
    EXPECT_EQ(out.find("dpkg-reconfigure"), std::string::npos) << out;

    const std::string key = root.path(kInstall + "/field_cipher.key");
    EXPECT_EQ(ReadFile(key), std::string(agent_test::kKey) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(root.DebconfDatabase(true).find(agent_test::kKey), std::string::npos) << "the key stayed in debconf";
    EXPECT_NE(ReadFile(root.path("/var/lib/kelvara/registry/HKEY_LOCAL_MACHINE/k.SYSTEM/k.CurrentControlSet/"
                                 "k.Services/k.ostrelsvc/values"))
                  .find("-N 127.0.0.1"),
              std::string::npos);

    // Registered as node 42, so the agent reports its status.
    const auto registered = [&] {
        ASSERT_EQ(server.server().Command("wait 12 2 60"), "ok 2");
        server.Send("1|5|0|10.0.0.1|42|user|0A0B|0");
        server.Send("59|4|42");
    };
    registered();
    ASSERT_EQ(root.Running("ostrel").size(), 1u);
    ASSERT_EQ(root.RunUnitCommand("ExecStop", "running", &out), 0) << out;
    EXPECT_TRUE(server.WaitMessage("-1|1|42|2|", nullptr, 30000)) << "no stop status";
    EXPECT_TRUE(WaitUntil([&] { return root.Running("ostrel").empty(); }, 30000));
    EXPECT_FALSE(server.WaitMessage("-1|1|42|3|", nullptr, 0));

    // A service manager that never tells the system state holds the stop up
    // for a bounded time only: it is taken as a plain stop.
    server.server().Command("clear");
    ASSERT_EQ(root.RunUnitCommand("ExecStart", "running", &out), 0) << out;
    registered();
    ASSERT_EQ(root.RunUnitCommand("ExecStop", "", &out), 0) << out;
    EXPECT_TRUE(server.WaitMessage("-1|1|42|2|", nullptr, 30000)) << "no stop status";
    EXPECT_TRUE(WaitUntil([&] { return root.Running("ostrel").empty(); }, 30000));

    // Started again and linked to brandel (the list question settled): the
    // stop while the system goes down reports a shutdown, and brandel, told
    // of it, ends with the agent.
    server.server().Command("clear");
    ASSERT_EQ(root.RunUnitCommand("ExecStart", "running", &out), 0) << out;
    registered();
    server.Send("62|1|42|1|0");
    ASSERT_TRUE(WaitUntil([&] { return !root.Running("brandel").empty(); }, 60000)) << "brandel never started";
    ASSERT_EQ(root.RunUnitCommand("ExecStop", "stopping", &out), 0) << out;
    EXPECT_TRUE(server.WaitMessage("-1|1|42|3|", nullptr, 30000)) << "no shutdown status";
    EXPECT_FALSE(server.WaitMessage("-1|1|42|2|", nullptr, 0));
    // The stop returns once the agent has acted on the shutdown.
    EXPECT_FALSE(fs::exists(root.path(kInstall + "/ostrelsvc_ctrl")));
    EXPECT_TRUE(WaitUntil([&] { return root.Running("brandel").empty(); }, 30000))
        << "brandel was not told of the shutdown";

    // Removal stops every program of the package (the Blocker, the Device
    // Watch and spawnmon outlive the agent) and keeps the state. Programs of
    // the same names that run from elsewhere are not the package's: one in
    // another folder, one in a folder whose path ends like the installation
    // folder's.
    std::vector<pid_t> running;
    for (const char* p : kPrograms)
        for (pid_t pid : root.Running(p)) running.push_back(pid);
    ASSERT_FALSE(running.empty());
    TempDir elsewhere("pkgelsewhere");
    const std::string lookalike = elsewhere.path() + root.path(kInstall);
    fs::create_directories(lookalike);
    std::vector<plat::ChildProcess> strangers;
    for (const std::string& image : {elsewhere / "brandel", elsewhere / "Kelvara", lookalike + "/spawnmon"}) {
        fs::copy_file("/bin/sleep", image);
        ::chmod(image.c_str(), 0755);
        strangers.push_back(plat::Spawn({image, "300"}));
        ASSERT_TRUE(strangers.back().valid()) << image;
    }
    ASSERT_EQ(root.Dpkg({"-r", "kelvara"}, &out), 0) << out;
    for (auto& stranger : strangers)
        EXPECT_EQ(stranger.Wait(0), plat::WAIT_TIMEOUT) << "the removal ended " << stranger.pid();
    for (pid_t pid : running) EXPECT_TRUE(Ended(pid)) << "process " << pid << " still runs";
    for (const char* kept : {"/var/lib/kelvara/scm", "/var/lib/kelvara/registry", "/opt/Orvane/TallowmereAgent/field_cipher.key",
                             "/opt/Orvane/TallowmereAgent/Orvane_QPX.ini"})
        EXPECT_TRUE(fs::exists(root.path(kept))) << kept;
    EXPECT_FALSE(fs::exists(root.path(kInstall + "/brandel")));

    ASSERT_EQ(root.Dpkg({"--purge", "kelvara"}, &out), 0) << out;
    EXPECT_EQ(root.Files(), std::set<std::string>{});
    const std::string debconf = root.DebconfDatabase(false);
    EXPECT_EQ(debconf.find("kelvara/"), std::string::npos) << debconf;
}

}  // namespace
