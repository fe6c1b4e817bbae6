#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cipher/blowfish_cipher.h"
#include "file/encrypt_stream.h"
#include "handle_check.h"
#include "testkit/files.h"
#include "testkit/guarded.h"
#include "testkit/library.h"
#include "testkit/oracle.h"

using namespace varnel_testkit;
namespace fs = std::filesystem;

namespace {

const char* const key = "Lathe-3 / 2026";

bytes padded(bytes plaintext)
{
    plaintext.resize(varnel::round_up_to_block(static_cast<std::uint32_t>(plaintext.size())), 0);
    return plaintext;
}

bytes encrypted_in_one_piece(const bytes& plaintext, const std::string& with_key = key)
{
    return engine_encrypt(with_key, plaintext);
}

class file_exports : public handle_check {
protected:
    int encode(const std::string& in, const std::string& out, caller_message& message,
               const char* with_key = key)
    {
        return library().encode_cnc_file(in.c_str(), out.c_str(), with_key, message.data());
    }

    int decode(bytes& buffer, const std::string& path, std::int32_t offset, std::int32_t length,
               caller_message& message, const char* with_key = key)
    {
        return library().decode_cnc_file(reinterpret_cast<char*>(buffer.data()), path.c_str(),
                                         offset, length, with_key, message.data());
    }

    scratch_folder folder_;
};

TEST_F(file_exports, round_trips_every_size_through_the_exports)
{
    const std::string plain = folder_.file("program.nc");
    const std::string encrypted = folder_.file("program.enc");
    // Sizes around a block and around the export's read chunks as well.
    constexpr std::size_t chunk = varnel::chunk_size;
    const std::size_t sizes[] = {0,   1,    7,         8,     9,         255,           256,
                                 257, 4097, chunk - 1, chunk, chunk + 1, 2 * chunk + 7, 3u << 20};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const bytes plaintext = random_bytes(size, static_cast<std::uint32_t>(size));
        write_file(plain, plaintext);
        caller_message message;
        const auto total = static_cast<int>(padded(plaintext).size());
        ASSERT_EQ(encode(plain, encrypted, message), total);
        EXPECT_TRUE(message.untouched());
        EXPECT_EQ(read_file(encrypted), encrypted_in_one_piece(plaintext));

        bytes buffer(size + 16, 0xCD);
        EXPECT_EQ(decode(buffer, encrypted, 0, static_cast<std::int32_t>(buffer.size()), message),
                  total);
        EXPECT_TRUE(message.untouched());
        EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + total), padded(plaintext));
        EXPECT_TRUE(std::all_of(buffer.begin() + total, buffer.end(),
                                [](unsigned char b) { return b == 0xCD; }));
    }
}

TEST_F(file_exports, windows_at_every_offset_equal_the_sliced_plaintext)
{
    const bytes plaintext = random_bytes(61, 61);
    const bytes all = padded(plaintext); // what decrypting the whole file gives
    const std::string encrypted = folder_.file("small.enc");
    write_file(encrypted, encrypted_in_one_piece(plaintext));
    for (std::int32_t offset = 0; offset <= 72; ++offset) {
        for (std::int32_t length = 0; length <= 72; ++length) {
            SCOPED_TRACE(::testing::Message() << "offset " << offset << " length " << length);
            const std::size_t from = std::min<std::size_t>(offset, all.size());
            const std::size_t to = std::min<std::size_t>(from + length, all.size());
            bytes buffer(80, 0xCD);
            caller_message message;
            ASSERT_EQ(decode(buffer, encrypted, offset, length, message),
                      static_cast<int>(to - from));
            EXPECT_TRUE(message.untouched());
            EXPECT_TRUE(std::equal(all.begin() + from, all.begin() + to, buffer.begin()));
            // No terminator or anything else behind the returned bytes.
            EXPECT_TRUE(std::all_of(buffer.begin() + (to - from), buffer.end(),
                                    [](unsigned char b) { return b == 0xCD; }));
        }
    }
}

TEST_F(file_exports, windows_wider_than_one_read_are_served_whole)
{
    const bytes plaintext = random_bytes(5000, 5);
    const std::string encrypted = folder_.file("wide.enc");
    write_file(encrypted, encrypted_in_one_piece(plaintext));
    struct row {
        std::int32_t offset, length;
    };
    for (const row r : {row{0, 1024}, row{1, 1023}, row{1, 1024}, row{5, 3000}, row{1020, 2000},
                        row{4990, 3000}, row{0, 6000}, row{0, 0x7FFFFFFF}}) {
        SCOPED_TRACE(::testing::Message() << "offset " << r.offset << " length " << r.length);
        const std::size_t from = static_cast<std::size_t>(r.offset);
        const std::size_t to =
            std::min<std::size_t>(from + static_cast<std::size_t>(r.length), 5000);
        bytes buffer(to - from + 8, 0xCD);
        caller_message message;
        ASSERT_EQ(decode(buffer, encrypted, r.offset, r.length, message),
                  static_cast<int>(to - from));
        EXPECT_TRUE(
            std::equal(plaintext.begin() + r.offset, plaintext.begin() + to, buffer.begin()));
    }
}

