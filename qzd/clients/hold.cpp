// Client initialisation hold and client suspension. See qzd/clients/hold.h.
#include "qzd/clients/hold.h"

#include <chrono>
#include <thread>

#include "libqz/base/dpa.h"
#include "libqz/base/hash.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/evmgr.h"
#include "qzd/clients/indaemon.h"
#include "qzd/clients/session.h"
#include "qzd/core/daemon.h"
#include "qzd/core/netspec.h"
#include "qzd/distribution/client.h"
#include "zinq/events.h"
#include "zinq/transport.h"

namespace {

// The hold; guarded by gQzd.mutex.
struct HoldRec {
    // Starts true so that inits arriving before the first full release are parked. Only a release
    // with port 0 that let everyone go clears it.
    bool held = true;                 // first inits are held (daemon-manager mode only)
    zinq_u32 initsUnderWay = 0;       // first inits counted as in progress
    _zinqDpa parked = nullptr;        // parked clients in the order they came, one reference each
    _zinqVoidMap *counted = nullptr;  // clients whose first init is counted as in progress
    // A mark lasts from takeParked until holdClientInit uses it up, or until
    // onResumeDelayedClients clears what is left.
    _zinqVoidMap *released = nullptr; // clients a release let through, until their init runs
    __zinqConditionRec idle;          // the count reached 0
    bool ready = false;
};
HoldRec gHold;
_zinqThreadOnce gHoldOnce = PTHREAD_ONCE_INIT;

void makeHold()
{
    gHold.parked = _zinqDpa_Create(16);
    gHold.counted = _zinqVoidMap_Create(16);
    gHold.released = _zinqVoidMap_Create(16);
    // All four parts must exist, since the other functions use them without checks of their own.
    // The once guard runs this a single time, so a failure here is final for the process.
    gHold.ready = gHold.parked != nullptr && gHold.counted != nullptr &&
                  gHold.released != nullptr &&
                  _zinqCondition_CreateInBuffer(&gHold.idle, sizeof gHold.idle) == ZINQ_OK;
}

// Every thread may call this first; the once guard lets one of them build the tables. When it
// gives false, callers behave as if there were no hold.
bool holdReady()
{
    return _zinqThread_Once(&gHoldOnce, makeHold) == ZINQ_OK && gHold.ready;
}

bool inMap(_zinqVoidMap *map, const void *client)
{
    void *found = nullptr;
    return _zinqVoidMap_GetVoid(map, client, &found) == ZINQ_OK && found != nullptr;
}

// One initialisation in progress fewer. Daemon mutex held.
void endOneInit()
{
    // The test for 0 keeps the unsigned count from wrapping: _qzdHold_Reset clears the count but
    // leaves `counted` alone, so a client may still report its end afterwards. With a count of 2,
    // the first end leaves 1 and wakes nobody; the second reaches 0 and wakes the waiters.
    if (gHold.initsUnderWay > 0 && --gHold.initsUnderWay == 0)
        _zinqCondition_Broadcast(&gHold.idle);
}

// The decision, with the daemon mutex held and the client's mutex not: 1 go ahead, 0 parked.
int holdClientInit(qzdClientRec *client, zinqMsg message)
{
    zinq::MutexLock lock(gQzd.mutex);
    // The mark is looked at before the hold, because a release by port leaves the hold on and the
    // released client would otherwise be parked again. It is good for one pass, after which the
    // client is counted like any other.
    if (inMap(gHold.released, client)) {
        _zinqVoidMap_Remove(gHold.released, client);
    } else if (gHold.held && !gQzd.shuttingDown.load()) {
        // The table entry comes first and the references after it, so a failed add leaves nothing
        // to undo. The client then goes ahead instead of being lost.
        if (_zinqDpa_Add(gHold.parked, client)) {
            _qzdClient_Retain(client);
            _zinqMsg_Retain(message);
            // Lock order is daemon mutex first, then client mutex, as in takeParked.
            zinq::MutexLock clientLock(client->mutex);
            if (client->pendingInit != nullptr) _zinqMsg_Release(client->pendingInit);
            client->pendingInit = message;
            return 0;
        }
        _zinq_derror("out of memory delaying client.");
    }
    // Counted only when the map took the entry: releaseClientInitHold looks the client up there,
    // so a count without an entry would never be taken back by it.
    if (_zinqVoidMap_SetVoid(gHold.counted, client, client) == ZINQ_OK) gHold.initsUnderWay++;
    return 1;
}

// The parked clients a release lets go, taken out of the table in order; those of `port`
// only when it is not 0 (the hold then stays), else all and the hold ends. Daemon mutex held.
_zinqDpa takeParked(zinq_ipport16 port)
{
    // One slot more than needed keeps the requested size above 0 when nothing is parked.
    _zinqDpa taken = _zinqDpa_Create(gHold.parked->nU + 1);
    if (taken == nullptr) {
        _zinq_derror("out of memory processing delayed clients.");
        return nullptr;
    }
    // The table is compacted in place: `kept` never passes `i`, so no unread entry is overwritten.
    // With clients A, B, C asking for ports 1, 2, 1 and a release of port 1, A and C move to
    // `taken`, B moves to slot 0 and the table ends with one entry. The table's reference moves
    // along with each client.
    zinq_u32 kept = 0;
    bool complete = true;
    for (zinq_u32 i = 0; i < gHold.parked->nU; i++) {
        auto *client = static_cast<qzdClientRec *>(gHold.parked->a[i]);
        zinq_ipport16 asked = 0;
        {
            zinq::MutexLock lock(client->mutex);
            asked = client->requestedPort;
        }
        if ((port != 0 && asked != port) || !_zinqDpa_Add(taken, client)) {
            if (port == 0 || asked == port) {
                _zinq_derror("out of memory processing delayed clients. (2)");
                complete = false;
            }
            gHold.parked->a[kept++] = client;
            continue;
        }
        // Its init runs again and must not be parked a second time.
        if (_zinqVoidMap_SetVoid(gHold.released, client, client) != ZINQ_OK) {
            // Takes back the entry just added, so the client is in one table only and its single
            // reference has one owner.
            taken->nU--;
            gHold.parked->a[kept++] = client;
            complete = false;
        }
    }
    gHold.parked->nU = kept;
    // If a client had to stay behind for lack of memory, the hold stays on, and a later release
    // can still find that client in the table.
    if (port == 0 && complete) {
        gHold.held = false;
    }
    return taken;
}

// The release on the I/O thread, the only thread that reads client connections.
void onResumeDelayedClients(zinqEvent event, zinqMsg message, void *)
{
    // Each release has its own inbox and sends one message to it, so the listener has done its
    // work.
    zinqEvent_DestroyEx(event, nullptr);
    zinq_u16 port = 0;
    zinq_i32 reason = 0;
    zinqMsg_GetU16Ex(message, "port", &port, 0);
    zinqMsg_GetI32Ex(message, "reason", &reason, 0);
    // Collected under the daemon mutex, but the inits run after it is dropped: they take the
    // client's mutex first, and readyToInit takes the daemon mutex itself.
    _zinqDpa released = nullptr;
    {
        zinq::MutexLock lock(gQzd.mutex);
        if (!holdReady()) return;
        released = takeParked(port);
    }
    for (zinq_u32 i = 0; released != nullptr && i < released->nU; i++) {
        auto *client = static_cast<qzdClientRec *>(released->a[i]);
        {
            zinq::MutexLock lock(client->mutex);
            // Taking the message out of the client moves the reference made at parking to this
            // function, which drops it below. A client that ended while parked just has its
            // message released.
            zinqMsg init = client->pendingInit;
            client->pendingInit = nullptr;
            if (client->valid && init != nullptr) {
                if (reason != 0)
                    _qzdClient_RefuseInit(client, static_cast<zinq_status>(reason));
                else
                    initClient(client, init);
            }
            if (init != nullptr) _zinqMsg_Release(init);
        }
        {
            // A client that could not run its init is not let through later by mistake.
            zinq::MutexLock lock(gQzd.mutex);
            // A refused or ended client never reached holdClientInit, so its mark is still there.
            // It must go before the reference below is dropped, because the map knows clients by
            // address alone.
            _zinqVoidMap_Remove(gHold.released, client);
        }
        _qzdClient_Release(client);
    }
    _zinqDpa_Destroy(released);
}

// One try of a deferred disconnect, on the timer thread.
void retryDisconnect(zinqEvent timer, zinqMsg, void *closure)
{
    auto *client = static_cast<qzdClientRec *>(closure);
    zinqEvent_DestroyEx(timer, nullptr);
    _qzdClient_OnDisconnect(nullptr, client);
    _qzdClient_Release(client);
}

// ---- suspension of connections ----

struct SuspendRequest {
    qzdClientRec *client; // one reference, dropped by the listener's completion
    bool suspend;
};

void onSuspendRequest(zinqEvent event, zinqMsg, void *closure)
{
    auto *r = static_cast<SuspendRequest *>(closure);
    {
        zinq::MutexLock lock(r->client->mutex);
        if (r->suspend) {
            if (r->client->valid && r->client->link != nullptr) _zinqIPQ_PauseRead(r->client->link);
            // The state is set even when there is no connection to pause, since the waiting thread
            // looks only at this value: -1 is pending, 1 suspended, 0 running.
            r->client->suspendState = 1;
        } else {
            if (r->client->link != nullptr) _zinqIPQ_ResumeRead(r->client->link);
            r->client->suspendState = 0;
        }
    }
    zinqEvent_DestroyEx(event, [](zinqEvent, void *done) {
        auto *request = static_cast<SuspendRequest *>(done);
        _qzdClient_Release(request->client);
        delete request;
    });
}

// Posts the change to the I/O thread and polls until it is done. It must not be called on the I/O
// thread, which would then wait for itself until the deadline, nor with the client's mutex held.
void setExternalClientSuspended(qzdClientRec *client, bool suspend)
{
    const char *doing = suspend ? "suspending" : "resuming";
    const char *verb = suspend ? "suspend" : "resume";
    auto *request = new (std::nothrow) SuspendRequest{client, suspend};
    char inbox[64];
    zinqEvent listener = 0;
    zinqMsg message = nullptr;
    if (request == nullptr || zinqMsg_Create(&message) != ZINQ_OK) {
        _zinq_derror("out of memory %s external client.", doing);
        delete request;
        return;
    }
    {
        zinq::MutexLock lock(client->mutex);
        // Set before the message is sent; later, it could overwrite the I/O thread's answer.
        client->suspendState = -1;
    }
    _qzdClient_Retain(client);
    zinq_status s = zinqTransport_CreateInbox(ZINQ_ID_PROCESS_TRANSPORT, inbox, sizeof inbox);
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&listener, ZINQ_ID_EVM_IO_QUEUE, onSuspendRequest,
                                     ZINQ_ID_PROCESS_TRANSPORT, inbox, request);
    // Without a listener no completion will run, so the reference and the request are given back
    // here. Once the listener exists, destroying it does both.
    if (s != ZINQ_OK) {
        _qzdClient_Release(client);
        delete request;
    }
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(message, inbox);
    if (s == ZINQ_OK) s = zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, message);
    zinqMsg_Destroy(message);
    if (s != ZINQ_OK) {
        _zinq_derror("failed to %s external client: %s.", verb, zinqStatus_GetText(s));
        if (listener != 0) zinqEvent_DestroyEx(listener, nullptr);
        return;
    }
    _zinqEvm_KickIOThread();
    // The I/O thread acts at its next turn; a client that ended meanwhile stops the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    zinq_i32 state = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            zinq::MutexLock lock(client->mutex);
            state = client->suspendState;
            if (state != -1 || !client->valid) break;
        }
        // Sleeps with the client's mutex free, as onSuspendRequest needs it to answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A timeout or a client that ended first leaves -1, which matches neither outcome and is
    // logged.
    if (state != (suspend ? 1 : 0)) _zinq_derror("failed to process %s request.", verb);
}

} // namespace

