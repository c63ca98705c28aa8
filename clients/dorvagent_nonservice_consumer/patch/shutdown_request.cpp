/*
 * Takes in the server's file-server login updates and shutdown requests, and logs two further
 * answers. A login update reaches the session only when it names this node, and its password is
 * deciphered by TakePassword. Shutdown requests go through the shared patch state: one that
 * arrives during an automatic list update window is kept as text, the end of the window marks it
 * as waiting, and a later call without a message reads the kept text again.
 */
#include "clients/dorvagent_nonservice_consumer/patch/shutdown_request.h"

#include <algorithm>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/patch/install_switches.h"
#include "clients/dorvagent_nonservice_consumer/patch/patch_deployment.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "platform/shell.h"
#include "support/encode.h"

namespace kelvara::agent {

namespace {

constexpr std::size_t kMaxFtpUser = 127;
constexpr std::size_t kMaxFtpPassword = 511;
// "shutdown", a blank and the arguments fit a 255-character command line.
constexpr std::size_t kMaxShutdownArgs = 246;

// Deciphers a field-cipher password into the session, the old one wiped
// first; false (and the password left empty) when the text is no cipher.
bool TakePassword(std::string_view cipher) {
    std::string& pwd = Session().ftpPassword;
    std::fill(pwd.begin(), pwd.end(), '\0');
    pwd.clear();
    // One character more than the password limit, for the terminating NUL; the size goes along so
    // that deciphering knows its room.
    std::vector<char> clear(kMaxFtpPassword + 1, '\0');
    const bool ok = my_decrypt(std::string(cipher).c_str(), clear.data(), clear.size(), FieldCipherKey().c_str()) == 0;
    if (ok) pwd.assign(clear.data());
    // The buffer is overwritten on both paths, since a failed call may have written part of the
    // text.
    std::fill(clear.begin(), clear.end(), '\0');
    return ok;
}

}  // namespace

// Field 3 is the user name for types 30 and 31 but the password for type 32; for type 30 the
// password follows in field 4.
void UpdateDomainInformation(const ServerMessage& m) {
    constexpr const char* fn = "UpdateDomainInformation";
    const int type = m.Int(0).value_or(0);
    AgentLog(fn, "MsgType is: " + std::to_string(type));
    const int node = m.Int(2).value_or(0);
    // A missing or unreadable node reads as 0, so such a message is dropped unless the session's
    // node id is 0 too.
    if (node != Session().nodeId) return;
    ServerSession& s = Session();
    switch (type) {
    case 30:
    case 31:
        AgentLog(fn, type == 30 ? "UPDATE_ZRM_USERID_AND_PWD_INFO" : "UPDATE_ZRM_USERID_INFO");
        if (m.count() < 4 || m.Field(3).size() > kMaxFtpUser) {
            AgentLog(fn, "Malformed file-server settings refused.", QPX_LOG_ERROR);
            return;
        }
        s.ftpUser = std::string(m.Field(3));
        AgentLog(fn, "g_FtpUserId is (" + s.ftpUser + ");");
        // The new user name is already stored at this point; when the password can't be
        // deciphered, it stays, with an empty password.
        if (type == 30 && !TakePassword(m.Field(4)))
            AgentLog(fn, "The file server's password is no cipher text; it was cleared.", QPX_LOG_ERROR);
        break;
    case 32:
        AgentLog(fn, "UPDATE_ZRM_PWD_INFO");
        if (!TakePassword(m.Field(3)))
            AgentLog(fn, "The file server's password is no cipher text; it was cleared.", QPX_LOG_ERROR);
        break;
    default:
        AgentLog(fn, "Who knows what the MsgType is: [" + std::to_string(type) + "]");
        break;
    }
}

// Example: during a window a 43 with the arguments "-h now" is kept and a second 43 is dropped. 67
// clears the window flag and sets waitingToShutdown. The call with null then reads the kept 43,
// finds no window and runs "-h now".
void ShutdownTheAgentFromWakeOnLan(const ServerMessage* message) {
    constexpr const char* fn = "ShutdownTheAgentFromWakeOnLan";
    PatchState& p = Patch();
    AgentLog(fn, "Inside ShutdownTheAgentFromWakeOnLan() ");
    if (!message && !p.prevShutdownMessage) {
        AgentLog(fn, "Data processing error. Inside if (prevShutdownMessage == NULL)() ", QPX_LOG_ERROR);
        return;
    }
    const ServerMessage m(message ? message->text() : *p.prevShutdownMessage);
    const int type = m.Int(0).value_or(0);
    const std::string args(m.Field(2));
    AgentLog(fn, "ResponseType is: [" + std::to_string(type) + "]");
    AgentLog(fn, "InternalSeqNbr is: [" + std::string(m.Field(1)) + "]");
    AgentLog(fn, "CmdLineArgs is: [" + args + "]");
    bool now = true;
    if (type == 43 && p.autoUpdateWhitelistInProgress) {
        AgentLog(fn, "Inside if (g_AutoUpdateWhitelistInProgress)");
        if (p.prevShutdownMessage) {
            AgentLog(fn, "Another shutdown received while AutoUpdateWhitelistInProgress. Will ignore.");
        } else {
            AgentLog(fn, "Inside if (prevShutdownMessage == NULL)");
            p.prevShutdownMessage = m.text();
        }
        now = false;
    } else if (type == 67) {
        // The flag has to be cleared before the kept request is read again, or that request would
        // be put off once more.
        p.autoUpdateWhitelistInProgress = 0;
        now = false;
        if (p.prevShutdownMessage) {
            AgentLog(fn, "Inside if (prevShutdownMessage != NULL)");
            p.waitingToShutdown = 1;
        }
    } else if (type != 43) {
        now = false;
    }
    if (now) {
        AgentLog(fn, "system(shutdown " + args + ");");
        // Stays -1 when the arguments are too long. The kept request is dropped below whatever the
        // result, so a failed start isn't repeated.
        int result = -1;
        if (args.size() <= kMaxShutdownArgs)
            result = plat::RunShutdownProgram(SplitArguments(args));
        else
            AgentLog(fn, "The shutdown arguments are too long; nothing was started.", QPX_LOG_ERROR);
        AgentLog(fn, "SystemResults is: [" + std::to_string(result) + "]");
        // A request carried out is not carried out again by a later window's end.
        p.prevShutdownMessage.reset();
    }
    if (message) AgentLog(fn, "Inside if (Message != NULL)");
}

void ReceivedStagedPatch(const ServerMessage& m) {
    constexpr const char* fn = "ReceivedStagedPatch";
    AgentLog(fn, "LocalMessage = [" + m.text() + "]");
    AgentLog(fn, "ActivityId is: [" + std::string(m.Field(0)) + "]");
    AgentLog(fn, "InternalSeqNum is: [" + std::string(m.Field(1)) + "]");
}

// The first six fields are logged as 32-bit numbers, with 0 for one that has no value; the three
// closing lines are fixed texts.
void GetMessageAgent(const ServerMessage& m) {
    constexpr const char* fn = "GetMessageAgent";
    AgentLog(fn, "LocalMessage strlen is: [" + std::to_string(m.text().size()) + "]");
    AgentLog(fn, "LocalMessage = [" + m.text() + "]");
    static const char* const kNames[] = {"MessageType is: [",  "InternalSeqNbr is: [", "SuccessOrFail is: [",
                                         "NodeId is: [",       "RequestType is: [",    "ScheduledUpdateId is: ["};
    for (std::size_t i = 0; i < 6; ++i)
        AgentLog(fn, kNames[i] + std::to_string(m.Number(i, -2147483648LL, 2147483647LL).value_or(0)) + "]");
    AgentLog(fn, "g_ScheduleMessageListCounter is: [0]");
    AgentLog(fn, "g_ScheduleMessageListCounter <= 0!!", QPX_LOG_ERROR);
    AgentLog(fn, "Processing ERROR detected!", QPX_LOG_ERROR);
}

}  // namespace kelvara::agent
