// Faults a host's files and disks can throw at the file exports: each call gives the header's
// result and message, closes every file it opened, and loses no file it was not asked to
// replace. Tests run as root, so permission faults cannot be set up; a device that refuses
// writes (/dev/full), files that refuse reads (/proc/self/mem, a directory) or cannot be
// positioned (a FIFO), and paths the system refuses take their place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "handle_check.h"
#include "testkit/files.h"
#include "testkit/guarded.h"
#include "testkit/library.h"
#include "testkit/oracle.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace varnel_testkit;
namespace fs = std::filesystem;

namespace {

const char* const key = "Drill-2 coolant";

const bytes program = random_bytes(3000, 77);

bytes encrypted(const bytes& plaintext)
{
    return engine_encrypt(key, plaintext);
}

bytes decrypted(const bytes& ciphertext)
{
    return engine_decrypt(key, ciphertext);
}

std::string too_long_path(const scratch_folder& folder)
{
    return (folder.path() / std::string(5000, 'p')).string();
}

class fault_injection : public handle_check {
protected:
    scratch_folder folder_;
};

struct encode_fault {
    const char* name;
    // Prepares the folder and returns {input path, output path}.
    std::pair<std::string, std::string> (*setup)(const scratch_folder&, std::size_t input_size);
    std::size_t input_size;
    std::vector<std::string> messages; // any of these: platforms differ
    // What the output path holds afterwards.
    enum { nothing, empty_file, as_before, not_a_file } output_after;
};

std::pair<std::string, std::string> input_and(const scratch_folder& f, std::size_t size,
                                              const std::string& output)
{
    write_file(f.file("in.nc"), bytes(program.begin(), program.begin() + size));
    return {f.file("in.nc"), output};
}

TEST_F(fault_injection, encode_gives_its_message_and_loses_no_file)
{
    const encode_fault faults[] = {
#ifndef _WIN32
        {"a full disk, shown only when the last bytes are written out at close",
         [](const scratch_folder& f, std::size_t n) { return input_and(f, n, "/dev/full"); },
         1,
         {"Could not write output file"},
         encode_fault::not_a_file},
        {"a full disk, shown while encrypting",
         [](const scratch_folder& f, std::size_t n) { return input_and(f, n, "/dev/full"); },
         3000,
         {"Could not write output file"},
         encode_fault::not_a_file},
        {"an input that fails while being read",
         [](const scratch_folder& f, std::size_t) {
             return std::make_pair(std::string("/proc/self/mem"), f.file("out.enc"));
         },
         0,
         {"Could not read input file"},
         encode_fault::empty_file},
#endif
        {"an output path naming a folder",
         [](const scratch_folder& f, std::size_t n) {
             fs::create_directory(f.path() / "programs");
             write_file(f.file("programs/kept.nc"), program);
             return input_and(f, n, f.file("programs"));
         },
         100,
         {"Could not open output file"},
         encode_fault::as_before},
        {"an empty input path",
         [](const scratch_folder& f, std::size_t) {
             return std::make_pair(std::string(), f.file("out.enc"));
         },
         0,
         {"Could not open input file"},
         encode_fault::empty_file},
        {"an empty output path",
         [](const scratch_folder& f, std::size_t n) { return input_and(f, n, std::string()); },
         100,
         {"Could not open output file"},
         encode_fault::nothing},
        {"a 5000-character input path",
         [](const scratch_folder& f, std::size_t) {
             return std::make_pair(too_long_path(f), f.file("out.enc"));
         },
         0,
         {"Could not open input file"},
         encode_fault::empty_file},
        {"a 5000-character output path",
         [](const scratch_folder& f, std::size_t n) { return input_and(f, n, too_long_path(f)); },
         100,
         {"Could not open output file"},
         encode_fault::nothing},
    };
    for (const encode_fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        scratch_folder folder;
        const auto [in, out] = fault.setup(folder, fault.input_size);
        const bool had_input = in == folder.file("in.nc");
        caller_message message;
        EXPECT_EQ(library().encode_cnc_file(in.c_str(), out.c_str(), key, message.data()), 0);
        const std::string text = message.text();
        EXPECT_NE(std::find(fault.messages.begin(), fault.messages.end(), text),
                  fault.messages.end())
            << text;
        if (had_input) {
            EXPECT_EQ(read_file(in), bytes(program.begin(), program.begin() + fault.input_size));
        }
        switch (fault.output_after) {
        case encode_fault::nothing: {
            std::error_code unnameable; // a path too long to exist
            EXPECT_FALSE(fs::exists(out, unnameable));
            break;
        }
        case encode_fault::empty_file:
            EXPECT_EQ(fs::file_size(out), 0u);
            break;
        case encode_fault::as_before:
            EXPECT_EQ(read_file(folder.file("programs/kept.nc")), program);
            break;
        case encode_fault::not_a_file:
            break;
        }
    }
}

struct decode_fault {
    const char* name;
    std::string (*path)(const scratch_folder&);
    std::vector<std::string> messages;
};

TEST_F(fault_injection, decode_gives_its_message_and_leaves_the_buffer)
{
    const decode_fault faults[] = {
        // Linux opens a directory and fails to read it; Windows does not open it.
        {"a path naming a folder",
         [](const scratch_folder& f) { return f.path().string(); },
         {"Could not read input file", "Could not open input file"}},
#ifndef _WIN32
        {"a file that fails while being read",
         [](const scratch_folder&) { return std::string("/proc/self/mem"); },
         {"Could not read input file"}},
#endif
        {"an empty path",
         [](const scratch_folder&) { return std::string(); },
         {"Could not open input file"}},
        {"a 5000-character path", too_long_path, {"Could not open input file"}},
    };
    for (const decode_fault& fault : faults) {
        for (const std::int32_t length : {16, 3000}) {
            SCOPED_TRACE(::testing::Message() << fault.name << ", length " << length);
            bytes buffer(3000, 0xCD);
            caller_message message;
            EXPECT_EQ(library().decode_cnc_file(reinterpret_cast<char*>(buffer.data()),
                                                fault.path(folder_).c_str(), 0, length, key,
                                                message.data()),
                      0);
            const std::string text = message.text();
            EXPECT_NE(std::find(fault.messages.begin(), fault.messages.end(), text),
                      fault.messages.end())
                << text;
            EXPECT_EQ(buffer, bytes(3000, 0xCD));
        }
    }
}

#ifndef _WIN32
TEST_F(fault_injection, decode_of_a_file_that_cannot_be_positioned_gives_0_without_a_message)
{
    const std::string path = folder_.file("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Held open for reading and writing, so that the library's open does not wait for a writer.
    const int held = open(path.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    const bytes data = encrypted(program);
    ASSERT_EQ(write(held, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    for (const std::int32_t offset : {0, 13}) {
        SCOPED_TRACE(offset);
        bytes buffer(16, 0xCD);
        caller_message message;
        EXPECT_EQ(library().decode_cnc_file(reinterpret_cast<char*>(buffer.data()), path.c_str(),
                                            offset, 16, key, message.data()),
                  0);
        EXPECT_EQ(message.text(), "(untouched)");
        EXPECT_EQ(buffer, bytes(16, 0xCD));
    }
    close(held);
}
#endif

TEST_F(fault_injection, a_file_truncated_or_deleted_between_two_reads_gives_what_is_left)
{
    const std::string path = folder_.file("shrinking.enc");
    const bytes file = encrypted(program);
    write_file(path, file);
    struct row {
        const char* name;
        std::size_t size; // after the change
        bool deleted;
        int expected;
        const char* message;
    };
    const row rows[] = {
        {"whole", 3000, false, 1024, "(untouched)"},
        {"truncated inside the window", 1504, false, 504, "(untouched)"},
        {"truncated inside a block", 1003, false, 3, "(untouched)"},
        {"truncated to the window start", 1000, false, 0, "(untouched)"},
        {"emptied", 0, false, 0, "(untouched)"},
        {"deleted", 0, true, 0, "Could not open input file"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.deleted) {
            fs::remove(path);
        } else {
            fs::resize_file(path, r.size);
        }
        const bytes now =
            decrypted(bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(r.size)));
        bytes buffer(1024 + 8, 0xCD);
        caller_message message;
        EXPECT_EQ(library().decode_cnc_file(reinterpret_cast<char*>(buffer.data()), path.c_str(),
                                            1000, 1024, key, message.data()),
                  r.expected);
        EXPECT_EQ(message.text(), r.message);
        if (r.expected > 0) {
            EXPECT_TRUE(
                std::equal(buffer.begin(), buffer.begin() + r.expected, now.begin() + 1000));
        }
        EXPECT_TRUE(std::all_of(buffer.begin() + r.expected, buffer.end(),
                                [](unsigned char b) { return b == 0xCD; }));
    }
}

} // namespace
