#include <cstdio>

#include "VarnelEncrypt.h"
#include "api/library_version.h"

#ifdef _WIN32
#include <windows.h>

#include <memory>
#include <new>
#endif

namespace {

void put_version_text(char* version_text, unsigned major, unsigned minor, unsigned build,
                      unsigned patch)
{
    std::snprintf(version_text, VARNEL_VERSION_TEXT_SIZE, "%u.%u.%u.%u", major, minor, build,
                  patch);
}

} // namespace

extern "C" unsigned char VARNEL_CALL get_version(char* version_text)
{
    if (version_text == nullptr) {
        return 0;
    }
#ifdef _WIN32
    // The bare name: the system's library search decides which file answers, by design.
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(VARNEL_DLL_FILE_NAME, &handle);
    if (size == 0) {
        return 0;
    }
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
    if (!block || !GetFileVersionInfoA(VARNEL_DLL_FILE_NAME, handle, size, block.get())) {
        return 0;
    }
    void* root = nullptr;
    UINT root_length = 0;
    if (!VerQueryValueA(block.get(), "\\", &root, &root_length) || root_length == 0) {
        return 0;
    }
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(root);
    if (fixed->dwSignature != VS_FFI_SIGNATURE) {
        return 0;
    }
    put_version_text(version_text, HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                     HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
#else
    // No version resource here: the library answers with its own numbers.
    put_version_text(version_text, VARNEL_FILE_VERSION);
#endif
    return 1;
}
