#include "test_env.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace kelvara_test {

TempDir::TempDir(const std::string& tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedSysroot::ScopedSysroot() : dir_("kvsys") {
    if (const char* old = std::getenv("KELVARA_SYSROOT")) {
        had_old_ = true;
        old_ = old;
    }
    setenv("KELVARA_SYSROOT", dir_.path().c_str(), 1);
}

ScopedSysroot::~ScopedSysroot() {
    if (had_old_)
        setenv("KELVARA_SYSROOT", old_.c_str(), 1);
    else
        unsetenv("KELVARA_SYSROOT");
}

static std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

#ifndef KELVARA_DEFAULT_BIN
#define KELVARA_DEFAULT_BIN "build/bin"
#define KELVARA_DEFAULT_TEST_BIN "build/tests"
#define KELVARA_DEFAULT_SOURCE "."
#endif

std::string BinPath(const std::string& name) { return EnvOr("KELVARA_BIN", KELVARA_DEFAULT_BIN) + "/" + name; }
std::string TestBinPath(const std::string& name) {
    return EnvOr("KELVARA_TEST_BIN", KELVARA_DEFAULT_TEST_BIN) + "/" + name;
}
std::string SourcePath(const std::string& rel) { return EnvOr("KELVARA_SOURCE", KELVARA_DEFAULT_SOURCE) + "/" + rel; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void DropFile(const std::string& path, const std::string& bytes) {
    WriteFile(path + ".part", bytes);
    std::filesystem::rename(path + ".part", path);
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int stepMs) {
    for (int waited = 0; waited < timeoutMs; waited += stepMs) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return done();
}

}  // namespace kelvara_test
