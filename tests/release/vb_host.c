/*
 * A 32-bit host that calls VarnelEncryptVB.dll as 32-bit VBA does: each export looked up by its
 * plain name and called stdcall. Millions of calls must leave the stack pointer where it was
 * and give what VarnelEncrypt.dll's own cdecl exports give for the same arguments. Built like
 * msvc_host.c (no C runtime); runs in a folder holding both DLLs and the sample files.
 */
#include "VarnelEncrypt.h"

#include "msvc_runtime.c"

#include "host_checks.c"

typedef int32_t(__stdcall* vb_encode_cnc_file_fn)(const char*, const char*, const char*, char*);
typedef int32_t(__stdcall* vb_decode_cnc_file_fn)(char*, const char*, int32_t, int32_t, const char*,
                                                  char*);
typedef int32_t(__stdcall* vb_writefile_fn)(const char*, uint32_t, char*, uint32_t);
typedef unsigned char(__stdcall* vb_get_version_fn)(char*);
typedef int32_t(__stdcall* vb_decode_line_fn)(int32_t, const char*, char*, const char*);

/* From vb_imports.c: decode_line through VarnelEncryptVB.lib, as a linked host calls it. */
int32_t imported_decode_line(int32_t length, const char* cipher_bytes, char* text, const char* key);

#define CALLS 2000000

static __inline__ __attribute__((always_inline)) unsigned long stack_pointer(void)
{
    unsigned long pointer;
    __asm__ volatile("movl %%esp, %0" : "=r"(pointer));
    return pointer;
}

static void say_number(unsigned long number)
{
    char digits[12];
    int at = 11;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + number % 10);
        number /= 10;
    } while (number > 0);
    say(digits + at);
}

/* The bytes one call of a four-argument decode_line leaves on the stack: 0 when the callee is
   stdcall, 16 when it is cdecl. Made in assembly, so that nothing of the compiler's own stack
   handling hides or adds a byte. */
static unsigned long left_on_stack(void* function)
{
    unsigned long left;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[key]\n\t"
        "pushl %[text]\n\t"
        "pushl %[bytes]\n\t"
        "pushl $8\n\t"
        "call *%[function]\n\t"
        "movl %%esi, %[left]\n\t"
        "subl %%esp, %[left]\n\t"
        "movl %%esi, %%esp"
        : [left] "=&b"(left)
        : [function] "r"(function), [key] "i"(key), [text] "i"(text), [bytes] "i"(fixture)
        : "eax", "ecx", "edx", "esi", "memory", "cc");
    return left;
}

static char vb_text[VARNEL_LINE_TEXT_SIZE], vb_message[VARNEL_MESSAGE_SIZE],
    vb_version[VARNEL_VERSION_TEXT_SIZE], vb_window[1024], vb_file[1024];

void __stdcall host_entry(void)
{
    static const char* const keys[] = {key, "another key", "", long_key, long_key + 1};
    handle vb = LoadLibraryA("VarnelEncryptVB.dll");
    vb_encode_cnc_file_fn vb_encode_cnc_file;
    vb_decode_cnc_file_fn vb_decode_cnc_file;
    vb_writefile_fn vb_writefile;
    vb_get_version_fn vb_get_version;
    vb_decode_line_fn vb_decode_line;
    unsigned long before, after, mismatches = 0;
    int32_t i, vb_result, result;
    char marker[8] = "XXXXXXX", vb_marker[8] = "XXXXXXX";

    check(vb != 0, "VarnelEncryptVB.dll loads");
    if (vb == 0) {
        ExitProcess(1);
    }
    vb_encode_cnc_file = (vb_encode_cnc_file_fn)GetProcAddress(vb, "encode_cnc_file");
    vb_decode_cnc_file = (vb_decode_cnc_file_fn)GetProcAddress(vb, "decode_cnc_file");
    vb_writefile = (vb_writefile_fn)GetProcAddress(vb, "writefile");
    vb_get_version = (vb_get_version_fn)GetProcAddress(vb, "get_version");
    vb_decode_line = (vb_decode_line_fn)GetProcAddress(vb, "decode_line");
    check(vb_encode_cnc_file != 0 && vb_decode_cnc_file != 0 && vb_writefile != 0 &&
              vb_get_version != 0 && vb_decode_line != 0,
          "the five exports by their plain names");
    if (failures > 0) {
        ExitProcess(1);
    }

    run_checks();

    /* Lines of every length, under keys the cache holds, a new one, none and one too long. */
    before = stack_pointer();
    for (i = 0; i < CALLS; ++i) {
        const int32_t length = 1 + i % 40;
        const char* const line_key = keys[i % 5];
        vb_result = vb_decode_line(length, fixture, vb_text, line_key);
        result = decode_line(length, fixture, text, line_key);
        if (vb_result != result || (result == VARNEL_OK && !same_text(vb_text, text))) {
            ++mismatches;
        }
    }
    after = stack_pointer();
    check(before == after, "the stack pointer after the stdcall calls");
    check(mismatches == 0, "decode_line gives what the cdecl export gives");
    say("stdcall calls of decode_line: ");
    say_number(CALLS);
    say(", stack pointer moved by ");
    say_number(before - after);
    say(" bytes\n");

    /* Every other export, with the same arguments as the cdecl one. */
    vb_message[0] = message[0] = '\0';
    check(vb_encode_cnc_file("sample_program.nc", "vb_output.enc", key, vb_message) == 688 &&
              vb_message[0] == '\0' &&
              read_whole("vb_output.enc", vb_file, sizeof vb_file) == 688 &&
              same_bytes(vb_file, fixture, 688),
          "encode_cnc_file through the forwarder");
    check(vb_encode_cnc_file("sample_program.nc", "vb_output.enc", long_key, vb_message) ==
                  encode_cnc_file("sample_program.nc", "host_output.enc", long_key, message) &&
              same_text(vb_message, message),
          "encode_cnc_file's failure through the forwarder");
    for (i = -1; i < 700; i += 37) {
        vb_message[0] = message[0] = '\0';
        vb_result = vb_decode_cnc_file(vb_window, "sample_program.enc", i, 50, key, vb_message);
        result = decode_cnc_file(window, "sample_program.enc", i, 50, key, message);
        if (vb_result != result || !same_text(vb_message, message) ||
            (result > 0 && !same_bytes(vb_window, window, result))) {
            ++mismatches;
        }
    }
    check(mismatches == 0, "decode_cnc_file gives what the cdecl export gives");
    check(vb_get_version(vb_version) == get_version(version) && same_text(vb_version, version) &&
              same_text(vb_version, VARNEL_EXPECTED_VERSION),
          "get_version reports the one library's version");
    check(vb_writefile("dump", 4, vb_marker, 8) == writefile("dump", 4, marker, 8) &&
              same_bytes(vb_marker, marker, 8) && same_text(vb_marker, "ok2"),
          "writefile through the forwarder");
    check(imported_decode_line(32, fixture, vb_text, key) == VARNEL_OK &&
              same_bytes(vb_text, plain, 32),
          "decode_line through VarnelEncryptVB.lib");
    check(left_on_stack((void*)vb_decode_line) == 0, "one stdcall call leaves nothing behind");
    /* The measure can fail: VarnelEncrypt.dll's own export, called the same way, leaves 16. */
    check(left_on_stack(GetProcAddress(LoadLibraryA("VarnelEncrypt.dll"), "decode_line")) == 16,
          "a cdecl export called so leaves its arguments");

    say(failures == 0 ? "release host: all checks passed\n" : "release host: checks failed\n");
    ExitProcess(failures == 0 ? 0 : 1);
}
