// The qzcache program: start-up, the running and idle states, the advisory listeners, and the
// orderly close. The main thread dispatches the default queue until the stop monitor asks it to
// close.
#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqzsd/shim.h"
#include "qzcache/qzcache.h"
#include "qzcache/web.h"
#include "qzd/core/credhash.h"
#include "qzd/secure/certhold.h"
#include "qzd/core/stopmonitor.h"

namespace {

constexpr const char *kBanner = "zinq Current Value Cache\nVersion 8.4.5 V6 2/6/2016";

// ---- advisories ----

void logLoss(zinqMsg advisory, const char *label)
{
    // Both fields must be present; if either cannot be read, nothing is logged, so host is never
    // printed while still null.
    zinq_i32 lost = 0;
    const char *host = nullptr;
    if (zinqMsg_GetI32Ex(advisory, "lost", &lost, 0) != ZINQ_OK ||
        zinqMsg_GetStringEx(advisory, "host", &host, 0) != ZINQ_OK)
        return;
    _zinq_derror("%d (cumulative) %s messages to/from host %s have been lost.", lost, label,
                 host);
}

void onSlowConsumer(zinqMsg)
{
    _zinq_derror("Data is arriving faster than it can be processed.");
}
void onInboundPtpLoss(zinqMsg m)
{
    logLoss(m, "in-bound point-to-point");
}
void onInboundBcastLoss(zinqMsg m)
{
    logLoss(m, "in-bound broadcast");
}
void onOutboundPtpLoss(zinqMsg m)
{
    logLoss(m, "outbound point-to-point");
}
void onOutboundBcastLoss(zinqMsg m)
{
    logLoss(m, "outbound broadcast");
}
// Leaves the listeners and transport in place and only marks the link as down. With a sync
// interval above 0, writes may still be waiting for the timer, so they are synced now; with 0
// there is no timer to wait for. The lock is held across syncRepository, as in onSyncTimer.
void onDaemonGone(zinqMsg)
{
    zinq::MutexLock lock(gQzcache.lock);
    gQzcache.connected = ZINQ_FALSE;
    _zinq_derror("The Larkspire daemon has exited, awaiting its return.");
    if (gQzcache.syncInterval > 0) syncRepository();
}
// qzcacheStart sets connected before these listeners exist, so an advisory that arrives with no
// loss before it finds the flag set and logs nothing.
void onDaemonBack(zinqMsg)
{
    zinq::MutexLock lock(gQzcache.lock);
    if (gQzcache.connected) return;
    _zinq_derror("Reconnected to the daemon, execution continues.");
    gQzcache.connected = ZINQ_TRUE;
}
// Lets an advisory that needs no action keep its own row in kAdvisories, so onAdvisory can call
// handle without a null check.
void ignore(zinqMsg) {}

// One advisory subject and its handler. A row's address serves as the closure of its listener, so
// rows must outlive the listeners.
struct AdvisoryRow {
    const char *subject;
    void (*handle)(zinqMsg advisory);
};
// The index of a row is also the index of its listener in gQzcache.advisories. A new row therefore
// needs one more slot there, which the assertion below enforces.
constexpr AdvisoryRow kAdvisories[] = {
    {"_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER", onSlowConsumer},
    {"_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.PTP", onInboundPtpLoss},
    {"_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", onInboundBcastLoss},
    {"_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP", onOutboundPtpLoss},
    {"_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST", onOutboundBcastLoss},
    {"_QZ.WARN.SYSTEM.QZD.DISCONNECTED", onDaemonGone},
    {"_QZ.INFO.SYSTEM.QZD.CONNECTED", onDaemonBack},
    {"_QZ.WARN.SYSTEM.CLIENT.FASTPRODUCER", ignore},
};
// qzcacheStart loops over the rows and writes one slot for each, so with fewer slots than rows it
// would write past the end of the array.
static_assert(sizeof kAdvisories / sizeof kAdvisories[0] ==
                  sizeof gQzcache.advisories / sizeof gQzcache.advisories[0],
              "one listener slot per advisory");

// The single callback behind all the advisory listeners. The closure is the row that qzcacheStart
// passed with its const cast away; it is made const again here, and nothing writes through it.
void onAdvisory(zinqEvent, zinqMsg message, void *closure)
{
    static_cast<const AdvisoryRow *>(closure)->handle(message);
}

// Runs only while a sync interval above 0 is set, since qzcacheStart creates no timer otherwise.
void onSyncTimer(zinqEvent, zinqMsg, void *)
{
    zinq::MutexLock lock(gQzcache.lock);
    syncRepository();
}

// Copes with a partly filled set: slots holding 0 are skipped, and each one is zeroed after use,
// so calling this twice, or after a start that stopped halfway, destroys no event a second time.
void destroyAdvisories()
{
    for (zinqEvent &e : gQzcache.advisories) {
        if (e != 0) zinqEvent_DestroyEx(e, nullptr);
        e = 0;
    }
    if (gQzcache.syncTimer != 0) {
        if (zinq_status s = zinqEvent_DestroyEx(gQzcache.syncTimer, nullptr); s != ZINQ_OK)
            _zinq_derror("Failed to destroy sync timer (%s)", zinqStatus_GetText(s));
        gQzcache.syncTimer = 0;
    }
}

const char *orDefault(const char *text)
{
    return text[0] != '\0' ? text : "default";
}

// ---- the main loop's wake-up ----

// Set by the stop monitor (on the I/O thread); the main thread closes once it sees it.
std::atomic<bool> gStopRequested{false};
// Filled once by makeWakeUp and read by requestStop on another thread, so makeWakeUp must have
// finished before the stop monitor starts.
char gWakeInbox[128];

// Empty on purpose: dispatching the message is enough to make zinqQueue_TimedDispatch return, and
// the main loop then looks at gStopRequested.
void onWake(zinqEvent, zinqMsg, void *) {}

// The flag is set before the message is sent, so the main loop finds it true when the dispatch
// returns; the other way round, it could check too early and wait again. If the message cannot be
// created or sent, the flag still stands and is seen after the next event that the main thread
// dispatches.
void requestStop()
{
    gStopRequested.store(true);
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return;
    if (zinqMsg_SetSendSubject(m, gWakeInbox) == ZINQ_OK)
        zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m);
    zinqMsg_Destroy(m);
}

