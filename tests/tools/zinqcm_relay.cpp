// The relay agent double (tests/support/cmrelaydouble.h) as a program of its own, for tests
// that cannot link it (the Java drivers). It answers searches for its name and confirms what a
// certified transport sends it, until its standard input closes.
//
//   zinqcm_relay <daemon> <service> <agent name>
// Prints "ready" once its listeners are in place at the daemon.
#include <cstdio>

#include "support/cmrelaydouble.h"
#include "zinq/zinq.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: zinqcm_relay <daemon> <service> <agent name>\n");
        return 2;
    }
    if (zinq_Open() != ZINQ_OK) return 3;
    {
        zinqtest::RelayDouble agent(argv[1], argv[3], argv[2]);
        if (!agent.ok()) {
            fprintf(stderr, "zinqcm_relay: the agent could not start\n");
            return 1;
        }
        printf("ready\n");
        fflush(stdout);
        while (getchar() != EOF) {
        }
    }
    zinq_Close();
    return 0;
}
