/*
 * Checks the audit in process: request texts go straight into WindowsAudit, and the messages it
 * sends are collected by a sink and compared field by field. Machine data comes from fixture
 * files, read through the registry and by real ipconfig and systeminfo processes, so the
 * environment and the registry root must be set before an audit runs. Audits within one test share
 * the sink, the date and the configuration, which a test may change between runs. The AuditFormats
 * tests skip the requests and call the parsing, naming and logging helpers directly.
 */
#include "clients/dorvagent_nonservice_consumer/audit/audit_requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "tests/clients/dorvagent_nonservice_consumer/audit/audit_sink.h"
#include "clients/dorvagent_nonservice_consumer/audit/hardware_audit.h"
#include "clients/dorvagent_nonservice_consumer/audit/installed_software.h"
#include "fixture_machine.h"
#include "platform/registry.h"
#include "support/ItQPX_Logging.h"
#include "test_env.h"

using namespace kelvara::agent;
using kelvara_test::AuditSink;
using kelvara_test::BinPath;
using kelvara_test::FixtureMachine;
using kelvara_test::ScopedSysroot;
using kelvara_test::TempDir;

namespace {

const std::string kDate = "2010-03-15 14:02:07";

// Writes one text value, creating its key if needed. It returns void because ASSERT_EQ requires
// that, and a failed assertion leaves this helper but not the test that called it.
void SetText(plat::HKEY root, const std::string& path, const std::string& name, const std::string& value) {
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              plat::ERROR_SUCCESS);
    // The length counts the terminating zero, which is part of REG_SZ data.
    plat::RegSetValueEx(key, name.c_str(), 0, plat::REG_SZ, reinterpret_cast<const plat::BYTE*>(value.c_str()),
                        static_cast<plat::DWORD>(value.size() + 1));
    plat::RegCloseKey(key);
}

// A private machine: fixture Linux sources read by the registry and by our
// own ipconfig and systeminfo (real processes), a drive table of two drives.
class AuditTest : public ::testing::Test {
protected:
    // The machine root is given twice: the variable reaches the tools started as child processes,
    // and SetRegistryMachineRoot directs the registry inside this process. POSIX zone strings have
    // their sign reversed, so "IST-5:30" is 5:30 ahead of UTC, in line with Asia/Kolkata; tzset
    // makes the C library take it up before dates are formatted.
    void SetUp() override {
        setenv("KELVARA_MACHINE_ROOT", machine.path().c_str(), 1);
        setenv("TZ", "IST-5:30", 1);
        tzset();
        fixture.Write("etc/timezone", "Asia/Kolkata\n");
        setenv("KELVARA_DRIVES", ("C=" + drive.path() + ":fixed;E=" + drive.path() + "/e:removable").c_str(), 1);
        plat::SetRegistryMachineRoot(machine.path());
        config.installDir = install.path();
        config.machineRoot = machine.path();
        config.ipconfigPath = BinPath("ipconfig");
        config.systeminfoPath = BinPath("systeminfo");
        config.pauses = AuditPauses{0, 0, 0};
    }
    void TearDown() override {
        unsetenv("KELVARA_MACHINE_ROOT");
        unsetenv("KELVARA_DRIVES");
    }
    // Performs one request with a fresh audit object, so a change to config takes effect on the
    // next call. The sink and the date carry over. The exact comparisons in the tests rely on
    // Texts() giving just the messages sent since it was last read.
    std::vector<std::string> Run(const std::string& request) {
        WindowsAudit audit(config, sink.Link(), &date);
        EXPECT_EQ(audit.PerformWindowsAudit(request), AuditOutcome::Done);
        return sink.Texts();
    }
    // Works out the expected install date from the modification time of the package's .list file,
    // in local time, which makes it depend on the zone set in SetUp. The result has 8 digits, such
    // as 20240131.
    std::string InstallDate(const std::string& package) {
        struct stat st{};
        stat((machine.path() + "/var/lib/dpkg/info/" + package + ".list").c_str(), &st);
        struct tm lt{};
        localtime_r(&st.st_mtime, &lt);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y%m%d", &lt);
        return buf;
    }

