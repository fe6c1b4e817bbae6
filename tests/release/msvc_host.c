/*
 * A host as a Visual Studio developer writes it: the release's header, linked by Microsoft's
 * kind of linker against the release's VarnelEncrypt.lib. No C runtime: the entry point of its
 * own reaches Windows through kernel32 alone, so that nothing but the DLL under test is needed.
 * Runs in a folder holding VarnelEncrypt.dll, sample_program.nc and sample_program.enc.
 */
#include "VarnelEncrypt.h"

#include "msvc_runtime.c"

#include "host_checks.c"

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