// Listens on the default queue, the one the main loop dispatches. The process transport is used
// because it does not depend on gQzcache.transport, which does not exist while the program is
// idle. The listener's id is not kept, so no code here destroys it by itself.
zinq_status makeWakeUp()
{
    zinq_status s = zinqTransport_CreateInbox(ZINQ_ID_PROCESS_TRANSPORT, gWakeInbox,
                                              sizeof gWakeInbox);
    zinqEvent e = 0;
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&e, ZINQ_ID_DEFAULT_QUEUE, onWake,
                                     ZINQ_ID_PROCESS_TRANSPORT, gWakeInbox, nullptr);
    return s;
}

// ---- start-up ----

void readHostName()
{
    // One byte less than the buffer is offered, because gethostname need not terminate a name that
    // it cuts short.
    if (gethostname(gQzcache.hostName, sizeof gQzcache.hostName - 1) != 0) {
        _zinq_derror("could not obtain my hostname");
        return;
    }
    addrinfo hints = {};
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid. Only the first
    // result is used, and its address stays in network byte order.
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    if (getaddrinfo(gQzcache.hostName, nullptr, &hints, &found) != 0 || found == nullptr) {
        _zinq_derror("could not resolve my hostname '%s'", gQzcache.hostName);
        return;
    }
    gQzcache.hostAddress = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
}

