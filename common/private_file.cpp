/*
 * Reads a small file whole into memory, after an optional check that its owner alone has access.
 * It opens the file, examines the open descriptor, then reads up to the caller's limit.
 */
#include "common/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/failure.h"
#include "common/unique_fd.h"

namespace velkaro {

std::string read_small_file(const std::string& path, const FileReading& how) {
    const auto failed = [&](int error_number) {
        return Failure(how.what + ": " + std::strerror(error_number) + ": '" + path + "'");
    };
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw failed(errno);
    // fstat looks at the descriptor, not the path, so the mode checked belongs to the very file
    // read below, even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw failed(errno);
    // One group or other bit is enough to refuse: 0644 leaves 044 and fails, 0600 leaves 0 and
    // passes.
    if (how.owner_only && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const std::string who =
            how.feminine ? "' pode ser lida ou alterada" : "' pode ser lido ou alterado";
        throw Failure(how.what + ": '" + path + who + " por outros usuarios (permissoes " + mode +
                      "); " + (how.feminine ? "proteja-a" : "proteja-o") + " com: chmod 600 '" +
                      path + "'");
    }
    std::string text;
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failed(errno);
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each read, so a file of exactly most_bytes passes and a larger one is
        // given up at most one buffer past the limit.
        if (text.size() > how.most_bytes) throw Failure(how.what + ": " + how.too_large);
    }
    return text;
}

}  // namespace velkaro
