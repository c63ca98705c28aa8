// The dispatcher's table, hold queue and replay, and the formats of the
// server link (identity, settings file, report messages) as tables of cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/server/node_identity.h"
#include "clients/dorvagent_nonservice_consumer/server/qpx_settings.h"
#include "clients/dorvagent_nonservice_consumer/server/report_messages.h"
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "test_env.h"

using namespace kelvara::agent;

namespace {

// Feeds hand-written text through the dispatcher, the settings file and the report builders and
// compares the exact output. In the dispatcher tests, handlers append message texts to a recorder,
// whose list shows what was delivered and in what order. The report tests share the process-wide
// Session sequence number: they set it first, and each message built takes the next number, so the
// order of the calls decides the expected text.
struct Recorder {
    std::vector<std::string> seen;
    // The handler keeps a pointer to this recorder, which must stay in place while messages are
    // dispatched.
    MessageHandler Handler() {
        return [this](const ServerMessage& m) { seen.push_back(m.text()); };
    }
};

TEST(ServerDispatchTest, HeldMessagesReplayInOrderAfterTheHoldEnds) {
    Dispatcher d;
    Recorder r;
    for (int type : {3, 9, 46, 49, 63}) d.Register(type, r.Handler());
    d.Register(42, [&](const ServerMessage& m) {
        r.seen.push_back(m.text());
        d.EndHold();
    });
    d.StartHold();
    for (const char* text : {"9|1|0", "3|2|x", "46|3", "49|4", "63|5", "999|6", "14|7"}) d.ProcessTheMessage(text);
    // 46, 49 and 63 pass the hold; the rest waits.
    EXPECT_EQ(r.seen, (std::vector<std::string>{"46|3", "49|4", "63|5"}));
    // 999 and 14 have no handler but are held like 9 and 3, which makes four.
    EXPECT_EQ(d.held().size(), 4u);
    r.seen.clear();
    // 42 has to pass the hold as well, because its handler ends it. The replay follows that
    // handler within the same call; 999 and 14 leave the queue without reaching a handler.
    d.ProcessTheMessage("42|8");
    EXPECT_EQ(r.seen, (std::vector<std::string>{"42|8", "9|1|0", "3|2|x"}));
    EXPECT_EQ(d.held().size(), 0u);
    EXPECT_FALSE(d.Holding());
}

TEST(ServerDispatchTest, ReplayStopsAtAMessageThatStartsANewHold) {
    Dispatcher d;
    Recorder r;
    d.Register(9, r.Handler());
    d.Register(3, [&](const ServerMessage& m) {
        r.seen.push_back(m.text());
        d.StartHold();  // a schedule that requests a patch file
    });
    d.Register(42, [&](const ServerMessage&) { d.EndHold(); });
    d.StartHold();
    for (const char* text : {"9|1|0", "3|2", "9|3|0"}) d.ProcessTheMessage(text);
    // The replay delivers 9|1|0 and 3|2, then stops because the handler of 3 began a new hold.
    // 9|3|0 stays queued until the next 42.
    d.ProcessTheMessage("42|4");
    EXPECT_EQ(r.seen, (std::vector<std::string>{"9|1|0", "3|2"}));
    EXPECT_TRUE(d.Holding());
    EXPECT_EQ(d.held().size(), 1u);
    d.ProcessTheMessage("42|5");
    EXPECT_EQ(r.seen.back(), "9|3|0");
    EXPECT_FALSE(d.Holding());
}

TEST(ServerDispatchTest, TheHoldQueueIsBoundedAndCountsWhatItDrops) {
    Dispatcher d(HoldQueueLimits{2, 1024});
    Recorder r;
    d.Register(9, r.Handler());
    d.StartHold();
    for (const char* text : {"9|1", "9|2", "9|3"}) d.ProcessTheMessage(text);
    // Two messages already fill the queue, so this text is dropped as 9|3 was. The earliest
    // messages are the ones kept.
    d.ProcessTheMessage("9|" + std::string(2000, '4'));
    EXPECT_EQ(d.held().size(), 2u);
    EXPECT_EQ(d.held().dropped(), 2u);
    d.EndHold();
    // EndHold by itself replays nothing. The next message is handled first and the held ones after
    // it, so 9|5 comes before 9|1.
    d.ProcessTheMessage("9|5");
    EXPECT_EQ(r.seen, (std::vector<std::string>{"9|5", "9|1", "9|2"}));
}

TEST(ServerDispatchTest, MalformedAndUnknownMessagesAreRefusedWithoutAHandlerCall) {
    Dispatcher d;
    Recorder r;
    d.Register(9, r.Handler());
    // 9x must not pass as 9, and the longest numbers do not fit the type. 7 and -5 are well-formed
    // types that have no handler.
    for (const std::string& text : {std::string(""), std::string("|9"), std::string("9x|1"), std::string("+-9|1"),
                                    std::string("99999999999999999999|1"), std::string(kMaxReceivedClearText + 1, '9'),
                                    std::string("7|1"), std::string("-5|1")})
        d.ProcessTheMessage(text);
    EXPECT_TRUE(r.seen.empty());
    d.ProcessTheMessage("+9|1");
    EXPECT_EQ(r.seen.size(), 1u);
}

TEST(ServerMessageTest, FieldsAndNumbers) {
    // Field 0 is the type. Field 3 is empty, 4 is no number, 5 does not fit an int and 9 is past
    // the end, so Int gives no value for them.
    const ServerMessage m("113|1|-2||x|99999999999");
    EXPECT_EQ(m.count(), 6u);
    EXPECT_EQ(m.Type(), 113);
    EXPECT_EQ(m.Int(2), -2);
    EXPECT_FALSE(m.Int(3).has_value());
    EXPECT_FALSE(m.Int(4).has_value());
    EXPECT_FALSE(m.Int(5).has_value());
    EXPECT_FALSE(m.Int(9).has_value());
    EXPECT_EQ(m.Field(9), "");
}

TEST(NodeIdentityTest, MacAddressFromIpconfigText) {
    struct Case {
        const char* text;
        const char* mac;  // nullptr: none
    };
    const Case cases[] = {
        {"   Physical Address. . . . . . . . . : 00-1a-2B-3C-4D-5E\r\n", "00:1A:2B:3C:4D:5E"},
        {"\tPhysical Address. . . . : 00-00-00-00-00-00\n   Physical Address. . . : 11-22-33-44-55-66\n",
         "11:22:33:44:55:66"},
        {" Physical Address. . : 00-00-00-00-00-00\n Physical Address. . : 1-2\n Physical Address. . : "
         "11-22-33-44-55-66\n",
         nullptr},  // only the first two candidates count
        {" Physical Address. . : 11-22-33-44-55\n", nullptr},
        {"Physical Address. . : 11-22-33-44-55-66\n", nullptr},  // no blank or tab before it
        {" Physical Address. . : 11-22-33-44-55-\xC3\xA9\n", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto mac = MacFromIpconfigText(c.text);
        if (c.mac)
            EXPECT_EQ(mac.value_or("none"), c.mac);
        else
            EXPECT_FALSE(mac.has_value());
    }
    // The first five hex digits are added to the last seven: 0x001A2 is 418 and 0xB3C4D5E is
    // 188501342, together 188501760.
    EXPECT_EQ(NodeNumber("00:1A:2B:3C:4D:5E"), 188501760u);
    EXPECT_EQ(NodeNumber("FF:FF:FF:FF:FF:FF"), 0xFFFFFu + 0xFFFFFFFu);
    // A bar would split the field in a message, so it becomes an underscore, as do the backslash,
    // the < and the quote. Bytes outside ASCII are written as hex in angle brackets.
    EXPECT_EQ(CleanIdentityText("a|b\\c<d\"e\xC3\xA9", 255), "a_b_c_d_e<C3><A9>");
    // The limit is one more than the characters kept.
    EXPECT_EQ(CleanIdentityText(std::string(300, 'h'), 255).size(), 254u);
}

TEST(NodeIdentityTest, SysNetGivesTheFirstUsableAdapterInNameOrder) {
    kelvara_test::TempDir net("net");
    for (auto [name, mac] : {std::pair{"lo", "00:00:00:00:00:00"}, {"dummy0", "00:00:00:00:00:00"},
                             {"eth0", "02:42:ac:11:00:02"}, {"eth1", "02:42:ac:11:00:03"}}) {
        std::filesystem::create_directories(net / name);
        kelvara_test::WriteFile(net / name + "/address", std::string(mac) + "\n");
    }
    // By name dummy0 comes first, but its all-zero address is passed over and eth0 is the result.
    EXPECT_EQ(MacFromIpconfigText(IpconfigTextFromSysNet(net.path())).value_or("none"), "02:42:AC:11:00:02");
}

TEST(QpxSettingsTest, StartCountSwitchesToTheBackupAndBack) {
    kelvara_test::TempDir dir("ini");
    const std::string path = dir / "Orvane_QPX.ini";
    kelvara_test::WriteFile(path, "# comment\nIP=10.1.1.1\nCONNECT=0\nOTHER=1\n");
    // count at start -> (backup used, count written)
    const std::pair<bool, int> expected[] = {{false, 1}, {false, 2}, {false, 3}, {false, 4},
                                             {true, 5},  {true, 6},  {true, 7},  {true, 0}, {false, 1}};
    // The count found in the file decides: 0 to 3 keep the primary, 4 to 7 take the backup, and 7
    // wraps to 0. A new object each round shows that the count is carried by the file.
    for (const auto& [backup, count] : expected) {
        QpxSettings s;
        ASSERT_TRUE(s.Open(path));
        std::vector<std::string> args{"ostrel", "-N", "primary"};
        EXPECT_EQ(s.CheckBackupIP(args), backup);
        EXPECT_EQ(args[2], backup ? "10.1.1.1" : "primary");
        EXPECT_EQ(kelvara_test::ReadFile(path), "IP=10.1.1.1\r\nCONNECT=" + std::to_string(count) + "\r\n");
    }
    // A completed connection through the backup keeps it.
    QpxSettings s;
    ASSERT_TRUE(s.Open(path));
    kelvara_test::WriteFile(path, "IP=10.1.1.1\r\nCONNECT=5\r\n");
    ASSERT_TRUE(s.Open(path));
    // With the count back at 4, the next start writes 5 and uses the backup again.
    s.ConnectionCompleted();
    EXPECT_EQ(kelvara_test::ReadFile(path), "IP=10.1.1.1\r\nCONNECT=4\r\n");
    // Without a backup address nothing changes.
    kelvara_test::WriteFile(path, "IP=\r\nCONNECT=9\r\n");
    ASSERT_TRUE(s.Open(path));
    std::vector<std::string> args{"ostrel", "-N", "primary"};
    EXPECT_FALSE(s.CheckBackupIP(args));
    s.ConnectionCompleted();
    EXPECT_EQ(kelvara_test::ReadFile(path), "IP=\r\nCONNECT=9\r\n");
    EXPECT_FALSE(s.Open(dir / "missing.ini"));
}

TEST(QpxSettingsTest, BackupAddressIsAHostNameOrAddressOnly) {
    kelvara_test::TempDir dir("ini");
    const std::string path = dir / "Orvane_QPX.ini";
    const std::string before = "IP=10.1.1.1\r\nCONNECT=2\r\n";
    // 39 characters fit and 40 do not. A line end inside the address would add a line of its own
    // to the file. The last case passes its length so that the zero byte is part of the text.
    const struct {
        std::string address;
        bool taken;
    } cases[] = {
        {"10.9.9.9", true},
        {"backup-host_2.example.net", true},
        {"fe80::1", true},
        {std::string(39, 'a'), true},
        {std::string(40, 'a'), false},
        {"", false},
        {"10.9.9.9\r\nCONNECT=0", false},
        {"10.9.9.9\n", false},
        {"host\tname", false},
        {"host name", false},
        {"host=name", false},
        {"h\xc3\xa9te", false},
        {std::string("ho\0st", 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        kelvara_test::WriteFile(path, before);
        QpxSettings s;
        ASSERT_TRUE(s.Open(path));
        EXPECT_EQ(s.SetBackupAddress(c.address), c.taken);
        // An accepted address keeps the count of 2; a refused one leaves the file as it was.
        EXPECT_EQ(kelvara_test::ReadFile(path), c.taken ? "IP=" + c.address + "\r\nCONNECT=2\r\n" : before);
    }
}

TEST(ReportMessagesTest, SentryRecordsBecomeFixedDriveReports) {
    Session().internalSequence = 10;
    const ReportContext ctx{42, "2026-12-17 07:00:00.000"};
    const std::string rec1 =
        "2026-12-17 06:59:59.123|/home/u/a%b\\c.exe|2026-12-01  10:00:00|2026-11-30  09:00:00|1234|ABCDEF|"
        "NOT_QUARANTINED|NONE|0|END_MSG|";
    const std::string rec2 =
        "2026-12-17 06:59:59.500|/x.bin|2026-12-01  10:00:00|2026-11-30  09:00:00|5|0123|/opt/Q/x.bin.q|9999|1|";
    // rec1 ends with END_MSG and rec2 does not; both are read.
    const auto m = SentryReportMessages(rec1 + rec2, ctx);
    ASSERT_EQ(m.size(), 2u);
    // The path is split at its last slash before the backslash turns into one, so the file name
    // keeps both a%b and c.exe. The percent sign gets a backslash, the checksum moves ahead of the
    // dates, and the two dates change places.
    EXPECT_EQ(m[0], "-5|42|11|0|2026-12-17 07:00:00.000|2026-12-17 06:59:59.123|2|1|/home/u|a\\%b/c.exe|ABCDEF|"
                    "2026-11-30  09:00:00|2026-12-01  10:00:00|1234|NOT_QUARANTINED|NONE|0");
    EXPECT_EQ(m[1], "-5|42|12|0|2026-12-17 07:00:00.000|2026-12-17 06:59:59.500|2|1|/|x.bin|0123|"
                    "2026-11-30  09:00:00|2026-12-01  10:00:00|5|/opt/Q/x.bin.q|9999|1");
    // An over-long folder refuses the record, the next one still goes.
    const std::string longRec = "2026-12-17 06:59:59.000|/" + std::string(600, 'd') +
                                "/f|2026-12-01  10:00:00|2026-11-30  09:00:00|1|A|NOT_QUARANTINED|NONE|0|";
    EXPECT_EQ(SentryReportMessages(longRec + rec2, ctx).size(), 1u);
    EXPECT_TRUE(SentryReportMessages("END_MSG|garbage|", ctx).empty());
    EXPECT_TRUE(SentryReportMessages("2026-12-17 06:59:59.000|/a|b|", ctx).empty());
    // The accepted rec2 above took 13 and the refused records took no number, hence 14.
    EXPECT_EQ(SentryDisabledNotice(ctx, true).substr(0, 8), "-5|42|14");
}

TEST(ReportMessagesTest, DeviceWatchAndBlockerRecords) {
    Session().internalSequence = 0;
    const ReportContext ctx{7, "2026-12-17 07:00:00.000"};
    const std::string ts = "2026-12-17 06:00:00.000";
    EXPECT_EQ(DeviceWatchReportMessages("USB_DRIVE_INSERTED|" + ts + "|0|/media/usb|", ctx),
              (std::vector<std::string>{"-5|7|1|0|" + ctx.now + "|" + ts + "|1|0|/media/usb"}));
    EXPECT_EQ(DeviceWatchReportMessages("USB_DRIVE_INSERTED|" + ts + "|-1|/media/usb|", ctx),
              (std::vector<std::string>{"-5|7|2|0|" + ctx.now + "|" + ts + "|1|-1|/media/usb"}));
    // Each file arrives as path, W, C, size and checksum and leaves as folder, name, checksum, C,
    // W and size. The /m in the result is the folder of a.exe; the drive field itself is not
    // repeated.
    EXPECT_EQ(DeviceWatchReportMessages("USB_DRIVE_INSERTED|" + ts + "|2|/m|/m/a.exe|W1|C1|10|AA|/m/d/b|W2|C2|20|BB|",
                                        ctx),
              (std::vector<std::string>{"-5|7|3|0|" + ctx.now + "|" + ts + "|1|2|/m|a.exe|AA|C1|W1|10|/m/d|b|BB|C2|W2|20"}));
    EXPECT_TRUE(BlockerReportMessages("0|", ctx).empty());
    EXPECT_TRUE(BlockerReportMessages("x|", ctx).empty());
    // NO_PATH passes its three fields on unchanged. The second record's path is split, and as no
    // such file exists, ctx.now is filled in twice, followed by 0.
    const auto b = BlockerReportMessages("2|NO_PATH|3|T1|/no/such/file|CK|T2|", ctx);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], "60|7|4|0|" + ctx.now + "|" + ctx.now + "|3|2|NO_PATH|3|T1|/no/such|file|CK|" + ctx.now + "|" +
                        ctx.now + "|0|T2");
    // The fourth field is 1 in a disabled notice and 0 in a report.
    EXPECT_EQ(BlockerDisabledNotice(ctx), "60|7|5|1|" + ctx.now + "|" + ctx.now);
}

}  // namespace
