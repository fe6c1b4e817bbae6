/* A Linux host that links the installed library at build time, through pkg-config or CMake's
   find_package, and does the release hosts' work with it. */
#include <stdio.h>

#include <VarnelEncrypt.h>

static void say(const char* text)
{
    fputs(text, stdout);
}

static long read_whole(const char* path, char* data, unsigned long room)
{
    FILE* file = fopen(path, "rb");
    size_t count;
    if (file == NULL) {
        return -1;
    }
    count = fread(data, 1, room, file);
    fclose(file);
    return (long)count;
}

#include "host_checks.c"

int main(void)
{
    const int failed = run_checks();
    say(failed == 0 ? "release host: all checks passed\n" : "release host: checks failed\n");
    return failed == 0 ? 0 : 1;
}
