/* Preloaded into `velkaro serve` by the crash explorer: records, in the order they happen, the
 * file-system calls that change state and every write to a socket (a reply leaving the server).
 *
 * VELKARO_FS_TRACE names the trace file; the bytes written (file data and replies) go to the same
 * name with ".data" appended, and a trace line gives their offset there. One line per successful
 * call, fields separated by tabs:
 *   open PATH FLAGS EXISTED        (only with O_CREAT or O_TRUNC)
 *   write PATH OFFSET LENGTH DATA  (write, pwrite, writev, pwritev)
 *   trunc PATH LENGTH
 *   fsync PATH                     (fsync and fdatasync; PATH may be a folder)
 *   sync                           (sync, syncfs)
 *   rename FROM TO / link FROM TO / unlink PATH / rmdir PATH / mkdir PATH
 *   copy FROM FROM_OFFSET TO TO_OFFSET LENGTH
 *   falloc PATH MODE OFFSET LENGTH
 *   xattr PATH NAME LENGTH DATA    (setxattr, fsetxattr)
 *   reply FD LENGTH DATA           (send, sendto, sendmsg, write or writev on a socket)
 * Paths are absolute as the kernel names them. File-system calls run one at a time under one lock,
 * so the trace order is the order the kernel saw; socket writes run outside it (they may block on a
 * slow reader) and are recorded once they return. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

/* Not recursive: a wrapper entered again on the thread that holds it would deadlock, which is why
   inside is set before the lock is taken. */
static pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static __thread int inside; /* a call of ours inside a traced call is not traced again */
/* Stays -1 when no trace was asked for or the file could not be opened, and the wrappers then only
   pass calls on. */
static int trace_fd = -1;
static int data_fd = -1;
/* Offset in the data file for the next saved bytes. It is read and advanced under trace_lock, so
   the bytes of two threads cannot claim the same range. */
static long long data_offset;

/* The checked variants that _FORTIFY_SOURCE builds call; glibc exports them undeclared. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

/* Declares a pointer of the same type as the libc prototype, so a call through it is checked like
   the original. */
#define REAL(name) static __typeof__(name)* real_##name
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
REAL(__open_2);
REAL(__open64_2);
REAL(__openat_2);
REAL(__openat64_2);
REAL(creat);
REAL(creat64);
REAL(mkstemp);
REAL(mkostemp);
REAL(mkstemps);
REAL(mkostemps);
REAL(write);
REAL(pwrite);
REAL(pwrite64);
REAL(writev);
REAL(pwritev);
REAL(ftruncate);
REAL(ftruncate64);
REAL(truncate);
REAL(fsync);
REAL(fdatasync);
REAL(sync);
REAL(syncfs);
REAL(rename);
REAL(renameat);
REAL(renameat2);
REAL(link);
REAL(linkat);
REAL(unlink);
REAL(unlinkat);
REAL(remove);
REAL(mkdir);
REAL(mkdirat);
REAL(rmdir);
REAL(setxattr);
REAL(fsetxattr);
REAL(copy_file_range);
REAL(fallocate);
REAL(fallocate64);
REAL(send);
REAL(sendto);
REAL(sendmsg);

/* RTLD_NEXT finds the next definition after this library, which is the function being wrapped; a
   plain lookup could find the wrapper itself. */
#define LOAD(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name)

/* Fills the real_ pointers first and only then looks at the environment, because the wrappers need
   the pointers even when tracing is off. The two files are opened through real_open, since calling
   open here would enter init again from within pthread_once. */
