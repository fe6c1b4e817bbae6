#pragma once

#include "VarnelEncrypt.h"

namespace varnel_bench {

// The exports the benchmarks call, resolved from the library file beside the benchmark
// program at run time, as a host binds them. Add a member here for each export a benchmark
// needs.
struct library_exports {
    decltype(&::encode_cnc_file) encode_cnc_file;
    decltype(&::decode_cnc_file) decode_cnc_file;
    decltype(&::decode_line) decode_line;
};

// Loads the library once per process; a missing library or export ends the program.
const library_exports& library();

} // namespace varnel_bench
