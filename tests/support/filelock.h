// Whether another process would be refused the whole-file write lock of a file: a forked child
// asks the operating system (the parent's own table of files in use comes along with fork, so
// the child asks nothing of the file layer).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zinqtest {

inline bool lockedAgainstOtherProcesses(const std::string &path)
{
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Only system calls here: the parent may have threads.
        const int fd = open(path.c_str(), O_RDWR);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &whole) != 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace zinqtest
