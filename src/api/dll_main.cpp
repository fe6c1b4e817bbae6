// The library's set-up and clean-up live in static initialisation and termination (the cipher
// tables are built before the attach notification and released after detach), so the entry
// routine has nothing to do.
#ifdef _WIN32
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif
