// The daemon manager's control channel and protocol thread (qzd/manager/control.h).
#include "qzd/manager/control.h"
#include "qzd/manager/moves.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "libqz/base/log.h"
#include "qzd/clients/hold.h"
#include "qzd/clients/indaemon.h"
#include "qzd/clients/link.h"
#include "qzd/clients/session.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/logtext.h"
#include "qzd/core/netspec.h"
#include "qzd/core/osutil.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/managed.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"
#include "qzd/hoststatus/hoststatus.h"
#include "qzd/manager/go.h"
#include "zinq/zinq.h"

namespace {

using qzdcore::destroyEvent;
using qzdcore::kVersion;

// The "os" of the general information (an I32).
constexpr zinq_i32 kGeneralInfoOperatingSystem = 129;

// One message for the protocol thread: from the manager, or made by the daemon itself (timers).
struct Queued {
    // The queue entry owns the message. enqueue takes it over, the protocol thread destroys it
    // once it has been handled, and what still waits when that thread ends is destroyed there.
    zinqMsg message;
    // Set for messages the daemon makes itself. determineProtocolState skips the sender check for
    // them, accepts QZDM_CLASS_REQUEST_FAILED from them alone, and stays silent when a cancel from
    // the update timer comes too late.
    bool internal;
};

struct Timer {
    zinqEvent event = 0;
};

// The state shared by the timer callbacks, the control-queue dispatcher, the protocol thread and
// the calls from other threads. The mutexes are not recursive: a helper that locks, such as
// managerInbox or startActiveTransport, must not be called with the manager mutex held. sendMutex
// is taken before the manager mutex, and the manager mutex is given back before enqueue takes the
// protocol mutex.
struct QzdmRec {
    // ---- manager mutex ----
    std::mutex mutex;
    // The uid is the "ui" of the manager being followed, empty until a first status or digest.
    // managerInbox can be empty while uid is set, because the watchdog clears the inbox and keeps
    // the uid.
    std::string uid, managerInbox, name, url;
    zinq_u64 u = 0;
    // The "uk" of the update accepted last. The cancel, move and done messages that follow must
    // carry the same key.
    zinq_u32 updateKey = 0;
    // Which map the current update carries: 6 for a service's subject map, 7 for the port map, 0
    // when no update is prepared.
    int updateKind = 0;
    std::string updateReply;
    qzdmSettings settings;
    // Counts by port, then by incident code. A count of zero marks an entry that was already
    // reported; it is erased by the next report run if nothing was added to it meanwhile.
    std::map<zinq_ipport16, std::map<zinq_u32, zinq_u32>> incidents;
    // True from the moment an incident arms the random back-off until the report runs, so that
    // further incidents in that time are merely counted and do not push the report back.
    bool incidentBackOff = false;
    // Installed subject maps by port, in network byte order. A map of version 0 means deletion and
    // is not stored here, so the presence of a port means that it is mapped.
    std::map<zinq_ipport16, qzdmServiceMapPtr> maps;
    // Version 0 of portMap means that no port map is in force. When a port map is replaced, the
    // outgoing one moves to previousPortMap; pendingPortMap holds the new one between the update
    // message and the move.
    qzdmPortMap portMap, previousPortMap, pendingPortMap;
    // The subject map of the current update, null for a port map update. Unlike the installed maps
    // it may have version 0, which asks for a deletion.
    qzdmServiceMapPtr pendingMap;
    // When each installed map and the active port map were installed (seconds since 1970), for
    // the administration pages.
    std::map<zinq_ipport16, time_t> mapTimes;
    time_t portMapTime = 0;
    // The clients an update moves, each retained and suspended (protocol thread only).
    std::vector<qzdClientRec *> moving;
    // The GO list of the update: one message per send network of the updated port whose
    // reliable window still holds packets (protocol thread; the reply timer reads a copy).
    std::vector<std::shared_ptr<struct __zinqMsg>> goList;
    // Each slot holds the timer that currently counts for its purpose. Several callbacks compare
    // their own event with the slot and do nothing when it differs, as a callback may already be
    // on its way when its timer is replaced or destroyed.
    zinqEvent activeTimer = 0, requestTimer = 0, updateTimer = 0, watchdog = 0,
              incidentTimer = 0, hostStatusTimer = 0;
    // Watchdog periods that have passed since a control message last restarted it.
    zinq_u32 watchdogCount = 0;
    double watchdogSeconds = 180.0, hostStatusSeconds = 90.0;
    std::mt19937 random{std::random_device{}()};

    // ---- protocol mutex ----
    std::mutex protocolMutex;
    std::condition_variable protocolCondition;
    std::deque<Queued> queue;
    // Guarded by the protocol mutex. While it is false enqueue destroys what it is given, so
    // nothing can be left in the queue after the thread has drained it.
    bool running = false;
    std::thread thread;
    // Stored by the protocol thread, and by start and shutdown around its life. It is atomic
    // because _qzdm_State reads it from other threads without a lock.
    std::atomic<int> state{QZDM_UNDEF};

    // ---- senders on other threads ----
    // The host status timers send from the timer thread through the transport, inbox and
    // control port below: they hold sendMutex shared while they do and send only while
    // `open`, which a finished start sets and the shutdown clears, exclusively, before it
    // tears them down.
    std::shared_mutex sendMutex;
    bool open = false; // guarded by sendMutex

