/* Preloaded into the tool, it stands for a file system without unnamed files: an open with
 * O_TMPFILE fails there as it does on one, so that the named temporary is what is tested. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>

/* Seen by the dynamic linker, whatever the build hides by default. */
#define SEEN __attribute__((visibility("default")))

typedef int (*open_function)(const char*, int, ...);
typedef int (*openat_function)(int, const char*, int, ...);

static int unnamed(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE;
}

static int mode_of(int flags, va_list more)
{
    return (flags & O_CREAT) != 0 || unnamed(flags) ? va_arg(more, int) : 0;
}

#define OPEN(name)                                                                                 \
    SEEN int name(const char* path, int flags, ...)                                                \
    {                                                                                              \
        static open_function next;                                                                 \
        va_list more;                                                                              \
        va_start(more, flags);                                                                     \
        const int mode = mode_of(flags, more);                                                     \
        va_end(more);                                                                              \
        if (unnamed(flags)) {                                                                      \
            errno = EOPNOTSUPP;                                                                    \
            return -1;                                                                             \
        }                                                                                          \
        if (next == NULL) {                                                                        \
            *(void**)&next = dlsym(RTLD_NEXT, #name);                                              \
        }                                                                                          \
        return next(path, flags, mode);                                                            \
    }

#define OPENAT(name)                                                                               \
    SEEN int name(int folder, const char* path, int flags, ...)                                    \
    {                                                                                              \
        static openat_function next;                                                               \
        va_list more;                                                                              \
        va_start(more, flags);                                                                     \
        const int mode = mode_of(flags, more);                                                     \
        va_end(more);                                                                              \
        if (unnamed(flags)) {                                                                      \
            errno = EOPNOTSUPP;                                                                    \
            return -1;                                                                             \
        }                                                                                          \
        if (next == NULL) {                                                                        \
            *(void**)&next = dlsym(RTLD_NEXT, #name);                                              \
        }                                                                                          \
        return next(folder, path, flags, mode);                                                    \
    }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
