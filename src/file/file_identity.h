#pragma once

#include <cstdint>
#include <cstdio>

namespace varnel {

// The size of a regular file behind a stream, or -1 where it has none.
std::int64_t regular_file_size(std::FILE* stream);

// Whether both paths name one existing file: the same path, another spelling, a link.
bool same_existing_file(const char* first, const char* second);

} // namespace varnel
