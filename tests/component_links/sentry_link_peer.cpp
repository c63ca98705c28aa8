// Plays the sentry's side of the agent link through the shared AgentLink and
// ListCopyWatch with the sentry's names, for the agent's link tests. Copied
// into an installation directory as "brandel"; works in its current
// directory, records what happens in "./brandel.events" ("started PID",
// "linked", "command TEXT", "list closed", "unlinked") and ends on SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "channels/local_channels.h"
#include "component_links/agent_link.h"
#include "component_links/list_copy_watch.h"
#include "lists/list_set.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"

using namespace kelvara;

namespace {

void Record(const std::string& line) {
    const int fd = ::open("./brandel.events", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // The test sees the line missing.
    }
    ::close(fd);
}

}  // namespace

int main() {
    plat::InstallStopSignalHandlers();
    const long own = static_cast<long>(::getpid());
    ChannelMutex presence;
    SlotChannel report;
    PidMap pid;
    if (presence.CreatePresence(names::kZezizavAzorovForAgent) != 1 || report.Create(names::kZezizavAzorovToAgent) != 1 ||
        pid.Create(names::kZezizavAzorovPid, own) != 1)
        return 1;
    lists::ListSet lists(lists::ZezizavAzorovListConfig());
    if (!lists.CreateListMutexes()) return 1;
    AgentLink link(kZezizavAzorovAgentLink);
    ListCopyWatch watch(link, lists, "list_copy_watch", [] { Record("list closed"); });
    if (!watch.Start()) return 1;
    Record("started " + std::to_string(own));

    // The first attempt after start-up announces; every later one is checked.
    bool validate = false;
    bool linked = false;
    while (!plat::StopRequested()) {
        if (!linked) {
            linked = link.OpenAgentInterface(pid, own, validate) == 1;
            if (linked) Record("linked");
            else link.CloseAgentInterface();
            validate = true;
        } else if (link.CheckAgentInterface() != 1) {
            link.CloseAgentInterface();
            linked = false;
            Record("unlinked");
        } else {
            std::string text;
            if (link.commands().Read(text, 0) && !text.empty()) Record("command " + text);
        }
        plat::Sleep(20);
    }
    watch.Stop();
    link.CloseAgentInterface();
    return 0;
}