    // ---- fixed once started ----
    zinqTransport transport = 0;
    zinqQueue controlQueue = 0;
    zinqDispatcher dispatcher = 0;
    zinqEvent protocolListener = 0, inboxListener = 0;
    // Identifies this daemon to the manager: it is the reply subject and the "ui" of what is sent,
    // and onControlMessage compares against it to drop the daemon's own messages.
    char inbox[256] = "";
    zinq_ipport16 controlPort = 0;
    qzdServiceRec *service = nullptr; // retained
    // Tests only (ZINQ_QZDM_CONTROL_HOLD): a file while which the control-queue dispatcher
    // holds before each message; empty, as by default, it never holds.
    std::string hold;
};

QzdmRec gQZDM;

// A uniformly drawn fraction of `seconds`. Manager mutex held.
double backOff(double seconds)
{
    // The random wait keeps many daemons that hear the same message from answering at once. With a
    // setting of 10 seconds the result lies from 0 up to, but not including, 10. The generator
    // changes its state with each draw, hence the need for the mutex.
    std::uniform_real_distribution<double> d(0.0, seconds);
    return d(gQZDM.random);
}

// ---- building and sending ----

zinq_status addGeneralInfo(zinqMsg m)
{
    zinqMsg gi = nullptr;
    zinq_status s = zinqMsg_Create(&gi);
    // Each step runs only if those before it succeeded, so the first failure is the status
    // returned and nothing more is added after it.
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(gi, "ver", kVersion, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(gi, "host", gQzd.hostName, 0);
    if (s == ZINQ_OK)
        s = zinqMsg_AddStringEx(gi, "userid", gQzd.userName != nullptr ? gQzd.userName : "", 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(gi, "os", kGeneralInfoOperatingSystem, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(gi, "pid", gQzd.processId, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddIPAddr32Ex(gi, "hostaddr", gQzd.hostAddress, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddIPPort16Ex(gi, "port", gQzdListeners.tcp.port, 0);
    // The field is left out when no reuse port is set. Ports are kept in network byte order, so a
    // plain number in a message needs ntohs.
    if (s == ZINQ_OK && gQzd.reusePort != 0)
        s = zinqMsg_AddU16Ex(gi, "cid", ntohs(gQzd.reusePort), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(m, "gi", gi, 0);
    // The nested message stays this function's to destroy, whether or not it was added to m.
    if (gi != nullptr) zinqMsg_Destroy(gi);
    return s;
}

// A control message of a class: reply subject the control inbox, "pv", "ui" (not for the update
// types 5 and 100) and "pmc"; "ut" for class 7.
zinq_status buildControlMessage(zinqMsg *out, zinq_u8 pmc, zinq_u8 ut = 0)
{
    *out = nullptr;
    // An update message without a type could not be told apart by its receiver, so it is refused
    // before anything is allocated.
    if (pmc == QZDM_CLASS_UPDATE && ut == 0) return ZINQ_INVALID_ARG;
    zinqMsg m = nullptr;
    zinq_status s = zinqMsg_Create(&m);
    if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(m, gQZDM.inbox);
    if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(m, "pv", 1, 0);
    if (s == ZINQ_OK && !(pmc == QZDM_CLASS_UPDATE &&
                          (ut == QZDM_UPDATE_CANCEL || ut == QZDM_UPDATE_MOVE_DONE)))
        s = zinqMsg_AddStringEx(m, "ui", gQZDM.inbox, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(m, "pmc", pmc, 0);
    if (s == ZINQ_OK && pmc == QZDM_CLASS_UPDATE) s = zinqMsg_AddU8Ex(m, "ut", ut, 0);
    if (s != ZINQ_OK) {
        // A failure leaves *out null. Callers rely on this: they destroy their message only when
        // the pointer is not null, whether the build or a later field failed.
        if (m != nullptr) zinqMsg_Destroy(m);
        return s;
    }
    *out = m;
    return ZINQ_OK;
}

// Sends and destroys.
zinq_status sendTo(zinqMsg m, const std::string &subject)
{
    // The message is consumed on success and on failure alike, so a caller must not touch or
    // destroy it afterwards.
    zinq_status s = zinqMsg_SetSendSubject(m, subject.c_str());
    if (s == ZINQ_OK) s = zinqTransport_Send(gQZDM.transport, m);
    zinqMsg_Destroy(m);
    return s;
}

// A report (class 7, type 4).
zinq_status sendReportTo(const std::string &subject, zinq_u8 code, const char *text,
                         zinq_ipport16 port, zinq_u32 count)
{
    zinqMsg m = nullptr;
    zinq_status s = buildControlMessage(&m, QZDM_CLASS_UPDATE, QZDM_UPDATE_REPORT);
    if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(m, "ec", code, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "d", text, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU16Ex(m, "s", ntohs(port), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(m, "c", count, 0);
    // The message is still owned here until sendTo takes it; it is null if the build itself
    // failed.
    if (s != ZINQ_OK) {
        if (m != nullptr) zinqMsg_Destroy(m);
        return s;
    }
    return sendTo(m, subject);
}

// The attribute has the compiler check the arguments from the fourth on against the format in the
// third, as it does for printf.
void sendException(zinq_u8 code, const std::string &subject, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void sendException(zinq_u8 code, const std::string &subject, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    // A longer text is cut to 255 characters and still terminated.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The text names what the manager sent (subjects, services, networks).
    _zinq_dinfo("%s", zinq::LogText(text).c_str());
    // With no reply subject the text is logged and nothing is sent. This lets code that serves
    // both an update and a plain status use one path, the latter passing an empty subject.
    if (subject.empty()) return;
    if (zinq_status s = sendReportTo(subject, code, text, 0, 1); s != ZINQ_OK)
        _zinq_derror("could not send exception (%s): %s", zinq::LogText(text).c_str(),
                     zinqStatus_GetText(s));
}

std::string managerInbox()
{
    // Returns a copy, so the caller can send without holding the mutex while the watchdog or a
    // digest changes the inbox. An empty result means that no manager can be reached at present.
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    return gQZDM.managerInbox;
}

// ---- messages for the protocol thread ----

void enqueue(zinqMsg message, bool internal)
{
    std::lock_guard<std::mutex> lock(gQZDM.protocolMutex);
    // The message is taken over in either case. Before the start and after the shutdown there is
    // no thread to handle it, so it is destroyed at once.
    if (!gQZDM.running) {
        zinqMsg_Destroy(message);
        return;
    }
    gQZDM.queue.push_back({message, internal});
    gQZDM.protocolCondition.notify_one();
}

// An internal update message of a type with the current key (the update timer's cancel, the
// end of the move).
void enqueueUpdate(zinq_u8 ut, zinq_u32 key)
{
    zinqMsg m = nullptr;
    std::string uid, reply;
    {
        // Both strings are copied and the mutex given back, because enqueue at the end takes the
        // protocol mutex and the two are not held together.
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        uid = gQZDM.uid;
        reply = gQZDM.updateReply;
    }
    zinq_status s = zinqMsg_Create(&m);
    if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(m, "pv", 1, 0);
    // The message passes through the same checks as one from the manager, so it carries the
    // manager's uid, or the daemon's own inbox while no manager is known.
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "ui", uid.empty() ? gQZDM.inbox : uid.c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(m, "pmc", QZDM_CLASS_UPDATE, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(m, "ut", ut, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(m, "uk", key, 0);
    // determineProtocolState ignores an update message that has no reply subject, so without a
    // stored one this message has no effect.
    if (s == ZINQ_OK && !reply.empty()) s = zinqMsg_SetReplySubject(m, reply.c_str());
    if (s != ZINQ_OK) {
        if (m != nullptr) zinqMsg_Destroy(m);
        return;
    }
    enqueue(m, true);
}

} // namespace

// Tells the protocol thread that the wait for GO messages is over. The move is not finished here,
// because the list of moving clients belongs to the protocol thread; the message travels through
// the queue and leads to finishUpdate if state and key still fit.
void _qzdm_MoveSenderDone(void) noexcept
{
    zinq_u32 key = 0;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        key = gQZDM.updateKey;
    }
    enqueueUpdate(QZDM_UPDATE_MOVE_DONE, key);
}

namespace {

// Queues a message that carries little more than its class. It is marked internal, which
// determineProtocolState demands for QZDM_CLASS_REQUEST_FAILED.
void enqueueClass(zinq_u8 pmc)
{
    zinqMsg m = nullptr;
    zinq_status s = zinqMsg_Create(&m);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "ui", gQZDM.inbox, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(m, "pmc", pmc, 0);
    if (s != ZINQ_OK) {
        if (m != nullptr) zinqMsg_Destroy(m);
        return;
    }
    enqueue(m, true);
}

// ---- timers ----

// Arms (or re-arms) a timer. Manager mutex held.
zinq_status arm(zinqEvent *event, zinqEventCallback callback, double seconds)
{
    // The earlier timer goes first, so a slot never has two running. The new one fires repeatedly
    // until it is destroyed, and re-arming restarts the full period from now.
    destroyEvent(event);
    return zinqEvent_CreateTimer(event, ZINQ_ID_EVM_TIMER_QUEUE, callback, seconds, nullptr);
}

// True, and the timer forgotten and destroyed, when `event` is still the one in `slot` (a
// one-shot timer's callback). Manager mutex held.
bool takeOneShot(zinqEvent *slot, zinqEvent event)
{
    // The slot differs when endUpdate destroyed the timer, or a new update armed another, just as
    // this callback was about to run. The caller must then do nothing, or an old timer would act
    // on a newer update.
    if (*slot != event) return false;
    destroyEvent(slot);
    return true;
}

void sendActiveTransports(const std::string &inbox);
void onActiveTransports(zinqEvent, zinqMsg, void *)
{
    sendActiveTransports(managerInbox());
}

zinq_status startActiveTransport()
{
    // Takes the manager mutex itself. Calling it while the timer runs postpones the next report by
    // a full period, which is what happens when an update begins.
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    zinq_status s = arm(&gQZDM.activeTimer, onActiveTransports, gQZDM.settings.activeTransports);
    if (s != ZINQ_OK)
        _zinq_derror("could not start active transport timer: %s", zinqStatus_GetText(s));
    return s;
}

void stopActiveTransport()
{
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    destroyEvent(&gQZDM.activeTimer);
}

// One-shot: class 6 to a new manager's inbox, then the periodic timer again.
void onActiveTransportsOnce(zinqEvent event, zinqMsg, void *)
{
    // This event is kept in no slot, so the callback must destroy it itself or it would fire again
    // after the same wait.
    zinqEvent_DestroyEx(event, nullptr);
    // The inbox is read when the timer fires rather than when it was set, so the report goes to
    // the manager known by then.
    sendActiveTransports(managerInbox());
    startActiveTransport();
}

void sendStatusRequest()
{
    zinqMsg m = nullptr;
    zinq_status s = buildControlMessage(&m, QZDM_CLASS_STATUS_REQUEST);
    if (s == ZINQ_OK) s = addGeneralInfo(m);
    if (s == ZINQ_OK) {
        s = sendTo(m, "_QZDM.STATUS");
        // sendTo has already destroyed the message; clearing the pointer keeps the next line from
        // destroying it a second time when the send failed.
        m = nullptr;
    }
    if (m != nullptr) zinqMsg_Destroy(m);
    // When a request cannot be sent the daemon stops asking: the timer ends and the queued class
    // takes the protocol from QZDM_REQUEST to QZDM_READY, so that it does not wait for an answer
    // that nobody was asked for. The class is queued outside the manager mutex.
    if (s != ZINQ_OK) {
        {
            std::lock_guard<std::mutex> lock(gQZDM.mutex);
            destroyEvent(&gQZDM.requestTimer);
        }
        enqueueClass(QZDM_CLASS_REQUEST_FAILED);
    }
}

void onStatusRequest(zinqEvent event, zinqMsg, void *)
{
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        // The slot changes when a status arrives or the requests are started anew. A callback of
        // the old timer then sends nothing.
        if (gQZDM.requestTimer != event) return;
    }
    sendStatusRequest();
}

// The first request after a random back-off, then one a second.
void onFirstStatusRequest(zinqEvent event, zinqMsg, void *)
{
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        if (gQZDM.requestTimer != event) return;
        // The timer with the random period is exchanged for one of a second. If the back-off came
        // to 3.2 seconds, requests go out at 3.2, 4.2, 5.2 and so on until a status destroys the
        // timer.
        destroyEvent(&gQZDM.requestTimer);
        zinqEvent_CreateTimer(&gQZDM.requestTimer, ZINQ_ID_EVM_TIMER_QUEUE, onStatusRequest, 1.0,
                              nullptr);
    }
    sendStatusRequest();
}

zinq_status startStatusRequest()
{
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    zinq_status s = arm(&gQZDM.requestTimer, onFirstStatusRequest, backOff(gQZDM.settings.backOff));
    if (s != ZINQ_OK) _zinq_derror("starting status request timer failed: %s", zinqStatus_GetText(s));
    return s;
}

void onWatchdog(zinqEvent, zinqMsg, void *)
{
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    gQZDM.watchdogCount++;
    gQZDM.managerInbox.clear();
    gQZDM.url.clear();
    _zinq_dinfo("QZDM has not been heard from in %.3f minutes.",
                gQZDM.watchdogCount * gQZDM.watchdogSeconds / 60.0);
}

void restartWatchdog()
{
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    // Runs for each control message that onControlMessage passes on, so the watchdog fires only
    // after a whole period without one.
    gQZDM.watchdogCount = 0;
    arm(&gQZDM.watchdog, onWatchdog, gQZDM.watchdogSeconds);
}

// Ends an update whose move never came. The cancel is queued with the current key and rolls the
// update back if the state is still QZDM_UPDATE_READY; once the move has begun it is ignored
// without an exception.
void onUpdateTimer(zinqEvent event, zinqMsg, void *)
{
    zinq_u32 key = 0;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        if (!takeOneShot(&gQZDM.updateTimer, event)) return;
        key = gQZDM.updateKey;
    }
    enqueueUpdate(QZDM_UPDATE_CANCEL, key);
}

// Reports the status of the control channel's own service. Other services come through
// _qzdm_SendHostStatus, which turns the control port away, so neither reports what the other does.
void onHostStatus(zinqEvent, zinqMsg, void *)
{
    std::string inbox = managerInbox();
    if (inbox.empty() || gQZDM.service == nullptr) return;
    qzdServiceRec *service = gQZDM.service;
    // The service must be entered before its status is prepared and left again straight after. If
    // it cannot be entered, this period has no report.
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    zinqMsg hs = _qzdService_PrepareHostStatus(service, ZINQ_FALSE);
    _qzdService_CallbackExit(service);
    if (hs == nullptr) return;
    zinqMsg m = nullptr;
    zinq_status s = buildControlMessage(&m, QZDM_CLASS_HOST_STATUS);
    if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(m, "hs", hs, 0);
    // The status was made for this report and is destroyed here once it has been added, or once
    // adding has failed.
    zinqMsg_Destroy(hs);
    if (s == ZINQ_OK) {
        sendTo(m, inbox);
    } else if (m != nullptr) {
        zinqMsg_Destroy(m);
    }
}

// Incident reports: each (port, code) counted since the last report, once.
void onIncidents(zinqEvent event, zinqMsg, void *)
{
    // The reports are gathered under the mutex and sent after it is given back, so that sending
    // does not hold up the other threads.
    std::vector<std::tuple<zinq_ipport16, zinq_u32, zinq_u32>> due;
    std::string inbox;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        if (gQZDM.incidentTimer != event) return;
        // From here on a fresh incident may arm a new random back-off, in place of the periodic
        // timer set below.
        gQZDM.incidentBackOff = false;
        inbox = gQZDM.managerInbox;
        for (auto p = gQZDM.incidents.begin(); p != gQZDM.incidents.end();) {
            for (auto c = p->second.begin(); c != p->second.end();) {
                // An entry lives for one run after its report. A code counted three times is
                // reported with 3 and set to 0; if the next run still finds 0 the entry is erased,
                // and when no port is left the timer stops too.
                if (c->second != 0) {
                    due.emplace_back(p->first, c->first, c->second);
                    c->second = 0;
                    ++c;
                } else {
                    c = p->second.erase(c);
                }
            }
            // Erasing returns the following port, so the loop advances exactly once on either
            // path.
            p = p->second.empty() ? gQZDM.incidents.erase(p) : std::next(p);
        }
        if (gQZDM.incidents.empty()) {
            destroyEvent(&gQZDM.incidentTimer);
        } else {
            arm(&gQZDM.incidentTimer, onIncidents, gQZDM.settings.incident);
        }
    }
    // Indexed by the incident code, so the order must not change: applyStatus reports 5 and
    // applyDigest 6. A code past the end of the table is sent with an empty text.
    static const char *const kTexts[] = {
        "",
        "multicast destination address missing from QRDP packet.",
        "multicast destination unexpectedly present in QRDP packet.",
        "multicast destination address missing from retransmission request packet.",
        "multicast destination unexpectedly present in retransmission request packet.",
        "invalid status message could not be processed.",
        "invalid digest message could not be processed.",
        "failure during update, could not create service.",
        "wildcard publishing not allowed."};
    // The counts have been reset by now, so what was gathered while no manager could be reached is
    // not sent later.
    if (inbox.empty()) return;
    for (auto &[port, code, count] : due) {
        const char *text = code < sizeof kTexts / sizeof kTexts[0] ? kTexts[code] : "";
        if (sendReportTo(inbox, static_cast<zinq_u8>(code), text, port, count) != ZINQ_OK)
            _zinq_derror("out of memory sending incident report.");
    }
}

// The type-3 (GO list) or type-7 (finished) reply to the update reply subject after a random
// back-off.
// The reply's type travels as the timer's closure value, so a timer that never fires leaves
// nothing behind.
void onSendUpdate(zinqEvent event, zinqMsg, void *closure)
{
    // The timer would fire again otherwise; scheduleUpdateReply keeps no other record of the
    // event.
    zinqEvent_DestroyEx(event, nullptr);
    // The closure is the number itself and not a pointer to it, the reverse of the cast in
    // scheduleUpdateReply.
    const auto type = static_cast<zinq_u8>(reinterpret_cast<uintptr_t>(closure));
    std::string subject;
    zinq_u32 key = 0;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        subject = gQZDM.updateReply;
        key = gQZDM.updateKey;
    }
    if (subject.empty()) return;
    zinqMsg m = nullptr;
    zinq_status s = buildControlMessage(&m, QZDM_CLASS_UPDATE, type);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(m, "uk", key, 0);
    // An array holds one message at least: an empty GO list is no "gl" field.
    std::vector<std::shared_ptr<struct __zinqMsg>> goList;
    if (type == QZDM_UPDATE_GO_LIST) {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        // Copying the shared pointers keeps the entries alive while they are sent, even if the
        // protocol thread ends the update and clears its own list meanwhile.
        goList = gQZDM.goList;
    }
    std::vector<zinqMsg> entries;
    // These are borrowed pointers, valid as long as the local goList is; they are not destroyed
    // here.
    for (const auto &entry : goList) entries.push_back(entry.get());
    if (s == ZINQ_OK && !entries.empty())
        s = zinqMsg_AddMsgArrayEx(m, "gl", entries.data(), static_cast<zinq_u32>(entries.size()), 0);
    if (s == ZINQ_OK) s = sendTo(m, subject);
    else if (m != nullptr) zinqMsg_Destroy(m);
    if (s != ZINQ_OK)
        _zinq_derror("unable to respond to QZDM during update: %s", zinqStatus_GetText(s));
}

void scheduleUpdateReply(zinq_u8 type)
{
    zinqEvent event = 0;
    double wait = 0;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        // The wait is drawn under the mutex because the random generator is shared.
        wait = backOff(gQZDM.settings.backOff);
    }
    if (zinqEvent_CreateTimer(&event, ZINQ_ID_EVM_TIMER_QUEUE, onSendUpdate, wait,
                              reinterpret_cast<void *>(static_cast<uintptr_t>(type))) != ZINQ_OK)
        _zinq_derror("unable to respond to QZDM during update");
}

// ---- active transports ----

void sendActiveTransports(const std::string &inbox)
{
    if (inbox.empty()) return;
    std::vector<zinqMsg> entries;
    {
        // The locks are taken from the outside in: daemon, then service, then client. The daemon's
        // lock is held over the whole walk, so the table of services cannot change under the
        // iterator.
        zinq::MutexLock daemonLock(gQzd.mutex);
        if (gQzdNetworks.services != nullptr) {
            __zinqU32HashIterator it;
            _zinqU32Hash_IteratorInit(gQzdNetworks.services, &it);
            zinq_u32 port = 0;
            void *value = nullptr;
            while (_zinqU32Hash_Next(&it, &port, &value)) {
                auto *service = static_cast<qzdServiceRec *>(value);
                zinq::MutexLock lock(service->mutex);
                // The control channel's own service is left out along with inactive ones, so the
                // manager sees only the services that clients use.
                if (!service->active.load() || service->port == gQZDM.controlPort) continue;
                zinq_u32 connections = 0, subscriptions = 0;
                __zinqU32HashIterator ci;
                _zinqU32Hash_IteratorInit(service->clients, &ci);
                zinq_u32 id = 0;
                void *c = nullptr;
                while (_zinqU32Hash_Next(&ci, &id, &c)) {
                    auto *client = static_cast<qzdClientRec *>(c);
                    zinq::MutexLock clientLock(client->mutex);
                    // Clients that live inside the daemon are not counted, nor are their
                    // subscriptions. A service with two outside clients of 3 and 4 subscriptions
                    // is reported with "tc" 2 and "lc" 7.
                    if (!client->valid || client->inDaemon) continue;
                    connections++;
                    subscriptions += client->subscriptionCount;
                }
                zinqMsg e = nullptr;
                if (zinqMsg_Create(&e) != ZINQ_OK) continue;
                zinqMsg_AddU16Ex(e, "pn", ntohs(service->port), 0);
                zinqMsg_AddU32Ex(e, "tc", connections, 0);
                zinqMsg_AddU32Ex(e, "lc", subscriptions, 0);
                entries.push_back(e);
            }
        }
    }
    zinqMsg m = nullptr;
    zinq_status s = buildControlMessage(&m, QZDM_CLASS_ACTIVE_TRANSPORTS);
    // An array holds one message at least: with no active service there is no "at" field.
    if (s == ZINQ_OK && !entries.empty())
        s = zinqMsg_AddMsgArrayEx(m, "at", entries.data(), static_cast<zinq_u32>(entries.size()), 0);
    if (s == ZINQ_OK) s = addGeneralInfo(m);
    // The entries are destroyed whether or not they could be added, and before the message is
    // sent, since none of them is needed after this.
    for (zinqMsg e : entries) zinqMsg_Destroy(e);
    if (s == ZINQ_OK) s = sendTo(m, inbox);
    else if (m != nullptr) zinqMsg_Destroy(m);
    if (s != ZINQ_OK) _zinq_derror("out of memory generating active transport message. (%s)", zinqStatus_GetText(s));
}

// ---- receiving ----

void onControlMessage(zinqEvent, zinqMsg message, void *)
{
    _qzd_HoldWhileFileExists(gQZDM.hold.c_str());
    qzdmControl c;
    if (_qzdm_ReadControl(message, &c) != ZINQ_OK) return;
    // The daemon listens on the subjects it also sends its requests to, so it can hear itself. Its
    // own messages carry its inbox as "ui" and are dropped here.
    if (strcmp(c.ui, gQZDM.inbox) == 0) return;
    // These are classes that daemons send, so here they come from other daemons. Dropping them
    // before the watchdog is restarted keeps them from passing for a sign of life from the
    // manager.
    if (c.pmc == QZDM_CLASS_STATUS_REQUEST || c.pmc == QZDM_CLASS_ACTIVE_TRANSPORTS) return;
    restartWatchdog();
    // Detaching takes the message away from the callback, so that it can outlive it and be
    // destroyed by the protocol thread. Without it the message cannot be queued.
    if (zinqMsg_Detach(message) != ZINQ_OK) return;
    enqueue(message, false);
}

// ---- the protocol ----

qzdmMapContext mapContext()
{
    qzdmMapContext c;
    c.controlPort = gQZDM.controlPort;
    c.reusePort = gQzd.reusePort;
    c.reverseAsym = gQzd.qzdmReverseAsym != 0;
    return c;
}

// The stored identity from a status or digest. Manager mutex held.
void storeIdentity(zinqMsg message)
{
    // A field that is absent leaves the stored value as it was, so a partial message does not
    // erase what is known.
    const char *text = nullptr;
    if (zinqMsg_GetStringEx(message, "n", &text, 0) == ZINQ_OK && text != nullptr) gQZDM.name = text;
    if (zinqMsg_GetStringEx(message, "url", &text, 0) == ZINQ_OK && text != nullptr) gQZDM.url = text;
    zinq_u64 u = 0;
    if (_qzdm_GetUnsigned(message, "u", UINT64_MAX, &u)) gQZDM.u = u;
}

// Decides what a message means in the present state and returns the next step, or QZDM_UNDEF to
// leave the state alone. It also has effects of its own: a digest records the manager's inbox and
// uid, an update its settings, reply subject and key, and refusals are answered with an exception.
int determineProtocolState(const Queued &q, const qzdmControl &c, int state)
{
    const bool digest = c.pmc == QZDM_CLASS_DIGEST;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        // Once a manager is known, others are ignored except for a digest. The digest is thus the
        // one message through which the daemon passes to another manager.
        if (!q.internal && !gQZDM.uid.empty() && gQZDM.uid != c.ui && !digest) return QZDM_UNDEF;
    }
    switch (c.pmc) {
    case QZDM_CLASS_DIGEST: {
        if (c.reply == nullptr) {
            _zinq_derror("remote inbox not found in status digest.");
            return QZDM_UNDEF;
        }
        bool newManager = false, firstManager = false;
        {
            std::lock_guard<std::mutex> lock(gQZDM.mutex);
            // The inbox is recorded in every state, even when the digest itself is not applied
            // below. This is also how it returns after the watchdog has cleared it.
            gQZDM.managerInbox = c.reply;
            if (gQZDM.uid.empty()) {
                gQZDM.uid = c.ui;
                firstManager = true;
            } else if (gQZDM.uid != c.ui) {
                gQZDM.uid = c.ui;
                newManager = true;
            }
        }
        if (firstManager) startActiveTransport();
        if (newManager) {
            // The periodic report stops until the one-time report to the new manager has gone out
            // after a random wait; onActiveTransportsOnce then starts it again.
            stopActiveTransport();
            zinqEvent once = 0;
            double wait = 0;
            {
                std::lock_guard<std::mutex> lock(gQZDM.mutex);
                wait = backOff(gQZDM.settings.backOff);
            }
            if (zinqEvent_CreateTimer(&once, ZINQ_ID_EVM_TIMER_QUEUE, onActiveTransportsOnce,
                                      wait, nullptr) != ZINQ_OK)
                _zinq_derror("out of memory generating active transport enum on remote inbox "
                             "update");
        }
        // The maps are compared in QZDM_READY alone. During a request or an update they are about
        // to change anyway.
        return state == QZDM_READY ? QZDM_STATUS_DIGEST : QZDM_UNDEF;
    }
    case QZDM_CLASS_STATUS:
        // A request goes out every second until an answer comes, so several may arrive. The first
        // moves the state on and the rest are ignored here.
        return state == QZDM_REQUEST ? QZDM_STATUS : QZDM_UNDEF;
    case QZDM_CLASS_REQUEST_FAILED:
        return q.internal && state == QZDM_REQUEST ? QZDM_READY : QZDM_UNDEF;
    case QZDM_CLASS_UPDATE: {
        // Everything below answers to the reply subject or compares the key, so an update without
        // either is dropped unanswered.
        if (c.reply == nullptr || !c.ut || !c.uk || !c.pv) return QZDM_UNDEF;
        const std::string reply = c.reply;
        {
            std::lock_guard<std::mutex> lock(gQZDM.mutex);
            _qzdm_ReadSettings(q.message, &gQZDM.settings);
        }
        const char *name = _qzdm_StateName(state);
        zinq_u32 key = 0;
        {
            std::lock_guard<std::mutex> lock(gQZDM.mutex);
            key = gQZDM.updateKey;
        }
        switch (*c.ut) {
        case QZDM_UPDATE_PORT_MAP:
        case QZDM_UPDATE_SERVICE_MAP:
            // An update may begin only when none is running. Its reply subject and key are kept
            // for the messages that follow; a refused update leaves those of the running one
            // untouched.
            if (state == QZDM_READY) {
                std::lock_guard<std::mutex> lock(gQZDM.mutex);
                gQZDM.updateReply = reply;
                gQZDM.updateKey = *c.uk;
                return *c.ut == QZDM_UPDATE_PORT_MAP ? QZDM_UPDATE_PORTMAP : QZDM_UPDATE_SERVICE;
            }
            sendException(1, reply,
                          *c.ut == QZDM_UPDATE_PORT_MAP
                              ? "out-of-order update port map message received, state was (%s)"
                              : "out-of-order update service message received, state was (%s)",
                          name);
            return QZDM_UNDEF;
        case QZDM_UPDATE_CANCEL:
            // A wrong key is answered and the prepared update goes on waiting, so a stray cancel
            // cannot end an update it does not belong to.
            if (state == QZDM_UPDATE_READY) {
                if (*c.uk == key) return QZDM_UPDATE_CANCEL_STATE;
                sendException(1, reply, "update key is invalid, aborting update.");
                return QZDM_UNDEF;
            }
            if (!q.internal)
                sendException(1, reply, "out-of-order update cancel message received, state was (%s)",
                              name);
            return QZDM_UNDEF;
        case QZDM_UPDATE_MOVE:
            if (state == QZDM_UPDATE_READY) {
                if (*c.uk == key) return QZDM_MOVE_SENDER;
                sendException(1, reply, "update key is invalid, aborting update.");
                // Unlike a cancel with a wrong key, a move with one rolls the prepared update
                // back.
                return QZDM_UPDATE_CANCEL_STATE;
            }
            sendException(1, reply, "out-of-order move message received, state was (%s)", name);
            return QZDM_UNDEF;
        case QZDM_UPDATE_MOVE_DONE:
            // Normally queued by _qzdm_MoveSenderDone. The key ties it to the update being moved.
            if (state == QZDM_MOVE_SENDER) {
                if (*c.uk == key) return QZDM_MOVE_SENDER_DONE;
                sendException(1, reply, "update key is invalid, aborting update.");
                return QZDM_UNDEF;
            }
            sendException(1, reply, "out-of-order update done message received, state was (%s)",
                          name);
            return QZDM_UNDEF;
        default: return QZDM_UNDEF;
        }
    }
    default: return QZDM_UNDEF;
    }
}

// The subject maps ("s" instances) and port map ("pm") of a status; false when one cannot be
// read.
bool readConfiguration(zinqMsg message, std::map<zinq_ipport16, qzdmServiceMapPtr> *maps,
                       qzdmPortMap *portMap)
{
    const qzdmMapContext context = mapContext();
    // Field instances count from 1, and the first one missing ends the loop. On a false return the
    // caller's map may be partly filled and must be discarded.
    for (zinq_u32 i = 1;; i++) {
        zinqMsgField f;
        if (zinqMsg_GetFieldInstance(message, "s", &f, i) != ZINQ_OK) break;
        if (f.type != ZINQMSG_MSG) return false;
        qzdmServiceMapPtr map;
        if (_qzdm_ParseServiceMap(f.data.msg, context, &map) != ZINQ_OK) return false;
        // Version 0 stands for no map, so such an entry is read but not kept.
        if (map->version != 0) (*maps)[map->port] = map;
    }
    zinqMsgField f;
    // A status without "pm" leaves the port map as the caller passed it, which applyStatus does
    // with an empty one.
    if (zinqMsg_GetFieldEx(message, "pm", &f, 0) == ZINQ_OK) {
        if (f.type != ZINQMSG_MSG) return false;
        if (_qzdm_ParsePortMap(f.data.msg, context, portMap) != ZINQ_OK) return false;
    }
    return true;
}

// Installs the whole configuration of a status in place of the present one. It is read completely
// before anything is changed, so a status that cannot be read leaves the installed maps in force.
void applyStatus(zinqMsg message)
{
    std::map<zinq_ipport16, qzdmServiceMapPtr> maps;
    qzdmPortMap portMap;
    if (!readConfiguration(message, &maps, &portMap)) {
        // This must stay ahead of the lock below, because _qzdm_ReportIncident takes the manager
        // mutex itself.
        _qzdm_ReportIncident(0, 5, 1);
        return;
    }
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    if (portMap.version != gQZDM.portMap.version || portMap.ports != gQZDM.portMap.ports) {
        _zinq_dinfo(portMap.version == 0        ? "disabling port map."
                    : gQZDM.portMap.version == 0 ? "enabling port map."
                                                 : "updating port map.");
        gQZDM.previousPortMap = gQZDM.portMap;
        gQZDM.portMap = portMap;
        gQZDM.portMapTime = time(nullptr);
    }
    std::map<zinq_ipport16, time_t> times;
    for (const auto &[port, map] : maps) {
        auto old = gQZDM.maps.find(port);
        if (old == gQZDM.maps.end())
            _zinq_dinfo("adding new subject map for service %u.", ntohs(port));
        else if (old->second->version != map->version)
            _zinq_dinfo("updating subject map for service %u.", ntohs(port));
        auto kept = gQZDM.mapTimes.find(port);
        // An unchanged map keeps its time. If version 4 was installed at 1000, a status with
        // version 4 leaves 1000 and one with version 5 sets the present time.
        times[port] = old != gQZDM.maps.end() && old->second->version == map->version && kept != gQZDM.mapTimes.end()
                          ? kept->second
                          : time(nullptr);
    }
    gQZDM.mapTimes = std::move(times);
    // This loop and the one above compare the old maps with the new, so both must run before the
    // new ones are moved into place. Ports that the status does not name are dropped by that move.
    for (const auto &[port, map] : gQZDM.maps)
        if (maps.find(port) == maps.end())
            _zinq_dinfo("deleting subject map for service %u.", ntohs(port));
    gQZDM.maps = std::move(maps);
    _zinq_dinfo("update completed.");
}

// A status digest: 2 when it matches the daemon, else 3 with the status requests running again.
int applyDigest(zinqMsg message)
{
    std::vector<qzdmMapVersion> versions;
    zinq_u32 portMapVersion = 0;
    bool portMapEmpty = true;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        storeIdentity(message);
        _qzdm_ReadSettings(message, &gQZDM.settings);
        // The versions are copied so that the digest can be checked without the mutex; an incident
        // could not be reported with it held.
        for (const auto &[port, map] : gQZDM.maps) versions.push_back({port, map->version});
        portMapVersion = gQZDM.portMap.version;
        portMapEmpty = gQZDM.portMap.ports.empty();
    }
    const int check = _qzdm_CheckDigest(message, versions, portMapVersion, portMapEmpty);
    // Below 0 the digest could not be read and counts as an incident, 1 means that it matches, and
    // any other result asks for a full status.
    if (check < 0) {
        _qzdm_ReportIncident(0, 6, 1);
        return QZDM_READY;
    }
    if (check == 1) return QZDM_READY;
    // The returned state matters: a status is accepted only in QZDM_REQUEST. If the timer cannot
    // be started no request would go out, so the daemon stays ready with what it has.
    return startStatusRequest() == ZINQ_OK ? QZDM_REQUEST : QZDM_READY;
}

// The transition advisory of a moved client: CLIENT.MANAGED or CLIENT.UNMANAGED (INFO), or
// CLIENT.DEFUNCT (ERROR, ahead of what waits). Local to the client.
void sendTransitionAdvisory(qzdClientRec *client, const char *cls, const char *what)
{
    char name[32];
    snprintf(name, sizeof name, "CLIENT.%s", what);
    zinqMsg advisory = nullptr;
    zinq_status s = _qzd_CreateAdvisory(&advisory, cls, name);
    {
        // The names are read under the client's lock, which is given back before the advisory is
        // finished and sent. The caller must not hold that lock.
        zinq::MutexLock lock(client->mutex);
        if (s == ZINQ_OK && client->sessionName != nullptr)
            s = zinqMsg_AddStringEx(advisory, "tport", client->sessionName, 0);
        if (s == ZINQ_OK && client->description != nullptr)
            s = zinqMsg_AddStringEx(advisory, "descr", client->description, 0);
    }
    if (s == ZINQ_OK)
        s = _qzd_FinishAdvisory(advisory, client->servicePort, client->serviceAddress,
                                client->serviceDestination, ZINQ_TRUE);
    _zinqDpa list = s == ZINQ_OK ? _zinqDpa_Create(1) : nullptr;
    if (list == nullptr || !_zinqDpa_Add(list, advisory)) {
        if (advisory != nullptr) zinqMsg_Destroy(advisory);
        if (list != nullptr) _zinqDpa_Destroy(list);
        _zinq_derror("out of memory sending transition advisory.");
        return;
    }
    _qzdClient_SendToClient(client, list, strcmp(what, "DEFUNCT") == 0 ? ZINQ_TRUE : ZINQ_FALSE);
    _zinqDpa_Destroy(list);
}

// The valid clients of a service port but the control channel's own, retained and suspended.
void suspendClientsOf(zinq_ipport16 port)
{
    // Works in two passes. The clients are gathered and retained under the daemon's and the
    // service's locks, and then suspended with neither held; the references keep them alive in
    // between.
    std::vector<qzdClientRec *> clients;
    {
        zinq::MutexLock daemonLock(gQzd.mutex);
        qzdServiceRec *service = _qzdService_AtPort(port);
        if (service != nullptr && service->port != gQZDM.controlPort) {
            zinq::MutexLock lock(service->mutex);
            __zinqU32HashIterator it;
            _zinqU32Hash_IteratorInit(service->clients, &it);
            zinq_u32 id = 0;
            void *c = nullptr;
            while (_zinqU32Hash_Next(&it, &id, &c)) {
                auto *client = static_cast<qzdClientRec *>(c);
                _qzdClient_Retain(client);
                clients.push_back(client);
            }
        }
    }
    for (qzdClientRec *client : clients) {
        bool valid = false;
        {
            zinq::MutexLock lock(client->mutex);
            valid = client->valid;
        }
        // A client may have gone between the two passes or before them. Its reference is given
        // back and it takes no part in the move.
        if (!valid) {
            _qzdClient_Release(client);
            continue;
        }
        _qzdClient_SuspendClient(client);
        // The reference taken above passes to the list and is given back by resumeMovedClients.
        gQZDM.moving.push_back(client);
    }
    _zinq_dinfo("%u clients affected by the update to service %u",
                static_cast<unsigned>(gQZDM.moving.size()), ntohs(port));
}

// Resumes the moved clients; with `what` they first learn where they went.
void resumeMovedClients(const char *what)
{
    // Undoes what suspendClientsOf did, suspension and reference both. With a null `what`, as
    // after a rollback or at shutdown, the clients keep their managed flag and get no advisory.
    for (qzdClientRec *client : gQZDM.moving) {
        if (what != nullptr) {
            {
                zinq::MutexLock lock(client->mutex);
                client->managed = strcmp(what, "MANAGED") == 0 ? ZINQ_TRUE : ZINQ_FALSE;
            }
            sendTransitionAdvisory(client, "INFO", what);
        }
        _qzdClient_ResumeClient(client);
        _qzdClient_Release(client);
    }
    gQZDM.moving.clear();
}

void endUpdate();
zinq_status movePortMapped(const qzdmPortMap &portMap, const std::string &reply);

// States 6 and 7: the map of the update is read and kept until the move; 10, or 2 when it
// cannot be read.
int prepareUpdate(zinqMsg message, int kind)
{
    // Holds back the start of new clients while the maps change. The protocol thread releases them
    // once the state is QZDM_READY again, so every way out of an update has to end there.
    _qzd_DelayClientInit();
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        reply = gQZDM.updateReply;
    }
    const qzdmMapContext context = mapContext();
    zinq_status s = ZINQ_OK;
    qzdmServiceMapPtr map;
    qzdmPortMap portMap;
    if (kind == QZDM_UPDATE_SERVICE) s = _qzdm_ParseServiceMap(message, context, &map);
    else s = _qzdm_ParsePortMap(message, context, &portMap);
    // No client has been suspended and no timer armed at this point, so there is nothing to undo.
    if (s != ZINQ_OK) {
        sendException(2, reply,
                      kind == QZDM_UPDATE_SERVICE ? "unable to process subject map, cannot update: %s"
                                                  : "unable to process port map, cannot update: %s",
                      zinqStatus_GetText(s));
        return QZDM_READY;
    }
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        gQZDM.updateKind = kind == QZDM_UPDATE_SERVICE ? 6 : 7;
        gQZDM.pendingMap = map;
        gQZDM.pendingPortMap = portMap;
    }
    // The clients of the map's port send nothing until they have moved; their subscriptions
    // join the new groups now, so that what arrives there is held back with the rest. Those a
    // deletion leaves without networks of their own become defunct. A port map moves the
    // clients it sends to other ports (prepared: their interests are on the targets already).
    std::vector<zinq_ipport16> affected;
    if (map) {
        // The clients are suspended before their interests join the new groups. Joining first
        // would let data from the new groups through before the move.
        suspendClientsOf(map->port);
        if (map->version == 0) _qzdm_MarkDefunct(&gQZDM.moving);
        const qzdmServiceMapPtr oldMap = _qzdm_ServiceMap(map->port);
        const qzdmServiceMapPtr newMap = map->version != 0 ? map : nullptr;
        for (qzdClientRec *client : gQZDM.moving)
            _qzdm_MoveInterests(client, oldMap, newMap, qzdmInterestStep::join);
        // With no client on the port there is nothing to wait for, and the list stays empty.
        // Otherwise the GO messages are prepared for this port.
        if (!gQZDM.moving.empty()) affected.push_back(map->port);
    } else {
        if (movePortMapped(portMap, reply) != ZINQ_OK) {
            endUpdate();
            return QZDM_READY;
        }
        affected = _qzdm_MovedPorts();
    }
    {
        // The list is built before the mutex is taken and then moved in under it, since the reply
        // timer copies it from another thread.
        auto goList = _qzdm_PrepareGo(affected, map ? std::vector<zinq_ipport16>{}
                                                    : _qzdm_MoveTargetPorts());
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        gQZDM.goList = std::move(goList);
    }
    scheduleUpdateReply(QZDM_UPDATE_GO_LIST);
    startActiveTransport();
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        // From here the manager has this many seconds to send the move before the update is
        // cancelled.
        arm(&gQZDM.updateTimer, onUpdateTimer, gQZDM.settings.update);
    }
    return QZDM_UPDATE_READY;
}

// The clients a port map sends to other ports are moved (prepared).
zinq_status movePortMapped(const qzdmPortMap &portMap, const std::string &reply)
{
    std::map<zinq_ipport16, qzdmServiceMapPtr> maps;
    {
        // The installed maps are copied as shared pointers, so the move of the clients runs
        // without the manager mutex, which functions such as _qzdm_ServiceMap take themselves.
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        maps = gQZDM.maps;
    }
    return _qzdm_MovePortMappedClients(portMap, maps, reply);
}

// Forgets the prepared update. The moving clients are not touched, so they must be resumed
// separately. The reply subject is kept because the delayed finished reply reads it after this has
// run.
void endUpdate()
{
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    destroyEvent(&gQZDM.updateTimer);
    gQZDM.pendingMap.reset();
    gQZDM.pendingPortMap = {};
    gQZDM.updateKind = 0;
    gQZDM.goList.clear();
}

// State 9: the kept map replaces the installed one.
void finishUpdate()
{
    const char *transition = nullptr;
    qzdmServiceMapPtr oldMap, newMap;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        // For a subject map the old map is fetched before it is overwritten, because the leave
        // step below needs both. A deletion leaves newMap null and takes the port out of the
        // table.
        if (gQZDM.updateKind == 6 && gQZDM.pendingMap) {
            const qzdmServiceMapPtr map = gQZDM.pendingMap;
            const bool deletion = map->version == 0;
            if (auto old = gQZDM.maps.find(map->port); old != gQZDM.maps.end()) oldMap = old->second;
            if (!deletion) newMap = map;
            if (deletion) gQZDM.maps.erase(map->port);
            else gQZDM.maps[map->port] = map;
            if (deletion) gQZDM.mapTimes.erase(map->port);
            else gQZDM.mapTimes[map->port] = time(nullptr);
            _zinq_dinfo("%s of subject map for service %u completed.",
                        deletion ? "deletion" : "update", ntohs(map->port));
            transition = deletion ? "UNMANAGED" : "MANAGED";
        } else if (gQZDM.updateKind == 7) {
            gQZDM.previousPortMap = gQZDM.portMap;
            gQZDM.portMap = gQZDM.pendingPortMap;
            gQZDM.portMapTime = time(nullptr);
            _zinq_dinfo("port map update completed.");
        }
    }
    // Everything held back is delivered before the old groups are left.
    _qzdm_EndGo();
    // A port map update leaves `transition` null. Its clients are handled by _qzdm_ApplyMoves and
    // get no managed or unmanaged advisory here.
    if (transition != nullptr)
        for (qzdClientRec *client : gQZDM.moving)
            _qzdm_MoveInterests(client, oldMap, newMap, qzdmInterestStep::leave);
    _qzdm_ApplyMoves();
    // The clients run again only after the new map is installed and the old groups are left. The
    // finished reply is scheduled last, when the update has been cleared.
    resumeMovedClients(transition);
    endUpdate();
    scheduleUpdateReply(QZDM_UPDATE_FINISHED);
}

