#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "file/encrypt_stream.h"
#include "file/encrypted_file_reader.h"
#include "testkit/files.h"
#include "testkit/oracle.h"

using namespace varnel_testkit;
using varnel::encrypted_file_reader;

namespace {

// encrypt_stream works through a chunk of its caller's.
unsigned char chunk_storage[varnel::chunk_size];

class encrypted_file : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string key = "reader key";
        cipher_.set_key(reinterpret_cast<const unsigned char*>(key.data()),
                        static_cast<std::int32_t>(key.size()));
        plaintext_ = random_bytes(64, 64);
        bytes encrypted = plaintext_;
        cipher_.encrypt_buffer(encrypted.data(), encrypted.data(), 64);
        path_ = folder_.file("sixty-four.enc");
        write_file(path_, encrypted);
        ASSERT_TRUE(reader_.open(path_.c_str()));
    }
    void TearDown() override { EXPECT_EQ(reader_.close(), 0); }

    bytes read_at(std::int32_t position, std::uint32_t length)
    {
        reader_.seek(position, SEEK_SET);
        bytes out(length + 8, 0xCD);
        out.resize(reader_.read(out.data(), length));
        return out;
    }

    bytes slice(std::size_t from, std::size_t to) const
    {
        return bytes(plaintext_.begin() + from, plaintext_.begin() + to);
    }

    varnel::blowfish_cipher cipher_;
    scratch_folder folder_;
    bytes plaintext_;
    std::string path_;
    encrypted_file_reader reader_{nullptr, 0, &cipher_};
};

TEST_F(encrypted_file, reads_the_worked_examples)
{
    struct row {
        std::int32_t position;
        std::uint32_t length;
        std::size_t from, to; // plaintext bytes delivered
    };
    for (const row r : {row{13, 5, 13, 18}, row{60, 10, 60, 64}, row{64, 8, 0, 0}, row{16, 0, 0, 0},
                        row{13, 0, 0, 0}, row{0, 64, 0, 64}}) {
        SCOPED_TRACE(::testing::Message() << r.position << "+" << r.length);
        EXPECT_EQ(read_at(r.position, r.length), slice(r.from, r.to));
        EXPECT_EQ(reader_.position, r.position) << "read must not move the position";
    }
}

TEST_F(encrypted_file, reads_repeat_until_a_seek_moves_on)
{
    reader_.seek(3, SEEK_SET);
    bytes first(10), again(10), next(10);
    ASSERT_EQ(reader_.read(first.data(), 10), 10u);
    ASSERT_EQ(reader_.read(again.data(), 10), 10u);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, slice(3, 13));
    reader_.seek(10, SEEK_CUR);
    ASSERT_EQ(reader_.read(next.data(), 10), 10u);
    EXPECT_EQ(next, slice(13, 23));
}

TEST(encrypted_file_reader, a_failed_open_holds_no_stream)
{
    varnel::blowfish_cipher cipher;
    encrypted_file_reader reader{nullptr, 17, &cipher};
    EXPECT_FALSE(reader.open("no such folder/no such file.enc"));
    EXPECT_EQ(reader.file, nullptr);
    EXPECT_EQ(reader.position, 0);
}

TEST(encrypted_file_reader, an_open_reader_sees_the_file_truncated_since_its_last_read)
{
    varnel::blowfish_cipher cipher;
    const unsigned char key[] = {'t', 'r', 'u', 'n', 'c'};
    cipher.set_key(key, 5);
    const bytes plaintext = random_bytes(3000, 3000);
    bytes encrypted = plaintext;
    cipher.encrypt_buffer(encrypted.data(), encrypted.data(), 3000);
    scratch_folder folder;
    const std::string path = folder.file("shrinking.enc");
    write_file(path, encrypted);

    encrypted_file_reader reader{nullptr, 0, &cipher};
    ASSERT_TRUE(reader.open(path.c_str()));
    reader.seek(1000, SEEK_SET);
    bytes window(1024);
    ASSERT_EQ(reader.read(window.data(), 1024), 1024u);
    struct row {
        std::uintmax_t size;
        std::uint32_t expected;
    };
    // Sizes at block edges only: a partial block holds no plaintext worth comparing.
    for (const row r : {row{1504, 504}, row{1008, 8}, row{1000, 0}, row{0, 0}}) {
        SCOPED_TRACE(r.size);
        std::filesystem::resize_file(path, r.size);
        bytes again(1024, 0xCD);
        EXPECT_EQ(reader.read(again.data(), 1024), r.expected);
        EXPECT_TRUE(std::equal(plaintext.begin() + 1000, plaintext.begin() + 1000 + r.expected,
                               again.begin()));
        EXPECT_FALSE(reader.read_failed());
    }
    EXPECT_EQ(reader.close(), 0);
}

#ifndef _WIN32
TEST(encrypted_file_reader, a_read_that_fails_is_not_taken_for_the_end_of_the_file)
{
    varnel::blowfish_cipher cipher;
    const unsigned char key[] = {'k'};
    cipher.set_key(key, 1);
    scratch_folder folder;
    // Both open for reading and then refuse to be read: EISDIR, and EIO at unmapped address 0.
    for (const std::string& path : {folder.path().string(), std::string("/proc/self/mem")}) {
        SCOPED_TRACE(path);
        encrypted_file_reader reader{nullptr, 0, &cipher};
        ASSERT_TRUE(reader.open(path.c_str()));
        bytes destination(16, 0xCD);
        EXPECT_EQ(reader.read(destination.data(), 16), 0u);
        EXPECT_TRUE(reader.read_failed());
        EXPECT_EQ(destination, bytes(16, 0xCD));
        reader.close();
    }
}
#endif

