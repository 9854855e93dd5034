#include "common/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/failure.h"

namespace velkaro {

namespace fs = std::filesystem;

void ensure_parent(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
}

Json load_json_file(const fs::path& path, const Json& fallback) {
    try {
        std::error_code ec;
        if (!fs::exists(path, ec)) return fallback;
        std::ifstream in(path, std::ios::binary);
        if (!in) return fallback;
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return fallback;
        // The parser rejects bytes that are not UTF-8 inside strings; outside them they are
        // syntax errors anyway, so a damaged file always falls back.
        Json parsed = Json::parse(text.str(), nullptr, false);
        if (parsed.is_discarded()) return fallback;
        return parsed;
    } catch (...) {
        return fallback;
    }
}

std::string json_file_text(const Json& data) {
    return data.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string compact_json(const Json& data) {
    return data.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void save_json_file(const fs::path& path, const Json& data) {
    ensure_parent(path);
    const std::string text = json_file_text(data);

    // A private name per writer keeps two writers of one file from sharing a temporary file.
    static std::atomic<unsigned long> counter{0};
    const fs::path tmp = path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                         std::to_string(counter.fetch_add(1));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw system_failure(errno, tmp.string());
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw system_failure(err, tmp.string());
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw system_failure(err, tmp.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw system_failure(err, path.string());
    }
}

}  // namespace velkaro
