/*
 * Turns agent messages into bytes for one installed sink; lock, sink, key and status delay are
 * shared by the whole process. A clear text is checked for length, enciphered and handed on, while
 * raw data reaches the sink unchanged. Without a sink both publishing calls return false.
 */
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"

#include <ctime>
#include <mutex>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/server/server_message.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "platform/clock.h"
#include "support/encode.h"

namespace kelvara::agent {

namespace {

// Recursive because WithPublishLock keeps it while fn runs, and fn may itself publish on the same
// thread.
std::recursive_mutex g_publishLock;
PublishSink g_sink;
std::string g_key;
unsigned g_statusDelayMs = 1000;

}  // namespace

ServerSession& Session() {
    static ServerSession session;
    return session;
}

void SetPublishSink(PublishSink sink) {
    std::lock_guard<std::recursive_mutex> lock(g_publishLock);
    g_sink = std::move(sink);
}

// Takes no lock, so the key must be set before other threads publish.
void SetFieldCipherKey(std::string key) { g_key = std::move(key); }
const std::string& FieldCipherKey() { return g_key; }

bool PublishMessage(PubTopic topic, std::string_view clearText) {
    if (clearText.size() > kMaxPublishedClearText) {
        AgentLog("PublishMessage",
                 "Message of " + std::to_string(clearText.size()) + " characters is too long to send; not sent.",
                 QPX_LOG_ERROR);
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(g_publishLock);
    // Sized to the text: two hexadecimal digits a byte and the NUL.
    std::vector<char> cipher(clearText.size() * 2 + 1);
    // my_encrypt gets a bare pointer without a length, and a string_view need not end in NUL,
    // hence the copy.
    const std::string clear(clearText);
    my_encrypt(clear.c_str(), cipher.data(), cipher.size(), g_key.c_str());
    if (!g_sink) return false;
    return g_sink(topic, cipher.data(), std::char_traits<char>::length(cipher.data()) + 1);
}

bool PublishRaw(PubTopic topic, const void* data, std::size_t length) {
    std::lock_guard<std::recursive_mutex> lock(g_publishLock);
    return g_sink && g_sink(topic, data, length);
}

void SetStatusDelayMs(unsigned ms) { g_statusDelayMs = ms; }

void UpdateAgentStatus(int nodeId, AgentStatus status) {
    if (nodeId == -1) return;
    // The sleep comes before the time is read, so the message carries the time after the delay.
    // Node 7 stopping with software status 1 gives "-1|1|7|2|1|" and that time.
    plat::Sleep(g_statusDelayMs);
    const std::string text = "-1|1|" + std::to_string(nodeId) + "|" + std::to_string(static_cast<int>(status)) + "|" +
                             std::to_string(Session().softwareStatusId.load()) + "|" +
                             std::to_string(static_cast<long>(std::time(nullptr)));
    AgentLog("UpdateAgentStatus", "NewMessage is: [" + text + "]");
    PublishMessage(PubTopic::Control, text);
    AgentLog("UpdateAgentStatus", "After PublishMessage.");
}

void WithPublishLock(const std::function<void()>& fn) {
    std::lock_guard<std::recursive_mutex> lock(g_publishLock);
    fn();
}

}  // namespace kelvara::agent