// State 8: the aggregate GO list is read and the daemon's GO messages sent; the state stays
// until every awaited GO message is in (or the GO timer ends the wait); with no source to wait
// for the move is done at once.
int moveSender(zinqMsg message)
{
    // While this is true the protocol thread goes back to its queue, and _qzdm_MoveSenderDone
    // later brings it to finishUpdate. If there is nothing to wait for, finishUpdate runs here and
    // the state returns to QZDM_READY directly.
    if (_qzdm_MoveGo(message)) return QZDM_MOVE_SENDER;
    finishUpdate();
    return QZDM_READY;
}

// Rolls back a prepared update. The installed maps were not changed yet, so it is enough to end
// the GO wait, undo the prepared moves, leave the joined groups and resume the clients.
int cancelUpdate()
{
    stopActiveTransport();
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        reply = gQZDM.updateReply;
    }
    sendException(2, reply, "update failed, rolling back any changes.");
    _qzdm_EndGo();
    _qzdm_UndoMoves();
    qzdmServiceMapPtr pending;
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        // The roles are swapped in the leave step: the pending map is passed as the one being left
        // and the installed map as the one to keep. A pending deletion has no groups of its own
        // and is passed as null.
        pending = gQZDM.pendingMap;
    }
    // The subscriptions leave the groups the update had them join.
    if (pending)
        for (qzdClientRec *client : gQZDM.moving)
            _qzdm_MoveInterests(client, pending->version != 0 ? pending : nullptr,
                                _qzdm_ServiceMap(pending->port), qzdmInterestStep::leave);
    // This must come after the interests were taken back, since it empties the list of moving
    // clients.
    resumeMovedClients(nullptr);
    _zinq_dinfo("rollback completed successfully.");
    endUpdate();
    scheduleUpdateReply(QZDM_UPDATE_FINISHED);
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        gQZDM.updateKey = 0;
    }
    startActiveTransport();
    return QZDM_READY;
}

