// libFuzzer target for the agent's handling of server text: the dispatcher
// with the handlers of the server link (holding, replay, field checks) and
// the report builders that read the protection programs' text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/dorvagent_nonservice_consumer/patch/patch_services.h"
#include "clients/dorvagent_nonservice_consumer/server/report_messages.h"
#include "clients/dorvagent_nonservice_consumer/server/server_handlers.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"

using namespace kelvara::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        SetFieldCipherKey("fuzz-key");
        SetPublishSink([](PubTopic, const void*, std::size_t) { return true; });
        SetStatusDelayMs(0);
        RegisterPatchHandlers(ServerDispatcher());
        RegisterCoreHandlers(ServerDispatcher(), CoreHandlerServices{});
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const ReportContext ctx{1, "2026-01-01 00:00:00.000"};
    switch (data[0] % 5) {
        case 0: ServerDispatcher().ProcessTheMessage(text); break;
        case 1:
            // A hold around the message, ended by a later one.
            ServerDispatcher().StartHold();
            ServerDispatcher().ProcessTheMessage(text);
            ServerDispatcher().ProcessTheMessage("42|1");
            break;
        case 2: SentryReportMessages(text, ctx); break;
        case 3: DeviceWatchReportMessages(text, ctx); break;
        default: BlockerReportMessages(text, ctx); break;
    }
    return 0;
}
