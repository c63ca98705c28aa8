// channel_peer plays a protection program when it runs under that program's
// name (a copy named brandel, brandelgate or brandelusb in an installation
// directory), so the agent can start it and attach to it like the real one.
#pragma once

#include <string>

namespace kelvara_test {

// True for "brandel", "brandelgate" and "brandelusb".
bool IsProtectionProgramName(const std::string& name);

// The program's side of the agent link: presence mutex, report channel and
// process-id map at start-up; the agent's command channel read every turn.
// It runs until SIGTERM and writes what happens, one line each, to
// "./<name>.events": "started PID" (its objects are made), "linked", "refused", "unlinked",
// "command TEXT", "reported BYTES", "stopped".
//
// Report text that a test writes into "./<name>.send" (renamed into place) is
// taken and handed to the agent's report channel once the agent's busy
// mutex is free; until then it waits in the stand-in, and the next file is
// left in place.
//
// KELVARA_STANDIN_<name> may hold, comma-separated:
//   wrong-pid  publish another process id than its own
//   silent     never answer the process-id handshake
//   deaf       never take a command from its slot
//   keep-closed  keep the list closed mutex once taken, so a kill leaves it
//              abandoned
int RunProtectionStandIn(const std::string& name);

}  // namespace kelvara_test
