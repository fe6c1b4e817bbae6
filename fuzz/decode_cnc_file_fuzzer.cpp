// decode_cnc_file with any offset, length and key over any file contents, which the input also
// truncates and extends between calls: each result and message is the header's, the bytes are
// those of decrypting the whole file and slicing, nothing is written outside them, and no file
// handle is left open.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "VarnelEncrypt.h"
#include "fuzz_support.h"
#include "testkit/guarded.h"
#include "testkit/handles.h"
#include "testkit/oracle.h"

using namespace varnel_fuzz;
using namespace varnel_testkit;

namespace {

enum class target { the_file, missing, folder, empty_path };

struct expectation {
    std::int32_t result;
    std::string message;
    std::size_t count; // bytes placed in the buffer
};

expectation expect(const key_argument& key, std::int32_t offset, std::int32_t length, target where,
                   std::size_t file_size)
{
    if (key.absent_or_empty()) {
        return {0, "No key defined", 0};
    }
    if (key.too_long()) {
        return {0, "Key is longer than 56 characters", 0};
    }
    if (offset < 0) {
        return {-3, "File offset was negative", 0};
    }
    if (length < 0) {
        return {-2, "File length was negative", 0};
    }
    switch (where) {
    case target::missing:
    case target::empty_path:
        return {0, "Could not open input file", 0};
    case target::folder:
        // Linux opens a folder, and then fails to read it unless nothing is to be read.
        return {0, length == 0 && offset % 8 == 0 ? "(nothing read)" : "(read failed)", 0};
    case target::the_file:
        break;
    }
    const std::size_t from = static_cast<std::size_t>(offset);
    const std::size_t available = from < file_size ? file_size - from : 0;
    const std::size_t count = std::min<std::size_t>(available, static_cast<std::size_t>(length));
    return {static_cast<std::int32_t>(count), "(untouched)", count};
}

void one_call(input& in, const std::string& file, const bytes& contents)
{
    const std::uint8_t where_choice = in.byte();
    const target where = where_choice % 16 == 1   ? target::missing
                         : where_choice % 16 == 2 ? target::folder
                         : where_choice % 16 == 3 ? target::empty_path
                                                  : target::the_file;
    const key_argument key(in);
    const std::int32_t offset = in.length_like();
    const std::int32_t length = in.length_like();

    const expectation e = expect(key, offset, length, where, contents.size());
    // The caller's buffer holds length bytes; past what can come back, a canary is enough.
    const std::size_t room =
        length < 0 ? 16 : std::min<std::size_t>(static_cast<std::size_t>(length), e.count + 64);
    guarded buffer(room);
    caller_message message;
    const std::string path = where == target::the_file  ? file
                             : where == target::missing ? file + ".absent"
                             : where == target::folder  ? empty_folder()
                                                        : std::string();
    const long handles = open_handle_count();

    const std::int32_t result =
        decode_cnc_file(buffer.data(), path.c_str(), offset, length, key.pointer(), message.data());

    VARNEL_FUZZ_CHECK(open_handle_count() == handles);
    VARNEL_FUZZ_CHECK(result == e.result);
    const std::string said = message.text();
    if (e.message == "(read failed)") {
        VARNEL_FUZZ_CHECK(said == "Could not open input file" ||
                          said == "Could not read input file");
    } else if (e.message == "(nothing read)") {
        VARNEL_FUZZ_CHECK(said == "Could not open input file" || said == "(untouched)");
    } else {
        VARNEL_FUZZ_CHECK(said == e.message);
    }
    if (e.count > 0) {
        const bytes plaintext = engine_decrypt(key.text(), contents);
        VARNEL_FUZZ_CHECK(std::memcmp(buffer.data(), plaintext.data() + offset, e.count) == 0);
    }
    VARNEL_FUZZ_CHECK(buffer.untouched_from(e.count));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input in(data, size);
    const std::string file = scratch().file("window.enc");
    // Any length: empty, not a whole number of blocks, more than one read window.
    bytes contents = in.take(in.u16() % 5000);
    write_file(file, contents);
    for (int step = 0; step < 16 && !in.empty(); ++step) {
        switch (in.byte() % 8) {
        case 0: // truncated between two reads
            contents.resize(in.u16() % (contents.size() + 1));
            std::filesystem::resize_file(file, contents.size());
            break;
        case 1: { // grown by bytes that need not fill a block
            const bytes more = in.take(in.byte());
            contents.insert(contents.end(), more.begin(), more.end());
            write_file(file, contents);
            break;
        }
        default:
            one_call(in, file, contents);
            break;
        }
    }
    return 0;
}