void protocolThread()
{
    // The daemon starts by asking for its configuration. A status, or the report that a request
    // failed, is accepted in this state only.
    gQZDM.state.store(QZDM_REQUEST);
    for (;;) {
        Queued q{};
        {
            std::unique_lock<std::mutex> lock(gQZDM.protocolMutex);
            gQZDM.protocolCondition.wait(lock,
                                         [] { return !gQZDM.running || !gQZDM.queue.empty(); });
            // The stop is checked before the queue, so a shutdown does not wait for messages still
            // queued; they are destroyed after the loop.
            if (!gQZDM.running) break;
            q = gQZDM.queue.front();
            gQZDM.queue.pop_front();
        }
        qzdmControl c;
        const int state = gQZDM.state.load();
        int next = QZDM_UNDEF;
        // A message that cannot be read keeps QZDM_UNDEF: the state does not change and the
        // message is simply destroyed below.
        if (_qzdm_ReadControl(q.message, &c) == ZINQ_OK) next = determineProtocolState(q, c, state);
        switch (next) {
        case QZDM_UNDEF: break;
        case QZDM_READY: gQZDM.state.store(QZDM_READY); break;
        case QZDM_STATUS: {
            {
                std::lock_guard<std::mutex> lock(gQZDM.mutex);
                gQZDM.uid = c.ui;
                if (c.reply != nullptr) gQZDM.managerInbox = c.reply;
                storeIdentity(q.message);
                // The answer is in, so the requests of one a second end here. The report timer is
                // stopped as well until the new configuration is in place.
                destroyEvent(&gQZDM.requestTimer);
                destroyEvent(&gQZDM.activeTimer);
                _qzdm_ReadSettings(q.message, &gQZDM.settings);
            }
            // New clients wait until the maps are installed, so they do not start under the old
            // ones.
            _qzd_DelayClientInit();
            applyStatus(q.message);
            {
                qzdmPortMap active;
                {
                    std::lock_guard<std::mutex> lock(gQZDM.mutex);
                    active = gQZDM.portMap;
                }
                // Clients already connected follow the port map at once, with no GO exchange,
                // because this is not an update that the manager coordinates. The reply subject is
                // empty for the same reason.
                if (movePortMapped(active, "") == ZINQ_OK) _qzdm_ApplyMoves();
            }
            startActiveTransport();
            gQZDM.state.store(QZDM_READY);
            break;
        }
        case QZDM_STATUS_DIGEST: gQZDM.state.store(applyDigest(q.message)); break;
        case QZDM_UPDATE_SERVICE:
        case QZDM_UPDATE_PORTMAP:
            // The state is stored before the work so that _qzdm_State shows the running step to
            // other threads; the result of the step then replaces it. The move and the cancel
            // below do the same.
            gQZDM.state.store(next);
            gQZDM.state.store(prepareUpdate(q.message, next));
            break;
        case QZDM_MOVE_SENDER:
            gQZDM.state.store(QZDM_MOVE_SENDER);
            gQZDM.state.store(moveSender(q.message));
            break;
        case QZDM_MOVE_SENDER_DONE:
            finishUpdate();
            gQZDM.state.store(QZDM_READY);
            break;
        case QZDM_UPDATE_CANCEL_STATE:
            gQZDM.state.store(QZDM_UPDATE_CANCEL_STATE);
            gQZDM.state.store(cancelUpdate());
            break;
        default: break;
        }
        zinqMsg_Destroy(q.message);
        // Runs after each message that leaves the state ready. This is the counterpart of
        // _qzd_DelayClientInit.
        if (gQZDM.state.load() == QZDM_READY) _qzd_ResumeDelayedClients(0, 0);
    }
    std::lock_guard<std::mutex> lock(gQZDM.protocolMutex);
    for (Queued &q : gQZDM.queue) zinqMsg_Destroy(q.message);
    gQZDM.queue.clear();
}