extern "C" int readyToInit(qzdClientRec *client, zinqMsg message) noexcept
{
    // holdReady comes last, so the tables are not built for clients the hold does not concern. A
    // client let through here is not counted as in progress.
    if (!gQzd.qzdmOn || client->inDaemon || !client->readyCheck || !holdReady()) return 1;
    // The port the release by port compares with.
    zinq_ipport16 port = 0;
    // When no port can be determined the earlier value stays. A release with port 0 takes the
    // client whatever this holds.
    if (_qzd_DeterminePort(client->requestedService, &port) == ZINQ_OK) client->requestedPort = port;
    // Holding on to the client's mutex here could deadlock with takeParked, which has the daemon
    // mutex and waits for a client's. The client's fields may change before the lock is taken
    // again.
    _zinqMutex_Unlock(client->mutex);
    const int result = holdClientInit(client, message);
    _zinqMutex_Lock(client->mutex);
    return result;
}

extern "C" void releaseClientInitHold(qzdClientRec *client) noexcept
{
    if (!holdReady()) return;
    zinq::MutexLock lock(gQzd.mutex);
    // Makes a repeated call harmless, and one for a client that was never counted.
    if (!inMap(gHold.counted, client)) return;
    _zinqVoidMap_Remove(gHold.counted, client);
    endOneInit();
}

