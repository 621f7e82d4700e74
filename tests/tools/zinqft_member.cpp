// A fault-tolerance group member (or monitor) as its own process, for the system tests: joins
// a group through libzinqft.so on a transport to the given daemon and prints, one line each,
// every callback, advisory and completion:
//
//   <seconds since 1970, microseconds> <dispatch> <what> [<details>]
//
// JOINING comes just before the member is created, READY (with the status) just after.
// <dispatch> numbers the dispatches of the member's queue: lines of one dispatch (a prepare
// and an activate in one step) share it. Commands on standard input, one a line:
//   weight <n>          zinqftMember_SetWeight
//   destroy             zinqftMember_DestroyEx (the completion prints COMPLETE)
//   destroy-transport   zinqTransport_Destroy of the member's transport
//   exit                ends the program (after closing the library)
//
//   zinqft_member -daemon <d> -service <s> -group <g> [-weight <w>] [-goal <n>] -hb <s>
//                 -prep <s> -act <s> [-destroy-on PREPARE|ACTIVATE|DEACTIVATE] [-monitor <lost>]
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zinq/ft.h"
#include "zinq/zinq.h"

namespace {

zinq_u32 gDispatch = 0; // the dispatch under way
zinqftAction gDestroyOn = static_cast<zinqftAction>(0);
bool gQuit = false;

struct ActionName {
    zinqftAction action;
    const char *name;
};
constexpr ActionName kActions[] = {
    {ZINQFT_PREPARE_TO_ACTIVATE, "PREPARE_TO_ACTIVATE"},
    {ZINQFT_ACTIVATE, "ACTIVATE"},
    {ZINQFT_DEACTIVATE, "DEACTIVATE"},
    {ZINQFT_PREPARE_AND_ACTIVATE, "PREPARE_AND_ACTIVATE"},
};

const char *nameOf(zinqftAction action)
{
    for (const ActionName &a : kActions)
        if (a.action == action) return a.name;
    return "?";
}

void line(const char *what, const std::string &details = "")
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    printf("%lld.%06ld %u %s%s%s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
           gDispatch, what, details.empty() ? "" : " ", details.c_str());
    fflush(stdout);
}

void onComplete(zinqftMember, void *)
{
    line("COMPLETE");
}

void onMember(zinqftMember member, const char *, zinqftAction action, void *)
{
    line("CALLBACK", nameOf(action));
    if (action == gDestroyOn) {
        const zinq_status s = zinqftMember_DestroyEx(member, onComplete);
        line("DESTROYED", std::to_string(s));
        line("RETURNING");
    }
}

void onMonitor(zinqftMonitor, const char *, zinq_u32 count, void *)
{
    line("COUNT", std::to_string(count));
}

void onAdvisory(zinqEvent, zinqMsg message, void *)
{
    const char *subject = nullptr, *description = nullptr;
    zinqMsg_GetSendSubject(message, &subject);
    std::string details = subject != nullptr ? subject : "";
    if (zinqMsg_GetStringEx(message, "ADV_DESC", &description, 0) == ZINQ_OK)
        details += std::string(" ") + description;
    line("ADVISORY", details);
}

const char *option(int argc, char **argv, const char *name, const char *otherwise)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return otherwise;
}

// One command from standard input, when a whole line is there.
void command(zinqftMember member, zinqTransport transport)
{
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    char text[128];
    if (fgets(text, sizeof text, stdin) == nullptr) {
        gQuit = true;
        return;
    }
    unsigned weight = 0;
    if (sscanf(text, "weight %u", &weight) == 1) {
        line("SETWEIGHT", std::to_string(zinqftMember_SetWeight(member, static_cast<zinq_u16>(weight))));
    } else if (strncmp(text, "destroy-transport", 17) == 0) {
        line("TRANSPORT_DESTROYED", std::to_string(zinqTransport_Destroy(transport)));
    } else if (strncmp(text, "destroy", 7) == 0) {
        line("DESTROYED", std::to_string(zinqftMember_DestroyEx(member, onComplete)));
    } else if (strncmp(text, "exit", 4) == 0) {
        gQuit = true;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *daemon = option(argc, argv, "-daemon", nullptr);
    const char *service = option(argc, argv, "-service", nullptr);
    const char *group = option(argc, argv, "-group", "GROUP");
    const auto weight = static_cast<zinq_u16>(atoi(option(argc, argv, "-weight", "1")));
    const auto goal = static_cast<zinq_u16>(atoi(option(argc, argv, "-goal", "1")));
    const double hb = atof(option(argc, argv, "-hb", "0.2"));
    const double prep = atof(option(argc, argv, "-prep", "0.6"));
    const double act = atof(option(argc, argv, "-act", "1.5"));
    const char *monitorLost = option(argc, argv, "-monitor", nullptr);
    const char *destroyOn = option(argc, argv, "-destroy-on", nullptr);
    for (const ActionName &a : kActions)
        if (destroyOn != nullptr && strcmp(destroyOn, a.name) == 0) gDestroyOn = a.action;

    zinqTransport transport = 0;
    zinqQueue queue = 0;
    zinqEvent advisories = 0;
    zinq_status s = zinq_Open();
    if (s == ZINQ_OK) s = zinqTransport_Create(&transport, service, nullptr, daemon);
    if (s == ZINQ_OK) s = zinqQueue_Create(&queue);
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&advisories, queue, onAdvisory, transport, "_QZ.*.QZFT.>",
                                     nullptr);
    zinqftMember member = 0;
    zinqftMonitor monitor = 0;
    // Before the member's timers are armed: what follows is measured from here.
    line("JOINING");
    if (s == ZINQ_OK && monitorLost != nullptr)
        s = zinqftMonitor_Create(&monitor, queue, onMonitor, transport, group, atof(monitorLost),
                                 nullptr);
    else if (s == ZINQ_OK)
        s = zinqftMember_Create(&member, queue, onMember, transport, group, weight, goal, hb, prep,
                                act, nullptr);
    line("READY", std::to_string(s));
    if (s != ZINQ_OK) return 1;
    while (!gQuit) {
        command(member, transport);
        if (zinqQueue_TimedDispatch(queue, 0.02) == ZINQ_OK) ++gDispatch;
    }
    zinq_Close();
    return 0;
}