zinq_status failStart(zinq_status s)
{
    // Logs and passes the status on, and tears nothing down. What was already created stays
    // recorded in gQZDM, where _qzdm_Shutdown finds it.
    _zinq_derror("control-channel creation failed [%s]. %s", gQzd.qzdmSpec, zinqStatus_GetText(s));
    return s;
}

} // namespace

extern "C" zinq_status _qzdm_Start(void) noexcept
{
    const char *spec = gQzd.qzdmSpec != nullptr ? gQzd.qzdmSpec : "";
    const char *colon = strchr(spec, ':');
    // The spec is split at its first colon, and both sides must be non-empty: "a:b:c" gives the
    // service "a" and the network "b:c", while ":b" and "a:" are refused.
    if (colon == nullptr || colon == spec || colon[1] == '\0') {
        _zinq_derror("error parsing control-channel spec '%s': %s", spec,
                     zinqStatus_GetText(ZINQ_INVALID_ARG));
        return ZINQ_INVALID_ARG;
    }
    const std::string service(spec, colon), network(colon + 1);
    zinq_ipport16 port = 0;
    if (zinq_status s = _qzd_DeterminePort(service.c_str(), &port); s != ZINQ_OK) return failStart(s);
    if (gQzd.reusePort != 0 && port == gQzd.reusePort) {
        _zinq_derror("The inbox port specified with the reuse-port option cannot be used in the "
                     "service specification of the control channel.");
        return ZINQ_NOT_PERMITTED;
    }
    gQZDM.controlPort = port;
    if (const char *hold = getenv("ZINQ_QZDM_CONTROL_HOLD"); hold != nullptr) gQZDM.hold = hold;
    gQZDM.state.store(QZDM_START);
    {
        std::lock_guard<std::mutex> lock(gQZDM.protocolMutex);
        // Must be set before the thread is created. The thread leaves its loop as soon as it finds
        // `running` false.
        gQZDM.running = true;
    }
    gQZDM.thread = std::thread(protocolThread);

    zinq_status s = _qzd_CreateInDaemonTransport(&gQZDM.transport, service.c_str(), network.c_str());
    if (s != ZINQ_OK) return failStart(s);
    // The inbox name goes into each control message, so it has to exist before the listeners and
    // the first request.
    s = zinqTransport_CreateInbox(gQZDM.transport, gQZDM.inbox, sizeof gQZDM.inbox);
    if (s != ZINQ_OK) {
        _zinq_derror("unable to create control channel inbox.");
        return failStart(s);
    }
    zinqTransport_SetDescription(gQZDM.transport, "QZD CC Transport");
    // The queue is bounded, so control messages cannot pile up without limit while the dispatcher
    // is behind.
    if ((s = zinqQueue_Create(&gQZDM.controlQueue)) != ZINQ_OK ||
        (s = _qzdInDaemon_BoundQueue(gQZDM.controlQueue)) != ZINQ_OK) {
        _zinq_derror("unable to create control-channel queue.");
        return failStart(s);
    }
    if ((s = zinqDispatcher_CreateEx(&gQZDM.dispatcher, gQZDM.controlQueue, -1)) != ZINQ_OK) {
        _zinq_derror("unable to create control-channel dispatcher..");
        return failStart(s);
    }
    // Both listeners share one callback and one queue, so what is sent to all daemons and what is
    // sent to this inbox alone pass through the same dispatcher.
    if ((s = zinqEvent_CreateListener(&gQZDM.protocolListener, gQZDM.controlQueue,
                                      onControlMessage, gQZDM.transport, "_QZDM.>", nullptr)) !=
        ZINQ_OK) {
        _zinq_derror("unable to create qzdm protocol listener.");
        return failStart(s);
    }
    if ((s = zinqEvent_CreateListener(&gQZDM.inboxListener, gQZDM.controlQueue, onControlMessage,
                                      gQZDM.transport, gQZDM.inbox, nullptr)) != ZINQ_OK) {
        _zinq_derror("unable to create qzdm inbox listener.");
        return failStart(s);
    }
    if (qzdClientRec *client = _qzdClient_GetTransportClient(gQZDM.transport); client != nullptr) {
        // The client holds its service while we hold the client; the service's lock comes
        // before a client's, so it is retained with the client's lock given back.
        qzdServiceRec *service = nullptr;
        {
            zinq::MutexLock lock(client->mutex);
            service = client->service;
        }
        // This reference is kept in gQZDM.service for the host status reports and given back by
        // the shutdown. The client was needed only to find the service and is released here.
        if (service != nullptr) _qzdService_Retain(service);
        gQZDM.service = service;
        _qzdClient_Release(client);
    }
    if (gQZDM.service == nullptr) {
        _zinq_derror("internal control-channel transport did not initialized.");
        return failStart(ZINQ_INIT_FAILURE);
    }
    startActiveTransport();
    // One request goes out at once; the timer then adds the first repeat after a random wait and
    // one each second until a status arrives.
    sendStatusRequest();
    if ((s = startStatusRequest()) != ZINQ_OK) return failStart(s);
    _zinq_derror("control-channel created [%s]", spec);
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        gQZDM.watchdogCount = 0;
        arm(&gQZDM.watchdog, onWatchdog, gQZDM.watchdogSeconds);
        arm(&gQZDM.hostStatusTimer, onHostStatus, gQZDM.hostStatusSeconds);
    }
    {
        std::unique_lock<std::shared_mutex> lock(gQZDM.sendMutex);
        // Set last, when transport, inbox and control port are complete, because
        // _qzdm_SendHostStatus uses them as soon as it sees this.
        gQZDM.open = true;
    }
    return ZINQ_OK;
}

