/* What the four example programs share: their command-line options, a stop on the first failed
   call, and waiting until the daemon holds a subscription. Copy it with the program you start
   from. */
#ifndef ZINQ_EXAMPLES_EXAMPLE_H
#define ZINQ_EXAMPLES_EXAMPLE_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zinq/zinq.h"

typedef struct {
    const char *daemon;  /* -daemon: "7500", "tcp:host:port", "ipc:port"; NULL for "7500" */
    const char *service; /* -service: the daemon's service; NULL for the default */
    const char *subject; /* -subject */
    const char *text;    /* -text: what the messages say */
    long count;          /* -count: messages to send, receive or answer; 0: until stopped */
    long size;           /* -size: bytes of payload in each message */
    int quiet;           /* -quiet: print only the summary */
} exampleArgs;

/* Reads "-name value" pairs and -quiet over the defaults in `args`; prints `usage` and
   exits 2 on anything else. */
static inline void parseArgs(int argc, char **argv, exampleArgs *args, const char *usage)
{
    for (int i = 1; i < argc; i++) {
        const char *name = argv[i];
        if (strcmp(name, "-quiet") == 0) {
            args->quiet = 1;
            continue;
        }
        if (i + 1 >= argc) goto bad;
        const char *value = argv[++i];
        if (strcmp(name, "-daemon") == 0)
            args->daemon = value;
        else if (strcmp(name, "-service") == 0)
            args->service = value;
        else if (strcmp(name, "-subject") == 0)
            args->subject = value;
        else if (strcmp(name, "-text") == 0)
            args->text = value;
        else if (strcmp(name, "-count") == 0)
            args->count = atol(value);
        else if (strcmp(name, "-size") == 0)
            args->size = atol(value);
        else
            goto bad;
    }
    return;
bad:
    fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    exit(2);
}

/* Exits 1 with the status text when a call failed. */
static inline void check(zinq_status status, const char *what)
{
    if (status == ZINQ_OK) return;
    fprintf(stderr, "%s: %s\n", what, zinqStatus_GetText(status));
    exit(1);
}

/* Seconds on a clock that only goes forward. */
static inline double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Set by SIGINT or SIGTERM: the programs that wait for messages end their loop. */
static volatile sig_atomic_t gStop = 0;

static inline void onStopSignal(int signal)
{
    (void)signal;
    gStop = 1;
}

static inline void catchStopSignals(void)
{
    signal(SIGINT, onStopSignal);
    signal(SIGTERM, onStopSignal);
}

static inline void onInbox(zinqEvent event, zinqMsg message, void *closure)
{
    (void)event;
    (void)message;
    *(int *)closure = 1;
}

/* The daemon reads a client's link in order: once a message sent after a subscription has come
   back to an inbox, the daemon holds the subscription and nothing published from then on is
   missed. Dispatches `queue` meanwhile. */
static inline void waitUntilSubscribed(zinqTransport transport, zinqQueue queue)
{
    char inbox[128];
    check(zinqTransport_CreateInbox(transport, inbox, sizeof inbox), "inbox");
    int back = 0;
    zinqEvent event = 0;
    check(zinqEvent_CreateListener(&event, queue, onInbox, transport, inbox, &back), "listen");
    zinqMsg ping = NULL;
    check(zinqMsg_Create(&ping), "create");
    check(zinqMsg_SetSendSubject(ping, inbox), "subject");
    check(zinqTransport_Send(transport, ping), "send");
    zinqMsg_Destroy(ping);
    double deadline = now() + 10.0;
    while (!back && !gStop && now() < deadline) zinqQueue_TimedDispatch(queue, 0.1);
    zinqEvent_DestroyEx(event, NULL);
    if (!back) check(ZINQ_TIMEOUT, "subscription");
}

#endif /* ZINQ_EXAMPLES_EXAMPLE_H */
