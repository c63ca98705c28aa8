/*
 * Keeps the agent connected to the messaging server and turns the toolkit's events into calls on
 * the one ServerLink. Initialize creates the context and registers the callbacks, SetIdentity
 * derives the topic names, and Connect sends the request; after that NextEvent and DispatchEvent
 * drive everything. An accept event subscribes, asks for the publications and sends the
 * registration. Control texts are deciphered and handed to the dispatcher, while patch and
 * whitelist data go to hooks. A disconnect, real or forced by HeartbeatCheck, resets the context
 * and connects again, and the next accept event repeats the setup.
 */
#include "clients/dorvagent_nonservice_consumer/server/server_link.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"
#include "clients/dorvagent_nonservice_consumer/server/server_message.h"
#include "platform/clock.h"
#include "support/encode.h"

namespace kelvara::agent {

namespace {

// The cipher text of one control message: two digits a clear byte and the NUL.
constexpr std::size_t kMaxCipherPacket = kMaxReceivedClearText * 2 + 2;

// The toolkit callbacks below are plain functions without an object, so they act on the
// process-wide link, whichever ServerLink registered them.
ServerLink& L() { return Link(); }

// The packet's symbol is a fixed-size field that may fill its whole width without a NUL, so the
// read is bounded by that size.
std::string Symbol(const char* raw, std::size_t size) { return std::string(raw, strnlen(raw, size)); }

int accept_cb(_ItContextStruct*, void*, int) {
    L().OnAccept();
    return 0;
}
int subscribe_cb(_ItContextStruct*, void* data, int) {
    const auto* p = static_cast<const ItSubscribePacketStruct*>(data);
    L().OnSubscribeDenied(p ? Symbol(p->symbol, sizeof p->symbol).c_str() : "");
    return 0;
}
int publish_cb(_ItContextStruct*, void* data, int) {
    const auto* p = static_cast<const ItPublishPacketStruct*>(data);
    L().OnPublishDenied(p ? Symbol(p->symbol, sizeof p->symbol).c_str() : "");
    return 0;
}
// A rejected message, unlike a denied publication, is only logged; the topic's pubAccepted flag
// stays as it is.
int publish_message_cb(_ItContextStruct*, void* data, int) {
    const auto* p = static_cast<const ItMessagePublishStruct*>(data);
    AgentLog("publish_message_cb", "The server rejected publishing a message comp for " +
                                       (p ? Symbol(p->symbol, sizeof p->symbol) : std::string()));
    return 0;
}
int publish_value_cb(_ItContextStruct*, void* data, int) {
    const auto* p = static_cast<const ItValuePublishStruct*>(data);
    AgentLog("publish_value_cb", "The server rejected publishing a value comp for " +
                                     (p ? Symbol(p->symbol, sizeof p->symbol) : std::string()));
    return 0;
}
int cycle_cb(_ItContextStruct*, void*, int) {
    AgentLog("cycle_cb", "cycle_cb");
    return 0;
}
int disconnect_cb(_ItContextStruct*, void*, int) {
    L().OnDisconnect();
    return 0;
}
int new_message_cb(_ItContextStruct*, void* data, int) {
    L().OnMessage(static_cast<const ItMessageEventStruct*>(data));
    return 0;
}
int new_value_cb(_ItContextStruct*, void* data, int) {
    const auto* v = static_cast<const ItValueEventStruct*>(data);
    AgentLog("new_value_cb", "The new value is: " + std::to_string(v ? static_cast<int>(v->value) : 0));
    return 0;
}

// Without a hook the answer is 0, which the callers take as "go on"; only 1 ends the agent.
int CheckTermination(const ServerLinkHooks& h) { return h.checkForTermination ? h.checkForTermination() : 0; }

std::string LastError() {
    return QMBErrorMessage;
}

// The messaging client's last error as one line for whoever started the
// agent (the service host's error capture file): without the client's
// routine name before it, with a line end.
void PrintLastError() {
    std::string text = LastError();
    const std::string routine = std::string(_QMBErrorRoutine) + " - ";
    // rfind at position 0 is a prefix test: with the routine "ItConnectServer", the text
    // "ItConnectServer - refused" becomes "refused". An empty routine name is skipped, since the
    // prefix would then be just " - ".
    if (_QMBErrorRoutine[0] != '\0' && text.rfind(routine, 0) == 0) text.erase(0, routine.size());
    std::fprintf(stderr, "ostrel: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

// Node 42 subscribes to "42dorvAgentPub" and publishes control messages on "42dorvAgentSub". The
// positions in sub must match the SubTopic values, because OnMessage uses one index for both.
NodeTopics MakeNodeTopics(std::uint32_t node) {
    NodeTopics t;
    t.node = node;
    const std::string n = std::to_string(node);
    t.sub[0] = n + "dorvAgentPub";
    t.sub[1] = n + "PctCompletePub";
    t.sub[2] = n + "dorvPatch";
    t.sub[3] = n + "dorvWhitelist";
    t.pub[static_cast<int>(PubTopic::Control)] = n + "dorvAgentSub";
    t.pub[static_cast<int>(PubTopic::Checksum)] = n + "dorvChecksum";
    t.pub[static_cast<int>(PubTopic::PctComplete)] = n + "PctCompleteSub";
    t.pub[static_cast<int>(PubTopic::StagedPatch)] = n + "dorvStagedPatch";
    // The one topic without the node number: every node registers on the same name.
    t.pub[static_cast<int>(PubTopic::Register)] = "0dorvAgentSub";
    t.pub[static_cast<int>(PubTopic::StagedWhitelist)] = n + "dorvStagedWhitelist";
    // A publication counts as accepted until its request fails or the server denies it.
    for (bool& a : t.pubAccepted) a = true;
    return t;
}

// Nine fields separated by "|", starting with message type 1 (INITIALIZE_AGENT) and the time; the
// receiver can tell them apart by position only, so the order must stay.
std::string RegistrationMessage(const NodeIdentity& id, long now) {
    return "1|" + std::to_string(now) + "|" + id.ipAddress + "|" + id.macAddress + "|" + std::to_string(kAgentVersion) +
           "|" + id.hostName + "|" + id.diskSerial + "|" + id.boardSerial + "|" + id.biosSerial;
}

ServerLink& Link() {
    static ServerLink link;
    return link;
}

bool ServerLink::Initialize(std::vector<std::string>& args) {
    // The toolkit gets pointers into argStore_, so the strings are copied into the object first
    // and must not change while argv_ is in use. The closing nullptr is not counted: two arguments
    // give argc 2 and three entries.
    argStore_ = args;
    argv_.clear();
    for (std::string& a : argStore_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    int argc = static_cast<int>(argStore_.size());
    if (ItInitialize(&context_, &argc, argv_.data()) != 0) {
        AgentLog("main", "Initialization of QMB toolkit failed.", QPX_LOG_ERROR);
        PrintLastError();
        return false;
    }
    ItSetClientName(context_, "dorvagent");
    ItSetClientVersion(context_, "1");
    // The callbacks need the context and must be in place before Connect, so that the accept event
    // finds its handler.
    ItAddCallback(context_, QMBVALUE, new_value_cb, 0);
    ItAddCallback(context_, QMBMESSAGE, new_message_cb, 0);
    ItAddCallback(context_, QMBSUBSCRIBE, subscribe_cb, 0);
    ItAddCallback(context_, QMBCYCLE, cycle_cb, 0);
    ItAddCallback(context_, QMBPUBLISH, publish_cb, 0);
    ItAddCallback(context_, QMBMESSAGEP, publish_message_cb, 0);
    ItAddCallback(context_, QMBVALUEP, publish_value_cb, 0);
    ItAddCallback(context_, QMBACCEPT, accept_cb, 0);
    ItAddCallback(context_, QMBDISCONNECT, disconnect_cb, 0);
    ItAddHeartBeat(context_, 1);
    // The sink keeps this pointer, so the link must live as long as anything publishes; the static
    // object in Link() does.
    SetPublishSink([this](PubTopic t, const void* d, std::size_t n) { return Publish(t, d, n); });
    return true;
}

// Must run before the accept event, which uses both the topics and the identity. A later call sets
// all pubAccepted flags back to true but subscribes to nothing by itself.
void ServerLink::SetIdentity(const NodeIdentity& id) {
    identity_ = id;
    topics_ = MakeNodeTopics(NodeNumber(id.macAddress));
    AgentLog("main", "The connecting IP Address is: [" + id.ipAddress + "]", QPX_LOG_INFO);
    AgentLog("main", "The connecting MAC Address is: [" + id.macAddress + "]", QPX_LOG_INFO);
}

// True means only that the request went out; subscriptions and registration wait for OnAccept.
bool ServerLink::Connect() {
    if (ItConnectServer(context_) != 0) {
        AgentLog("main", "Error sending a connection request to the QMB server.", QPX_LOG_ERROR);
        PrintLastError();
        // Once per start: the agent's first connection; the reconnections
        // of a run only retry.
        AgentLog("main", LastError(), QPX_LOG_ERROR);
        return false;
    }
    return true;
}

// False before Initialize has created a context, and while the client socket is negative.
bool ServerLink::Connected() const { return context_ && context_->clientSocket >= 0; }

int ServerLink::NextEvent(long microseconds) { return NextEvent(microseconds, -1, nullptr); }

int ServerLink::NextEvent(long microseconds, int wakeFd, bool* woken) {
    // Split into whole seconds and the rest: 2500000 microseconds become 2 s and 500000 us.
    timeval tv{microseconds / 1000000, microseconds % 1000000};
    return ItNextEventOrWake(context_, &tv, wakeFd, woken);
}

// The callbacks started here run with the publish lock held, including the message handlers and
// the waits in OnDisconnect, so other threads that need the lock wait that long too.
int ServerLink::DispatchEvent() {
    int rc = 0;
    WithPublishLock([&] { rc = ItDispatchEvent(context_); });
    return rc;
}

void ServerLink::HeartbeatCheck() {
    const int dt = ItHeartBeatDT(context_);
    // The limit itself is still allowed: with a limit of 30 seconds, 30 passes and 31 disconnects.
    if (dt > timings_.heartbeatLimitSeconds) {
        AgentLog("main", " disconnecting due to heartbeat. " + std::to_string(dt) + " exceeds " +
                             std::to_string(timings_.heartbeatLimitSeconds),
                 QPX_LOG_ERROR);
        // Calling the disconnect callbacks sends a silent server down the same path as a lost
        // connection, under the same lock as DispatchEvent.
        WithPublishLock([&] { ItCallCallbacks(context_, QMBDISCONNECT, nullptr); });
    }
}

bool ServerLink::Publish(PubTopic topic, const void* data, std::size_t length) {
    char symbol[33] = {};
    const std::string& name = topics_.pub[static_cast<int>(topic)];
    // At most 32 characters are copied into the zeroed array, so the last byte stays NUL; a longer
    // topic name is cut.
    std::strncpy(symbol, name.c_str(), sizeof symbol - 1);
    // The length is compared as size_t before the cast to int below, so a huge value cannot turn
    // negative and slip through.
    if (!context_ || length > static_cast<std::size_t>(IT_MAX_BODY)) return false;
    return ItPublishMessage(context_, symbol, data, static_cast<int>(length), kTimeTag) == 0;
}

// Can return, when no hook is set or the hook itself returns. Callers therefore return right after
// it.
void ServerLink::Exit(int code) {
    if (hooks_.exitAgent) hooks_.exitAgent(code);
}

// Also runs after a reconnection, since OnDisconnect only sends the connection request.
// Subscribing comes first, then enabling the symbols, then the publications, and the registration
// last.
void ServerLink::OnAccept() {
    for (const std::string& topic : topics_.sub) {
        AgentLog("accept_cb", "Subscribing to " + topic);
        // The toolkit takes a mutable char pointer, so it gets a copy and the stored topic name
        // stays untouched.
        std::string name = topic;
        if (ItSubscribe(context_, name.data(), nullptr, 0, 0) != 0) {
            AgentLog("accept_cb", "Request to subscribe to " + topic + " failed.");
            ItPrintErrorMessage();
            Exit(0);
            return;
        }
    }
    if (ItEnableSymbols(context_) != 0) {
        AgentLog("accept_cb", "Enable failed for g_Context.");
        ItPrintErrorMessage();
        Exit(0);
        return;
    }
    AgentLog("accept_cb", "Publishing...");
    for (int i = 0; i < kPubTopicCount; ++i) {
        std::string name = topics_.pub[i];
        AgentLog("accept_cb", "Requested to publish " + name);
        if (ItPublishByType(context_, name.data(), 0, 3) != 0) {
            AgentLog("accept_cb", "Publication request of " + name + " failed.");
            // Unlike a failed subscription this does not end the agent, but the method stops here:
            // the remaining topics are not requested and no registration is sent.
            topics_.pubAccepted[i] = false;
            return;
        }
    }
    // The same registration goes out twice, first on the topic shared by all nodes and then on the
    // node's own. Each text takes its time stamp before the pause, so it is at least that much
    // older than its sending.
    for (PubTopic topic : {PubTopic::Register, PubTopic::Control}) {
        const std::string text = RegistrationMessage(identity_, static_cast<long>(std::time(nullptr)));
        AgentLog("accept_cb", "Message is: [" + text + "]");
        plat::Sleep(timings_.registrationPauseMs);
        PublishMessage(topic, text);
    }
}

// Without its subscriptions the agent cannot be reached, so a denial closes the component links
// and then stops the agent.
void ServerLink::OnSubscribeDenied(const char* topic) {
    AgentLog("subscribe_cb", std::string("Subscription to ") + topic + " was denied.");
    if (hooks_.closeComponentLinks) hooks_.closeComponentLinks();
    if (hooks_.stopTheAgent) hooks_.stopTheAgent();
}

// Only the denied topic is marked and the agent runs on; a name that is not among its own
// publications changes nothing.
void ServerLink::OnPublishDenied(const char* topic) {
    for (int i = 0; i < kPubTopicCount; ++i) {
        if (topics_.pub[i] == topic) {
            AgentLog("publish_cb", std::string("Publication of ") + topic + " was denied.");
            topics_.pubAccepted[i] = false;
            return;
        }
    }
    AgentLog("publish_cb", std::string("Bogus ") + topic + " publication was denied.");
}

void ServerLink::OnDisconnect() {
    // The name is fetched before the context is reinitialized. The returned copy belongs to the
    // caller and is freed here, also when it is null, which free accepts.
    char* nameCopy = ItGetClientName(context_);
    const std::string name = nameCopy ? nameCopy : "";
    std::free(nameCopy);
    if (ItReinitialize(context_) != 0) {
        AgentLog("disconnect_cb", name + " - QMB reinitialize failed. " + LastError());
        AgentLog("disconnect_cb", name + " - Quitting after a re-initialize error");
        Exit(0);
        return;
    }
    // The wait is cut into slices so that a termination request is noticed after one slice: 10
    // waits of 1000 ms last 10 seconds but react within about one.
    for (int i = 0; i < timings_.reconnectWaits; ++i) {
        plat::Sleep(timings_.reconnectWaitMs);
        if (CheckTermination(hooks_) == 1) {
            Exit(0);
            return;
        }
    }
    AgentLog("disconnect_cb", name + " - RE-Connecting to the QMB server...");
    int failures = 0;
    while (ItConnectServer(context_) != 0) {
        AgentLog("disconnect_cb", name + " - Error sending re-connection request to the QMB server.");
        ++failures;
        // With reconnectTries 3, the first and second failure are each followed by a pause and a
        // new try; the third stops the agent without another pause.
        if (failures >= timings_.reconnectTries) {
            AgentLog("disconnect_cb", "Will restart the agent.");
            if (hooks_.stopTheAgent) hooks_.stopTheAgent();
            return;
        }
        AgentLog("disconnect_cb", name + " - Attempting re-connect retry " + std::to_string(failures) + " in " +
                                      std::to_string(timings_.reconnectRetryMs / 1000) + " seconds");
        plat::Sleep(timings_.reconnectRetryMs);
        if (CheckTermination(hooks_) == 1) {
            Exit(0);
            return;
        }
    }
}

void ServerLink::OnMessage(const ItMessageEventStruct* event) {
    AgentLog("new_message_cb", "Entering new_message_cb");
    if (!event || event->event.length <= 0 || !event->event.buffer) return;
    const std::size_t length = static_cast<std::size_t>(event->event.length);
    std::uint32_t index = UINT32_MAX;
    // The topic index comes as four bytes, lowest first: 2, 0, 0, 0 is index 2. The cast keeps the
    // top byte's shift out of the sign bit. Any other length leaves UINT32_MAX, which the next
    // check drops.
    if (event->call.length == 4 && event->call.buffer) {
        const unsigned char* b = event->call.buffer;
        index = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    // Guards both the access to topics_.sub and the cast to SubTopic below.
    if (index >= static_cast<std::uint32_t>(kSubTopicCount)) {
        AgentLog("new_message_cb", "Message for no subscribed topic dropped.");
        return;
    }
    AgentLog("new_message_cb", "Length: " + std::to_string(length) + ", topic: " + topics_.sub[index]);
    switch (static_cast<SubTopic>(index)) {
        case SubTopic::Control:
        case SubTopic::PctComplete: {
            // The cipher text ends at its NUL or the packet's end.
            const char* text = reinterpret_cast<const char*>(event->event.buffer);
            const std::size_t n = strnlen(text, length);
            // Checked before the text is copied and the clear buffer allocated, so the size of a
            // packet cannot drive the memory use beyond the limit.
            if (n > kMaxCipherPacket - 1) {
                AgentLog("new_message_cb", "Control message of " + std::to_string(n) + " characters refused: too long.",
                         QPX_LOG_ERROR);
                return;
            }
            const std::string cipher(text, n);
            // Ten cipher digits give five clear bytes, and the sixth byte is for the NUL.
            std::vector<char> clear(n / 2 + 1);
            if (my_decrypt(cipher.c_str(), clear.data(), clear.size(), FieldCipherKey().c_str()) < 0) {
                AgentLog("new_message_cb", "Control message refused: it is not enciphered text.", QPX_LOG_ERROR);
                return;
            }
            // Built from the C string, so the message ends at the first NUL of the clear text.
            ServerDispatcher().ProcessTheMessage(std::string(clear.data()));
            return;
        }
        // Patch and whitelist packets are passed on as raw bytes with their full length; they may
        // contain NUL bytes and are not deciphered here. Without a hook they are dropped.
        case SubTopic::Patch:
            if (hooks_.patchData) hooks_.patchData(event->event.buffer, length);
            return;
        case SubTopic::Whitelist:
            if (hooks_.whitelistData) hooks_.whitelistData(event->event.buffer, length);
            return;
    }
}

}  // namespace kelvara::agent
