/* Preloaded into a program under test: fsync fails with EIO while the file named by
   ZINQ_FAILFSYNC_WHEN exists, so that a test decides when the device "fails". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

int fsync(int fd)
{
    const char *when = getenv("ZINQ_FAILFSYNC_WHEN");
    if (when != NULL && access(when, F_OK) == 0) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real != NULL ? real(fd) : -1;
}
