/* Answers requests on -subject: each reply carries the request's "seq" and its "text" behind
   "re: ". Stops after -count requests, or on Ctrl-C with -count 0.

     zinq-reply -daemon tcp:127.0.0.1:7500 -subject DEMO.ECHO */
#include <stdio.h>

#include "example.h"

/* Shared by main and onRequest through the listener's closure. It lives on main's stack, so it
   must outlast the listener. */
typedef struct {
    const exampleArgs *args;
    zinqTransport transport;
    long answered;
} replyState;

static void onRequest(zinqEvent event, zinqMsg request, void *closure)
{
    (void)event;
    replyState *state = closure;
    /* The getters' statuses are ignored, so a request without these fields does not stop the
       replier. */
    zinq_u32 seq = 0;
    const char *text = "";
    zinqMsg_GetU32Ex(request, "seq", &seq, 0);
    zinqMsg_GetStringEx(request, "text", &text, 0);
    /* Longer answers are cut to fit: 4 characters of prefix, up to 251 of text and the closing
       null. */
    char answer[256];
    snprintf(answer, sizeof answer, "re: %s", text);

    /* Through check, a failure in any of these calls ends the whole program, not just this answer. */
    zinqMsg reply = NULL;
    check(zinqMsg_Create(&reply), "create");
    check(zinqMsg_AddU32Ex(reply, "seq", seq, 0), "seq");
    check(zinqMsg_AddStringEx(reply, "text", answer, 0), "text");
    /* To the request's reply subject, an inbox of the requester. */
    check(zinqTransport_SendReply(state->transport, reply, request), "reply");
    zinqMsg_Destroy(reply);
    /* Counted only after the send succeeded; main's loop compares this with -count. */
    state->answered++;
    if (!state->args->quiet) {
        printf("replier: answered seq=%u \"%s\"\n", seq, answer);
        fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    exampleArgs args = {NULL, NULL, "DEMO.ECHO", NULL, 0, 0, 0};
    parseArgs(argc, argv, &args, "[-daemon d] [-service s] [-subject s] [-count n] [-quiet]");
    catchStopSignals();

    check(zinq_Open(), "open");
    replyState state = {&args, 0, 0};
    check(zinqTransport_Create(&state.transport, args.service, NULL, args.daemon), "connect");
    zinqQueue queue = 0;
    check(zinqQueue_Create(&queue), "queue");
    zinqEvent listener = 0;
    check(zinqEvent_CreateListener(&listener, queue, onRequest, state.transport, args.subject,
                                   &state),
          "listen");
    /* This dispatches the same queue, so requests may be answered and counted before the line
       below is printed. */
    waitUntilSubscribed(state.transport, queue);
    printf("replier: answering on %s\n", args.subject);
    fflush(stdout);

    /* The 0.1 second limit lets the loop notice gStop even when no requests arrive. */
    while (!gStop && (args.count == 0 || state.answered < args.count))
        zinqQueue_TimedDispatch(queue, 0.1);

    printf("replier: answered %ld requests\n", state.answered);
    /* Torn down in reverse order of creation: listener, queue, transport, library. */
    zinqEvent_DestroyEx(listener, NULL);
    zinqQueue_DestroyEx(queue, NULL, NULL);
    check(zinqTransport_Destroy(state.transport), "close transport");
    check(zinq_Close(), "close");
    return 0;
}
