// The desktop program's core as a member of the desktop group who may not
// write the installation directory (started through kelvara_run_as, in that
// directory): applies one edit as the windows do and prints every pop-up (a
// line each, line breaks as "\n"), then "DONE".
//   gui_member white|alt   removes the first row of that list
//   gui_member updaters    saves the offered updaters with the first ticked
//   gui_member restore     restores every quarantined file
// Exit codes: 0 done, 2 usage, 3 the directory is writable, 4 no objects,
// 5 the protection programs did not link, 6 the edit copy was not written.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "gui/core/kelvara_comm.h"
#include "gui/core/list_edit.h"
#include "gui/core/quarantine_items.h"
#include "gui/core/updaters_file.h"

using namespace kelvara::gui;

namespace {

template <class Fn>
bool WaitUntil(Fn fn) {
    for (int waited = 0; waited < 30000 && !fn(); waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fn();
}

bool Final(const std::string& text) {
    return text.find("completed successfully") != std::string::npos || text.find("failed") != std::string::npos ||
           text == "Restore completed.";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc == 2 ? argv[1] : "";
    if (what != "white" && what != "alt" && what != "updaters" && what != "restore") return 2;
    auto config = GuiConfigFromCurrentDirectory();
    if (!config) return 2;
    if (config->installDirWritable) return 3;
    config->pollInterval = std::chrono::milliseconds(100);
    config->openPause = std::chrono::milliseconds(5);
    PopupQueue popups;
    KelvaraComm comm(*config, popups);
    if (comm.OpenMainInterface() != 1) return 4;
    comm.Start();
    if (!WaitUntil([&] { return comm.state().connectedMS.Get() && comm.state().connectedMB.Get(); })) return 5;

    if (what == "restore") {
        // As the quarantine view: the temporary list first, then the files.
        const auto items = ListQuarantine(config->quarantineDir, comm.quarantineLock());
        if (!items || items->empty() || !WriteRestoreEditCopy(*config, *items, "2025-01-02 03:04:05.006")) return 6;
        std::atomic<bool> allowed{false};
        comm.onRestoreAllowed = [&] { allowed = true; };
        if (comm.BeginRestoreQuarantine() == 1 && !WaitUntil([&] { return allowed.load(); })) return 6;
        RestoreItems(comm, *items, {});
    } else if (what == "updaters") {
        UpdaterRows rows;
        if (!LoadBaseUpdaters(config->baseUpdatersPath, rows)) return 6;
        rows.rows[0].enabled = true;
        if (!SaveUpdaters(config->updatersNewPath, rows.rows)) return 6;
        comm.LoadSoftwareUpdaters(config->updatersNewPath);
    } else {
        const bool alt = what == "alt";
        const auto items = ReadListItems(alt ? config->altWhitelistPath : config->whitelistPath);
        if (!items || items->empty()) return 6;
        std::vector<const WhitelistItem*> remaining;
        for (std::size_t i = 1; i < items->size(); ++i) remaining.push_back(&(*items)[i]);
        if (!WriteEditCopy(alt ? config->altWhitelistNewPath : config->whitelistNewPath, remaining)) return 6;
        alt ? comm.DeleteFromAltWhitelist() : comm.DeleteFromWhitelist();
    }
    std::string last;
    WaitUntil([&] {
        MessagePopupRecord r;
        while (popups.TakeOldest(r)) {
            last = r.message;
            std::string line;
            for (char c : r.message) c == '\n' ? line += "\\n" : line += c;
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
        return Final(last);
    });
    std::printf("DONE\n");
    std::fflush(stdout);
    comm.Stop();
    return 0;
}
