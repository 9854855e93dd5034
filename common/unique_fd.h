#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "common/failure.h"

namespace velkaro {

// A file descriptor closed on every way out; moves, never copies.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports a failed close (the last write errors show up here).
    void close_checked(const std::filesystem::path& path) {
        const int fd = release();
        if (fd >= 0 && ::close(fd) != 0) throw system_failure(errno, path.string());
    }

  private:
    int fd_ = -1;
};

}  // namespace velkaro
