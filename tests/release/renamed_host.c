/*
 * A host that ships the DLL under another name, with no file named VarnelEncrypt.dll where the
 * system looks: the library works, but get_version, which reads the version of the file of
 * that name, returns 0 and leaves its buffer alone. Built like msvc_host.c; runs in a folder
 * holding VarnelEncrypt_renamed.dll and the sample files.
 */
#include "VarnelEncrypt.h"

#include "msvc_runtime.c"

static char plain[64], fixture[64], text[VARNEL_LINE_TEXT_SIZE];

void __stdcall host_entry(void)
{
    char version[VARNEL_VERSION_TEXT_SIZE] = "untouched";
    handle dll = LoadLibraryA("VarnelEncrypt_renamed.dll");
    varnel_get_version_fn version_of = (varnel_get_version_fn)GetProcAddress(dll, "get_version");
    varnel_decode_line_fn decode = (varnel_decode_line_fn)GetProcAddress(dll, "decode_line");
    int passed = dll != 0 && version_of != 0 && decode != 0 &&
                 read_whole("VarnelEncrypt.dll", text, 8) == -1 &&
                 read_whole("sample_program.nc", plain, sizeof plain) == sizeof plain &&
                 read_whole("sample_program.enc", fixture, sizeof fixture) == sizeof fixture;
    int i;

    passed = passed && decode(8, fixture, text, "fixture key 1") == VARNEL_OK;
    for (i = 0; passed && i < 8; ++i) {
        passed = text[i] == plain[i];
    }
    if (!passed) {
        say("FAILED: the renamed library does not work\n");
    } else if (version_of(version) != VARNEL_FAILED || version[0] != 'u') {
        say("FAILED: get_version of a renamed DLL did not return 0 with its buffer untouched\n");
        passed = 0;
    }
    say(passed ? "release host: all checks passed\n" : "release host: checks failed\n");
    ExitProcess(passed ? 0 : 1);
}
