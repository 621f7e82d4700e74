// The daemon's global record, start-up and shutdown.
#include "qzd/daemon.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libqz/base/buffer.h"
#include "libqz/transport/link.h"
#include "libqz/base/log.h"
#include "libqz/runtime/open.h"
#include "libqz/base/process.h"
#include "libqz/base/socket.h"
#include "libqz/base/strings.h"
#include "libqz/link/tcpsocket.h"
#include "qzd/client.h"
#include "qzd/cmdline.h"
#include "qzd/engine.h"
#include "qzd/features.h"
#include "qzd/hoststatus.h"
#include "qzd/iftable.h"
#include "qzd/network.h"
#include "qzd/qzdm.h"
#include "qzd/receive.h"
#include "qzd/osutil.h"
#include "qzd/service.h"
#include "qzd/stats.h"
#include "qzd/stopmonitor.h"
#include "zinq/dispatcher.h"
#include "zinq/events.h"
#include "zinq/queue.h"

// Brings the daemon up and takes it down again around one shared record, gQzd, which its threads
// read and change under the daemon mutex. _qzd_SpinPriorityThread makes the mutexes and, for
// multicast, a thread that sleeps until the library is open. _qzd_Start then opens the log, fills
// the tables, wakes that thread and makes queues and timers under the mutex, and opens the store
// and listeners after releasing it. A status passes from step to step, and a failure skips most of
// what follows. _qzd_Shutdown stops the activity and joins the priority thread; _qzd_Destroy then
// frees the tables and resets the state that a new start relies on.
qzdRec gQzd;

