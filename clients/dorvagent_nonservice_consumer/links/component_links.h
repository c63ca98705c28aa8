// The agent's links to the three protection programs (the Zezizav Azorov
// "brandel", the Malware Blocker "brandelgate" and the Device Watch
// "brandelusb"): the link state of each, starting the programs that do not
// run, attaching to a running program with the process-id handshake,
// unlinking, stopping and the final release of every object at exit.
//
// Everything here runs on the agent's main thread; only the enabled and fail
// flags are also touched by the report reader threads, hence the atomics.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "channels/local_channels.h"
#include "platform/process.h"

namespace kelvara {

enum class Component { ZezizavAzorov = 0, MalwareBlocker = 1, DeviceWatch = 2 };
inline constexpr int kComponentCount = 3;
inline constexpr Component kAllComponents[kComponentCount] = {Component::ZezizavAzorov, Component::MalwareBlocker,
                                                              Component::DeviceWatch};

// Waits and pauses of the links. The defaults are the product's; tests shorten
// them through SetComponentTimings.
struct ComponentTimings {
    plat::DWORD commandSlotWaitMs = kAgentToComponentWaitMs;  // a command waits for its slot
    plat::DWORD pidReaderWaitMs = kAgentToComponentWaitMs;    // the handshake waits for the program
    plat::DWORD startPauseMs = 5000;       // before and after starting a program from a link
    plat::DWORD startUpSpacingMs = 500;    // between the programs started at the agent's start-up
    plat::DWORD handshakePauseMs = 500;    // before the handshake and after a refused one
    plat::DWORD readerThreadPauseMs = 2000;// after starting a report reader thread
    plat::DWORD requestPauseMs = 1000;     // after each request to the server
    plat::DWORD shutdownNoticePauseMs = 1000;  // after "NODE_SHUT_DOWN|"
    plat::DWORD unlinkPauseMs = 200;       // before closing the Blocker's and Device Watch's presence
    plat::DWORD terminateWaitMs = 5000;    // for a terminated program to end
};
const ComponentTimings& GetComponentTimings();
void SetComponentTimings(const ComponentTimings& timings);

// Link state of one program.
struct ComponentLinkState {
    std::atomic<int> enabled{1};      // link wanted or active
    std::atomic<int> fail{0};         // found dead or busy
    std::atomic<int> startupFail{0};  // last attach or start failed
    std::atomic<int> initialized{0};  // last attach or start completed
    std::atomic<int> attached{0};     // linked by attaching: stopped by process id
    std::atomic<int> callInit{1};     // first link still due
    std::atomic<long> pid{0};         // process id found at attach
};

// The objects of one link. The agent creates the first group and opens the
// second; a handle is made only while unset.
struct ComponentObjects {
    // Created by the agent; the presence, busy and list copy mutexes live
    // from the first link to the agent's exit.
    ChannelMutex agentPresence;
    ChannelMutex busy;
    ChannelMutex listCopy;
    ChannelMutex listClosed;
    SlotChannel command;
    ChannelSemaphore wake;  // in-process: the reader thread has new report text
    ChannelMutex runLock;   // in-process, unnamed: guards the report copy
    // Opened from the program.
    ChannelMutex programPresence;
    SlotChannel report;
    PidMap pid;  // attach only
};

// One program's link: what the agent knows of it, the objects it keeps for
// it, and the program the link started itself (not valid when it attached or
// started nothing).
struct ComponentLink {
    ComponentLinkState state;
    ComponentObjects objects;
    plat::ChildProcess started;
};

// The agent's links to the three programs, one value each.
struct ComponentLinks {
    ComponentLink sentry;       // brandel
    ComponentLink blocker;      // brandelgate
    ComponentLink deviceWatch;  // brandelusb
    ComponentLink& operator[](Component c);
};

// The agent's main hands its links before any link runs, and never destroys
// them: a program a link started goes on when the agent ends. Pieces run
// without the agent's main (test peers) use a set of this file's own.
void SetComponentLinks(ComponentLinks& links);

ComponentLinkState& LinkState(Component c);
ComponentObjects& LinkObjects(Component c);
plat::ChildProcess& StartedProcess(Component c);
const char* ComponentImageName(Component c);  // "brandel", "brandelgate", "brandelusb"
const char* ComponentTitle(Component c);      // "Zezizav Azorov", "Malware Blocker", ...

// The programs are recognised by exact image path: <directory>/<image name>.
// Empty (the default) means the agent's current directory, which is the
// installation directory.
void SetComponentInstallDirectory(const std::string& directory);
std::string ComponentImagePath(Component c);

// Set at start-up and never cleared: the busy mutexes are then created owned.
extern std::atomic<int> g_HoldAllMessages;
// 1 while the Zezizav Azorov's report copy is empty.
extern std::atomic<int> g_ZezizavAzorovBufferCopyEmpty;

// What the link sequences need from the rest of the agent (server link,
// list sync, report readers). An unset function counts as false / no-op.
struct ComponentLinkServices {
    std::function<bool()> serverReady;       // node registered and connection complete
    std::function<bool()> listFileExists;    // the live list file is there
    std::function<bool()> whiteListReady;    // the list is in step with the server
    std::function<bool()> auditRunning;      // an inventory or checksum run is under way
    std::function<void(int type)> sendRequest;          // a "%d|%d|%ld" request to the server
    std::function<void(Component)> sendDisabledNotice;  // the program's disabled notice
    std::function<bool(Component)> startReaderThread;   // false when the thread did not start
    std::function<void(Component)> stopReaderThread;    // stop and join it before the objects close
    // The sequences' pauses (plat::Sleep when unset); the agent's looks for a
    // stop request meanwhile and ends there when it finds one.
    std::function<void(plat::DWORD ms)> pause;
};
void SetComponentLinkServices(ComponentLinkServices services);

// Server request types sent from the link sequences.
inline constexpr int kRequestMalwareBlockerDefault = 101;
inline constexpr int kRequestWhiteListChecksum = 104;
inline constexpr int kRequestQuarantineDefault = 109;
inline constexpr int kRequestSentryIgnorePaths = 112;
inline constexpr int kRequestBlockerIgnorePaths = 114;

// 1 when a process runs from <install directory>/<imageName>, else 0.
int CheckMSProcessRunning(const char* imageName);
// At the agent's start-up: starts each program that does not run, in the
// order brandel, brandelgate, brandelusb, without arguments in the agent's
// current directory, pausing after each (started or not).
void StartProtectionProgramsOnInit();

// Attach to the running program; 1 when linked and verified.
int ConnectToRunningMSInstance();
int ConnectToRunningMBInstance();
int ConnectToRunningMSDWInstance();
int ConnectToRunningInstance(Component c);

// Create the agent's objects, start the program and open its report channel.
void InitializeZezizavAzorov();
void InitializeMalwareBlocker();
void InitializeZezizavAzorovDeviceWatch();
void InitializeComponent(Component c);

// Unlink one program.
void CloseZezizavAzorovObjects();
void CloseMalwareBlockerObjects();
void CloseZezizavAzorovDeviceWatchObjects();
void CloseComponentObjects(Component c);

// Stop one program: by its process id when attached, else the started process.
void TurnOffZezizavAzorov();
void TurnOffMalwareBlocker();
void TurnOffZezizavAzorovDeviceWatch();
void TurnOffComponent(Component c);

// The protection programs' share of the exit: releases and closes every
// object the agent keeps for them. A second call finds nothing to do.
void CloseComponentInterfaces();

// Main-loop link sequences. The first link runs while the sentry's callInit
// is 1 and the server is ready; the re-attach runs in every later turn.
void RunFirstComponentLink();
void RunComponentReattach();
// True until the first link has run.
bool FirstLinkDue();

}  // namespace kelvara
