// Every program answers --help with its usage text and exit code 0, and an
// argument it does not take with the same text on stderr and exit code 2,
// before it starts anything: the real binaries, each on a private machine.
#include "support/program_usage.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_env.h"

using kelvara_test::ScopedSysroot;
using kelvara_test::TempDir;

namespace {

// The exit code starts at a value that is neither 0 nor 2, so a program that could not be started
// or did not end in time fails the exit code checks instead of passing as a help call.
struct ProgramRun {
    plat::DWORD exitCode = 0xFFFFFFFFu;
    std::string out;
    std::string err;
};

// Output goes to two files rather than pipes, so nobody has to read while the child runs and a
// long usage text cannot block it. The files lie in a folder of their own, apart from `cwd`,
// because the callers check afterwards that `cwd` stayed empty.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
    TempDir io("usage");
    const std::string outPath = io / "out", errPath = io / "err";
    ProgramRun r;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    plat::SpawnOptions o;
    o.workingDirectory = cwd;
    o.stdoutFd = out;
    o.stderrFd = err;
    plat::ChildProcess child = plat::Spawn(argv, o);
    // The parent needs its descriptors just for the spawn; the results are read back later by
    // path.
    close(out);
    close(err);
    // A failed start or a run longer than 20 seconds returns the untouched defaults: exit code
    // 0xFFFFFFFF and two empty texts. The files are read after the child has ended, so the texts
    // are whole.
    if (!child.valid() || child.Wait(20000) != plat::WAIT_OBJECT_0) return r;
    r.exitCode = static_cast<plat::DWORD>(child.exitCode());
    r.out = kelvara_test::ReadFile(outPath);
    r.err = kelvara_test::ReadFile(errPath);
    return r;
}

// The directory test comes first because is_empty throws for a path that does not exist; a missing
// folder thus gives false.
bool EmptyFolder(const std::string& path) {
    return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

// `said` runs parallel to `refused`: entry i is the expected first line for call i. It may be
// shorter or empty, and the calls past its end are then checked for exit code and usage text
// alone.
struct UsageCase {
    const char* program;
    std::vector<std::string> settings;  // each must be named in the text
    // Calls of the program's own form that it must refuse, values out of range among them.
    std::vector<std::vector<std::string>> refused;
    // The first line of the refusal of each call above, where the case names it.
    std::vector<std::string> said = {};
};

// GoogleTest finds this by name and type and prints the program in a failure message instead of
// the bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.program; }

class ProgramUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ProgramUsageTest, HelpAndRefusedArgumentsPrintTheUsageAndStartNothing) {
    const UsageCase& c = GetParam();
    // One machine root and one install folder serve all calls of a case. Nothing clears them in
    // between, so whatever one call leaves behind fails the emptiness checks after it and after
    // the calls that follow.
    ScopedSysroot sys;
    TempDir install("usage-install");
    const std::string bin = kelvara_test::BinPath(c.program);
    // These calls are common to all programs. The lone "/" must be refused even by ipconfig and
    // systeminfo, whose own switches start with a slash.
    struct {
        std::vector<std::string> args;
        plat::DWORD exitCode;
        bool onStdout;
    } calls[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"--watch-everything"}, 2, false},
        {{"/"}, 2, false},
    };
    // The struct has no name, so the element type is taken from the array; indexing yields a
    // reference, which a vector cannot hold, hence the remove_reference. The copy is needed
    // because the array cannot grow by the refused calls.
    std::vector<std::remove_reference_t<decltype(calls[0])>> all(std::begin(calls), std::end(calls));
    for (const auto& args : c.refused) all.push_back({args, 2, false});
    // The wording pass: just the first line of stderr is compared here. The same calls run once
    // more in the loop below, which checks their exit code, streams and folders.
    for (std::size_t i = 0; i < c.said.size() && i < c.refused.size(); ++i) {
        const ProgramRun r = RunProgram([&] {
            std::vector<std::string> argv{bin};
            argv.insert(argv.end(), c.refused[i].begin(), c.refused[i].end());
            return argv;
        }(), install.path());
        // Without a newline find gives npos and substr keeps the whole text, so a refusal that is
        // one line long is compared too.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.said[i]) << r.err;
    }
    for (const auto& call : all) {
        std::string shown;
        for (const auto& a : call.args) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), call.args.begin(), call.args.end());
        const ProgramRun r = RunProgram(argv, install.path());
        EXPECT_EQ(r.exitCode, call.exitCode) << r.err;
        const std::string& text = call.onStdout ? r.out : r.err;
        // rfind with position 0 looks at the start of the text alone, so this means "starts with".
        // Help starts with "usage: ", while a refusal by spawnmon starts with "spawnmon: " and has
        // the usage further down.
        EXPECT_EQ(text.rfind(call.onStdout ? "usage: " : std::string(c.program) + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(std::string("usage: ") + c.program), std::string::npos) << text;
        EXPECT_NE(text.find("Installation directory:"), std::string::npos);
        for (const auto& s : c.settings) EXPECT_NE(text.find(s), std::string::npos) << s;
        // The text belongs on one stream; the other must stay empty, so that a script reading
        // stdout never takes a refusal for output.
        EXPECT_EQ((call.onStdout ? r.err : r.out), "");
        // Nothing started: no file in the current folder, no object, lock,
        // service record or log under the machine root.
        EXPECT_TRUE(EmptyFolder(install.path()));
        EXPECT_TRUE(EmptyFolder(sys.path()));
    }
}

