/*
 * A Windows wheel's DLL where pip installs it and loaded as the binding's ctypes loads it: by
 * its full path from the package's folder (site-packages\varnelencrypt), with the search of
 * that folder and the system's, from a program in another folder ("python") and a working
 * folder that hold no VarnelEncrypt.dll. The exports are bound by name, as ctypes binds them;
 * get_version must still find the file it reads, the module loaded under its own name. Built
 * like msvc_host.c; runs in a folder holding site-packages\ and the sample files.
 */
#include "VarnelEncrypt.h"

#include "msvc_runtime.c"

KERNEL32 handle __stdcall LoadLibraryExA(const char* name, handle file, unsigned long flags);
KERNEL32 unsigned long __stdcall GetFullPathNameA(const char* name, unsigned long room, char* path,
                                                  char** file_part);

/* What ctypes gives LoadLibraryExW for a path: LOAD_LIBRARY_SEARCH_DEFAULT_DIRS and
   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR. */
#define CTYPES_SEARCH 0x1100ul

static varnel_encode_cnc_file_fn loaded_encode_cnc_file;
static varnel_decode_cnc_file_fn loaded_decode_cnc_file;
static varnel_get_version_fn loaded_get_version;
static varnel_decode_line_fn loaded_decode_line;
#define encode_cnc_file loaded_encode_cnc_file
#define decode_cnc_file loaded_decode_cnc_file
#define get_version loaded_get_version
#define decode_line loaded_decode_line

#include "host_checks.c"

void __stdcall host_entry(void)
{
    static char path[1024];
    handle dll = 0;

    if (GetFullPathNameA("site-packages\\varnelencrypt\\VarnelEncrypt.dll", sizeof path, path, 0) !=
        0) {
        dll = LoadLibraryExA(path, 0, CTYPES_SEARCH);
    }
    check(dll != 0, "LoadLibraryEx of the package's DLL by its full path");
    check(read_whole("VarnelEncrypt.dll", text, 8) == -1,
          "no VarnelEncrypt.dll in the working folder");
    if (dll != 0) {
        loaded_encode_cnc_file = (varnel_encode_cnc_file_fn)GetProcAddress(dll, "encode_cnc_file");
        loaded_decode_cnc_file = (varnel_decode_cnc_file_fn)GetProcAddress(dll, "decode_cnc_file");
        loaded_get_version = (varnel_get_version_fn)GetProcAddress(dll, "get_version");
        loaded_decode_line = (varnel_decode_line_fn)GetProcAddress(dll, "decode_line");
        check(loaded_encode_cnc_file != 0 && loaded_decode_cnc_file != 0 &&
                  loaded_get_version != 0 && loaded_decode_line != 0,
              "the exports bound by name");
    }
    if (failures == 0) {
        run_checks();
    }
    say(failures == 0 ? "release host: all checks passed\n" : "release host: checks failed\n");
    ExitProcess(failures == 0 ? 0 : 1);
}
