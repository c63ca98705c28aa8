// The client against the stand-in registry and message server, each a real
// process on loopback with ephemeral ports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "peer_process.h"
#include "qmb.h"
#include "test_env.h"

namespace {

using kelvara_test::FromHex;
using kelvara_test::MessageServerPeer;
using kelvara_test::ToHex;
using Bytes = std::string;

// Low byte first: U16(0x0102) gives the bytes 02 01. U32 puts its low half first in the same way,
// so expected packets do not depend on the host's byte order.
Bytes U16(unsigned v) { return Bytes{char(v & 255), char((v >> 8) & 255)}; }
Bytes U32(uint32_t v) { return U16(v & 0xffff) + U16(v >> 16); }
Bytes Zeros(size_t n) { return Bytes(n, '\0'); }
// Padding before cutting gives 32 bytes for short and long names alike. A name of 32 or more
// characters would leave no closing zero, so the tests pass the text that ItSubscribe has already
// cut to 31.
Bytes Symbol(const Bytes& s) { return (s + Zeros(32)).substr(0, 32); }
Bytes Double(double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    return U32(uint32_t(v)) + U32(uint32_t(v >> 32));
}

// What the callbacks saw.
struct Delivery {
    // event is the published data. call is what was given at subscription, or the subscription's
    // number as four bytes when nothing was given.
    Bytes event;
    Bytes call;
};
// The callbacks are plain functions without a capture, so they report through this one global.
// Tests that count events reset it first, which also removes an onAccept hook left by an earlier
// test.
struct Events {
    std::vector<Delivery> messages;
    int accepts = 0;
    int cycles = 0;
    int disconnects = 0;
    int lastDisconnectType = 0;
    std::vector<std::string> order;
    std::function<void(_ItContextStruct*)> onAccept;
} g;

int OnMessage(_ItContextStruct*, void* data, int) {
    auto* m = static_cast<ItMessageEventStruct*>(data);
    // Copied by length, so zero bytes inside or at the end of the data are kept.
    g.messages.push_back({Bytes(reinterpret_cast<const char*>(m->event.buffer), m->event.length),
                          Bytes(reinterpret_cast<const char*>(m->call.buffer), m->call.length)});
    return 0;
}
int OnAccept(_ItContextStruct* c, void*, int) {
    ++g.accepts;
    // Runs on every accept, including the one after a reconnect, which lets a test renew its
    // subscriptions there.
    if (g.onAccept) g.onAccept(c);
    return 0;
}
int OnCycle(_ItContextStruct*, void*, int) {
    ++g.cycles;
    g.order.push_back("cycle");
    return 0;
}
int OnDisconnect(_ItContextStruct*, void* data, int) {
    ++g.disconnects;
    // data is null when a test runs the disconnect callbacks by hand.
    if (data) g.lastDisconnectType = static_cast<ItDisconnectEventStruct*>(data)->event_type;
    return 0;
}

struct Client {
    explicit Client(std::vector<std::string> args) {
        args.insert(args.begin(), "kvclient");
        for (auto& a : args) store.push_back(a);
        // argv points into the stored strings, so the pointers are taken after the last one is in
        // place. The closing null is not counted in argc.
        for (auto& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        int argc = int(store.size());
        EXPECT_EQ(ItInitialize(&ctx, &argc, argv.data()), 0);
        ItSetupSignals(ctx);
        ItAddCallback(ctx, QMBMESSAGE, OnMessage, 0);
        ItAddCallback(ctx, QMBACCEPT, OnAccept, 0);
        ItAddCallback(ctx, QMBCYCLE, OnCycle, 0);
        ItAddCallback(ctx, QMBDISCONNECT, OnDisconnect, 0);
    }
    ~Client() { ItReinitialize(ctx); }

    // Runs the event loop until done() holds or the time-out passes.
    bool Pump(const std::function<bool()>& done, int timeoutMs = 15000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            timeval tv{0, 50000};
            // A failed dispatch ends the loop, but the condition is asked once more because that
            // same dispatch may have fulfilled it.
            if (ItNextEvent(ctx, &tv) > 0 && ItDispatchEvent(ctx) < 0) return done();
        }
        return true;
    }
    // A zero from ItConnectServer does not yet mean accepted: the flag turns 1 when the server's
    // answer is dispatched, hence the pump. A refused client would wait out the full time here and
    // return false.
    bool Connect() {
        if (ItConnectServer(ctx) != 0) {
            ADD_FAILURE() << QMBErrorMessage;
            return false;
        }
        return Pump([&] { return ItGetConnectedToServerFlag(ctx) == 1; });
    }

