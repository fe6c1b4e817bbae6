#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "testkit/bytes.h"
#include "testkit/library.h"

using namespace varnel_testkit;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Drive D of the test prefix is a folder of the build tree (cmake/run-under-wine.sh).
const fs::path dump_path = "D:\\writefile.txt";
#else
const fs::path dump_path = "writefile.txt";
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
        fs::remove_all(dump_path);
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dump_path, ignored);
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

} // namespace
