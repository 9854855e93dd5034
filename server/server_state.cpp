#include "server/server_state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/constants.h"
#include "common/failure.h"
#include "server/log_text.h"
#include "velkaro/build_settings.h"

namespace velkaro {

namespace fs = std::filesystem;

void LogQueue::push(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    ready_.notify_all();
}

std::optional<std::string> LogQueue::try_pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

std::vector<std::string> LogQueue::take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(lines_.begin()),
                                 std::make_move_iterator(lines_.end()));
    lines_.clear();
    return out;
}

bool LogQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.empty();
}

std::optional<std::string> LogQueue::wait_pop(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !lines_.empty(); });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

// The token comes from the build setting itself: DEFAULT_TOKEN is another static object whose
// initialisation may not have happened yet when this one is built.
ServerState::ServerState()
    : base_dir_(app_dir() / "ostrivel_data"),
      temp_dir_(base_dir_ / "temp"),
      final_dir_(base_dir_ / "final"),
      token_(VELKARO_DEFAULT_TOKEN) {}

namespace {

std::string name_of_user(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

// An existing base folder is used only when it is ours alone, as sshd's StrictModes asks of a
// home: whoever can swap it, or write in it, could point the server's own files (chunks, records,
// locks) anywhere it may write, or have its clean-up delete there. One that is missing is made
// here, under the server's umask, and is ours by construction.
void check_base_folder(const fs::path& base_dir) {
    std::string path = base_dir.string();
    // A trailing slash would make the kernel follow a symlink in the last step.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return;
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            throw Failure("a pasta base '" + path +
                          "' e um link simbolico, que quem pode troca-lo aponta para outro lugar; "
                          "use o caminho da pasta real em vez do link");
        // Anything else (a file in the way, no permission) is told by the folder's creation.
        return;
    }
    struct stat st {};
    const int stat_result = ::fstat(fd, &st);
    const int err = errno;
    ::close(fd);
    if (stat_result != 0) throw system_failure(err, path);
    if (st.st_uid != ::geteuid()) {
        const std::string owner = name_of_user(st.st_uid);
        throw Failure("a pasta base '" + path + "' pertence a outro usuario (" + owner +
                      "), que pode alterar o que o servidor guarda nela; use chown " +
                      name_of_user(::geteuid()) + " '" + path + "' ou outra pasta");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw Failure("a pasta base '" + path + "' pode ser alterada por outros usuarios (modo " +
                      mode + "); use chmod go-w '" + path + "'");
    }
}

}  // namespace

void ServerState::configure(const fs::path& base_dir, const std::string& token) {
    // Refused before anything changes: the previous folder and token stay in place.
    check_base_folder(base_dir);
    fs::path base, temp, final;
    bool group_read = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        base_dir_ = base_dir;
        temp_dir_ = base_dir / "temp";
        final_dir_ = base_dir / "final";
        token_ = token;
        base = base_dir_;
        temp = temp_dir_;
        final = final_dir_;
        group_read = group_read_;
    }
    for (const fs::path& dir : {temp, final}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw system_failure(ec.value(), dir.string());
        // The chmod below and every later step would follow a link planted in its place.
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) throw system_failure(errno, dir.string());
        if (!S_ISDIR(st.st_mode))
            throw Failure("'" + dir.string() +
                          "' nao e uma pasta de verdade (um link simbolico?); o servidor so "
                          "guarda seus arquivos em pastas suas: remova-o e inicie de novo");
    }
    // Work in progress is the server's alone; the finished files are its group's too when asked
    // (the group needs to pass through the base folder to reach them). Folders made by an earlier
    // version with wider modes are narrowed here.
    const auto set_mode = [](const fs::path& dir, mode_t mode) {
        if (::chmod(dir.c_str(), mode) != 0) throw system_failure(errno, dir.string());
    };
    set_mode(temp, 0700);
    set_mode(final, group_read ? 0750 : 0700);
    if (group_read) {
        struct stat st {};
        if (::stat(base.c_str(), &st) == 0 && (st.st_mode & 0050) != 0050)
            set_mode(base, (st.st_mode & 07777) | 0050);
    }
}

void ServerState::log(const std::string& msg) {
    const std::string stamp = now_str();
    std::string line;
    line.reserve(stamp.size() + msg.size() + 3);
    line.append("[").append(stamp).append("] ").append(msg);
    log_queue.push(std::move(line));
}

void ServerState::tell(const ServerEvent& event) {
    if (auto line = log_text(event)) log(*line);
    events.tell(event);
}

fs::path ServerState::base_dir() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return base_dir_;
}

fs::path ServerState::temp_dir() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return temp_dir_;
}

fs::path ServerState::final_dir() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return final_dir_;
}

std::string ServerState::token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
}

void ServerState::set_group_read(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    group_read_ = on;
}

bool ServerState::group_read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return group_read_;
}

void ServerState::set_max_upload_size(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_upload_size_ = bytes > 0 ? bytes : 0;
}

std::int64_t ServerState::max_upload_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_upload_size_;
}

void ServerState::set_expire_after(std::chrono::seconds age) {
    std::lock_guard<std::mutex> lock(mutex_);
    expire_after_ = age.count() > 0 ? age : std::chrono::seconds(0);
}

std::chrono::seconds ServerState::expire_after() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expire_after_;
}

fs::path ServerState::chunk_dir(const std::string& upload_id) const {
    return temp_dir() / upload_id;
}

ServerState SERVER_STATE;

}  // namespace velkaro
