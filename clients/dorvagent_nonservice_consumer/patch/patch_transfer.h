// The patch file's transfer over the message link into the patch folder and
// the deployment run that follows: the checksum check, the user's consent,
// the installation inside an automatic list update window, the outcome
// messages, and the end of the hold of server messages.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/server/server_message.h"

namespace kelvara::agent {

void GetPatch(const ServerMessage& m);  // 42
// Data on the node's patch topic: appended to the open transfer, each
// packet answered with PATCH_DATA_RECEIVED.
void SavePatchFile(const unsigned char* data, std::size_t length);
// Ends an awaited transfer that has been silent for the stall time as a
// patch the server did not supply; true when it did.
bool FailStalledTransfer();

// The installer's command for a patch file; exposed for the tests.
struct InstallCommand {
    bool package = false;            // run through the package manager
    std::vector<std::string> argv;   // program and its arguments, or the package manager's arguments
};
InstallCommand BuildInstallCommand(const std::string& patchPath, const std::string& fileName,
                                   const std::string& cmdLineArgs, bool* uninstall);

}  // namespace kelvara::agent