// The refused rows try different ways to be wrong. For ostrel these are a missing value, letters,
// a number too large, zero, a number with a letter behind it and a negative number. The Qt
// programs join the table when the build defines KELVARA_TEST_QT_PROGRAMS.
const UsageCase kPrograms[] = {
    UsageCase{"brandel", {"KELVARA_SYSROOT", "KELVARA_DRIVES", "agent_whitelist.txt"}, {{"--queue"}}},
    UsageCase{"spawnmon", {"KELVARA_SYSROOT", "SPAWNMON_POLL"}, {{"--poll-interval", "0"}, {"--queue", "5x"}},
              {"spawnmon: invalid value for '--poll-interval': '0'", "spawnmon: invalid value for '--queue': '5x'"}},
    UsageCase{"brandelusb", {"KELVARA_SYSROOT", "KELVARA_DRIVES", "MSDWEC.txt"}, {{"E:"}}},
    UsageCase{"brandelgate", {"KELVARA_SYSROOT", "KELVARA_BLOCK_SCOPE"}, {{"--scope", "/tmp"}}},
    UsageCase{"ostrel", {"KELVARA_SYSROOT", "-I DIR", "Orvane_QPX.ini"},
             {{"-I"}, {"-P", "abc"}, {"-P", "99999"}, {"-P", "0"}, {"-P", "80x"}, {"-T", "abc"}, {"-T", "-1"}}},
    UsageCase{"ostrelsvc", {"KELVARA_SYSROOT", "-I DIR", "ostrel"}, {{"-I", "/opt/x", "-N", "host", "extra"}, {"-I", "/opt/x", "-P", "99999"}, {"-T", "abc"}}},
    
    UsageCase{"ipconfig", {"KELVARA_MACHINE_ROOT", "/all"}, {{"/all", "/renew"}}},
    UsageCase{"systeminfo", {"KELVARA_MACHINE_ROOT", "/fo FORMAT"}, {{"/fo", "xml"}}},
    UsageCase{"kvsc", {"KELVARA_SYSROOT", "control NAME CODE"}, {{"control", "ostrelsvc", "stop"},
             {"control", "ostrelsvc", "6"},
             {"control", "ostrelsvc", "0"},
             {"control", "ostrelsvc", "127"},
             {"control", "ostrelsvc", "256"},
             {"create", "demo", "--", "bin/demo", "-x"},
             {"create", "demo", "--", "\"bin/de mo\""}}},
#ifdef KELVARA_TEST_QT_PROGRAMS
    // Qt's own switches are refused too: Qt is set through its environment.
    UsageCase{"Kelvara", {"KELVARA_SYSROOT", "kelvara"}, {{"-platform", "offscreen"}}},
    UsageCase{"KelvaraInstaller", {"KELVARA_SYSROOT", "KELVARA_PACKAGE_MANAGER"}, {{"-style", "fusion"}}},
    UsageCase{"KelvaraRemover", {"KELVARA_SYSROOT", "KELVARA_PACKAGE_MANAGER"}, {{"--quiet"}}},
#endif
};

// The program becomes the last part of the test name. GoogleTest takes letters, digits and
// underscores there and needs each name once, so a program may have one row per table.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramUsageTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.program); });

