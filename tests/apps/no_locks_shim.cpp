// Preloaded into `velkaro serve` by a test: the file system of a folder that refuses every lock
// (as an NFS mount without its lock manager does, ENOLCK), which no file system on a test machine
// does by itself. Every other fcntl call goes to the C library.

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using Fcntl = int (*)(int, int, ...);

bool is_lock(int cmd) {
    return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

int forward(const char* name, int fd, int cmd, void* arg) {
    if (is_lock(cmd)) {
        errno = ENOLCK;
        return -1;
    }
    static const auto real = reinterpret_cast<Fcntl>(::dlsym(RTLD_NEXT, name));
    return real(fd, cmd, arg);
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return forward("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return forward("fcntl64", fd, cmd, arg);
}