TEST_F(file_exports, decode_failures_give_their_result_and_message)
{
    const std::string encrypted = folder_.file("lines.enc");
    write_file(encrypted, encrypted_in_one_piece(random_bytes(100, 1)));
    const std::string long_key(57, 'k');
    struct row {
        const char* name;
        const char* with_key;
        std::int32_t offset, length;
        bool missing_file;
        int expected;
        const char* message;
    };
    const row rows[] = {
        {"empty key before a negative offset", "", -1, 4, false, 0, "No key defined"},
        {"null key", nullptr, 0, 4, false, 0, "No key defined"},
        {"57-byte key", long_key.c_str(), 0, 4, false, 0, "Key is longer than 56 characters"},
        {"negative offset before a negative length", key, -1, -1, false, -3,
         "File offset was negative"},
        {"negative length", key, 0, -1, false, -2, "File length was negative"},
        {"missing file", key, 0, 4, true, 0, "Could not open input file"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes buffer(16, 0xCD);
        caller_message message;
        EXPECT_EQ(decode(buffer, r.missing_file ? folder_.file("absent.enc") : encrypted, r.offset,
                         r.length, message, r.with_key),
                  r.expected);
        EXPECT_EQ(message.text(), r.message);
        EXPECT_EQ(buffer, bytes(16, 0xCD));
    }
}

struct encode_case {
    const char* name;
    // Prepares the folder and returns {input path, output path}.
    std::pair<std::string, std::string> (*setup)(const scratch_folder&);
    const char* with_key;
    int expected;
    std::vector<std::string> messages; // any of these
    enum { absent, empty, untouched } output_after;
};

const bytes program = {'G', '0', '1', ' ', 'X', '1', '\n'};

std::pair<std::string, std::string> existing_input(const scratch_folder& folder)
{
    write_file(folder.file("in.nc"), program);
    return {folder.file("in.nc"), folder.file("out.enc")};
}

TEST_F(file_exports, encode_failures_give_their_result_message_and_files)
{
    static const std::string long_key(57, 'k');
    const encode_case cases[] = {
        {"missing input, output openable",
         [](const scratch_folder& f) {
             return std::make_pair(f.file("absent.nc"), f.file("out.enc"));
         },
         key,
         0,
         {"Could not open input file"},
         encode_case::empty},
        {"neither openable",
         [](const scratch_folder& f) {
             return std::make_pair(f.file("absent.nc"), f.file("no-folder/out.enc"));
         },
         key,
         0,
         {"Could not open input file"},
         encode_case::absent},
        {"missing input reported before a rejected key",
         [](const scratch_folder& f) {
             return std::make_pair(f.file("absent.nc"), f.file("out.enc"));
         },
         "",
         0,
         {"Could not open input file"},
         encode_case::empty},
        {"output in a folder that does not exist",
         [](const scratch_folder& f) {
             existing_input(f);
             return std::make_pair(f.file("in.nc"), f.file("no-folder/out.enc"));
         },
         key,
         0,
         {"Could not open output file"},
         encode_case::absent},
        {"empty key", existing_input, "", -1, {"No key defined"}, encode_case::empty},
        {"null key", existing_input, nullptr, -1, {"No key defined"}, encode_case::empty},
        {"57-byte key",
         existing_input,
         long_key.c_str(),
         -4,
         {"Key is longer than 56 characters"},
         encode_case::empty},
        {"input names a folder",
         [](const scratch_folder& f) {
             fs::create_directory(f.path() / "folder.nc");
             return std::make_pair(f.file("folder.nc"), f.file("out.enc"));
         },
         key,
         0,
         {"Could not open input file", "Could not read input file"},
         encode_case::empty},
    };
    for (const encode_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_folder folder;
        const auto [in, out] = c.setup(folder);
        caller_message message;
        EXPECT_EQ(library().encode_cnc_file(in.c_str(), out.c_str(), c.with_key, message.data()),
                  c.expected);
        const std::string text = message.text();
        EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), text), c.messages.end()) << text;
        switch (c.output_after) {
        case encode_case::absent:
            EXPECT_FALSE(fs::exists(out));
            break;
        case encode_case::empty:
            EXPECT_TRUE(fs::exists(out));
            EXPECT_EQ(fs::file_size(out), 0u);
            break;
        case encode_case::untouched:
            break;
        }
        if (fs::is_regular_file(in)) {
            EXPECT_EQ(read_file(in), program);
        }
    }
}

