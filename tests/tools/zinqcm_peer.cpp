// A certified messaging application for the tests, driven line by line on standard input and
// answering line by line on standard output. It links libzinq.so and libzinqcm.so like any
// application, so the certified library resolves the core from the process.
//
//   zinqcm_peer <daemon> [service [network]]
//                             connects an ordinary transport ("-": none, the process transport)
// Commands (answers):
//   cm <name|-> [requestOld] [ledger=<file>] [sync] [relay=<agent>]
//                             creates the certified transport, with a ledger file,
//                             synchronous ledger writes and a relay agent when asked
//                                                                    (cm <status> <name>)
//   connect / disconnect      to and from the relay agent (connected / disconnected <status>)
//   remove <name> <subject>   ends a listener's registration         (removed <status>)
//   allow <name> / disallow <name>  lifts or sets a refusal   (allowed / disallowed <status>)
//   review <subject>          the ledger review: one line per summary,
//                             "review <subject> <msgs> <bytes> <last> [<listener>=<confirmed>]..."
//                             then                                   (reviewed <status>)
//   syncledger                forces the ledger to disk              (synced <status>)
//   ledgername                the open ledger's name           (ledgername <status> <name|->)
//   send <subject> [n]        n certified sends (default 1) with "x" "v" (sent <status> <seql>)
//   plain <subject>           ordinary send of an empty message      (plain <status>)
//   listen <subject> [explicit] [dieat=<seql>]
//                             certified listener; each message comes out as
//                             "got <subject> <sender|-> <seql|0>"     (listening <status>);
//                             with dieat the process kills itself (SIGKILL) in the callback
//                             of that number, after its line and before the library confirms
//   confirm <seql>            confirms the held delivery of that number (confirmed <status>)
//   plainlisten <subject>     an ordinary listener: "plain <subject> <seql|0>" per message
//                             (plainlistening <status>)
//   unlisten <cancel|keep>    destroys the certified listener         (unlistened <status>)
//   add <name> <subject>      names a listener in advance            (added <status>)
//   drop <seql>...            the ordinary transport's send hook drops certified data of these
//                             numbers, once each                      (dropping)
//   skip <from> <to>          a delivery hook drops certified data from..to, once each (skipping)
//   dropctl <code> [n]        the send hook drops the next n (default 1) control messages of
//                             that code ("NAK", "ACK"...)                 (droppingctl)
//   lose <percent> [seed]     from now on the send and the delivery hook each drop that share
//                             of every message, at random (0: none)        (losing)
//                             Certified data resent point to point comes out as
//                             "resend <seql> cmsub=<..> cmssub=<..> cmttl=<..>", then
//                             "resendret <seql> <cmret>"
//   watch                     every certified control message sent comes out as
//                             "ctl <cmtyp> <field>=<value>..."         (watching)
//   clock <seconds>           moves the timers' clock forward         (clock <total offset>)
//   request <subject> <timeout> certified request                    (reply <status> <x|->)
//   replier <subject>         answers certified requests with "x" "r" (replying <status>)
//   endtransport              destroys the ordinary transport first  (ended <status>)
//   name                      the certified name                     (name <status> <name>)
//   touch                     every other public call once, for the trace
//   destroy                   destroys the certified transport       (destroyed <status>)
//   quit
// Certified-messaging advisories on the ordinary transport come out as "adv <subject> <text>".
// A command that subscribes (cm, listen, add, replier) answers once the daemon holds the
// subscriptions, so that what other processes send next reaches them.
//
// zinq_Version is defined here as well and answers $ZINQCM_TEST_CORE_VERSION when it is set: the
// certified library, which looks the core's version up in the process, then sees that one.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libqz/runtime/evmgr.h"
#include "libqz/runtime/open.h"
#include "libqz/subject/subject.h"
#include "support/subscribed.h"
#include "zinq/cm.h"
#include "zinq/hooks.h"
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

// The timers' clock: the wall clock moved forward by the test.
std::atomic<double> gOffset{0};
zinq_f64 movedClock()
{
    auto wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return wall.count() + gOffset.load();
}

