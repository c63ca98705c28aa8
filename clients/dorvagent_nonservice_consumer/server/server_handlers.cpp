/*
 * Acts on the server messages that steer the link itself: each handler checks its fields and then
 * changes the session, publishes an answer or calls one of the services. RegisterCoreHandlers
 * keeps those services in a file-wide variable, because a handler receives nothing but the
 * message. It has to run before the first message is dispatched, or these types are logged as
 * unrecognized. Checks come before changes, so a refused message leaves session and settings as
 * they were.
 */
#include "clients/dorvagent_nonservice_consumer/server/server_handlers.h"

#include <vector>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "support/encode.h"

namespace kelvara::agent {

namespace {

// Limits in clear characters. The password arrives as two digits a byte, so ChangeAgentsParent
// allows 1022 digits for 511 characters.
constexpr std::size_t kMaxAddress = 39;
constexpr std::size_t kMaxUser = 127;
constexpr std::size_t kMaxPassword = 511;

// Shared by the handlers registered below; a second RegisterCoreHandlers replaces it for all of
// them. Each member may be empty and is tested before use.
CoreHandlerServices g_services;

void Refuse(const char* function, const std::string& why) {
    AgentLog(function, "Malformed server message refused: " + why, QPX_LOG_ERROR);
}

// The count field only decides whether there are paths, it does not bound the loop. With count 2
// and the fields "/a", "" and "/b" from index 4 on, the program gets "/a|/b|"; with count 0 it
// gets an empty list, whatever follows.
void IgnorePaths(const ServerMessage& m, bool sentry) {
    const char* fn = sentry ? "SendPathsToIgnoreToZezizavAzorov" : "SendPathsToIgnoreToMalwareBlocker";
    const auto count = m.Int(3);
    if (m.count() < 4 || !m.Int(1) || !m.Int(2) || !count) return Refuse(fn, "ignore paths need four numeric fields.");
    std::string paths;
    if (*count >= 1) {
        for (std::size_t i = 4; i < m.count(); ++i) {
            if (m.Field(i).empty()) continue;
            paths += m.Field(i);
            paths += '|';
        }
    }
    // Measured after joining, so the closing "|" of each path counts towards the limit.
    if (paths.size() > kMaxIgnorePaths) return Refuse(fn, "ignore path list too long.");
    if (sentry)
        SendPathsToIgnoreToZezizavAzorov(paths);
    else
        SendPathsToIgnoreToMalwareBlocker(paths);
}

// Empty on purpose of its registration: Dispatch logs the type's name before the call, while an
// unregistered type would be reported as not recognized.
void LogOnly(const ServerMessage&) {}

}  // namespace

// Echoes the sequence and the third number: fields 9, 120, 5 give "9|120|0|5". With the further
// fields 1 and "ok" the answer is "9|120|0|5|1|ok".
void RespondToHeartbeat(const ServerMessage& m) {
    const auto seq = m.Number(1, 0, UINT32_MAX);
    const auto third = m.Int(2);
    if (!seq || !third) return Refuse("RespondToHeartbeat", "heartbeat request needs a sequence and a third number.");
    std::string answer = "9|" + std::to_string(*seq) + "|0|" + std::to_string(*third);
    // Kind and text are taken only as a pair; a message of exactly four fields gets the short
    // answer and its kind is not checked.
    if (m.count() > 4) {
        const auto kind = m.Int(3);
        if (!kind) return Refuse("RespondToHeartbeat", "heartbeat kind is not a number.");
        AgentLog("RespondToHeartbeat", *kind == 1 ? "Heartbeat Check msg for HEARTBEAT_CHECK_ON_DEMAND_AUDIT type is: ["
                                                  : "Heartbeat Check msg for other type is: [");
        // The text is the fifth field alone.
        answer += "|" + std::to_string(*kind) + "|" + std::string(m.Field(4));
    }
    PublishMessage(PubTopic::Control, answer);
}

void ChangeAgentsParent(const ServerMessage& m) {
    const char* fn = "ChangeAgentsParent";
    AgentLog(fn, "ActivityType is: " + std::string(m.Field(0)));
    const auto result = m.Int(2);
    if (m.count() < 7 || !result) return Refuse(fn, "CHANGE_PARENT needs seven fields.");
    // A nonzero result is a valid message without a new parent: the session stays unchanged and no
    // refusal is logged.
    if (*result != 0) return;
    const auto parent = m.Int(4);
    if (!parent) return Refuse(fn, "parent node id is not a number.");
    if (m.Field(3).size() > kMaxAddress || m.Field(5).size() > kMaxUser || m.Field(6).size() > kMaxPassword * 2)
        return Refuse(fn, "a field is longer than its setting.");
    const std::string cipher(m.Field(6));
    // Two digits become one byte, plus the NUL: 1022 digits need 512 bytes.
    std::vector<char> clear(cipher.size() / 2 + 1);
    if (my_decrypt(cipher.c_str(), clear.data(), clear.size(), FieldCipherKey().c_str()) < 0)
        return Refuse(fn, "file-server password is not enciphered text.");
    // From here on nothing can be refused, so the session never holds a mix of the old and the new
    // parent's address, user and password.
    ServerSession& s = Session();
    s.domainAddress = std::string(m.Field(3));
    s.ftpAddress = s.domainAddress;
    s.parentNodeId = *parent;
    s.ftpUser = std::string(m.Field(5));
    s.ftpPassword = clear.data();
    AgentLog(fn, "g_NodeParentId is: " + std::to_string(*parent));
    AgentLog(fn, "g_FtpUserId is: " + s.ftpUser);
}

void RegisterCoreHandlers(Dispatcher& d, CoreHandlerServices services) {
    g_services = std::move(services);
    d.Register(2, ChangeAgentsParent);
    d.Register(9, RespondToHeartbeat);
    // The links are closed first because restartAgent does not return in the agent.
    d.Register(46, [](const ServerMessage&) {
        if (g_services.closeComponentLinks) g_services.closeComponentLinks();
        if (g_services.restartAgent) g_services.restartAgent();
    });
    d.Register(59, [](const ServerMessage&) {
        AgentLog("ProcessTheMessage", "The agent has successfully connected to the server.", QPX_LOG_INFO);
        // Set before the two services run, so both already see the connection as completed.
        Session().connectionCompleted = 1;
        if (g_services.settings) g_services.settings->ConnectionCompleted();
        if (g_services.linkDesktop) g_services.linkDesktop();
    });
    d.Register(72, [](const ServerMessage& m) {
        const char* fn = "UpdateAgentBackupIP";
        AgentLog(fn, "LocalMessage = [" + m.text() + "]");
        AgentLog(fn, "ActivityId is: [" + std::string(m.Field(0)) + "]");
        AgentLog(fn, "InternalSeqNum is: [" + std::string(m.Field(1)) + "]");
        AgentLog(fn, "NodeId is: [" + std::string(m.Field(2)) + "]");
        if (m.count() < 4) return;
        AgentLog(fn, "NewBackupIP = [" + std::string(m.Field(3)) + "]");
        if (m.Field(3).size() > kMaxAddress) return Refuse(fn, "backup address longer than 39 characters.");
        // Length and characters are checked before SetBackupAddress, so a refused address leaves
        // the earlier backup address in place.
        if (!BackupAddressAllowed(std::string(m.Field(3))))
            return Refuse(fn, "backup address holds a character no host name or address holds.");
        if (g_services.settings) g_services.settings->SetBackupAddress(std::string(m.Field(3)));
    });
    d.Register(113, [](const ServerMessage& m) { IgnorePaths(m, true); });
    d.Register(115, [](const ServerMessage& m) { IgnorePaths(m, false); });
    for (int type : {6, 12, 13, 44, 50, 51, 52, 58}) d.Register(type, LogOnly);
}

}  // namespace kelvara::agent