TEST_F(file_exports, encode_refuses_an_output_that_is_its_own_input)
{
    struct row {
        const char* name;
        std::string (*output_for)(const scratch_folder&);
        bool needs_symlinks;
    };
    const row rows[] = {
        {"the same path", [](const scratch_folder& f) { return f.file("in.nc"); }, false},
        {"another spelling",
         [](const scratch_folder& f) {
             fs::create_directory(f.path() / "sub");
             return (f.path() / "sub" / ".." / "." / "in.nc").string();
         },
         false},
        {"a hard link",
         [](const scratch_folder& f) {
             fs::create_hard_link(f.path() / "in.nc", f.path() / "linked.nc");
             return f.file("linked.nc");
         },
         false},
        {"a symbolic link",
         [](const scratch_folder& f) {
             fs::create_symlink(f.path() / "in.nc", f.path() / "symlinked.nc");
             return f.file("symlinked.nc");
         },
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
#ifdef _WIN32
        if (r.needs_symlinks) {
            continue; // creating one needs a privilege that hosts do not have
        }
#endif
        scratch_folder folder;
        const std::string in = existing_input(folder).first;
        const std::string out = r.output_for(folder);
        caller_message message;
        EXPECT_EQ(encode(in, out, message), 0);
        EXPECT_EQ(message.text(), "Could not open output file");
        EXPECT_EQ(read_file(in), program);
    }
}

TEST_F(file_exports, encode_refuses_an_input_whose_encryption_passes_2_gib)
{
    // Sparse files: nothing of them is read, the size alone decides.
    struct row {
        std::uintmax_t size;
        bool refused;
    };
    for (const row r : {row{2147483641u, true}, row{std::uintmax_t{5} << 30, true}}) {
        SCOPED_TRACE(r.size);
        const std::string in = folder_.file("huge.nc");
        write_file(in, {});
        fs::resize_file(in, r.size);
        caller_message message;
        EXPECT_EQ(encode(in, folder_.file("huge.enc"), message), 0);
        EXPECT_EQ(message.text(), "Input file is too large");
        EXPECT_EQ(fs::file_size(folder_.file("huge.enc")), 0u);
        fs::remove(in);
    }
}

// Writes content at offset of an existing file, with the 64-bit positioning of the platform.
void write_at(const std::string& path, std::uint64_t offset, const bytes& content)
{
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
#ifdef _WIN32
    const int moved = _fseeki64(file, static_cast<std::int64_t>(offset), SEEK_SET);
#else
    const int moved = fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    EXPECT_EQ(std::fclose(file), 0);
}

TEST_F(file_exports, windows_reach_past_2_gib_on_every_platform)
{
    // A sparse file: 2 GiB and a little, real blocks only around the 2 GiB mark.
    constexpr std::uint64_t mark = std::uint64_t{1} << 31;
    constexpr std::uint64_t first = mark - 4096;
    const bytes plaintext = random_bytes(8192, 31);
    const std::string path = folder_.file("huge.enc");
    write_file(path, {});
    fs::resize_file(path, mark + 8192);
    write_at(path, first, encrypted_in_one_piece(plaintext));
    struct row {
        const char* name;
        std::int64_t offset;
        std::int32_t length;
    };
    const row rows[] = {
        {"one read across the mark", mark - 500, 1000},
        {"one read ending at the mark", mark - 1024, 1024},
        {"several reads, the later ones past the mark", mark - 1000, 3000},
        {"the last byte below the mark and on", mark - 1, 4000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes buffer(static_cast<std::size_t>(r.length), 0xCD);
        caller_message message;
        ASSERT_EQ(decode(buffer, path, static_cast<std::int32_t>(r.offset), r.length, message),
                  r.length);
        EXPECT_TRUE(message.untouched());
        const auto from = plaintext.begin() +
                          static_cast<std::ptrdiff_t>(r.offset - static_cast<std::int64_t>(first));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), from));
    }
}

TEST_F(file_exports, every_build_writes_and_reads_the_same_fixture)
{
    // sample_program.enc was written once by the Linux library under this key; the DLLs must
    // write the same bytes and read them back.
    const char* const fixture_key = "fixture key 1";
    const std::string plain = beside_executable("sample_program.nc");
    const std::string fixture = beside_executable("sample_program.enc");
    const std::string out = folder_.file("sample.enc");
    caller_message message;
    const bytes expected = read_file(fixture);
    ASSERT_EQ(encode(plain, out, message, fixture_key), static_cast<int>(expected.size()));
    EXPECT_EQ(read_file(out), expected);

    bytes buffer(expected.size());
    ASSERT_EQ(
        decode(buffer, fixture, 0, static_cast<std::int32_t>(buffer.size()), message, fixture_key),
        static_cast<int>(expected.size()));
    EXPECT_EQ(buffer, padded(read_file(plain)));
}

} // namespace
