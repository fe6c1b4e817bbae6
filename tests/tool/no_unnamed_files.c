/* Preloaded into the tool, it stands for a file system without unnamed files: an open with
 * O_TMPFILE fails there as it does on one, so that the named temporary is what is tested. With
 * VARNEL_SIGNAL_ON_CREATE=N it raises signal N the moment a file is made anew (O_EXCL), as an
 * interrupt that comes just then. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>

/* Seen by the dynamic linker, whatever the build hides by default. */
#define SEEN __attribute__((visibility("default")))

typedef int (*open_function)(const char*, int, ...);
typedef int (*openat_function)(int, const char*, int, ...);

/* Whether the open may go on; its mode, when it takes one, in *mode. */
static int goes_on(int flags, va_list more, int* mode)
{
    const int unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    *mode = (flags & O_CREAT) != 0 || unnamed ? va_arg(more, int) : 0;
    if (unnamed) {
        errno = EOPNOTSUPP;
    }
    return !unnamed;
}

static void* next_of(void** next, const char* name)
{
    if (*next == NULL) {
        *next = dlsym(RTLD_NEXT, name);
    }
    return *next;
}

static int made(int flags, int fd)
{
    const char* signal_number = getenv("VARNEL_SIGNAL_ON_CREATE");
    if (fd >= 0 && (flags & O_EXCL) != 0 && signal_number != NULL) {
        raise(atoi(signal_number));
    }
    return fd;
}

/* name(parameters), which passes on its arguments to the next name unless it refuses. */
#define WRAPPED(name, type, parameters, arguments)                                                 \
    SEEN int name parameters                                                                       \
    {                                                                                              \
        static void* next;                                                                         \
        int mode;                                                                                  \
        va_list more;                                                                              \
        va_start(more, flags);                                                                     \
        const int on = goes_on(flags, more, &mode);                                                \
        va_end(more);                                                                              \
        return on ? made(flags, ((type)next_of(&next, #name))arguments) : -1;                      \
    }

WRAPPED(open, open_function, (const char* path, int flags, ...), (path, flags, mode))
WRAPPED(open64, open_function, (const char* path, int flags, ...), (path, flags, mode))
WRAPPED(openat, openat_function, (int folder, const char* path, int flags, ...),
        (folder, path, flags, mode))
WRAPPED(openat64, openat_function, (int folder, const char* path, int flags, ...),
        (folder, path, flags, mode))
