#include "testkit/library.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testkit/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace varnel_testkit {

namespace {

#ifdef _WIN32
void* load(const std::string& path)
{
    return LoadLibraryA(path.c_str());
}
void* find_symbol(void* module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void unload(void* module)
{
    FreeLibrary(static_cast<HMODULE>(module));
}
#else
void* load(const std::string& path)
{
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* find_symbol(void* module, const char* name)
{
    return dlsym(module, name);
}
void unload(void* module)
{
    dlclose(module);
}
#endif

template <typename Function>
void bind(void* module, const char* name, Function& function, std::vector<std::string>& missing)
{
    void* symbol = find_symbol(module, name);
    if (symbol == nullptr) {
        missing.emplace_back(name);
    }
    function = reinterpret_cast<Function>(symbol); // NOLINT: how a host binds an export
}

} // namespace

const char* library_file_name()
{
    return VARNEL_LIBRARY_FILE_NAME;
}

loaded_library::loaded_library(const std::string& path) : module_(load(path))
{
    if (module_ == nullptr) {
        return;
    }
    bind(module_, "encode_cnc_file", exports_.encode_cnc_file, missing_);
    bind(module_, "decode_cnc_file", exports_.decode_cnc_file, missing_);
    bind(module_, "writefile", exports_.writefile, missing_);
    bind(module_, "get_version", exports_.get_version, missing_);
    bind(module_, "decode_line", exports_.decode_line, missing_);
}

loaded_library::~loaded_library()
{
    if (module_ != nullptr) {
        unload(module_);
    }
}

bool library_is_loaded(const std::string& path)
{
#ifdef _WIN32
    return GetModuleHandleA(std::filesystem::path(path).filename().string().c_str()) != nullptr;
#else
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module != nullptr) {
        dlclose(module);
    }
    return module != nullptr;
#endif
}

const library_exports& library()
{
    // Never destroyed, so that nothing unloads it while the program ends.
    static const loaded_library* const kept = [] {
        const std::string path = beside_executable(library_file_name());
        const auto* lib = new loaded_library(path);
        if (!lib->loaded()) {
            std::fprintf(stderr, "cannot load the library %s\n", path.c_str());
            std::exit(2);
        }
        for (const std::string& name : lib->missing()) {
            std::fprintf(stderr, "the library does not export %s\n", name.c_str());
        }
        if (!lib->missing().empty()) {
            std::exit(2);
        }
        return lib;
    }();
    return kept->exports();
}

} // namespace varnel_testkit