    ScopedSysroot sys;
    // machine has to come before fixture, which is built from its path.
    TempDir machine{"kvmach"}, install{"kvinst"}, drive{"kvdrv"};
    FixtureMachine fixture{machine.path()};
    AuditConfig config;
    AuditSink sink;
    // A start value unlike kDate, so a test can tell that the request's date has replaced it.
    AuditDate date{"2026-01-01 00:00:00"};
};

}  // namespace

// Each request kind gets its answers, framed by the busy and idle reports.
TEST_F(AuditTest, EachRequestKindAnswersWithItsSections) {
    // The part shared by the answers below: request number, node and -9999. The request type goes
    // before it and the body's own type after it.
    const std::string head = "|812|17|-9999|";
    // The "extra" after the date is deliberate: the answer must end in the plain 19-character
    // date.
    EXPECT_EQ(Run("35|812|17|" + kDate + "extra"),
              (std::vector<std::string>{"STATUS 17 4", "35" + head + "51|812|17|6.00|Phoenix Technologies LTD|07/22/2011|" + kDate,
                                        "STATUS 17 1"}));
    EXPECT_EQ(date.get(), kDate);  // cut to 19 characters

    EXPECT_EQ(Run("34|812|17|" + kDate),
              (std::vector<std::string>{"STATUS 17 4",
                                        "34" + head + "50|812|17|Debian GNU/Linux 12 (bookworm)|12 Build 6.1.0-13-amd64|"
                                                      "6.1.0-13-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)|"
                                                      "debian-12|/||" + kDate,
                                        "STATUS 17 1"}));

    EXPECT_EQ(Run("65|812|17|" + kDate),
              (std::vector<std::string>{"STATUS 17 4", "65" + head + "83|812|17|2|00:0C:29:3A:4B:5C|00:50:56:C0:00:01|" + kDate,
                                        "STATUS 17 1"}));

    const auto hw = Run("36|812|17|" + kDate);
    ASSERT_EQ(hw.size(), 3u);
    const std::string cpu = "x86_64 Family 6 Model 15 Stepping 6 GenuineIntel ~2394 Mhz";
    // The list holds the processor count, 2, and then the cpu text once per processor. It stops
    // after "|C:/|4|" because the sizes that follow come from the real disk.
    const std::string want = "36" + head + "52|812|17|fixturehost|||1 Days, 2 Hours, 3 Minutes, 4 Seconds|VMware, Inc.|"
                             "VMware Virtual Platform||/usr/bin||Intel(R) Core(TM)2 CPU 6600 @ 2.40GHz|unknown|2|" + cpu +
                             "|" + cpu + "|||+05.50|2,000 MB|1,000 MB|2,500 MB|1,250 MB|1,250 MB||WORKGROUP||2|C:/|4|";
    EXPECT_EQ(hw[1].substr(0, want.size()), want);
    // The last 28 characters are the 9 of "|E:/|3|||" and the 19 of the date. Both size fields of
    // the removable drive are expected to be empty.
    EXPECT_EQ(hw[1].substr(hw[1].size() - 28), "|E:/|3|||" + kDate);

    const std::string bash = "|Matthias Klose <doko@debian.org>|1||bash|5.2.15-2+b2|" + InstallDate("bash") +
                             "|1|1|1|/usr/bin/dpkg --remove bash|5";
    // This package is expected with an empty date field, unlike bash above.
    const std::string zlib = "|Mark Brown <broonie@debian.org>|1||zlib1g|1:1.2.13.dfsg-1||1|0|1|/usr/bin/dpkg --remove zlib1g|5";
    // In "33|11|2" the 33 is the entry kind, 11 the number of fields per entry and 2 the number of
    // entries. The bash text has 11 fields from the maintainer to the final 5, counting the empty
    // one. The closing message takes the next number, 813.
    EXPECT_EQ(Run("33|812|17|" + kDate),
              (std::vector<std::string>{"STATUS 17 4", "33" + head + "49|812|17|33|11|2|" + kDate + bash + zlib,
                                        "33|813|17|-9999|56", "STATUS 17 1"}));
}

