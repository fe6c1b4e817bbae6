#include <gtest/gtest.h>

#include <windows.h>

#include "testkit/files.h"
#include "testkit/library.h"

using namespace varnel_testkit;

namespace {

TEST(dll_exports, each_ordinal_resolves_to_its_named_export)
{
    const loaded_library lib(beside_executable(library_file_name()));
    ASSERT_TRUE(lib.loaded());
    const auto module = static_cast<HMODULE>(lib.module());
    struct row {
        WORD ordinal;
        const char* name;
    };
    // Frozen: hosts bind by these numbers.
    const row rows[] = {
        {1, "encode_cnc_file"}, {2, "decode_cnc_file"}, {3, "writefile"},
        {4, "get_version"},     {5, "decode_line"},
    };
    for (const row& r : rows) {
        const FARPROC by_name = GetProcAddress(module, r.name);
        const FARPROC by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(r.ordinal));
        EXPECT_NE(by_name, nullptr) << r.name << " is not exported by name";
        EXPECT_EQ(by_ordinal, by_name) << "ordinal " << r.ordinal << " is not " << r.name;
    }
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(6)), nullptr) << "a sixth export";
}

} // namespace
