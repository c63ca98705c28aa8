// What the agent's dispatcher and main loop call of patch deployment: the
// handlers of the schedule, patch, shutdown and file-server messages, the
// patch topic's data, and the main loop's idle work.
#pragma once

#include <cstddef>

#include "clients/dorvagent_nonservice_consumer/patch/patch_deployment.h"
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"

namespace kelvara::agent {

// Data on the node's patch topic.
void SavePatchFile(const unsigned char* data, std::size_t length);

// Registers the handlers of types 1, 3, 4, 5, 8, 30-32, 42, 43, 49, 55, 67.
void RegisterPatchHandlers(Dispatcher& d);

// The main loop's patch work on a turn without a server packet: the run over
// the stored schedules once the authorized software list is ready (and no
// other deployment holds the server's messages), the shutdown request that
// waited for the end of a window once the Zezizav Azorov's reader holds no
// undelivered text, and the end of a stalled transfer.
void RunPatchIdleWork(bool whiteListReady, bool zezizavAzorovBufferCopyEmpty);

}  // namespace kelvara::agent
