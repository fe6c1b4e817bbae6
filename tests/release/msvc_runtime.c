/*
 * What the hosts built as with Visual Studio need instead of a C runtime: a few kernel32
 * functions, the two the compiler may call for array initialisers, and say() and read_whole()
 * for host_checks.c. Included by each such host after VarnelEncrypt.h.
 */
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
