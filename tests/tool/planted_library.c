/* Stands for a library that someone else put where the tool might load it: being loaded is
 * enough to run its code, and this code leaves a mark where VARNEL_PLANTED_MARK says. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void planted(void)
{
    const char* mark = getenv("VARNEL_PLANTED_MARK");
    if (mark != NULL) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            close(fd);
        }
    }
}
