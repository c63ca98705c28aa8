// The agent's server link against the stand-in message server: registration,
// heartbeat answers, dispatch of the server's messages, reconnection and the
// refusals, with agent_link_peer as the agent.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/clients/dorvagent_nonservice_consumer/agent_fixture.h"

using namespace agent_test;

namespace {

const std::string kCtl = std::string(kNode) + "dorvAgentSub";

std::vector<std::string> Symbols(kelvara_test::MessageServerPeer& s, int type) {
    std::vector<std::string> out;
    for (const auto& c : s.CapturedPackets(type)) out.push_back(c.body.substr(0, c.body.find('\0')));
    return out;
}

TEST(ServerLinkTest, RegistersWithTheExactFirstMessagesAndAnswersEveryCycle) {
    AgentRun run;
    run.Start();
    ASSERT_EQ(run.server().Command("wait 12 2 20"), "ok 2");
    const std::vector<std::string> connect = Symbols(run.server(), 3);
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0], "dorvagent");
    EXPECT_EQ(Symbols(run.server(), 23),
              (std::vector<std::string>{std::string(kNode) + "dorvAgentPub", std::string(kNode) + "PctCompletePub",
                                        std::string(kNode) + "dorvPatch", std::string(kNode) + "dorvWhitelist"}));
    EXPECT_EQ(Symbols(run.server(), 13),
              (std::vector<std::string>{kCtl, std::string(kNode) + "dorvChecksum", std::string(kNode) + "PctCompleteSub",
                                        std::string(kNode) + "dorvStagedPatch", "0dorvAgentSub",
                                        std::string(kNode) + "dorvStagedWhitelist"}));
    const std::vector<Published> m = run.Messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].topic, "0dorvAgentSub");
    EXPECT_EQ(m[1].topic, kCtl);
    // Nine fields; "|" in a serial number is sent as "_"; MAC in upper case.
    const std::regex reg(R"(1\|(\d+)\|[0-9.]+\|00:1A:2B:3C:4D:5E\|97\|[^|]+\|DISK-1\|BOARD-7\|BIOS_9)");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(m[0].text, a, reg)) << m[0].text;
    ASSERT_TRUE(std::regex_match(m[1].text, b, reg)) << m[1].text;
    EXPECT_GE(std::stol(b[1]) - std::stol(a[1]), 1);  // 1 s apart

    // Every cycle packet is answered with a heartbeat.
    for (int i = 0; i < 3; ++i) run.server().Command("cycle");
    EXPECT_EQ(run.server().Command("wait 10 3 10"), "ok 3");
}

TEST(ServerLinkTest, DispatchesTheServersMessagesAndRefusesMalformedOnes) {
    AgentRun run;
    run.Start();
    ASSERT_EQ(run.server().Command("wait 12 2 20"), "ok 2");
    // Malformed texts first: none may end the agent.
    for (const std::string& bad : {std::string("x|1|2"), std::string(""), std::string("9|abc|1"), std::string("9"),
                                   std::string("2|1|0|") + std::string(100, 'a') + "|1|u|00",
                                   std::string("999|1"), std::string("72|1|1|") + std::string(40, '1')})
        run.Send(bad);
    // The node id from the type-1 answer, then the heartbeat requests.
    run.Send("1|5|0|10.0.0.1|42|user|0A0B|0");
    run.Send("9|77|3");
    run.Send("9|78|3|1|some text|with more");
    Published p;
    ASSERT_TRUE(run.WaitMessage("9|77|", &p));
    EXPECT_EQ(p.text, "9|77|0|3");
    EXPECT_EQ(p.topic, kCtl);
    ASSERT_TRUE(run.WaitMessage("9|78|", &p));
    EXPECT_EQ(p.text, "9|78|0|3|1|some text");  // the fifth field alone
    // A new backup address rewrites the settings file as exactly two lines.
    run.Send("72|3|42|10.9.9.9");
    run.Send("9|79|0");
    ASSERT_TRUE(run.WaitMessage("9|79|"));
    EXPECT_EQ(kelvara_test::ReadFile(run.install() / "Orvane_QPX.ini"), "IP=10.9.9.9\r\nCONNECT=0\r\n");
    // An address that would carry a line (or an argument) of its own is
    // refused and the file keeps the last good one.
    run.Send("72|3|42|10.7.7.7\r\nCONNECT=99");
    run.Send("72|3|42|10.7.7.7 -H evil");
    run.Send("9|81|0");
    ASSERT_TRUE(run.WaitMessage("9|81|"));
    EXPECT_EQ(kelvara_test::ReadFile(run.install() / "Orvane_QPX.ini"), "IP=10.9.9.9\r\nCONNECT=0\r\n");
    EXPECT_NE(run.Log().find("backup address holds a character no host name or address holds."), std::string::npos);
    // A new parent: taken with a result of 0 only, its password deciphered
    // and never written to the log.
    const std::string password = Encipher("s3cret-pw").c_str();
    run.Send("2|3|1|10.8.8.8|78|other|" + password);
    run.Send("2|3|0|10.1.2.3|77|ftpuser|" + password);
    run.Send("9|80|0");
    ASSERT_TRUE(run.WaitMessage("9|80|"));
    {
        const std::string log = run.Log();
        EXPECT_NE(log.find("g_NodeParentId is: 77"), std::string::npos);
        EXPECT_NE(log.find("g_FtpUserId is: ftpuser"), std::string::npos);
        EXPECT_EQ(log.find("g_NodeParentId is: 78"), std::string::npos) << "taken with a result of 1";
        EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
        EXPECT_EQ(log.find("file-server password is not enciphered text."), std::string::npos);
    }
    // Connection completed: the first link runs; no protection program is
    // installed here, so each is reported disabled with the node id.
    run.Send("59|4|42");
    ASSERT_TRUE(run.WaitMessage("60|42|", &p));
    EXPECT_TRUE(std::regex_match(p.text, std::regex(R"(60\|42\|\d+\|1\|[-0-9: .]{23}\|[-0-9: .]{23})"))) << p.text;
    ASSERT_TRUE(run.WaitMessage("-5|42|", &p));
    EXPECT_TRUE(std::regex_match(p.text, std::regex(R"(-5\|42\|\d+\|1\|[-0-9: .]{23}\|[-0-9: .]{23}\|NONE)")))
        << p.text;
    const std::string log = run.Log();
    EXPECT_NE(log.find("Server message refused: its type is not a number."), std::string::npos);
    EXPECT_NE(log.find("This agent received a message it does not recognize."), std::string::npos);
    EXPECT_NE(log.find("The agent has successfully connected to the server."), std::string::npos);
    EXPECT_NE(log.find("backup address longer than 39 characters."), std::string::npos);
    EXPECT_NE(log.find("a field is longer than its setting."), std::string::npos);
    // A restart request takes the restart path.
    run.Send("46|5|42");
    EXPECT_EQ(run.WaitExit(20000), 3);
}