    // Owns the characters that argv points to, so it has to live as long as the client. A deque
    // does not move its elements when it grows at the end.
    std::deque<std::string> store;
    std::vector<char*> argv;
    _ItContextStruct* ctx = nullptr;
};

// Names the server itself, so these clients connect without a registry.
std::vector<std::string> Direct(const MessageServerPeer& peer) {
    return {"-H", "127.0.0.1", "-P", std::to_string(peer.ServerPort())};
}

// The topics are taken by value because ItSubscribe needs writable text and may shorten it.
// Enabling comes last, since an enabled client is refused further subscriptions.
void Subscribe(_ItContextStruct* c, std::vector<std::string> topics) {
    for (auto& t : topics) ASSERT_EQ(ItSubscribe(c, t.data(), nullptr, 0, 0), 0) << QMBErrorMessage;
    ASSERT_EQ(ItEnableSymbols(c), 0) << QMBErrorMessage;
}

TEST(QmbPeerTest, RegistryLookupFindsTheServerAndConnects) {
    struct Case {
        const char* name;
        bool split;    // the reply in two pieces (100 + 56 bytes)
        bool nrsHost;  // registry host only from the obsolete NRSHOST
    };
    for (Case c : {Case{"whole reply", false, false}, Case{"split reply", true, false},
                   Case{"NRSHOST", false, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--registry-port", "0", "--owner", "abcdefghijklmno", "--source", "kvsrc"};
        if (c.split) args.insert(args.end(), {"--registry-split", "100"});
        MessageServerPeer peer(args);
        // The registry's port is known only once the peer runs, and the client has to find it in
        // the environment.
        setenv("QMBNRSPORT", std::to_string(peer.RegistryPort()).c_str(), 1);
        unsetenv("QMBPVTHOST");
        // Set in all three cases, so the missing warning in the first two shows that a host given
        // with -N is preferred.
        setenv("NRSHOST", "127.0.0.1", 1);
        // The 19-character owner must reach the registry cut to 15, "abcdefghijklmno", which is
        // the name the peer was started with.
        Client client({"-O", "abcdefghijklmnopqrs", "-S", "kvsrc", "-N", c.nrsHost ? "" : "127.0.0.1"});
        testing::internal::CaptureStderr();
        bool connected = client.Connect();
        // The capture is ended before the assertion, so a failed connect does not leave stderr
        // redirected.
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(connected);
        EXPECT_EQ(err.find("***WARNING: Use environment variable QMBPVTHOST; NRSHOST is obsolete.***") !=
                      std::string::npos,
                  c.nrsHost);
        EXPECT_STREQ(client.ctx->host, "127.0.0.1") << "the registry's host, whatever host the reply named";
        EXPECT_EQ(client.ctx->port, peer.ServerPort());
        EXPECT_STREQ(client.ctx->connection, "connected");
        // One query is expected even for the split reply: the client must wait for the remaining
        // 56 bytes rather than ask again.
        EXPECT_EQ(peer.Command("queries"), "ok 1 abcdefghijklmno|kvsrc|sim|1");
    }
}

TEST(QmbPeerTest, RegistryFailuresAreReported) {
    MessageServerPeer peer({"--registry-port", "0"});
    setenv("QMBNRSPORT", std::to_string(peer.RegistryPort()).c_str(), 1);
    {
        Client client({"-N", "127.0.0.1", "-M", "ops"});
        EXPECT_EQ(ItConnectServer(client.ctx), -1);
        // This code means the registry answered but knew no match; an unreachable registry gives
        // _QMBENRSERROR below. The message also shows the values used for options that were not
        // given.
        EXPECT_EQ(_QMBerrno, _QMBENRSNOMATCH);
        EXPECT_STREQ(QMBErrorMessage, "ItConnectServer - Cannot locate server: source=qmbnull, owner=all, mode=ops.");
        EXPECT_STREQ(client.ctx->host, "Unknown");
    }
    {
        // Nobody listens on the port of a closed server.
        Client client({"-N", "127.0.0.1"});
        setenv("QMBNRSPORT", "1", 1);
        // The context already exists and holds the earlier port, so changing the environment alone
        // might not reach it.
        client.ctx->registryPort = 1;
        EXPECT_EQ(ItConnectServer(client.ctx), -1);
        EXPECT_EQ(_QMBerrno, _QMBENRSERROR);
    }
}

TEST(QmbPeerTest, DirectConnectAndTheAcceptFlag) {
    for (bool reject : {false, true}) {
        SCOPED_TRACE(reject ? "refused" : "accepted");
        g = Events{};
        MessageServerPeer peer(reject ? std::vector<std::string>{"--reject"} : std::vector<std::string>{});
        Client client(Direct(peer));
        ASSERT_EQ(ItConnectServer(client.ctx), 0) << QMBErrorMessage;
        // The first connection has not been accepted yet at this point, and a second attempt is
        // already refused.
        EXPECT_EQ(ItConnectServer(client.ctx), -1);
        EXPECT_EQ(_QMBerrno, _QMBECONNECTED);
        // The accept callback runs for a refusal too, so the flag and the connection text are what
        // tell the cases apart.
        ASSERT_TRUE(client.Pump([] { return g.accepts == 1; }));
        EXPECT_EQ(ItGetConnectedToServerFlag(client.ctx), reject ? 0 : 1);
        EXPECT_STREQ(client.ctx->connection, reject ? "disconnected" : "connected");
        EXPECT_EQ(peer.Command("connections"), "ok 1 1");
    }
}

TEST(QmbPeerTest, ConnectSubscribeEnableAndPublishBytes) {
    MessageServerPeer peer;
    Client client(Direct(peer));
    ASSERT_TRUE(client.Connect());
    char alpha[] = "alpha";
    char longName[] = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 characters
    char gamma[] = "gamma";
    ASSERT_EQ(ItSubscribe(client.ctx, alpha, nullptr, 0, 0), 0);
    ASSERT_EQ(ItSubscribe(client.ctx, longName, nullptr, 0, 0), 0);
    EXPECT_EQ(strlen(longName), 31u) << "the caller's text is cut with the symbol";
    // Own call data replaces the default: the packet carries 5, the length 2 and "XY". The
    // subscription still uses up number 2, so the next one is number 3.
    ASSERT_EQ(ItSubscribe(client.ctx, gamma, "XY", 2, 5), 0);
    EXPECT_EQ(peer.Command("count 23"), "ok 0") << "subscriptions wait for the next flush";
    // Three subscriptions are already buffered; numbers 3 to 49 add 47 and reach 50.
    for (int i = 3; i < 50; ++i) {
        std::string name = "s" + std::to_string(i);
        ASSERT_EQ(ItSubscribe(client.ctx, name.data(), nullptr, 0, 0), 0);
    }
    EXPECT_EQ(peer.Command("wait 23 50 10"), "ok 50") << "the 50th subscription flushes";
    ASSERT_EQ(ItEnableSymbols(client.ctx), 0);
    char pub[] = "pubsym";
    ASSERT_EQ(ItPublishByType(client.ctx, pub, 0, 3), 0);
    // The length 6 includes the closing zero of "hello", and the packet must carry it.
    ASSERT_EQ(ItPublishMessage(client.ctx, pub, "hello", 6, -999.999), 0);
    // The message is sent last on the one connection, so once it has arrived the earlier packets
    // have too and can be read below.
    EXPECT_EQ(peer.Command("wait 12 1 10"), "ok 1");

    auto connect = peer.CapturedPackets(QMBCONNECT);
    ASSERT_EQ(connect.size(), 1u);
    // The name field is 64 bytes, 8 for "kvclient" and 56 zeros. Another 63 zeros and one final
    // byte bring the body to 128.
    EXPECT_EQ(connect[0].body, (Bytes("kvclient") + Zeros(56)) + Zeros(63) + "\xE2");
    auto subs = peer.CapturedPackets(QMBSUBSCRIBE);
    ASSERT_EQ(subs.size(), 50u);
    // Without call data the client sends the subscription's own number as four bytes, here 49 for
    // the 50th. The server returns it with each message, which tells the callback which
    // subscription matched.
    EXPECT_EQ(subs[49].body, Symbol("s49") + U32(0) + U32(4) + U32(49));
    EXPECT_EQ(subs[0].body, Symbol("alpha") + U32(0) + U32(4) + U32(0));
    EXPECT_EQ(subs[1].body, Symbol(Bytes(longName)) + U32(0) + U32(4) + U32(1));
    EXPECT_EQ(subs[2].body, Symbol("gamma") + U32(5) + U32(2) + "XY");
    auto enable = peer.CapturedPackets(QMBENABLE);
    ASSERT_EQ(enable.size(), 1u);
    EXPECT_EQ(enable[0].body, "\x01");
    auto publish = peer.CapturedPackets(QMBPUBLISH);
    ASSERT_EQ(publish.size(), 1u);
    EXPECT_EQ(publish[0].body, Symbol("pubsym") + U32(0) + U16(3));
    auto message = peer.CapturedPackets(QMBMESSAGEP);
    ASSERT_EQ(message.size(), 1u);
    EXPECT_EQ(message[0].body, Symbol("pubsym") + Double(-999.999) + U32(6) + Bytes("hello", 6));

    // Subscribing while enabled fails and sends nothing.
    char late[] = "late";
    EXPECT_EQ(ItSubscribe(client.ctx, late, nullptr, 0, 0), -1);
    EXPECT_EQ(_QMBerrno, _QMBEMUSTBEDISABLED);
    EXPECT_STREQ(QMBErrorMessage, "ItSubscribe - Client must be disabled: Still enabled.");
    // This later packet acts as a marker: once it has arrived, a subscription sent before it would
    // have been counted as well.
    ItPublishMessage(client.ctx, pub, "x", 1, 0);
    EXPECT_EQ(peer.Command("wait 12 2 10"), "ok 2");
    EXPECT_EQ(peer.Command("count 23"), "ok 50");
}

TEST(QmbPeerTest, PublishedMessagesComeBackThroughCallbacksWithTheirSubscript) {
    g = Events{};
    MessageServerPeer peer;
    Client client(Direct(peer));
    ASSERT_TRUE(client.Connect());
    Subscribe(client.ctx, {"news", "other"});
    // Without this wait the server could publish before the client is enabled, and the expected
    // count of one receiver would not be certain.
    ASSERT_EQ(peer.Command("wait_enabled 1 10"), "ok");

    ASSERT_EQ(peer.Command("publish other " + ToHex("from server")), "ok 1");
    ASSERT_TRUE(client.Pump([] { return g.messages.size() == 1; }));
    EXPECT_EQ(g.messages[0].event, "from server");
    // "other" was subscribed second, so its number is 1.
    EXPECT_EQ(g.messages[0].call, U32(1));

    // Published by the client, routed by the server back to its subscriber.
    char news[] = "news";
    Bytes data = "message text";
    data.push_back('\0');
    ASSERT_EQ(ItPublishMessage(client.ctx, news, data.data(), int(data.size()), 1.5), 0);
    ASSERT_TRUE(client.Pump([] { return g.messages.size() == 2; }));
    EXPECT_EQ(g.messages[1].event, data);
    EXPECT_EQ(g.messages[1].call, U32(0));
}

TEST(QmbPeerTest, EveryCycleIsAnsweredWithAHeartbeat) {
    g = Events{};
    // Interval 0 leaves the cycles to the "cycle" command, which the exact counts below rely on.
    MessageServerPeer peer({"--cycle-interval", "0"});
    Client client(Direct(peer));
    ASSERT_EQ(ItAddHeartBeat(client.ctx, 1), 0);
    ASSERT_TRUE(client.Connect());
    // -1 means that no cycle has been seen yet, not that time has passed.
    EXPECT_EQ(ItHeartBeatDT(client.ctx), -1);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(peer.Command("cycle"), "ok 1");
        ASSERT_TRUE(client.Pump([&] { return g.cycles == i; }));
        // No client call comes between the pump and this wait, so the heartbeat must have left
        // during the dispatch itself.
        EXPECT_EQ(peer.Command("wait 10 " + std::to_string(i) + " 10"), "ok " + std::to_string(i));
        EXPECT_GE(ItHeartBeatDT(client.ctx), 0);
    }
    for (auto& hb : peer.CapturedPackets(QMBHEARTBEAT)) EXPECT_EQ(hb.body, "");
}

TEST(QmbPeerTest, SilentServerIsNoticedAndTheClientReceivesAfterReconnecting) {
    g = Events{};
    MessageServerPeer peer({"--cycle-interval", "0.2"});
    Client client(Direct(peer));
    ItAddHeartBeat(client.ctx, 1);
    // Subscriptions belong to a connection, so they are made on accept and thus again after the
    // reconnect.
    g.onAccept = [](_ItContextStruct* c) { Subscribe(c, {"t0", "t1"}); };
    ASSERT_TRUE(client.Connect());
    // One cycle must come first: until then ItHeartBeatDT gives -1, which could never exceed the
    // limit below.
    ASSERT_TRUE(client.Pump([] { return g.cycles >= 1; }));

    ASSERT_EQ(peer.Command("silence on"), "ok");
    // The program's loop: a turn without input checks the heartbeat.
    constexpr int kLimit = 1;
    bool reconnected = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reconnected && std::chrono::steady_clock::now() < end) {
        timeval tv{0, 250000};
        int r = ItNextEvent(client.ctx, &tv);
        // The silent connection stays open, so no read error reports it. The sole sign is a turn
        // without input while the time since the last cycle passes the limit.
        if (r > 0) {
            ItDispatchEvent(client.ctx);
        } else if (r == 0 && ItHeartBeatDT(client.ctx) > kLimit) {
            // Reinitializing does not run the disconnect callbacks, as the count of 1 below shows,
            // so the program calls them itself.
            ASSERT_EQ(ItCallCallbacks(client.ctx, QMBDISCONNECT, nullptr), 0);
            // This must come before the new connect, which would otherwise fail as already
            // connected. The registered callbacks survive it: the second accept is counted without
            // adding them again.
            ASSERT_EQ(ItReinitialize(client.ctx), 0);
            EXPECT_EQ(ItHeartBeatDT(client.ctx), -1);
            ASSERT_EQ(ItConnectServer(client.ctx), 0) << QMBErrorMessage;
            reconnected = true;
        }
    }
    ASSERT_TRUE(reconnected);
    EXPECT_EQ(g.disconnects, 1);
    ASSERT_TRUE(client.Pump([] { return g.accepts == 2; }));
    ASSERT_EQ(peer.Command("wait 7 2 10"), "ok 2") << "enabled again";
    EXPECT_EQ(peer.Command("wait_connections 2 1 10"), "ok") << "the silent connection was closed";

    ASSERT_EQ(peer.Command("publish t1 " + ToHex("after reconnect")), "ok 1");
    ASSERT_TRUE(client.Pump([] { return !g.messages.empty(); }));
    EXPECT_EQ(g.messages[0].event, "after reconnect");
    EXPECT_EQ(g.messages[0].call, U32(1)) << "subscription numbers restart with the connection";
    ASSERT_TRUE(client.Pump([] { return g.cycles >= 2; })) << "cycles resume on the new connection";
}

TEST(QmbPeerTest, LargeOutputArrivesCompressedAndExpandsToTheSamePackets) {
    MessageServerPeer peer;
    Client client(Direct(peer));
    ASSERT_TRUE(client.Connect());
    // Repeats one line and cuts it to exactly n bytes, so the content compresses well and the
    // length alone decides the case.
    auto text = [](size_t n) {
        Bytes s;
        while (s.size() < n) s += "list line|0123456789ABCDEF|1024|2024-01-01\r\n";
        return s.substr(0, n);
    };
    struct Case {
        size_t length;
        bool compressed;
    };
    char topic[] = "upload";
    int expectedCompressed = 0;
    // The body has 44 bytes before the data: 32 for the symbol, 8 for the double and 4 for the
    // length. So 4044 bytes make 4088 and go out plain, while 4045 make 4089 and are compressed.
    // The closing 10-byte case shows that the choice is made anew for each packet.
    for (Case c : {Case{4044, false}, Case{4045, true}, Case{100000, true}, Case{10, false}}) {
        SCOPED_TRACE(c.length);
        // Empties the peer's record, so the wait and the capture below see this case's packet
        // alone.
        ASSERT_EQ(peer.Command("clear"), "ok");
        Bytes data = text(c.length);
        ASSERT_EQ(ItPublishMessage(client.ctx, topic, data.data(), int(data.size()), 2.0), 0);
        ASSERT_EQ(peer.Command("wait 12 1 10"), "ok 1");
        auto got = peer.CapturedPackets(QMBMESSAGEP);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].compressed, c.compressed);
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print 100000 bytes.
        EXPECT_TRUE(got[0].body == Symbol("upload") + Double(2.0) + U32(uint32_t(c.length)) + data);
        expectedCompressed += c.compressed;
    }
    // ItGetStats takes no context, so the comparison needs its counter to be zero when the test
    // starts. Two of the four cases are compressed.
    EXPECT_EQ(int(ItGetStats().compressedSent), expectedCompressed);
}