// What the hooks drop, under gOut's sibling lock.
pthread_mutex_t gHooks = PTHREAD_MUTEX_INITIALIZER;
std::multiset<zinq_u64> gDropSends;
zinq_u64 gSkipFrom = 0, gSkipTo = 0;
std::set<zinq_u64> gSkipped;
bool gWatch = false;
std::string gDropCode;
int gDropCodeCount = 0;
int gLossPercent = 0;
std::mt19937 gLossRandom;

// Whether a message is lost to the share `lose` set; gHooks held.
bool lost()
{
    return gLossPercent > 0 && static_cast<int>(gLossRandom() % 100) < gLossPercent;
}

// The certified fields of a message's envelope: code and sequence number.
bool certifiedData(zinqMsg msg, zinq_u64 *seql)
{
    const char *code = nullptr;
    zinqMsg envelope = nullptr;
    if (zinqMsg_GetEnvelope(msg, &envelope) != ZINQ_OK) return false;
    bool data = zinqMsg_GetStringEx(envelope, "cmtyp", &code, 0) == ZINQ_OK &&
                strcmp(code, "DAT") == 0 && zinqMsg_GetU64Ex(envelope, "seql", seql, 0) == ZINQ_OK;
    zinqMsg_Destroy(envelope);
    return data;
}

std::string fieldsText(zinqMsg msg)
{
    std::string out;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(msg, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(msg, &f, i) != ZINQ_OK || f.name == nullptr) continue;
        std::string value;
        if (f.type == ZINQMSG_STRING) value = f.data.str;
        else if (f.type == ZINQMSG_U32) value = std::to_string(f.data.u32);
        else if (f.type == ZINQMSG_U64) value = std::to_string(f.data.u64);
        else continue;
        out += std::string(" ") + f.name + "=" + value;
    }
    return out;
}

zinq_status onSend(zinqTransport, zinqMsg *msg, void *)
{
    if (msg == nullptr || *msg == nullptr) return ZINQ_OK;
    zinq_u64 seql = 0;
    pthread_mutex_lock(&gHooks);
    zinq_status verdict = ZINQ_OK;
    const char *ctl = nullptr;
    if (lost()) {
        verdict = ZINQ_NOT_PERMITTED;
    } else if (gDropCodeCount > 0 && zinqMsg_GetStringEx(*msg, "cmtyp", &ctl, 0) == ZINQ_OK &&
               gDropCode == ctl) {
        --gDropCodeCount;
        verdict = ZINQ_NOT_PERMITTED;
    } else if (certifiedData(*msg, &seql)) {
        auto at = gDropSends.find(seql);
        if (at != gDropSends.end()) {
            gDropSends.erase(at);
            verdict = ZINQ_NOT_PERMITTED;
        }
    } else if (gWatch) {
        const char *code = nullptr;
        const char *reply = nullptr;
        if (zinqMsg_GetStringEx(*msg, "cmtyp", &code, 0) == ZINQ_OK && strlen(code) == 3)
            say(std::string("ctl ") + code + fieldsText(*msg) +
                (zinqMsg_GetReplySubject(*msg, &reply) == ZINQ_OK && reply != nullptr
                     ? std::string(" reply=") + reply
                     : std::string()));
    }
    pthread_mutex_unlock(&gHooks);
    return verdict;
}

// A certified message resent point to point: the subject it was published on travels in
// "cmsub" and "cmssub".
void reportResend(zinqMsg msg, zinq_u64 seql)
{
    zinqMsg envelope = nullptr;
    if (zinqMsg_GetEnvelope(msg, &envelope) != ZINQ_OK) return;
    zinqMsgField f;
    if (zinqMsg_GetFieldEx(envelope, "cmssub", &f, 0) == ZINQ_OK) {
        std::string line = "resend " + std::to_string(seql);
        for (const char *name : {"cmsub", "cmssub"}) {
            const zinq_u8 *wire = nullptr;
            char text[256] = "";
            if (zinqMsg_GetSubjectEx(envelope, name, &wire, 0) == ZINQ_OK)
                _zinqSubject_ToString(text, sizeof text, wire);
            line += std::string(" ") + name + "=" + text;
        }
        zinq_u32 ttl = 0;
        zinqMsg_GetU32Ex(envelope, "cmttl", &ttl, 0);
        say(line + " cmttl=" + std::to_string(ttl));
        // The control inbox the listener is to answer to.
        const zinq_u8 *wire = nullptr;
        char ret[256] = "";
        if (zinqMsg_GetSubjectEx(envelope, "cmret", &wire, 0) == ZINQ_OK)
            _zinqSubject_ToString(ret, sizeof ret, wire);
        say("resendret " + std::to_string(seql) + " " + ret);
    }
    zinqMsg_Destroy(envelope);
}

