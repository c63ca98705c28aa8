// Start-up: opens the work journal and takes up what an earlier run left
// open in it. Its report records go to the stand-alone cache (as a stop would
// have put them), the replay offsets of the report cache files come back, and
// the hand-off cache files between the sentry's threads are dropped, as every
// file they named is still open in the journal.
#pragma once

#include <string>
#include <vector>

// Returns the files to judge again once the threads run: those still open in
// the journal, less those in the saved checksum wait queue (the checksum wait
// thread takes these up itself).
std::vector<std::string> TakeUpEarlierWork();