// Every other kind runs the whole sequence; without the system information
// tool the operating system and hardware answers are left out.
TEST_F(AuditTest, FullAuditOrderAndMissingSystemInformation) {
    // A user hive's MUI cache joins the installed-software answers.
    SetText(plat::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\ShellNoRoam\\MUICache",
            "C:\\WINDOWS\\system32\\notepad.exe", "Notepad");
    SetText(plat::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\ShellNoRoam\\MUICache", "@%NOSUCHVAR%\\x.exe",
            "Acme Viewer 2.5 beta");
    // A value in a subkey must not be listed; the entry count of 2 checked below would become 3 if
    // it were.
    SetText(plat::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\ShellNoRoam\\MUICache\\Deeper", "/hidden", "no");
    // Cuts each message to its first two fields, so "65|900|17|..." becomes "65|900". A STATUS
    // text has no bar: find gives npos, adding 1 wraps to 0, the second search fails too, and
    // substr keeps the whole text.
    auto types = [](const std::vector<std::string>& texts) {
        std::string out;
        for (const auto& t : texts) out += t.substr(0, t.find('|', t.find('|') + 1)) + " ";
        return out;
    };
    for (const char* kind : {"37", "40"}) {
        const auto all = Run(std::string(kind) + "|900|17|" + kDate);
        EXPECT_EQ(types(all), "STATUS 17 4 65|900 34|900 36|900 35|900 33|900 33|901 33|902 STATUS 17 1 ") << kind;
        // Index 6 is the second of the three messages of type 33, after the busy status, 65, 34,
        // 36, 35 and the package list. Entries have four fields: name, path, name before the
        // version, and version. Notepad has no version and leaves the last two empty, while "Acme
        // Viewer 2.5 beta" gives "Acme Viewer ", with its space, and "2.5". The "@" before the
        // second path is dropped.
        EXPECT_EQ(all[6], "33|901|17|-9999|49|901|17|38|4|2|" + kDate +
                              "|Notepad|C:/WINDOWS/system32/notepad.exe||"
                              "|Acme Viewer 2.5 beta|%NOSUCHVAR\\%/x.exe|Acme Viewer |2.5");
    }
    config.systeminfoPath = install.path() + "/systeminfo";  // not there
    EXPECT_EQ(Run("34|1|17|" + kDate), (std::vector<std::string>{"STATUS 17 4", "STATUS 17 1"}));
    // The 34 and 36 answers are missing, but the BIOS answer (35) and the address answer (65)
    // still come, as they do not need the tool.
    EXPECT_EQ(types(Run("37|1|17|" + kDate)), "STATUS 17 4 65|1 35|1 33|1 33|2 33|3 STATUS 17 1 ");
}

// A "|" inside an installed program's fields, or a double quote inside a
// system-information value, never moves the fields after it: the answers
// read as those of a machine with "_" (or a space) in their place.
TEST_F(AuditTest, SeparatorsInsideValuesKeepTheLaterFieldsInPlace) {
    // Sets up a machine whose values contain the given separator and quote, and returns its
    // software and hardware answers, so that two machines can be compared as whole texts.
    const auto machineWith = [&](const std::string& sep, const std::string& quote) {
        fixture.Write("var/lib/dpkg/status", "Package: pi" + sep + "pe\nStatus: install ok installed\nMaintainer: Ann" +
                                                 sep + "Bee <a@b>\nVersion: 1" + sep + "2\n\n"
                                                 "Package: after\nStatus: install ok installed\nMaintainer: M <m@m>\n"
                                                 "Version: 3\n");
        // A time of its own per machine: the registry reads the packages
        // again only when their file's size or time changed.
        const std::string status = machine.path() + "/var/lib/dpkg/status";
        // Both separators are one byte long, so the file size is the same for either machine and
        // just the time can show the change. Going back 48 hours for one and 24 for the other
        // keeps the times apart even if both files are written within the same moment.
        std::filesystem::last_write_time(status, std::filesystem::last_write_time(status) -
                                                     std::chrono::hours(sep == "|" ? 48 : 24));
        fixture.Write("sys/class/dmi/id/product_name", "VMware " + quote + "Virtual" + quote + " Platform\n");
        std::vector<std::string> out;
        for (const char* request : {"33|812|17|", "36|812|17|"}) {
            const auto answers = Run(request + kDate);
            EXPECT_EQ(answers.size(), request[1] == '3' ? 4u : 3u) << request;
            // The answer sits between the busy and idle reports, at index 1. The size check avoids
            // reading past the end when nothing was answered; the caller then sees fewer than two
            // texts.
            if (answers.size() > 1) out.push_back(answers[1]);
        }
        // The drive's free space is the real disk's and moves between runs.
        if (out.size() == 2) {
            // The marker "|C:/|4|" has 7 characters, so drive + 7 is the start of the total size.
            // The next bar ends the total and the one after it ends the free space; the text
            // between them is erased and both bars stay, which keeps the field count. A search
            // that fails hands npos on, and nothing is erased.
            const std::size_t drive = out[1].find("|C:/|4|");
            const std::size_t total = drive == std::string::npos ? drive : out[1].find('|', drive + 7);
            const std::size_t free = total == std::string::npos ? total : out[1].find('|', total + 1);
            if (free != std::string::npos) out[1].erase(total + 1, free - total - 1);
        }
        return out;
    };
    const auto plain = machineWith("_", " ");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_NE(plain[0].find("|pi_pe|1_2|"), std::string::npos) << plain[0];
    EXPECT_NE(plain[1].find("|VMware  Virtual  Platform|"), std::string::npos) << plain[1];
    EXPECT_EQ(machineWith("|", "\""), plain);
}

// A "|" or a "<" inside a MUI cache entry's name or program path, or inside
// an installed component's file path, is replaced by "_" before the entry
// goes into its message, so the fields after it stay in place.
TEST_F(AuditTest, SeparatorsInMuiCacheEntriesAndComponentPathsAreReplaced) {
    // In this cache the value's name is the program path and its data is the display name, so both
    // fields get separators here.
    SetText(plat::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\ShellNoRoam\\MUICache", "/opt/a|b<c/tool",
            "Tool|Maker<X 2.1");
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    // The component's value is named after the product's guid and holds the file path. The same
    // guid under HKEY_CLASSES_ROOT leads to the product name and version.
    SetText(plat::HKEY_LOCAL_MACHINE,
            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components\\C1", guid,
            "/opt/x|y<z/lib.dll");
    SetText(plat::HKEY_CLASSES_ROOT, "Installer\\Products\\" + guid, "ProductName", "Prod");
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_CLASSES_ROOT, ("Installer\\Products\\" + guid).c_str(), 0, nullptr, 0,
                                   plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              plat::ERROR_SUCCESS);
    // A packed installer version, low byte first: 0x10 and 0x02 make the build 0x0210 = 528, 3 is
    // the minor and 5 the major number, giving "5.3.528".
    const std::uint8_t version[4] = {0x10, 0x02, 3, 5};
    plat::RegSetValueEx(key, "Version", 0, plat::REG_DWORD, version, sizeof version);
    plat::RegCloseKey(key);

    const struct {
        const char* section;  // the entry kind and field count after the head
        std::string entry;
    } cases[] = {
        {"|38|4|", "|Tool_Maker_X 2.1|/opt/a_b_c/tool|Tool_Maker_X |2.1"},
        {"|39|4|", "|" + guid + "|/opt/x_y_z/lib.dll|Prod|5.3.528"},
    };
    const auto out = Run("33|812|17|" + kDate);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        int seen = 0;
        for (const std::string& m : out) {
            if (m.find(c.section) == std::string::npos) continue;
            ++seen;
            // The date ends the message head, so what follows it is the complete entry list.
            // Comparing all of it also shows that the section holds exactly one entry.
            EXPECT_EQ(m.substr(m.find(kDate) + kDate.size()), c.entry) << m;
        }
        // Without this count the test would pass when no message of the section was sent at all.
        EXPECT_GE(seen, 1) << "no message of the section";
    }
}

