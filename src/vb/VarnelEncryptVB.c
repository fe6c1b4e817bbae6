/*
 * VarnelEncryptVB.dll: the five exports for 32-bit VBA, whose Declare calls only stdcall
 * functions. Each takes its arguments as stdcall and calls VarnelEncrypt.dll's own export, so
 * that a host has one library, with one state (its lock and key cache) and one version, and
 * VarnelEncrypt.h stays the manual for both. The names, ordinals and arguments are the
 * library's.
 */
#include <stdint.h>

/*
 * VarnelEncrypt.dll's exports, reached through this DLL's import table under the names the
 * stdcall functions below take: the header cannot be included, it declares those names cdecl.
 */
extern int32_t(__cdecl* const library_encode_cnc_file)(const char*, const char*, const char*,
                                                       char*) __asm__("__imp__encode_cnc_file");
extern int32_t(__cdecl* const library_decode_cnc_file)(char*, const char*, int32_t, int32_t,
                                                       const char*,
                                                       char*) __asm__("__imp__decode_cnc_file");
extern int32_t(__cdecl* const library_writefile)(const char*, uint32_t, char*,
                                                 uint32_t) __asm__("__imp__writefile");
extern unsigned char(__cdecl* const library_get_version)(char*) __asm__("__imp__get_version");
extern int32_t(__cdecl* const library_decode_line)(int32_t, const char*, char*,
                                                   const char*) __asm__("__imp__decode_line");

#define VB_API __declspec(dllexport)

VB_API int32_t __stdcall encode_cnc_file(const char* input_path, const char* output_path,
                                         const char* key, char* message)
{
    return library_encode_cnc_file(input_path, output_path, key, message);
}

VB_API int32_t __stdcall decode_cnc_file(char* buffer, const char* path, int32_t offset,
                                         int32_t length, const char* key, char* message)
{
    return library_decode_cnc_file(buffer, path, offset, length, key, message);
}

VB_API int32_t __stdcall writefile(const char* first_buffer, uint32_t first_length,
                                   char* second_buffer, uint32_t second_length)
{
    return library_writefile(first_buffer, first_length, second_buffer, second_length);
}

VB_API unsigned char __stdcall get_version(char* version_text)
{
    return library_get_version(version_text);
}

VB_API int32_t __stdcall decode_line(int32_t length, const char* cipher_bytes, char* text,
                                     const char* key)
{
    return library_decode_line(length, cipher_bytes, text, key);
}
