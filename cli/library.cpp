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

std::wstring wide(const std::string& text)
{
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
    return result;
}

std::string narrow(const wchar_t* text, int size)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, size, &result[0], length, nullptr, nullptr);
    return result;
}

module_handle open_module(const std::string& path, std::string& error)
{
    // The wide form: the program's own folder may have a name the ANSI code page cannot spell.
    module_handle module = LoadLibraryW(wide(path).c_str());
    if (module == nullptr) {
        error = platform::last_error_text();
    }
    return module;
}

void* find_export(module_handle module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

std::string module_file(module_handle module, void*)
{
    wchar_t path[32768];
    const DWORD size = GetModuleFileNameW(module, path, sizeof path / sizeof path[0]);
    return size > 0 && size < sizeof path / sizeof path[0] ? narrow(path, static_cast<int>(size))
                                                           : std::string();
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

std::string module_file(module_handle, void* symbol)
{
    Dl_info info;
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return info.dli_fname;
}
#endif

template <typename Function> void bind(module_handle module, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(find_export(module, name)); // how a host binds
}

} // namespace

bool load_library(library& exports, std::string& error)
{
    // Beside the program (the build tree, Windows), else where cmake --install puts it
    // relative to the program, else through the system's search.
    std::string beside = platform::executable_folder() + VARNEL_LIBRARY_FILE_NAME;
    platform::file_state state;
#ifdef VARNEL_INSTALLED_LIBRARY_FOLDER
    if (!platform::state_of(beside, state)) {
        beside = platform::executable_folder() + VARNEL_INSTALLED_LIBRARY_FOLDER +
                 VARNEL_LIBRARY_FILE_NAME;
    }
#endif
    std::string beside_error;
    module_handle module = nullptr;
    if (platform::state_of(beside, state)) {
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
    exports.loaded_from = module_file(module, reinterpret_cast<void*>(exports.get_version));
    if (exports.loaded_from.empty()) {
        exports.loaded_from = exports.path;
    }
    return true;
}

std::string missing_export(const library& exports, const char* name)
{
    return "the library " + exports.path + " does not export " + name;
}

} // namespace varnelcrypt
