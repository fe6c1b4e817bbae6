#include <cstdint>
#include <cstdio>
#include <cstring>

#include "VarnelEncrypt.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
const char* const dump_path = "D:\\writefile.txt";
#else
const char* const dump_path = "writefile.txt";
#endif

const char marker[4] = {'o', 'k', '2', '\0'};

#ifdef _WIN32

bool token_names(HANDLE token, TOKEN_INFORMATION_CLASS which, PSID owner)
{
    // Room for TOKEN_USER or TOKEN_OWNER with the largest SID, aligned for the pointer inside.
    alignas(void*) unsigned char room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!GetTokenInformation(token, which, room, sizeof room, &size)) {
        return false;
    }
    const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(room)->User.Sid
                                        : reinterpret_cast<TOKEN_OWNER*>(room)->Owner;
    return EqualSid(sid, owner) != FALSE;
}

// The calling thread's identity, impersonated or not, owns the file: as its user, or as the
// owner it gives new files (an elevated administrator's are the Administrators group's).
bool owned_by_caller(HANDLE file)
{
    DWORD volume_flags = 0;
    if (GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr,
                                      0) &&
        (volume_flags & FILE_PERSISTENT_ACLS) == 0) {
        return true; // FAT and the like keep no owners: any file there is anyone's to write
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool ours = false;
    HANDLE token = nullptr;
    if (owner != nullptr && (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) ||
                             OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))) {
        ours = token_names(token, TokenUser, owner) || token_names(token, TokenOwner, owner);
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return ours;
}

// A link is opened as itself, so that the checks below see it and nothing is written through it.
std::FILE* open_dump()
{
    HANDLE file = CreateFileA(dump_path, GENERIC_WRITE | READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool usable =
        GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        info.nNumberOfLinks == 1 && owned_by_caller(file) && SetEndOfFile(file);
    const int descriptor =
        usable ? _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY) : -1;
    if (descriptor < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* dump = _fdopen(descriptor, "wb");
    if (dump == nullptr) {
        _close(descriptor);
    }
    return dump;
}

#else

// Not truncated on open: a file that is not the caller's own must stay as it is.
std::FILE* open_dump()
{
    const int descriptor =
        open(dump_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
             S_IRUSR | S_IWUSR);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat state;
    const bool usable = fstat(descriptor, &state) == 0 && S_ISREG(state.st_mode) &&
                        state.st_nlink == 1 && state.st_uid == geteuid() &&
                        ftruncate(descriptor, 0) == 0;
    std::FILE* dump = usable ? fdopen(descriptor, "w") : nullptr;
    if (dump == nullptr) {
        close(descriptor);
    }
    return dump;
}

#endif

void write_text(std::FILE* dump, const char* bytes, std::uint32_t count)
{
    if (dump == nullptr || bytes == nullptr || count == 0) {
        return;
    }
    // The bytes of a text-mode write on every platform: CR LF for each line feed.
    const char* const end = bytes + count;
    while (bytes != end) {
        const auto rest = static_cast<std::size_t>(end - bytes);
        const auto* line_feed = static_cast<const char*>(std::memchr(bytes, '\n', rest));
        if (line_feed == nullptr) {
            std::fwrite(bytes, 1, rest, dump);
            return;
        }
        std::fwrite(bytes, 1, static_cast<std::size_t>(line_feed - bytes), dump);
        std::fwrite("\r\n", 1, 2, dump);
        bytes = line_feed + 1;
    }
}

} // namespace

extern "C" int32_t VARNEL_CALL writefile(const char* first_buffer, uint32_t first_length,
                                         char* second_buffer, uint32_t second_length)
{
    std::FILE* dump = open_dump();
    // Where the two buffers overlap, the dump shows first_buffer before and after the marker.
    write_text(dump, first_buffer, first_length);
    if (second_buffer != nullptr) {
        std::memcpy(second_buffer, marker, sizeof marker);
    }
    write_text(dump, first_buffer, first_length);
    write_text(dump, second_buffer, second_length);
    // A dump that cannot be written is not the host's failure: the result stays 1.
    if (dump != nullptr) {
        std::fclose(dump);
    }
    return 1;
}
