#!/usr/bin/env python3
"""A test that hangs, run by CTest through the suite's launcher in a small tree of its own: when
the test's TIMEOUT is near, the run prints every thread's stack of the test process, of the child
it started and of the daemon that moved to the background (no longer the test's descendant by
its parent), CTest then reports the timeout and goes on to the next test, which passes; nothing
of the hung test is left running afterwards. The hanging program is compiled with the flags given
(the sanitizer of the build the test belongs to), so that gdb is shown to attach to such a
process.

    stacks_on_timeout_test.py LAUNCHER_CMAKE [COMPILE_FLAGS...]

LAUNCHER_CMAKE: the build tree's stacks_on_timeout.cmake, which the small tree reads as the
suite does."""
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

# The test process waits in main's callee; its child waits on a pipe from it, and a grandchild
# that left through a double fork (as a daemon does) polls for the test until it is gone. Each
# waits in a function of its own name, which its stack must show. "--pass" ends at once.
HANG_C = r"""
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

__attribute__((noinline)) static void childReadsItsPipe(int fd)
{
    char c;
    while (read(fd, &c, 1) > 0) {}
}

__attribute__((noinline)) static void daemonPollsForTheTest(pid_t test)
{
    while (kill(test, 0) == 0) usleep(100 * 1000);
}

__attribute__((noinline)) static void testWaitsForever(void)
{
    for (;;) pause();
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--pass") == 0) return 0;
    pid_t test = getpid();
    int p[2];
    if (pipe(p) != 0) return 1;
    if (fork() == 0) {
        close(p[1]);
        childReadsItsPipe(p[0]);
        _exit(0);
    }
    close(p[0]);
    pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0) {
            setsid();
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            daemonPollsForTheTest(test);
            _exit(0);
        }
        _exit(0);
    }
    waitpid(middle, NULL, 0);
    printf("the test waits\n");
    fflush(stdout);
    testWaitsForever();
    return 0;
}
"""

CMAKELISTS = """cmake_minimum_required(VERSION 3.25)
project(hang C)
enable_testing()
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "{launcher}")
add_executable(hang hang.c)
separate_arguments(flags UNIX_COMMAND "{flags}")
target_compile_options(hang PRIVATE -O0 -g ${{flags}})
target_link_options(hang PRIVATE ${{flags}})
add_test(NAME Hang.Forever COMMAND hang)
add_test(NAME After.Passes COMMAND hang --pass)
set_tests_properties(Hang.Forever After.Passes PROPERTIES TIMEOUT {timeout})
"""

# The limit of the hanging test: the stacks are taken a quarter of it before it ends.
TIMEOUT = 40


def fail(message, output=""):
    print(output[-20000:])
    print("FAIL:", message)
    sys.exit(1)


def hang_processes(tree):
    """Pids of the processes that run the small tree's program."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            exe = os.readlink(entry / "exe")
        except OSError:
            continue
        if exe.startswith(str(tree)):
            found.append(int(entry.name))
    return found


def main():
    launcher = sys.argv[1]
    flags = " ".join(sys.argv[2:])
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        (tree / "hang.c").write_text(HANG_C)
        (tree / "CMakeLists.txt").write_text(
            CMAKELISTS.format(launcher=launcher, flags=flags, timeout=TIMEOUT))
        build = tree / "build"
        for cmd in (["cmake", "-S", str(tree), "-B", str(build)],
                    ["cmake", "--build", str(build)]):
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                fail("%s failed" % cmd, r.stdout + r.stderr)
        started = time.monotonic()
        r = subprocess.run(["ctest", "--output-on-failure", "-j1"], cwd=build,
                           capture_output=True, text=True, timeout=TIMEOUT * 4)
        out = r.stdout + r.stderr
        took = time.monotonic() - started

        # CTest still ends the hung test at its limit, and goes on to the next.
        if not re.search(r"Hang\.Forever \.+\*\*\*Timeout", out):
            fail("the hanging test is not reported as timed out", out)
        if not re.search(r"After\.Passes \.+ +Passed", out):
            fail("the run did not go on to the next test", out)
        if took > TIMEOUT * 3:
            fail("the run took %.0f s for a limit of %d s" % (took, TIMEOUT), out)

        header = re.search(r"stacks_on_timeout: \S*/hang is still running after \d+ s of its "
                           r"%d s limit; the stacks of its (\d+) processes follow" % TIMEOUT, out)
        if header is None:
            fail("no stacks were printed", out)
        if int(header.group(1)) != 3:
            fail("expected the stacks of 3 processes, not %s" % header.group(1), out)
        # Each process's block: its header, then gdb's backtrace with its waiting function.
        blocks = re.split(r"\n---- process ", out[header.end():])[1:]
        for function in ("testWaitsForever", "childReadsItsPipe", "daemonPollsForTheTest"):
            if not any(re.search(r"#\d+ .*\b%s \(" % function, b) for b in blocks):
                fail("no stack shows %s" % function, out)
        if "end of the stacks" not in out:
            fail("the stacks were cut short", out)

        # The test's child ends with the test; the daemon notices within its poll.
        deadline = time.monotonic() + 10
        while hang_processes(tree) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = hang_processes(tree)
        if left:
            fail("processes of the hung test still run: %s" % left, out)
    print("the stacks of the test, its child and its daemon were printed before the timeout")


if __name__ == "__main__":
    main()
