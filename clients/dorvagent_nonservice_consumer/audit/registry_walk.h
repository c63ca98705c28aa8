// The inventory's registry walk: a search names its kind, the key it starts
// at and the value names it wants; the walk reads every value of every key it
// visits (descending by the kind's rules) and stores what the kind's capture
// rules select in the inventory records, which the sections then send.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace kelvara::agent {

// _typeOfSearch: requested kinds carry their message type.
enum class SearchKind {
    Processor = 1,
    Software = 33,
    Os = 34,
    Bios = 35,
    Hardware = 36,
    All = 37,
    MuiCache = 38,
    Guid = 39,
    Mac = 65,
};

struct RegistrySearch {
    SearchKind kind = SearchKind::Os;
    std::string startSearchAt;
    std::vector<std::string> names;  // at most 50
};

struct OsInfo {
    std::string productName, productVersion, buildLab, productID, windowsDirectory, installDate;
};
struct BiosInfo {
    std::string systemBiosDate, systemBiosName, systemBiosVersion;
};
struct ProcessorRecord {
    std::string processorName, processorType;
};

enum class InstallType { Unknown = 1, Q = 2, KB = 3 };
enum class VerifiedState { Unknown = 1, NotInDir = 2, NoPathInReg = 3, NotVerifiable = 4, Exists = 5 };

struct SoftwareInfo {
    InstallType patchType = InstallType::Unknown;
    std::string patchName, displayName, displayVersion, publisher, installDate;
    std::uint32_t noModify = 0, noRepair = 0, noRemove = 0;
    std::string uninstallString;
    VerifiedState uninstallPathState = VerifiedState::Unknown;
};

struct MuiCacheInfo {
    std::string ApplicationName, PathToExecutable, MuiName, MuiVersion;
};

struct GuidInfo {
    std::string FoundGUID, PathToFile, ProductName;
    std::array<std::uint8_t, 4> ProductVersion{};
    bool markedForDelete = false;
};

// The process-wide records a walk fills; the current record of each list is
// its last one.
struct Inventory {
    OsInfo os;
    BiosInfo bios;
    ProcessorRecord processor;
    std::vector<SoftwareInfo> software;
    std::vector<MuiCacheInfo> mui;
    std::vector<GuidInfo> components;
    std::vector<GuidInfo> products;
    bool guidListCreated = false;  // product pass of the installer search
    std::string currentKey;        // g_CurrentKey
    long sysinfoFileSize = 0;      // what the last system information capture read
};

// Walks the key at path below root (own name: its last component, "" for the
// start key). 1 when the key does not exist, else 0.
int RegistryListNodeRecurse(plat::HKEY root, std::string& path, const std::string& ownName,
                            const RegistrySearch& search, Inventory* inv);

// The uninstall check's existence test: a directory, or a regular file that
// can be read. Nothing is opened.
bool ValidatePath(const std::string& path);
// The program an uninstall command names (empty when none), and its state.
VerifiedState CheckUninstallPath(const std::string& command, std::string* path);

}  // namespace kelvara::agent