TEST(encrypt_stream, stops_at_the_size_limit)
{
    varnel::blowfish_cipher cipher;
    const unsigned char key[] = {1, 2, 3};
    cipher.set_key(key, 3);
    scratch_folder folder;
    write_file(folder.file("in"), random_bytes(1000, 9));
    struct row {
        std::uint64_t limit;
        varnel::encrypt_status status;
    };
    for (const row r : {row{1000, varnel::encrypt_status::complete},
                        row{999, varnel::encrypt_status::too_large}}) {
        std::FILE* in = std::fopen(folder.file("in").c_str(), "rb");
        std::FILE* out = std::fopen(folder.file("out").c_str(), "wb");
        ASSERT_TRUE(in && out);
        const varnel::encrypt_outcome outcome =
            varnel::encrypt_stream(in, out, cipher, chunk_storage, r.limit);
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(outcome.status, r.status) << r.limit;
        // A known size is refused before anything is written.
        EXPECT_EQ(read_file(folder.file("out")).size(),
                  r.status == varnel::encrypt_status::complete ? 1000u : 0u);
    }
}

#ifndef _WIN32
// What a stream read from a pipe left in output, the stream closed.
bytes encrypt_pipe(const std::string& command, std::uint64_t limit,
                   varnel::encrypt_outcome& outcome)
{
    varnel::blowfish_cipher cipher;
    const unsigned char key[] = {1, 2, 3};
    cipher.set_key(key, 3);
    std::FILE* in = popen(command.c_str(), "r");
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(in && out);
    if (in == nullptr || out == nullptr) {
        return {};
    }
    outcome = varnel::encrypt_stream(in, out, cipher, chunk_storage, limit);
    pclose(in);
    bytes written(static_cast<std::size_t>(outcome.written) + 1);
    std::rewind(out);
    written.resize(std::fread(written.data(), 1, written.size(), out));
    std::fclose(out);
    return written;
}

// The first count bytes of the plaintext (count a whole number of blocks), encrypted.
bytes encrypted_prefix(bytes plaintext, std::size_t count)
{
    plaintext.resize(count, 0);
    return engine_encrypt("\x01\x02\x03", plaintext);
}

TEST(encrypt_stream, stops_a_stream_of_unknown_size_before_the_chunk_that_passes_the_limit)
{
    constexpr std::uint64_t chunk = varnel::chunk_size;
    scratch_folder folder;
    const bytes plaintext = random_bytes(3 * chunk + 100, 11);
    write_file(folder.file("in"), plaintext);
    // Through cat, so that encrypt_stream sees a pipe and cannot know the size up front.
    const std::string command = "cat '" + folder.file("in") + "'";
    const std::uint64_t total = 3 * chunk + 104;
    struct row {
        const char* name;
        std::uint64_t limit;
        varnel::encrypt_status status;
        std::uint64_t written;
    };
    const row rows[] = {
        {"limit the whole encryption", total, varnel::encrypt_status::complete, total},
        {"limit inside the short last chunk", total - 1, varnel::encrypt_status::too_large,
         3 * chunk},
        {"limit inside a full chunk", 2 * chunk + 1000, varnel::encrypt_status::too_large,
         2 * chunk},
        {"limit at the end of a chunk", 2 * chunk, varnel::encrypt_status::too_large, 2 * chunk},
        {"limit inside the first chunk", 8, varnel::encrypt_status::too_large, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        varnel::encrypt_outcome outcome{};
        const bytes written = encrypt_pipe(command, r.limit, outcome);
        EXPECT_EQ(outcome.status, r.status);
        EXPECT_EQ(outcome.written, r.written);
        EXPECT_EQ(written, encrypted_prefix(plaintext, static_cast<std::size_t>(r.written)));
    }
}

TEST(encrypt_stream, pads_a_pipe_only_at_its_end_however_short_its_reads_come_back)
{
    // Pauses between the pieces make reads return mid-block and mid-chunk.
    scratch_folder folder;
    const std::size_t sizes[] = {varnel::chunk_size - 3, 13, 7};
    bytes plaintext;
    std::string command;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string piece = folder.file("piece" + std::to_string(i));
        const bytes content = random_bytes(sizes[i], static_cast<std::uint32_t>(i + 20));
        write_file(piece, content);
        plaintext.insert(plaintext.end(), content.begin(), content.end());
        command += (i == 0 ? "cat '" : "; sleep 0.1; cat '") + piece + "'";
    }
    varnel::encrypt_outcome outcome{};
    const bytes written = encrypt_pipe(command, varnel::max_encrypted_size, outcome);
    EXPECT_EQ(outcome.status, varnel::encrypt_status::complete);
    const std::size_t total =
        varnel::round_up_to_block(static_cast<std::uint32_t>(plaintext.size()));
    EXPECT_EQ(outcome.written, total);
    EXPECT_EQ(written, encrypted_prefix(plaintext, total));
}
#endif

} // namespace
