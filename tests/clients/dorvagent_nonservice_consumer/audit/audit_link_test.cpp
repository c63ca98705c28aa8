// The audit through the agent's server link: agent_link_peer with the audit
// handlers registered, the stand-in message server playing the management
// server, a fixture machine for the inventory (read by the registry and by
// our own ipconfig and systeminfo) and a temp drive for the snapshots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/clients/dorvagent_nonservice_consumer/agent_fixture.h"
#include "fixture_machine.h"
#include "support/Shautil.h"

using namespace agent_test;

namespace {

const std::string kDate = "2010-03-15 14:02:07";
// Snapshot batches and the validation report are expected on this topic, while inventory answers
// come on the control topic "dorvAgentSub".
const std::string kChecksumTopic = std::string(kNode) + "dorvChecksum";

class AuditLinkTest : public ::testing::Test {
protected:
    // The order matters. The environment must be set and the tools copied in before run.Start(),
    // because a started process inherits the environment as it stands at that moment. The message
    // giving node id 42 goes out last, after the server has answered "ok 2", and the requests in
    // the tests then carry that 42.
    void SetUp() override {
        setenv("KELVARA_MACHINE_ROOT", machine.path().c_str(), 1);
        setenv("KELVARA_DRIVES", ("C=" + drive.path() + ":fixed").c_str(), 1);
        for (const char* tool : {"ipconfig", "systeminfo"}) {
            std::filesystem::copy_file(kelvara_test::BinPath(tool), run.install() / tool);
            std::filesystem::permissions(run.install() / tool, std::filesystem::perms::owner_all);
        }
        run.Start();
        ASSERT_EQ(run.server().Command("wait 12 2 20"), "ok 2");
        run.Send("1|5|0|10.0.0.1|42|user|0A0B|0");  // node id 42
    }
    // The variables belong to the whole test process, so they are removed before a later test
    // could see this one's temp folders.
    void TearDown() override {
        unsetenv("KELVARA_MACHINE_ROOT");
        unsetenv("KELVARA_DRIVES");
    }
    // Returns the first message that starts with prefix and everything received after it, whatever
    // those later messages start with; empty when none matches.
    std::vector<Published> After(const std::string& prefix) {
        std::vector<Published> out;
        bool seen = false;
        for (auto& p : run.Messages()) {
            seen = seen || p.text.rfind(prefix, 0) == 0;
            if (seen) out.push_back(p);
        }
        return out;
    }

    // Declaration order counts: fixture needs machine's path, and since members are destroyed in
    // reverse, run goes before the folders it uses.
    kelvara_test::TempDir machine{"kvmach"}, drive{"kvdrv"};
    kelvara_test::FixtureMachine fixture{machine.path()};
    AgentRun run;
};

}  // namespace

TEST_F(AuditLinkTest, InventoryRequestsAreAnsweredOnTheControlTopic) {
    const std::string ctl = std::string(kNode) + "dorvAgentSub";
    Published p;
    run.Send("35|812|42|" + kDate);
    ASSERT_TRUE(run.WaitMessage("35|812|", &p));
    // The answer repeats the request's type, number and node (35, 812, 42), then has -9999 and a
    // body with its own type, 51, that ends in the request's date.
    EXPECT_EQ(p.text, "35|812|42|-9999|51|812|42|6.00|Phoenix Technologies LTD|07/22/2011|" + kDate);
    EXPECT_EQ(p.topic, ctl);
    run.Send("65|813|42|" + kDate);
    ASSERT_TRUE(run.WaitMessage("65|813|", &p));
    EXPECT_EQ(p.text, "65|813|42|-9999|83|813|42|2|00:0C:29:3A:4B:5C|00:50:56:C0:00:01|" + kDate);
    run.Send("34|814|42|" + kDate);
    ASSERT_TRUE(run.WaitMessage("34|814|", &p));
    EXPECT_EQ(p.text.rfind("34|814|42|-9999|50|814|42|Debian GNU/Linux 12 (bookworm)|12 Build ", 0), 0u) << p.text;
    run.Send("36|815|42|" + kDate);
    ASSERT_TRUE(run.WaitMessage("36|815|", &p));
    EXPECT_EQ(p.text.rfind("36|815|42|-9999|52|815|42|fixturehost|||", 0), 0u) << p.text;
    run.Send("33|816|42|" + kDate);
    // The software list takes the request's number, 816, and the closing message takes the next
    // one, 817.
    ASSERT_TRUE(run.WaitMessage("33|817|42|-9999|56", &p));
    // Busy before each audit, idle after; the software answer lists both packages.
    // The idle status follows the answer, so it may still be on its way.
    EXPECT_TRUE(kelvara_test::WaitUntil([&] { return After("33|816|").size() >= 3; }, 5000));
    const auto tail = After("33|816|");
    // The three are the list (816), the closing message (817) and the idle status.
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_NE(tail[0].text.find("|33|11|2|" + kDate + "|Matthias Klose"), std::string::npos);
    EXPECT_EQ(tail[2].text.rfind("-1|1|42|1|", 0), 0u);
    EXPECT_EQ(After("-1|1|42|4|").size() >= 2, true);
    run.Send("77|1|42");
    ASSERT_TRUE(run.WaitMessage("78|", &p));
    EXPECT_NE(p.text.find("|42|0|6|1|0|2|Debian GNU/Linux 12 (bookworm)|0|0|0|1"), std::string::npos);
}