extern "C" void _qzd_DelayClientInit(void) noexcept
{
    if (!holdReady()) return;
    zinq::MutexLock lock(gQzd.mutex);
    if (gQzd.shuttingDown.load()) return;
    // The wait gives up the daemon mutex, so running inits can report their end. The hold is set
    // under the same lock that saw the count at 0, so no init slips in between.
    while (gHold.initsUnderWay > 0 && !gQzd.shuttingDown.load())
        _zinqCondition_Wait(&gHold.idle, gQzd.mutex);
    gHold.held = true;
}

// Returns once the request is sent, without waiting for the clients to be released. The listener
// is made before the message goes out, so the message finds a receiver.
extern "C" void _qzd_ResumeDelayedClients(zinq_ipport16 port, zinq_i32 reason) noexcept
{
    char inbox[64];
    zinqEvent listener = 0;
    zinqMsg message = nullptr;
    zinq_status s = zinqTransport_CreateInbox(ZINQ_ID_PROCESS_TRANSPORT, inbox, sizeof inbox);
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&listener, ZINQ_ID_EVM_IO_QUEUE, onResumeDelayedClients,
                                     ZINQ_ID_PROCESS_TRANSPORT, inbox, nullptr);
    if (s == ZINQ_OK) s = zinqMsg_Create(&message);
    if (s == ZINQ_OK) s = zinqMsg_AddU16Ex(message, "port", port, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(message, "reason", reason, 0);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(message, inbox);
    if (s == ZINQ_OK) s = zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, message);
    if (message != nullptr) zinqMsg_Destroy(message);
    if (s != ZINQ_OK) {
        _zinq_derror("failed to resume delayed external clients.");
        // No message will arrive to make the callback destroy its listener.
        if (listener != 0) zinqEvent_DestroyEx(listener, nullptr);
        return;
    }
    _zinqEvm_KickIOThread();
}

