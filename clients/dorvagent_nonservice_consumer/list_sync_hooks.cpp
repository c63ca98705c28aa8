#include "clients/dorvagent_nonservice_consumer/list_sync_hooks.h"

#include "clients/dorvagent_nonservice_consumer/agent_log.h"

namespace kelvara::agent {

ListSyncState& ListSync() {
    static ListSyncState state;
    return state;
}

// Until list sync compares the live list with the server's, the list on disk
// is the one in force: the protection programs are linked at once.
bool WhiteListReady() { return true; }

bool LiveListDiffersFromServer() { return false; }

bool UploadWhitelist(const std::string& listPath, const std::string&, int) {
    AgentLog("UploadWhitelist", "List upload is not available in this agent: " + listPath, QPX_LOG_ERROR);
    return false;
}

// Without the replacement handshake the new list stays in its staging copy
// and is not in force, which the desktop program is told as a failure.
void ReplaceWhitelist(int& result) {
    AgentLog("ReplaceWhitelist", "The new list stays in its staging copy: no list replacement in this agent.",
             QPX_LOG_ERROR);
    result = 0;
}

}  // namespace kelvara::agent
