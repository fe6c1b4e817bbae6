#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "testkit/bytes.h"
#include "testkit/files.h"
#include "testkit/library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace varnel_testkit;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Drive D of the test prefix is a folder of the build tree (cmake/run-under-wine.sh).
const fs::path dump_path = "D:\\writefile.txt";
// Where a file the dump must not reach lies; another folder would do as well.
const fs::path elsewhere = "D:\\writefile-elsewhere";
// A file of another user's, made by the test's fixture (api/another_users_file.sh): a Windows
// program cannot give a file away.
const fs::path another_users_file = "D:\\writefile-another-users.txt";
#else
const fs::path dump_path = "writefile.txt";
const fs::path elsewhere = "elsewhere";
#endif

bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

// Each test starts with no dump file. On Linux the dump lands in the current directory, so
// each test runs in a fresh temporary folder of its own.
class writefile : public testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        previous_directory_ = fs::current_path();
        char name[] = "/tmp/varnel_writefile_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        work_directory_ = name;
        fs::current_path(work_directory_);
#endif
        fresh_names();
    }

    // No dump file, and an empty folder elsewhere.
    static void fresh_names()
    {
        fs::remove_all(dump_path);
        fs::remove_all(elsewhere);
        fs::create_directory(elsewhere);
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dump_path, ignored);
        fs::remove_all(elsewhere, ignored);
#ifndef _WIN32
        fs::current_path(previous_directory_, ignored);
        fs::remove_all(work_directory_, ignored);