extern "C" void _qzdm_Shutdown(void) noexcept
{
    {
        // Taking the lock exclusively waits for the senders already inside, and later ones find
        // `open` false. After this block no host status from another service uses the transport.
        std::unique_lock<std::shared_mutex> lock(gQZDM.sendMutex);
        gQZDM.open = false;
    }
    if (gQZDM.transport != 0) {
        const std::string inbox = managerInbox();
        zinqMsg m = nullptr;
        // The manager is told while the transport still exists. If the message cannot be built
        // there is nothing to destroy, since the build leaves the pointer null.
        if (!inbox.empty() && buildControlMessage(&m, QZDM_CLASS_SHUTDOWN) == ZINQ_OK)
            sendTo(m, inbox);
    }
    {
        std::lock_guard<std::mutex> lock(gQZDM.protocolMutex);
        gQZDM.running = false;
        gQZDM.protocolCondition.notify_all();
    }
    // The join comes before the moving clients are touched: that list has no lock and belongs to
    // the protocol thread while it runs.
    if (gQZDM.thread.joinable()) gQZDM.thread.join();
    _qzdm_EndGo();
    _qzdm_UndoMoves();
    // An update cut short by the shutdown leaves clients suspended and retained; they are let go
    // here without an advisory.
    resumeMovedClients(nullptr);
    {
        std::lock_guard<std::mutex> lock(gQZDM.mutex);
        for (zinqEvent *e : {&gQZDM.incidentTimer, &gQZDM.requestTimer, &gQZDM.activeTimer,
                             &gQZDM.watchdog, &gQZDM.updateTimer, &gQZDM.hostStatusTimer})
            destroyEvent(e);
        gQZDM.incidents.clear();
        gQZDM.incidentBackOff = false;
    }
    // Taken down in the reverse order of use: the listeners that fill the queue, the dispatcher
    // that empties it, the queue, and last the transport on which the listeners stood.
    destroyEvent(&gQZDM.protocolListener);
    destroyEvent(&gQZDM.inboxListener);
    if (gQZDM.dispatcher != 0) zinqDispatcher_Destroy(gQZDM.dispatcher);
    gQZDM.dispatcher = 0;
    if (gQZDM.controlQueue != 0) zinqQueue_DestroyEx(gQZDM.controlQueue, nullptr, nullptr);
    gQZDM.controlQueue = 0;
    if (gQZDM.transport != 0) zinqTransport_Destroy(gQZDM.transport);
    gQZDM.transport = 0;
    if (gQZDM.service != nullptr) _qzdService_Release(gQZDM.service);
    gQZDM.service = nullptr;
    // The rest is reset so that a later _qzdm_Start begins with no manager, maps or update left
    // from this run.
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    gQZDM.uid.clear();
    gQZDM.managerInbox.clear();
    gQZDM.name.clear();
    gQZDM.url.clear();
    gQZDM.maps.clear();
    gQZDM.mapTimes.clear();
    gQZDM.portMapTime = 0;
    gQZDM.portMap = gQZDM.previousPortMap = gQZDM.pendingPortMap = {};
    gQZDM.pendingMap.reset();
    gQZDM.goList.clear();
    gQZDM.settings = {};
    gQZDM.updateKey = 0;
    gQZDM.updateKind = 0;
    gQZDM.updateReply.clear();
    gQZDM.inbox[0] = '\0';
    gQZDM.controlPort = 0;
    gQZDM.state.store(QZDM_UNDEF);
}

