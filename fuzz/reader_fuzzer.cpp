// The encrypted file reader against a plain decryption of the whole file: any key bytes, any
// file contents, any run of seeks and reads (and truncations between them) on one open reader.
// A read gives the slice of the whole decryption at the tracked position, never moves it, and
// writes nothing past its count.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "cipher/blowfish_cipher.h"
#include "file/encrypted_file_reader.h"
#include "fuzz_support.h"
#include "testkit/guarded.h"
#include "testkit/oracle.h"

using namespace varnel_fuzz;
using namespace varnel_testkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input in(data, size);
    const std::string file = scratch().file("reader.enc");
    // Any key bytes, zeros included, longer than the 72 bytes the schedule uses as well.
    const bytes key_bytes = in.take(1 + in.byte() % 80);
    const std::string key(key_bytes.begin(), key_bytes.end());
    bytes contents = in.take(in.u16() % 5000);
    write_file(file, contents);

    varnel::blowfish_cipher cipher;
    cipher.set_key(key_bytes.data(), static_cast<std::int32_t>(key_bytes.size()));
    varnel::encrypted_file_reader reader{nullptr, 0, &cipher};
    VARNEL_FUZZ_CHECK(reader.open(file.c_str()));
    std::int32_t position = 0;
    bytes plaintext = engine_decrypt(key, contents);

    for (int step = 0; step < 24 && !in.empty(); ++step) {
        switch (in.byte() % 5) {
        case 0:
            position = in.length_like();
            reader.seek(position, SEEK_SET);
            break;
        case 1: {
            const std::int32_t by = in.length_like();
            position = static_cast<std::int32_t>(static_cast<std::uint32_t>(position) +
                                                 static_cast<std::uint32_t>(by));
            reader.seek(by, SEEK_CUR);
            break;
        }
        case 2: // truncated under the open reader
            contents.resize(in.u16() % (contents.size() + 1));
            std::filesystem::resize_file(file, contents.size());
            plaintext = engine_decrypt(key, contents);
            break;
        default: {
            const auto length = static_cast<std::uint32_t>(in.length_like());
            // A negative position reads nothing.
            const std::size_t from =
                position < 0 ? contents.size()
                             : std::min(static_cast<std::size_t>(position), contents.size());
            const std::size_t count = std::min<std::size_t>(contents.size() - from, length);
            guarded destination(std::min<std::size_t>(length, count + 64));
            const std::uint32_t got =
                reader.read(reinterpret_cast<unsigned char*>(destination.data()), length);
            VARNEL_FUZZ_CHECK(got == count);
            VARNEL_FUZZ_CHECK(count == 0 ||
                              std::memcmp(destination.data(), plaintext.data() + from, count) == 0);
            VARNEL_FUZZ_CHECK(destination.untouched_from(count));
            break;
        }
        }
        VARNEL_FUZZ_CHECK(reader.position == position);
    }
    VARNEL_FUZZ_CHECK(reader.close() == 0);
    return 0;
}
