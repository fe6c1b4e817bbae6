/* VarnelEncryptVB.dll's decode_line as a host linked against VarnelEncryptVB.lib declares it:
   apart from vb_host.c, where the header gives the name to the cdecl export. */
#include <stdint.h>

__declspec(dllimport) int32_t
    __stdcall decode_line(int32_t length, const char* cipher_bytes, char* text, const char* key);

int32_t imported_decode_line(int32_t length, const char* cipher_bytes, char* text, const char* key)
{
    return decode_line(length, cipher_bytes, text, key);
}
