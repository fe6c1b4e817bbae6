#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testkit/files.h"
#include "testkit/library.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <vector>
#endif

using namespace varnel_testkit;

namespace {

static_assert(sizeof(get_version(nullptr)) == 1, "get_version sets one byte: the header says so");

// The buffer get_version gets, '#' beforehand, so that every byte it writes shows.
std::string call_get_version(unsigned& result)
{
    char text[VARNEL_VERSION_TEXT_SIZE + 8];
    std::memset(text, '#', sizeof text);
    result = library().get_version(text);
    return std::string(text, sizeof text);
}

std::string padded(const std::string& version_text)
{
    std::string buffer = version_text;
    buffer.push_back('\0');
    buffer.resize(VARNEL_VERSION_TEXT_SIZE + 8, '#');
    return buffer;
}

TEST(get_version, reports_1_0_0_5_with_its_terminator_and_nothing_after)
{
    // On Windows: the library beside the host is the "VarnelEncrypt.dll" the search finds.
    unsigned result = 0;
    EXPECT_EQ(call_get_version(result), padded("1.0.0.5"));
    EXPECT_EQ(result, 1u);
}

TEST(get_version, a_null_buffer_is_a_failure)
{
    EXPECT_EQ(library().get_version(nullptr), 0);
}

#ifdef _WIN32

// The version information of the library file, read back as Explorer reads it.
class version_resource : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string path = beside_executable(library_file_name());
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
        ASSERT_NE(size, 0u) << path << " carries no version information";
        block_.assign(size, 0);
        ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), handle, size, block_.data()));
    }

    static void* query(const std::string& sub_block, UINT& length)
    {
        void* value = nullptr;
        length = 0;
        if (!VerQueryValueA(block_.data(), sub_block.c_str(), &value, &length)) {
            return nullptr;
        }
        return value;
    }

    static std::vector<unsigned char> block_;
};

std::vector<unsigned char> version_resource::block_;

TEST_F(version_resource, fixed_part_holds_the_released_values)
{
    UINT length = 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query("\\", length));
    ASSERT_NE(fixed, nullptr);
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    struct row {
        const char* field;
        DWORD actual;
        DWORD expected;
    };
    const row rows[] = {
        {"signature", fixed->dwSignature, 0xFEEF04BD},
        {"file version, high word pair (1.0)", fixed->dwFileVersionMS, 0x00010000},
        {"file version, low word pair (0.5)", fixed->dwFileVersionLS, 0x00000005},
        {"product version, high word pair (1.0)", fixed->dwProductVersionMS, 0x00010000},
        {"product version, low word pair (0.1)", fixed->dwProductVersionLS, 0x00000001},
        {"file flags mask", fixed->dwFileFlagsMask, 0x17},
        {"file flags", fixed->dwFileFlags, 0},
        {"operating system (VOS__WINDOWS32)", fixed->dwFileOS, 4},
        {"file type (VFT_DLL)", fixed->dwFileType, 2},
        {"file subtype", fixed->dwFileSubtype, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.actual, r.expected) << r.field;
    }
}

TEST_F(version_resource, string_table_holds_the_released_texts)
{
    // Explorer picks the string table through the translation list: U.S. English, Unicode.
    UINT length = 0;
    const auto* translation = static_cast<const WORD*>(query("\\VarFileInfo\\Translation", length));
    ASSERT_NE(translation, nullptr);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    struct row {
        const char* key;
        const char* expected;
    };
    const row rows[] = {
        {"FileVersion", "1.0.0.6"},
        {"ProductVersion", "1.0.0.1"},
        {"InternalName", "VarnelEncrypt"},
        {"OriginalFilename", "VarnelEncrypt.dll"},
        {"FileDescription", "VarnelEncrypt Dynamic Link Library (DLL)"},
        {"ProductName", "VarnelEncrypt Dynamic Link Library (DLL)"},
        {"CompanyName", "VarnelEncrypt developers"},
        {"LegalCopyright", "Copyright (C) VarnelEncrypt developers"},
    };
    for (const row& r : rows) {
        const auto* value = static_cast<const char*>(
            query(std::string("\\StringFileInfo\\040904b0\\") + r.key, length));
        ASSERT_NE(value, nullptr) << r.key << " is missing";
        EXPECT_STREQ(value, r.expected) << r.key;
    }
}

