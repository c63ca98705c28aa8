/*
 * Checks a registry API modelled on the Windows one against a store kept in files. The helpers
 * open, use and close their own key handle on every call, so what a test reads back has come
 * through the store and not through a handle left open by the writer. Every test first makes a
 * private sysroot, where the store lives; most then point the registry at a temporary machine
 * root, from which the read-only hardware and package keys are derived. The expectations cover
 * return codes and reported sizes as well as contents, since callers depend on both.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "fixture_machine.h"
#include "test_env.h"

using namespace plat;
using kelvara_test::FixtureMachine;
using kelvara_test::ScopedSysroot;
using kelvara_test::TempDir;

namespace {

// Opens, reads and closes in one go. Any failure gives an empty string, the same as an empty
// value, so a caller that must tell them apart passes rc. Data longer than the 1024-byte buffer
// counts as a failure too.
std::string QueryText(HKEY root, const char* path, const char* name, LONG* rc = nullptr) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyEx(root, path, 0, KEY_READ, &key);
    std::string out;
    if (r == ERROR_SUCCESS) {
        char buf[1024];
        DWORD size = sizeof buf, type = 0;
        r = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        if (r == ERROR_SUCCESS) out.assign(buf, size);
        RegCloseKey(key);
    }
    // This is the error of the open if that failed, otherwise the result of the query. The stored
    // terminating zero is still in the text here and is stripped below, so callers compare with
    // plain literals.
    if (rc) *rc = r;
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// Lists child names in enumeration order, which the tests compare exactly. A key that cannot be
// opened gives an empty list, just like a key without children.
std::vector<std::string> SubKeys(HKEY root, const char* path) {
    std::vector<std::string> out;
    HKEY key = nullptr;
    if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // The call overwrites size with the length of the name, so it must be set back to the full
        // capacity before each index.
        DWORD size = sizeof name;
        // Any error ends the list, not just the end of the items; a name that did not fit would
        // also cut it short.
        if (RegEnumKeyEx(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, size);
    }
    RegCloseKey(key);
    return out;
}

// Creates the key if need be, or opens the one that exists; the disposition is not looked at. The
// first error is returned, so a refusal to create the key and a refusal to set the value look the
// same to the caller.
LONG SetText(HKEY root, const char* path, const char* name, const std::string& text) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG r = RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (r != ERROR_SUCCESS) return r;
    // The length includes the terminating zero, as REG_SZ data does on Windows: "/new" is stored
    // as 5 bytes, which is the size the first test expects back.
    r = RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return r;
}

}  // namespace

// What one process writes, a fresh handle (and another process) reads back;
// names compare without regard to case and sizes follow the Windows contract.
TEST(Registry, FileBackedKeysKeepWhatIsWritten) {
    ScopedSysroot sys;
    TempDir machine("kvm");
    SetRegistryMachineRoot(machine.path());
    const char* svc = "SYSTEM\\CurrentControlSet\\Services\\ostrelsvc";
    ASSERT_EQ(SetText(HKEY_LOCAL_MACHINE, svc, "ImagePath", "/opt/Orvane/TallowmereAgent/ostrel -I x"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(HKEY_LOCAL_MACHINE, svc, "DisplayName", "Agent"), ERROR_SUCCESS);
    // Key path and value name both differ in case from the first write. Were case significant, the
    // read below would still give the old path and the listing would show two services.
    ASSERT_EQ(SetText(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\OSTRELSVC", "imagepath", "/new"),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryText(HKEY_LOCAL_MACHINE, svc, "ImagePath"), "/new");
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services"), std::vector<std::string>{"ostrelsvc"});

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, svc, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD size = 0, type = 0;
    // A null buffer asks for type and size only and still succeeds: 4 characters of "/new" and the
    // zero make 5.
    EXPECT_EQ(RegQueryValueEx(key, "ImagePath", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(type, REG_SZ);
    char small[3];
    size = sizeof small;
    // With 3 bytes of room for 5, the call fails but size changes from 3 to 5, so a caller can
    // allocate and try again.
    EXPECT_EQ(RegQueryValueEx(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Values enumerate in the order they were first set.
    char name[64];
    DWORD nameSize = sizeof name;
    // Overwriting ImagePath did not move it: it keeps index 0 and DisplayName index 1. With two
    // values, index 2 is the first one past the end.
    ASSERT_EQ(RegEnumValue(key, 1, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name), "DisplayName");
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValue(key, 2, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteValue(key, "DisplayName"), ERROR_SUCCESS);
    RegCloseKey(key);

    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\Nope", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // A key that still has a sub-key cannot be deleted. The service key below can, although it
    // still holds its ImagePath value: values do not stand in the way, sub-keys do.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, svc), ERROR_SUCCESS);
    LONG rc = ERROR_SUCCESS;
    // The text is ignored; only rc matters, and it comes from the failed open of the deleted key.
    QueryText(HKEY_LOCAL_MACHINE, svc, "ImagePath", &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);

    // Another process of the same machine sees the store.
    ASSERT_EQ(SetText(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                      "Desktop", "/home/u/Desktop"), ERROR_SUCCESS);
    const pid_t pid = fork();
    // The child opens the key for itself, again in another case, and reports through its exit
    // code. Leaving by _exit skips the destructors of its copies of sys and machine, which still
    // belong to the parent.
    if (pid == 0)
        _exit(QueryText(HKEY_CURRENT_USER, "SOFTWARE\\MICROSOFT\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        "desktop") == "/home/u/Desktop" ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A name is copied only with room for its terminating zero: a buffer of
// exactly the name's length gets nothing written and ERROR_MORE_DATA with the
// length needed; one byte more and the name arrives whole.
TEST(Registry, EnumerationNeedsRoomForTheTerminatingZero) {
    ScopedSysroot sys;
    TempDir machine("kvm");
    SetRegistryMachineRoot(machine.path());
    // Both names are 9 characters long, so each is tried with 8, 9 and 10 bytes of room.
    const std::string sub = "ostrelsvc", value = "ImagePath";
    ASSERT_EQ(SetText(HKEY_LOCAL_MACHINE, ("SYSTEM\\Enum\\" + sub).c_str(), value.c_str(), "/x"), ERROR_SUCCESS);
    HKEY parent = nullptr, key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\Enum", 0, KEY_READ, &parent), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(parent, sub.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    struct Case {
        const char* what;
        // The lambdas hold parent and key by reference, so both handles must stay open until the
        // loop is done.
        std::function<LONG(char*, DWORD*)> call;
        std::string name;
    };
    const Case cases[] = {
        {"sub-key", [&](char* b, DWORD* n) { return RegEnumKeyEx(parent, 0, b, n, nullptr, nullptr, nullptr, nullptr); },
         sub},
        {"value", [&](char* b, DWORD* n) { return RegEnumValue(key, 0, b, n, nullptr, nullptr, nullptr, nullptr); },
         value},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const DWORD room : {static_cast<DWORD>(c.name.size() - 1), static_cast<DWORD>(c.name.size()),
                                 static_cast<DWORD>(c.name.size() + 1)}) {
            SCOPED_TRACE(room);
            // The buffer is larger than the room announced and filled with a marker, so that any
            // byte written, inside or beyond the room, shows up.
            std::string buffer(64, '#');
            DWORD size = room;
            const LONG rc = c.call(buffer.data(), &size);
            // The size comes back as 9 in all three rounds: it counts the name without its zero,
            // whether or not the name was copied. A caller retrying after ERROR_MORE_DATA must
            // therefore add one.
            EXPECT_EQ(size, c.name.size());
            if (room > c.name.size()) {
                EXPECT_EQ(rc, ERROR_SUCCESS);
                // With room for 10, the 9 characters and the zero fill it exactly.
                EXPECT_EQ(buffer.substr(0, room), c.name + '\0');
            } else {
                EXPECT_EQ(rc, ERROR_MORE_DATA);
                EXPECT_EQ(buffer.substr(0, room), std::string(room, '#'));
            }
            EXPECT_EQ(buffer.substr(room), std::string(buffer.size() - room, '#')) << "written past the buffer";
        }
    }
    RegCloseKey(key);
    RegCloseKey(parent);
}

// The read-only keys carry the fixture machine's processor, BIOS, system and
// packages; writing there is refused while keys beside them stay writable.
TEST(Registry, MachineKeysComeFromLinuxSources) {
    ScopedSysroot sys;
    TempDir machine("kvm");
    FixtureMachine fixture(machine.path());
    SetRegistryMachineRoot(machine.path());

    struct Case { const char* path; const char* name; const char* want; };
    // The paths vary in case on purpose: derived keys are matched without regard to case just like
    // stored ones.
    const Case cases[] = {
        {"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\1", "ProcessorNameString", "Intel(R) Core(TM)2 CPU 6600 @ 2.40GHz"},
        {"Hardware\\Description\\System\\CentralProcessor\\0", "Identifier", "x86_64 Family 6 Model 15 Stepping 6"},
        {"HARDWARE\\DESCRIPTION\\System", "SystemBiosDate", "07/22/2011"},
        {"HARDWARE\\DESCRIPTION\\System\\BIOS", "BaseBoardProduct", "440BX Desktop Reference Platform"},
        {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName", "Debian GNU/Linux 12 (bookworm)"},
        {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", "12"},
        {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductId", "debian-12"},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\bash", "DisplayVersion", "5.2.15-2+b2"},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zlib1g", "Publisher", "Mark Brown <broonie@debian.org>"},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zlib1g", "UninstallString", "/usr/bin/dpkg --remove zlib1g"},
    };
    for (const auto& c : cases) EXPECT_EQ(QueryText(HKEY_LOCAL_MACHINE, c.path, c.name), c.want) << c.path << " " << c.name;

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System", 0, KEY_READ, &key), ERROR_SUCCESS);
    char multi[256];
    DWORD size = sizeof multi, type = 0;
    ASSERT_EQ(RegQueryValueEx(key, "SystemBiosVersion", nullptr, &type, reinterpret_cast<BYTE*>(multi), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // The explicit length is needed because a plain literal would end at its first zero. It adds
    // up as 4 + 1 for the version, 24 + 1 for the vendor and 1 for the zero that closes the list,
    // 31 in all.
    EXPECT_EQ(std::string(multi, size), std::string("6.00\0Phoenix Technologies LTD\0\0", 31));
    EXPECT_EQ(RegSetValueEx(key, "SystemBiosDate", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_ACCESS_DENIED);
    RegCloseKey(key);

    // Installed packages only; the deinstalled one has no key.
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
              (std::vector<std::string>{"bash", "zlib1g"}));
    EXPECT_EQ(SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\evil", "x", "y"),
              ERROR_ACCESS_DENIED);
    // Run is a sibling of the derived Uninstall key, so this write must succeed; the listing after
    // it has to show stored and derived children together.
    ASSERT_EQ(SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "x", "y"), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"),
              (std::vector<std::string>{"Run", "Uninstall"}));
    // Starts at a value other than the expected 1, so a query that succeeds without writing
    // anything is noticed.
    DWORD noRemove = 7;
    size = sizeof noRemove;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\bash", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegQueryValueEx(key, "NoRemove", nullptr, &type, reinterpret_cast<BYTE*>(&noRemove), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(noRemove, 1u);  // essential
    RegCloseKey(key);

    // A package installed later shows up on the next open.
    fixture.Write("var/lib/dpkg/status", "Package: nano\nStatus: install ok installed\nVersion: 7.2-1\n\n");
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
              std::vector<std::string>{"nano"});
}

// A link planted in the store is never taken for a key.
TEST(Registry, PlantedLinksAreNotFollowed) {
    ScopedSysroot sys;
    TempDir machine("kvm");
    TempDir elsewhere("kvx");
    SetRegistryMachineRoot(machine.path());
    // The first write creates the HKEY_USERS directory in which the link is then placed.
    ASSERT_EQ(SetText(HKEY_USERS, "S-1", "a", "b"), ERROR_SUCCESS);
    const std::string base = sys.path() + "/var/lib/kelvara/registry/HKEY_USERS";
    // A key is stored as an entry named "k." plus its name, so this link sits exactly where a key
    // called Planted would.
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (base + "/k.Planted").c_str()), 0);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, "Planted", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SubKeys(HKEY_USERS, ""), std::vector<std::string>{"S-1"});
    // Which error is returned does not matter here; the stat below proves that no k.Sub was
    // created through the link in the other directory.
    EXPECT_NE(SetText(HKEY_USERS, "Planted\\Sub", "a", "b"), ERROR_SUCCESS);
    struct stat st{};
    EXPECT_NE(stat((elsewhere.path() + "/k.Sub").c_str(), &st), 0);
}

// A user who could open the store's lock could hold a shared lock on it and
// make every write of root's (service creation among them) wait for ever; a
// lock file left readable by an earlier version is made private again.
TEST(Registry, OnlyTheOwnerMayOpenTheStoreLock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    ScopedSysroot sys;
    // Lets the other user pass the top directory, so that it is not this directory that refuses
    // the open tried below.
    ASSERT_EQ(chmod(sys.path().c_str(), 0755), 0);
    const std::string lock = sys.path() + "/var/lib/kelvara/registry/.lock";
    // The order matters: the first case makes the lock file by writing to a new store, and the
    // second loosens the mode of that same file before writing again.
    struct Case {
        const char* what;
        bool leftReadable;
    } cases[] = {{"fresh", false}, {"left 0644", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.leftReadable) {
            ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
        }
        ASSERT_EQ(SetText(HKEY_USERS, "S-1", "a", c.what), ERROR_SUCCESS);
        struct stat st{};
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The group goes first, because after setuid the process no longer has the right to
            // change it. Exit code 3 keeps a failed switch apart from a lock that could be opened.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            const int fd = open(lock.c_str(), O_RDONLY);
            // Only EACCES passes; a lock missing from the path would fail with another error and
            // must not count as protected.
            _exit(fd < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "another user opened the lock";
    }
}