TEST(QmbPeerTest, DamagedCompressedPacketDrawsOneRefreshAndAGoodOneIsDelivered) {
    g = Events{};
    MessageServerPeer peer;
    Client client(Direct(peer));
    ASSERT_TRUE(client.Connect());
    Subscribe(client.ctx, {"news"});
    ASSERT_EQ(peer.Command("wait_enabled 1 10"), "ok");

    ASSERT_EQ(peer.Command("publish news " + ToHex("spoiled") + " damaged"), "ok 1");
    // The damaged packet reaches no callback, so the refresh counter is the sign that the client
    // has dealt with it.
    ASSERT_TRUE(client.Pump([&] { return ItGetStats().refreshesSent == 1; }));
    EXPECT_EQ(peer.Command("wait 15 1 10"), "ok 1");
    EXPECT_TRUE(g.messages.empty());

    ASSERT_EQ(peer.Command("publish news " + ToHex("packed") + " compressed"), "ok 1");
    ASSERT_TRUE(client.Pump([] { return g.messages.size() == 1; }));
    EXPECT_EQ(g.messages[0].event, "packed");
    // The damaged packet is not counted as received; the good one alone makes 1.
    EXPECT_EQ(ItGetStats().compressedReceived, 1u);
    EXPECT_EQ(peer.Command("count 15"), "ok 1");
    auto refresh = peer.CapturedPackets(QMBREFRESH);
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].body, "");
}

