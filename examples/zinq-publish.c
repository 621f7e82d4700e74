/* Publishes -count messages on -subject through a daemon. Each message carries "seq" (1, 2, ...),
   "text" (-text) and, with -size, a "data" field of that many bytes.

     zinq-publish -daemon tcp:127.0.0.1:7500 -subject DEMO.PRICES.IBM -count 5 -text "IBM 101.25" */
#include <stdio.h>
#include <stdlib.h>

#include "example.h"

int main(int argc, char **argv)
{
    exampleArgs args = {NULL, NULL, "DEMO.HELLO", "hello", 1, 0, 0};
    parseArgs(argc, argv, &args,
              "[-daemon d] [-service s] [-subject s] [-text t] [-count n] [-size bytes] [-quiet]");
    const char *text = args.text;

    check(zinq_Open(), "open");
    zinqTransport transport = 0;
    check(zinqTransport_Create(&transport, args.service, NULL, args.daemon), "connect");

    /* One message, its fields updated before each send. */
    zinqMsg message = NULL;
    check(zinqMsg_Create(&message), "create");
    check(zinqMsg_SetSendSubject(message, args.subject), "subject");
    check(zinqMsg_AddU32Ex(message, "seq", 0, 0), "seq");
    check(zinqMsg_AddStringEx(message, "text", text, 0), "text");
    if (args.size > 0) {
        void *data = calloc(1, (size_t)args.size);
        if (data == NULL) check(ZINQ_NO_MEMORY, "data");
        check(zinqMsg_AddOpaqueEx(message, "data", data, (zinq_u32)args.size, 0), "data");
        free(data);
    }

    double start = now();
    for (long seq = 1; seq <= args.count; seq++) {
        check(zinqMsg_UpdateU32Ex(message, "seq", (zinq_u32)seq, 0), "seq");
        check(zinqTransport_Send(transport, message), "send");
        if (!args.quiet) printf("publisher: sent %s seq=%ld \"%s\"\n", args.subject, seq, text);
    }
    double seconds = now() - start;
    if (args.quiet)
        printf("publisher: sent %ld messages on %s in %.3f s (%.0f messages/s)\n", args.count,
               args.subject, seconds, seconds > 0 ? (double)args.count / seconds : 0.0);

    zinqMsg_Destroy(message);
    /* Destroying the transport hands what is still queued to the daemon first. */
    check(zinqTransport_Destroy(transport), "close transport");
    check(zinq_Close(), "close");
    return 0;
}