zinq_status onDelivery(zinqTransport, zinqMsg *msg, void *)
{
    if (msg == nullptr || *msg == nullptr) return ZINQ_OK;
    zinq_u64 seql = 0;
    zinq_status verdict = ZINQ_OK;
    pthread_mutex_lock(&gHooks);
    if (lost()) {
        verdict = ZINQ_NOT_PERMITTED;
    } else if (certifiedData(*msg, &seql)) {
        if (seql >= gSkipFrom && seql <= gSkipTo && gSkipped.insert(seql).second)
            verdict = ZINQ_NOT_PERMITTED;
        else
            reportResend(*msg, seql);
    }
    pthread_mutex_unlock(&gHooks);
    return verdict;
}

void onAdvisory(zinqEvent, zinqMsg msg, void *)
{
    const char *subject = "", *text = "";
    zinqMsg_GetSendSubject(msg, &subject);
    zinqMsg_ConvertToString(msg, &text);
    say(std::string("adv ") + subject + " " + text);
}

struct Listening {
    zinqcmEvent event = 0;
    bool explicitConfirm = false;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<zinqMsg> held; // explicit listener: delivered, not yet confirmed; under `lock`
    std::atomic<zinq_u64> dieAt{0};
} gListening;

void onCertified(zinqcmEvent, zinqMsg msg, void *)
{
    const char *subject = "-", *sender = "-";
    zinq_u64 seql = 0;
    zinqMsg_GetSendSubject(msg, &subject);
    zinqMsg_GetCMSender(msg, &sender);
    zinqMsg_GetCMSequence(msg, &seql);
    say(std::string("got ") + subject + " " + sender + " " + std::to_string(seql));
    if (seql != 0 && seql == gListening.dieAt.load()) raise(SIGKILL);
    if (gListening.explicitConfirm && zinqMsg_Detach(msg) == ZINQ_OK) {
        pthread_mutex_lock(&gListening.lock);
        gListening.held.push_back(msg);
        pthread_mutex_unlock(&gListening.lock);
    }
}

zinqcmTransport gCm = 0;

