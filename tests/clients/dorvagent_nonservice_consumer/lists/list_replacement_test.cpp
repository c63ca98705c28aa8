// The list handlers in one process with no protection program linked: what
// each server message does to the list files, the flags and the texts that
// go to the server and the desktop program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_replacement.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_sync.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "support/Shautil.h"
#include "support/encode.h"
#include "test_env.h"

using namespace kelvara::agent;
using kelvara_test::ReadFile;
using kelvara_test::WriteFile;
namespace fs = std::filesystem;

namespace {

// The fixture runs the list handlers inside the test process and records what they send out. A
// test passes a server text to the dispatcher, and the handler's effects show up in the list
// files, the global flags and two recorders, one for the server and one for the desktop program.
// SetUp connects the recorders before it registers the handlers. Flags, dispatcher and list state
// are shared by the process, so tests that loop over cases clear the recorders and rewrite the
// files for each case.
class ListHandlers : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir dir{"listh"};
    ListPaths paths = ListPaths::InDirectory(dir.path());
    std::vector<std::string> sent;     // to the server, deciphered
    std::vector<std::string> desktop;  // to the desktop program

    void SetUp() override {
        SetFieldCipherKey("k");
        SetPublishSink([this](PubTopic topic, const void* data, std::size_t n) {
            if (topic != PubTopic::Control) return true;
            std::string clear(n, '\0');
            my_decrypt(static_cast<const char*>(data), clear.data(), clear.size(), "k");
            // Going through c_str() ends the text at the first NUL, so a terminator or padding
            // counted in n cannot spoil the exact comparisons.
            sent.push_back(clear.c_str());
            return true;
        });
        InitListSync(paths, ListSyncServices{[this](const std::string& t) { desktop.push_back(t); }, nullptr, nullptr});
        // The dispatcher keeps state between calls, such as a hold, so it is reset before this
        // test's handlers are registered.
        ServerDispatcher().Reset();
        RegisterListSyncHandlers(ServerDispatcher());
        SetReplacementTimings(ReplacementTimings{100, 0});
    }
    // The sink captures this fixture, so it is taken out before the fixture is destroyed.
    void TearDown() override { SetPublishSink(nullptr); }

    // The tests look at files and recorders straight after this call, so a handler's work has to
    // be finished when it returns.
    void Server(const std::string& text) { ServerDispatcher().ProcessTheMessage(text); }
    static std::string Sha(const std::string& path) { return FileChecksumText(path.c_str()); }
};