namespace fs = std::filesystem;

// Runs the probe host in folder host with working directory cwd and, if given, folder
// path_first at the head of PATH; its output line, e.g. "1 1.0.0.5" or "0 untouched".
std::string run_probe(const fs::path& host, const fs::path& cwd, const fs::path& path_first)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        return "no pipe";
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    const DWORD path_size = GetEnvironmentVariableA("PATH", nullptr, 0);
    std::string saved_path(path_size, '\0');
    GetEnvironmentVariableA("PATH", &saved_path[0], path_size);
    saved_path.resize(path_size > 0 ? path_size - 1 : 0);
    if (!path_first.empty()) {
        SetEnvironmentVariableA("PATH", (path_first.string() + ";" + saved_path).c_str());
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command = "\"" + (host / VARNEL_version_probe).string() + "\" host_library.dll";
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        cwd.string().c_str(), &startup, &process);
    SetEnvironmentVariableA("PATH", saved_path.c_str());
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return "probe did not start";
    }
    std::string output;
    char chunk[256];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        output.append(chunk, got);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(read_end);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.pop_back();
    }
    return output;
}

// The search for "VarnelEncrypt.dll" runs through the host's folder, then the current directory
// and the system folders (in Wine's order, cwd first; Windows' safe search puts the system
// folders first), then PATH. The probe host lives in a folder without that name and loads the
// library as host_library.dll, so each case decides through cwd and PATH which file answers.
TEST(get_version_search, reports_the_file_the_library_search_finds_under_the_name)
{
    const fs::path bin = fs::path(beside_executable(""));
    const fs::path root = bin / "get_version_search";
    fs::remove_all(root);
    const auto place = [&](const char* folder, const fs::path& from, const char* as) {
        fs::create_directories(root / folder);
        fs::copy_file(from, root / folder / as);
    };
    const fs::path library_file = bin / library_file_name();
    for (const char* host : {"host", "host_beside_ten"}) {
        place(host, bin / VARNEL_version_probe, VARNEL_version_probe);
        place(host, library_file, "host_library.dll");
    }
    place("host_beside_ten", bin / VARNEL_version_stub_ten, "VarnelEncrypt.dll");
    place("max", bin / VARNEL_version_stub_max, "VarnelEncrypt.dll");
    place("ten", bin / VARNEL_version_stub_ten, "VarnelEncrypt.dll");
    place("no_version", bin / VARNEL_version_stub_none, "VarnelEncrypt.dll");
    place("bad_signature", bin / VARNEL_version_stub_bad_signature, "VarnelEncrypt.dll");
    place("no_fixed_part", bin / VARNEL_version_stub_no_fixed_part, "VarnelEncrypt.dll");
    place("this_library", library_file, "VarnelEncrypt.dll");
    fs::create_directories(root / "not_a_library");
    std::ofstream(root / "not_a_library" / "VarnelEncrypt.dll") << "G01 X10 Y20\n";
    fs::create_directories(root / "empty");

    struct row {
        const char* name;
        const char* host;
        const char* cwd;
        const char* path_first;
        const char* expected;
    };
    const row rows[] = {
        {"no file of the name anywhere: failure, buffer untouched", "host", "empty", "",
         "0 untouched"},
        {"the largest numbers: 23 characters", "host", "max", "", "1 65535.65535.65535.65535"},
        {"each zero one digit; product version and string table not read", "host", "ten", "",
         "1 10.0.0.0"},
        {"a file with resources but no version information", "host", "no_version", "",
         "0 untouched"},
        {"a file that is no library at all", "host", "not_a_library", "", "0 untouched"},
        {"a fixed part with another signature", "host", "bad_signature", "", "0 untouched"},
        {"a root block of length 0", "host", "no_fixed_part", "", "0 untouched"},
        {"this library under the name reports its fixed version", "host", "this_library", "",
         "1 1.0.0.5"},
        {"found through PATH", "host", "empty", "max", "1 65535.65535.65535.65535"},
        {"the current directory before PATH", "host", "ten", "max", "1 10.0.0.0"},
        {"the host's folder before the current directory", "host_beside_ten", "max", "",
         "1 10.0.0.0"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(run_probe(root / r.host, root / r.cwd,
                            *r.path_first ? root / r.path_first : fs::path()),
                  r.expected)
            << r.name;
    }
}

#endif

} // namespace
