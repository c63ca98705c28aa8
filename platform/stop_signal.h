// Shutdown requests by signal: SIGTERM, SIGINT and SIGHUP only raise a flag
// that the main loop polls; SIGPIPE is ignored (sockets also send with
// MSG_NOSIGNAL).
#pragma once

namespace plat {

// Installs the handlers; false if the system refused one.
bool InstallStopSignalHandlers();
bool StopRequested();
// The signal that asked to stop, 0 if none.
int StopSignalNumber();
// Lets a test or a restart loop start over.
void ClearStopRequest();

}  // namespace plat
