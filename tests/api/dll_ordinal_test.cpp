#include <gtest/gtest.h>

#include <windows.h>

#include "test_support.h"

using namespace varnel_test;

namespace {

TEST(dll_exports, each_ordinal_resolves_to_its_named_export)
{
    HMODULE module = LoadLibraryA(beside_executable(library_file_name()).c_str());
    ASSERT_NE(module, nullptr);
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
    FreeLibrary(module);
}

} // namespace
