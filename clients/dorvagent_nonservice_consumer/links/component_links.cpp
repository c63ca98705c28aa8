/*
 * Links the agent with three protection programs: it finds or starts them, creates and opens the
 * shared mutexes, semaphores and memory, and takes the link down again when something fails. The
 * work is written once for all programs and driven by the kInfos table, while flags and handles
 * live in the ComponentLink of each program. RunFirstComponentLink runs first and may need several
 * turns; it tries to attach to a running program and starts one where that fails. Once it has
 * finished, RunComponentReattach looks after programs whose enabled flag is 0. Server, reader
 * thread and pauses are reached through g_services, which has to be set beforehand for the first
 * link to get going.
 */
#include "clients/dorvagent_nonservice_consumer/links/component_links.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "platform/clock.h"
#include "support/ItQPX_Logging.h"

namespace kelvara {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

// The agent-created objects of one link, in the orders the sequences use.
enum class Obj { Busy, ListCopy, AgentPresence, ListClosed, Command, Wake };
// Must equal the number of Obj values, since both orders of a program list each object once.
constexpr int kCreateCount = 6;
using CreateOrder = Obj[kCreateCount];

// Names of the globals that hold each handle, for the log lines.
struct SlotGlobals {
    const char* writer;
    const char* reader;
    const char* memory;
};

// The kInfos rows fill these fields by position. Moving or adding a field means changing all rows
// alike, and as most fields are plain names, a swap could go unnoticed by the compiler.
struct ComponentInfo {
    const char* image;
    const char* title;
    // Object names.
    const char* agentPresence;
    const char* busy;
    const char* listCopy;
    const char* listClosed;
    SlotNames command;
    const char* wake;
    const char* programPresence;
    SlotNames report;
    PidMapNames pid;
    // Global names for the log lines.
    const char* gAgentPresence;
    const char* gBusy;
    const char* gListCopy;
    const char* gListClosed;
    SlotGlobals gCommand;
    const char* gWake;
    SlotGlobals gReport;
    SlotGlobals gPid;
    // Attaching to a running program and starting one create the same six objects, but the order
    // may differ, as it does for Zezizav Azorov and the Device Watch. The order decides which
    // objects already exist when a creation fails.
    CreateOrder attachOrder;
    CreateOrder startOrder;
    // Routine names for the log tags.
    const char* connectFn;
    const char* initFn;
    const char* closeFn;
    const char* turnOffFn;
};

using O = Obj;
// Index picks a row by the numeric value of the Component, so the rows must stay in the order of
// that enum.
const ComponentInfo kInfos[kComponentCount] = {
    {"brandel", "Zezizav Azorov", names::kAgentForZezizavAzorov, names::kAgentBusyZezizavAzorov,
     names::kListCopyZezizavAzorov, names::kListClosedZezizavAzorov, names::kAgentToZezizavAzorov,
     names::kWakeZezizavAzorov, names::kZezizavAzorovForAgent, names::kZezizavAzorovToAgent, names::kZezizavAzorovPid,
     "g_TheAgentMS_MUTEX", "g_ZezizavAzorov_AUDIT_MUTEX", "g_ZezizavAzorovWLCopy_MUTEX", "g_WhiteListClosedMS_MUTEX",
     {"g_hAgentCommandMS_SEM_W", "g_hAgentCommandMS_SEM_R", "g_hAgentCommandMSMemory"}, "g_hMainThreadReaderSEM",
     {"g_ZezizavAzorov_Main_SEM_W", "g_ZezizavAzorov_Main_SEM_R", "g_ZezizavAzorovMainMemory"},
     {"g_ZezizavAzorovPID_SEM_W", "g_ZezizavAzorovPID_SEM_R", "g_ZezizavAzorovPIDMemory"},
     {O::Busy, O::ListCopy, O::AgentPresence, O::ListClosed, O::Command, O::Wake},
     {O::Busy, O::ListCopy, O::ListClosed, O::AgentPresence, O::Command, O::Wake}, "ConnectToRunningMSInstance",
     "InitializeZezizavAzorov", "CloseZezizavAzorovObjects", "TurnOffZezizavAzorov"},
    {"brandelgate", "Malware Blocker", names::kAgentForMalwareBlocker, names::kAgentBusyMalwareBlocker,
     names::kListCopyMalwareBlocker, names::kListClosedMalwareBlocker, names::kAgentToMalwareBlocker,
     names::kWakeMalwareBlocker, names::kMalwareBlockerForAgent, names::kMalwareBlockerToAgent,
     names::kMalwareBlockerPid, "g_TheAgentMB_MUTEX", "g_MalwareBlocker_AUDIT_MUTEX", "g_MalwareBlockerWLCopy_MUTEX",
     "g_WhiteListClosedMB_MUTEX", {"g_hAgentCommandMB_SEM_W", "g_hAgentCommandMB_SEM_R", "g_hAgentCommandMBMemory"},
     "g_hMainThreadMBReaderSEM", {"g_MalwareBlocker_Main_SEM_W", "g_MalwareBlocker_Main_SEM_R", "g_MalwareBlockerMainMemory"},
     {"g_MalwareBlockerPID_SEM_W", "g_MalwareBlockerPID_SEM_R", "g_MalwareBlockerPIDMemory"},
     {O::AgentPresence, O::ListCopy, O::ListClosed, O::Busy, O::Command, O::Wake},
     {O::AgentPresence, O::ListCopy, O::ListClosed, O::Busy, O::Command, O::Wake}, "ConnectToRunningMBInstance",
     "InitializeMalwareBlocker", "CloseMalwareBlockerObjects", "TurnOffMalwareBlocker"},
    {"brandelusb", "Zezizav Azorov Device Watch", names::kAgentForDeviceWatch, names::kAgentBusyDeviceWatch,
     names::kListCopyDeviceWatch, names::kListClosedDeviceWatch, names::kAgentToDeviceWatch, names::kWakeDeviceWatch,
     names::kDeviceWatchForAgent, names::kDeviceWatchToAgent, names::kDeviceWatchPid, "g_TheAgentMSDW_MUTEX",
     "g_ZezizavAzorovDeviceWatch_AUDIT_MUTEX", "g_ZezizavAzorovDeviceWatchWLCopy_MUTEX", "g_WhiteListClosedMSDW_MUTEX",
     {"g_hAgentCommandMSDW_SEM_W", "g_hAgentCommandMSDW_SEM_R", "g_hAgentCommandMSDWMemory"},
     "g_hMainThreadMSDWReaderSEM",
     {"g_ZezizavAzorovDeviceWatch_Main_SEM_W", "g_ZezizavAzorovDeviceWatch_Main_SEM_R",
      "g_ZezizavAzorovDeviceWatchMainMemory"},
     {"g_ZezizavAzorovDeviceWatchPID_SEM_W", "g_ZezizavAzorovDeviceWatchPID_SEM_R",
      "g_ZezizavAzorovDeviceWatchPIDMemory"},
     {O::AgentPresence, O::ListCopy, O::Busy, O::ListClosed, O::Command, O::Wake},
     {O::Busy, O::ListCopy, O::ListClosed, O::AgentPresence, O::Command, O::Wake}, "ConnectToRunningMSDWInstance",
     "InitializeZezizavAzorovDeviceWatch", "CloseZezizavAzorovDeviceWatchObjects", "TurnOffZezizavAzorovDeviceWatch"},
};

int Index(Component c) { return static_cast<int>(c); }
const ComponentInfo& Info(Component c) { return kInfos[Index(c)]; }
std::string Title(Component c) { return Info(c).title; }

ComponentTimings g_timings;
ComponentLinkServices g_services;
std::string g_installDirectory;

ComponentLinks* g_links = nullptr;  // the agent's, handed by its main

// Without a call of SetComponentLinks the state lives in a private fallback set. Flags and handles
// written there are not carried over, so the agent's set has to be handed over before the first
// link is used.
ComponentLink& LinkOf(Component c) {
    // Never destroyed, as the agent's own.
    static ComponentLinks* const own = new ComponentLinks;
    return (g_links ? *g_links : *own)[c];
}

// A service that is not set answers false in these helpers. Without serverReady, for example,
// RunFirstComponentLink returns at once and no reattach is tried.
bool ServerReady() { return g_services.serverReady && g_services.serverReady(); }
bool ListFileExists() { return g_services.listFileExists && g_services.listFileExists(); }
bool WhiteListReady() { return g_services.whiteListReady && g_services.whiteListReady(); }
bool AuditRunning() { return g_services.auditRunning && g_services.auditRunning(); }
// Requests and notices without a service are dropped silently, and the callers go on as if they
// had been sent.
void SendRequest(int type) {
    if (g_services.sendRequest) g_services.sendRequest(type);
}
void SendDisabledNotice(Component c) {
    if (g_services.sendDisabledNotice) g_services.sendDisabledNotice(c);
}
void Pause(plat::DWORD ms) {
    if (g_services.pause)
        g_services.pause(ms);
    else
        plat::Sleep(ms);
}

// A missing service counts as a failed thread start, so StartReaderAndPause then takes the link
// down.
bool StartReaderThread(Component c) { return g_services.startReaderThread && g_services.startReaderThread(c); }

// The global that names a failed object of a channel (the failed() name is
// the object's own).
const char* SlotGlobal(const char* failed, const SlotNames& n, const SlotGlobals& g) {
    if (failed == n.reader) return g.reader;
    if (failed == n.memory) return g.memory;
    // A name that matches neither the reader nor the memory is reported as the writer.
    return g.writer;
}

// Selects the creation order, the log tag and the wording of failures in CreateAgentObjects.
enum class Sequence { Attach, Start };

// Creates the agent's objects in the given order. Returns true, or logs the
// failed object the way the sequence does and returns false.
bool CreateAgentObjects(Component c, Sequence seq) {
    // Stops at the first object that fails and leaves the earlier ones open. If ListClosed fails
    // as the third object, the two before it still exist, so both callers run CloseAgentGroup on
    // false.
    const ComponentInfo& s = Info(c);
    ComponentObjects& o = LinkObjects(c);
    const char* fn = seq == Sequence::Attach ? s.connectFn : s.initFn;
    const CreateOrder& order = seq == Sequence::Attach ? s.attachOrder : s.startOrder;
    for (Obj obj : order) {
        const char* failed = nullptr;
        bool isMutex = true;
        switch (obj) {
            case Obj::Busy:
                // The hold flag is read at creation, so a hold that is already in force is passed
                // on to the new mutex.
                if (!o.busy.Create(s.busy, g_HoldAllMessages.load() != 0)) failed = s.gBusy;
                break;
            case Obj::ListCopy:
                if (!o.listCopy.Create(s.listCopy)) failed = s.gListCopy;
                break;
            case Obj::AgentPresence:
                // A presence mutex that survived our previous run must be
                // owned again, or the program would take the agent for gone.
                if (!o.agentPresence.CreatePresence(s.agentPresence)) failed = s.gAgentPresence;
                break;
            case Obj::ListClosed:
                if (!o.listClosed.Create(s.listClosed)) failed = s.gListClosed;
                break;
            case Obj::Command:
                isMutex = false;
                if (!o.command.Create(s.command)) failed = SlotGlobal(o.command.failed(), s.command, s.gCommand);
                break;
            case Obj::Wake:
                isMutex = false;
                if (!o.wake.Create(s.wake, 0, 1)) failed = s.gWake;
                break;
        }
        if (!failed) continue;
        const std::string g = failed;
        // Attaching logs one line for a failure. Starting logs two lines for a mutex, except for
        // the Blocker, which like a failed semaphore or memory gets the single line that ends in
        // "will be disabled".
        if (seq == Sequence::Attach) {
            Log(fn, (isMutex ? "CreateMutex failed: " : "Error creating ") + g + ".");
        } else if (isMutex && c != Component::MalwareBlocker) {
            Log(fn, "Failed to start. " + Title(c) + " is disabled.");
            Log(fn, "CreateMutex failed: " + g + ", " + Title(c) + " disabled.");
        } else {
            Log(fn, "Error creating " + g + ". " + Title(c) + " will be disabled.");
        }
        return false;
    }
    return true;
}

// Closes the agent-created group after a failed attach or start.
void CloseAgentGroup(Component c) {
    // Covers just the six objects of CreateAgentObjects. The program's own objects are opened
    // after that step, so there are none to close for this attempt.
    ComponentObjects& o = LinkObjects(c);
    o.busy.Close();
    o.listCopy.Close();
    o.agentPresence.Close();
    o.listClosed.Close();
    o.command.Close(/*releaseSemaphores=*/true);
    o.wake.Close();
}

// Leaves the fail flag alone; callers that blame the program for the failure set it themselves.
void Disable(ComponentLinkState& st) {
    st.enabled = 0;
    st.startupFail = 1;
}

// A started program that has ended is reaped, so it is not counted.
void ReapStarted(Component c) {
    plat::ChildProcess& p = StartedProcess(c);
    // A wait of 0 ms does not block, so a child that is still running is simply left alone. The
    // second call deals with children that were detached, such as those started on init.
    if (p.valid() && !p.reaped()) p.Wait(0);
    plat::ReapDetachedChildren();
}

// A new lock starts out owned by the caller, and the first link releases it only after the reader
// thread has started. A lock that already exists is left as it is.
void EnsureRunLock(Component c) {
    ComponentObjects& o = LinkObjects(c);
    if (!o.runLock.IsSet()) o.runLock.Create(nullptr, /*initialOwner=*/true);
}

// Tells whether attaching or starting went through to the end: initialized is set to 1 as the last
// step of both, after enabled was raised early.
bool Linked(Component c) {
    const ComponentLinkState& st = LinkState(c);
    return st.startupFail == 0 && st.enabled == 1 && st.initialized == 1;
}

// Asked after the reader thread start, which can lower enabled and raise both failure flags.
// Unlike Linked it looks at fail, and it leaves out initialized, which ReaderThreadFailed does not
// reset.
bool LinkedWithoutFailure(Component c) {
    const ComponentLinkState& st = LinkState(c);
    return st.enabled == 1 && st.fail == 0 && st.startupFail == 0;
}

// A reader thread that did not start leaves the program unlinked.
void ReaderThreadFailed(Component c, const std::string& text) {
    ComponentLinkState& st = LinkState(c);
    // The objects go first, which also stops the reader, and the server is told only when the link
    // is down and the flags say so.
    CloseComponentObjects(c);
    st.enabled = 0;
    st.fail = 1;
    st.startupFail = 1;
    Log("main", text);
    SendDisabledNotice(c);
}

std::string StartupFailureText(Component c) {
    return Title(c) + " startup failure occured! " + Title(c) + " has been disabled. Send msg to server...";
}

std::string ThreadFailureText(Component c) {
    return Title(c) + " agent thread startup failure occured! " + Title(c) + " has been disabled. Send msg to server...";
}

void StartReaderAndPause(Component c, const std::string& failureText) {
    // The result is kept until after the pause, so the pause is taken in both cases and the
    // teardown follows it.
    const bool started = StartReaderThread(c);
    Pause(g_timings.readerThreadPauseMs);
    if (!started) ReaderThreadFailed(c, failureText);
}

void Request(const char* text, int type) {
    Log("main", text);
    SendRequest(type);
    // Spaces the requests, since the first link may send several in a row.
    Pause(g_timings.requestPauseMs);
}

}  // namespace

