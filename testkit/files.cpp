#include "testkit/files.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace varnel_testkit {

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
        throw std::runtime_error("cannot tell where the running program lies");
    }
    return self.substr(0, slash + 1) + name;
}

scratch_folder::scratch_folder(const std::filesystem::path& parent)
{
    static std::atomic<int> made{0};
    for (;;) {
        path_ = parent / ("varnel-test-" + std::to_string(std::random_device{}()) + "-" +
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
    out.close();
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

} // namespace varnel_testkit