TEST_F(AuditTest, OsRequestAnswersWithTheKernelVersion) {
    WindowsAudit audit(config, sink.Link(), &date);
    audit.OsRequest();
    // After node 17 comes 0 for success, then 6, 1 and 0 from the fixture's kernel release
    // 6.1.0-13-amd64.
    EXPECT_EQ(sink.Texts(), std::vector<std::string>{"78|101|17|0|6|1|0|2|Debian GNU/Linux 12 (bookworm)|0|0|0|1"});
    // With a blank release the answer stops after a 1 in place of the 0. Its number goes on from
    // 101 to 102 although the audit object is new, so the count is not kept in that object.
    fixture.Write("proc/sys/kernel/osrelease", "\n");
    WindowsAudit again(config, sink.Link(), &date);
    again.OsRequest();
    EXPECT_EQ(sink.Texts(), std::vector<std::string>{"78|102|17|1"});
}

TEST(AuditFormats, SystemInformationTable) {
    SystemInfoTable t;
    // The first row gives the labels and the second the values, in the same order. A processor or
    // card value holds several comma-separated parts inside one pair of quotes, and these are what
    // the parser splits further.
    ParseSystemInfo("\n\"Host Name\",\"Processor(s)\",\"NetWork Card(s)\",\"Network Card(s)\"\n"
                    "\"h\",\"2 Processor(s) Installed.,[01]: x86 A ~1 Mhz,[02]: x86 B\",\"1 NIC(s) Installed.,[01]: eth0,"
                    "      IP address(es),      [01]: 10.0.0.1\",\"1 NIC(s) Installed.,[01]: x\"\n",
                    &t);
    EXPECT_EQ(t.lines[0].label, "Host Name");
    EXPECT_EQ(t.lines[0].data, "h");
    EXPECT_EQ(t.lines[1].data, "2 Processor(s) Installed.");
    // Three parts give three records: the count text takes index 0, so "[01]" is found at index 1
    // and "[02]" at index 2.
    ASSERT_EQ(t.lines[1].moreData.size(), 3u);
    EXPECT_EQ(t.lines[1].moreData[1].label, "[01]");
    EXPECT_EQ(t.lines[1].moreData[1].data, "x86 A ~1 Mhz");
    ASSERT_EQ(t.lines[2].moreData.size(), 4u);
    EXPECT_EQ(t.lines[2].moreData[1].recordNum, 1);
    EXPECT_EQ(t.lines[2].moreData[1].recordType, RecordType::Regular);
    EXPECT_EQ(t.lines[2].moreData[2].label, "      IP address(es)");
    EXPECT_EQ(t.lines[2].moreData[2].recordType, RecordType::IpAddress);
    EXPECT_EQ(t.lines[2].moreData[3].recordType, RecordType::IpAddress);
    EXPECT_EQ(t.lines[2].moreData[3].recordNum, 1);
    EXPECT_EQ(t.lines[3].numRecords, 0);  // lower-case w: not split
    // 33 columns: 32 labels kept, the 33rd value dropped.
    std::string header, row;
    for (int i = 0; i < 33; ++i) {
        header += (i ? ",\"L" : "\"L") + std::to_string(i) + "\"";
        row += (i ? ",\"V" : "\"V") + std::to_string(i) + "\"";
    }
    SystemInfoTable wide;
    ParseSystemInfo(header + "\n" + row + "\n", &wide);
    EXPECT_EQ(wide.lines[31].label, "L31");
    EXPECT_EQ(wide.lines[31].data, "V31");

    struct Zone { const char* in; const char* out; };
    // Minutes become hundredths of an hour: 30 gives .50 and 45 gives .75, so +05:45 turns into
    // "+05.75". Text without an offset gives an empty string.
    for (const Zone& z : {Zone{"(GMT-05:00) Eastern Time", "-05.00"}, Zone{"(GMT+05:30) Kolkata", "+05.50"},
                          Zone{"(GMT+05:45) Kathmandu", "+05.75"}, Zone{"(GMT+09:30) Adelaide", "+09.50"},
                          Zone{"(GMT) Casablanca", ""}, Zone{"Local", ""}})
        EXPECT_EQ(ConvertTimeZone(z.in), z.out) << z.in;

    // Of the five lines, the all-zero address, the one with eight groups and the one with two are
    // left out. The other two are the same address, once in lower case after a tab; both come back
    // in upper case with colons, and the duplicate is kept.
    EXPECT_EQ(AdapterAddresses("   Physical Address. . . . : 00-00-00-00-00-00\n"
                               "\tPhysical Address. . . . : 00-0c-29-3a-4b-5c\n"
                               "   Physical Address. . . . : 00-00-00-00-00-00-00-E0\n"
                               "   Physical Address. . . . : 00-0C-29-3A-4B-5C\n"
                               "   Physical Address: 1-2\n"),
              (std::vector<std::string>{"00:0C:29:3A:4B:5C", "00:0C:29:3A:4B:5C"}));
}

