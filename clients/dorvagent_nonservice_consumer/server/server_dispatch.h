// The dispatcher of the management server's control messages: a table of
// message type -> handler, the hold queue that keeps messages back while a
// transfer is open, and the replay of the held messages when it ends.
//
// A later module plugs its handlers in without touching this file:
//     ServerDispatcher().Register(62, MyHandler);           // name from the type table
//     void MyHandler(const ServerMessage& m) { ... m.Int(2) ... PublishMessage(PubTopic::Control, text); }
// A handler gets the deciphered text split into fields (server_message.h); it
// checks the fields it needs (count, numbers) and refuses a malformed message
// with a log line. Every handler runs on the main thread, one at a time.
//
// Holding: a transfer calls StartHold() when it begins and EndHold() when it
// ends; messages of every type but 42, 46, 49 and 63 that arrive in between
// are kept and handled, in arrival order, at the end of the dispatch in
// which the hold ended.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "clients/dorvagent_nonservice_consumer/server/hold_queue.h"
#include "clients/dorvagent_nonservice_consumer/server/server_message.h"

namespace kelvara::agent {

using MessageHandler = std::function<void(const ServerMessage&)>;

// The name of a message type ("AGENT_HEARTBEAT"), or nullptr for a type
// without one.
const char* MessageTypeName(int type);

class Dispatcher {
public:
    explicit Dispatcher(HoldQueueLimits limits = {}) : held_(limits) {}

    // Sets (or replaces) the handler of a type.
    void Register(int type, MessageHandler handler);
    void Unregister(int type);
    bool HasHandler(int type) const { return handlers_.count(type) != 0; }

    // Dispatches, holds or refuses one deciphered message, then replays the
    // held messages when the hold has ended.
    void ProcessTheMessage(const std::string& text);

    // The hold protocol of the transfers.
    void StartHold();
    void EndHold();
    // Replays the held messages of a hold that ended outside a dispatch.
    void ReplayIfReleased();
    bool Holding() const { return holdInMessageQueue_; }
    bool Replaying() const { return processingEmptyMessageQueue_; }
    const HoldQueue& held() const { return held_; }

    // Resets the hold state and forgets the held messages (tests).
    void Reset();

private:
    void Dispatch(int type, const ServerMessage& m);
    void Replay();

    std::map<int, MessageHandler> handlers_;
    HoldQueue held_;
    bool holdInMessageQueue_ = false;
    bool emptyMessageQueue_ = true;
    bool processingEmptyMessageQueue_ = false;
};

// The agent's dispatcher.
Dispatcher& ServerDispatcher();

// Types that are never held (GET_PATCH, RESTART_AGENT, RECEIVED_STAGED_PATCH,
// GET_MALWARE_SENTRY_AGENT_WHITELIST).
bool NeverHeld(int type);

}  // namespace kelvara::agent
