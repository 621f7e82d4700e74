/* Listens on -subject (wildcards welcome: DEMO.*.IBM, DEMO.>) and prints each message; stops
   after -count messages, or on Ctrl-C with -count 0. Prints "listening on <subject>" once the
   daemon has the subscription, so that a script can start publishing after that line.

     zinq-listen -daemon tcp:127.0.0.1:7500 -subject "DEMO.>" -count 10 */
#include <stdio.h>

#include "example.h"

typedef struct {
    const exampleArgs *args;
    long received;
    double first, last; /* arrival of the first and the last message, seconds */
} listenState;

static void onMessage(zinqEvent event, zinqMsg message, void *closure)
{
    (void)event;
    listenState *state = closure;
    state->last = now();
    if (state->received++ == 0) state->first = state->last;
    if (state->args->quiet) return;
    const char *subject = "?", *text = "";
    zinqMsg_GetSendSubject(message, &subject);
    zinqMsg_ConvertToString(message, &text);
    printf("listener: %s %s\n", subject, text);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    exampleArgs args = {NULL, NULL, "DEMO.>", NULL, 0, 0, 0};
    parseArgs(argc, argv, &args, "[-daemon d] [-service s] [-subject s] [-count n] [-quiet]");
    catchStopSignals();

    check(zinq_Open(), "open");
    zinqTransport transport = 0;
    check(zinqTransport_Create(&transport, args.service, NULL, args.daemon), "connect");
    zinqQueue queue = 0;
    check(zinqQueue_Create(&queue), "queue");
    listenState state = {&args, 0, 0, 0};
    zinqEvent listener = 0;
    check(zinqEvent_CreateListener(&listener, queue, onMessage, transport, args.subject, &state),
          "listen");
    waitUntilSubscribed(transport, queue);
    printf("listener: listening on %s\n", args.subject);
    fflush(stdout);

    /* Messages are handed to onMessage by dispatching the queue on this thread. */
    while (!gStop && (args.count == 0 || state.received < args.count))
        zinqQueue_TimedDispatch(queue, 0.1);

    double seconds = state.last - state.first;
    printf("listener: received %ld messages", state.received);
    if (args.quiet && state.received > 1 && seconds > 0)
        printf(" in %.3f s (%.0f messages/s)", seconds, (double)(state.received - 1) / seconds);
    printf("\n");
    zinqEvent_DestroyEx(listener, NULL);
    zinqQueue_DestroyEx(queue, NULL, NULL);
    check(zinqTransport_Destroy(transport), "close transport");
    check(zinq_Close(), "close");
    return 0;
}
