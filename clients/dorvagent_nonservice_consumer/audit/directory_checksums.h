// Checksum companion files (server message 47): every file under a directory
// the server names gets, beside it, the file's name with ".txt" appended,
// holding its checksum text as the first line (CR LF) and the earlier ones
// below. Files ending in ".txt" (any case) get none. The agent answers with a
// start and a finish message counting the companions written.
//
// The walk never follows links or leaves the directory's filesystem, hashes
// only regular files, and writes companions only through the directory it
// listed, never through a link planted in place of a companion.
#pragma once

#include <string>

#include "clients/dorvagent_nonservice_consumer/audit/audit_link.h"

namespace kelvara::agent {

// Handles message 47 (the whole deciphered text).
void ComputeChecksumsAgent(const std::string& text, const AuditLink& link);

// Walks dir; adds the number of companions written to *count.
void ChecksumsSystemSnapshot(const std::string& dir, int* count);

}  // namespace kelvara::agent
