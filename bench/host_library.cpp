#include "host_library.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace varnel_bench {

namespace {

#ifdef _WIN32
using module_handle = HMODULE;
module_handle open_library(const std::string& path)
{
    return LoadLibraryA(path.c_str());
}
void* find_symbol(module_handle module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}
std::string program_path()
{
    std::string self(4096, '\0');
    self.resize(GetModuleFileNameA(nullptr, &self[0], static_cast<DWORD>(self.size())));
    return self;
}
#else
using module_handle = void*;
module_handle open_library(const std::string& path)
{
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* find_symbol(module_handle module, const char* name)
{
    return dlsym(module, name);
}
std::string program_path()
{
    std::string self(4096, '\0');
    const ssize_t size = readlink("/proc/self/exe", &self[0], self.size());
    self.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return self;
}
#endif

template <typename Function>
void resolve(module_handle module, const char* name, Function& function)
{
    void* symbol = find_symbol(module, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "the library does not export %s\n", name);
        std::exit(2);
    }
    function = reinterpret_cast<Function>(symbol); // NOLINT: how a host binds an export
}

library_exports load()
{
    const std::string self = program_path();
    const std::string path =
        self.substr(0, self.find_last_of("\\/") + 1) + VARNEL_LIBRARY_FILE_NAME;
    module_handle module = open_library(path);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load the library %s\n", path.c_str());
        std::exit(2);
    }
    library_exports exports{};
    resolve(module, "encode_cnc_file", exports.encode_cnc_file);
    resolve(module, "decode_cnc_file", exports.decode_cnc_file);
    resolve(module, "decode_line", exports.decode_line);
    return exports;
}

} // namespace

const library_exports& library()
{
    static const library_exports exports = load();
    return exports;
}

} // namespace varnel_bench