namespace {

// The first number of each pair sets how many buffers a block of the pool holds, the second how
// large each buffer is; _qzd_CreateGlobals passes them on.
constexpr zinq_u32 kNetBuffersPerBlock = 3000;
constexpr zinq_u32 kNetBufferSize = 1464;
constexpr zinq_u32 kAccumulatorsPerBlock = 4;
constexpr zinq_u32 kProfileListSlots = 128;
constexpr size_t kAddressTextSize = 64;
constexpr double kProfileSeconds = 5.0;
constexpr double kClockSeconds = 1.0;
// Seconds from start-up until _qzd_ExitDaemon requests the stop; used only when the daemon is not
// permanent.
constexpr double kExitSeconds = 60.0;

const char kBannerVersion[] = "Version 8.4.5 V6 2/6/2016";
// Empty until _qzd_Banner first builds the text. _qzd_Destroy empties it again, so the next use
// rebuilds it.
char banner[256];

// ---- the priority thread ----

// The priority thread's requests: each starts a receive thread, which so inherits the
// priority thread's raised priority. The send-socket and unicast threads belong to
// -reuse-port.
void startReceiveThread(zinqEvent, zinqMsg request, void *)
{
    // A request without a readable "port" field is dropped silently: no thread starts and the
    // sender is not told.
    zinq_ipport16 port = 0;
    if (zinqMsg_GetIPPort16Ex(request, "port", &port, 0) == ZINQ_OK)
        _qzdReceive_StartThread(port);
}
void startRetransmitThread(zinqEvent, zinqMsg request, void *)
{
    // Both fields must be present. Address and port go on exactly as the message holds them, with
    // no byte order change here.
    zinq_ipaddr32 interface = 0;
    zinq_ipport16 port = 0;
    if (zinqMsg_GetIPAddr32Ex(request, "ipaddr", &interface, 0) == ZINQ_OK &&
        zinqMsg_GetIPPort16Ex(request, "ipport", &port, 0) == ZINQ_OK)
        _qzdSendSocket_StartThread(interface, port);
}
void startUnicastThread(zinqEvent, zinqMsg, void *)
{
    _qzdUnicast_StartThread();
}

// One row for each request subject the priority thread answers; makePriorityListeners turns the
// rows into listeners on its queue.
struct PriorityListener {
    const char *subject;
    zinqEventCallback callback;
    bool needsReusePort; // only an engine with the shared point-to-point port has it
};
const PriorityListener kPriorityListeners[] = {
    {"REQUEST.RECEIVE_THREAD", startReceiveThread, false},
    {"REQUEST.RETREQ_THREAD", startRetransmitThread, false},
    {"REQUEST.UNICAST_THREAD", startUnicastThread, true},
};

// Runs on the priority thread with the daemon mutex held. After a failure the queue may exist with
// only some of its listeners; priorityThread destroys it and sets gQzd.priorityQueue back to 0.
zinq_status makePriorityListeners()
{
    if (!_zinq_IsOpen()) return ZINQ_NOT_INITIALIZED;
    if (zinq_status s = zinqQueue_Create(&gQzd.priorityQueue); s != ZINQ_OK) return s;
    for (const PriorityListener &l : kPriorityListeners) {
        // Skipping the row is not an error: an engine without the shared port simply has no
        // listener for that subject.
        if (l.needsReusePort && !gQzdEngine.reusePort) continue;
        zinqEvent event = 0;
        zinq_status s = zinqEvent_CreateListener(&event, gQzd.priorityQueue, l.callback,
                                                 ZINQ_ID_PROCESS_TRANSPORT, l.subject, nullptr);
        if (s != ZINQ_OK) return s;
    }
    return ZINQ_OK;
}

// Two handshakes over gQzd.mutex: priorityReady tells _qzd_SpinPriorityThread that the thread
// runs, then priorityWoken lets it go on. The mutex stays held while the queue and listeners are
// made, so wakePriorityThread cannot see a non-zero queue before its listeners exist.
void *priorityThread(void *)
{
    {
        zinq::MutexLock lock(gQzd.mutex);
        gQzd.priorityReady = true;
        _zinqCondition_Broadcast(gQzd.readyCondition);
        while (!gQzd.priorityWoken) _zinqCondition_Wait(gQzd.wakeCondition, gQzd.mutex);
        // The thread is also woken when open or start-up has failed or the daemon is stopping.
        // With the library closed there is nothing to listen on, so it records the failure and
        // ends, ready to be joined.
        if (!_zinq_IsOpen()) {
            gQzd.priorityFailed = true;
            _zinqCondition_Broadcast(gQzd.readyCondition);
            return nullptr;
        }
        if (zinq_status s = makePriorityListeners(); s != ZINQ_OK) {
            _zinq_derror("unable to create priority listener: %s.\n", zinqStatus_GetText(s));
            // The queue goes before the failure is announced, so a waiter finds either a working
            // queue or priorityFailed, not a half-made queue.
            if (gQzd.priorityQueue != 0) zinqQueue_DestroyEx(gQzd.priorityQueue, nullptr, nullptr);
            gQzd.priorityQueue = 0;
            gQzd.priorityFailed = true;
            _zinqCondition_Broadcast(gQzd.readyCondition);
            return nullptr;
        }
        // Wakes wakePriorityThread, which waits on the same condition for the queue or for a
        // failure.
        _zinqCondition_Broadcast(gQzd.readyCondition);
    }
    // Until shutdown destroys the queue.
    while (zinqQueue_TimedDispatch(gQzd.priorityQueue, -1) == ZINQ_OK) {
    }
    return nullptr;
}

// ---- start-up steps ----

void freeAddressText(void *text)
{
    free(text);
}

// Has the signature a thread-local key wants for its destructor; freeThreadLocal also calls it
// directly.
void freeProfileValue(void *profile)
{
    _qzd_FreeThreadProfile(profile);
}

// Frees and clears the calling thread's value of a key.
void freeThreadLocal(_zinqThreadLocal key, void (*release)(void *))
{
    if (key == nullptr) return;
    void *value = nullptr;
    if (_zinqThreadLocal_Get(key, &value) == ZINQ_OK && value != nullptr) {
        // The slot is cleared before the value is freed, so the key's destructor does not free the
        // same value again when the thread ends.
        _zinqThreadLocal_Set(key, nullptr);
        release(value);
    }
}

// The host's address, checked against the interface table.
void findHostAddress(const iftab_entry *table, int count)
{
    bool resolved = false;
    if (!_zinq_GetHostName(gQzd.hostName, sizeof gQzd.hostName)) {
        _zinq_derror("Unable to determine my own hostname!");
    } else {
        _zinq_derror("Hostname: %s", gQzd.hostName);
        // An address already set is taken instead of a look-up, but it must still match an
        // interface below.
        resolved = gQzd.hostAddress != 0;
        if (!resolved) {
            zinq_ipaddr32 address = 0;
            resolved = _zinq_GetHostByName(gQzd.hostName, &address);
            if (resolved)
                gQzd.hostAddress = address;
            else
                _zinq_derror("Unable to resolve my own hostname!");
        }
        if (resolved) _zinq_derror("Hostname IP address: %s", _qzd_ipaddr32_ntoa(gQzd.hostAddress));
    }
    // In network byte order, as the table's addresses are, so the two compare directly.
    const zinq_ipaddr32 loopback = htonl(INADDR_LOOPBACK);
    zinq_ipaddr32 firstOther = 0;
    bool matched = false;
    for (int i = 0; i < count; i++) {
        _zinq_derror("Detected IP interface: %s (%s)", _qzd_ipaddr32_ntoa(table[i].address),
                     table[i].name);
        if (firstOther == 0 && table[i].address != loopback) firstOther = table[i].address;
        if (resolved && table[i].address == gQzd.hostAddress) matched = true;
    }
    if (resolved && matched) return;
    if (resolved)
        _zinq_derror("IP configuration error: The hostname IP address does not match any "
                     "interface in the system.");
    gQzd.hostAddress = firstOther != 0 && count > 0 ? firstOther : loopback;
    _zinq_derror("Using address %s as the default interface", _qzd_ipaddr32_ntoa(gQzd.hostAddress));
}

// Steps 5 to 12: what start-up makes under the daemon mutex.
zinq_status makeTables()
{
    _qzdUsers_Clear(&gQzd.users);
    if (_qzd_DebugBit(QZD_DEBUG_CONNECTIONS)) _zinq_DebugConnections();

    gQzd.processId = _zinq_GetProcessId();
    // A name left by an earlier start that was not followed by _qzd_Destroy is freed first; free
    // accepts NULL.
    free(gQzd.userName);
    gQzd.userName = strdup(_zinq_GetUserName());
    if (gQzd.userName == nullptr) return ZINQ_NO_MEMORY;
    // The key outlives _qzd_Destroy, so a second start finds it and keeps it. It must exist before
    // findHostAddress runs, whose log lines go through _qzd_ipaddr32_ntoa; without the key they
    // would show an error text in place of each address.
    if (gQzd.addressTextKey == nullptr) {
        if (zinq_status s = _zinqThreadLocal_CreateEx(&gQzd.addressTextKey, freeAddressText);
            s != ZINQ_OK) {
            gQzd.addressTextKey = nullptr;
            return s;
        }
    }

    iftab_entry *table = nullptr;
    int count = 0;
    if (iftab_create(&table, &count) != IFTAB_OK) return ZINQ_OS_ERROR;

    findHostAddress(table, count);

    zinq_ipport16 port = 0;
    // The system's services database wins over the engine's built-in port. Only the built-in one
    // needs htons, since the look-up already gives network order.
    gQzd.defaultServicePort =
        _zinq_GetServiceByName("larkspire", gQzdEngine.serviceProtocol, &port)
            ? port
            : htons(gQzdEngine.defaultServicePort);

    gQzd.testTimeScale = _qzd_ReadTestTimeScale();
    if (zinq_status s = _qzd_CreateReliabilityPools(); s != ZINQ_OK) return s;
    if (zinq_status s = _qzdService_CreateTables(); s != ZINQ_OK) return s;
    if (zinq_status s = _qzdReceive_CreateTables(); s != ZINQ_OK) return s;
    if (zinq_status s = _qzdClient_CreateTables(); s != ZINQ_OK) return s;

    // Both listeners take the -listen value; only the TCP one carries the web interface.
    gQzd.tcpLink = {};
    // Both links start from zeroed records, so nothing of an earlier run stays in them. The spec
    // pointers are shared with gQzd.listen, not copied.
    gQzd.localLink = {};
    gQzd.tcpLink.spec = gQzd.listen;
    gQzd.tcpLink.webInterface = gQzd.http ? ZINQ_TRUE : ZINQ_FALSE;
    gQzd.localLink.spec = gQzd.listen;
    return ZINQ_OK;
}

// The priority thread makes its queue and listeners now that the library is open.
zinq_status wakePriorityThread()
{
    // Called with the daemon mutex held; waiting on the condition releases it, which lets the
    // priority thread proceed. Without multicast no such thread was made, and waiting would never
    // end.
    if (!gQzd.multicast) return ZINQ_OK;
    gQzd.priorityWoken = true;
    _zinqCondition_Broadcast(gQzd.wakeCondition);
    while (gQzd.priorityQueue == 0 && !gQzd.priorityFailed)
        _zinqCondition_Wait(gQzd.readyCondition, gQzd.mutex);
    // The reason was logged by the priority thread where it had one; the caller gets one status
    // for every failure.
    return gQzd.priorityFailed ? ZINQ_NOT_INITIALIZED : ZINQ_OK;
}

// An empty handler, not SIG_IGN: an ignored signal would not interrupt a blocking system call,
// while a caught one can make it return with EINTR.
void ignoreSignal(int) {}

// The host-lookup queue and the timers.
zinq_status makeQueuesAndTimers()
{
    // Stops at the first failure and leaves what was already made in gQzd; nothing is undone here.
    // The look-up listener is the one exception that does not stop start-up.
    if (zinq_status s = zinqQueue_Create(&gQzd.hostLookupQueue); s != ZINQ_OK) return s;
    if (zinq_status s = zinqDispatcher_CreateEx(&gQzd.hostLookupDispatcher, gQzd.hostLookupQueue,
                                                -1);
        s != ZINQ_OK)
        return s;
    // Start-up goes on without it; host names are then not looked up for the inbox.
    if (zinqEvent_CreateListener(&gQzd.hostLookupListener, gQzd.hostLookupQueue,
                                 _qzdHostLookup_Request, ZINQ_ID_PROCESS_TRANSPORT,
                                 "QZD.HOST.LOOKUP", nullptr) != ZINQ_OK)
        gQzd.hostLookupListener = 0;
    // A permanent daemon gets no exit timer, so exitTimer stays 0 and destroyEvent later passes
    // over it.
    if (!gQzd.permanent) {
        if (zinq_status s = zinqEvent_CreateTimer(&gQzd.exitTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                                  _qzd_ExitDaemon, kExitSeconds, nullptr);
            s != ZINQ_OK)
            return s;
    }
    if (zinq_status s = zinqEvent_CreateTimer(&gQzd.profileTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                              reportProfile, kProfileSeconds, nullptr);
        s != ZINQ_OK)
        return s;
    // Keeps gQzd.now fresh to about a second; _qzd_Start sets the first value, so it is valid
    // before the timer first fires.
    if (zinq_status s = zinqEvent_CreateTimer(&gQzd.clockTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                              _qzd_NowTimer, kClockSeconds, nullptr);
        s != ZINQ_OK)
        return s;
    // A mutex that already exists is kept, so the step can be repeated after a start that failed
    // halfway.
    for (qzdAccumulatorRec &a : gQzd.accumulators)
        if (a.mutex == nullptr)
            if (zinq_status s = _zinqMutex_Create(&a.mutex); s != ZINQ_OK) return s;
    return ZINQ_OK;
}

// Damage the store's open scan found (each place was logged by the record file as it was
// found): one line naming the file, the count and the blocks.
void reportStoreDamage()
{
    zinq_u32 blocks[16];
    // The count may exceed the 16 places of the array, so each later use of blocks is bounded by
    // both. With 18 damaged places the line says 18, lists sixteen block numbers and ends them
    // with ", ...".
    const zinq_u32 count = _zinqDr_GetDamage(gQzd.store, blocks, 16);
    if (count == 0) return;
    char list[16 * 11 + 8] = "";
    for (zinq_u32 i = 0; i < count && i < 16; i++) {
        char one[16];
        _zinq_snprintf(one, sizeof one, i == 0 ? "%u" : ", %u", blocks[i]);
        _zinq_strcat(list, one, sizeof list);
    }
    if (count > 16) _zinq_strcat(list, ", ...", sizeof list);
    _zinq_derror("Store file %s: %u damaged place%s found at open, at block%s %s.",
                 gQzd.storeName, count, count == 1 ? "" : "s", count == 1 ? "" : "s", list);
}

// The store, in the builds with one.
zinq_status openStore()
{
    // A build without a store succeeds here with gQzd.store still NULL, and the certificate and
    // security steps below are skipped with it.
    if (!gQzdFeatures.store) return ZINQ_OK;
    if (gQzd.storeName == nullptr) {
        _zinq_derror("Valid -store option must be specified.");
        return ZINQ_INIT_FAILURE;
    }
    _zinq_derror("Using store file %s", gQzd.storeName);
    if (zinq_status s = _zinqDr_Open(&gQzd.store, gQzd.storeName, ZINQDR_CREATE | ZINQDR_SYNC);
        s != ZINQ_OK) {
        // _qzd_Destroy closes whatever is not NULL, so a failed open must leave no handle behind.
        gQzd.store = nullptr;
        _zinq_derror("unable to open configuration file %s: %s.", gQzd.storeName,
                     zinqStatus_GetText(s));
        return s;
    }
    reportStoreDamage();
    // The holder names its self-signed certificate after the HTTPS listener, which takes the
    // HTTP listener's address when -https names none.
    const char *https = gQzd.httpsSpec != nullptr ? gQzd.httpsSpec : "";
    // With HTTPS only there is no HTTP listener whose address could be borrowed.
    const char *http = gQzd.httpsOnly ? nullptr : gQzd.httpSpec;
    char naming[300];
    const char *colon = http != nullptr ? strrchr(http, ':') : nullptr;
    // The address is borrowed only if -https has no colon and -http has text before its last one.
    // Examples: "8443" with "myhost:8080" gives "myhost:8443"; no -https with "myhost:8080" gives
    // "myhost:0"; "8443" with ":8080" stays "8443".
    if (strchr(https, ':') == nullptr && colon != nullptr && colon != http)
        snprintf(naming, sizeof naming, "%.*s:%s", static_cast<int>(colon - http), http,
                 https[0] != '\0' ? https : "0");
    else
        snprintf(naming, sizeof naming, "%s", https);
    if (zinq_status s = _qzdTls_CertholdCreate(gQzd.store, naming); s != ZINQ_OK) return s;
    {
        // The general record's reader takes the daemon mutex: it is held first.
        zinq::MutexLock daemonLock(gQzd.mutex);
        // The order is daemon mutex, then store mutex, as when a user change writes the record.
        // The scan's callback locks the daemon mutex again, and a write-back the store mutex, both
        // on this thread, so the code counts on a holder being able to lock them again.
        zinq::MutexLock storeLock(gQzd.storeMutex);
        if (zinq_status s = _zinqDr_Scan(gQzd.store, _qzd_ScanGeneralRecord, nullptr); s != ZINQ_OK)
            return s;
    }
    // Comes after the scan, once the stored users and log flags have been read.
    return _qzdSecurity_Start();
}

// Lets startListeners call logTlsVersion on two paths yet log one line; _qzd_Destroy clears it for
// the next start.
bool versionLogged = false;

// The version line, once.
void logTlsVersion()
{
    if (versionLogged) return;
    // Set before the version is asked for, so a missing version is not asked for again either.
    versionLogged = true;
    if (const char *version = _qzdTls_OpenSslVersion(); version != nullptr)
        _zinq_derror("%s", version);
}

// Case matters: "tcp:7500" starts with "tcp:", "TCP:7500" does not. A text shorter than the prefix
// does not match.
bool startsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The local listener, unless the -listen value is for TCP only.
zinq_status listenLocally()
{
    // Expects gQzd.listen to be set, as it is read without a NULL check.
    const char *spec = gQzd.listen;
    if (startsWith(spec, "tcp:") || startsWith(spec, "ssl:")) return ZINQ_OK;
    // Decides how serious a failure is. With "ipc:" the local socket is all that was asked for, so
    // failing to make it ends start-up; with a plain value it is an extra beside TCP, and start-up
    // goes on without it.
    bool ipc = startsWith(spec, "ipc:");
    gQzd.localLink.isLocal = ZINQ_TRUE;
    if (!_zinqLink_MapLocalPort(spec)) {
        if (!ipc) return ZINQ_OK;
        _zinq_derror("invalid IPC daemon connection listen specification: '%s'.\n", spec);
        return ZINQ_INIT_FAILURE;
    }
    if (_zinqTcpSocket_BuildLocalPath(gQzd.localLink.localPath, sizeof gQzd.localLink.localPath,
                                      spec) != ZINQ_OK) {
        _zinq_derror("no local socket: its path in %s does not fit a local socket address (%u "
                     "bytes at most).",
                     _zinqTcpSocket_LocalDir(),
                     static_cast<unsigned>(sizeof gQzd.localLink.localPath - 1));
        return ipc ? ZINQ_INIT_FAILURE : ZINQ_OK;
    }
    if (_qzdLink_ListenEx(&gQzd.localLink, ZINQ_FALSE, 0) != ZINQ_OK)
        return ipc ? ZINQ_INIT_FAILURE : ZINQ_OK;
    _zinq_derror("Local IPC socket support available.");
    return ZINQ_OK;
}

// The change of identity in main left the process undumpable.
void makeDumpable()
{
    // Done even after a failed start, and its own failure is only logged: the daemon works without
    // it but may then leave no core dump.
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        _zinq_derror("prctl failed with %s (%d)", strerror(errno), errno);
}

// Steps 18 to 23, after the daemon mutex is released. `status` is that of the earlier steps;
// after a failure only the version line and step 23 still run.
zinq_status startListeners(zinq_status status)
{
    // Must be entered with the daemon mutex released, since openStore takes it as needed. The
    // store comes first because the security part and the stored users belong in place before
    // clients can connect.
    if (status == ZINQ_OK) status = openStore();
    if (status == ZINQ_OK) {
        status = _qzdLink_Listen(&gQzd.tcpLink, ZINQ_FALSE);
        // Logged here so that the line precedes the local listener's messages; the second call
        // below matters only when this one was not reached.
        logTlsVersion();
    }
    if (status == ZINQ_OK) status = listenLocally();
    logTlsVersion();
    if (status == ZINQ_OK) status = _qzdRouting_Start();
    if (status == ZINQ_OK && gQzd.qzdmOn) {
        status = _qzdm_Start();
        // Clears up a half-started part at once; the failure status is still returned.
        if (status != ZINQ_OK) _qzdm_Shutdown();
    }
    makeDumpable();
    return status;
}

// Takes the handle's address to set it to 0, which makes a second call harmless. The two helpers
// below do the same with NULL.
void destroyEvent(zinqEvent *event)
{
    if (*event != 0) zinqEvent_DestroyEx(*event, nullptr);
    *event = 0;
}

void destroyCondition(_zinqCondition *condition)
{
    if (*condition != nullptr) _zinqCondition_Destroy(*condition);
    *condition = nullptr;
}

void destroyMutex(_zinqMutex *mutex)
{
    if (*mutex != nullptr) _zinqMutex_Destroy(*mutex);
    *mutex = nullptr;
}

} // namespace