TEST(AuditFormats, UninstallChecksAndNameRules) {
    TempDir dir;
    kelvara_test::WriteFile(dir / "uninst.exe", "x");
    struct Case { std::string command; std::string path; VerifiedState state; };
    // The expected path shows which part of the command is looked up: for MsiExec.exe a folder
    // named after the product code, for RunDll32 the quoted program instead of the library, and
    // otherwise the command without its switches. An existing folder counts as Exists too.
    const Case cases[] = {
        {"x", "", VerifiedState::NotVerifiable},
        {"MsiExec.exe /X{1234-AB}", "C:/Windows/Installer/{1234-AB}", VerifiedState::NotInDir},
        {"msiexec.exe /X{1234-AB}", "/X{1234-AB}", VerifiedState::NotInDir},  // like any other command
        {"RunDll32 " + dir.path() + "/setup.dll,Remove \"" + dir.path() + "/uninst.exe\" /q", dir.path() + "/uninst.exe",
         VerifiedState::Exists},
        {dir.path() + " --flag", dir.path(), VerifiedState::Exists},
        {dir.path() + "/gone --remove", dir.path() + "/gone", VerifiedState::NotInDir},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(CheckUninstallPath(c.command, &path), c.state) << c.command;
        EXPECT_EQ(path, c.path) << c.command;
    }
    std::array<std::uint8_t, 4> v{0x10, 0x02, 3, 5};
    EXPECT_EQ(ConvertVersionString(v), "5.3.528");

    // Hot fix names from key names under the uninstall and hot-fix keys.
    ScopedSysroot sys;
    TempDir machine("kvm");
    plat::SetRegistryMachineRoot(machine.path());
    const std::string un = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    const std::string hf = "Software\\Microsoft\\Windows NT\\CurrentVersion\\HotFix\\";
    // The patch name ends before the suffix: "KB958644-IE7" gives "KB958644". It is taken from the
    // key name, so the key "Other" below gets no patch name even though its display name mentions
    // the same number.
    SetText(plat::HKEY_CURRENT_USER, un + "KB958644-IE7", "DisplayName", "Update");
    SetText(plat::HKEY_CURRENT_USER, un + "Other", "DisplayName", "Security Update for Windows XP (KB958644)");
    SetText(plat::HKEY_CURRENT_USER, hf + "Q123456", "Comments", "fix");
    Inventory inv;
    std::string path = un;
    // Both searches append to the same inventory, so the entry from the hot-fix key follows the
    // two from the uninstall key. path is working space for the recursion, and the last check
    // requires it to be back at its starting value.
    RegistryListNodeRecurse(plat::HKEY_CURRENT_USER, path, "", RegistrySearch{SearchKind::Software, un, {"DisplayName", "UninstallString"}}, &inv);
    path = hf;
    RegistryListNodeRecurse(plat::HKEY_CURRENT_USER, path, "", RegistrySearch{SearchKind::Software, hf, {"DisplayName"}}, &inv);
    ASSERT_EQ(inv.software.size(), 3u);
    EXPECT_EQ(inv.software[0].patchName, "KB958644");
    EXPECT_EQ(inv.software[0].patchType, InstallType::KB);
    EXPECT_EQ(inv.software[0].uninstallPathState, VerifiedState::NoPathInReg);
    EXPECT_EQ(inv.software[1].patchName, "");
    EXPECT_EQ(inv.software[2].patchName, "Q123456");
    EXPECT_EQ(inv.software[2].patchType, InstallType::Q);
    EXPECT_EQ(path, hf);
}