// Creates a queue and a dispatcher thread that serves it. The first failure skips the remaining
// steps and is returned; a queue created before a dispatcher failure stays in *queue.
zinq_status makeQueue(zinqQueue *queue, zinqDispatcher *dispatcher, const char *name)
{
    zinq_status s = zinqQueue_Create(queue);
    if (s == ZINQ_OK) zinqQueue_SetName(*queue, name);
    if (s == ZINQ_OK) s = zinqDispatcher_CreateEx(dispatcher, *queue, -1.0);
    return s;
}

// Signal masks are per thread and a new thread inherits its creator's, so this must run before
// zinq_Open starts any.
void blockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace

// Enters the running state: transport, group, subject listeners, advisory listeners, sync timer. A
// failure returns at once with its text in error and undoes nothing; the handle that failed is 0,
// and those made earlier remain in gQzcache, where leaveRunning tests each one before destroying
// it.
extern "C" zinq_status qzcacheStart(char *error, size_t size) noexcept
{
    qzcacheParams &p = gQzcache.params;
    zinq_status s = zinqTransport_Create(&gQzcache.transport, p.service, p.network, p.daemon);
    if (s != ZINQ_OK) {
        gQzcache.transport = 0;
        _zinq_snprintf(error, size,
                       "Failed to create network transport (service: %s, network: %s, daemon: "
                       "%s)--%s",
                       orDefault(p.service), orDefault(p.network), orDefault(p.daemon),
                       zinqStatus_GetText(s));
        _zinq_derror("%s", error);
        return s;
    }
    zinqTransport_SetDescription(gQzcache.transport, "Current Value Cache");
    // An empty URL means the administration server has not been created yet or is not used. On the
    // first start main sets the URL later; a start after an idle period sets it here.
    if (gQzcache.httpUrl[0] != '\0') zinqTransport_SetHttpSpec(gQzcache.transport, gQzcache.httpUrl);
    {
        // Set before the advisory listeners exist, so that a disconnect advisory handled later is
        // not overwritten by this line.
        zinq::MutexLock lock(gQzcache.lock);
        gQzcache.connected = ZINQ_TRUE;
    }
    if (p.ftEnabled) {
        if (s = ftSetup(error, size); s != ZINQ_OK) {
            _qzcache_LogFtParameters();
            return s;
        }
    }
    {
        // One hold of the lock covers both steps, so no other holder of it sees running set while
        // the listeners are still being made.
        zinq::MutexLock lock(gQzcache.lock);
        gQzcache.running = ZINQ_TRUE;
        _qzcache_StartListening();
    }
    // The listeners use the default queue, so their handlers run on the main thread and not on the
    // update or request dispatcher.
    for (size_t i = 0; i < sizeof kAdvisories / sizeof kAdvisories[0]; i++) {
        s = zinqEvent_CreateListener(&gQzcache.advisories[i], ZINQ_ID_DEFAULT_QUEUE, onAdvisory,
                                     gQzcache.transport, kAdvisories[i].subject,
                                     const_cast<AdvisoryRow *>(&kAdvisories[i]));
        if (s != ZINQ_OK) {
            gQzcache.advisories[i] = 0;
            _zinq_snprintf(error, size, "Failed to listen to %s (%s).", kAdvisories[i].subject,
                           zinqStatus_GetText(s));
            _zinq_derror("%s", error);
            _qzcache_LogFtParameters();
            return s;
        }
    }
    // Logged only now because ftSetup may have filled in the fault-tolerance service and network.
    _qzcache_LogFtParameters();
    _zinq_derror("qzcache running");
    if (gQzcache.syncInterval > 0) {
        s = zinqEvent_CreateTimer(&gQzcache.syncTimer, ZINQ_ID_DEFAULT_QUEUE, onSyncTimer,
                                  static_cast<zinq_f64>(gQzcache.syncInterval), nullptr);
        if (s != ZINQ_OK) {
            gQzcache.syncTimer = 0;
            _zinq_snprintf(error, size, "Unable to add timer event to sync %s (%s).",
                           gQzcache.storePath, zinqStatus_GetText(s));
            return s;
        }
    }
    return ZINQ_OK;
}

