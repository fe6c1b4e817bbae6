#include "bench_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench_data.h"

namespace varnel_bench {

namespace {

void write_all(const std::string& path, const std::vector<unsigned char>& content)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(2);
    }
}

struct scratch {
    std::filesystem::path folder;
    bench_files names;

    scratch()
    {
        const char* parent = std::getenv("VARNEL_BENCH_DIR");
        const std::filesystem::path base = parent != nullptr
                                               ? std::filesystem::path(parent)
                                               : std::filesystem::temp_directory_path();
        do {
            folder = base / ("varnel-bench-" + std::to_string(std::random_device{}()));
        } while (!std::filesystem::create_directory(folder));
        names = {(folder / "program.nc").string(), (folder / "program.enc").string(),
                 (folder / "out.enc").string()};
        auto data = filler(file_bytes);
        write_all(names.plain, data);
        varnel::blowfish_cipher cipher;
        cipher.set_key(key_bytes(first_key), key_length(first_key));
        cipher.encrypt_buffer(data.data(), data.data(), file_bytes);
        write_all(names.encrypted, data);
    }
    ~scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
};

} // namespace

const bench_files& files()
{
    static const scratch made;
    return made.names;
}

std::string read_all(const std::string& path)
{
    std::string content;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return content;
    }
    char part[65536];
    std::size_t n;
    while ((n = std::fread(part, 1, sizeof part, f)) > 0) {
        content.append(part, n);
    }
    std::fclose(f);
    return content;
}

std::size_t open_read_close(const char* path, std::int32_t offset, std::int32_t length,
                            unsigned char* buffer)
{
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return 0;
    }
    const auto at = static_cast<std::uint32_t>(offset);
    const std::uint32_t skip = at % varnel::block_size;
    const std::uint32_t covering =
        varnel::round_up_to_block(skip + static_cast<std::uint32_t>(length));
    std::size_t n = 0;
    if (std::fseek(f, static_cast<long>(at - skip), SEEK_SET) == 0) {
        n = std::fread(buffer, 1, covering, f);
    }
    std::fclose(f);
    return n;
}

} // namespace varnel_bench
