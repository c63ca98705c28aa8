// Context creation from defaults, environment and switches; errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "messaging/qmb_internal.h"
#include "qmb.h"

namespace {

// Builds an argument vector that ItInitialize may edit. The entries of ptrs point into the strings
// held by storage, so a copied Args would still point at the strings of the one it was copied
// from.
struct Args {
    explicit Args(std::vector<std::string> a) : storage(std::move(a)) {
        // The pointers are taken once storage has its final size; adding a string later could move
        // the others and leave ptrs dangling.
        for (auto& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        argc = static_cast<int>(storage.size());
    }
    // Reads argc as the callee left it, so after ItInitialize this gives the arguments that were
    // not consumed, in their new order.
    std::vector<std::string> Remaining() const {
        std::vector<std::string> out;
        for (int i = 0; i < argc; ++i) out.emplace_back(ptrs[i]);
        return out;
    }
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
    int argc;
};

struct SwitchCase {
    const char* name;
    std::vector<std::string> argv;
    // A null host stands for the first 63 characters of longHost, which the table cannot spell as
    // a literal.
    const char* host;
    int port;
    const char* source;
    int hbTimeout;
    std::vector<std::string> remaining;
};

TEST(QmbContextTest, SwitchesAreTakenOutAndOthersStayInOrder) {
    const std::string longHost(70, 'h');
    // The port cases tell "ignored" from "zero": "70x9" is refused whole and does not become 70,
    // while a lone "+" after a valid 4000 gives 0, so it did replace the earlier value. The
    // time-out is read differently: "25x" gives 25, and "abc" gives 0 instead of the default 10.
    const SwitchCase cases[] = {
        {"bad port ignored", {"p", "-P", "70x9"}, "localhost", 0, "qmbnull", 10, {"p"}},
        {"lone sign is port 0", {"p", "-P", "4000", "-P", "+"}, "localhost", 0, "qmbnull", 10, {"p"}},
        {"attached value", {"p", "-Hmyhost"}, "myhost", 0, "qmbnull", 10, {"p"}},
        {"separate value", {"p", "-H", "myhost", "x"}, "myhost", 0, "qmbnull", 10, {"p", "x"}},
        {"unknown switch and plain argument stay",
         {"p", "-Z", "plain", "-Sabc", "-P", "4711"}, "localhost", 4711, "abc", 10, {"p", "-Z", "plain"}},
        {"last switch without value", {"p", "x", "-H"}, "", 0, "qmbnull", 10, {"p", "x"}},
        {"double dash stops", {"p", "--", "-Hx", "-P1"}, "localhost", 0, "qmbnull", 10, {"p", "--", "-Hx", "-P1"}},
        {"host cut to 63", {"p", "-H", longHost}, nullptr, 0, "qmbnull", 10, {"p"}},
        {"timeout leading digits", {"p", "-T", "25x"}, "localhost", 0, "qmbnull", 25, {"p"}},
        {"timeout without digits", {"p", "-Tabc"}, "localhost", 0, "qmbnull", 0, {"p"}},
        {"later switch wins", {"p", "-Sone", "-S", "two"}, "localhost", 0, "two", 10, {"p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Args a(c.argv);
        _ItContextStruct* ctx = nullptr;
        // Both the count and the pointer array are passed for editing in place. The check is fatal
        // because the lines below dereference ctx.
        ASSERT_EQ(ItInitialize(&ctx, &a.argc, a.ptrs.data()), 0);
        EXPECT_EQ(std::string(ctx->host), c.host ? c.host : longHost.substr(0, 63));
        EXPECT_EQ(ctx->port, c.port);
        EXPECT_STREQ(ctx->source, c.source);
        EXPECT_EQ(ctx->hbTimeout, c.hbTimeout);
        EXPECT_EQ(a.Remaining(), c.remaining);
        // The client name comes from the first argument, which stays in the list in each case.
        EXPECT_STREQ(ctx->clientName, "p");
    }
}

// Sets a variable for every field checked, then overrides two of them, host and owner, by switch.
// The remaining fields must keep their environment values.
TEST(QmbContextTest, EnvironmentAppliesAndSwitchesOverrideIt) {
    setenv("QMBSOURCE", "envsrc", 1);
    setenv("QMBMODE", "ops", 1);
    setenv("QMBPORT", "5100", 1);
    setenv("QMBHOST", "envhost", 1);
    setenv("QMBPVTHOST", "nrshost", 1);
    setenv("QMBOWNER", "envowner", 1);
    setenv("QMBNRSPORT", "17009", 1);
    // "-I" is not one of the library's switches, so it and its value must both survive for the
    // program's own parsing.
    Args a({"agent", "-H", "cmdhost", "-O", "cmdowner", "-I", "/opt/x"});
    _ItContextStruct* ctx = nullptr;
    ASSERT_EQ(ItInitialize(&ctx, &a.argc, a.ptrs.data()), 0);
    EXPECT_STREQ(ctx->source, "envsrc");
    EXPECT_STREQ(ctx->mode, "ops");
    EXPECT_EQ(ctx->port, 5100);
    // The chosen port and host are also published in globals, which must agree with the context
    // after switches have been applied.
    EXPECT_EQ(UserSpecifiedPort, 5100);
    EXPECT_STREQ(ctx->host, "cmdhost");
    EXPECT_STREQ(UserSpecifiedHost, "cmdhost");
    // The registry host has its own variable, and the "-H" switch does not touch it.
    EXPECT_STREQ(ctx->registryHost, "nrshost");
    EXPECT_STREQ(ctx->owner, "cmdowner");
    EXPECT_EQ(ctx->registryPort, 17009);
    EXPECT_EQ(a.Remaining(), (std::vector<std::string>{"agent", "-I", "/opt/x"}));

    // The value starts with digits on purpose: the result must be 0, neither 12 nor the 5100 of
    // the first context.
    setenv("QMBPORT", "12a", 1);
    Args b({"agent"});
    _ItContextStruct* other = nullptr;
    ASSERT_EQ(ItInitialize(&other, &b.argc, b.ptrs.data()), 0);
    EXPECT_NE(other, ctx);
    EXPECT_EQ(other->port, 0) << "an invalid QMBPORT is ignored";
    // The later tests of this binary see the defaults.
    for (const char* name : {"QMBSOURCE", "QMBMODE", "QMBPORT", "QMBHOST", "QMBPVTHOST", "QMBOWNER", "QMBNRSPORT"})
        unsetenv(name);
}

TEST(QmbContextTest, DefaultsAndLibraryCallbacks) {
    Args a({"prog"});
    _ItContextStruct* ctx = nullptr;
    ASSERT_EQ(ItInitialize(&ctx, &a.argc, a.ptrs.data()), 0);
    EXPECT_EQ(ctx->kind, 'c');
    EXPECT_STREQ(ctx->source, "qmbnull");
    EXPECT_STREQ(ctx->mode, "sim");
    EXPECT_STREQ(ctx->owner, "all");
    EXPECT_STREQ(ctx->registryHost, "localhost");
    EXPECT_EQ(ctx->registryPort, 7009);
    EXPECT_STREQ(ctx->connection, "disconnected");
    EXPECT_EQ(ctx->clientSocket, -1);
    // A context that never connected has no heartbeat interval to report, hence -1.
    EXPECT_EQ(ItHeartBeatDT(ctx), -1);
    // ItInitialize itself registers these handlers, with the packet type as user data. The size
    // check also catches a double registration, which would run the handler twice for one packet.
    for (int type : {QMBACCEPT, QMBDISCONNECT, QMBSUBSCRIBE, QMBUNSUBSCRIBE}) {
        ASSERT_EQ(ctx->callbacks[type].size(), 1u);
        EXPECT_EQ(ctx->callbacks[type][0].function, &ProcessIncomingPacketBody);
        EXPECT_EQ(ctx->callbacks[type][0].userData, type);
    }
    ASSERT_EQ(ctx->callbacks[QMBCOMPRESSED].size(), 1u);
    EXPECT_EQ(ctx->callbacks[QMBCOMPRESSED][0].function, &ProcessCompressedPacket);

    ASSERT_EQ(ItSetClientName(ctx, "ostrel"), 0);
    // A null version is accepted and reads back as an empty string, not as null.
    ASSERT_EQ(ItSetClientVersion(ctx, nullptr), 0);
    char* name = ItGetClientName(ctx);
    char* version = ItGetClientVersion(ctx);
    EXPECT_STREQ(name, "ostrel");
    EXPECT_STREQ(version, "");
    // The getters return heap strings that belong to the caller.
    free(name);
    free(version);
}

// Both spellings begin with "-H", so they must be recognised before the host switch would take
// "elp" or "ELP" as an attached host name.
TEST(QmbContextTest, HelpSwitchPrintsUsageAndFails) {
    for (const char* sw : {"-Help", "-HELP"}) {
        Args a({"prog", sw});
        _ItContextStruct* ctx = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ItInitialize(&ctx, &a.argc, a.ptrs.data()), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(_QMBerrno, _QMBECMDLINEHELP);
        EXPECT_STREQ(QMBErrorMessage, "ItInitialize - ItInitialize called with -? arg.");
        // Finding the text at index 0 with a search that starts at 0 makes this a prefix test; the
        // rest of the usage text is free to change.
        EXPECT_EQ(err.rfind("prog: client usage: prog [-HMNOPS]\n\tSwitch     Description", 0), 0u) << err;
        EXPECT_NE(err.find("Cmd line switches override environment variables.\n"), std::string::npos);
    }
}

TEST(QmbContextTest, MissingContextAndBadCallbackTypesSetErrors) {
    EXPECT_EQ(ItGetClientName(nullptr), nullptr);
    EXPECT_EQ(_QMBerrno, _QMBECONTEXT);
    EXPECT_STREQ(QMBErrorMessage, "ItGetClientName - Invalid context variable: NULL context.");
    // This query answers 0 for a null context, the same as for "not connected", whereas the
    // operations below return -1.
    EXPECT_EQ(ItGetConnectedToServerFlag(nullptr), 0);
    EXPECT_EQ(ItSetupSignals(nullptr), -1);
    EXPECT_EQ(ItDispatchEvent(nullptr), -1);
    EXPECT_EQ(_QMBerrno, _QMBECONTEXT);

    Args a({"prog"});
    _ItContextStruct* ctx = nullptr;
    ASSERT_EQ(ItInitialize(&ctx, &a.argc, a.ptrs.data()), 0);
    auto cb = [](_ItContextStruct*, void*, int) { return 0; };
    // 0 and 255 lie just outside the accepted types; 254, registered below, is the highest one
    // taken.
    for (int type : {0, 255, -1}) {
        EXPECT_EQ(ItAddCallback(ctx, type, cb, 0), -1);
        EXPECT_EQ(_QMBerrno, _QMBECALLBACKTYPE);
    }
    EXPECT_EQ(ItAddCallback(ctx, 254, cb, 0), 0);
    EXPECT_EQ(_QMBerrno, 0) << "a public operation clears the error state";

    EXPECT_EQ(ItDispatchEvent(ctx), -1);
    EXPECT_EQ(_QMBerrno, _QMBEINVALIDSOCKET);
    // Zero seconds and 10,000 microseconds: a 10 ms wait that ends normally with 0.
    timeval tv{0, 10000};
    EXPECT_EQ(ItNextEvent(ctx, &tv), 0) << "no connection: nothing to wait on";
    EXPECT_EQ(ItNextEvent(ctx, nullptr), -1) << "no connection and no time-out would wait forever";
    EXPECT_EQ(_QMBerrno, _QMBEINVALIDSOCKET);
}

// A message is composed as caller, " - ", the fixed text for the code, then ": " and the detail,
// then a full stop. With an empty detail the colon goes too, as the second call shows.
TEST(QmbContextTest, ErrorMessageComposition) {
    _ItSetError(_QMBEMUSTBEDISABLED, "Still enabled", "ItSubscribe");
    EXPECT_STREQ(QMBErrorMessage, "ItSubscribe - Client must be disabled: Still enabled.");
    _ItSetError(_QMBEWRITESOCK, "", "_ItWriteBuffer");
    EXPECT_STREQ(QMBErrorMessage, "_ItWriteBuffer - Write socket.");
    testing::internal::CaptureStderr();
    ItPrintErrorMessage();
    // The message is printed without a trailing newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "_ItWriteBuffer - Write socket.");
    _ItClearErrors();
    EXPECT_EQ(_QMBerrno, 0);
    EXPECT_STREQ(QMBErrorMessage, "");
}

}  // namespace