// The names in a section of an ELF file, each ending in "\0" (the marks the
// program's code leaves where it reads a setting); nullopt when the file
// cannot be read as ELF.
std::optional<std::set<std::string>> SectionNames(const std::string& path, const std::string& section) {
    const std::string image = kelvara_test::ReadFile(path);
    // The size is checked first, so that the copy of the ELF header below stays inside the image.
    if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0) return std::nullopt;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    // Copies the header with memcpy because its offset in the file promises no alignment for a
    // cast. An entry past the end of the image comes back as all zeros instead of being read from
    // outside the buffer.
    auto header = [&](std::size_t i) {
        Elf64_Shdr sh{};
        const std::size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
        if (at + sizeof sh <= image.size()) std::memcpy(&sh, image.data() + at, sizeof sh);
        return sh;
    };
    // The section names are themselves kept in a section, and `sh_name` is an offset into it.
    const Elf64_Shdr names = header(eh.e_shstrndx);
    std::set<std::string> found;
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = header(i);
        if (names.sh_offset + sh.sh_name >= image.size()) return std::nullopt;
        // The string stops at the first "\0", at the latest at the one that ends the image buffer.
        // The loop goes on after a match, so several sections of the same name are merged into one
        // set.
        if (std::string(image.c_str() + names.sh_offset + sh.sh_name) != section) continue;
        // A section that reaches past the file makes the whole answer nullopt, as a partial list
        // would look like a program with fewer settings.
        if (sh.sh_offset + sh.sh_size > image.size()) return std::nullopt;
        const std::string bytes = image.substr(sh.sh_offset, sh.sh_size);
        // Each step jumps behind the next "\0". For "A\0\0B\0" the starts are 0, 2 and 3: "A" is
        // kept, the empty string between the zeros is skipped, "B" is kept, and position 5 ends
        // the loop.
        for (std::size_t at = 0; at < bytes.size(); at = bytes.find('\0', at) + 1) {
            const std::string name = bytes.c_str() + at;
            if (!name.empty()) found.insert(name);
            // With no "\0" left, find gives npos and npos + 1 wraps to 0, so the loop would start
            // over without end.
            if (bytes.find('\0', at) == std::string::npos) break;
        }
    }
    // A file without the section gives an empty set, not nullopt: the file was readable and no
    // setting is marked.
    return found;
}

// The names of a usage text's environment part, and whether each came with
// a meaning the table declares.
std::set<std::string> HelpSettings(const std::string& help, bool* allDeclared) {
    std::set<std::string> names;
    *allDeclared = true;
    // With the heading missing the result is an empty set and `allDeclared` stays true, so the
    // caller has to compare the names as well.
    const std::size_t from = help.find("\nEnvironment:\n");
    if (from == std::string::npos) return names;
    // The heading is 14 characters long with both newlines, so reading starts at the first
    // setting. It runs to the end of the text, so the environment part must come last: the first
    // word of any later line would count as a setting.
    std::istringstream lines(help.substr(from + 14));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, meaning;
        words >> name;
        std::getline(words, meaning);
        if (name.empty()) continue;
        names.insert(name);
        // `meaning` keeps the blanks behind the name. A line "NAME  ?" leaves exactly "  ?", which
        // counts as undeclared, just like a line with nothing but the name.
        if (meaning.find_first_not_of(' ') == std::string::npos || meaning == "  ?") *allDeclared = false;
    }
    return names;
}

// `named` is a minimum, not the full list; the exact set comes from the binary itself.
struct SettingsCase {
    const char* program;
    std::vector<std::string> named;  // settings the program is known to read
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.program; }

class ProgramSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// --help names exactly the settings the program's code reads: the names its
// read sites marked in the binary, each with its declared meaning.
TEST_P(ProgramSettingsTest, HelpNamesExactlyTheSettingsTheProgramReads) {
    const SettingsCase& c = GetParam();
    const std::string bin = kelvara_test::BinPath(c.program);
    const auto read = SectionNames(bin, "kelvara_settings");
    // This has to stop the test, because `*read` below is undefined for an empty optional.
    ASSERT_TRUE(read.has_value()) << bin;
    TempDir cwd("usage-settings");
    const ProgramRun r = RunProgram({bin, "--help"}, cwd.path());
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    bool declared = false;
    const std::set<std::string> named = HelpSettings(r.out, &declared);
    // Set equality catches both directions, a setting read but not explained and one explained but
    // not read. Several read sites of the same setting collapse into one name.
    EXPECT_EQ(named, *read) << r.out;
    EXPECT_TRUE(declared) << r.out;
    // Guards against an empty success: if the section and the environment part were both missing,
    // two empty sets would be equal and nothing would be undeclared.
    for (const auto& s : c.named) EXPECT_TRUE(named.count(s)) << s << "\n" << r.out;
}

