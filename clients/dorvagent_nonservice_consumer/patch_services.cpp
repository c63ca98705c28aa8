/*
 * Gives the dispatcher an entry for each patch message type registered here, with NotBuilt writing
 * one log line in place of the deployment work. Two entries do more: the type-1 answer stores the
 * node id and domain address in the session, and GetPatch ends the dispatcher's hold.
 * RegisterPatchHandlers binds the entries to their type numbers and has to run before the
 * dispatcher can reach them.
 */
#include "clients/dorvagent_nonservice_consumer/patch_services.h"

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/server_session.h"

namespace kelvara::agent {

namespace {

// Longest domain address taken, in characters; one of 40 refuses the whole answer.
constexpr std::size_t kMaxDomainAddress = 39;

// The texts of these types may carry an enciphered password: only the type
// and the field count are logged.
void NotBuilt(const char* function, const ServerMessage& m) {
    AgentLog(function, "Message type " + std::string(m.Field(0)) + " with " + std::to_string(m.count()) +
                           " fields: patch deployment is not part of this agent; nothing done.");
}

}  // namespace

void ProcessAgentSchedules(const ServerMessage& m) {
    AgentLog("ProcessTheMessage", "The agent has initiated connection to the server.", QPX_LOG_INFO);
    const auto result = m.Int(2);
    const auto node = m.Int(4);
    // Everything is checked before the session changes, so a malformed answer leaves the old node
    // id and address in place.
    if (m.count() < 5 || !result || !node || m.Field(3).size() > kMaxDomainAddress) {
        AgentLog("ProcessAgentSchedules", "Malformed INITIALIZE_AGENT answer refused.", QPX_LOG_ERROR);
        return;
    }
    // A nonzero result is well formed but brings nothing to store: the session keeps its values
    // and no further line is logged.
    if (*result != 0) return;
    ServerSession& s = Session();
    s.domainAddress = std::string(m.Field(3));
    s.nodeId = *node;
    AgentLog("ProcessAgentSchedules", "g_NodeId is: " + std::to_string(*node));
    NotBuilt("ProcessAgentSchedules", m);
}

void InsertAgentSchedule(const ServerMessage& m) { NotBuilt("InsertAgentSchedule", m); }
void UpdateAgentSchedule(const ServerMessage& m) { NotBuilt("UpdateAgentSchedule", m); }
void DeleteAgentSchedule(const ServerMessage& m) { NotBuilt("DeleteAgentSchedule", m); }
void PerformSoftwareUpdate(const ServerMessage& m) {
    NotBuilt("PerformSoftwareUpdate", m);
    AgentLog("ProcessTheMessage", "After PERFORM_SOFTWARE_UPDATE", QPX_LOG_INFO);
}
void UpdateDomainInformation(const ServerMessage& m) { NotBuilt("UpdateDomainInformation", m); }

// The hold is ended even though the message is otherwise just logged; without that, this entry
// would leave the held messages waiting.
void GetPatch(const ServerMessage& m) {
    NotBuilt("GetPatch", m);
    // The file a patch request held messages for has arrived.
    ServerDispatcher().EndHold();
}

void ShutdownTheAgentFromWakeOnLan(const ServerMessage& m) { NotBuilt("ShutdownTheAgentFromWakeOnLan", m); }
void ReceivedStagedPatch(const ServerMessage& m) { NotBuilt("ReceivedStagedPatch", m); }
void GetMessageAgent(const ServerMessage& m) { NotBuilt("GetMessageAgent", m); }

// The bytes are dropped unread; just their count is logged.
void SavePatchFile(const unsigned char*, std::size_t length) {
    AgentLog("SavePatchFile", std::to_string(length) + " bytes of patch data: no patch file is being received.");
}

// 43 and 67 share one entry, as do 30, 31 and 32, so a shared entry can tell its types apart only
// by field 0.
void RegisterPatchHandlers(Dispatcher& d) {
    d.Register(1, ProcessAgentSchedules);
    d.Register(3, InsertAgentSchedule);
    d.Register(4, UpdateAgentSchedule);
    d.Register(5, DeleteAgentSchedule);
    d.Register(8, PerformSoftwareUpdate);
    // 30 logs its name, then 31's, then 32's; the handler runs once.
    d.Register(30, [](const ServerMessage& m) {
        AgentLog("ProcessTheMessage", "UPDATE_ZRM_USERID_INFO", QPX_LOG_INFO);
        AgentLog("ProcessTheMessage", "UPDATE_ZRM_PWD_INFO", QPX_LOG_INFO);
        UpdateDomainInformation(m);
    });
    d.Register(31, [](const ServerMessage& m) {
        AgentLog("ProcessTheMessage", "UPDATE_ZRM_PWD_INFO", QPX_LOG_INFO);
        UpdateDomainInformation(m);
    });
    d.Register(32, UpdateDomainInformation);
    d.Register(42, GetPatch);
    d.Register(43, ShutdownTheAgentFromWakeOnLan);
    d.Register(49, ReceivedStagedPatch);
    d.Register(55, GetMessageAgent);
    d.Register(67, ShutdownTheAgentFromWakeOnLan);
}

}  // namespace kelvara::agent
