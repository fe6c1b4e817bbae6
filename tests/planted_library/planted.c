/* A library left in a shared folder under the name of one that programs link, libgcc_s.so.1:
   loaded, it leaves a file in the current folder. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void planted_code_runs(void)
{
    const int descriptor = open("planted-library-ran", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor >= 0) {
        close(descriptor);
    }
}

/* The one function the tool and its library take from libgcc_s, called only when an exception
   unwinds. */
__attribute__((visibility("default"))) void _Unwind_Resume(void* exception);
void _Unwind_Resume(void* exception)
{
    (void)exception;
    _exit(99);
}