extern "C" int _qzdm_IsMapped(zinq_ipport16 port) noexcept
{
    if (!gQzd.qzdmOn) return 0;
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    return gQZDM.maps.count(port) != 0 ? 1 : 0;
}

extern "C" int _qzdm_ResolvePortMap(zinq_ipport16 port, zinq_ipport16 *result) noexcept
{
    *result = port;
    // The result already equals the port asked for, so a caller can use it whatever is returned.
    // With a map from 7500 to 7600, asking for 7500 gives 7600 and 1, and asking for an unlisted
    // 7510 gives 7510 and 0.
    if (!gQzd.qzdmOn) return 0;
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    if (gQZDM.portMap.version == 0) return 0;
    zinq_ipport16 to = _qzdm_PortMapLookup(gQZDM.portMap, port);
    if (to == 0) return 0;
    *result = to;
    return 1;
}

// Counts an incident for a later report. It takes the manager mutex, so it must be called without
// it.
extern "C" void _qzdm_ReportIncident(zinq_ipport16 port, zinq_u32 code, zinq_u32 count) noexcept
{
    if (!gQzd.qzdmOn) return;
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    // The table may allocate for a new port or code. The function is noexcept, so an exception
    // that left it would end the daemon.
    try {
        zinq_u32 &counter = gQZDM.incidents[port][code];
        const bool fresh = counter == 0;
        counter += count;
        // The first incident arms a random wait and those that follow in that time are just added.
        // After a report the counters are zero, so the next incident is fresh again and brings its
        // report forward instead of waiting for the periodic timer.
        if (fresh && !gQZDM.incidentBackOff) {
            gQZDM.incidentBackOff = true;
            if (arm(&gQZDM.incidentTimer, onIncidents, backOff(gQZDM.settings.incidentBackOff)) !=
                ZINQ_OK)
                _zinq_derror("could not start incident report timer.");
        }
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory reporting incident.");
    }
}