// The two mutexes are taken one after the other, never nested. A retry comes with a null queue,
// since reading was already paused the first time.
extern "C" zinq_bool _qzdHold_DeferDisconnect(_zinqIPQ queue, qzdClientRec *client) noexcept
{
    if (!gQzd.qzdmOn || client->inDaemon) return ZINQ_FALSE;
    {
        zinq::MutexLock lock(client->mutex);
        if (!client->valid || !client->readyCheck) return ZINQ_FALSE;
    }
    {
        zinq::MutexLock lock(gQzd.mutex);
        if (!gHold.held || gQzd.shuttingDown.load()) return ZINQ_FALSE;
    }
    // Its queue reports the loss no more while the end waits.
    if (queue != nullptr) _zinqIPQ_PauseRead(queue);
    // This reference keeps the client alive until the timer fires; retryDisconnect drops it.
    _qzdClient_Retain(client);
    zinqEvent timer = 0;
    if (zinqEvent_CreateTimer(&timer, ZINQ_ID_EVM_TIMER_QUEUE, retryDisconnect, 1.0, client) !=
        ZINQ_OK) {
        _qzdClient_Release(client);
        return ZINQ_FALSE;
    }
    return ZINQ_TRUE;
}

extern "C" void _qzdClient_SuspendClient(qzdClientRec *client) noexcept
{
    if (client->inDaemon)
        _qzdInDaemon_Suspend(client);
    else
        setExternalClientSuspended(client, true);
}

extern "C" void _qzdClient_ResumeClient(qzdClientRec *client) noexcept
{
    if (client->inDaemon)
        _qzdInDaemon_Resume(client);
    else
        setExternalClientSuspended(client, false);
}

extern "C" void _qzdHold_Reset(void) noexcept
{
    // Only the count and the flag go back; the tables and their contents stay as they are.
    gHold.initsUnderWay = 0;
    gHold.held = true;
}

extern "C" void _qzd_WaitOnQZDM(void) noexcept
{
    if (!gQzd.qzdmOn) return;
    // Polls every 0.1 seconds. The mutex has to be dropped for the sleep, since takeParked needs
    // it to end the hold; a release by port does not end this wait.
    while (gHold.held) {
        _zinqMutex_Unlock(gQzd.mutex);
        _zinq_Sleep(0.1);
        _zinqMutex_Lock(gQzd.mutex);
    }
    // Counted under the same lock that saw the hold off, so _qzd_DelayClientInit cannot set the
    // hold in between.
    gHold.initsUnderWay++;
}
