#include "library.h"

#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace varnelcrypt {

namespace {

#ifdef _WIN32
using module_handle = HMODULE;

module_handle open_module(const std::string& path, std::string& error)
{
    module_handle module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error = platform::last_error_text();
    }
    return module;
}

void* find_export(module_handle module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}
#else
using module_handle = void*;

module_handle open_module(const std::string& path, std::string& error)
{
    module_handle module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "unknown reason";
    }
    return module;
}

void* find_export(module_handle module, const char* name)
{
    return dlsym(module, name);
}
#endif

template <typename Function> void bind(module_handle module, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(find_export(module, name)); // how a host binds
}

} // namespace

bool load_library(library& exports, std::string& error)
{
    const std::string beside = platform::executable_folder() + VARNEL_LIBRARY_FILE_NAME;
    std::string beside_error;
    module_handle module = nullptr;
    if (platform::file_exists(beside)) {
        module = open_module(beside, beside_error);
        exports.path = beside;
    }
    if (module == nullptr) {
        std::string search_error;
        module = open_module(VARNEL_LIBRARY_FILE_NAME, search_error);
        exports.path = VARNEL_LIBRARY_FILE_NAME;
        if (module == nullptr) {
            error =
                "cannot load the library " +
                (beside_error.empty() ? std::string(VARNEL_LIBRARY_FILE_NAME) + ": " + search_error
                                      : beside + ": " + beside_error);
            return false;
        }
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
    return "the library " + exports.path + " does not export " + name;
}

} // namespace varnelcrypt