const SettingsCase kSettingsCases[] = {
    {"brandel", {"KELVARA_SYSROOT", "KELVARA_DRIVES", "KELVARA_LOG_DEBUG"}},
    {"spawnmon", {"KELVARA_SYSROOT", "SPAWNMON_POLL"}},
    {"brandelusb", {"KELVARA_SYSROOT", "KELVARA_DRIVES", "KELVARA_LOG_DEBUG"}},
    {"brandelgate", {"KELVARA_SYSROOT", "KELVARA_BLOCK_SCOPE", "KELVARA_SPAWNMON", "KELVARA_LOG_DEBUG"}},
    {"ostrel",
     {"KELVARA_SYSROOT", "KELVARA_DRIVES", "KELVARA_LOG_DEBUG", "QMBHOST", "QMBPORT", "QMBPVTHOST", "QMBNRSPORT",
      "QMBSOURCE", "QMBMODE", "QMBOWNER", "NRSHOST"}},
    {"ostrelsvc", {"KELVARA_SYSROOT", "KELVARA_LOG_DEBUG"}},
    {"askuser", {"KELVARA_LOG_DEBUG", "KELVARA_PROMPT_USER", "KELVARA_PROMPT_TEST"}},
    {"ipconfig", {"KELVARA_MACHINE_ROOT"}},
    {"systeminfo", {"KELVARA_MACHINE_ROOT"}},
    {"kvsc", {"KELVARA_SYSROOT"}},
#ifdef KELVARA_TEST_QT_PROGRAMS
    {"Kelvara", {"KELVARA_SYSROOT", "KELVARA_LOG_DEBUG", "QT_QPA_PLATFORM"}},
    {"KelvaraInstaller", {"KELVARA_SYSROOT", "KELVARA_PACKAGE_MANAGER", "HOME"}},
    {"KelvaraRemover", {"KELVARA_SYSROOT", "KELVARA_PACKAGE_MANAGER", "HOME"}},
#endif
};

INSTANTIATE_TEST_SUITE_P(Programs, ProgramSettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.program); });

// Calls HandleUsage in this process with two small tables. nullopt means the program may go on, 0
// that help was printed, and 2 that the call was refused.
TEST(ProgramUsage, OptionValuesAndOperandsAreCountedAndEveryRefusalSaysWhy) {
    // An option with an empty value name, such as --poll, is a bare switch. --queue has no range,
    // so it takes even "-5" as its value, whereas --port is held to plain digits from 1 to 65535.
    const kelvara::ProgramUsage u{
        "demo", "Demo.", "anywhere", {{"--queue", "N", "size"}, {"--poll", "", "poll"}, {"--port", "P", "port", 1, 65535}}, {}};
    // Both operands are required, and options may stand between them. A word with a leading dash
    // is not taken as an operand.
    const kelvara::ProgramUsage two{"two", "Two.", "anywhere", {{"--poll", "", "poll"}}, {"FIRST", "SECOND"}};
    // The rows hold references to the two tables above, which outlive them. Both ends of the port
    // range are accepted and the numbers next to them refused; the twenty nines exceed 64 bits, so
    // an overflow must end as an invalid value too.
    struct {
        const kelvara::ProgramUsage& usage;
        std::vector<const char*> argv;
        std::optional<int> result;
        const char* said;  // on stderr for a refusal
    } cases[] = {
        {u, {"demo"}, std::nullopt, ""},
        {u, {"demo", "--poll", "--queue", "5"}, std::nullopt, ""},
        {u, {"demo", "--queue", "-5"}, std::nullopt, ""},
        {u, {"demo", "--queue"}, 2, "demo: missing value after '--queue'"},
        {u, {"demo", "--queue", "5", "extra"}, 2, "demo: unknown argument 'extra'"},
        {u, {"demo", "--poll", "--help"}, 0, ""},
        {u, {"demo", "--port", "1", "--port", "65535"}, std::nullopt, ""},
        {u, {"demo", "--port", "0"}, 2, "demo: invalid value for '--port': '0'"},
        {u, {"demo", "--port", "65536"}, 2, "demo: invalid value for '--port': '65536'"},
        {u, {"demo", "--port", "abc"}, 2, "demo: invalid value for '--port': 'abc'"},
        {u, {"demo", "--port", "80 "}, 2, "demo: invalid value for '--port': '80 '"},
        {u, {"demo", "--port", "+80"}, 2, "demo: invalid value for '--port': '+80'"},
        {u, {"demo", "--port", ""}, 2, "demo: invalid value for '--port': ''"},
        {u, {"demo", "--port", "99999999999999999999"}, 2, "demo: invalid value for '--port': '99999999999999999999'"},
        {two, {"two", "a", "b"}, std::nullopt, ""},
        {two, {"two", "a", "--poll", "b"}, std::nullopt, ""},
        {two, {"two", "a"}, 2, "two: missing SECOND"},
        {two, {"two"}, 2, "two: missing FIRST"},
        {two, {"two", "a", "b", "c"}, 2, "two: unknown argument 'c'"},
        {two, {"two", "a", "-b"}, 2, "two: unknown argument '-b'"},
        {two, {"two", "a", ""}, 2, "two: unknown argument ''"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char* a : c.argv) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The vector has no null pointer at its end, so the argument count alone tells HandleUsage
        // where to stop.
        EXPECT_EQ(kelvara::HandleUsage(static_cast<int>(c.argv.size()), c.argv.data(), c.usage), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string usage = kelvara::UsageText(c.usage);
        // An empty optional equals no number, so for a call that may go on both this line and the
        // next expect silence.
        EXPECT_EQ(out, c.result == 0 ? usage : "");
        EXPECT_EQ(err, c.result == 2 ? std::string(c.said) + "\n" + usage : "");
    }
}

}  // namespace