TEST(QmbPeerTest, ACallbackThatReconnectsLeavesTheOldConnectionsPacketsBehind) {
    g = Events{};
    MessageServerPeer peer;
    Client client(Direct(peer));
    // The same topic twice gives subscriptions 0 and 1, so one publish sends two copies.
    g.onAccept = [](_ItContextStruct* c) { Subscribe(c, {"dup", "dup"}); };
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(peer.Command("wait_enabled 1 10"), "ok");
    // The callback below must be a lambda without captures to become a function pointer; a static
    // variable can be used in it all the same.
    static _ItContextStruct* ctx = client.ctx;
    // Added beside OnMessage, not in its place. It relies on running after it, so that the first
    // message is already stored when the size is tested.
    ItAddCallback(client.ctx, QMBMESSAGE, [](_ItContextStruct*, void*, int) {
        // True for the first message alone. Later ones find a larger count and do not reconnect
        // again.
        if (g.messages.size() == 1) {
            ItReinitialize(ctx);
            EXPECT_EQ(ItConnectServer(ctx), 0);
        }
        return 0;
    }, 0);
    // Both subscriptions' copies leave the server in one write.
    ASSERT_EQ(peer.Command("publish dup " + ToHex("first")), "ok 2");
    // The second copy may already have been read into the client when the callback reconnects. It
    // must be dropped, or it would show up as a message of the new connection.
    ASSERT_TRUE(client.Pump([] { return g.accepts == 2; }));
    ASSERT_EQ(peer.Command("wait 7 2 10"), "ok 2") << "enabled again";
    ASSERT_EQ(peer.Command("wait_connections 2 1 10"), "ok");
    ASSERT_EQ(g.messages.size(), 1u) << "the second copy belonged to the closed connection";
    ASSERT_EQ(peer.Command("publish dup " + ToHex("second")), "ok 2");
    ASSERT_TRUE(client.Pump([] { return g.messages.size() >= 2; }));
    EXPECT_EQ(g.messages[1].event, "second");
    EXPECT_EQ(g.messages[1].call, U32(0));
}

TEST(QmbPeerTest, ServerClosingTheConnectionRunsTheDisconnectCallbacks) {
    g = Events{};
    MessageServerPeer peer;
    Client client(Direct(peer));
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(peer.Command("drop"), "ok 1");
    int rc = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Pump would hide the return value of ItDispatchEvent, so this loop keeps it and stops at the
    // first one that is not zero.
    while (rc == 0 && std::chrono::steady_clock::now() < end) {
        timeval tv{0, 50000};
        if (ItNextEvent(client.ctx, &tv) > 0) rc = ItDispatchEvent(client.ctx);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(_QMBerrno, _QMBEREADSOCK);
    EXPECT_EQ(g.disconnects, 1);
    // The type is stored only when data is present, so this also shows that the library passes an
    // event here, unlike the call by hand with null.
    EXPECT_EQ(g.lastDisconnectType, QMBDISCONNECT);
}

}  // namespace