TEST_F(ListHandlers, DefaultsNotDeliveredAreReportedToServerAndDesktop) {
    struct Case {
        const char* message;
        const char* toServer;
        const char* toDesktop;
    };
    // The first number of the message comes back as the third field of the answer, the second
    // number as the last and the switch as the fifth: 102|7|9|1 gives -8|1|7|3|1|1|9. The fourth
    // field is 3 for message 102 and 2 for 110.
    const Case cases[] = {
        {"102|7|9|1", "-8|1|7|3|1|1|9", "ENABLE_MB_WHITELIST_COMPLETED|1|"},
        {"102|7|9|0", "-8|1|7|3|0|1|9", "DISABLE_MB_WHITELIST_COMPLETED|1|"},
        {"110|5|6|1", "-8|1|5|2|1|1|6", "ENABLE_MS_WHITELIST_COMPLETED|1|"},
        {"110|5|6|0", "-8|1|5|2|0|1|6", "DISABLE_MS_WHITELIST_COMPLETED|1|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        sent.clear();
        desktop.clear();
        Server(c.message);
        // Comparing whole vectors also fails on an extra text, so each message must give exactly
        // one answer to either side.
        EXPECT_EQ(sent, std::vector<std::string>{c.toServer});
        EXPECT_EQ(desktop, std::vector<std::string>{c.toDesktop});
    }
    EXPECT_EQ(kelvara::g_ZezizavAzorovBlockDefault, 0);
    EXPECT_EQ(kelvara::g_ExeBlockerDefault, 0);
}

TEST_F(ListHandlers, ChecksumAnswerSettlesTheListWithoutDownloading) {
    struct Case {
        const char* name;
        std::string live;  // empty: no live list
        std::string announced;
        bool ready;
        // 0 means the live list matches the announced checksum, 1 that it does not. An empty
        // server list gives 1 whether or not a live list exists.
        int runtime;  // the runtime comparison afterwards
    };
    // The probe holds the same bytes as the live list of the first case, so its checksum is the
    // one a server in step would announce.
    WriteFile(dir / "probe", "a|b|1|t\r\n");
    const std::string probeSum = Sha(dir / "probe");
    const Case cases[] = {
        {"in step", "a|b|1|t\r\n", probeSum, true, 0},
        {"differs", "a|b|1|t\r\n", std::string(40, 'C'), true, 1},
        {"empty server list, no live list", "", kEmptyChecksumText, false, 1},
        {"empty server list, live list kept", "a|b|1|t\r\n", kEmptyChecksumText, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitListSync(paths, ListSyncServices{[this](const std::string& t) { desktop.push_back(t); }, nullptr, nullptr});
        // Removing a file that does not exist is no error here, so this also works when the case
        // before left no live list.
        fs::remove(paths.live);
        if (!c.live.empty()) WriteFile(paths.live, c.live);
        sent.clear();
        desktop.clear();
        Server("106|1|42|" + c.announced);
        // A differing checksum still leaves the list ready; only an empty server list together
        // with no live list gives 0.
        EXPECT_EQ(g_WhiteListReady.load(), c.ready ? 1 : 0);
        // sent.front() is evaluated only when the check fails, so it is not reached with an empty
        // vector.
        EXPECT_TRUE(sent.empty()) << sent.front();  // no download requested
        EXPECT_EQ(desktop.front(), "WHITELIST_SERVER_CHECKSUM|" + c.announced + "|");
        EXPECT_EQ(CompareServerWhiteListChecksumRuntime(), c.runtime);
        EXPECT_EQ(fs::exists(paths.live), !c.live.empty());
    }
}

TEST_F(ListHandlers, DownloadHoldsOtherMessagesAndInstallsOnlyMatchingBytes) {
    WriteFile(paths.live, "old|1\r\n");
    Server("62|1|42|0|0");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 3), "63|");
    EXPECT_TRUE(ServerDispatcher().Holding());
    // Start without a checksum: the server checksum becomes empty.
    Server("63|1|42|0|0");
    EXPECT_EQ(ListSync().serverChecksum, "");
    const std::string bytes = "new|2\r\nnewer|3\r\n";
    // The first 7 bytes are exactly the line new|2 with its CR LF; the other 9 bytes follow as the
    // second piece.
    SaveZezizavAzorovAgentWhitelistFile(reinterpret_cast<const unsigned char*>(bytes.data()), 7);
    SaveZezizavAzorovAgentWhitelistFile(reinterpret_cast<const unsigned char*>(bytes.data()) + 7, bytes.size() - 7);
    // The 63 that answered the 62 is the first text, and the two pieces add one each: 1 + 2 = 3.
    EXPECT_EQ(sent.size(), 3u);  // one 64 per piece
    // An end without a checksum keeps the empty one: the bytes do not match.
    Server("63|1|42|0|1");
    EXPECT_EQ(ReadFile(paths.live), "old|1\r\n");
    EXPECT_FALSE(fs::exists(paths.staging));
    EXPECT_FALSE(ServerDispatcher().Holding());

    // The same bytes with their checksum are installed, the temporary list made.
    WriteFile(dir / "probe", bytes);
    Server("62|1|42|0|0");
    // This start carries the checksum as a sixth field. The end message below is the same as in
    // the failed download, so the start alone makes the difference.
    Server("63|1|42|0|0|" + Sha(dir / "probe"));
    SaveZezizavAzorovAgentWhitelistFile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    Server("63|1|42|0|1");
    EXPECT_EQ(ReadFile(paths.live), bytes);
    EXPECT_TRUE(fs::exists(paths.alt));
    EXPECT_EQ(desktop.back(), "WHITELIST_LOCAL_CHECKSUM|" + Sha(dir / "probe") + "|");
}

