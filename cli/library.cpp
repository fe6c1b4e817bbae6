#include "library.h"

#include "safe_place.h"
#include "text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace varnelcrypt {

namespace {

void* find_export(void* module, const char* name)
{
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

template <typename Function> void bind(void* module, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(find_export(module, name)); // how a host binds
}

} // namespace

bool load_library(library& exports, std::string& error)
{
    void* module = nullptr;
    std::string reason;
    if (!safe_place::load_library(exports.path, module, reason)) {
        error = "cannot load the library " + reason;
        return false;
    }
    // Never unloaded: the process ends soon, and the exports stay valid until then.
    bind(module, "encode_cnc_file", exports.encode_cnc_file);
    bind(module, "decode_cnc_file", exports.decode_cnc_file);
    bind(module, "writefile", exports.writefile);
    bind(module, "get_version", exports.get_version);
    bind(module, "decode_line", exports.decode_line);
    return true;
}

std::string missing_export(const library& exports, const char* name)
{
    return "the library " + text::quoted(exports.path) + " does not export " + name;
}

} // namespace varnelcrypt
