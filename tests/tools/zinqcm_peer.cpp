// A certified messaging application for the tests, driven line by line on standard input and
// answering line by line on standard output. It links libzinq.so and libzinqcm.so like any
// application, so the certified library resolves the core from the process.
//
//   zinqcm_peer <daemon>      connects an ordinary transport ("-": none, the process transport)
// Commands (answers):
//   cm <name|-> [requestOld]  creates the certified transport        (cm <status> <name>)
//   send <subject>            certified send with the field "x" "v"  (sent <status> <seql>)
//   plain <subject>           ordinary send of an empty message      (plain <status>)
//   endtransport              destroys the ordinary transport first  (ended <status>)
//   name                      the certified name                     (name <status> <name>)
//   touch                     every other public call once, for the trace
//   destroy                   destroys the certified transport       (destroyed <status>)
//   quit
// Certified-messaging advisories on the ordinary transport come out as "adv <subject> <text>".
//
// zinq_Version is defined here as well and answers $ZINQCM_TEST_CORE_VERSION when it is set: the
// certified library, which looks the core's version up in the process, then sees that one.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zinq/cm.h"
#include "zinq/zinq.h"

extern "C" const char *zinq_Version(void) noexcept
{
    if (const char *fake = getenv("ZINQCM_TEST_CORE_VERSION"); fake != nullptr) return fake;
    using Version = const char *(*)(void);
    auto real = reinterpret_cast<Version>(dlsym(RTLD_NEXT, "zinq_Version"));
    return real != nullptr ? real() : "";
}

namespace {

pthread_mutex_t gOut = PTHREAD_MUTEX_INITIALIZER;

void say(const std::string &line)
{
    pthread_mutex_lock(&gOut);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
    pthread_mutex_unlock(&gOut);
}

void onAdvisory(zinqEvent, zinqMsg msg, void *)
{
    const char *subject = "", *text = "";
    zinqMsg_GetSendSubject(msg, &subject);
    zinqMsg_ConvertToString(msg, &text);
    say(std::string("adv ") + subject + " " + text);
}

std::string word(const std::string &line, int n)
{
    size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; ++i) {
        at = line.find(' ', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || at >= line.size()) return "";
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    if (zinq_Open() != ZINQ_OK) return 3;
    zinqTransport transport = ZINQ_ID_PROCESS_TRANSPORT;
    if (strcmp(argv[1], "-") != 0 &&
        zinqTransport_Create(&transport, nullptr, nullptr, argv[1]) != ZINQ_OK)
        return 4;
    zinqQueue queue = 0;
    zinqEvent adv = 0;
    zinqDispatcher dispatcher = 0;
    if (zinqQueue_Create(&queue) != ZINQ_OK ||
        zinqEvent_CreateListener(&adv, queue, onAdvisory, transport, "_QZ.*.QZCM.>", nullptr) !=
            ZINQ_OK ||
        zinqDispatcher_CreateEx(&dispatcher, queue, -1) != ZINQ_OK)
        return 5;
    say("ready");

    zinqcmTransport cm = 0;
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, stdin) != nullptr) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const std::string command = word(line, 0);
        if (command == "cm") {
            const std::string name = word(line, 1);
            const zinq_bool old = word(line, 2) == "requestOld";
            zinq_status s = zinqcmTransport_Create(&cm, transport, name == "-" ? nullptr : name.c_str(),
                                                   old, nullptr, ZINQ_FALSE, nullptr);
            const char *own = "";
            if (s == ZINQ_OK) zinqcmTransport_GetName(cm, &own);
            say("cm " + std::to_string(s) + " " + own);
        } else if (command == "send") {
            zinqMsg m = nullptr;
            zinqMsg_Create(&m);
            zinqMsg_SetSendSubject(m, word(line, 1).c_str());
            zinqMsg_AddStringEx(m, "x", "v", 0);
            zinq_status s = zinqcmTransport_Send(cm, m);
            zinq_u64 seq = 0;
            zinqMsg_GetCMSequence(m, &seq);
            zinqMsg_Destroy(m);
            say("sent " + std::to_string(s) + " " + std::to_string(seq));
        } else if (command == "plain") {
            zinqMsg m = nullptr;
            zinqMsg_Create(&m);
            zinqMsg_SetSendSubject(m, word(line, 1).c_str());
            zinq_status s = zinqTransport_Send(transport, m);
            zinqMsg_Destroy(m);
            say("plain " + std::to_string(s));
        } else if (command == "endtransport") {
            say("ended " + std::to_string(zinqTransport_Destroy(transport)));
        } else if (command == "name") {
            const char *own = "";
            zinq_status s = zinqcmTransport_GetName(cm, &own);
            say("name " + std::to_string(s) + " " + (s == ZINQ_OK ? own : ""));
        } else if (command == "touch") {
            const char *text = nullptr;
            zinq_bool flag = ZINQ_FALSE;
            zinqTransport t = 0;
            zinq_f64 limit = 0;
            zinqMsg m = nullptr;
            zinqMsg_Create(&m);
            zinqcm_Version();
            zinqcmTransport_GetTransport(cm, &t);
            zinqcmTransport_GetRelayAgent(cm, &text);
            zinqcmTransport_GetLedgerName(cm, &text);
            zinqcmTransport_GetSyncLedger(cm, &flag);
            zinqcmTransport_GetRequestOld(cm, &flag);
            zinqcmTransport_SyncLedger(cm);
            zinqcmTransport_SetDefaultCMTimeLimit(cm, 1.5);
            zinqcmTransport_GetDefaultCMTimeLimit(cm, &limit);
            zinqcmTransport_AddListener(cm, "TRACE.L", "TRACE.S");
            zinqcmTransport_ExpireMessages(cm, "TRACE.S", 1);
            zinqcmTransport_RemoveSendState(cm, "TRACE.S");
            zinqMsg_SetCMTimeLimit(m, 3.0);
            zinqMsg_GetCMTimeLimit(m, &limit);
            zinqMsg_GetCMSender(m, &text);
            zinq_u64 seq = 0;
            zinqMsg_GetCMSequence(m, &seq);
            zinqMsg_Destroy(m);
            // Refused, but traced on entry.
            zinqcmTransport_DestroyEx(0, nullptr, nullptr);
            say("touched");
        } else if (command == "destroy") {
            say("destroyed " + std::to_string(zinqcmTransport_Destroy(cm)));
        } else if (command == "quit") {
            break;
        }
    }
    zinqDispatcher_Destroy(dispatcher);
    zinq_Close();
    return 0;
}