TEST_F(ListHandlers, DownloadReportsTheChecksumOfTheListPutInForce) {
    // The staging copy is hashed before the handshake; whatever becomes of it
    // before its rename, the checksum reported is that of the list in force.
    const std::string bytes = "new|2\r\nnewer|3\r\n";
    const std::string other = "odd|2\r\nother|3\r\n";  // the same size
    ASSERT_EQ(bytes.size(), other.size());
    WriteFile(dir / "probe", bytes);
    const std::string sum = Sha(dir / "probe");
    // Copies the access and write times back, leaving only what utimensat cannot set, such as the
    // change time. The ASSERT returns from the lambda alone, which must therefore return void.
    auto sameWriteTime = [](const std::string& path, const struct stat& was) {
        const timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct Case {
        const char* name;
        std::function<void()> meddle;  // while the programs are told to close
        std::string inForce;
    };
    const Case cases[] = {
        {"left alone", [] {}, bytes},
        {"replaced by another file of the same size and write time",
         [&] {
             struct stat was {};
             ASSERT_EQ(::stat(paths.staging.c_str(), &was), 0);
             WriteFile(dir / "aside", other);
             sameWriteTime(dir / "aside", was);
             // The rename puts a different inode under the staging name while size and write time
             // stay equal, so those two cannot reveal the swap.
             fs::rename(dir / "aside", paths.staging);
         },
         other},
        {"rewritten in place, same size, write time a second later",
         [&] {
             struct stat was {};
             ASSERT_EQ(::stat(paths.staging.c_str(), &was), 0);
             WriteFile(paths.staging, other);
             was.st_mtim.tv_sec += 1;
             sameWriteTime(paths.staging, was);
         },
         other},
        {"rewritten in place, same size, write time a nanosecond later",
         [&] {
             struct stat was {};
             ASSERT_EQ(::stat(paths.staging.c_str(), &was), 0);
             WriteFile(paths.staging, other);
             // Nanoseconds must stay below 1000000000, so 999999999 wraps to 0 instead of being
             // refused. The time then moves back, but it still differs.
             was.st_mtim.tv_nsec = was.st_mtim.tv_nsec == 999999999 ? 0 : was.st_mtim.tv_nsec + 1;
             sameWriteTime(paths.staging, was);
         },
         other},
        {"appended to, same write time",
         [&] {
             struct stat was {};
             ASSERT_EQ(::stat(paths.staging.c_str(), &was), 0);
             // The temporary stream is closed at the end of this statement, so its write is done
             // before the old time is put back.
             std::ofstream(paths.staging, std::ios::app) << "more|4\r\n";
             sameWriteTime(paths.staging, was);
         },
         bytes + "more|4\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(paths.live, "old|1\r\n");
        desktop.clear();
        // The observer acts at one step only, after the staged bytes have been hashed and before
        // the rename. It refers to the loop's case and is therefore removed once the download is
        // over.
        SetReplacementObserver([&](ReplacementStep step) {
            if (step == ReplacementStep::ClosedMutexesTaken) c.meddle();
        });
        Server("62|1|42|0|0");
        Server("63|1|42|0|0|" + sum);
        SaveZezizavAzorovAgentWhitelistFile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        Server("63|1|42|0|1");
        SetReplacementObserver(nullptr);
        // The meddled bytes do go live, although the server announced the checksum of the original
        // ones; the report must follow the file.
        EXPECT_EQ(ReadFile(paths.live), c.inForce);
        EXPECT_EQ(desktop.back(), "WHITELIST_LOCAL_CHECKSUM|" + Sha(paths.live) + "|");
    }
}

TEST_F(ListHandlers, CreatedListReplacesTheLiveListOrIsDropped) {
    struct Case {
        const char* name;
        std::string staged;
        int walk;        // result of the walk on entry
        bool liveAfter;  // a live list remains
        int result;
    };
    const Case cases[] = {
        {"new list", "made|1\r\n", 1, true, 1},
        {"walk failed", "made|1\r\n", 0, true, 0},
        {"no executable found", "", 1, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.clear();
        WriteFile(paths.live, "old|1\r\n");
        // For the last case this makes an existing but empty staging file, which takes the live
        // list away.
        WriteFile(paths.staging, c.staged);
        int result = c.walk;
        ReplaceWhitelist(result);
        EXPECT_EQ(result, c.result);
        EXPECT_FALSE(fs::exists(paths.staging));
        EXPECT_EQ(fs::exists(paths.live), c.liveAfter);
        // The gtest macros are built so that this else pairs with the outer if. With a failed walk
        // the old list must remain; without a live list the desktop gets an empty checksum.
        if (c.liveAfter) EXPECT_EQ(ReadFile(paths.live), c.walk ? c.staged : "old|1\r\n");
        else EXPECT_EQ(desktop, std::vector<std::string>{"WHITELIST_LOCAL_CHECKSUM||"});
        // The ready flag is 1 even in the case that leaves no live list.
        EXPECT_EQ(g_WhiteListReady.load(), 1);
    }
}

}  // namespace
