// A chain of folders below a folder, deeper than the kernel takes in one
// path (4,096 bytes), made relative to descriptors. Files in its deepest
// folder are reached through that folder's descriptor.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace kelvara_test {

class DeepFolder {
public:
    // dir ends in "/"; the folders are named by 200 times `letter`.
    explicit DeepFolder(const std::string& dir, char letter = 'd') : dir_(dir) {
        deepest_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const std::string part(200, letter);
        while (deepest_.ok() && dir_.size() + below_.size() < 4300) {
            if (::mkdirat(deepest_.get(), part.c_str(), 0755) != 0) deepest_.reset();
            if (deepest_.ok()) deepest_.reset(::openat(deepest_.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            below_ += part + "/";
        }
    }
    bool ok() const { return deepest_.ok(); }
    // The deepest folder's path below dir, ending in "/".
    const std::string& below() const { return below_; }
    std::string Path(const std::string& name) const { return dir_ + below_ + name; }

    void Write(const std::string& name, const std::string& bytes) const {
        const plat::UniqueFd fd(
            ::openat(deepest_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
        ASSERT_TRUE(fd.ok()) << name;
        ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The file's first 64 KiB; nothing when it is not there.
    std::optional<std::string> Read(const std::string& name) const {
        const plat::UniqueFd fd(::openat(deepest_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.ok()) return std::nullopt;
        std::string out(1 << 16, '\0');
        const ssize_t n = ::read(fd.get(), out.data(), out.size());
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    std::string dir_;
    std::string below_;
    plat::UniqueFd deepest_;
};

}  // namespace kelvara_test
