#include "bench_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_data.h"
#include "testkit/files.h"
#include "testkit/oracle.h"

namespace varnel_bench {

namespace {

std::filesystem::path parent_folder()
{
    const char* parent = std::getenv("VARNEL_BENCH_DIR");
    return parent != nullptr ? std::filesystem::path(parent)
                             : std::filesystem::temp_directory_path();
}

struct made_files {
    varnel_testkit::scratch_folder folder{parent_folder()};
    bench_files names{folder.file("program.nc"), folder.file("program.enc"),
                      folder.file("out.enc")};

    made_files()
    {
        const auto data = filler(file_bytes);
        varnel_testkit::write_file(names.plain, data);
        varnel_testkit::write_file(names.encrypted,
                                   varnel_testkit::engine_encrypt(first_key, data));
    }
};

} // namespace

const bench_files& files()
{
    static const made_files made;
    return made.names;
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