std::vector<zinq_ipaddr32> _qzdm_ListenGroups(zinq_ipport16 port, const zinq_u8 *subject) noexcept
{
    std::vector<zinq_ipaddr32> groups;
    if (!gQzd.qzdmOn) return groups;
    // Holding the shared pointer keeps the map and the entries that point into it valid through
    // the loop, even if an update replaces the installed map.
    const qzdmServiceMapPtr map = _qzdm_ServiceMap(port);
    if (!map) return groups;
    try {
        // Several entries can name the same group. Each group is listed once, in the order in
        // which it first appears.
        for (const qzdmMapEntry *e : _qzdm_MapList(*map, subject))
            if (std::find(groups.begin(), groups.end(), e->listenGroup) == groups.end())
                groups.push_back(e->listenGroup);
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory building qzdm map list.");
        // A list cut short would look complete to the caller, so none is returned instead.
        groups.clear();
    }
    return groups;
}

int _qzdm_State(void) noexcept
{
    return gQZDM.state.load();
}

std::string _qzdm_ControlInbox(void) noexcept
{
    return gQZDM.inbox;
}

std::string _qzdm_ManagerUid(void) noexcept
{
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    return gQZDM.uid;
}

std::string _qzdm_ManagerInbox(void) noexcept
{
    return managerInbox();
}

// The result shares ownership and stays usable after the map is replaced; null means that the port
// is not mapped. It takes the manager mutex, so it must not be called with it held.
qzdmServiceMapPtr _qzdm_ServiceMap(zinq_ipport16 port) noexcept
{
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    auto it = gQZDM.maps.find(port);
    return it != gQZDM.maps.end() ? it->second : nullptr;
}

qzdmMapsView _qzdm_MapsView() noexcept
{
    qzdmMapsView view;
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    try {
        for (const auto &[port, map] : gQZDM.maps) {
            auto t = gQZDM.mapTimes.find(port);
            // A map without a recorded time is shown with 0.
            view.services.push_back({map, t != gQZDM.mapTimes.end() ? t->second : 0});
        }
        view.portMap = gQZDM.portMap;
    } catch (const std::bad_alloc &) {
        // The page shows what was copied.
    }
    view.portMapUpdated = gQZDM.portMapTime;
    return view;
}

zinq_u32 _qzdm_PortMapVersion(void) noexcept
{
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    return gQZDM.portMap.version;
}

void _qzdm_SetPeriods(double watchdog, double hostStatus) noexcept
{
    std::lock_guard<std::mutex> lock(gQZDM.mutex);
    // A running timer keeps its period. The new watchdog period applies from the next time the
    // watchdog is armed, which the next control message does; the host status period applies from
    // the next start.
    gQZDM.watchdogSeconds = watchdog;
    gQZDM.hostStatusSeconds = hostStatus;
}

void _qzdm_TransitionAdvisory(qzdClientRec *client, const char *advisoryClass,
                              const char *what) noexcept
{
    sendTransitionAdvisory(client, advisoryClass, what);
}

zinq_ipport16 _qzdm_ControlPort(void) noexcept
{
    // In network byte order, and 0 again after a shutdown.
    return gQZDM.controlPort;
}

void _qzdm_SendUpdateException(zinq_u8 code, const std::string &subject, const char *text) noexcept
{
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    sendException(code, subject, "%s", text);
}

extern "C" void _qzdm_SendHostStatus(zinqMsg hostStatus, zinq_ipport16 port) noexcept
{
    if (!gQzd.qzdmOn) return;
    // Shared, so several services can report at the same time; it is held until the send is over
    // so that the shutdown cannot take the transport away in between.
    std::shared_lock<std::shared_mutex> lock(gQZDM.sendMutex);
    if (!gQZDM.open || port == gQZDM.controlPort) return;
    const std::string inbox = managerInbox();
    if (inbox.empty()) return;
    zinqMsg m = nullptr;
    zinq_status s = buildControlMessage(&m, QZDM_CLASS_HOST_STATUS);
    // The status handed in remains the caller's; only the message built around it is consumed
    // here.
    if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(m, "hs", hostStatus, 0);
    if (s == ZINQ_OK) sendTo(m, inbox);
    else if (m != nullptr) zinqMsg_Destroy(m);
}

// ---- the road's hooks ----

namespace {

// Initialized by position, so the entries must keep the order of the members of
// qzdManagerHooksRec.
const qzdManagerHooksRec kManagerHooks = {
    _qzdm_IsMapped,             // isMapped
    _qzdm_ListenGroups,         // listenGroups
    _qzdm_OnManagedClientData,  // clientData
    _qzdm_FindClientService,    // findClientService
    _qzdm_SendHostStatus,       // hostStatus
    _qzdm_HandleGoMessage,      // goMessage
};

} // namespace

extern "C" void _qzdm_Attach(void) noexcept
{
    // The rest of the daemon reaches the manager's functions through this pointer. The table has
    // static storage, so the pointer stays valid for the life of the process.
    gQzdManagerHooks = &kManagerHooks;
}
