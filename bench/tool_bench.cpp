// What the operator's tool pays for trusting no name: its output made durable before it
// replaces the old one, and a path walked one name at a time from held folders, each beside the
// plain system calls that do the same work without those guarantees.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "safe_place.h"
#include "testkit/files.h"

namespace {

using namespace varnelcrypt;

// One folder for the run, under the temporary folder (VARNEL_BENCH_DIR names another parent),
// as deep as an operator's drop folder.
const std::string& folder()
{
    static varnel_testkit::scratch_folder scratch(std::getenv("VARNEL_BENCH_DIR") != nullptr
                                                      ? std::getenv("VARNEL_BENCH_DIR")
                                                      : std::filesystem::temp_directory_path());
    static const std::string deep = [] {
        std::string path = scratch.path().string();
        for (const char* name : {"srv", "dnc", "incoming", "machine-7"}) {
            path += std::string("/") + name;
            mkdir(path.c_str(), 0755);
        }
        return path;
    }();
    return deep;
}

const std::vector<char>& contents(std::size_t size)
{
    static std::vector<char> bytes;
    if (bytes.size() != size) {
        bytes.assign(size, 'G');
    }
    return bytes;
}

// The tool's way: unnamed in the held folder, flushed, named, renamed, checked, the folder
// flushed.
void durable_replace(benchmark::State& state)
{
    const std::string out = folder() + "/durable.nc";
    const auto& bytes = contents(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        safe_place::target_info target;
        safe_place::temporary_file written;
        std::string error;
        if (!safe_place::inspect_target(out, target, error) ||
            !written.create_beside(target, false, error) ||
            !written.contents().write_all(bytes.data(), bytes.size()) ||
            !written.commit(0600, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// What a tool that trusts its folder does: a named temporary, written and renamed, left to the
// page cache; with_flush adds the two flushes alone, to tell their cost from the rest.
template <bool with_flush> void plain_replace(benchmark::State& state)
{
    const std::string out = folder() + "/plain.nc";
    const std::string temporary = out + ".tmp";
    const auto& bytes = contents(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool done =
            fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (with_flush) {
            done = done && fsync(fd) == 0;
        }
        done = done && close(fd) == 0 && rename(temporary.c_str(), out.c_str()) == 0;
        if (with_flush) {
            const int dir = open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            done = done && dir >= 0 && fsync(dir) == 0 && close(dir) == 0;
        }
        if (!done) {
            state.SkipWithError("the plain replacement failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// IN opened through the walk, against one open() of the same path.
void walked_open(benchmark::State& state)
{
    const std::string in = folder() + "/in.nc";
    varnel_testkit::write_file(in, varnel_testkit::bytes(1024, 'G'));
    for (auto _ : state) {
        platform::file opened;
        std::shared_ptr<const safe_place::held_place> place;
        std::string error;
        if (!safe_place::open_input(in, opened, place, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
}

void plain_open(benchmark::State& state)
{
    const std::string in = folder() + "/in.nc";
    varnel_testkit::write_file(in, varnel_testkit::bytes(1024, 'G'));
    for (auto _ : state) {
        const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || close(fd) != 0) {
            state.SkipWithError("open failed");
            return;
        }
    }
}

} // namespace

BENCHMARK(durable_replace)->Arg(1 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(plain_replace, true)->Arg(1 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(plain_replace, false)
    ->Arg(1 << 10)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(walked_open)->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_open)->Unit(benchmark::kMicrosecond);
