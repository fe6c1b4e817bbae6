#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace varnel_test {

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
    const std::string path = beside_executable(library_file_name());
    module_handle module = open_library(path);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load the library %s\n", path.c_str());
        std::exit(2);
    }
    library_exports exports{};
    resolve(module, "encode_cnc_file", exports.encode_cnc_file);
    resolve(module, "decode_cnc_file", exports.decode_cnc_file);
    resolve(module, "decode_line", exports.decode_line);
    resolve(module, "writefile", exports.writefile);
    resolve(module, "get_version", exports.get_version);
    return exports;
}

} // namespace

const library_exports& library()
{
    static const library_exports exports = load();
    return exports;
}

const char* library_file_name()
{
    return VARNEL_LIBRARY_FILE_NAME;
}

std::string beside_executable(const std::string& name)
{
    std::string self(4096, '\0');
#ifdef _WIN32
    const DWORD size = GetModuleFileNameA(nullptr, &self[0], static_cast<DWORD>(self.size()));
    self.resize(size);
    const std::size_t slash = self.find_last_of("\\/");
#else
    const ssize_t size = readlink("/proc/self/exe", &self[0], self.size());
    self.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    const std::size_t slash = self.find_last_of('/');
#endif
    if (slash == std::string::npos) {
        throw std::runtime_error("cannot tell where the test program lies");
    }
    return self.substr(0, slash + 1) + name;
}

bytes from_hex(const std::string& hex)
{
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bytes swap_halves(bytes block)
{
    for (std::size_t i = 0; i + 4 <= block.size(); i += 4) {
        std::swap(block[i], block[i + 3]);
        std::swap(block[i + 1], block[i + 2]);
    }
    return block;
}

bytes random_bytes(std::size_t count, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    bytes out(count);
    for (auto& b : out) {
        b = static_cast<unsigned char>(generator());
    }
    return out;
}

} // namespace varnel_test

#include <fstream>
#include <sstream>

namespace varnel_test {

std::vector<known_answer> load_known_answers(const std::string& file_name)
{
    std::ifstream file(beside_executable(file_name));
    if (!file) {
        throw std::runtime_error("cannot open " + file_name);
    }
    std::vector<known_answer> answers;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string key, plaintext, ciphertext;
        fields >> key >> plaintext >> ciphertext;
        answers.push_back({from_hex(key), from_hex(plaintext), from_hex(ciphertext)});
    }
    return answers;
}

} // namespace varnel_test

#include <filesystem>

namespace varnel_test {

scratch_folder::scratch_folder()
{
    static int made = 0;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        path_ = base / ("varnel-test-" + std::to_string(std::random_device{}()) + "-" +
                        std::to_string(++made));
        if (std::filesystem::create_directory(path_)) {
            break;
        }
    }
}

scratch_folder::~scratch_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string scratch_folder::file(const std::string& name) const
{
    return (path_ / name).string();
}

void write_file(const std::string& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long open_handle_count()
{
#ifdef _WIN32
    // Wine's GetProcessHandleCount answers 0, and reading its system handle table crashes its
    // server ([handle-count] in cmake/wine.cmake). Wine gives a new handle the lowest free slot
    // (values 4, 8, ...), so probing each slot up to a long run of free ones finds every handle
    // a call can have left open.
    DWORD reported = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &reported) && reported > 0) {
        return static_cast<long>(reported);
    }
    constexpr int free_run = 1024;
    long count = 0;
    int free_since = 0;
    for (std::uintptr_t value = 4; free_since < free_run; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            free_since = 0;
        } else {
            ++free_since;
        }
    }
    // A running process holds some handles: none found means the probe does not work here.
    if (count == 0) {
        throw std::runtime_error("no handle of this process found: handles cannot be counted");
    }
    return count;
#else
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
#endif
}

} // namespace varnel_test