namespace {

// Leaves the running state: listeners, the group, the main transport.
void leaveRunning()
{
    // The order matters: the listeners and the timer go before the transport, and the advisory
    // handlers go first so that none reports on a state being taken down.
    destroyAdvisories();
    {
        zinq::MutexLock lock(gQzcache.lock);
        _qzcache_StopListening();
        gQzcache.running = ZINQ_FALSE;
    }
    // Called outside the block above, since ftShutdown takes the lock itself. The transport is
    // tested rather than the member, because a failed join leaves a transport without one.
    if (gQzcache.ftTransport != 0) ftShutdown();
    if (gQzcache.transport != 0) {
        if (zinq_status s = zinqTransport_Destroy(gQzcache.transport); s != ZINQ_OK)
            _zinq_derror("Failed to destroy transport (%s)", zinqStatus_GetText(s));
        gQzcache.transport = 0;
    }
    zinq::MutexLock lock(gQzcache.lock);
    gQzcache.connected = ZINQ_FALSE;
}

} // namespace

// Goes idle without ending the program: the repository, table, queues and dispatchers stay open,
// so qzcacheStart can be called again.
extern "C" void qzcacheStop(void) noexcept
{
    leaveRunning();
    _zinq_derror("qzcache idle - not listening to any subjects");
}

// The last part of every orderly end once the repository is open. With code 0 it returns to its
// caller; with any other code it ends the process through exit and does not return. Callers that
// are still running call leaveRunning first.
extern "C" void qzcacheCloseExit(int code) noexcept
{
    // The administration server goes first, while the repository, the queues and the table it may
    // work with still exist. The pointer is null on failures before main installs the server's
    // functions, and main clears it when create fails.
    if (gQzcacheAdmin.destroy != nullptr) gQzcacheAdmin.destroy();
    zinqCerthold_Shutdown();
    zinqCerthold_Destroy();
    // The dispatchers end first, so that no callback of theirs is running when their queues go.
    for (zinqDispatcher *d : {&gQzcache.updateDispatcher, &gQzcache.requestDispatcher}) {
        if (*d != 0) zinqDispatcher_Destroy(*d);
        *d = 0;
    }
    for (zinqQueue *q : {&gQzcache.updateQueue, &gQzcache.requestQueue}) {
        if (*q != 0) zinqQueue_DestroyEx(*q, nullptr, nullptr);
        *q = 0;
    }
    // The totals are logged only for a normal end, and before zinq_Close.
    if (code == 0) {
        _zinq_derror("exiting");
        _zinq_derror("%d updates %d initial values served.", static_cast<int>(gQzcache.totalStores),
                     static_cast<int>(gQzcache.totalInits));
    }
    _zinqMutex_Lock(gQzcache.lock);
    if (zinq_status s = _qzcache_CloseRepository(); s != ZINQ_OK)
        _zinq_derror("Error closing dr %s (%s).", gQzcache.storePath, zinqStatus_GetText(s));
    // After leaveRunning the member is already 0. This catches a start that failed after joining
    // the group, where leaveRunning was not called.
    if (gQzcache.params.ftEnabled && gQzcache.ftMember != 0) {
        zinqftMember_Destroy(gQzcache.ftMember);
        gQzcache.ftMember = 0;
    }
    zinq_Close();
    _qzcache_DestroyTable();
    _zinqMutex_Unlock(gQzcache.lock);
    if (code != 0) exit(code);
}

// The callback given to sigTermMonitor_Start. It only asks for the stop; the closing itself is
// done by the main thread once its loop ends.
extern "C" void qzcacheExit(void) noexcept
{
    requestStop();
}

