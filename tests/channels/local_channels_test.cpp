// The local channels between real processes: this test process plays one
// program, channel_peer processes play the others.
#include "channels/local_channels.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/channels/peer_process.h"
#include "test_env.h"

using namespace kelvara;
using kelvara_test::ChannelPeerProcess;

namespace {

std::string Names(const SlotNames& n) {
    return std::string(n.writer) + " " + n.reader + " " + n.memory;
}
std::string Names(const MailboxNames& n) { return std::string(n.mutex) + " " + n.memory; }
std::string Names(const PidMapNames& n) {
    return std::string(n.writer) + " " + n.reader + " " + n.map;
}

std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "text <T>" -> T; anything else is returned as it is, so a failed read shows.
std::string TextOf(const std::string& answer) {
    return answer.rfind("text ", 0) == 0 ? Unescape(answer.substr(5)) : "<" + answer + ">";
}

std::vector<std::string> SplitMessages(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find("\n|", start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 2;
    }
}

class ChannelTest : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot_;
};

TEST_F(ChannelTest, SlotChannelsCarryTextsBothWays) {
    // This process is the agent: it creates its command channel; the peer is
    // the Zezizav Azorov, which creates its report channel.
    const auto& cmd = names::kAgentToZezizavAzorov;
    const auto& rep = names::kZezizavAzorovToAgent;
    SlotChannel command;
    ASSERT_EQ(command.Create(cmd), 1);
    ChannelPeerProcess sentry;
    ASSERT_EQ(sentry.Ask("slot-create " + Names(rep)), "ok new");
    ASSERT_EQ(sentry.Ask("slot-open " + Names(cmd)), "ok");
    SlotChannel report;
    ASSERT_EQ(report.Open(rep), 1);

    const std::vector<std::string> texts = {
        "LOAD_WHITE_LIST|",
        "SET_MALWARE_SENTRY_IGNORE_PATH|/opt/a b/|/srv/x|",
        "x",
        std::string(kChannelMemorySize - 20, 'p'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        ASSERT_EQ(command.Write(text, 5000), ChannelResult::Done);
        ASSERT_EQ(TextOf(sentry.Ask(std::string("slot-read ") + cmd.memory + " 5000")), text);
        ASSERT_EQ(sentry.Ask(std::string("slot-write ") + rep.memory + " 5000 append R:" + text), "done");
        std::string got;
        ASSERT_TRUE(report.Read(got, 5000));
        EXPECT_EQ(got, "R:" + text);
    }

    // A command replaces whatever the memory still held; a text that cannot
    // fit is refused without touching the slot.
    EXPECT_EQ(command.Write(std::string(kChannelMemorySize, 'y'), 0), ChannelResult::TooLarge);
    EXPECT_EQ(sentry.Ask(std::string("slot-read ") + cmd.memory + " 0"), "nothing");
    EXPECT_EQ(command.Write("RESET_WHITELIST_COPY|", 0), ChannelResult::Done);
    EXPECT_EQ(TextOf(sentry.Ask(std::string("slot-read ") + cmd.memory + " 5000")), "RESET_WHITELIST_COPY|");
}

TEST_F(ChannelTest, SlotRefusesSecondWriteBeforeTheRead) {
    const auto& rep = names::kMalwareBlockerToAgent;
    ChannelPeerProcess blocker;
    ASSERT_EQ(blocker.Ask("slot-create " + Names(rep)), "ok new");
    SlotChannel report;
    ASSERT_EQ(report.Open(rep), 1);
    const std::string write = std::string("slot-write ") + rep.memory;

    EXPECT_EQ(blocker.Ask(write + " 0 append 1|/opt/a|CAFE|2010-05-04 13:07:09.042|"), "done");
    EXPECT_EQ(blocker.Ask(write + " 200 append 2|/opt/b|BEEF|2010-05-04 13:07:10.000|"), "busy");
    std::string got;
    ASSERT_TRUE(report.Read(got, 0));
    EXPECT_EQ(got, "1|/opt/a|CAFE|2010-05-04 13:07:09.042|");
    EXPECT_FALSE(report.Read(got, 0)) << "nothing new after the read";

    EXPECT_EQ(blocker.Ask(write + " 0 append 3|/opt/c|F00D|2010-05-04 13:07:11.000|"), "done");
    got.clear();
    ASSERT_TRUE(report.Read(got, 0));
    EXPECT_EQ(got, "3|/opt/c|F00D|2010-05-04 13:07:11.000|");
}

TEST_F(ChannelTest, SignalledEmptySlotStillFreesTheWriter) {
    // A reader semaphore released without text yields nothing but frees the
    // slot for the next text.
    SlotChannel slot;
    ASSERT_EQ(slot.Create(names::kAgentToDeviceWatch), 1);
    ASSERT_TRUE(slot.AcquireWriter(0));
    ASSERT_TRUE(slot.ReleaseReader());
    EXPECT_FALSE(slot.AcquireWriter(0));
    std::string got = "kept|";
    EXPECT_TRUE(slot.Read(got, 0));
    EXPECT_EQ(got, "kept|");
    EXPECT_EQ(slot.Write("LOAD_WHITE_LIST|", 0), ChannelResult::Done);
}

TEST_F(ChannelTest, ReportSlotAppendsBehindUnreadTextAndRefusesOverflow) {
    SlotChannel slot;
    ASSERT_EQ(slot.Create(names::kDeviceWatchToAgent), 1);
    ASSERT_TRUE(slot.AcquireWriter(0));
    ASSERT_EQ(slot.Put("USB_DRIVE_INSERTED|a|", SlotWrite::Append), ChannelResult::Done);
    ASSERT_EQ(slot.Put("USB_DRIVE_INSERTED|b|", SlotWrite::Append), ChannelResult::Done);
    std::string big(kChannelMemorySize - slot.memory().TextLength(), 'z');
    EXPECT_EQ(slot.Put(big, SlotWrite::Append), ChannelResult::TooLarge);
    big.pop_back();
    EXPECT_EQ(slot.Put(big, SlotWrite::Append), ChannelResult::Done);
    EXPECT_EQ(slot.memory().TextLength(), kChannelMemorySize - 1);
    ASSERT_TRUE(slot.ReleaseReader());
    std::string got;
    ASSERT_TRUE(slot.Read(got, 0));
    EXPECT_EQ(got.substr(0, 42), "USB_DRIVE_INSERTED|a|USB_DRIVE_INSERTED|b|");
    EXPECT_EQ(slot.memory().TextLength(), 0u);
}

// A text needs its end byte inside the memory too: one exactly as long as
// the memory is refused by either way of putting it, the memory untouched;
// one byte less fills it.
TEST_F(ChannelTest, EmptyMemoryRefusesATextAsLongAsItself) {
    SlotChannel slot;
    ASSERT_EQ(slot.Create(names::kAgentToDeviceWatch), 1);
    for (const SlotWrite mode : {SlotWrite::Replace, SlotWrite::Append}) {
        SCOPED_TRACE(mode == SlotWrite::Replace ? "replace" : "append");
        slot.memory().Clear();
        std::string text(kChannelMemorySize, 'w');
        EXPECT_EQ(slot.Put(text, mode), ChannelResult::TooLarge);
        EXPECT_EQ(slot.memory().TextLength(), 0u);
        text.pop_back();
        EXPECT_EQ(slot.Put(text, mode), ChannelResult::Done);
        EXPECT_TRUE(slot.memory().Text() == text) << "the memory holds the text filling it";
    }
}

TEST_F(ChannelTest, MailboxCollectsAppendsAndTheReaderDrainsThemOnce) {
    // The desktop program (this process) creates its mailbox to the agent;
    // two more writers append; the agent (a peer) takes the text.
    const auto& box = names::kDesktopToAgent;
    Mailbox mailbox;
    ASSERT_EQ(mailbox.Create(box), 1);
    ChannelPeerProcess writerA, writerB, agent;
    for (ChannelPeerProcess* p : {&writerA, &writerB, &agent}) ASSERT_EQ(p->Ask("mbox-open " + Names(box)), "ok");
    const std::string append = std::string("mbox-append ") + box.memory + " 3000 ";
    const std::string take = std::string("mbox-take ") + box.memory + " 3000";

    EXPECT_EQ(TextOf(agent.Ask(take)), "") << "a fresh mailbox is empty";
    ASSERT_EQ(mailbox.Append("DOWNLOAD_WHITELIST|", 3000), ChannelResult::Done);
    ASSERT_EQ(writerA.Ask(append + "MERGE_WHITELIST|"), "done");
    ASSERT_EQ(writerB.Ask(append + "UPLOAD_WHITELIST|"), "done");
    EXPECT_EQ(TextOf(agent.Ask(take)), "DOWNLOAD_WHITELIST|\n|MERGE_WHITELIST|\n|UPLOAD_WHITELIST|");
    EXPECT_EQ(TextOf(agent.Ask(take)), "") << "taken once";

    // Writers appending at the same time lose nothing and keep their order.
    const int kEach = 300;
    writerA.Send(std::string("mbox-append-many ") + box.memory + " " + std::to_string(kEach) + " A");
    writerB.Send(std::string("mbox-append-many ") + box.memory + " " + std::to_string(kEach) + " B");
    std::string all;
    std::string answerA = writerA.Answer(), answerB = writerB.Answer();
    EXPECT_EQ(answerA, "done " + std::to_string(kEach));
    EXPECT_EQ(answerB, "done " + std::to_string(kEach));
    all = TextOf(agent.Ask(take));
    std::map<char, int> next{{'A', 0}, {'B', 0}};
    for (const std::string& m : SplitMessages(all)) {
        ASSERT_GE(m.size(), 3u) << m;
        char tag = m[0];
        ASSERT_EQ(m, std::string(1, tag) + "-" + std::to_string(next[tag]) + "|");
        ++next[tag];
    }
    EXPECT_EQ(next['A'], kEach);
    EXPECT_EQ(next['B'], kEach);
}

TEST_F(ChannelTest, MailboxRefusesAMessageThatDoesNotFit) {
    Mailbox mailbox;
    ASSERT_EQ(mailbox.Create(names::kAgentToDesktop), 1);
    ASSERT_EQ(mailbox.Append("A|", 0), ChannelResult::Done);
    // Room left: capacity - terminator - "A|" - "\n|".
    std::string fits(kChannelMemorySize - 1 - 2 - 2, 'm');
    EXPECT_EQ(mailbox.Append(fits + "m", 0), ChannelResult::TooLarge);
    std::string text;
    ASSERT_EQ(mailbox.Take(text, 0), ChannelResult::Done);
    EXPECT_EQ(text, "A|") << "a refused message leaves the mailbox untouched";
    ASSERT_EQ(mailbox.Append("A|", 0), ChannelResult::Done);
    EXPECT_EQ(mailbox.Append(fits, 0), ChannelResult::Done);
    ASSERT_EQ(mailbox.Take(text, 0), ChannelResult::Done);
    EXPECT_EQ(text.size(), kChannelMemorySize - 1);
}

TEST_F(ChannelTest, BusyMailboxTimesOut) {
    const auto& box = names::kZezizavAzorovToDesktop;
    Mailbox mailbox;
    ASSERT_EQ(mailbox.Create(box), 1);
    ASSERT_TRUE(mailbox.mutex().Take(0));
    ChannelPeerProcess desktop;
    ASSERT_EQ(desktop.Ask("mbox-open " + Names(box)), "ok");
    EXPECT_EQ(desktop.Ask(std::string("mbox-take ") + box.memory + " 100"), "busy");
    EXPECT_EQ(desktop.Ask(std::string("mbox-append ") + box.memory + " 100 ENABLE_WHITELIST|"), "busy");
    ASSERT_TRUE(mailbox.mutex().Release());
    EXPECT_EQ(desktop.Ask(std::string("mbox-append ") + box.memory + " 100 ENABLE_WHITELIST|"), "done");
}

struct ProbeCase {
    const char* name;
    const char* end;  // how the owner ends: "exit", "exit-noclose" or "sigkill"
    PresenceRule rule;
    std::vector<int> probes;  // successive probe results after the end
};

std::ostream& operator<<(std::ostream& os, const ProbeCase& c) { return os << c.name; }

class PresenceProbeTest : public ChannelTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(PresenceProbeTest, FollowsTheRuleForHowTheOwnerEnded) {
    const ProbeCase& c = GetParam();
    const char* name = c.rule == PresenceRule::Desktop ? names::kDesktopForAgent : names::kZezizavAzorovForAgent;
    ChannelPeerProcess owner;
    ASSERT_EQ(owner.Ask(std::string("presence-create ") + name), "ok new");
    ChannelMutex presence;
    ASSERT_EQ(presence.Open(name), 1);
    EXPECT_EQ(presence.OwnerRunning(c.rule), 1);
    EXPECT_EQ(presence.OwnerRunning(c.rule), 1) << "a live owner keeps running";

    if (std::string(c.end) == "sigkill") {
        owner.Kill(SIGKILL);
    } else {
        ASSERT_EQ(owner.Ask(c.end), "bye");
    }
    owner.Wait();
    for (std::size_t i = 0; i < c.probes.size(); ++i)
        EXPECT_EQ(presence.OwnerRunning(c.rule), c.probes[i]) << "probe " << i;

    // The probes gave everything back: a new instance owns the surviving mutex.
    ChannelPeerProcess again;
    EXPECT_EQ(again.Ask(std::string("presence-create ") + name), "ok existed");
    EXPECT_EQ(presence.OwnerRunning(c.rule), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PresenceProbeTest,
    ::testing::Values(ProbeCase{"ComponentReleased", "exit", PresenceRule::Component, {0, 0}},
                      ProbeCase{"ComponentExitedHolding", "exit-noclose", PresenceRule::Component, {1, 0, 0}},
                      ProbeCase{"ComponentKilled", "sigkill", PresenceRule::Component, {1, 0, 0}},
                      ProbeCase{"DesktopReleased", "exit", PresenceRule::Desktop, {0, 0}},
                      ProbeCase{"DesktopExitedHolding", "exit-noclose", PresenceRule::Desktop, {0, 0}},
                      ProbeCase{"DesktopKilled", "sigkill", PresenceRule::Desktop, {0, 0}}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, UnsetPresenceHandleFollowsTheRule) {
    ChannelMutex none;
    EXPECT_EQ(none.OwnerRunning(PresenceRule::Component), 1) << "an unlinked program reads as busy, not gone";
    EXPECT_EQ(none.OwnerRunning(PresenceRule::Desktop), 0);
}

TEST_F(ChannelTest, HandshakeMutexSampledByAPeer) {
    // The agent holds its list-creation activity mutex; the desktop samples it.
    ChannelMutex activity;
    ASSERT_EQ(activity.Create(names::kAgentCreatingList), 1);
    ChannelPeerProcess desktop;
    ASSERT_EQ(desktop.Ask(std::string("presence-open ") + names::kAgentCreatingList), "ok");
    EXPECT_EQ(desktop.Ask(std::string("probe ") + names::kAgentCreatingList + " desktop"), "gone") << "free";
    ASSERT_TRUE(activity.Take(0));
    EXPECT_EQ(desktop.Ask(std::string("probe ") + names::kAgentCreatingList + " desktop"), "running") << "held";
    EXPECT_TRUE(activity.Release());
    EXPECT_FALSE(activity.HeldElsewhere());

    // A mutex created owned over a surviving object is not owned (busy mutex rule).
    ChannelMutex busy;
    ASSERT_EQ(busy.Create(names::kAgentBusyMalwareBlocker, true), 1);
    EXPECT_FALSE(busy.existed());
    ASSERT_EQ(desktop.Ask(std::string("presence-open ") + names::kAgentBusyMalwareBlocker), "ok");
    EXPECT_EQ(desktop.Ask(std::string("probe ") + names::kAgentBusyMalwareBlocker + " desktop"), "running");
    busy.Close();  // releases, closes; the peer keeps the object alive
    ChannelMutex again;
    ASSERT_EQ(again.Create(names::kAgentBusyMalwareBlocker, true), 1);
    EXPECT_TRUE(again.existed());
    EXPECT_EQ(desktop.Ask(std::string("probe ") + names::kAgentBusyMalwareBlocker + " desktop"), "gone")
        << "not owned by the second creator";
}

TEST_F(ChannelTest, PidHandshakeAcceptsTheRightIdAndRefusesAnother) {
    const auto& pidNames = names::kMalwareBlockerPid;
    const std::string map = pidNames.map;
    ChannelPeerProcess blocker;
    const long blockerPid = std::stol(blocker.Ask("getpid"));
    ASSERT_EQ(blocker.Ask("pid-create " + Names(pidNames)), "ok");
    ASSERT_EQ(blocker.Ask("pid-read " + map), std::to_string(blockerPid));

    PidMap agent;
    ASSERT_EQ(agent.Open(pidNames), 1);
    EXPECT_EQ(agent.CheckProgram(blockerPid, 200), PidCheck::TimedOut) << "not announced yet";

    // First link after the program's start-up: no check on its side.
    ASSERT_EQ(blocker.Ask("pid-announce " + map), "ok");
    EXPECT_EQ(agent.CheckProgram(blockerPid, 5000), PidCheck::Verified);
    EXPECT_EQ(blocker.Ask("pid-read " + map), std::to_string(blockerPid)) << "echoed";

    // A later link: the program checks the echo, then the agent checks the id.
    EXPECT_EQ(blocker.Ask("pid-verify " + map + " 5000"), "accepted");
    EXPECT_EQ(agent.CheckProgram(blockerPid + 1, 5000), PidCheck::Refused) << "found another process";
    EXPECT_EQ(blocker.Ask("pid-read " + map), "0");

    // The program refuses the agent that wrote "0" and restores its own id.
    EXPECT_EQ(blocker.Ask("pid-verify " + map + " 5000"), "refused");
    EXPECT_EQ(blocker.Ask("pid-read " + map), std::to_string(blockerPid));
    EXPECT_EQ(agent.CheckProgram(blockerPid, 5000), PidCheck::Verified);
    EXPECT_EQ(blocker.Ask("pid-verify " + map + " 5000"), "accepted");
}

TEST_F(ChannelTest, PidVerifyIsBoundedWhenNoAgentAnswers) {
    const auto& pidNames = names::kDeviceWatchPid;
    const std::string map = pidNames.map;
    ChannelPeerProcess watch;
    ASSERT_EQ(watch.Ask("pid-create " + Names(pidNames)), "ok");
    // A verify takes the writer semaphore; with no agent echoing, the next
    // verify gives up after its bound instead of hanging the program's loop.
    EXPECT_EQ(watch.Ask("pid-verify " + map + " 100"), "accepted");
    EXPECT_EQ(watch.Ask("pid-verify " + map + " 100"), "refused");
    // An agent that attaches now still completes the handshake.
    PidMap agent;
    ASSERT_EQ(agent.Open(pidNames), 1);
    const long watchPid = std::stol(watch.Ask("getpid"));
    EXPECT_EQ(agent.CheckProgram(watchPid, 5000), PidCheck::Verified);
    EXPECT_EQ(watch.Ask("pid-verify " + map + " 5000"), "accepted");
}

TEST_F(ChannelTest, ObjectsSurviveAPeersRestart) {
    const auto& rep = names::kZezizavAzorovToAgent;
    const char* presenceName = names::kZezizavAzorovForAgent;
    auto first = std::make_unique<ChannelPeerProcess>();
    ASSERT_EQ(first->Ask(std::string("presence-create ") + presenceName), "ok new");
    ASSERT_EQ(first->Ask("slot-create " + Names(rep)), "ok new");
    ASSERT_EQ(first->Ask(std::string("slot-write ") + rep.memory + " 0 append before-restart|"), "done");

    ChannelMutex presence;
    SlotChannel report;
    ASSERT_EQ(presence.Open(presenceName), 1);
    ASSERT_EQ(report.Open(rep), 1);
    first->Kill(SIGKILL);
    first->Wait();
    first.reset();

    // The probe sees the abandoned mutex as running once and now holds it; a
    // new instance waits to take it over until the next probe lets it go.
    EXPECT_EQ(presence.OwnerRunning(PresenceRule::Component), 1);
    ChannelPeerProcess second;
    second.Send(std::string("presence-create ") + presenceName);
    usleep(200 * 1000);
    EXPECT_EQ(presence.OwnerRunning(PresenceRule::Component), 0);
    EXPECT_EQ(second.Answer(), "ok existed");
    EXPECT_EQ(presence.OwnerRunning(PresenceRule::Component), 1);

    // The new instance opens the surviving channel: unread text is still there.
    ASSERT_EQ(second.Ask("slot-create " + Names(rep)), "ok existed");
    std::string got;
    ASSERT_TRUE(report.Read(got, 0));
    EXPECT_EQ(got, "before-restart|");
    ASSERT_EQ(second.Ask(std::string("slot-write ") + rep.memory + " 0 append after-restart|"), "done");
    got.clear();
    ASSERT_TRUE(report.Read(got, 0));
    EXPECT_EQ(got, "after-restart|");

    // With no other holder, a restart makes fresh objects.
    report.Close();
    presence.Close();
    ASSERT_EQ(second.Ask("exit"), "bye");
    second.Wait();
    ChannelPeerProcess third;
    EXPECT_EQ(third.Ask("slot-create " + Names(rep)), "ok new");
    EXPECT_EQ(third.Ask(std::string("presence-create ") + presenceName), "ok new");
}

TEST_F(ChannelTest, DesktopObjectsAdmitTheInteractiveUser) {
    // Objects the desktop program (running as the logged-on user) creates or
    // opens are 0660 for the group "kelvara" in the desktop-facing folder;
    // every other object is root only, in the root-only folder.
    ChannelMutex desktopPresence, sentryPresence;
    Mailbox toDesktop;
    SlotChannel command;
    ChannelMutex activity;
    ASSERT_EQ(desktopPresence.CreatePresence(names::kDesktopForAgent), 1);
    ASSERT_EQ(sentryPresence.CreatePresence(names::kZezizavAzorovForAgent), 1);
    ASSERT_EQ(toDesktop.Create(names::kAgentToDesktop), 1);
    ASSERT_EQ(command.Create(names::kAgentToZezizavAzorov), 1);
    ASSERT_EQ(activity.Create(names::kAgentDownloadingList), 1);
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"KelvaraSM", 0660}, {"KVAGUIMM", 0660}, {"AGUIM", 0660}, {"KVASODNM", 0660},
        {"KVMSM", 0600},     {"AMSWS", 0600},    {"AMSRS", 0600}, {"AMSM", 0600},
    };
    for (const auto& [shortName, mode] : cases) {
        struct stat st {};
        const char* folder = mode == 0660 ? "/run/kelvara/obj/G." : "/run/kelvara/root-obj/G.";
        std::string file = sysroot_.path() + folder + shortName;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, mode) << shortName;
    }
    EXPECT_TRUE(IsDesktopObject(names::kQuarantineFolderLock));
    EXPECT_TRUE(IsDesktopObject(names::kDesktopToMalwareBlocker.memory));
    EXPECT_FALSE(IsDesktopObject(names::kAgentBusyZezizavAzorov));
    EXPECT_FALSE(IsDesktopObject(names::kZezizavAzorovRelayToBlocker.mutex));
}

TEST_F(ChannelTest, CreateAndOpenActOnlyWhileUnset) {
    SlotChannel slot;
    ASSERT_EQ(slot.Create(names::kAgentToMalwareBlocker), 1);
    ASSERT_EQ(slot.Write("LOAD_WHITE_LIST|", 0), ChannelResult::Done);
    // A second create keeps the same objects (the slot stays taken).
    ASSERT_EQ(slot.Create(names::kAgentToMalwareBlocker), 1);
    EXPECT_EQ(slot.Write("SET_WHITELIST_COPY|", 0), ChannelResult::Busy);

    SlotChannel missing;
    EXPECT_EQ(missing.Open(names::kMalwareBlockerToAgent), 0);
    EXPECT_STREQ(missing.failed(), names::kMalwareBlockerToAgent.writer);
    EXPECT_FALSE(missing.IsSet());
    EXPECT_EQ(missing.Write("x", 0), ChannelResult::NotOpen);
    Mailbox none;
    std::string text;
    EXPECT_EQ(none.Open(names::kDesktopToMalwareBlocker), 0);
    EXPECT_EQ(none.Take(text, 0), ChannelResult::NotOpen);
}

}  // namespace