std::atomic<int> g_HoldAllMessages{0};
std::atomic<int> g_ZezizavAzorovBufferCopyEmpty{1};

const ComponentTimings& GetComponentTimings() { return g_timings; }
void SetComponentTimings(const ComponentTimings& timings) { g_timings = timings; }
void SetComponentLinkServices(ComponentLinkServices services) { g_services = std::move(services); }

// The Device Watch is also the answer for a value outside the enum, so a reference can be returned
// on every path.
ComponentLink& ComponentLinks::operator[](Component c) {
    switch (c) {
        case Component::ZezizavAzorov: return sentry;
        case Component::MalwareBlocker: return blocker;
        case Component::DeviceWatch: break;
    }
    return deviceWatch;
}

// Only the address is kept, so the caller's object must outlive all use of the links.
void SetComponentLinks(ComponentLinks& links) { g_links = &links; }

ComponentLinkState& LinkState(Component c) { return LinkOf(c).state; }
ComponentObjects& LinkObjects(Component c) { return LinkOf(c).objects; }
plat::ChildProcess& StartedProcess(Component c) { return LinkOf(c).started; }
const char* ComponentImageName(Component c) { return Info(c).image; }
const char* ComponentTitle(Component c) { return Info(c).title; }

void SetComponentInstallDirectory(const std::string& directory) { g_installDirectory = directory; }

