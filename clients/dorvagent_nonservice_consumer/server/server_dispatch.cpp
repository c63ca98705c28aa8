/*
 * Routes each deciphered server text to the handler registered for its type, or keeps the text
 * back while a hold is open. ProcessTheMessage chooses between refusing, storing and Dispatch, and
 * then starts Replay once the hold is released. Replay sends the stored texts through
 * ProcessTheMessage again, so held and fresh messages share one path. Three flags steer this: one
 * says that messages are being held, one that the queue may be emptied, and one that a replay is
 * running, which keeps replayed texts from being held again and replays from nesting.
 */
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"

#include <exception>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"

namespace kelvara::agent {

namespace {

constexpr const char* kFn = "ProcessTheMessage";

struct TypeName {
    int type;
    const char* name;
};

// Searched from the front by MessageTypeName, so the order is free. A type that has a handler but
// no entry here still works; Dispatch then logs its number.
constexpr TypeName kNames[] = {
    {-8, "COMPONENT_DEFAULT_NOT_DELIVERED"},
    {-5, "MALWARE_SENTRY_DATA"},
    {-1, "AGENT_STATUS_UPDATE"},
    {1, "INITIALIZE_AGENT"},
    {2, "CHANGE_PARENT"},
    {3, "INSERT_SCHEDULE"},
    {4, "UPDATE_SCHEDULE"},
    {5, "DELETE_SCHEDULE"},
    {6, "DELETE_SCHEDULE_FROM_DATABASE"},
    {7, "PATCH_NOW_RUNNING"},
    {8, "PERFORM_SOFTWARE_UPDATE"},
    {9, "AGENT_HEARTBEAT"},
    {10, "PERFORM_MD5_CHECKSUM"},
    {11, "PERFORM_SHA1_CHECKSUM"},
    {12, "STORE_MD5_FILE_VALUES"},
    {13, "STORE_SHA1_FILE_VALUES"},
    {14, "STORE_VALID_MD5_VALUES"},
    {15, "STORE_VALID_SHA1_VALUES"},
    {16, "STORE_INVALID_MD5_VALUES"},
    {17, "STORE_INVALID_SHA1_VALUES"},
    {18, "VALIDATE_MD5_CHECKSUM"},
    {19, "VALIDATE_SHA1_CHECKSUM"},
    {20, "MODIFY_SCHEDULED_AGENTS_SOFTWARE"},
    {21, "MODIFY_SCHEDULED_GROUPS_SOFTWARE"},
    {22, "CONFIRM_MD5_FILE_VALUE"},
    {23, "CONFIRM_SHA1_FILE_VALUE"},
    {24, "MD5_PERCENTAGE_COMPLETE"},
    {25, "SHA1_PERCENTAGE_COMPLETE"},
    {30, "UPDATE_ZRM_USERID_AND_PWD_INFO"},
    {31, "UPDATE_ZRM_USERID_INFO"},
    {32, "UPDATE_ZRM_PWD_INFO"},
    {33, "AUDIT_GET_SOFTWARE_INFO"},
    {34, "AUDIT_GET_OS_INFO"},
    {35, "AUDIT_GET_BIOS_INFO"},
    {36, "AUDIT_GET_HARDWARE_INFO"},
    {37, "AUDIT_GET_ALL_INFO"},
    {42, "GET_PATCH"},
    {43, "SHUTDOWN_AGENT_FROM_WAKE_ON_LAN"},
    {44, "TRANSFER_STAGED_PATCHES_AGENT"},
    {45, "STAGED_PATCH_DATA"},
    {46, "RESTART_AGENT"},
    {47, "COMPUTE_CHECKSUMS_AGENT"},
    {48, "PATCH_DATA_RECEIVED"},
    {49, "RECEIVED_STAGED_PATCH"},
    {50, "INSERT_MESSAGE_SCHEDULE"},
    {51, "UPDATE_MESSAGE_SCHEDULE"},
    {52, "DELETE_MESSAGE_SCHEDULE"},
    {53, "MODIFY_SCHEDULED_AGENTS_MESSAGE"},
    {54, "MODIFY_SCHEDULED_GROUPS_MESSAGE"},
    {55, "GET_MESSAGE_AGENT"},
    {56, "MESSAGE_NOW_RUNNING"},
    {57, "DELETE_SCHEDULE_MESSAGE_FROM_DATABASE"},
    {58, "PERFORM_MESSAGE_UPDATE"},
    {59, "INITIALIZE_MESSAGE_AGENT"},
    {60, "MALWARE_BLOCKER_DATA"},
    {61, "MALWARE_SENTRY_AGENT_WHITELIST_REQUEST"},
    {62, "MALWARE_SENTRY_AGENT_WHITELIST_RESPONSE_AGENT"},
    {63, "GET_MALWARE_SENTRY_AGENT_WHITELIST"},
    {64, "WHITELIST_DATA_RECEIVED"},
    {65, "AUDIT_GET_MAC_INFO"},
    {66, "AUTO_UPDATE_WHITELIST_WINDOW"},
    {67, "SCHEDULE_DEPLOYED_RESPONSE"},
    {69, "SEND_AGENT_WHITELIST"},
    {70, "RECEIVED_STAGED_WHITELIST"},
    {72, "UPDATE_AGENT_BACKUP_IP"},
    {73, "MALWARE_SENTRY_WHITELIST_STATE"},
    {74, "MALWARE_BLOCKER_WHITELIST_STATE"},
    {77, "OS_REQUEST"},
    {78, "OS_RESPONSE"},
    {101, "MALWARE_BLOCKER_DEFAULT_REQUEST"},
    {102, "MALWARE_BLOCKER_DEFAULT_RESPONSE"},
    {104, "MALWARE_SENTRY_AGENT_WHITELIST_CHECKSUM_REQUEST"},
    {106, "MALWARE_SENTRY_AGENT_WHITELIST_CHECKSUM_RESPONSE"},
    {108, "MALWARE_SENTRY_RESTORE_QUARANTINED"},
    {109, "MALWARE_SENTRY_BLOCK_DEFAULT_REQUEST"},
    {110, "MALWARE_SENTRY_BLOCK_DEFAULT_RESPONSE"},
    {112, "MALWARE_SENTRY_AGENT_WHITELIST_PATHS_REQUEST"},
    {113, "MALWARE_SENTRY_AGENT_WHITELIST_PATHS_RESPONSE"},
    {114, "MALWARE_BLOCKER_AGENT_WHITELIST_PATHS_REQUEST"},
    {115, "MALWARE_BLOCKER_AGENT_WHITELIST_PATHS_RESPONSE"},
};

// Storage types the agent sends and never acts on: no log line.
bool Silent(int type) { return (type >= 14 && type <= 17) || (type >= 27 && type <= 29); }

// The frequent types log their name at DEBUG, the others at INFO.
int NameLevel(int type) {
    // For example 9 and 72 are logged at DEBUG, 46 and 59 at INFO. Every type from 69 up counts as
    // frequent, so a new high number is DEBUG without a change here.
    return (type == 9 || type == 49 || type == 62 || type == 63 || type == 67 || type >= 69) ? QPX_LOG_DEBUG
                                                                                            : QPX_LOG_INFO;
}

}  // namespace

const char* MessageTypeName(int type) {
    for (const TypeName& t : kNames)
        if (t.type == type) return t.name;
    return nullptr;
}

// These types go straight to Dispatch during a hold and can therefore overtake older messages that
// are still waiting in the queue.
bool NeverHeld(int type) { return type == 42 || type == 46 || type == 49 || type == 63; }

void Dispatcher::Register(int type, MessageHandler handler) { handlers_[type] = std::move(handler); }
// Dispatch calls the handler in place inside the map, so a handler must not unregister or replace
// its own type while it runs.
void Dispatcher::Unregister(int type) { handlers_.erase(type); }

// Clearing emptyMessageQueue_ matters as much as setting the hold: the handler that starts a hold
// returns into ProcessTheMessage, whose last line would otherwise run Replay, find nothing held
// and end the new hold at once.
void Dispatcher::StartHold() {
    holdInMessageQueue_ = true;
    emptyMessageQueue_ = false;
}

// Only flags change here. When a handler calls this, the held messages wait until it has returned
// and ProcessTheMessage reaches its last line; outside a dispatch, ReplayIfReleased has to follow.
void Dispatcher::EndHold() {
    emptyMessageQueue_ = true;
    holdInMessageQueue_ = false;
}

// Does nothing while a hold is open or a replay is already running.
void Dispatcher::ReplayIfReleased() {
    if (emptyMessageQueue_ && !processingEmptyMessageQueue_) Replay();
}

void Dispatcher::Reset() {
    holdInMessageQueue_ = false;
    emptyMessageQueue_ = true;
    processingEmptyMessageQueue_ = false;
    // TakeOldest returns an empty optional once the queue is drained, which ends the loop.
    while (held_.TakeOldest()) {
    }
}

void Dispatcher::ProcessTheMessage(const std::string& text) {
    if (text.size() > kMaxReceivedClearText) {
        AgentLog(kFn, "Server message of " + std::to_string(text.size()) + " characters refused: too long.",
                 QPX_LOG_ERROR);
    } else {
        const ServerMessage m(text);
        const std::optional<int> type = m.Type();
        if (!type) {
            // The replay flag is part of the test because a replayed message that starts a new
            // hold, or meets one, must still be handled and not go back to the end of the queue.
            AgentLog(kFn, "Server message refused: its type is not a number.", QPX_LOG_ERROR);
        } else if (holdInMessageQueue_ && !processingEmptyMessageQueue_ && !NeverHeld(*type)) {
            // A refused Store means that this message is lost; the log line with the running count
            // is the only trace of it here.
            if (held_.Store(text)) {
                AgentLog(kFn, "Holding message of type " + std::to_string(*type) + "; held messages: " +
                                  std::to_string(held_.size()));
            } else {
                AgentLog(kFn, "Hold queue full (" + std::to_string(held_.size()) + " messages, " +
                                  std::to_string(held_.bytes()) + " bytes): message of type " +
                                  std::to_string(*type) + " dropped; dropped so far: " +
                                  std::to_string(held_.dropped()),
                         QPX_LOG_ERROR);
            }
        } else {
            Dispatch(*type, m);
        }
    }
    // Reached after refused and stored messages too, not just after a dispatch. During a replay
    // the flag stops it, so the recursion from Replay stays one level deep.
    if (emptyMessageQueue_ && !processingEmptyMessageQueue_) Replay();
}

void Dispatcher::Dispatch(int type, const ServerMessage& m) {
    auto it = handlers_.find(type);
    if (it == handlers_.end()) {
        // Silence applies only without a handler: if one is registered for type 14, it is called
        // and logged like the others.
        if (Silent(type)) return;
        AgentLog(kFn, "This agent received a message it does not recognize.", QPX_LOG_INFO);
        AgentLog(kFn, "default", QPX_LOG_INFO);
        return;
    }
    const char* name = MessageTypeName(type);
    AgentLog(kFn, name ? name : std::to_string(type), NameLevel(type));
    // Catching here also lets Replay go on with the next held message and clear its running flag
    // after a handler has thrown.
    try {
        it->second(m);
    } catch (const std::exception& e) {
        // A handler that cannot finish (no memory) must not end the agent.
        AgentLog(kFn, std::string("Handling of message type ") + std::to_string(type) + " failed: " + e.what(),
                 QPX_LOG_ERROR);
    }
}

void Dispatcher::Replay() {
    // With nothing held there is only the hold flag to settle, and it is cleared only if the hold
    // was released.
    if (held_.size() == 0) {
        if (emptyMessageQueue_) holdInMessageQueue_ = false;
        return;
    }
    processingEmptyMessageQueue_ = true;
    // The count is fixed up front; nothing is stored during a replay, so these are the messages
    // the hold collected.
    const std::size_t n = held_.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::optional<std::string> text = held_.TakeOldest();
        if (!text) break;
        ProcessTheMessage(*text);
        AgentLog(kFn, "Held messages left: " + std::to_string(held_.size()));
        // The rest stays in the queue, and messages that arrive during the new hold line up behind
        // it, which keeps the arrival order.
        if (!emptyMessageQueue_) break;  // a replayed message started a new hold
    }
    processingEmptyMessageQueue_ = false;
    // After a break for a new hold emptyMessageQueue_ is false, so the hold flag stays set.
    if (emptyMessageQueue_ && held_.size() == 0) holdInMessageQueue_ = false;
}

Dispatcher& ServerDispatcher() {
    static Dispatcher dispatcher;
    return dispatcher;
}

}  // namespace kelvara::agent
