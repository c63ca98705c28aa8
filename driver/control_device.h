// Server side of a control device: the seqpacket socket behind "\\.\NAME".
// Only root peers are served, and no one process may hold more than a few
// of the connections, so one client cannot lock the others out.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "driver/spawnmon_driver.h"

namespace spawnmon {

class ControlDevice {
public:
    using Handler = std::function<IoResult(plat::DWORD code, std::span<const std::uint8_t> input,
                                           plat::DWORD outCapacity)>;

    ControlDevice() = default;
    ~ControlDevice();
    ControlDevice(const ControlDevice&) = delete;
    ControlDevice& operator=(const ControlDevice&) = delete;

    // Creates the socket (mode 0600); it appears under its name only once it
    // accepts connections. Replaces a stale socket of an earlier run, so the
    // caller must hold the single-instance lock.
    bool Create(const std::string& name, std::string& why);

    // Waits up to timeoutMs (-1: no limit) and serves what is ready. Returns
    // when something was served, the time is up, `wakeFd` became readable or
    // a signal not in `waitMask` arrived.
    void ServeFor(int timeoutMs, const sigset_t& waitMask, int wakeFd, const Handler& handler);

    // Removes the socket file and drops every connection.
    void Close();

    std::size_t Connections() const { return clients_.size(); }

private:
    void Accept();
    // False when the connection is to be dropped.
    bool Serve(int fd, const Handler& handler);

    int listenFd_ = -1;
    std::string path_;
    struct Client {
        int fd;
        pid_t pid;
    };
    std::vector<Client> clients_;
    std::vector<std::uint8_t> buf_;
};

}  // namespace spawnmon
