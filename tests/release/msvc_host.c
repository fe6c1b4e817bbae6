/*
 * A host as a Visual Studio developer writes it: the release's header, linked by Microsoft's
 * kind of linker against the release's VarnelEncrypt.lib. No C runtime: the entry point of its
 * own reaches Windows through kernel32 alone, so that nothing but the DLL under test is needed.
 * Runs in a folder holding VarnelEncrypt.dll, sample_program.nc and sample_program.enc.
 */
#include "VarnelEncrypt.h"

typedef void* handle;
#define KERNEL32 __declspec(dllimport)
KERNEL32 handle __stdcall GetStdHandle(unsigned long which);
KERNEL32 int __stdcall WriteFile(handle file, const void* data, unsigned long size,
                                 unsigned long* written, void* overlapped);
KERNEL32 handle __stdcall CreateFileA(const char* path, unsigned long access, unsigned long share,
                                      void* security, unsigned long disposition,
                                      unsigned long flags, handle model);
KERNEL32 int __stdcall ReadFile(handle file, void* data, unsigned long size, unsigned long* read,
                                void* overlapped);
KERNEL32 int __stdcall CloseHandle(handle file);
KERNEL32 handle __stdcall LoadLibraryA(const char* name);
KERNEL32 void* __stdcall GetProcAddress(handle module, const char* name);
KERNEL32 void __stdcall ExitProcess(unsigned int status);

/* The compiler may call these for array initialisers even without a C runtime. */
void* memset(void* target, int value, __SIZE_TYPE__ count)
{
    unsigned char* bytes = (unsigned char*)target;
    while (count-- > 0) {
        *bytes++ = (unsigned char)value;
    }
    return target;
}

void* memcpy(void* target, const void* source, __SIZE_TYPE__ count)
{
    unsigned char* to = (unsigned char*)target;
    const unsigned char* from = (const unsigned char*)source;
    while (count-- > 0) {
        *to++ = *from++;
    }
    return target;
}

static void say(const char* text);
static long read_whole(const char* path, char* data, unsigned long room);

#include "host_checks.c"

static void say(const char* text)
{
    unsigned long length = 0, written;
    while (text[length] != '\0') {
        ++length;
    }
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static long read_whole(const char* path, char* data, unsigned long room)
{
    unsigned long count = 0;
    /* GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING */
    handle file = CreateFileA(path, 0x80000000ul, 1, 0, 3, 0, 0);
    if (file == (handle)-1) {
        return -1;
    }
    if (!ReadFile(file, data, room, &count, 0)) {
        count = 0;
    }
    CloseHandle(file);
    return (long)count;
}

void __stdcall host_entry(void)
{
    handle dll;
    varnel_decode_line_fn line_by_ordinal;
    varnel_get_version_fn version_by_name;

    run_checks();

    /* Bound at run time through the header's function types, by ordinal and by name. */
    dll = LoadLibraryA("VarnelEncrypt.dll");
    line_by_ordinal = (varnel_decode_line_fn)GetProcAddress(dll, (const char*)5);
    version_by_name = (varnel_get_version_fn)GetProcAddress(dll, "get_version");
    check(line_by_ordinal != 0 && line_by_ordinal(32, fixture, text, key) == 1 &&
              same_bytes(text, plain, 32),
          "decode_line bound by ordinal 5");
    check(version_by_name != 0 && version_by_name(version) == 1 &&
              same_text(version, VARNEL_EXPECTED_VERSION),
          "get_version bound by name");

    say(failures == 0 ? "release host: all checks passed\n" : "release host: checks failed\n");
    ExitProcess(failures == 0 ? 0 : 1);
}
