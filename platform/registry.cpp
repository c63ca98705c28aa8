/*
 * Serves Windows-style registry calls on Linux from two sources: a read-only tree built in memory
 * from machine data such as DMI, the kernel, os-release and the dpkg status, and a tree of folders
 * on disk that takes the writes. A call first turns its handle and optional subkey into a root and
 * a list of names through Resolve, which for HKEY_LOCAL_MACHINE also finds the matching node and
 * whether the path is sealed. Reads then merge both sources, with the machine tree winning, while
 * sealed keys leave the disk out altogether. Writers take StoreLock, reread the values and replace
 * the file by rename, so readers work without a lock. The cached machine tree is guarded by
 * g_snapMutex and shared with open handles.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sysroot.h"
#include "platform/system_info.h"

namespace plat {

namespace {

// One registry value. The data is kept as raw bytes in registry form, so strings carry their
// terminating zero and numbers are little-endian.
struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

// A key of the read-only tree built from the Linux sources.
struct VNode {
    // Keeps the spelling it was created with; lookups go through SameName and ignore case.
    std::string name;
    bool sealed = false;  // no writes here or below
    std::vector<Value> values;
    std::vector<std::unique_ptr<VNode>> children;
};

// Folds only ASCII letters, independent of the locale: "Software" equals "SOFTWARE", while bytes
// above 127 must match exactly.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Uses the same folding as SameName, so names that count as equal also sort as equal. Bytes are
// compared unsigned, which puts non-ASCII names after ASCII ones, and a prefix sorts before the
// longer name.
bool LessName(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

VNode* Child(VNode* n, const std::string& name) {
    for (auto& c : n->children)
        if (SameName(c->name, name)) return c.get();
    return nullptr;
}

// The returned pointer stays valid when more children are added, because the vector moves only the
// unique_ptrs and not the nodes. An existing child keeps its first spelling.
VNode* Ensure(VNode* n, const std::string& name) {
    if (VNode* c = Child(n, name)) return c;
    n->children.push_back(std::make_unique<VNode>());
    n->children.back()->name = name;
    return n->children.back().get();
}

// The terminator becomes part of the data, so "ab" is stored, and reported by size queries, as 3
// bytes.
std::string Sz(const std::string& s) { return s + '\0'; }
// Builds the bytes by shifting, so the result is little-endian on any host: 3010 (0x0BC2) becomes
// C2 0B 00 00. WriteValues uses it for its length and type fields too, and GetU32 reads them back.
std::string Dword(std::uint32_t v) {
    std::string d(4, '\0');
    for (int i = 0; i < 4; ++i) d[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return d;
}
std::string Qword(std::uint64_t v) {
    std::string d(8, '\0');
    for (int i = 0; i < 8; ++i) d[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return d;
}
// Appends without looking for an equal name, so the caller must put each name only once per node.
void Put(VNode* n, const std::string& name, DWORD type, const std::string& data) {
    n->values.push_back(Value{name, type, data});
}

// Seals System, the Windows NT CurrentVersion key and Uninstall, which covers everything below
// them. The nodes above, such as SOFTWARE and Microsoft, stay unsealed, so programs can keep keys
// of their own beside the built ones.
std::unique_ptr<VNode> BuildMachineTree(const std::string& root) {
    auto hklm = std::make_unique<VNode>();
    hklm->name = "HKEY_LOCAL_MACHINE";

    VNode* system = Ensure(Ensure(Ensure(hklm.get(), "HARDWARE"), "DESCRIPTION"), "System");
    system->sealed = true;
    const DmiInfo dmi = ReadDmi(root);
    // A multi-string is a run of zero-terminated strings closed by one more zero: version "1.2"
    // and vendor "Acme" give "1.2", 0, "Acme", 0, 0. An empty vendor is left out because an empty
    // string would read as the end of the list.
    std::string multi = Sz(dmi.biosVersion);
    if (!dmi.biosVendor.empty()) multi += Sz(dmi.biosVendor);
    Put(system, "SystemBiosVersion", REG_MULTI_SZ, multi + '\0');
    Put(system, "SystemBiosDate", REG_SZ, Sz(dmi.biosDate));
    VNode* bios = Ensure(system, "BIOS");
    Put(bios, "BIOSVendor", REG_SZ, Sz(dmi.biosVendor));
    Put(bios, "BIOSVersion", REG_SZ, Sz(dmi.biosVersion));
    Put(bios, "BIOSReleaseDate", REG_SZ, Sz(dmi.biosDate));
    Put(bios, "BaseBoardManufacturer", REG_SZ, Sz(dmi.boardVendor));
    Put(bios, "BaseBoardProduct", REG_SZ, Sz(dmi.boardName));
    Put(bios, "SystemManufacturer", REG_SZ, Sz(dmi.systemVendor));
    Put(bios, "SystemProductName", REG_SZ, Sz(dmi.productName));
    const KernelInfo kernel = ReadKernel(root);
    VNode* cpus = Ensure(system, "CentralProcessor");
    const auto processors = ReadProcessors(root);
    for (size_t i = 0; i < processors.size(); ++i) {
        const ProcessorInfo& p = processors[i];
        VNode* c = Ensure(cpus, std::to_string(i));
        Put(c, "ProcessorNameString", REG_SZ, Sz(p.modelName));
        Put(c, "VendorIdentifier", REG_SZ, Sz(p.vendorId));
        Put(c, "Identifier", REG_SZ,
            Sz(kernel.machine + " Family " + std::to_string(p.family) + " Model " + std::to_string(p.model) +
               " Stepping " + std::to_string(p.stepping)));
        Put(c, "~MHz", REG_DWORD, Dword(p.mhz));
    }
    const MemInfo mem = ReadMemInfo(root);
    VNode* memory = Ensure(system, "Memory");
    Put(memory, "TotalPhysicalMemory", REG_QWORD, Qword(mem.totalKb * 1024));
    Put(memory, "AvailablePhysicalMemory", REG_QWORD, Qword(mem.availableKb * 1024));

    VNode* microsoft = Ensure(Ensure(hklm.get(), "SOFTWARE"), "Microsoft");
    VNode* nt = Ensure(Ensure(microsoft, "Windows NT"), "CurrentVersion");
    nt->sealed = true;
    auto os = ReadOsRelease(root);
    std::string product = os["PRETTY_NAME"];
    // Falls back to NAME and VERSION when there is no PRETTY_NAME; the space is added only when a
    // version follows.
    if (product.empty()) product = os["NAME"] + (os["VERSION"].empty() ? "" : " " + os["VERSION"]);
    Put(nt, "ProductName", REG_SZ, Sz(product));
    Put(nt, "CurrentVersion", REG_SZ, Sz(os["VERSION_ID"]));
    Put(nt, "CurrentBuild", REG_SZ, Sz(kernel.release));
    Put(nt, "BuildLab", REG_SZ, Sz(kernel.release + (kernel.version.empty() ? "" : " " + kernel.version)));
    Put(nt, "ProductId", REG_SZ, Sz(os["ID"] + (os["VERSION_ID"].empty() ? "" : "-" + os["VERSION_ID"])));
    Put(nt, "SystemRoot", REG_SZ, Sz("/"));

    VNode* uninstall = Ensure(Ensure(Ensure(microsoft, "Windows"), "CurrentVersion"), "Uninstall");
    uninstall->sealed = true;
    for (const DebPackage& p : ReadInstalledPackages(root)) {
        std::string keyName = p.name;
        // The first package of a name keeps the plain key and a second one becomes, for example,
        // "libfoo:i386". Without the suffix Ensure would return the first package's node and Put
        // would add a second set of values to it.
        if (Child(uninstall, keyName)) keyName += ":" + p.architecture;  // multi-arch twins
        VNode* k = Ensure(uninstall, keyName);
        Put(k, "DisplayName", REG_SZ, Sz(p.name));
        Put(k, "DisplayVersion", REG_SZ, Sz(p.version));
        Put(k, "Publisher", REG_SZ, Sz(p.maintainer));
        std::string date;
        // With no known install time the InstallDate value still exists, but holds an empty
        // string. Otherwise it is the local date as eight digits, such as 20240131, which fits buf
        // with its terminator.
        if (p.installTime > 0) {
            const time_t t = static_cast<time_t>(p.installTime);
            struct tm lt{};
            char buf[16];
            if (localtime_r(&t, &lt) && std::strftime(buf, sizeof buf, "%Y%m%d", &lt)) date = buf;
        }
        Put(k, "InstallDate", REG_SZ, Sz(date));
        Put(k, "UninstallString", REG_SZ, Sz("/usr/bin/dpkg --remove " + p.name));
        Put(k, "Comments", REG_SZ, Sz(p.summary));
        Put(k, "NoModify", REG_DWORD, Dword(1));
        Put(k, "NoRepair", REG_DWORD, Dword(1));
        // The conditional applies to the whole "or": 1 for a package that is essential or has
        // priority "required", otherwise 0.
        Put(k, "NoRemove", REG_DWORD, Dword(p.essential || p.priority == "required" ? 1 : 0));
    }
    return hklm;
}

// ---- the machine tree cache -------------------------------------------------

struct Snapshot {
    // The root, modification time and size together are the cache key; the tree is reused while
    // all three match.
    std::string root;
    time_t statusMtime = 0;
    off_t statusSize = -1;
    // Shared, so replacing the snapshot does not free a tree that an open handle still points
    // into.
    std::shared_ptr<VNode> tree;
};

// Guards g_snap as well as g_machineRoot and g_machineRootSet.
std::mutex g_snapMutex;
Snapshot g_snap;
std::string g_machineRoot;
bool g_machineRootSet = false;

// Builds under the lock, so threads that arrive together wait for one build instead of each doing
// their own. A finished tree is not changed again, which is why callers may read it after the lock
// is gone.
std::shared_ptr<VNode> MachineTree() {
    std::lock_guard<std::mutex> lock(g_snapMutex);
    const std::string root = g_machineRootSet ? g_machineRoot : MachineRoot();
    struct stat st{};
    // These defaults stand for a missing status file. They compare equal from call to call, so a
    // machine without dpkg does not rebuild the tree each time.
    time_t mtime = 0;
    off_t size = -1;
    if (stat(MachinePath(root, "var/lib/dpkg/status").c_str(), &st) == 0) {
        mtime = st.st_mtime;
        size = st.st_size;
    }
    // st_mtime counts whole seconds, so the size helps to notice a second change within the same
    // second. The other sources are not checked here and are reread only when the tree is rebuilt.
    if (!g_snap.tree || g_snap.root != root || g_snap.statusMtime != mtime || g_snap.statusSize != size) {
        g_snap.root = root;
        g_snap.statusMtime = mtime;
        g_snap.statusSize = size;
        g_snap.tree = BuildMachineTree(root);
    }
    return g_snap.tree;
}

// ---- the file-backed tree -----------------------------------------------------

const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

std::string StoreRoot() { return SysPath("/var/lib/kelvara/registry"); }

// Turns a key name into a single folder name, for example "a/b" into "k.a%2Fb". The prefix keeps
// keys apart from the "values" files beside them, '/' would otherwise split the path, and '%' is
// escaped so that UnescapeName can tell an escape from a literal one.
std::string EscapeName(const std::string& name) {
    std::string out = "k.";
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '/') out += "%2F";
        else if (c == '%') out += "%25";
        else if (c == '.' && i == 0) out += "%2E";
        else out += c;
    }
    return out;
}

// Returns false for entries without the prefix, such as ".", ".." and "values", which is how
// ListStoreKeys passes over them.
bool UnescapeName(const std::string& entry, std::string* name) {
    if (entry.rfind("k.", 0) != 0) return false;
    name->clear();
    for (size_t i = 2; i < entry.size(); ++i) {
        // An escape needs two characters after the '%'; one too close to the end is kept as it
        // stands. The loop's own ++i steps past the last digit after i += 2.
        if (entry[i] == '%' && i + 2 < entry.size()) {
            const std::string hex = entry.substr(i + 1, 2);
            *name += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
            i += 2;
        } else {
            *name += entry[i];
        }
    }
    return true;
}

// Uses lstat, so a symbolic link does not count as a key folder even when it points to one.
bool IsRealDir(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entries "k.*" of a key folder as (name, folder entry).
std::vector<std::pair<std::string, std::string>> ListStoreKeys(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name;
        if (UnescapeName(e->d_name, &name) && IsRealDir(dir + "/" + e->d_name)) out.emplace_back(name, e->d_name);
    }
    closedir(d);
    return out;
}

// The folder of a key path, matching each name without regard to case; "" when missing.
std::string FindStoreDir(int root, const std::vector<std::string>& parts) {
    std::string dir = StoreRoot() + "/" + kRootNames[root];
    if (!IsRealDir(dir)) return "";
    for (const auto& part : parts) {
        std::string next;
        // Trying the exact spelling first avoids reading the whole folder. Only when that fails
        // are the entries compared one by one, so the path returned may be spelled differently
        // from the one asked for.
        if (IsRealDir(dir + "/" + EscapeName(part))) {
            next = dir + "/" + EscapeName(part);
        } else {
            for (const auto& [name, entry] : ListStoreKeys(dir))
                if (SameName(name, part)) { next = dir + "/" + entry; break; }
        }
        if (next.empty()) return "";
        dir = next;
    }
    return dir;
}

// Does not check bounds: the caller makes sure that four bytes exist from `at`.
std::uint32_t GetU32(const std::string& s, size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The first four bytes of a values file. A file that starts differently is read as holding no
// values.
const char kMagic[] = "KVR1";

// After the magic each record is name length, name, type, data length and data, with 4 bytes for
// each number. A value "a" with 4 bytes of data thus takes 4 + 1 + 4 + 4 + 4 = 17 bytes. A missing
// file gives an empty list, and a record cut short ends the reading but keeps those before it.
std::vector<Value> ReadValues(const std::string& dir) {
    std::vector<Value> out;
    const int fd = open((dir + "/values").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    if (bytes.compare(0, 4, kMagic) != 0) return out;
    size_t at = 4;
    while (at + 4 <= bytes.size()) {
        Value v;
        const std::uint32_t nameLen = GetU32(bytes, at);
        at += 4;
        // The extra 8 covers the type and the data length behind the name, so both GetU32 calls
        // below stay inside the buffer.
        if (at + nameLen + 8 > bytes.size()) break;
        v.name = bytes.substr(at, nameLen);
        at += nameLen;
        v.type = GetU32(bytes, at);
        const std::uint32_t dataLen = GetU32(bytes, at + 4);
        at += 8;
        if (at + dataLen > bytes.size()) break;
        v.data = bytes.substr(at, dataLen);
        at += dataLen;
        out.push_back(std::move(v));
    }
    return out;
}

// Writes a complete new file and renames it over the old one, so a reader opens either the old
// values or the new ones, not a mixture. The temporary name is fixed, so writers must not run at
// the same time; StoreLock is there for that.
bool WriteValues(const std::string& dir, const std::vector<Value>& values) {
    std::string bytes = kMagic;
    auto u32 = [&](std::uint32_t v) { bytes += Dword(v); };
    for (const auto& v : values) {
        u32(static_cast<std::uint32_t>(v.name.size()));
        bytes += v.name;
        u32(v.type);
        u32(static_cast<std::uint32_t>(v.data.size()));
        bytes += v.data;
    }
    const std::string tmp = dir + "/values.new";
    // Removes what an interrupted run may have left, since O_EXCL makes the open fail when the
    // file exists.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take only part of the bytes, so this continues from where it stopped. An error
    // leaves done short, and the check below turns that into a failure.
    while (done < bytes.size()) {
        const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for contents that never reached the disk.
    const bool ok = done == bytes.size() && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), (dir + "/values").c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Exclusive lock of the whole tree for one read-modify-write.
class StoreLock {
public:
    // Waits until the lock is free. Each instance opens the file anew and flock belongs to that
    // open, so threads of one process exclude each other too. Taking a second StoreLock while
    // holding one would therefore wait for itself.
    StoreLock() {
        EnsureDir(StoreRoot(), 0755);
        // Only its owner may open the lock: anyone else holding even a shared
        // lock on it would make every writer wait for ever.
        fd_ = open((StoreRoot() + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st{};
        // Also narrows a lock file that already exists with wider permissions. If that fails the
        // lock counts as not taken and ok() is false.
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || ((st.st_mode & 077) != 0 && fchmod(fd_, 0600) != 0))) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            int r;
            // A signal can interrupt the wait, so it is started again.
            do r = flock(fd_, LOCK_EX);
            while (r != 0 && errno == EINTR);
        }
    }
    ~StoreLock() {
        // Closing the descriptor is what releases the lock.
        if (fd_ >= 0) close(fd_);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

// What an HKEY points to unless it is one of the predefined roots. It holds a path and not an open
// folder, so most calls resolve it again and see the current machine tree and store.
struct RegKey {
    int root = 0;
    std::vector<std::string> parts;
    std::shared_ptr<VNode> tree;  // keeps vnode alive
    // Points into `tree`; null when the key is not in the machine tree or lies under another root.
    const VNode* vnode = nullptr;
    // True when the key or a node above it is sealed; the store is then neither merged into reads
    // nor written.
    bool sealed = false;
    std::vector<std::string> subKeyCache;  // filled by RegEnumKeyEx at index 0
};

namespace {

// Predefined roots are fixed numbers and not pointers, so this must be asked before a key is
// dereferenced. 0x80000002 gives 2, the place of HKEY_LOCAL_MACHINE in kRootNames; any other
// handle gives -1.
int RootIndex(HKEY key) {
    const auto v = reinterpret_cast<std::uintptr_t>(key);
    if (v >= 0x80000000u && v <= 0x80000003u) return static_cast<int>(v - 0x80000000u);
    return -1;
}

// Empty parts are dropped, so leading, trailing and doubled backslashes make no difference. A null
// path gives no parts, which means the key itself.
std::vector<std::string> SplitPath(const char* path) {
    std::vector<std::string> parts;
    std::string cur;
    for (const char* p = path ? path : ""; *p; ++p) {
        if (*p == '\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// Resolves key + subKey into a new handle description (not yet checked for existence).
bool Resolve(HKEY key, const char* subKey, RegKey* out) {
    const int root = RootIndex(key);
    if (root >= 0) {
        out->root = root;
    } else if (key) {
        out->root = key->root;
        out->parts = key->parts;
    } else {
        return false;
    }
    for (auto& p : SplitPath(subKey)) out->parts.push_back(std::move(p));
    // Index 2 is HKEY_LOCAL_MACHINE, the only root with a machine tree; the others live in the
    // store alone.
    if (out->root == 2) {
        out->tree = MachineTree();
        const VNode* n = out->tree.get();
        bool sealed = false;
        for (const auto& part : out->parts) {
            if (!n) break;
            // Collected before stepping down, so a path that leaves the tree below a sealed node
            // is still sealed. A made-up key under Uninstall ends with no vnode but sealed true,
            // and so cannot be created.
            sealed = sealed || n->sealed;
            const VNode* next = nullptr;
            for (const auto& c : n->children)
                if (SameName(c->name, part)) { next = c.get(); break; }
            n = next;
        }
        // The loop checks a node only when leaving it, so the last one reached is checked here.
        if (n) sealed = sealed || n->sealed;
        out->vnode = n;
        out->sealed = sealed;
    }
    return true;
}

// Machine values come first, and a store value with the same name in any case is hidden by them.
std::vector<Value> KeyValues(const RegKey* k) {
    std::vector<Value> out;
    if (k->vnode) out = k->vnode->values;
    if (k->sealed) return out;
    const std::string dir = FindStoreDir(k->root, k->parts);
    if (dir.empty()) return out;
    for (auto& v : ReadValues(dir)) {
        bool shadowed = false;
        for (const auto& o : out) shadowed = shadowed || SameName(o.name, v.name);
        if (!shadowed) out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::string> KeySubKeys(const RegKey* k) {
    std::vector<std::string> out;
    if (k->vnode)
        for (const auto& c : k->vnode->children) out.push_back(c->name);
    if (!k->sealed) {
        const std::string dir = FindStoreDir(k->root, k->parts);
        if (!dir.empty())
            for (auto& [name, entry] : ListStoreKeys(dir)) {
                bool dup = false;
                for (const auto& o : out) dup = dup || SameName(o, name);
                if (!dup) out.push_back(name);
            }
    }
    // Folder entries arrive in no set order, so sorting gives callers who walk by index a steady
    // sequence.
    std::sort(out.begin(), out.end(), LessName);
    return out;
}

// A null buffer asks only for the size. A buffer that is too small gets ERROR_MORE_DATA with the
// size needed and no data copied. With neither buffer nor size it succeeds, so a caller can query
// just the type.
LONG CopyData(const std::string& data, BYTE* buf, DWORD* size) {
    if (!size) return buf ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD need = static_cast<DWORD>(data.size());
    if (!buf) {
        *size = need;
        return ERROR_SUCCESS;
    }
    if (*size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(buf, data.data(), need);
    *size = need;
    return ERROR_SUCCESS;
}

// On entry *size must have room for the terminator, but on return it does not count it: "abc"
// needs 4 and reports 3, also when the buffer was too small.
LONG CopyName(const std::string& name, char* buf, DWORD* size) {
    if (!buf || !size) return ERROR_INVALID_PARAMETER;
    if (name.size() + 1 > *size) {
        *size = static_cast<DWORD>(name.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(buf, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Creates the store folders of a key path; "" on failure.
std::string CreateStoreDir(int root, const std::vector<std::string>& parts, bool* created) {
    // Reuses a folder that matches in any case, so two spellings of a name do not become two keys.
    // A failure halfway leaves the folders made so far. *created is only ever set to true, so the
    // caller must start it at false.
    std::string dir = StoreRoot() + "/" + kRootNames[root];
    if (!EnsureDir(dir, 0755) || !IsRealDir(dir)) return "";
    for (const auto& part : parts) {
        std::string next;
        if (IsRealDir(dir + "/" + EscapeName(part))) next = dir + "/" + EscapeName(part);
        for (const auto& [name, entry] : ListStoreKeys(dir))
            if (next.empty() && SameName(name, part)) next = dir + "/" + entry;
        if (next.empty()) {
            next = dir + "/" + EscapeName(part);
            // EEXIST is let through because the folder may have appeared in the meantime; the next
            // check decides whether it really is a folder.
            if (mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return "";
            if (!IsRealDir(next)) return "";
            *created = true;
        }
        dir = next;
    }
    return dir;
}

}  // namespace

// Leaves the cached tree alone: the next MachineTree call sees a different root and rebuilds it.
// The separate flag allows even an empty root to be set.
void SetRegistryMachineRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_snapMutex);
    g_machineRoot = root;
    g_machineRootSet = true;
}

std::string RegistryMachineRoot() {
    std::lock_guard<std::mutex> lock(g_snapMutex);
    return g_machineRootSet ? g_machineRoot : MachineRoot();
}

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD, REGSAM sam, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    auto k = std::make_unique<RegKey>();
    if (!Resolve(key, subKey, k.get())) return ERROR_INVALID_HANDLE;
    // A root always opens, even before its store folder exists. Any other key must be in the
    // machine tree or in the store.
    if (!k->vnode && (k->parts.empty() ? false : FindStoreDir(k->root, k->parts).empty())) return ERROR_FILE_NOT_FOUND;
    // Sealed keys can still be opened for reading. The requested rights are not kept in the
    // handle, so the writing calls check for sealing themselves.
    if ((sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) && k->sealed) return ERROR_ACCESS_DENIED;
    *result = k.release();
    return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD, const char*, DWORD, REGSAM, const void*, HKEY* result,
                    DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    auto k = std::make_unique<RegKey>();
    if (!Resolve(key, subKey, k.get())) return ERROR_INVALID_HANDLE;
    // Must be worked out before CreateStoreDir, after which the key would always be found.
    const bool existed = k->vnode != nullptr || k->parts.empty() || !FindStoreDir(k->root, k->parts).empty();
    if (k->sealed) {
        // A sealed key can only be opened, and only when the machine tree has it.
        if (!existed || !k->vnode) return ERROR_ACCESS_DENIED;
    } else {
        StoreLock lock;
        if (!lock.ok()) return ERROR_ACCESS_DENIED;
        bool created = false;
        // Also runs for an unsealed key known only from the machine tree, such as
        // SOFTWARE\Microsoft, which then gets a store folder of its own.
        if (CreateStoreDir(k->root, k->parts, &created).empty()) return ERROR_ACCESS_DENIED;
    }
    if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *result = k.release();
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    // Closing a predefined root does nothing. This test comes before the delete because such a
    // handle was never allocated.
    if (RootIndex(key) >= 0) return ERROR_SUCCESS;
    if (!key) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* dataSize) {
    RegKey k;
    if (!Resolve(key, nullptr, &k)) return ERROR_INVALID_HANDLE;
    // A null name means the key's unnamed default value, stored under the empty name.
    const std::string name = valueName ? valueName : "";
    for (const auto& v : KeyValues(&k)) {
        if (!SameName(v.name, name)) continue;
        if (type) *type = v.type;
        return CopyData(v.data, data, dataSize);
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG RegSetValueEx(HKEY key, const char* valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    RegKey k;
    if (!Resolve(key, nullptr, &k)) return ERROR_INVALID_HANDLE;
    if (k.sealed) return ERROR_ACCESS_DENIED;
    StoreLock lock;
    if (!lock.ok()) return ERROR_ACCESS_DENIED;
    bool created = false;
    // Makes the folders again if the key is so far only in the machine tree or was deleted while
    // the handle was open.
    const std::string dir = CreateStoreDir(k.root, k.parts, &created);
    if (dir.empty()) return ERROR_ACCESS_DENIED;
    // Read only after the lock is held; otherwise a change made by another writer in between would
    // be overwritten.
    std::vector<Value> values = ReadValues(dir);
    const std::string name = valueName ? valueName : "";
    const std::string bytes = data ? std::string(reinterpret_cast<const char*>(data), dataSize) : std::string();
    bool found = false;
    // Replacing a value keeps its place and the spelling it was first stored with.
    for (auto& v : values)
        if (SameName(v.name, name)) {
            v.type = type;
            v.data = bytes;
            found = true;
        }
    if (!found) values.push_back(Value{name, type, bytes});
    return WriteValues(dir, values) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG RegDeleteValue(HKEY key, const char* valueName) {
    RegKey k;
    if (!Resolve(key, nullptr, &k)) return ERROR_INVALID_HANDLE;
    if (k.sealed) return ERROR_ACCESS_DENIED;
    StoreLock lock;
    const std::string dir = FindStoreDir(k.root, k.parts);
    if (dir.empty()) return ERROR_FILE_NOT_FOUND;
    std::vector<Value> values = ReadValues(dir);
    const std::string name = valueName ? valueName : "";
    const auto before = values.size();
    values.erase(std::remove_if(values.begin(), values.end(), [&](const Value& v) { return SameName(v.name, name); }),
                 values.end());
    // Nothing matched, so the file is left untouched.
    if (values.size() == before) return ERROR_FILE_NOT_FOUND;
    return WriteValues(dir, values) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG RegDeleteKey(HKEY key, const char* subKey) {
    RegKey k;
    if (!Resolve(key, subKey, &k)) return ERROR_INVALID_HANDLE;
    // Keys from the machine tree cannot be deleted even when unsealed, and neither can the roots
    // below.
    if (k.sealed || k.vnode) return ERROR_ACCESS_DENIED;
    if (k.parts.empty()) return ERROR_ACCESS_DENIED;
    StoreLock lock;
    const std::string dir = FindStoreDir(k.root, k.parts);
    if (dir.empty()) return ERROR_FILE_NOT_FOUND;
    // A key that still has subkeys is refused, so a tree must be deleted from the leaves up.
    if (!ListStoreKeys(dir).empty()) return ERROR_ACCESS_DENIED;
    // rmdir needs an empty folder, so the value files go first. If anything else is left in it,
    // rmdir fails and its errno decides the result.
    unlink((dir + "/values").c_str());
    unlink((dir + "/values.new").c_str());
    return rmdir(dir.c_str()) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, char*, DWORD*, void*) {
    if (!key) return ERROR_INVALID_HANDLE;
    std::vector<std::string> local;
    const std::vector<std::string>* names = &local;
    // A predefined root has no RegKey to hold a cache, so its list is built anew for each index.
    if (RootIndex(key) >= 0) {
        RegKey k;
        Resolve(key, nullptr, &k);
        local = KeySubKeys(&k);
    } else {
        // Index 0 takes a fresh list and later indexes reuse it, so keys added or removed during
        // the walk do not shift the positions. The cache sits in the handle, so two walks over one
        // handle at the same time would disturb each other.
        if (index == 0 || key->subKeyCache.empty()) key->subKeyCache = KeySubKeys(key);
        names = &key->subKeyCache;
    }
    if (index >= names->size()) return ERROR_NO_MORE_ITEMS;
    return CopyName((*names)[index], name, nameSize);
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, DWORD* type, BYTE* data,
                  DWORD* dataSize) {
    RegKey k;
    if (!Resolve(key, nullptr, &k)) return ERROR_INVALID_HANDLE;
    // Built again on each call, unlike the subkey list, so changing values during a walk can shift
    // the indexes.
    const auto values = KeyValues(&k);
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = values[index];
    if (type) *type = v.type;
    // Both copies run before either result is looked at, so the caller learns both sizes in one
    // call; an error for the name takes precedence.
    const LONG rn = CopyName(v.name, name, nameSize);
    const LONG rd = CopyData(v.data, data, dataSize);
    return rn != ERROR_SUCCESS ? rn : rd;
}

LONG RegQueryInfoKey(HKEY key, char*, DWORD* classSize, DWORD*, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD*,
                     DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD*, void*) {
    RegKey k;
    if (!Resolve(key, nullptr, &k)) return ERROR_INVALID_HANDLE;
    const auto subs = KeySubKeys(&k);
    const auto vals = KeyValues(&k);
    if (classSize) *classSize = 0;
    if (subKeys) *subKeys = static_cast<DWORD>(subs.size());
    // Name lengths leave out the terminator while data lengths are the full stored bytes. With
    // subkeys "a" and "abc" this gives 3, so a buffer for RegEnumKeyEx needs 4.
    if (maxSubKeyLen) {
        *maxSubKeyLen = 0;
        for (const auto& s : subs) *maxSubKeyLen = std::max<DWORD>(*maxSubKeyLen, static_cast<DWORD>(s.size()));
    }
    if (values) *values = static_cast<DWORD>(vals.size());
    if (maxValueNameLen) *maxValueNameLen = 0;
    if (maxValueLen) *maxValueLen = 0;
    for (const auto& v : vals) {
        if (maxValueNameLen) *maxValueNameLen = std::max<DWORD>(*maxValueNameLen, static_cast<DWORD>(v.name.size()));
        if (maxValueLen) *maxValueLen = std::max<DWORD>(*maxValueLen, static_cast<DWORD>(v.data.size()));
    }
    return ERROR_SUCCESS;
}

}  // namespace plat
