/* Preloaded into the companion by the tests: a system where netlink sockets
   cannot be made (no socket diagnostics), and, with NO_TCP_TABLE set, where
   /proc/net/tcp cannot be opened either. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    if (domain == AF_NETLINK) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}

static int refused(const char *path) {
    return getenv("NO_TCP_TABLE") && strncmp(path, "/proc/net/tcp", 13) == 0;
}

/* What open and openat alike do before the real call: take the mode, which
   is passed only when the call may create a file, and refuse the table. */
#define TAKE_MODE_OR_REFUSE(flags, path)                                      \
    mode_t mode = 0;                                                          \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                    \
        va_list args;                                                         \
        va_start(args, flags);                                                \
        mode = va_arg(args, mode_t);                                          \
        va_end(args);                                                         \
    }                                                                         \
    if (refused(path)) {                                                      \
        errno = EACCES;                                                       \
        return -1;                                                            \
    }

#define OPEN_LIKE(name)                                                       \
    int name(const char *path, int flags, ...) {                              \
        static int (*real)(const char *, int, ...);                           \
        TAKE_MODE_OR_REFUSE(flags, path)                                      \
        if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(path, flags, mode);                                       \
    }

OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                     \
    int name(int dir, const char *path, int flags, ...) {                     \
        static int (*real)(int, const char *, int, ...);                      \
        TAKE_MODE_OR_REFUSE(flags, path)                                      \
        if (!real) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(dir, path, flags, mode);                                  \
    }

OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)