TEST_F(AuditLinkTest, ChecksumSnapshotValidationAndCompanions) {
    using kelvara_test::WriteFile;
    WriteFile(drive / "prog.exe", "program");
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    WriteFile(drive / "tool", std::string("\x7f" "ELF", 4) + "tool");
    WriteFile(drive / "notes", "text");
    run.Send("11|900|42");
    ASSERT_TRUE(run.WaitMessage("11|0|42|-9999|57|3"));
    std::vector<Published> batches;
    for (auto& p : run.Messages())
        if (p.topic == kChecksumTopic) batches.push_back(p);
    ASSERT_EQ(batches.size(), 1u);
    const std::string progSum = FileChecksumText((drive / "prog.exe").c_str());
    const std::string toolSum = FileChecksumText((drive / "tool").c_str());
    EXPECT_EQ(batches[0].text.rfind("15|", 0), 0u);
    EXPECT_NE(batches[0].text.find("|" + drive.path() + "|prog.exe|"), std::string::npos);
    EXPECT_NE(batches[0].text.find("|" + toolSum), std::string::npos);

    run.Send("19|900|42|2|0|prog.exe|" + progSum + "|1|tool|" + toolSum);
    Published report;
    ASSERT_TRUE(run.WaitMessage("13|", &report));
    EXPECT_EQ(report.topic, kChecksumTopic);
    const std::string store = run.install() / "ChecksumFileSha1.txt";
    EXPECT_NE(report.text.find("|" + FileChecksumText(store.c_str()) + "|1"), std::string::npos);
    // A find result of 0 means the file begins with "tool", the entry sent with 1; prog.exe was
    // sent with 0.
    EXPECT_EQ(kelvara_test::ReadFile(run.install() / "ChecksumFileSha1Invalid.txt").find("\"tool\""), 0u);
    EXPECT_TRUE(run.WaitMessage("15|"));
    EXPECT_TRUE(run.WaitMessage("17|"));

    // How far, asked on the percentage topic, answered on its reply topic.
    run.server().Command("publish " + std::string(kNode) + "PctCompletePub " + kelvara_test::ToHex(Encipher("25|7|42")));
    Published pct;
    ASSERT_TRUE(run.WaitMessage("25|7|42|", &pct));
    EXPECT_EQ(pct.topic, std::string(kNode) + "PctCompleteSub");

    run.Send("47|3|99|0|0|0|sym|" + drive.path());
    ASSERT_TRUE(run.WaitMessage("47|", nullptr));
    ASSERT_TRUE(run.WaitMessage("47|", nullptr));
    Published fin;
    kelvara_test::WaitUntil(
        [&] {
            // There is no break, so the last match wins; if none arrives in time, fin stays empty
            // and the check below fails.
            for (auto& p : run.Messages())
                if (p.text.find("|99|0|1|") != std::string::npos) fin = p;
            return !fin.text.empty();
        },
        5000);
    EXPECT_NE(fin.text.find("|99|0|1|3|sym|" + drive.path()), std::string::npos) << fin.text;
    // The companion's name adds ".txt" to the full file name, and it holds the checksum with a CR
    // LF ending.
    EXPECT_EQ(kelvara_test::ReadFile(drive / "prog.exe.txt"), progSum + "\r\n");
}
