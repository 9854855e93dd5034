// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A program run as its own process, its output read through pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace velkaro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This process's environment without its VELKARO_TOKEN, with `token` as the token if given.
inline std::vector<std::string> env_with_token(const std::optional<std::string>& token) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "VELKARO_TOKEN=", 14) != 0) env.emplace_back(*e);
    }
    if (token) env.push_back("VELKARO_TOKEN=" + *token);
    return env;
}

// An argument or environment list for posix_spawn: the texts, then a null pointer.
inline std::vector<char*> spawn_list(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// A child process with its stdout and stderr read through pipes.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& cwd) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> argv = spawn_list(args);
        std::vector<char*> envp = spawn_list(env);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("spawn " + args[0]);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // Reads stdout until it holds `needle` (true) or `limit` passes (false).
    bool read_until(const std::string& needle, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (stdout_.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !pump(50))
                return stdout_.find(needle) != std::string::npos;
        }
        return true;
    }
    // Exit code once the process ends (-1 when it had to be killed after `limit`, or died by a
    // signal).
    int wait(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            pump(20);
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
        }
        pid_ = -1;
        while (pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

  private:
    // Reads what is there; false once both pipes are closed.
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) <= 0) return true;
        bool open = false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) {
                open = true;
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
                open = true;
            }
        }
        return open;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string stdout_, stderr_;
};

}  // namespace velkaro::testing