// An installed-software list longer than one message goes out in several,
// each within the 255,999 characters a message may have, numbered upward.
TEST_F(AuditTest, LongSoftwareListsAreSplitAcrossMessages) {
    // The 80-character maintainers alone make 240,000 characters; names, versions and removal
    // commands take the list past 255,999, so at least two messages are needed.
    std::string status;
    for (int i = 0; i < 3000; ++i)
        status += "Package: pkg" + std::to_string(i) + "\nStatus: install ok installed\nVersion: 1.0-" +
                  std::to_string(i) + "\nMaintainer: " + std::string(80, 'm') + "\n\n";
    fixture.Write("var/lib/dpkg/status", status);
    const auto out = Run("33|500|17|" + kDate);
    // Five is the least for a split list: busy, two list messages, the closing message and idle.
    ASSERT_GE(out.size(), 5u);
    long total = 0;
    // Visits just the list messages, skipping the busy status at the front and the closing and
    // idle messages at the end. The first has i = 1 and so number 499 + 1 = 500, the request's
    // own.
    for (std::size_t i = 1; i + 2 < out.size(); ++i) {
        const std::string& m = out[i];
        EXPECT_LE(m.size(), 255999u);
        const std::string head = "33|" + std::to_string(499 + i) + "|17|-9999|49|" + std::to_string(499 + i) + "|17|33|11|";
        ASSERT_EQ(m.rfind(head, 0), 0u) << i;
        // The entry count follows the head directly, and stol stops at the bar behind it. The sum
        // must come to 3000, so no package is lost or repeated where the list is split.
        total += std::stol(m.substr(head.size()));
    }
    EXPECT_EQ(total, 3000);
    // The closing message carries the number after the last list message: with five texts the
    // lists are 500 and 501, and this one is 500 + 5 - 3 = 502.
    EXPECT_EQ(out[out.size() - 2], "33|" + std::to_string(500 + out.size() - 3) + "|17|-9999|56");
}

