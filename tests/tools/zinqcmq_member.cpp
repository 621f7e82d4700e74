// A distributed queue member for the tests, as an application builds one: it links libzinq.so,
// libzinqcm.so, libzinqft.so and libzinqcmq.so, connects to a daemon, makes a member and one
// certified listener, and prints one line per event on standard output:
//   ready                        the member and its listener exist
//   active | inactive            its scheduler advisories
//   reassign <reason>            a task of a lost worker given to another
//   got <subject> <seql>         a task the application received
//
//   zinqcmq_member <daemon> <queue> <workerWeight> <tasks> <schedulerWeight> <heartbeat>
//                  <activation> <subject> [hold]
// With "hold" the listener confirms explicitly and never does: its tasks stay open.
// It runs until it is killed. A member that cannot be made prints "member: <status>" on
// standard error and exits with 1.
//
// zinq_Version is defined here as well and answers $ZINQCMQ_TEST_CORE_VERSION when it is set:
// the libraries, which look the core's version up in the process, then see that one.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zinq/cmq.h"
#include "zinq/zinq.h"

extern "C" const char *zinq_Version(void) noexcept
{
    if (const char *fake = getenv("ZINQCMQ_TEST_CORE_VERSION"); fake != nullptr) return fake;
    using Version = const char *(*)(void);
    auto real = reinterpret_cast<Version>(dlsym(RTLD_NEXT, "zinq_Version"));
    return real != nullptr ? real() : "";
}

namespace {

void say(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void onAdvisory(zinqEvent, zinqMsg msg, void *)
{
    const char *subject = "";
    zinqMsg_GetSendSubject(msg, &subject);
    if (strstr(subject, "QUEUE.SCHEDULER.ACTIVE.") != nullptr) say("active");
    else if (strstr(subject, "QUEUE.SCHEDULER.INACTIVE.") != nullptr) say("inactive");
    else if (strstr(subject, "QUEUE.SCHEDULER.REASSIGN.") != nullptr) {
        const char *reason = "";
        zinqMsg_GetStringEx(msg, "reason", &reason, 0);
        say(std::string("reassign ") + reason);
    }
}

void onTask(zinqcmEvent, zinqMsg msg, void *)
{
    const char *subject = "";
    zinqMsg_GetSendSubject(msg, &subject);
    zinq_u64 seq = 0;
    zinqMsg_GetCMSequence(msg, &seq);
    say(std::string("got ") + subject + " " + std::to_string(seq));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 9) {
        fprintf(stderr, "usage: %s daemon queue workerWeight tasks schedulerWeight heartbeat "
                        "activation subject [hold]\n",
                argv[0]);
        return 2;
    }
    const bool hold = argc > 9 && strcmp(argv[9], "hold") == 0;
    zinqTransport transport = 0;
    zinqQueue queue = 0;
    zinqEvent adv = 0;
    zinqcmTransport cm = 0;
    zinqcmEvent listener = 0;
    if (zinq_Open() != ZINQ_OK || zinqTransport_Create(&transport, nullptr, nullptr, argv[1]) != ZINQ_OK ||
        zinqQueue_Create(&queue) != ZINQ_OK ||
        zinqEvent_CreateListener(&adv, queue, onAdvisory, transport, "_QZ.*.QZCM.QUEUE.>", nullptr) != ZINQ_OK)
        return 1;
    zinq_status s = zinqcmTransport_CreateDistributedQueueEx(
        &cm, transport, argv[2], static_cast<zinq_u32>(atoi(argv[3])),
        static_cast<zinq_u32>(atoi(argv[4])), static_cast<zinq_u16>(atoi(argv[5])), atof(argv[6]),
        atof(argv[7]));
    if (s != ZINQ_OK) {
        fprintf(stderr, "member: %d\n", s);
        return 1;
    }
    if (zinqcmEvent_CreateListener(&listener, queue, onTask, cm, argv[8], nullptr) != ZINQ_OK)
        return 1;
    if (hold && zinqcmEvent_SetExplicitConfirm(listener) != ZINQ_OK) return 1;
    say("ready");
    for (;;) zinqQueue_TimedDispatch(queue, 1);
}
