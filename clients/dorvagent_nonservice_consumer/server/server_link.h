// The agent's link to the management server over the message server: the
// node's topics, the connect request, what the agent does when the server
// accepts it (subscriptions, enabling, announcements and the registration
// message twice), the refusals, the routing of received packets by topic, the
// heartbeat check and the reconnection after a lost server.
//
// Everything runs on the main thread, inside the client's callbacks or the
// main loop; publishing from other threads goes through server_publish.h,
// whose lock the event dispatch takes too.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/server/node_identity.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "qmb.h"

namespace kelvara::agent {

inline constexpr int kAgentVersion = 97;
inline constexpr int kSubTopicCount = 4;

enum class SubTopic { Control = 0, PctComplete = 1, Patch = 2, Whitelist = 3 };

struct NodeTopics {
    std::uint32_t node = 0;
    std::string sub[kSubTopicCount];  // subscribed, in subscription order
    std::string pub[kPubTopicCount];  // announced, in PubTopic order
    bool pubAccepted[kPubTopicCount] = {};
};
NodeTopics MakeNodeTopics(std::uint32_t nodeNumber);

// The nine-field registration text (type 1).
std::string RegistrationMessage(const NodeIdentity& id, long now);

// What the link needs from the rest of the agent.
struct ServerLinkHooks {
    std::function<int()> checkForTermination;   // 1 when a stop request was found and acted on
    std::function<void()> stopTheAgent;         // the restart path; does not return in the agent
    std::function<void(int code)> exitAgent;    // close the kernel objects and end with code
    std::function<void()> closeComponentLinks;  // unlink every linked protection program
    // Raw data on the patch and list topics.
    std::function<void(const unsigned char*, std::size_t)> patchData;
    std::function<void(const unsigned char*, std::size_t)> whitelistData;
};

struct ServerLinkTimings {
    unsigned registrationPauseMs = 1000;  // before each registration message
    int reconnectWaits = 10;              // waits before a reconnect
    unsigned reconnectWaitMs = 1000;
    int reconnectTries = 5;
    unsigned reconnectRetryMs = 5000;
    int heartbeatLimitSeconds = 10;
};

class ServerLink {
public:
    // ItInitialize with the arguments (which may name the registry and the
    // server), the client name "dorvagent" and version "1", the callbacks and
    // the heartbeat answer. False when the client does not start.
    bool Initialize(std::vector<std::string>& args);
    // Topic names from the identity's MAC address.
    void SetIdentity(const NodeIdentity& id);
    bool Connect();

    // One wait for server traffic (ItNextEvent).
    int NextEvent(long microseconds);
    // The same wait, also ended by wakeFd becoming readable (*woken).
    int NextEvent(long microseconds, int wakeFd, bool* woken);
    // Runs the callbacks of the pending traffic (ItDispatchEvent) under the
    // publishing lock.
    int DispatchEvent();
    // Idle-turn check: a server silent for more than 10 seconds is treated as
    // lost (the disconnect callbacks run).
    void HeartbeatCheck();

    void SetHooks(ServerLinkHooks hooks) { hooks_ = std::move(hooks); }
    void SetTimings(const ServerLinkTimings& t) { timings_ = t; }
    const ServerLinkTimings& timings() const { return timings_; }
    const NodeTopics& topics() const { return topics_; }
    const NodeIdentity& identity() const { return identity_; }
    _ItContextStruct* context() const { return context_; }
    bool Connected() const;
    ServerLinkHooks& hooks() { return hooks_; }

    // Callback bodies (called through the client's callbacks).
    void OnAccept();
    void OnSubscribeDenied(const char* topic);
    void OnPublishDenied(const char* topic);
    void OnDisconnect();
    void OnMessage(const ItMessageEventStruct* event);

private:
    bool Publish(PubTopic topic, const void* data, std::size_t length);
    void Exit(int code);

    _ItContextStruct* context_ = nullptr;
    std::vector<char*> argv_;
    std::vector<std::string> argStore_;
    NodeIdentity identity_;
    NodeTopics topics_;
    ServerLinkHooks hooks_;
    ServerLinkTimings timings_;
};

ServerLink& Link();

}  // namespace kelvara::agent
