// Machine-wide locations of the layer, all under $KELVARA_SYSROOT (default "/"),
// so a test can give itself a private machine.
#pragma once

#include <sys/types.h>

#include <string>

namespace plat {

// $KELVARA_SYSROOT without a trailing "/" ("" for the real machine).
std::string SysRoot();
// SysRoot() + rel, where rel begins with "/" (e.g. "/run/kelvara/obj").
std::string SysPath(const std::string& rel);
// Creates the folder and its parents (mode for the last one); true if it exists afterwards.
bool EnsureDir(const std::string& path, unsigned mode = 0755);

// The group "kelvara" of the desktop users: read from
// $KELVARA_SYSROOT/etc/group when that file exists (a private machine's own
// group database), else from the machine's. False when there is no such group.
bool KelvaraGroup(gid_t* gid);

}  // namespace plat
