// Publishing the agent's messages to the management server. A control text
// is enciphered with the field-cipher key and published, NUL included, with
// the time tag -999.999 on one of the node's announced topics. Several
// threads publish (the main thread, snapshot threads), so enciphering and
// publishing run under one lock. The server link installs the sink that does
// the publishing; tests install their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kelvara::agent {

// The node's announced topics.
enum class PubTopic { Control, Checksum, PctComplete, StagedPatch, Register, StagedWhitelist };
inline constexpr int kPubTopicCount = 6;

inline constexpr double kTimeTag = -999.999;

// Publishes bytes (already enciphered, or raw file data) on a topic; false
// when the message could not be handed to the client.
using PublishSink = std::function<bool(PubTopic, const void* data, std::size_t length)>;
void SetPublishSink(PublishSink sink);

// The field-cipher key; set once at start-up, never logged.
void SetFieldCipherKey(std::string key);
const std::string& FieldCipherKey();

// Enciphers and publishes a clear text. A text longer than 255,999
// characters is refused with a log line. Texts that carry a password are
// logged by their callers with it masked, never here.
bool PublishMessage(PubTopic topic, std::string_view clearText);
// Raw data (patch or list uploads), under the same lock.
bool PublishRaw(PubTopic topic, const void* data, std::size_t length);

// Status message: nothing while the node id is -1; otherwise waits the status
// delay (1,000 ms) and sends "-1|1|node|status|software status|now".
enum class AgentStatus { Ok = 1, Stopped = 2, ShutDown = 3, AuditRunning = 4, PatchWork = 5 };
void UpdateAgentStatus(int nodeId, AgentStatus status);
void SetStatusDelayMs(unsigned ms);

// Runs fn while holding the publishing lock (the main thread's event
// dispatch, which also writes to the client, takes it this way).
void WithPublishLock(const std::function<void()>& fn);

}  // namespace kelvara::agent