static void load(void) {
    LOAD(open);
    LOAD(open64);
    LOAD(openat);
    LOAD(openat64);
    LOAD(__open_2);
    LOAD(__open64_2);
    LOAD(__openat_2);
    LOAD(__openat64_2);
    LOAD(creat);
    LOAD(creat64);
    LOAD(mkstemp);
    LOAD(mkostemp);
    LOAD(mkstemps);
    LOAD(mkostemps);
    LOAD(write);
    LOAD(pwrite);
    LOAD(pwrite64);
    LOAD(writev);
    LOAD(pwritev);
    LOAD(ftruncate);
    LOAD(ftruncate64);
    LOAD(truncate);
    LOAD(fsync);
    LOAD(fdatasync);
    LOAD(sync);
    LOAD(syncfs);
    LOAD(rename);
    LOAD(renameat);
    LOAD(renameat2);
    LOAD(link);
    LOAD(linkat);
    LOAD(unlink);
    LOAD(unlinkat);
    LOAD(remove);
    LOAD(mkdir);
    LOAD(mkdirat);
    LOAD(rmdir);
    LOAD(setxattr);
    LOAD(fsetxattr);
    LOAD(copy_file_range);
    LOAD(fallocate);
    LOAD(fallocate64);
    LOAD(send);
    LOAD(sendto);
    LOAD(sendmsg);
    const char* path = getenv("VELKARO_FS_TRACE");
    if (path == NULL || *path == '\0') return;
    char data_path[PATH_MAX];
    snprintf(data_path, sizeof data_path, "%s.data", path);
    /* O_CLOEXEC keeps the descriptor from leaking into programs the server starts. */
    trace_fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    data_fd = real_open(data_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

/* Every wrapper runs this before using a real_ pointer, as the first call may come from another
   library's start-up code. Threads that arrive during the load wait until it is done. */
static void init(void) { pthread_once(&once, load); }

/* False on a thread already within a traced call, so what libc or the helpers do there goes
   straight through. */
static int tracing(void) { return trace_fd >= 0 && !inside; }

/* Writes by way of real_write, so the trace does not record itself. Short writes continue from
   where they stopped and an interrupted one is repeated. */
static void write_all(int fd, const void* buf, size_t len) {
    const char* p = buf;
    while (len > 0) {
        ssize_t n = real_write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= (size_t)n;
    }
}

/* One trace line; the caller holds trace_lock. */
static void line(const char* fmt, ...) {
    /* Room for two full paths and the numbers around them. */
    char buf[3 * PATH_MAX + 256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    /* vsnprintf returns the length the text would have had, which can exceed the buffer. The limit
       puts the newline in place of the terminating NUL at the latest, so even a cut line ends
       properly. */
    if (n > (int)sizeof buf - 2) n = (int)sizeof buf - 2;
    buf[n++] = '\n';
    write_all(trace_fd, buf, (size_t)n);
}

/* Copies the first total bytes of the buffers to the data file and returns where they start. It
   leaves data_offset alone: the caller must advance it, still holding trace_lock. */
static long long save_data(const struct iovec* iov, int count, size_t total) {
    long long at = data_offset;
    for (int i = 0; i < count && total > 0; i++) {
        /* After a short write only the accepted bytes count. Buffers of 4 and 6 bytes with a total
           of 7 are saved as 4 and then 3. */
        size_t len = iov[i].iov_len < total ? iov[i].iov_len : total;
        write_all(data_fd, iov[i].iov_base, len);
        total -= len;
    }
    return at;
}

/* Asks the kernel for the name behind a descriptor, which gives an absolute path however the file
   was opened. */
static void fd_path(int fd, char* out, size_t size) {
    char link_name[64];
    snprintf(link_name, sizeof link_name, "/proc/self/fd/%d", fd);
    /* readlink adds no NUL, hence the byte held back. A failure gives an empty string. */
    ssize_t n = readlink(link_name, out, size - 1);
    out[n < 0 ? 0 : n] = '\0';
}

/* PATH made absolute against DIRFD (or the working folder), without resolving its last part. */
static void at_path(int dirfd, const char* path, char* out, size_t size) {
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char dir[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (getcwd(dir, sizeof dir) == NULL) dir[0] = '\0';
    } else {
        fd_path(dirfd, dir, sizeof dir);
    }
    /* The parts are joined as text because the callers run after the real call: an unlinked or
       renamed name can no longer be looked up. A descriptor on /srv/data and the name a/b give
       /srv/data/a/b. */
    snprintf(out, size, "%s/%s", dir, path);
}

/* Folders count as REGULAR, because they can be synced too. OTHER covers pipes, terminals and
   devices, whose writes are not recorded. */
enum kind { OTHER, REGULAR, SOCKET };

static enum kind fd_kind(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return OTHER;
    if (S_ISSOCK(st.st_mode)) return SOCKET;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return REGULAR;
    return OTHER;
}

/* Does not follow a symbolic link in the last part, so a link whose target is missing still counts
   as existing. */
static int path_exists(int dirfd, const char* path) {
    struct stat st;
    return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

/* ---- opening ----------------------------------------------------------------------------------
 */

static int traced_open(int dirfd, const char* path, int flags, mode_t mode, int (*call)(void)) {
    (void)mode;
    /* An open that neither creates nor empties a file changes nothing on disk and skips the lock. */
    if (!tracing() || !(flags & (O_CREAT | O_TRUNC))) return call();
    inside = 1;
    pthread_mutex_lock(&trace_lock);
    /* Must come before the call, since afterwards the file exists either way. Holding the lock
       across both keeps another traced call from creating or removing the name in between. */
    int existed = path_exists(dirfd, path);
    int fd = call();
    /* Recording makes system calls of its own, which may overwrite the errno the caller is about
       to read. */
    int saved = errno;
    /* Leaves out devices: opening /dev/null with O_TRUNC gives no line. */
    if (fd >= 0 && fd_kind(fd) == REGULAR) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        line("open\t%s\t%d\t%d", p, flags, existed);
    }
    pthread_mutex_unlock(&trace_lock);
    inside = 0;
    errno = saved;
    return fd;
}

/* Declares mode and reads it only when the flags say the caller passed one; fetching an absent
   variadic argument is undefined. */
#define MODE_ARG                           \
    mode_t mode = 0;                       \
    if (flags & (O_CREAT | __O_TMPFILE)) { \
        va_list ap;                        \
        va_start(ap, flags);               \
        mode = (mode_t)va_arg(ap, int);    \
        va_end(ap);                        \
    }

/* The arguments of the open in progress, per thread, for call_open. */
static __thread int c_dirfd;
/* The open functions differ in their parameters, so traced_open gets a callback without any and
   the arguments travel through these. Being per thread, they need no lock. */
static __thread const char* c_path;
static __thread int c_flags;
static __thread mode_t c_mode;
static __thread int c_which;

/* The case numbers must match the first argument each wrapper gives do_open; 9 falls to the
   default. */
static int call_open(void) {
    switch (c_which) {
        case 0:
            return real_open(c_path, c_flags, c_mode);
        case 1:
            return real_open64(c_path, c_flags, c_mode);
        case 2:
            return real_openat(c_dirfd, c_path, c_flags, c_mode);
        case 3:
            return real_openat64(c_dirfd, c_path, c_flags, c_mode);
        case 4:
            return real___open_2(c_path, c_flags);
        case 5:
            return real___open64_2(c_path, c_flags);
        case 6:
            return real___openat_2(c_dirfd, c_path, c_flags);
        case 7:
            return real___openat64_2(c_dirfd, c_path, c_flags);
        case 8:
            return real_creat(c_path, c_mode);
        default:
            return real_creat64(c_path, c_mode);
    }
}

/* Shared path of the ten open wrappers: stores the arguments, then lets traced_open decide whether
   to record. */
static int do_open(int which, int dirfd, const char* path, int flags, mode_t mode) {
    init();
    c_which = which;
    c_dirfd = dirfd;
    c_path = path;
    c_flags = flags;
    c_mode = mode;
    return traced_open(dirfd, path, flags, mode, call_open);
}

int open(const char* path, int flags, ...) {
    MODE_ARG
    return do_open(0, AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    MODE_ARG
    return do_open(1, AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
    MODE_ARG
    return do_open(2, dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    MODE_ARG
    return do_open(3, dirfd, path, flags, mode);
}
/* The checked variants take no mode, so the 0 is only a filler that call_open does not pass on. */
int __open_2(const char* path, int flags) { return do_open(4, AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_open(5, AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_open(6, dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) {
    return do_open(7, dirfd, path, flags, 0);
}
/* creat equals open with these flags, and naming them gets it past the filter in traced_open. On
   x86-64 Linux they add up to 64 + 1 + 512, so the line shows 577. */
int creat(const char* path, mode_t mode) {
    return do_open(8, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
    return do_open(9, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

/* Temporary names: libc opens them inside, out of reach of the open above. */
static int made_temp(int fd) {
    /* The name is read from the descriptor. EXISTED is written as 0 because these functions
       succeed only with a file they have just created. */
    if (fd >= 0) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        line("open\t%s\t%d\t0", p, O_CREAT | O_EXCL | O_RDWR);
    }
    return fd;
}
/* The call appears twice in the text but runs once, in one branch or the other. It runs with
   inside set and the lock held, so its line takes its place in order among the other file calls. */
#define TEMP_CALL(call)                \
    init();                            \
    if (!tracing()) return call;       \
    BEGIN_LOCKED;                      \
    int fd = made_temp(call);          \
    int saved_ = errno;                \
    pthread_mutex_unlock(&trace_lock); \
    inside = 0;                        \
    errno = saved_;                    \
    return fd

/* Like BEGIN below but without init, which TEMP_CALL has already run. */
#define BEGIN_LOCKED \
    inside = 1;      \
    pthread_mutex_lock(&trace_lock)

int mkstemp(char* templ) { TEMP_CALL(real_mkstemp(templ)); }
int mkostemp(char* templ, int flags) { TEMP_CALL(real_mkostemp(templ, flags)); }
int mkstemps(char* templ, int suffix) { TEMP_CALL(real_mkstemps(templ, suffix)); }
int mkostemps(char* templ, int suffix, int flags) {
    TEMP_CALL(real_mkostemps(templ, suffix, flags));
}
/* Goes through the wrapper above, so it is traced there and needs no real_ pointer of its own. */
int mkstemp64(char* templ) { return mkstemp(templ); }
int mkostemp64(char* templ, int flags) { return mkostemp(templ, flags); }

/* ---- data -------------------------------------------------------------------------------------
 */

static long long current_offset(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_APPEND)) {
        struct stat st;
        return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
    }
    return (long long)lseek(fd, 0, SEEK_CUR);
}

/* A write of IOV to FD at OFFSET (-1: the file offset), done by CALL. */
static ssize_t traced_write(int fd, const struct iovec* iov, int count, long long offset,
                            ssize_t (*call)(void)) {
    if (!tracing()) return call();
    /* Done before inside is set, so the pass-through for OTHER has nothing to undo. */
    enum kind kind = fd_kind(fd);
    if (kind == OTHER) return call();
    inside = 1;
    ssize_t n;
    if (kind == SOCKET) {
        /* Made without the lock: a reply waiting for a slow reader would otherwise hold up every
           traced file call in the process. */
        n = call();
        int saved = errno;
        if (n > 0) {
            pthread_mutex_lock(&trace_lock);
            /* n, not the requested length, decides how much is saved, so a partial send records
               just what was accepted. */
            long long at = save_data(iov, count, (size_t)n);
            data_offset += n;
            line("reply\t%d\t%zd\t%lld", fd, n, at);
            pthread_mutex_unlock(&trace_lock);
        }
        errno = saved;
    } else {
        pthread_mutex_lock(&trace_lock);
        /* Has to be read before the call, which moves the file offset or the end of the file. */
        long long where = offset >= 0 ? offset : current_offset(fd);
        n = call();
        int saved = errno;
        if (n > 0) {
            char p[PATH_MAX];
            fd_path(fd, p, sizeof p);
            /* With data_offset at 100 and n at 7, the line names offset 100 and the next record
               starts at 107. */
            long long at = save_data(iov, count, (size_t)n);
            data_offset += n;
            line("write\t%s\t%lld\t%zd\t%lld", p, where, n, at);
        }
        pthread_mutex_unlock(&trace_lock);
        errno = saved;
    }
    inside = 0;
    return n;
}

/* Arguments of the write or send in progress, read back by the call_ functions below. A wrapper
   sets just the ones its own function reads; the rest keep old values. */
static __thread int w_fd;
static __thread const void* w_buf;
static __thread size_t w_len;
static __thread off64_t w_off;
static __thread const struct iovec* w_iov;
static __thread int w_count;
static __thread int w_flags;
static __thread const struct sockaddr* w_addr;
static __thread socklen_t w_addrlen;
static __thread const struct msghdr* w_msg;

static ssize_t call_write(void) { return real_write(w_fd, w_buf, w_len); }
static ssize_t call_pwrite(void) { return real_pwrite(w_fd, w_buf, w_len, w_off); }
static ssize_t call_pwrite64(void) { return real_pwrite64(w_fd, w_buf, w_len, w_off); }
static ssize_t call_writev(void) { return real_writev(w_fd, w_iov, w_count); }
static ssize_t call_pwritev(void) { return real_pwritev(w_fd, w_iov, w_count, w_off); }
static ssize_t call_send(void) { return real_send(w_fd, w_buf, w_len, w_flags); }
static ssize_t call_sendto(void) {
    return real_sendto(w_fd, w_buf, w_len, w_flags, w_addr, w_addrlen);
}
static ssize_t call_sendmsg(void) { return real_sendmsg(w_fd, w_msg, w_flags); }

ssize_t write(int fd, const void* buf, size_t len) {
    init();
    /* Checked here as well as in traced_write, so an untraced write skips the setup and leaves the
       w_ values as they are. */
    if (!tracing()) return real_write(fd, buf, len);
    /* Wraps the single buffer as a list of one, so plain and vectored writes share one path. The
       cast drops const only to fit the struct; the bytes are just read. */
    struct iovec one = {(void*)buf, len};
    w_fd = fd, w_buf = buf, w_len = len;
    return traced_write(fd, &one, 1, -1, call_write);
}
ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
    init();
    struct iovec one = {(void*)buf, len};
    w_fd = fd, w_buf = buf, w_len = len, w_off = off;
    /* The offset is the caller's own, so current_offset is not asked, and the descriptor's offset
       plays no part. */
    return traced_write(fd, &one, 1, off, call_pwrite);
}
ssize_t pwrite64(int fd, const void* buf, size_t len, off64_t off) {
    init();
    struct iovec one = {(void*)buf, len};
    w_fd = fd, w_buf = buf, w_len = len, w_off = off;
    return traced_write(fd, &one, 1, off, call_pwrite64);
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
    init();
    w_fd = fd, w_iov = iov, w_count = count;
    return traced_write(fd, iov, count, -1, call_writev);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t off) {
    init();
    w_fd = fd, w_iov = iov, w_count = count, w_off = off;
    return traced_write(fd, iov, count, off, call_pwritev);
}
ssize_t send(int fd, const void* buf, size_t len, int flags) {
    init();
    struct iovec one = {(void*)buf, len};
    w_fd = fd, w_buf = buf, w_len = len, w_flags = flags;
    return traced_write(fd, &one, 1, -1, call_send);
}
ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr,
               socklen_t addrlen) {
    init();
    struct iovec one = {(void*)buf, len};
    w_fd = fd, w_buf = buf, w_len = len, w_flags = flags, w_addr = addr, w_addrlen = addrlen;
    return traced_write(fd, &one, 1, -1, call_sendto);
}
ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    init();
    w_fd = fd, w_msg = msg, w_flags = flags;
    /* Only the message's data buffers are saved; its address and control data do not reach the
       trace. */
    return traced_write(fd, msg->msg_iov, (int)msg->msg_iovlen, -1, call_sendmsg);
}

ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t len,
                        unsigned int flags) {
    init();
    if (!tracing()) return real_copy_file_range(in, in_off, out, out_off, len, flags);
    inside = 1;
    pthread_mutex_lock(&trace_lock);
    /* Both offsets are taken before the call, because the kernel advances either the caller's
       variables or the descriptors' own offsets. */
    long long from = in_off ? (long long)*in_off : (long long)lseek(in, 0, SEEK_CUR);
    long long to = out_off ? (long long)*out_off : current_offset(out);
    ssize_t n = real_copy_file_range(in, in_off, out, out_off, len, flags);
    int saved = errno;
    if (n > 0) {
        char pin[PATH_MAX], pout[PATH_MAX];
        fd_path(in, pin, sizeof pin);
        fd_path(out, pout, sizeof pout);
        /* Names the source range instead of saving the bytes. n is what was really copied, which
           may be less than len. */
        line("copy\t%s\t%lld\t%s\t%lld\t%zd", pin, from, pout, to, n);
    }
    pthread_mutex_unlock(&trace_lock);
    inside = 0;
    errno = saved;
    return n;
}

/* ---- calls on one descriptor or one name ------------------------------------------------------
 */

static int fd_call(const char* what, int fd, int r) {
    if (r == 0) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        line("%s\t%s", what, p);
    }
    return r;
}

/* Used after the tracing check. The repeated init costs little and does nothing the second time. */
#define BEGIN   \
    init();     \
    inside = 1; \
    pthread_mutex_lock(&trace_lock)
/* The wrappers record only successes, so after a failure no tracing work has followed the real
   call and errno still holds its error. */
#define END(r)                         \
    int saved_ = errno;                \
    pthread_mutex_unlock(&trace_lock); \
    inside = 0;                        \
    errno = saved_;                    \
    return r

/* The pattern of the wrappers below: pass the call on when not tracing, otherwise run it under the
   lock and write its line before letting go. No other traced file call can then slip between the
   effect and its record. */
int fsync(int fd) {
    init();
    if (!tracing()) return real_fsync(fd);
    BEGIN;
    int r = fd_call("fsync", fd, real_fsync(fd));
    END(r);
}
int fdatasync(int fd) {
    init();
    if (!tracing()) return real_fdatasync(fd);
    BEGIN;
    int r = fd_call("fsync", fd, real_fdatasync(fd));
    END(r);
}
void sync(void) {
    init();
    if (!tracing()) {
        real_sync();
        return;
    }
    BEGIN;
    real_sync();
    line("sync");
    /* Spelled out because END returns a value and this function has none. */
    pthread_mutex_unlock(&trace_lock);
    inside = 0;
}
int syncfs(int fd) {
    init();
    if (!tracing()) return real_syncfs(fd);
    BEGIN;
    int r = real_syncfs(fd);
    if (r == 0) line("sync");
    END(r);
}

/* Takes the finished call's result like fd_call, and also leaves out descriptors that are neither
   files nor folders. */
static int truncated(int fd, long long len, int r) {
    if (r == 0 && fd_kind(fd) == REGULAR) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        line("trunc\t%s\t%lld", p, len);
    }
    return r;
}
int ftruncate(int fd, off_t len) {
    init();
    if (!tracing()) return real_ftruncate(fd, len);
    BEGIN;
    int r = truncated(fd, (long long)len, real_ftruncate(fd, len));
    END(r);
}
int ftruncate64(int fd, off64_t len) {
    init();
    if (!tracing()) return real_ftruncate64(fd, len);
    BEGIN;
    int r = truncated(fd, (long long)len, real_ftruncate64(fd, len));
    END(r);
}
int truncate(const char* path, off_t len) {
    init();
    if (!tracing()) return real_truncate(path, len);
    BEGIN;
    int r = real_truncate(path, len);
    if (r == 0) {
        char p[PATH_MAX];
        /* There is no descriptor to ask, so the path is built from the caller's name and the
           working folder. */
        at_path(AT_FDCWD, path, p, sizeof p);
        line("trunc\t%s\t%lld", p, (long long)len);
    }
    END(r);
}
int fallocate(int fd, int mode, off_t off, off_t len) {
    init();
    if (!tracing()) return real_fallocate(fd, mode, off, len);
    BEGIN;
    int r = real_fallocate(fd, mode, off, len);
    if (r == 0) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        /* The mode goes along because it changes the effect: the same range may be reserved,
           zeroed or punched out. */
        line("falloc\t%s\t%d\t%lld\t%lld", p, mode, (long long)off, (long long)len);
    }
    END(r);
}
int fallocate64(int fd, int mode, off64_t off, off64_t len) {
    init();
    if (!tracing()) return real_fallocate64(fd, mode, off, len);
    BEGIN;
    int r = real_fallocate64(fd, mode, off, len);
    if (r == 0) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        line("falloc\t%s\t%d\t%lld\t%lld", p, mode, (long long)off, (long long)len);
    }
    END(r);
}

/* Each name has its own folder descriptor, so a rename between two folders is recorded with both
   full paths. */
static void two_names(const char* what, int dfrom, const char* from, int dto, const char* to) {
    char a[PATH_MAX], b[PATH_MAX];
    at_path(dfrom, from, a, sizeof a);
    at_path(dto, to, b, sizeof b);
    line("%s\t%s\t%s", what, a, b);
}
static void one_name(const char* what, int dirfd, const char* path) {
    char a[PATH_MAX];
    at_path(dirfd, path, a, sizeof a);
    line("%s\t%s", what, a);
}

int rename(const char* from, const char* to) {
    init();
    if (!tracing()) return real_rename(from, to);
    BEGIN;
    int r = real_rename(from, to);
    if (r == 0) two_names("rename", AT_FDCWD, from, AT_FDCWD, to);
    END(r);
}
int renameat(int dfrom, const char* from, int dto, const char* to) {
    init();
    if (!tracing()) return real_renameat(dfrom, from, dto, to);
    BEGIN;
    int r = real_renameat(dfrom, from, dto, to);
    if (r == 0) two_names("rename", dfrom, from, dto, to);
    END(r);
}
int renameat2(int dfrom, const char* from, int dto, const char* to, unsigned int flags) {
    init();
    if (!tracing()) return real_renameat2(dfrom, from, dto, to, flags);
    BEGIN;
    int r = real_renameat2(dfrom, from, dto, to, flags);
    /* An exchange leaves both names in place with their files swapped, so it gets its own word;
       replayed as a rename it would lose one of them. */
    if (r == 0) two_names((flags & RENAME_EXCHANGE) ? "exchange" : "rename", dfrom, from, dto, to);
    END(r);
}
int link(const char* from, const char* to) {
    init();
    if (!tracing()) return real_link(from, to);
    BEGIN;
    int r = real_link(from, to);
    if (r == 0) two_names("link", AT_FDCWD, from, AT_FDCWD, to);
    END(r);
}
int linkat(int dfrom, const char* from, int dto, const char* to, int flags) {
    init();
    if (!tracing()) return real_linkat(dfrom, from, dto, to, flags);
    BEGIN;
    int r = real_linkat(dfrom, from, dto, to, flags);
    if (r == 0) two_names("link", dfrom, from, dto, to);
    END(r);
}
int unlink(const char* path) {
    init();
    if (!tracing()) return real_unlink(path);
    BEGIN;
    int r = real_unlink(path);
    if (r == 0) one_name("unlink", AT_FDCWD, path);
    END(r);
}
int unlinkat(int dirfd, const char* path, int flags) {
    init();
    if (!tracing()) return real_unlinkat(dirfd, path, flags);
    BEGIN;
    int r = real_unlinkat(dirfd, path, flags);
    /* With AT_REMOVEDIR, unlinkat removes a folder, and the line says so just as rmdir's does. */
    if (r == 0) one_name((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", dirfd, path);
    END(r);
}
int remove(const char* path) {
    init();
    if (!tracing()) return real_remove(path);
    BEGIN;
    struct stat st;
    /* Looked up before the removal, since afterwards nothing is left to tell a folder from a file.
       lstat makes a link to a folder count as a plain name. */
    int dir = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    int r = real_remove(path);
    if (r == 0) one_name(dir ? "rmdir" : "unlink", AT_FDCWD, path);
    END(r);
}
int mkdir(const char* path, mode_t mode) {
    init();
    if (!tracing()) return real_mkdir(path, mode);
    BEGIN;
    int r = real_mkdir(path, mode);
    if (r == 0) one_name("mkdir", AT_FDCWD, path);
    END(r);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    init();
    if (!tracing()) return real_mkdirat(dirfd, path, mode);
    BEGIN;
    int r = real_mkdirat(dirfd, path, mode);
    if (r == 0) one_name("mkdir", dirfd, path);
    END(r);
}
int rmdir(const char* path) {
    init();
    if (!tracing()) return real_rmdir(path);
    BEGIN;
    int r = real_rmdir(path);
    if (r == 0) one_name("rmdir", AT_FDCWD, path);
    END(r);
}
/* The attribute's name and value go with the line: a cut keeps or loses them with the file. */
static void xattr_line(const char* path, const char* name, const void* value, size_t size) {
    struct iovec one = {(void*)value, size};
    long long at = save_data(&one, 1, size);
    /* The value shares the data file and its counter with writes and replies, so the counter must
       move on by its size, or the next record would point at these bytes. */
    data_offset += (long long)size;
    line("xattr\t%s\t%s\t%zu\t%lld", path, name, size, at);
}
int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    init();
    if (!tracing()) return real_setxattr(path, name, value, size, flags);
    BEGIN;
    int r = real_setxattr(path, name, value, size, flags);
    if (r == 0) {
        char p[PATH_MAX];
        at_path(AT_FDCWD, path, p, sizeof p);
        xattr_line(p, name, value, size);
    }
    END(r);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    init();
    if (!tracing()) return real_fsetxattr(fd, name, value, size, flags);
    BEGIN;
    int r = real_fsetxattr(fd, name, value, size, flags);
    if (r == 0) {
        char p[PATH_MAX];
        /* Asks the descriptor for its path, where setxattr builds one from the name it was given;
           both then write the same kind of line. */
        fd_path(fd, p, sizeof p);
        xattr_line(p, name, value, size);
    }
    END(r);
}
