#include "bench_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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

struct made_thread_files {
    varnel_testkit::scratch_folder folder{parent_folder()};
    std::vector<bench_files> names;

    made_thread_files()
    {
        const int count = scaling_thread_counts().back();
        for (int t = 0; t < count; ++t) {
            const std::string n = std::to_string(t);
            names.push_back({folder.file("program" + n + ".nc"),
                             folder.file("program" + n + ".enc"), folder.file("out" + n + ".enc")});
            // Each its own bytes, as different programs have.
            auto data = filler(thread_file_bytes + static_cast<std::size_t>(t));
            data.erase(data.begin(), data.begin() + t);
            varnel_testkit::write_file(names.back().plain, data);
            varnel_testkit::write_file(names.back().encrypted,
                                       varnel_testkit::engine_encrypt(first_key, data));
        }
    }
};

} // namespace

const bench_files& files()
{
    static const made_files made;
    return made.names;
}

const std::vector<int>& scaling_thread_counts()
{
    static const std::vector<int> counts = [] {
        const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        std::vector<int> c;
        for (int n : {1, 2, 4, 8}) {
            if (n < cores) {
                c.push_back(n);
            }
        }
        c.push_back(cores);
        return c;
    }();
    return counts;
}

const bench_files& files_of_thread(int index)
{
    static const made_thread_files made;
    return made.names[static_cast<std::size_t>(index)];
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
