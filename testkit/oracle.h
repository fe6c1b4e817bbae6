#pragma once

// The oracle: what the library's results are checked against. It is the engine itself
// (src/cipher), linked into the program statically, each key in a context of its own. A test
// that calls the library (loaded at run time, or linked as the fuzz targets link it) therefore
// holds two copies of the engine, and compares the library's results with its own copy's. The
// oracle goes one block at a time through the block functions, never through the bulk paths
// that the buffer operations take (cipher/bulk_codec.h), so that those are checked against
// other code. A fault in the block functions would be in both, so the engine tests hold the
// engine to the published vectors (blowfish_vectors.txt, read by load_known_answers).

#include <string>
#include <vector>

#include "testkit/bytes.h"

namespace varnel_testkit {

// The data zero-padded to whole blocks and encrypted in one piece under key: what
// encode_cnc_file writes. Any key bytes, zeros included; at least one.
bytes engine_encrypt(const std::string& key, const bytes& plaintext);

// The data decrypted in one piece under key, a partial last block as if zero-filled.
bytes engine_decrypt(const std::string& key, const bytes& ciphertext);

// Reverses the byte order of each 4-byte half: between the published vectors' order (most
// significant byte first) and the library's.
bytes swap_halves(bytes block);

struct known_answer {
    bytes key;
    bytes plaintext;  // as published: halves most significant byte first
    bytes ciphertext; // likewise
};

// Reads "key plaintext ciphertext" lines in hexadecimal from a file beside the program; '#'
// starts a comment line.
std::vector<known_answer> load_known_answers(const std::string& file_name);

} // namespace varnel_testkit