extern "C" const char *_qzd_Banner(void) noexcept
{
    // Built once and kept, so callers share one pointer and must not free it.
    if (banner[0] == '\0') {
        const char *description =
            gQzdFeatures.description != nullptr ? gQzdFeatures.description : "zinq daemon";
        _zinq_snprintf(banner, sizeof banner, "%s (%s engine)\n%s", description, gQzdEngine.name,
                       kBannerVersion);
    }
    return banner;
}

// ---- open's part ----

extern "C" zinq_status _qzd_CreateGlobals(void) noexcept
{
    // The first pool stands for both: a failure below destroys whatever was made, so the two exist
    // together or not at all.
    if (gQzd.netBufferPool != nullptr) return ZINQ_OK;
    if (_zinqBuffer_CreatePoolWithData(&gQzd.netBufferPool, kNetBuffersPerBlock, kNetBufferSize) !=
            ZINQ_OK ||
        _zinqBuffer_CreatePoolWithData(&gQzd.accumulatorPool, kAccumulatorsPerBlock,
                                       QZD_ACCUMULATOR_SIZE) != ZINQ_OK) {
        _qzd_DestroyGlobals();
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

extern "C" void _qzd_DestroyGlobals(void) noexcept
{
    // Walks over the addresses of the pool fields, so each is set to NULL in gQzd itself; this
    // makes the call fit for half-made and already destroyed pools.
    for (_zinqPool *pool : {&gQzd.netBufferPool, &gQzd.accumulatorPool}) {
        if (*pool != nullptr) _zinqPool_DestroyReal(*pool, __FILE__, __LINE__);
        *pool = nullptr;
    }
}

extern "C" zinq_status _qzd_SpinPriorityThread(void) noexcept
{
    // The mutexes outlive _qzd_Destroy, so a later open finds and reuses them.
    if (gQzd.mutex == nullptr)
        if (zinq_status s = _zinqMutex_Create(&gQzd.mutex); s != ZINQ_OK) return s;
    if (gQzd.storeMutex == nullptr)
        if (zinq_status s = _zinqMutex_Create(&gQzd.storeMutex); s != ZINQ_OK) return s;
    if (gQzd.multicast) {
        zinq::MutexLock lock(gQzd.mutex);
        // Reset before the thread exists; a flag left over from an earlier run would let either
        // side pass its wait too early.
        gQzd.priorityReady = gQzd.priorityWoken = gQzd.priorityFailed = false;
        gQzd.priorityQueue = 0;
        if (zinq_status s = _zinqCondition_Create(&gQzd.readyCondition); s != ZINQ_OK) return s;
        if (zinq_status s = _zinqCondition_Create(&gQzd.wakeCondition); s != ZINQ_OK) return s;
        // Created with the mutex held: the new thread cannot set priorityReady until the wait
        // below releases it, so its broadcast is not missed.
        if (zinq_status s = _zinqThread_Create(&gQzd.priorityThread, priorityThread, nullptr);
            s != ZINQ_OK) {
            gQzd.priorityThread = nullptr;
            return s;
        }
        while (!gQzd.priorityReady) _zinqCondition_Wait(gQzd.readyCondition, gQzd.mutex);
    }
    // Must follow the thread's creation, because a new thread inherits its creator's priority:
    // lowering first would lower the priority thread and all receive threads it starts.
    _qzd_LowerThreadPriority();
    // These three also last for the life of the process and are made only on the first open.
    if (gQzd.profileMutex == nullptr)
        if (zinq_status s = _zinqMutex_Create(&gQzd.profileMutex); s != ZINQ_OK) return s;
    if (gQzd.profileKey == nullptr)
        if (zinq_status s = _zinqThreadLocal_CreateEx(&gQzd.profileKey, freeProfileValue);
            s != ZINQ_OK)
            return s;
    if (gQzd.profileList == nullptr && (gQzd.profileList = _zinqDpa_Create(kProfileListSlots)) ==
                                           nullptr)
        return ZINQ_NO_MEMORY;
    return ZINQ_OK;
}

extern "C" void _qzd_WakePriorityThread(void) noexcept
{
    // Only lets the thread go on and does not wait for it, unlike wakePriorityThread. If the
    // library is closed by then, the thread marks a failure and ends.
    if (gQzd.mutex == nullptr || !gQzd.multicast) return;
    zinq::MutexLock lock(gQzd.mutex);
    if (gQzd.priorityThread == nullptr) return;
    gQzd.priorityWoken = true;
    _zinqCondition_Broadcast(gQzd.wakeCondition);
}

// ---- start ----

extern "C" void _qzd_HostIdText(zinq_ipaddr32 address, char *text, size_t size) noexcept
{
    if (gQzd.reusePort != 0)
        snprintf(text, size, "%08X.U%04X", ntohl(address), ntohs(gQzd.reusePort));
    else
        snprintf(text, size, "%08X", ntohl(address));
}

extern "C" zinq_f64 _qzd_ReadTestTimeScale(void) noexcept
{
    const char *text = getenv("ZINQ_TEST_TIME_SCALE");
    if (text == nullptr) return 1;
    char *end = nullptr;
    zinq_f64 scale = strtod(text, &end);
    // The whole text must be a number from 1 up to but not including 1e9, else the scale is 1.
    // "2.5" gives 2.5, while "0.5", "10x" and "1e9" give 1; "nan" fails the comparisons and gives
    // 1 too.
    return end != text && *end == '\0' && scale >= 1 && scale < 1e9 ? scale : 1;
}

extern "C" zinq_status _qzd_Start(void) noexcept
{
    _zinq_Sleep(0.02);
    zinq_status status = ZINQ_OK;
    {
        // Held through all steps of this block. Only condition waits release it, which is how the
        // priority thread gets its turn in wakePriorityThread.
        zinq::MutexLock lock(gQzd.mutex);
        _zinq_GetCurrentTime(&gQzd.startTime);
        gQzd.shuttingDown.store(false);
        gQzd.now.store(static_cast<zinq_i64>(time(nullptr)));
        if (_qzd_DebugBit(QZD_DEBUG_EXACT_TIME)) _zinq_LogExactTime();

        // Comes first so that the messages of the later steps reach the log file.
        status = qzdInitLog();
        // makeTables would have switched this on, but it does not run when the log fails.
        if (status != ZINQ_OK && _qzd_DebugBit(QZD_DEBUG_CONNECTIONS)) _zinq_DebugConnections();
        if (status == ZINQ_OK) status = makeTables();
        if (status != ZINQ_OK) {
            // makeTables may have failed or been skipped before setting the process id, so it is
            // set here too.
            gQzd.processId = _zinq_GetProcessId();
            // A failed start does not reach wakePriorityThread; without this the thread would stay
            // asleep in its wait.
            if (gQzd.multicast && gQzd.priorityThread != nullptr) {
                gQzd.priorityWoken = true;
                _zinqCondition_Broadcast(gQzd.wakeCondition);
            }
        }
        if (status == ZINQ_OK) status = wakePriorityThread();
        if (status == ZINQ_OK) {
            // SIGUSR1 only interrupts blocking receive calls; it must not end the process.
            _zinq_SetSigHandler(SIGUSR1, ignoreSignal, nullptr);
            status = makeQueuesAndTimers();
        }
        // -reuse-port: the unicast socket, whose thread the priority thread starts.
        if (status == ZINQ_OK) status = _qzdUnicast_Open();
    }
    return startListeners(status);
}

extern "C" zinq_status qzdInitLog(void) noexcept
{
    zinq_u32 size = 0, rotations = 0;
    // A maximum size wins over the older rotate value, which is a total in units of 1024 bytes
    // split over ten files: 1000 gives 1000 * 1024 / 10 = 102400 bytes each. With neither set,
    // size and rotations stay 0.
    if (gQzd.logMaxSize != 0) {
        size = static_cast<zinq_u32>(gQzd.logMaxSize * 1024);
        // A negative count becomes 0 and a huge one UINT_MAX, instead of wrapping round in the
        // cast.
        rotations = static_cast<zinq_u32>(std::clamp<zinq_i64>(gQzd.logMaxRotations, 0, UINT_MAX));
    } else if (gQzd.logRotate != 0) {
        size = static_cast<zinq_u32>(std::min<zinq_i64>(gQzd.logRotate * 1024 / 10, UINT_MAX));
        rotations = 10;
    }
    if (size != 0) _zinq_derror("log rotates every ~%u bytes, for %u rotations.", size, rotations);

    _zinq_SetDerrorProcess(gQzd.programName);
    if (int s = _zinqDerror_Create(gQzd.logFile, size, rotations, _qzd_Banner()); s != 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int why = errno;
        // The file is opened well after the start gave root up: who the daemon is matters.
        if (_qzd_GaveUpRoot())
            _zinq_derror("cannot open log file '%s': %s (the daemon runs as uid %u, gid %u "
                         "after giving up root).",
                         gQzd.logFile, strerror(why), static_cast<unsigned>(getuid()),
                         static_cast<unsigned>(getgid()));
        else
            _zinq_derror("cannot open log file '%s': %s.", gQzd.logFile, strerror(why));
        _zinq_derror("failed to initialize logging.");
        return static_cast<zinq_status>(s);
    }
    gQzd.logOut = _zinq_GetDerrorOut();
    if (zinq_status s = printCmdLine(); s != ZINQ_OK) return s;

    if (gQzd.logConfig != nullptr) {
        // Append mode keeps the entries of earlier runs; the banner marks where this run begins.
        gQzd.configLog = fopen(gQzd.logConfig, "a");
        if (gQzd.configLog == nullptr) {
            _zinq_derror("Could not open configuration log file '%s'", gQzd.logConfig);
            return ZINQ_INIT_FAILURE;
        }
        fprintf(gQzd.configLog, "%s\n", _qzd_Banner());
        // Flushed so that the banner is in the file even if the process ends abruptly.
        fflush(gQzd.configLog);
    }
    return ZINQ_OK;
}

// Joins the saved arguments with single spaces into one log line. Quoting is not restored, so an
// argument containing a space looks like two.
extern "C" zinq_status printCmdLine(void) noexcept
{
    static const char kHead[] = "Command line: ";
    // sizeof counts the final zero byte, so the head gives 15. Each argument adds its length and
    // one for a space; as the first needs none, one byte is left over. "qzd" and "-x" give 15 + 4
    // + 3 = 22 for 21 bytes used.
    size_t length = sizeof kHead;
    for (int i = 0; i < gQzd.argCount; i++) length += strlen(gQzd.argCopy[i]) + 1;
    auto *line = static_cast<char *>(malloc(length));
    if (line == nullptr) return ZINQ_NO_MEMORY;
    // Points at the head's zero byte, which the first argument overwrites; without arguments the
    // line is the head alone.
    char *p = line + sizeof kHead - 1;
    memcpy(line, kHead, sizeof kHead);
    for (int i = 0; i < gQzd.argCount; i++) {
        if (i > 0) *p++ = ' ';
        size_t n = strlen(gQzd.argCopy[i]);
        memcpy(p, gQzd.argCopy[i], n);
        p += n;
    }
    *p = '\0';
    // Passed through "%s" because an argument may itself contain percent signs.
    _zinq_derror("%s", line);
    free(line);
    return ZINQ_OK;
}

// ---- shutdown and destroy ----

extern "C" void _qzd_Shutdown(void) noexcept
{
    if (gQzd.logFile != nullptr) _zinq_derror("Shutting down.");
    // Other daemons learn of the stop while the engine still sends.
    _qzdService_AnnounceShutdown();
    {
        zinq::MutexLock lock(gQzd.mutex);
        // Set under the mutex, so a thread holding it does not see the daemon start shutting down
        // halfway through its work.
        gQzd.shuttingDown.store(true);
    }
    // Goes early, so that the timer does not ask for a stop that is already under way.
    destroyEvent(&gQzd.exitTimer);
    if (gQzd.qzdmOn) _qzdm_Shutdown();

    _qzdRouting_Shutdown();
    _qzdTls_CertholdShutdown();
    _qzdWeb_Destroy();
    _qzdLink_Destroy(&gQzd.tcpLink);
    _qzdLink_Destroy(&gQzd.localLink);
    _qzdLink_EndHandshakes();
    // A first init waiting for a name service finishes its look-up (refused: the daemon is
    // shutting down); those not begun are dropped. Nothing runs on the look-up queue after.
    if (gQzd.hostLookupDispatcher != 0) zinqDispatcher_Destroy(gQzd.hostLookupDispatcher);
    gQzd.hostLookupDispatcher = 0;
    _qzdClient_EndLookups();
    _zinq_Sleep(0.05);

    _qzdReceive_StopSocketThreads();
    _qzdService_ShutdownAll();
    _qzdNetwork_DestroyAll();
    _qzdClient_DisconnectAll();

    _qzdSecurity_Shutdown();

    if (gQzd.priorityThread != nullptr) {
        zinqQueue queue = 0;
        {
            zinq::MutexLock lock(gQzd.mutex);
            // Only the copy is made under the mutex. Destroying the queue and joining happen after
            // its release, as a thread still in its wait needs the mutex to wake and end.
            queue = gQzd.priorityQueue;
            // A thread still waiting to be woken finds the library closing and ends.
            gQzd.priorityWoken = true;
            _zinqCondition_Broadcast(gQzd.wakeCondition);
        }
        // Makes the thread's dispatch call fail, which ends its loop; joining before this would
        // wait for ever.
        if (queue != 0) zinqQueue_DestroyEx(queue, nullptr, nullptr);
        _zinqThread_Join(gQzd.priorityThread);
        _zinqThread_Destroy(gQzd.priorityThread);
        gQzd.priorityThread = nullptr;
        gQzd.priorityQueue = 0;
        gQzd.priorityFailed = false;
    }
    destroyEvent(&gQzd.hostLookupListener);
}

extern "C" void _qzd_Destroy(void) noexcept
{
    _qzdRouting_Destroy();
    _qzdSecurity_Destroy();
    _qzdTls_CertholdDestroy();
    // Closed only after the certificate holder is destroyed, which was created on this store.
    if (gQzd.store != nullptr) _zinqDr_Close(gQzd.store);
    gQzd.store = nullptr;
    iftab_destroy();
    _zinqDerror_Destroy();
    // The stream belonged to the log just destroyed, so the pointer must not outlive it.
    gQzd.logOut = nullptr;
    if (gQzd.configLog != nullptr) fclose(gQzd.configLog);
    gQzd.configLog = nullptr;
    free(gQzd.userName);
    gQzd.userName = nullptr;
    _qzdUsers_Clear(&gQzd.users);
    _qzdClient_DestroyTables();
    _qzdService_DestroyTables();
    _qzdReceive_DestroyTables();
    _qzd_DestroyReliabilityPools();
    // Frees the calling thread's own values only; other threads' values are freed as they end,
    // through the keys' destructors.
    _qzd_UnregisterThread();

    // Runs before _qzd_DestroyGlobals, so the buffers are given back while the buffer pools still
    // exist.
    for (qzdAccumulatorRec &a : gQzd.accumulators) {
        _zinqBuffer_Release(a.buffer);
        a.buffer = nullptr;
        a.fill = 0;
        destroyMutex(&a.mutex);
    }
    _qzd_DestroyGlobals();
    // The thread-local keys, the profile lock and list stay for the life of the process: the
    // dispatcher threads of the library end after this and still free their own values.
    destroyCondition(&gQzd.wakeCondition);
    destroyCondition(&gQzd.readyCondition);
    gQzd.tcpLink = {};
    gQzd.localLink = {};
    gQzd.hostLookupQueue = gQzd.hostLookupDispatcher = 0;
    gQzd.profileTimer = gQzd.clockTimer = 0;
    gQzd.clientInitCount = 0;
    // Back to holding, so client inits of a next run wait in _qzd_WaitOnQZDM again until the hold
    // is lifted.
    gQzd.clientInitHold = true;
    _qzd_FreeCommandLine();
    banner[0] = '\0';
    versionLogged = false;
    // The daemon mutex stays: a late timer or request may still look at it.
}

// ---- helpers ----

extern "C" void _qzd_NowTimer(zinqEvent, struct __zinqMsg *, void *) noexcept
{
    gQzd.now.store(static_cast<zinq_i64>(time(nullptr)));
}

extern "C" void _qzd_UnregisterThread(void) noexcept
{
    freeThreadLocal(gQzd.addressTextKey, freeAddressText);
    freeThreadLocal(gQzd.profileKey, freeProfileValue);
}

// Call with the daemon mutex held exactly once; it is held again on return. It is released during
// each 0.1 second pause so that another thread can clear clientInitHold, so whatever the caller
// read under the mutex before may have changed.
extern "C" void _qzd_WaitOnQZDM(void) noexcept
{
    if (!gQzd.qzdmOn) return;
    while (gQzd.clientInitHold) {
        _zinqMutex_Unlock(gQzd.mutex);
        _zinq_Sleep(0.1);
        _zinqMutex_Lock(gQzd.mutex);
    }
    // Counts the inits that got past the hold; without qzdm the function returns earlier and
    // counts nothing.
    gQzd.clientInitCount++;
}

// The text lives in a buffer of the calling thread that its next call overwrites, so two calls in
// one log statement would show the same address twice. Callers must not free it; on failure they
// get a constant text, not NULL.
extern "C" const char *_qzd_ipaddr32_ntoa(zinq_ipaddr32 address) noexcept
{
    static const char kNoMemory[] = "unable to allocate memory to display address";
    if (gQzd.addressTextKey == nullptr) return kNoMemory;
    void *value = nullptr;
    if (_zinqThreadLocal_Get(gQzd.addressTextKey, &value) != ZINQ_OK || value == nullptr) {
        value = malloc(kAddressTextSize);
        if (value == nullptr || _zinqThreadLocal_Set(gQzd.addressTextKey, value) != ZINQ_OK) {
            // Reached with NULL or with a buffer the key did not accept; the latter would
            // otherwise leak on each call.
            free(value);
            return kNoMemory;
        }
    }
    auto *text = static_cast<char *>(value);
    const auto *b = reinterpret_cast<const zinq_u8 *>(&address);
    _zinq_snprintf(text, kAddressTextSize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}
