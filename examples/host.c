/*
 * A host program: loads the VarnelEncrypt library at run time and calls each of its five
 * exports, checking every result as a real host must.
 *
 *   VARNELCRYPT_KEY=... host [LIBRARY]
 *
 * LIBRARY defaults to the library's file name, which Windows finds beside the program and
 * Linux finds through its library search path. Work files are written to the current folder.
 * Exits 0 when every call gave what its header promises, 1 otherwise, 2 on bad usage.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "VarnelEncrypt.h"

#ifdef _WIN32
#include <windows.h>
#define LIBRARY_FILE_NAME "VarnelEncrypt.dll"
#define DUMP_FILE "D:\\writefile.txt"
#else
#include <dlfcn.h>
#define LIBRARY_FILE_NAME "libVarnelEncrypt.so"
#define DUMP_FILE "writefile.txt"
#endif

/* The exports' types, spelled out as a host without the header's declarations needs them. */
typedef int32_t(VARNEL_CALL* encode_cnc_file_fn)(const char*, const char*, const char*, char*);
typedef int32_t(VARNEL_CALL* decode_cnc_file_fn)(char*, const char*, int32_t, int32_t, const char*,
                                                 char*);
typedef int32_t(VARNEL_CALL* writefile_fn)(const char*, uint32_t, char*, uint32_t);
typedef unsigned char(VARNEL_CALL* get_version_fn)(char*);
typedef int32_t(VARNEL_CALL* decode_line_fn)(int32_t, const char*, char*, const char*);

typedef void (*any_function)(void);

struct varnel_exports {
    encode_cnc_file_fn encode_cnc_file;
    decode_cnc_file_fn decode_cnc_file;
    writefile_fn writefile;
    get_version_fn get_version;
    decode_line_fn decode_line;
};

#ifdef _WIN32
static void* open_library(const char* path)
{
    return (void*)LoadLibraryA(path);
}

static any_function find_export(void* library, const char* name)
{
    return (any_function)GetProcAddress((HMODULE)library, name);
}
#else
static void* open_library(const char* path)
{
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

static any_function find_export(void* library, const char* name)
{
    /* POSIX hands out functions as object pointers; copying the bits is the portable cast. */
    void* symbol = dlsym(library, name);
    any_function function;
    memcpy(&function, &symbol, sizeof function);
    return function;
}
#endif

static const char program[] = "%\n"
                              "O2001 (HOST EXAMPLE)\n"
                              "N10 G21 G90 G54\n"
                              "N20 G00 X0 Y0\n"
                              "N30 M30\n"
                              "%\n";
static const char line[] = "N20 G01 X12.5 Y-3.0 F400.";

static int failures = 0;

static void check(int ok, const char* what)
{
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) {
        ++failures;
    }
}

static any_function resolve(void* library, const char* name)
{
    any_function function = find_export(library, name);
    if (function == NULL) {
        fprintf(stderr, "the library does not export %s\n", name);
        ++failures;
    }
    return function;
}

static int write_text(const char* path, const char* text)
{
    FILE* file = fopen(path, "wb");
    size_t size = strlen(text);
    int ok = file != NULL && fwrite(text, 1, size, file) == size;
    if (file != NULL && fclose(file) != 0) {
        ok = 0;
    }
    return ok;
}

/* Reads at most capacity bytes of a file; returns the count, or -1. */
static long read_bytes(const char* path, char* bytes, size_t capacity)
{
    FILE* file = fopen(path, "rb");
    size_t size;
    if (file == NULL) {
        return -1;
    }
    size = fread(bytes, 1, capacity, file);
    fclose(file);
    return (long)size;
}

static int32_t rounded_to_block(size_t size)
{
    return (int32_t)((size + 7) / 8 * 8);
}

int main(int argc, char** argv)
{
    const char* key = getenv("VARNELCRYPT_KEY");
    const char* library_path = argc > 1 ? argv[1] : LIBRARY_FILE_NAME;
    void* library;
    struct varnel_exports lib;
    char message[VARNEL_MESSAGE_SIZE];
    char window[32];
    char encrypted_line[64];
    char text[VARNEL_LINE_TEXT_SIZE];
    char version[VARNEL_VERSION_TEXT_SIZE];
    char second[8] = "XXXXXXX";
    int32_t result;
    long size;

    if (argc > 2 || key == NULL || key[0] == '\0' || strlen(key) > VARNEL_MAX_KEY_LENGTH) {
        fprintf(stderr, "usage: VARNELCRYPT_KEY=... host [LIBRARY] (a key of 1 to %d bytes)\n",
                VARNEL_MAX_KEY_LENGTH);
        return 2;
    }
    library = open_library(library_path);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s\n", library_path);
        return 1;
    }
    lib.encode_cnc_file = (encode_cnc_file_fn)resolve(library, "encode_cnc_file");
    lib.decode_cnc_file = (decode_cnc_file_fn)resolve(library, "decode_cnc_file");
    lib.writefile = (writefile_fn)resolve(library, "writefile");
    lib.get_version = (get_version_fn)resolve(library, "get_version");
    lib.decode_line = (decode_line_fn)resolve(library, "decode_line");
    if (failures > 0) {
        return 1;
    }

    if (!write_text("host_example.nc", program) || !write_text("host_line.nc", line)) {
        fprintf(stderr, "cannot write the work files in the current folder\n");
        return 1;
    }

    /* A result of 0 is a failure only with a message: empty the buffer before each call. */
    message[0] = '\0';
    result = lib.encode_cnc_file("host_example.nc", "host_example.enc", key, message);
    check(result == rounded_to_block(strlen(program)) && message[0] == '\0',
          "encode_cnc_file writes the program rounded up to whole blocks");

    message[0] = '\0';
    result = lib.decode_cnc_file(window, "host_example.enc", 2, 20, key, message);
    check(result == 20 && message[0] == '\0' && memcmp(window, program + 2, 20) == 0,
          "decode_cnc_file reads plaintext bytes 2 to 21, no terminator added");

    message[0] = '\0';
    result = lib.decode_cnc_file(window, "host_example.enc", 0, 8, "", message);
    check(result == VARNEL_FAILED && strcmp(message, "No key defined") == 0,
          "decode_cnc_file with an empty key: 0 and its message");

    message[0] = '\0';
    result = lib.encode_cnc_file("host_line.nc", "host_line.enc", key, message);
    size = read_bytes("host_line.enc", encrypted_line, sizeof encrypted_line);
    check(result > 0 && size == result, "encode_cnc_file encrypts one line");
    result = lib.decode_line((int32_t)size, encrypted_line, text, key);
    check(result == VARNEL_OK && strcmp(text, line) == 0,
          "decode_line gives the line back as text");
    result = lib.decode_line((int32_t)size, encrypted_line, text, "");
    check(result == VARNEL_NO_KEY, "decode_line with an empty key: -1, no message");

    /* One byte wide: a host that declares a wider result must look at the low byte alone. */
    memset(version, 0, sizeof version);
    check(lib.get_version(version) == VARNEL_OK && version[0] != '\0',
          "get_version reports a version");
    printf("     library version %s\n", version);

    result = lib.writefile("dump\n", 5, second, sizeof second);
    check(result == VARNEL_OK && memcmp(second, "ok2", 4) == 0,
          "writefile returns 1 and marks the second buffer (dump in " DUMP_FILE ")");

    printf("%s\n", failures == 0 ? "all exports behaved as documented"
                                 : "some exports did not behave as documented");
    return failures == 0 ? 0 : 1;
}