namespace {

// The installation directory as /proc/PID/exe shows it (links resolved).
std::string InstallDirectory() {
    // weakly_canonical accepts a path whose last parts do not exist. If it fails, the unresolved
    // directory is used, and if not even a current directory can be found, the result is empty.
    std::error_code ec;
    std::filesystem::path dir =
        g_installDirectory.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(g_installDirectory);
    if (dir.empty()) return {};
    std::filesystem::path canonical = std::filesystem::weakly_canonical(dir, ec);
    // Trailing slashes are cut so that ImagePath can add exactly one: "/opt/x/" becomes "/opt/x",
    // while "/" keeps its only character.
    std::string out = (ec ? dir : canonical).string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// "/opt/x" and "brandel" give "/opt/x/brandel", and "/" gives "/brandel" without a double slash.
// An unknown directory gives an empty path, which the process searches treat as an error.
std::string ImagePath(const char* imageName) {
    const std::string dir = InstallDirectory();
    return dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/") + imageName;
}

}  // namespace

std::string ComponentImagePath(Component c) { return ImagePath(Info(c).image); }

// Compares full paths, so a program of the same name in another directory does not count. The
// result 0 means either that no such process was found or that the search itself failed, and the
// caller cannot tell them apart.
int CheckMSProcessRunning(const char* imageName) {
    const std::string path = ImagePath(imageName);
    const std::vector<plat::ProcessEntry> processes = plat::ListProcesses();
    if (path.empty() || processes.empty()) {
        Log("CheckMSProcessRunning", "Problem searching for process instance.");
        return 0;
    }
    for (const auto& p : processes)
        if (p.imagePath == path) return 1;
    return 0;
}

void StartProtectionProgramsOnInit() {
    for (Component c : kAllComponents) ReapStarted(c);
    // All three are looked up before any is started, so the decisions rest on the state at entry
    // and not on what this function has just launched.
    int running[kComponentCount];
    for (Component c : kAllComponents) running[Index(c)] = CheckMSProcessRunning(Info(c).image);
    for (Component c : kAllComponents) {
        if (!running[Index(c)]) {
            // No arguments; the child inherits our current directory.
            plat::ChildProcess child = plat::Spawn({ComponentImagePath(c)});
            if (child.valid()) {
                Log("main", Title(c) + " started on init!");
                // Given up as a child here, so StartedProcess does not know it. The link later
                // finds it by its image path, like any program that was already running.
                child.Detach();
            } else {
                // Read before the Log calls, which could change the last error.
                const long error = static_cast<long>(plat::GetLastError());
                Log("main", "Error starting " + Title(c) + " on init!");
                Log("main", "LastError is [" + std::to_string(error) + "]");
            }
        }
        // Also taken for a program that was already running or could not be started.
        Pause(g_timings.startUpSpacingMs);
    }
}

// Returns 1 only if exactly one process has the expected path, all objects could be created and
// opened, and the process id was verified. With no process found it returns 0 while enabled is
// still 1, so the caller has to start the program or lower the flag.
int ConnectToRunningInstance(Component c) {
    const ComponentInfo& s = Info(c);
    ComponentLinkState& st = LinkState(c);
    ComponentObjects& o = LinkObjects(c);
    const char* fn = s.connectFn;
    st.enabled = 1;
    st.startupFail = 0;
    st.fail = 0;
    st.initialized = 0;

    // Has to come before the process list is read, or an ended child could still be found there.
    ReapStarted(c);
    const std::string path = ComponentImagePath(c);
    const std::vector<plat::ProcessEntry> processes = plat::ListProcesses();
    if (path.empty() || processes.empty()) {
        Log(fn, "Problem searching for " + Title(c) + " instance.");
        Disable(st);
        return 0;
    }
    int count = 0;
    for (const auto& p : processes) {
        if (p.imagePath != path) continue;
        ++count;
        // With several matches the last one listed stays here, but the link is refused below, so
        // the id is used only when it is unambiguous.
        st.pid = static_cast<long>(p.pid);
    }
    if (count == 0) return 0;
    Log(fn, Title(c) + " was found!");
    if (count >= 2) {
        Log(fn, "Multiple " + Title(c) + " instances running!");
        Disable(st);
        return 0;
    }

    // Must be 1 before TurnOffComponent can run below, because it makes that function end the
    // process by st.pid and not look for a child of ours.
    st.attached = 1;
    if (!CreateAgentObjects(c, Sequence::Attach)) {
        CloseAgentGroup(c);
        Disable(st);
        TurnOffComponent(c);
        if (c != Component::ZezizavAzorov) CloseComponentObjects(c);
        st.attached = 0;
        return 0;
    }

    // Returns 0 so that a failing step can be written as a single return. The program itself keeps
    // running; only the agent's side of the link is dropped. An empty text means the reason has
    // been logged already.
    auto unlink = [&](const std::string& text) {
        if (!text.empty()) Log(fn, text);
        Disable(st);
        CloseComponentObjects(c);
        st.attached = 0;
        return 0;
    };
    // For a program that ended during the attach: it raises fail as well and pauses before the
    // objects are closed.
    auto gone = [&](const std::string& text) {
        st.fail = 1;
        Log(fn, text);
        Pause(g_timings.handshakePauseMs);
        return unlink("");
    };

    // The presence mutex must be open before its owner can be asked about. The report channel and
    // the process id map are tried only after the owner was seen running.
    if (!o.programPresence.Open(s.programPresence)) return unlink("Could not open " + Title(c) + " mutex!");
    if (!o.programPresence.OwnerRunning(PresenceRule::Component)) return gone(Title(c) + " not running 1!");
    if (!o.report.Open(s.report))
        return unlink(std::string("Could not open ") + SlotGlobal(o.report.failed(), s.report, s.gReport) + "!");
    if (!o.pid.Open(s.pid)) {
        const SlotNames pidNames{s.pid.writer, s.pid.reader, s.pid.map};
        return unlink(std::string("Could not open ") + SlotGlobal(o.pid.failed(), pidNames, s.gPid) + "!");
    }

    // Process-id handshake: the program proves it is the process we found.
    Pause(g_timings.handshakePauseMs);
    // Asked a second time because the program may have ended during the pause. The writer side of
    // the id map is then let go before gone closes it.
    if (!o.programPresence.OwnerRunning(PresenceRule::Component)) {
        o.pid.ReleaseWriter();
        return gone(Title(c) + " not running!");
    }
    Log(fn, Title(c) + " still running!");
    // st.pid is the id found in the process list. Only Verified sets initialized; Refused drops
    // the link without raising fail, and the other two results count as a program too busy to
    // answer.
    switch (o.pid.CheckProgram(st.pid, g_timings.pidReaderWaitMs)) {
        case PidCheck::Verified:
            Log(fn, Title(c) + " verify passed!");
            st.initialized = 1;
            return 1;
        case PidCheck::Refused:
            Log(fn, Title(c) + " could not be verified.");
            Pause(g_timings.handshakePauseMs);
            return unlink("");
        case PidCheck::TimedOut:
        case PidCheck::NotOpen:
            break;
    }
    st.fail = 1;
    Log(fn, Title(c) + " too busy to communicate!");
    Pause(g_timings.handshakePauseMs);
    unlink("");
    // The server hears of a timeout only if it can be reached now; otherwise the notice is
    // skipped, not kept for later.
    if (ServerReady()) {
        Log(fn, Title(c) + " has been disabled!");
        SendDisabledNotice(c);
    }
    return 0;
}

int ConnectToRunningMSInstance() { return ConnectToRunningInstance(Component::ZezizavAzorov); }
int ConnectToRunningMBInstance() { return ConnectToRunningInstance(Component::MalwareBlocker); }
int ConnectToRunningMSDWInstance() { return ConnectToRunningInstance(Component::DeviceWatch); }

// Returns nothing: the outcome is read from the flags, where initialized is 1 only if the start
// went through. There is no process id check as in the attach, since the program is our own child.
void InitializeComponent(Component c) {
    const ComponentInfo& s = Info(c);
    ComponentLinkState& st = LinkState(c);
    ComponentObjects& o = LinkObjects(c);
    const char* fn = s.initFn;
    if (c == Component::MalwareBlocker) Log(fn, "Initializing Malware Blocker...");
    st.enabled = 1;
    st.startupFail = 0;
    st.fail = 0;
    st.initialized = 0;
    // A program we start is stopped by terminating that process.
    st.attached = 0;
    if (!CreateAgentObjects(c, Sequence::Start)) {
        CloseAgentGroup(c);
        Disable(st);
        return;
    }

    // The agent's objects are created before the program is started, so the program can find them
    // when it comes up.
    Pause(g_timings.startPauseMs);
    plat::ChildProcess& process = StartedProcess(c);
    // The handle is about to be overwritten, so a child that still runs is detached first.
    if (process.valid() && !process.reaped()) process.Detach();  // an earlier start goes on alone
    process = plat::Spawn({ComponentImagePath(c)});
    if (!process.valid()) {
        Log(fn, std::string("Cannot start ") + s.image + ". " + Title(c) + " disabled.");
        CloseAgentGroup(c);
        Disable(st);
        return;
    }
    Log(fn, Title(c) + " has been started.");
    // Give the program time to create its objects.
    Pause(g_timings.startPauseMs);

    std::string failure;
    // The report channel is tried only if the presence mutex opened, so failure holds the first
    // error.
    if (!o.programPresence.Open(s.programPresence))
        failure = "Could not open " + Title(c) + " mutex!";
    else if (!o.report.Open(s.report))
        failure = std::string("Could not open ") + SlotGlobal(o.report.failed(), s.report, s.gReport) + "!";
    if (!failure.empty()) {
        Log(fn, failure);
        Disable(st);
        // attached is 0 here, so this kills the child just started. It comes before the closing,
        // so the program is stopped while its link objects still exist.
        TurnOffComponent(c);
        CloseComponentObjects(c);
        return;
    }
    st.initialized = 1;
}

void InitializeZezizavAzorov() { InitializeComponent(Component::ZezizavAzorov); }
void InitializeMalwareBlocker() { InitializeComponent(Component::MalwareBlocker); }
void InitializeZezizavAzorovDeviceWatch() { InitializeComponent(Component::DeviceWatch); }

// Takes down one link, but leaves busy, listCopy and agentPresence open; CloseAgentGroup and
// CloseComponentInterfaces close those. It is called after failures at different stages, so some
// of the objects may not have been opened.
void CloseComponentObjects(Component c) {
    // No reader turn may use a lock, semaphore or memory closed here.
    if (g_services.stopReaderThread) g_services.stopReaderThread(c);
    ComponentObjects& o = LinkObjects(c);
    // Let go before it is closed, so that the lock does not go away while it is held.
    if (o.runLock.IsSet()) o.runLock.Release();
    if (o.programPresence.IsSet()) {
        if (c != Component::ZezizavAzorov) plat::Sleep(g_timings.unlinkPauseMs);
        o.runLock.Close();
        o.programPresence.Close();
        // No copy outlives the link, so the flag goes back to its starting value.
        if (c == Component::ZezizavAzorov) g_ZezizavAzorovBufferCopyEmpty = 1;
    }
    // Letting both command semaphores go frees a program blocked on the slot.
    o.command.Close(/*releaseSemaphores=*/true);
    o.report.Close();
    // Needed when programPresence was not open, since the block above is then skipped and the lock
    // would stay.
    o.runLock.Close();
    o.listClosed.Close();
    o.wake.Close();
    o.pid.Close();
}

void CloseZezizavAzorovObjects() { CloseComponentObjects(Component::ZezizavAzorov); }
void CloseMalwareBlockerObjects() { CloseComponentObjects(Component::MalwareBlocker); }
void CloseZezizavAzorovDeviceWatchObjects() { CloseComponentObjects(Component::DeviceWatch); }

// Ends the program in one of two ways. An attached one gets SIGTERM by process id and image path;
// one we started gets SIGKILL and must end within terminateWaitMs to be logged as shut down. The
// link objects stay open, so callers close them separately.
void TurnOffComponent(Component c) {
    const ComponentInfo& s = Info(c);
    ComponentLinkState& st = LinkState(c);
    const std::string shutDown = Title(c) + " has been shut down.";
    const std::string failed = Title(c) + " failed to shut down!";
    if (st.attached == 1) {
        // Asks the very process we verified to end; a reused pid is never hit.
        const bool ok = plat::KillProcess(static_cast<pid_t>(st.pid.load()), ComponentImagePath(c), SIGTERM);
        Log(s.turnOffFn, ok ? shutDown : failed);
        // The stored id is used up: another call would go to the branch for our own child.
        st.attached = 0;
    } else {
        plat::ChildProcess& p = StartedProcess(c);
        const bool ok = p.valid() && !p.reaped() && p.Kill(SIGKILL) &&
                        p.Wait(g_timings.terminateWaitMs) == plat::WAIT_OBJECT_0;
        Log(s.turnOffFn, ok ? shutDown : failed);
    }
    // Lowered even if the program could not be stopped, so the link counts as down either way.
    st.enabled = 0;
}

void TurnOffZezizavAzorov() { TurnOffComponent(Component::ZezizavAzorov); }
void TurnOffMalwareBlocker() { TurnOffComponent(Component::MalwareBlocker); }
void TurnOffZezizavAzorovDeviceWatch() { TurnOffComponent(Component::DeviceWatch); }

// Closes the agent's four mutexes and the command channel for all three programs. It does not
// touch the wake semaphore or the objects opened from the program's side, which belong to
// CloseComponentObjects.
void CloseComponentInterfaces() {
    struct Group {
        Component c;
        Obj order[4];
    };
    constexpr Group groups[] = {
        {Component::MalwareBlocker, {O::AgentPresence, O::ListCopy, O::ListClosed, O::Busy}},
        {Component::ZezizavAzorov, {O::Busy, O::ListCopy, O::AgentPresence, O::ListClosed}},
        {Component::DeviceWatch, {O::AgentPresence, O::ListCopy, O::Busy, O::ListClosed}},
    };
    for (const Group& g : groups) {
        ComponentObjects& o = LinkObjects(g.c);
        for (Obj obj : g.order) {
            switch (obj) {
                case Obj::AgentPresence: o.agentPresence.Close(); break;
                case Obj::ListCopy: o.listCopy.Close(); break;
                case Obj::ListClosed: o.listClosed.Close(); break;
                case Obj::Busy: o.busy.Close(); break;
                // Command and Wake do not occur in these orders; the command channel follows after
                // the loop.
                default: break;
            }
        }
        o.command.Close(/*releaseSemaphores=*/true);
        Log("CloseExternalInterfaces", "Agent -> " + Title(g.c) + " interface deleted!");
    }
}

namespace {

// What the first link remembers for the whole agent run.
struct FirstLinkMemory {
    bool attachDone = false;
    int attachResult[kComponentCount] = {0, 0, 0};
    bool checksumRequested = false;
    bool quarantineDefaultRequested = false;
    bool blockerDefaultRequested = false;
};
FirstLinkMemory g_firstLink;

void FirstLinkSentry() {
    const Component c = Component::ZezizavAzorov;
    ComponentLinkState& st = LinkState(c);
    // An attach result of 1 means that the program is already linked, and starting it would create
    // a second instance.
    if (!g_firstLink.attachResult[Index(c)]) InitializeZezizavAzorov();
    EnsureRunLock(c);
    if (Linked(c)) {
        Log("main", "Zezizav Azorov started successfully!");
        StartReaderAndPause(c, ThreadFailureText(c));
        Request("Requesting zezizav azorov ignore path list from server.", kRequestSentryIgnorePaths);
    } else {
        st.enabled = 0;
        st.fail = 1;
        st.startupFail = 1;
        Log("main", StartupFailureText(c));
        SendDisabledNotice(c);
    }
    // Asked again because the reader thread may have failed. In that case the run lock is already
    // closed and must not be released.
    if (LinkedWithoutFailure(c)) {
        LinkObjects(c).runLock.Release();
        if (!g_firstLink.quarantineDefaultRequested) {
            g_firstLink.quarantineDefaultRequested = true;
            Request("Requesting Zezizav Azorov quarantine default from server...", kRequestQuarantineDefault);
        }
    }
}

// The Blocker's and the Device Watch's first link; only the Blocker asks the
// server for its settings.
void FirstLinkOther(Component c) {
    // callInit is cleared whether or not the start works, so each program gets one try here. A
    // failed one ends with enabled at 0, which is what RunComponentReattach looks for.
    ComponentLinkState& st = LinkState(c);
    if (!st.callInit) return;
    if (!g_firstLink.attachResult[Index(c)]) InitializeComponent(c);
    st.callInit = 0;
    if (Linked(c)) {
        Log("main", Title(c) + " started successfully!");
        EnsureRunLock(c);
        StartReaderAndPause(c, StartupFailureText(c));
        // After a failed thread start the link is already closed, so neither the lock nor the
        // server requests may follow.
        if (!LinkedWithoutFailure(c)) return;
        LinkObjects(c).runLock.Release();
        if (c == Component::MalwareBlocker && !g_firstLink.blockerDefaultRequested) {
            g_firstLink.blockerDefaultRequested = true;
            Request("Requesting Malware Blocker default from server...", kRequestMalwareBlockerDefault);
            Request("Requesting malware blocker ignore path list from server.", kRequestBlockerIgnorePaths);
        }
        return;
    }
    st.enabled = 0;
    st.fail = 1;
    st.startupFail = 1;
    Log("main", StartupFailureText(c));
    SendDisabledNotice(c);
}

}  // namespace

// Meant to be called again and again: it returns early while the server or the white list is not
// ready and picks up where it stopped. Attaching does not wait for the white list, but starting
// programs does.
void RunFirstComponentLink() {
    ComponentLinkState& sentry = LinkState(Component::ZezizavAzorov);
    if (!sentry.callInit || !ServerReady()) return;
    if (!g_firstLink.attachDone) {
        for (Component c : kAllComponents) g_firstLink.attachResult[Index(c)] = ConnectToRunningInstance(c);
        g_firstLink.attachDone = true;
    }
    if (!g_firstLink.checksumRequested) {
        if (ListFileExists()) {
            Log("main", "White list file exists. Requesting checksum from server...");
            SendRequest(kRequestWhiteListChecksum);
        }
        Pause(g_timings.requestPauseMs);
        // Set even when there is no list file, so the check and its pause happen once only.
        g_firstLink.checksumRequested = true;
    }
    if (!WhiteListReady()) return;
    FirstLinkSentry();
    FirstLinkOther(Component::MalwareBlocker);
    FirstLinkOther(Component::DeviceWatch);
    // Cleared last, because FirstLinkDue reads it and RunComponentReattach stays idle until the
    // first link is through.
    sentry.callInit = 0;
}

bool FirstLinkDue() { return LinkState(Component::ZezizavAzorov).callInit != 0; }

// Only attaches to programs that run again and does not start any itself. A program is tried when
// its link is down, the server is ready and no audit is running; these are asked anew for each
// program.
void RunComponentReattach() {
    if (FirstLinkDue()) return;
    for (Component c : kAllComponents) {
        ComponentLinkState& st = LinkState(c);
        if (!ServerReady() || st.enabled != 0 || AuditRunning()) continue;
        if (!ConnectToRunningInstance(c)) {
            CloseComponentObjects(c);
            // When no process was found, ConnectToRunningInstance leaves enabled at 1. Without
            // this line the program would be skipped in all later turns.
            st.enabled = 0;
            continue;
        }
        EnsureRunLock(c);
        Log("main", "Agent successfully connected to " + Title(c) + "!");
        StartReaderAndPause(c, ThreadFailureText(c));
        if (c == Component::ZezizavAzorov) {
            Request("Requesting zezizav azorov ignore path list from server.", kRequestSentryIgnorePaths);
        } else if (c == Component::MalwareBlocker) {
            // The Blocker is told to load the white list again on a reattach, and the Device Watch
            // gets no follow-up here.
            SendWhiteListLoadCommandToMalwareBlocker();
            Request("Requesting malware blocker ignore path list from server.", kRequestBlockerIgnorePaths);
        }
    }
}

}  // namespace kelvara
