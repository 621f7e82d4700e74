/* Sends -count requests on -subject, one at a time, each waiting for its reply, and prints each
   reply, or with -quiet the round trips' median and 99th percentile.

     zinq-request -daemon tcp:127.0.0.1:7500 -subject DEMO.ECHO -count 3 -text ping */
#include <stdio.h>
#include <stdlib.h>

#include "example.h"

static int byValue(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    exampleArgs args = {NULL, NULL, "DEMO.ECHO", "ping", 1, 0, 0};
    parseArgs(argc, argv, &args,
              "[-daemon d] [-service s] [-subject s] [-text t] [-count n] [-quiet]");
    if (args.count < 1) args.count = 1;

    check(zinq_Open(), "open");
    zinqTransport transport = 0;
    check(zinqTransport_Create(&transport, args.service, NULL, args.daemon), "connect");
    zinqMsg request = NULL;
    check(zinqMsg_Create(&request), "create");
    check(zinqMsg_SetSendSubject(request, args.subject), "subject");
    check(zinqMsg_AddU32Ex(request, "seq", 0, 0), "seq");
    check(zinqMsg_AddStringEx(request, "text", args.text, 0), "text");

    double *rounds = calloc((size_t)args.count, sizeof *rounds);
    if (rounds == NULL) check(ZINQ_NO_MEMORY, "samples");
    for (long seq = 1; seq <= args.count; seq++) {
        check(zinqMsg_UpdateU32Ex(request, "seq", (zinq_u32)seq, 0), "seq");
        zinqMsg reply = NULL;
        double start = now();
        /* An answer later than a second comes on a busy machine, or a sanitized build: the
           later requests wait for it. */
        zinq_status s =
            zinqTransport_SendRequest(transport, request, &reply, seq == 1 ? 1.0 : 10.0);
        /* Nobody answers until a replier has subscribed: the first request keeps trying. */
        for (int attempt = 0; seq == 1 && s == ZINQ_TIMEOUT && attempt < 10; attempt++) {
            start = now();
            s = zinqTransport_SendRequest(transport, request, &reply, 1.0);
        }
        check(s, "request");
        rounds[seq - 1] = now() - start;
        if (!args.quiet) {
            const char *text = "";
            zinqMsg_GetStringEx(reply, "text", &text, 0);
            printf("requester: seq=%ld \"%s\" got \"%s\" in %.0f us\n", seq, args.text, text,
                   rounds[seq - 1] * 1e6);
        }
        zinqMsg_Destroy(reply);
    }
    qsort(rounds, (size_t)args.count, sizeof *rounds, byValue);
    if (args.quiet)
            printf("requester: %ld round trips on %s: p50 %.0f us, p99 %.0f us\n", args.count,
               args.subject, rounds[args.count / 2] * 1e6, rounds[args.count * 99 / 100] * 1e6);

    free(rounds);
    zinqMsg_Destroy(request);
    check(zinqTransport_Destroy(transport), "close transport");
    check(zinq_Close(), "close");
    return 0;
}