namespace {

// A fatal end during operation (a failed flush), from a handler that holds gQzcache.lock. The
// dispatcher threads may be waiting for that lock inside a callback, so they are not joined
// (that would wait for ever): the repository is closed, what is written is flushed, and the
// process ends at once.
void closeExitFromAnywhere(int code)
{
    // _exit runs no exit handlers and flushes no stdio buffers, which is why fflush(nullptr) comes
    // before it. The lock is never released, so no other thread can take it and touch the closed
    // repository.
    _zinqMutex_Lock(gQzcache.lock);
    _qzcache_CloseRepository();
    fflush(nullptr);
    _exit(code);
}

// An administrator record in the clear form (the credential itself) is hashed and written back,
// so that the repository never holds what a browser sends.
void hashClearAdministrator()
{
    // Nothing to do without an administrator or when the credential is already a hash, so later
    // starts leave the record alone.
    if (gQzcache.adminName[0] == '\0' || _qzdCredential_IsHash(gQzcache.adminCredential)) return;
    char *hash = nullptr;
    // On failure the record is left as it was. On success the hash belongs to this function, which
    // frees it once it is copied into the record.
    if (_qzdCredential_Hash(gQzcache.adminCredential, &hash) != ZINQ_OK) return;
    zinq::MutexLock lock(gQzcache.lock);
    _zinq_snprintf(gQzcache.adminCredential, sizeof gQzcache.adminCredential, "%s", hash);
    free(hash);
    if (zinq_status s = updateUser(); s != ZINQ_OK)
        _zinq_derror("Failed to write out user information - %s", zinqStatus_GetText(s));
}

} // namespace