void onRequest(zinqcmEvent, zinqMsg msg, void *)
{
    zinqMsg reply = nullptr;
    zinqMsg_Create(&reply);
    zinqMsg_AddStringEx(reply, "x", "r", 0);
    zinqcmTransport_SendReply(gCm, reply, msg);
    zinqMsg_Destroy(reply);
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

// Wakes the timers' thread so that it sees a moved clock.
void kickTimers(zinqQueue)
{
    _zinqEvm_KickTimerThread();
}

void onPlain(zinqEvent, zinqMsg msg, void *)
{
    const char *subject = "-";
    zinq_u64 seql = 0;
    zinqMsg_GetSendSubject(msg, &subject);
    zinqMsg_GetCMSequence(msg, &seql);
    say(std::string("plain ") + subject + " " + std::to_string(seql));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) return 2;
    _zinq_SetClock(movedClock);
    if (zinq_Open() != ZINQ_OK) return 3;
    zinqTransport transport = ZINQ_ID_PROCESS_TRANSPORT;
    if (strcmp(argv[1], "-") != 0 &&
        zinqTransport_Create(&transport, argc > 2 ? argv[2] : nullptr,
                             argc > 3 ? argv[3] : nullptr, argv[1]) != ZINQ_OK)
        return 4;
    zinqQueue queue = 0;
    zinqEvent adv = 0;
    zinqDispatcher dispatcher = 0;
    zinqTransportHook sendHook = nullptr, deliveryHook = nullptr;
    if (zinqQueue_Create(&queue) != ZINQ_OK ||
        zinqEvent_CreateListener(&adv, queue, onAdvisory, transport, "_QZ.*.QZCM.>", nullptr) !=
            ZINQ_OK ||
        zinqTransportHook_CreateSendHook(&sendHook, transport, onSend, nullptr, nullptr) !=
            ZINQ_OK ||
        zinqTransportHook_CreateDeliveryHook(&deliveryHook, transport, onDelivery, nullptr,
                                             nullptr) != ZINQ_OK ||
        zinqDispatcher_CreateEx(&dispatcher, queue, -1) != ZINQ_OK)
        return 5;
    say("ready");

    zinqQueue syncQueue = 0;
    if (zinqQueue_Create(&syncQueue) != ZINQ_OK) return 5;
    auto subscribed = [&] {
        if (transport != ZINQ_ID_PROCESS_TRANSPORT)
            zinqtest::waitUntilSubscribed(transport, syncQueue);
    };
    zinqcmEvent replier = 0;
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, stdin) != nullptr) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const std::string command = word(line, 0);
        if (command == "cm") {
            const std::string name = word(line, 1);
            zinq_bool old = ZINQ_FALSE, sync = ZINQ_FALSE;
            std::string ledger, relay;
            for (int i = 2; !word(line, i).empty(); ++i) {
                const std::string w = word(line, i);
                if (w == "requestOld") old = ZINQ_TRUE;
                if (w == "sync") sync = ZINQ_TRUE;
                if (w.rfind("ledger=", 0) == 0) ledger = w.substr(7);
                if (w.rfind("relay=", 0) == 0) relay = w.substr(6);
            }
            zinq_status s = zinqcmTransport_Create(&gCm, transport,
                                                   name == "-" ? nullptr : name.c_str(), old,
                                                   ledger.empty() ? nullptr : ledger.c_str(), sync,
                                                   relay.empty() ? nullptr : relay.c_str());
            const char *own = "";
            if (s == ZINQ_OK) zinqcmTransport_GetName(gCm, &own);
            subscribed();
            say("cm " + std::to_string(s) + " " + own);
        } else if (command == "send") {
            const int n = word(line, 2).empty() ? 1 : atoi(word(line, 2).c_str());
            zinq_status s = ZINQ_OK;
            zinq_u64 seq = 0;
            for (int i = 0; i < n && s == ZINQ_OK; ++i) {
                zinqMsg m = nullptr;
                zinqMsg_Create(&m);
                zinqMsg_SetSendSubject(m, word(line, 1).c_str());
                zinqMsg_AddStringEx(m, "x", "v", 0);
                s = zinqcmTransport_Send(gCm, m);
                zinqMsg_GetCMSequence(m, &seq);
                zinqMsg_Destroy(m);
            }
            say("sent " + std::to_string(s) + " " + std::to_string(seq));
        } else if (command == "review") {
            auto each = [](zinqcmTransport, const char *subject, zinqMsg summary,
                           void *) -> void * {
                zinq_u32 msgs = 0;
                zinq_u64 bytes = 0, last = 0;
                zinqMsg_GetU32Ex(summary, "total_msgs", &msgs, 0);
                zinqMsg_GetU64Ex(summary, "total_size", &bytes, 0);
                zinqMsg_GetU64Ex(summary, "seqno_last_sent", &last, 0);
                std::string out = std::string("review ") + subject + " " + std::to_string(msgs) +
                                  " " + std::to_string(bytes) + " " + std::to_string(last);
                zinq_u32 count = 0;
                zinqMsg_GetNumFields(summary, &count);
                for (zinq_u32 i = 0; i < count; ++i) {
                    zinqMsgField f;
                    if (zinqMsg_GetFieldByIndex(summary, &f, i) != ZINQ_OK ||
                        f.type != ZINQMSG_MSG || strcmp(f.name, "listener") != 0)
                        continue;
                    const char *name = "";
                    zinq_u64 confirmed = 0;
                    zinqMsg_GetStringEx(f.data.msg, "name", &name, 0);
                    zinqMsg_GetU64Ex(f.data.msg, "last_confirmed", &confirmed, 0);
                    out += std::string(" ") + name + "=" + std::to_string(confirmed);
                }
                say(out);
                return nullptr;
            };
            zinq_status s = zinqcmTransport_ReviewLedger(gCm, each, word(line, 1).c_str(), nullptr);
            say("reviewed " + std::to_string(s));
        } else if (command == "ledgername") {
            const char *ledger = nullptr;
            zinq_status s = zinqcmTransport_GetLedgerName(gCm, &ledger);
            say("ledgername " + std::to_string(s) + " " + (ledger != nullptr ? ledger : "-"));
        } else if (command == "syncledger") {
            say("synced " + std::to_string(zinqcmTransport_SyncLedger(gCm)));
        } else if (command == "plain") {
            zinqMsg m = nullptr;
            zinqMsg_Create(&m);
            zinqMsg_SetSendSubject(m, word(line, 1).c_str());
            zinq_status s = zinqTransport_Send(transport, m);
            zinqMsg_Destroy(m);
            say("plain " + std::to_string(s));
        } else if (command == "listen") {
            gListening.explicitConfirm = false;
            gListening.dieAt = 0;
            for (int i = 2; !word(line, i).empty(); ++i) {
                const std::string option = word(line, i);
                if (option == "explicit") gListening.explicitConfirm = true;
                if (option.rfind("dieat=", 0) == 0)
                    gListening.dieAt = strtoull(option.c_str() + 6, nullptr, 10);
            }
            zinq_status s = zinqcmEvent_CreateListener(&gListening.event, queue, onCertified, gCm,
                                                       word(line, 1).c_str(), nullptr);
            if (s == ZINQ_OK && gListening.explicitConfirm)
                s = zinqcmEvent_SetExplicitConfirm(gListening.event);
            subscribed();
            say("listening " + std::to_string(s));
        } else if (command == "confirm") {
            const zinq_u64 want = strtoull(word(line, 1).c_str(), nullptr, 10);
            zinq_status s = ZINQ_NOT_FOUND;
            zinqMsg found = nullptr;
            pthread_mutex_lock(&gListening.lock);
            for (zinqMsg m : gListening.held) {
                zinq_u64 seql = 0;
                if (zinqMsg_GetCMSequence(m, &seql) == ZINQ_OK && seql == want) found = m;
            }
            pthread_mutex_unlock(&gListening.lock);
            if (found != nullptr) s = zinqcmEvent_ConfirmMsg(gListening.event, found);
            say("confirmed " + std::to_string(s));
        } else if (command == "plainlisten") {
            zinqEvent plain = 0;
            zinq_status s = zinqEvent_CreateListener(&plain, queue, onPlain, transport,
                                                     word(line, 1).c_str(), nullptr);
            subscribed();
            say("plainlistening " + std::to_string(s));
        } else if (command == "unlisten") {
            zinq_status s = zinqcmEvent_DestroyEx(gListening.event, word(line, 1) == "cancel",
                                                  nullptr);
            say("unlistened " + std::to_string(s));
        } else if (command == "add") {
            const zinq_status s =
                zinqcmTransport_AddListener(gCm, word(line, 1).c_str(), word(line, 2).c_str());
            subscribed();
            say("added " + std::to_string(s));
        } else if (command == "connect") {
            say("connected " + std::to_string(zinqcmTransport_ConnectToRelayAgent(gCm)));
        } else if (command == "disconnect") {
            say("disconnected " + std::to_string(zinqcmTransport_DisconnectFromRelayAgent(gCm)));
        } else if (command == "remove") {
            say("removed " + std::to_string(zinqcmTransport_RemoveListener(
                                 gCm, word(line, 1).c_str(), word(line, 2).c_str())));
        } else if (command == "allow") {
            say("allowed " + std::to_string(zinqcmTransport_AllowListener(gCm, word(line, 1).c_str())));
        } else if (command == "disallow") {
            say("disallowed " +
                std::to_string(zinqcmTransport_DisallowListener(gCm, word(line, 1).c_str())));
        } else if (command == "drop") {
            pthread_mutex_lock(&gHooks);
            for (int i = 1; !word(line, i).empty(); ++i)
                gDropSends.insert(strtoull(word(line, i).c_str(), nullptr, 10));
            pthread_mutex_unlock(&gHooks);
            say("dropping");
        } else if (command == "skip") {
            pthread_mutex_lock(&gHooks);
            gSkipFrom = strtoull(word(line, 1).c_str(), nullptr, 10);
            gSkipTo = strtoull(word(line, 2).c_str(), nullptr, 10);
            pthread_mutex_unlock(&gHooks);
            say("skipping");
        } else if (command == "dropctl") {
            pthread_mutex_lock(&gHooks);
            gDropCode = word(line, 1);
            gDropCodeCount = word(line, 2).empty() ? 1 : atoi(word(line, 2).c_str());
            pthread_mutex_unlock(&gHooks);
            say("droppingctl");
        } else if (command == "lose") {
            pthread_mutex_lock(&gHooks);
            gLossPercent = atoi(word(line, 1).c_str());
            gLossRandom.seed(word(line, 2).empty() ? 1u
                                                   : static_cast<unsigned>(atoi(word(line, 2).c_str())));
            pthread_mutex_unlock(&gHooks);
            say("losing");
        } else if (command == "watch") {
            pthread_mutex_lock(&gHooks);
            gWatch = true;
            pthread_mutex_unlock(&gHooks);
            say("watching");
        } else if (command == "clock") {
            gOffset.store(gOffset.load() + atof(word(line, 1).c_str()));
            kickTimers(queue);
            say("clock " + std::to_string(gOffset.load()));
        } else if (command == "request") {
            zinqMsg m = nullptr, reply = nullptr;
            zinqMsg_Create(&m);
            zinqMsg_SetSendSubject(m, word(line, 1).c_str());
            zinqMsg_AddStringEx(m, "x", "q", 0);
            zinq_status s = zinqcmTransport_SendRequest(gCm, m, &reply,
                                                        atof(word(line, 2).c_str()));
            const char *x = "-";
            if (s == ZINQ_OK) zinqMsg_GetStringEx(reply, "x", &x, 0);
            std::string text = std::string("reply ") + std::to_string(s) + " " + x;
            zinqMsg envelope = nullptr;
            if (zinqMsg_GetEnvelope(m, &envelope) == ZINQ_OK) {
                zinqMsgField f;
                if (zinqMsg_GetFieldEx(envelope, "tmpinbox", &f, 0) == ZINQ_OK)
                    text += " tmpinbox-left";
                zinqMsg_Destroy(envelope);
            }
            if (reply != nullptr) zinqMsg_Destroy(reply);
            zinqMsg_Destroy(m);
            say(text);
        } else if (command == "replier") {
            zinq_status s = zinqcmEvent_CreateListener(&replier, queue, onRequest, gCm,
                                                       word(line, 1).c_str(), nullptr);
            subscribed();
            say("replying " + std::to_string(s));
        } else if (command == "endtransport") {
            say("ended " + std::to_string(zinqTransport_Destroy(transport)));
        } else if (command == "name") {
            const char *own = "";
            zinq_status s = zinqcmTransport_GetName(gCm, &own);
            say("name " + std::to_string(s) + " " + (s == ZINQ_OK ? own : ""));
        } else if (command == "touch") {
            const char *text = nullptr;
            zinq_bool flag = ZINQ_FALSE;
            zinqTransport t = 0;
            zinq_f64 limit = 0;
            zinqMsg m = nullptr;
            zinqMsg_Create(&m);
            zinqcm_Version();
            zinqcmTransport_GetTransport(gCm, &t);
            zinqcmTransport_GetRelayAgent(gCm, &text);
            zinqcmTransport_GetLedgerName(gCm, &text);
            zinqcmTransport_GetSyncLedger(gCm, &flag);
            zinqcmTransport_GetRequestOld(gCm, &flag);
            zinqcmTransport_SyncLedger(gCm);
            zinqcmTransport_SetDefaultCMTimeLimit(gCm, 1.5);
            zinqcmTransport_GetDefaultCMTimeLimit(gCm, &limit);
            zinqcmTransport_AddListener(gCm, "TRACE.L", "TRACE.S");
            zinqcmTransport_ExpireMessages(gCm, "TRACE.S", 1);
            zinqcmTransport_RemoveSendState(gCm, "TRACE.S");
            zinqcmTransport_ConnectToRelayAgent(gCm);
            zinqcmTransport_DisconnectFromRelayAgent(gCm);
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
            say("destroyed " + std::to_string(zinqcmTransport_Destroy(gCm)));
        } else if (command == "quit") {
            break;
        }
    }
    zinqDispatcher_Destroy(dispatcher);
    zinq_Close();
    return 0;
}
