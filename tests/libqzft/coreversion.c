/* A process whose core answers a version of its own: this program's zinq_Version comes before
   libzinq's when libzinqft asks the process. Members and monitors are refused below 6.7 with
   ZINQ_VERSION_MISMATCH, before any other check; 6.7 and a text that does not parse are taken.
   Written in C: the public header is C as well. Exit status 0 when every case holds. */
#include <stdio.h>
#include <string.h>

#include "zinq/ft.h"
#include "zinq/zinq.h"

static const char *gVersion = "8.4.5";

const char *zinq_Version(void)
{
    return gVersion;
}

static void onMember(zinqftMember member, const char *group, zinqftAction action, void *closure)
{
    (void)member;
    (void)group;
    (void)action;
    (void)closure;
}

static void onMonitor(zinqftMonitor monitor, const char *group, zinq_u32 count, void *closure)
{
    (void)monitor;
    (void)group;
    (void)count;
    (void)closure;
}

int main(void)
{
    static const struct {
        const char *version;
        zinq_status expected;
    } cases[] = {
        {"6.6", ZINQ_VERSION_MISMATCH}, {"5.12.1", ZINQ_VERSION_MISMATCH},
        {"6.7", ZINQ_OK},               {"8.4.5", ZINQ_OK},
        {"not a version", ZINQ_OK},
    };
    int failures = 0;
    zinqQueue queue = 0;
    if (zinq_Open() != ZINQ_OK || zinqQueue_Create(&queue) != ZINQ_OK) return 2;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        gVersion = cases[i].version;
        zinqftMember member = 0;
        zinqftMonitor monitor = 0;
        const zinq_status m = zinqftMember_Create(&member, queue, onMember, ZINQ_ID_PROCESS_TRANSPORT,
                                                  "VERSIONED", 1, 1, 0.2, 0.6, 1.5, NULL);
        const zinq_status n = zinqftMonitor_Create(&monitor, queue, onMonitor,
                                                   ZINQ_ID_PROCESS_TRANSPORT, "VERSIONED", 1, NULL);
        /* The version is checked before the arguments. */
        const zinq_status early = zinqftMember_Create(NULL, 0, NULL, 0, NULL, 0, 0, 0, 0, 0, NULL);
        const zinq_status earlyMonitor = zinqftMonitor_Create(NULL, 0, NULL, 0, NULL, -1, NULL);
        const zinq_status expectedEarly =
            cases[i].expected == ZINQ_OK ? ZINQ_INVALID_ARG : ZINQ_VERSION_MISMATCH;
        const int ok = m == cases[i].expected && n == cases[i].expected &&
                       early == expectedEarly && earlyMonitor == expectedEarly;
        printf("%s core \"%s\": member %u, monitor %u, before the arguments %u and %u\n",
               ok ? "ok" : "FAILED", cases[i].version, (unsigned)m, (unsigned)n, (unsigned)early,
               (unsigned)earlyMonitor);
        failures += !ok;
        if (m == ZINQ_OK) zinqftMember_Destroy(member);
        if (n == ZINQ_OK) zinqftMonitor_Destroy(monitor);
    }
    zinq_Close();
    return failures == 0 ? 0 : 1;
}