TEST(ServerLinkTest, ReconnectsAfterTheServerDropsItAndStillReceives) {
    AgentRun run;
    run.Start();
    ASSERT_EQ(run.server().Command("wait 12 2 20"), "ok 2");
    ASSERT_EQ(run.server().Command("drop"), "ok 1");
    ASSERT_EQ(run.server().Command("wait_connections 2 1 30"), "ok");
    // A second accept subscribes, announces and registers again.
    ASSERT_EQ(run.server().Command("wait 12 4 20"), "ok 4");
    EXPECT_EQ(Symbols(run.server(), 23).size(), 8u);
    run.Send("9|5|1");
    Published p;
    ASSERT_TRUE(run.WaitMessage("9|5|", &p));
    EXPECT_EQ(p.text, "9|5|0|1");
}

TEST(ServerLinkTest, SilentServerIsTreatedAsLostAfterTenSeconds) {
    AgentRun run;
    run.Start();
    ASSERT_EQ(run.server().Command("wait 12 2 20"), "ok 2");
    run.server().Command("cycle");  // the check starts with the first cycle
    ASSERT_EQ(run.server().Command("wait 10 1 10"), "ok 1");
    ASSERT_EQ(run.server().Command("wait_connections 2 1 30"), "ok");
    EXPECT_NE(run.Log().find(" disconnecting due to heartbeat. "), std::string::npos);
}

TEST(ServerLinkTest, RefusedSubscriptionTakesTheRestartPath) {
    AgentRun run;
    run.server().Command("deny_subscriptions on");
    run.Start();
    EXPECT_EQ(run.WaitExit(20000), 3);
    EXPECT_NE(run.Log().find("Subscription to " + std::string(kNode) + "dorvAgentPub was denied."), std::string::npos);
}

struct KeyCase {
    const char* name;
    const char* content;  // nullptr: no file
    int mode;
};

TEST(ServerLinkTest, StartUpEndsWithoutAUsableKeyFile) {
    const KeyCase cases[] = {
        {"missing", nullptr, 0600},
        {"world readable", "k\n", 0644},
        {"group readable", "k\n", 0640},
        {"empty", "", 0600},
        {"only a line end", "\r\n", 0600},
    };
    for (const KeyCase& k : cases) {
        SCOPED_TRACE(k.name);
        AgentRun run;
        const std::string key = run.install() / "field_cipher.key";
        std::filesystem::remove(key);
        if (k.content) {
            kelvara_test::WriteFile(key, k.content);
            ::chmod(key.c_str(), static_cast<mode_t>(k.mode));
        }
        run.Start();
        EXPECT_EQ(run.WaitExit(10000), 1);
        EXPECT_NE(run.Log().find("field_cipher.key"), std::string::npos);
        EXPECT_EQ(run.server().Command("count 3"), "ok 0");
    }
}

}  // namespace
