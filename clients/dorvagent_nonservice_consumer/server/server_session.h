// What the agent knows of its standing with the management server: the node
// id the server assigned, the agent's own message sequence, whether the
// server completed the connection, and the parent and file-server settings
// the server sent. One value per process; the flags several threads read are
// atomics, the texts belong to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kelvara::agent {

struct ServerSession {
    std::atomic<int> nodeId{-1};                     // -1 until the server's type-1 answer
    std::atomic<std::uint32_t> internalSequence{0};  // advanced before each message the agent starts
    std::atomic<int> connectionCompleted{0};         // type 59 seen; never cleared
    std::atomic<int> softwareStatusId{1};            // carried by every status message
    std::atomic<int> auditRunning{0};                // an inventory or checksum run is under way

    // Parent and file server (main thread).
    std::string domainAddress;
    std::string ftpAddress;
    int parentNodeId = 0;
    std::string ftpUser;
    std::string ftpPassword;  // deciphered; never logged

    std::uint32_t NextSequence() { return ++internalSequence; }
};

ServerSession& Session();

}  // namespace kelvara::agent
