/*
 * Runs ComputeChecksumsAgent over a small temporary tree and checks two results: the companion
 * files on disk and the answers collected by the audit sink. The request's last field names the
 * directory, and the answers repeat its other fields with a new message number, a failure flag, a
 * finish flag and a running count. The same tree is then processed again after one file changes,
 * so the first checksum must be kept for comparison before that rewrite.
 */
#include "clients/dorvagent_nonservice_consumer/audit/directory_checksums.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/clients/dorvagent_nonservice_consumer/audit/audit_sink.h"
#include "support/Shautil.h"
#include "test_env.h"

using namespace kelvara::agent;
using kelvara_test::AuditSink;
using kelvara_test::ReadFile;
using kelvara_test::TempDir;
using kelvara_test::WriteFile;

// Every file but ".txt" ones gets a companion; a second request puts the new
// checksum line on top; answers count the companions written.
TEST(DirectoryChecksums, CompanionsAreWrittenAndStackedNewestFirst) {
    // The second directory lies outside the walked tree, so a change to its file can only come
    // from following a link.
    TempDir dir("kvdc"), outside("kvout");
    const std::string t = dir.path();
    std::filesystem::create_directories(t + "/sub");
    WriteFile(t + "/prog", "one");
    WriteFile(t + "/empty.dat", "");
    WriteFile(t + "/notes.TXT", "skip me");
    WriteFile(t + "/sub/tool.exe", "tool");
    // A planted link where a companion goes, and a link to a secret file.
    WriteFile(outside / "target", "precious");
    symlink((outside / "target").c_str(), (t + "/victim.txt").c_str());
    WriteFile(t + "/victim", "v");
    symlink((outside / "target").c_str(), (t + "/shortcut").c_str());
    mkfifo((t + "/pipe").c_str(), 0600);

    AuditSink sink;
    const std::string req = "47|9|321|0|0|5|77dorvAgentSub|" + t;
    ComputeChecksumsAgent(req, sink.Link());
    // The count goes from 5 to 8: prog, empty.dat and sub/tool.exe each add one. The file victim
    // adds none, because its companion's place is taken by a link.
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"47|101|321|0|0|5|77dorvAgentSub|" + t,
                                                       "47|102|321|0|1|8|77dorvAgentSub|" + t}));
    const std::string one = FileChecksumText((t + "/prog").c_str());
    EXPECT_EQ(ReadFile(t + "/prog.txt"), one + "\r\n");
    // This is the SHA-1 of zero bytes.
    EXPECT_EQ(ReadFile(t + "/empty.dat.txt"), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709\r\n");
    EXPECT_EQ(ReadFile(t + "/sub/tool.exe.txt"), FileChecksumText((t + "/sub/tool.exe").c_str()) + "\r\n");
    EXPECT_FALSE(std::filesystem::exists(t + "/notes.TXT.txt"));
    EXPECT_FALSE(std::filesystem::exists(t + "/shortcut.txt"));
    EXPECT_FALSE(std::filesystem::exists(t + "/pipe.txt"));
    EXPECT_EQ(ReadFile(outside / "target"), "precious");

    WriteFile(t + "/prog", "two");
    ComputeChecksumsAgent(req, sink.Link());
    EXPECT_EQ(ReadFile(t + "/prog.txt"), FileChecksumText((t + "/prog").c_str()) + "\r\n" + one + "\r\n");
    EXPECT_EQ(ReadFile(outside / "target"), "precious");

    // No directory: the failed answer; a missing one: start and finish, count unchanged.
    sink.Texts();
    ComputeChecksumsAgent("47|9|321|0|0|5|77dorvAgentSub", sink.Link());
    ComputeChecksumsAgent("47|9|321|0|0|5|77dorvAgentSub|" + t + "/nope", sink.Link());
    // Numbering runs on across requests: the second run took 103 and 104, so these begin at 105.
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"47|105|321|1|0|5|77dorvAgentSub|",
                                                       "47|106|321|0|0|5|77dorvAgentSub|" + t + "/nope",
                                                       "47|107|321|0|1|5|77dorvAgentSub|" + t + "/nope"}));
}