#endif
    }

    // The dump's bytes, or nothing when there is no such regular file.
    static std::optional<bytes> dump()
    {
        if (!fs::is_regular_file(dump_path)) {
            return std::nullopt;
        }
        std::ifstream file(dump_path, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    static int call(const unsigned char* first, std::uint32_t first_length, unsigned char* second,
                    std::uint32_t second_length)
    {
        return library().writefile(reinterpret_cast<const char*>(first), first_length,
                                   reinterpret_cast<char*>(second), second_length);
    }

private:
    fs::path previous_directory_;
    fs::path work_directory_;
};

const bytes marker = {'o', 'k', '2', 0};

TEST_F(writefile, writes_first_twice_then_second_in_text_mode_and_marks_second)
{
    struct row {
        const char* name;
        bytes first;
        std::uint32_t first_length;
        bytes second;
        std::uint32_t second_length;
        bytes expected_dump;
        bytes expected_second;
    };
    const row rows[] = {
        {"a line feed reaches the file as CR LF in both copies",
         {65, 10, 66},
         3,
         text("####"),
         0,
         {65, 13, 10, 66, 65, 13, 10, 66},
         marker},
        {"a CR already before a line feed gains a second one",
         {13, 10},
         2,
         text("####"),
         0,
         {13, 13, 10, 13, 13, 10},
         marker},
        {"zero bytes, lone CRs and bytes above 127 pass unchanged",
         {0, 13, 255, 'x'},
         4,
         text("####"),
         0,
         {0, 13, 255, 'x', 0, 13, 255, 'x'},
         marker},
        {"only first_length bytes of the first buffer", text("G01X"), 2, text("####"), 0,
         text("G0G0"), marker},
        {"second_length below 4: that many marker bytes reach the file, all 4 the buffer",
         {},
         0,
         text("WXYZQ"),
         2,
         text("ok"),
         {'o', 'k', '2', 0, 'Q'}},
        {"the second buffer past the marker as it was, line feeds translated",
         {},
         0,
         text("abcd\ne#"),
         6,
         {'o', 'k', '2', 0, 13, 10, 'e'},
         {'o', 'k', '2', 0, 10, 'e', '#'}},
        {"both buffers, in order",
         text("T1\n"),
         3,
         text("1234M6"),
         6,
         {'T', '1', 13, 10, 'T', '1', 13, 10, 'o', 'k', '2', 0, 'M', '6'},
         {'o', 'k', '2', 0, 'M', '6'}},
        {"both counts 0: the file exists and is empty", {}, 0, text("1234"), 0, {}, marker},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes second = r.second;
        EXPECT_EQ(call(r.first.data(), r.first_length, second.data(), r.second_length), 1);
        EXPECT_EQ(dump(), r.expected_dump);
        EXPECT_EQ(second, r.expected_second);
    }
}

TEST_F(writefile, one_buffer_as_both_shows_it_before_and_after_the_marker)
{
    bytes buffer = {'N', '1', '\n', 'G', '0', 'X', '5'};
    const auto n = static_cast<std::uint32_t>(buffer.size());
    EXPECT_EQ(call(buffer.data(), n, buffer.data(), n), 1);
    EXPECT_EQ(dump(), (bytes{'N', '1', 13,  10,  'G', '0', 'X', '5', 'o', 'k', '2',
                             0,   '0', 'X', '5', 'o', 'k', '2', 0,   '0', 'X', '5'}));
    EXPECT_EQ(buffer, (bytes{'o', 'k', '2', 0, '0', 'X', '5'}));
}

TEST_F(writefile, a_second_call_replaces_what_the_first_left)
{
    const bytes long_first(300, 'L');
    bytes second = text("####");
    ASSERT_EQ(call(long_first.data(), 300, second.data(), 4), 1);
    ASSERT_EQ(dump(), text(std::string(600, 'L') + std::string("ok2", 4)));
    const bytes short_first = text("Z");
    EXPECT_EQ(call(short_first.data(), 1, second.data(), 0), 1);
    EXPECT_EQ(dump(), text("ZZ"));
}

TEST_F(writefile, a_null_buffer_counts_as_empty)
{
    bytes second = text("abcd");
    EXPECT_EQ(call(nullptr, 5, second.data(), 4), 1);
    EXPECT_EQ(dump(), marker);
    EXPECT_EQ(second, marker);

    const bytes first = text("AB");
    EXPECT_EQ(call(first.data(), 2, nullptr, 3), 1);
    EXPECT_EQ(dump(), text("ABAB"));
}

TEST_F(writefile, a_dump_that_cannot_be_created_still_marks_and_returns_1)
{
    // A directory where the dump file belongs.
    ASSERT_TRUE(fs::create_directory(dump_path));
    const bytes first = text("G01 X1\n");
    bytes second = text("abcdef");
    EXPECT_EQ(call(first.data(), 7, second.data(), 6), 1);
    EXPECT_EQ(second, (bytes{'o', 'k', '2', 0, 'e', 'f'}));
    EXPECT_TRUE(fs::is_directory(dump_path));
    EXPECT_TRUE(fs::is_empty(dump_path));
}

// What a name planted at the dump path leads to: what it holds now, read after the call, and
// what it held before. Reading a FIFO opens its other end, which also frees a call waiting for
// a reader.
struct planted {
    std::optional<bytes> before;
    std::function<std::optional<bytes>()> held;
};

std::optional<bytes> file_bytes(const fs::path& path)
{
    if (!fs::exists(path)) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A file of the caller's that the dump must not reach: for root, a root-only file.
planted own_file_elsewhere(const std::function<bool(const fs::path&)>& plant)
{
    const fs::path victim = elsewhere / "root-only.nc";
    const bytes content = text("the caller's own\n");
    write_file(victim.string(), content);
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    if (!plant(victim)) {
        return {};
    }
    return {content, [victim] { return file_bytes(victim); }};
}

#ifndef _WIN32

// Reads until the end or, on a descriptor that does not block, until nothing more is there.
bytes read_all(int descriptor)
{
    bytes got;
    unsigned char chunk[4096];
    for (;;) {
        const ssize_t n = read(descriptor, chunk, sizeof chunk);
        if (n <= 0) {
            return got;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
}

struct descriptor_closer {
    void operator()(const int* descriptor) const
    {
        close(*descriptor);
        delete descriptor;
    }
};
using held_descriptor = std::shared_ptr<int>;

held_descriptor hold(int descriptor)
{
    return descriptor < 0 ? nullptr : held_descriptor(new int(descriptor), descriptor_closer());
}

#endif

struct planting {
    const char* name;
    // Puts the name in place; holds nothing when this system cannot make it.
    std::function<planted()> plant;
};

std::vector<planting> plantings()
{
    std::vector<planting> rows = {
        {"a hard link to a file of the caller's",
         [] {
             return own_file_elsewhere([](const fs::path& victim) {
                 std::error_code error;
                 fs::create_hard_link(victim, dump_path, error);
                 return !error;
             });
         }},
#ifdef _WIN32
        {"a symbolic link to a file of the caller's",
         [] {
             return own_file_elsewhere([](const fs::path& victim) {
                 // Wine reports success and makes no link; only a real link counts.
                 CreateSymbolicLinkA(dump_path.string().c_str(), victim.string().c_str(),
                                     SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
                 const DWORD attributes = GetFileAttributesA(dump_path.string().c_str());
                 return attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
             });
         }},
        {"a file of another user's",
         []() -> planted {
             if (!MoveFileExA(another_users_file.string().c_str(), dump_path.string().c_str(), 0)) {
                 return {};
             }
             return {file_bytes(dump_path), [] { return file_bytes(dump_path); }};
         }},
#else
        {"a symbolic link to a file of the caller's",
         [] {
             return own_file_elsewhere([](const fs::path& victim) {
                 return symlink(victim.c_str(), dump_path.c_str()) == 0;
             });
         }},
        {"a symbolic link to a name where no file is yet",
         []() -> planted {
             const fs::path target = elsewhere / "new.nc";
             EXPECT_EQ(symlink(target.c_str(), dump_path.c_str()), 0);
             return {std::nullopt, [target] { return file_bytes(target); }};
         }},
        {"a FIFO that no one reads",
         []() -> planted {
             EXPECT_EQ(mkfifo(dump_path.c_str(), 0600), 0);
             return {bytes(), [] {
                         const held_descriptor reader =
                             hold(open(dump_path.c_str(), O_RDONLY | O_NONBLOCK));
                         if (!reader) {
                             return std::optional<bytes>();
                         }
                         // Blocking from here: a writer waiting in its open writes and closes;
                         // with no writer the read ends at once.
                         fcntl(*reader, F_SETFL, 0);
                         return std::optional<bytes>(read_all(*reader));
                     }};
         }},
        {"a FIFO with a reader",
         []() -> planted {
             EXPECT_EQ(mkfifo(dump_path.c_str(), 0600), 0);
             const held_descriptor reader = hold(open(dump_path.c_str(), O_RDONLY | O_NONBLOCK));
             if (!reader) {
                 ADD_FAILURE() << "no reader for the FIFO";
                 return {};
             }
             return {bytes(), [reader] { return std::optional<bytes>(read_all(*reader)); }};
         }},
        {"a file of another user's",
         []() -> planted {
             const bytes content = text("another user's own\n");
             write_file(dump_path.string(), content);
             if (chown(dump_path.c_str(), 65534, 65534) != 0) {
                 return {}; // giving a file away takes root
             }
             return {content, [] { return file_bytes(dump_path); }};
         }},
#endif
    };
    return rows;
}

// How long the test waits for a call that should return at once; only reached on failure.
constexpr auto patience = std::chrono::seconds(10);

TEST_F(writefile, a_name_planted_at_the_dump_path_is_left_alone_and_the_call_still_marks)
{
    std::vector<std::string> not_planted;
    for (const planting& row : plantings()) {
        SCOPED_TRACE(row.name);
        fresh_names();
        const planted name = row.plant();
        if (!name.held) {
            not_planted.push_back(row.name);
            continue;
        }
        const fs::file_type type = fs::symlink_status(dump_path).type();
        ASSERT_NE(type, fs::file_type::not_found) << "nothing was planted";
        const bytes first = text("G01 X1\n");
        auto call_ends = std::async(std::launch::async, [&first] {
            bytes second = text("abcdef");
            const int result = call(first.data(), 7, second.data(), 6);
            return result == 1 && second == bytes{'o', 'k', '2', 0, 'e', 'f'};
        });
        const bool returned = call_ends.wait_for(patience) == std::future_status::ready;
        EXPECT_TRUE(returned) << "writefile waited for the planted name";
        EXPECT_EQ(name.held(), name.before);
        EXPECT_TRUE(call_ends.get()) << "result or marker";
        EXPECT_EQ(fs::symlink_status(dump_path).type(), type);
    }
    for (const std::string& name : not_planted) {
        std::printf("writefile: not made on this system, so not tried: %s\n", name.c_str());
    }
}

#ifndef _WIN32
TEST_F(writefile, a_new_dump_is_readable_and_writable_by_its_owner_only_whatever_the_umask)
{
    const mode_t previous = umask(0);
    bytes second = text("####");
    const int result = call(nullptr, 0, second.data(), 4);
    umask(previous);
    EXPECT_EQ(result, 1);
    struct stat state;
    ASSERT_EQ(stat(dump_path.c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 07777, 0600u);
    EXPECT_EQ(dump(), marker);
}
#endif

} // namespace