// The debug masks: a line goes to the product log once per branch whose mask
// has its level's bit; bit 64 adds the level's name to its own branch only.
TEST(AuditFormats, DebugLinesFollowTheMasks) {
    TempDir dir("kvdbg");
    const std::string log = dir / "dbg.log";
    // The current folder belongs to the whole process, so it is kept here and put back at the end,
    // before the temp folder is removed. The checks in between are EXPECTs, which do not leave the
    // test early.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());  // the log lives in the current folder
    struct Case { int file; int screen; bool open; int lines; int named; };
    // The message has level 4. The file branch also needs open to be true, while the screen branch
    // writes without it: {4, 0, false} gives no line, {0, 4, false} gives one. With {4 | 64, 4,
    // true} there are two lines, and just the file branch's line names the level. Mask 8 lacks the
    // bit for level 4, which leaves the screen line.
    const Case cases[] = {
        {0, 0, true, 0, 0}, {4, 0, true, 1, 0}, {4, 4, true, 2, 0}, {4, 0, false, 0, 0},
        {0, 4, false, 1, 0}, {4 | 64, 4, true, 2, 1}, {8, 4, true, 1, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        ItInitQPXLog("audit_test", "main", "dbg.log", 1);
        ItUpdateQPXLog_no_tag("\n", 0, QPX_LOG_INFO);  // close the log's opening entry
        AuditConfig config;
        config.debugToFile = c.file;
        config.debugToScreen = c.screen;
        // The counter makes the text differ per case, from Acme0 to Acme6, so lines left in the
        // log by earlier cases are not counted.
        const std::string text = "Bios name      = Acme" + std::to_string(n++);
        PrintDebugMsg(config, c.open, "GetWindowsBiosInfo", 4, text);
        ItTurnOffQPXLog();
        const std::string content = kelvara_test::ReadFile(log);
        auto count = [&](const std::string& what) {
            int k = 0;
            for (auto at = content.find(what); at != std::string::npos; at = content.find(what, at + 1)) ++k;
            return k;
        };
        // The two forms cannot match the same line, since "VERBOSE, " stands between the function
        // name and the text in one of them, so adding the counts gives the number of lines.
        EXPECT_EQ(count("GetWindowsBiosInfo: " + text) + count("GetWindowsBiosInfo: VERBOSE, " + text), c.lines)
            << c.file << " " << c.screen;
        EXPECT_EQ(count("VERBOSE, " + text), c.named) << c.file << " " << c.screen;
    }
    std::filesystem::current_path(cwd);
}
