// Any plaintext and key through encode_cnc_file, then read back with decode_cnc_file whole and
// in windows, with decode_line calls under other keys in between: the encrypted file is the
// one-piece encryption, and every read gives the plaintext and its zero padding.
#include <algorithm>
#include <cstring>

#include "VarnelEncrypt.h"
#include "fuzz_support.h"
#include "testkit/guarded.h"
#include "testkit/handles.h"
#include "testkit/oracle.h"

using namespace varnel_fuzz;
using namespace varnel_testkit;

namespace {

// A decode_line call under some other key, so that the next call must key the context again.
void rekey_elsewhere(input& in)
{
    const key_argument other(in);
    const bytes line = {'G', '0', '0'};
    const bytes encrypted = other.valid() ? engine_encrypt(other.text(), line) : bytes(8, 0);
    char text[256];
    const std::int32_t result =
        decode_line(8, reinterpret_cast<const char*>(encrypted.data()), text, other.pointer());
    VARNEL_FUZZ_CHECK(result == (other.absent_or_empty() ? -1 : other.too_long() ? -4 : 1));
    VARNEL_FUZZ_CHECK(result != 1 || std::strcmp(text, "G00") == 0);
}

void check_window(const key_argument& key, const std::string& path, const bytes& padded,
                  std::size_t offset, std::size_t length)
{
    const std::size_t from = std::min(offset, padded.size());
    const std::size_t count = std::min(padded.size() - from, length);
    guarded buffer(std::min(length, count + 64));
    caller_message message;
    const std::int32_t result =
        decode_cnc_file(buffer.data(), path.c_str(), static_cast<std::int32_t>(offset),
                        static_cast<std::int32_t>(length), key.pointer(), message.data());
    VARNEL_FUZZ_CHECK(result == static_cast<std::int32_t>(count));
    VARNEL_FUZZ_CHECK(message.text() == "(untouched)");
    VARNEL_FUZZ_CHECK(count == 0 || std::memcmp(buffer.data(), padded.data() + from, count) == 0);
    VARNEL_FUZZ_CHECK(buffer.untouched_from(count));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input in(data, size);
    const std::string plain = scratch().file("round-trip.nc");
    const std::string encrypted = scratch().file("round-trip.enc");
    const key_argument key(in);
    const bytes plaintext = in.take(in.u16() % 6000);
    write_file(plain, plaintext);
    write_file(encrypted, {'o', 'l', 'd'});

    caller_message message;
    const long handles = open_handle_count();
    const std::int32_t written =
        encode_cnc_file(plain.c_str(), encrypted.c_str(), key.pointer(), message.data());
    VARNEL_FUZZ_CHECK(open_handle_count() == handles);
    VARNEL_FUZZ_CHECK(read_file(plain) == plaintext);
    if (!key.valid()) {
        VARNEL_FUZZ_CHECK(written == (key.absent_or_empty() ? -1 : -4));
        VARNEL_FUZZ_CHECK(
            message.text() ==
            (key.absent_or_empty() ? "No key defined" : "Key is longer than 56 characters"));
        VARNEL_FUZZ_CHECK(read_file(encrypted).empty());
        return 0;
    }
    const bytes expected = engine_encrypt(key.text(), plaintext);
    VARNEL_FUZZ_CHECK(written == static_cast<std::int32_t>(expected.size()));
    VARNEL_FUZZ_CHECK(message.text() == "(untouched)");
    VARNEL_FUZZ_CHECK(read_file(encrypted) == expected);

    bytes padded = plaintext;
    padded.resize(expected.size(), 0);
    check_window(key, encrypted, padded, 0, padded.size() + in.byte());

    // A short line without zero bytes comes back whole from decode_line as well.
    if (!plaintext.empty() && plaintext.size() < 256 &&
        std::find(plaintext.begin(), plaintext.end(), 0) == plaintext.end()) {
        char text[256];
        VARNEL_FUZZ_CHECK(decode_line(static_cast<std::int32_t>(plaintext.size()),
                                      reinterpret_cast<const char*>(expected.data()), text,
                                      key.pointer()) == 1);
        VARNEL_FUZZ_CHECK(std::strlen(text) == plaintext.size() &&
                          std::memcmp(text, plaintext.data(), plaintext.size()) == 0);
    }

    for (int window = 0; window < 16 && !in.empty(); ++window) {
        if ((in.byte() & 1) != 0) {
            rekey_elsewhere(in);
        }
        const std::size_t offset = in.u16() % (padded.size() + 16);
        const std::size_t length = in.u16() % 2100;
        check_window(key, encrypted, padded, offset, length);
    }
    return 0;
}