// Brings the parts up in order of need, runs until a stop is requested, then closes. Failures
// before the repository is open return an exit code directly; later ones go through
// qzcacheCloseExit, which does not return for a code other than 0, so the code after such a call
// runs only on success.
int main(int argc, char **argv)
{
    const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "qzcache";
    _zinqShim_Init(argv);
    printf("%s\n", kBanner);
    fflush(stdout);
    _zinq_SetDerrorProcess(name);
    _qzcache_SetDefaults(name);
    // Must follow _qzcache_SetDefaults, which resets the whole record and installs a plain exit as
    // closeExit.
    gQzcache.closeExit = closeExitFromAnywhere;
    if (!_qzcache_HandleArgs(argc, argv)) {
        _qzcache_PrintUsage(stderr, name);
        return QZCACHE_EXIT_USAGE;
    }

    _zinq_derror("Started %s", name);
    _zinq_derror(gQzcache.deepMerge ? "Deep merge mode, submessages will be merged"
                                    : "Shallow merge mode, submessages will be replaced");
    if (!gQzcache.mergeGiven)
        _zinq_derror("WARNING: Default merge behavior will change from shallow to deep in a "
                     "future version");
    if (gQzcache.memoryOnly) _zinq_derror("Memory only mode, message data will not be stored");

    gQzcache.item = static_cast<zinq_u8 *>(malloc(QZCACHE_ITEM_BUFFER));
    if (gQzcache.item == nullptr) {
        _zinq_derror("Unable to allocate a minimum sized cache item.");
        return QZCACHE_EXIT_OPEN;
    }
    gQzcache.itemSize = QZCACHE_ITEM_BUFFER;
    if (_qzcache_CreateTable() != ZINQ_OK) {
        _zinq_derror("Unable to create a active subscription list.");
        return QZCACHE_EXIT_TABLE;
    }
    // Created before zinq_Open and the dispatchers, because callbacks on their threads take this
    // lock.
    if (zinq_status s = _zinqMutex_Create(&gQzcache.lock); s != ZINQ_OK) {
        _zinq_derror("Cannot create mutex (%s).", zinqStatus_GetText(s));
        return QZCACHE_EXIT_START;
    }

    blockStopSignals();
    if (zinq_status s = zinq_Open(); s != ZINQ_OK) {
        _zinq_derror("Failed to open QLX/Larkspire --%s", zinqStatus_GetText(s));
        return QZCACHE_EXIT_OPEN;
    }
    readHostName();
    // Updates and requests each get a queue and thread of their own, so a slow request does not
    // hold up the dispatching of updates.
    zinq_status s = makeQueue(&gQzcache.updateQueue, &gQzcache.updateDispatcher, "Update Queue");
    if (s == ZINQ_OK)
        s = makeQueue(&gQzcache.requestQueue, &gQzcache.requestDispatcher, "Request Queue");
    if (s == ZINQ_OK) s = makeWakeUp();
    if (s != ZINQ_OK) {
        _zinq_derror("Failed to setup queues (%s).", zinqStatus_GetText(s));
        return QZCACHE_EXIT_START;
    }

    if (s = _qzcache_OpenRepository(); s != ZINQ_OK) {
        _zinq_derror("Failed to open %s (%s).", gQzcache.storePath, zinqStatus_GetText(s));
        return QZCACHE_EXIT_STORE;
    }
    // Needs the open store and the lock, so it comes after both.
    if (s = zinqCerthold_Create(gQzcache.store, gQzcache.lock, gQzcache.httpsSpec); s != ZINQ_OK) {
        _zinq_derror("Failed reading disk repository %s (%s).", gQzcache.storePath,
                     zinqStatus_GetText(s));
        qzcacheCloseExit(QZCACHE_EXIT_START);
    }
    _zinq_derror("Reading configuration file");
    // The scan returns 0 or the exit code to end with. Only QZCACHE_EXIT_START gets a message
    // here; other codes are passed on without one.
    if (int code = _qzcache_ScanRepository(); code != 0) {
        if (code == QZCACHE_EXIT_START)
            _zinq_derror("Failed reading disk repository %s (%s).", gQzcache.storePath,
                         zinqStatus_GetText(ZINQ_INVALID_FILE));
        qzcacheCloseExit(code);
    }

    hashClearAdministrator();

    if (!gQzcache.subjectsConfigured || gQzcache.idle) {
        _zinq_derror("qzcache idle - not listening to any subjects");
    } else {
        char error[512];
        if (qzcacheStart(error, sizeof error) != ZINQ_OK) {
            _zinq_derror("%s", error);
            qzcacheCloseExit(QZCACHE_EXIT_START);
        }
    }
    // A failed administration server ends the program in order with exit 5: it is a failure
    // of the start like the others, not a success.
    gQzcacheAdmin = kQzcacheWebAdmin;
    if (!gQzcache.noHttp && gQzcacheAdmin.create != nullptr) {
        char error[512] = "";
        if (zinq_status a = gQzcacheAdmin.create(error, sizeof error); a != ZINQ_OK) {
            _zinq_derror("Unable to create http admin interface: %d (%s)", static_cast<int>(a),
                         error);
            // Keeps qzcacheCloseExit from destroying a server that was never created.
            gQzcacheAdmin.destroy = nullptr;
            if (gQzcache.running) leaveRunning();
            qzcacheCloseExit(QZCACHE_EXIT_START);
        } else if (gQzcache.transport != 0 && gQzcache.httpUrl[0] != '\0') {
            // qzcacheStart ran before the server existed, so a transport that is already up gets
            // the URL now. If the program is idle there is no transport yet, and qzcacheStart will
            // set the URL.
            zinqTransport_SetHttpSpec(gQzcache.transport, gQzcache.httpUrl);
        }
    }

    if (s = sigTermMonitor_Start(qzcacheExit); s == ZINQ_OK) {
        // The flag is checked before each wait, so a stop requested during a callback ends the
        // loop without another dispatch. A dispatch error ends it too, and the program then closes
        // in the same way.
        while (!gStopRequested.load() &&
               zinqQueue_TimedDispatch(ZINQ_ID_DEFAULT_QUEUE, -1.0) == ZINQ_OK) {
        }
        sigTermMonitor_Stop();
    }
    // False when the program is idle, either from the start or after qzcacheStop, in which case
    // there is nothing to leave.
    if (gQzcache.running) leaveRunning();
    qzcacheCloseExit(QZCACHE_EXIT_OK);
    sleep(1);
    return 0;
}
