// The daemon's start-up and shutdown.
#include "qzd/startup/startup.h"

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
#include "qzd/clients/hold.h"
#include "qzd/clients/link.h"
#include "qzd/clients/session.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/features.h"
#include "qzd/core/iftable.h"
#include "qzd/core/osutil.h"
#include "qzd/core/stats.h"
#include "qzd/core/stopmonitor.h"
#include "qzd/core/users.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/receive.h"
#include "qzd/distribution/report.h"
#include "qzd/distribution/service.h"
#include "qzd/hoststatus/hoststatus.h"
#include "qzd/manager/control.h"
#include "zinq/dispatcher.h"
#include "zinq/events.h"
#include "zinq/queue.h"

qzdStartupRec gQzdStartup;

namespace {

using qzdcore::destroyEvent;
using qzdcore::kExitSeconds;
using qzdcore::startsWith;

constexpr zinq_u32 kProfileListSlots = 128;
constexpr double kProfileSeconds = 5.0;
constexpr double kClockSeconds = 1.0;

const char kBannerVersion[] = "Version 8.4.5 V6 2/6/2016";
char banner[256];

// ---- the priority thread ----

// The priority thread's requests: each starts a receive thread, which so inherits the
// priority thread's raised priority. The send-socket and unicast threads belong to
// -reuse-port.
void startReceiveThread(zinqEvent, zinqMsg request, void *)
{
    zinq_ipport16 port = 0;
    if (zinqMsg_GetIPPort16Ex(request, "port", &port, 0) == ZINQ_OK)
        _qzdReceive_StartThread(port);
}
void startRetransmitThread(zinqEvent, zinqMsg request, void *)
{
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

zinq_status makePriorityListeners()
{
    if (!_zinq_IsOpen()) return ZINQ_NOT_INITIALIZED;
    if (zinq_status s = zinqQueue_Create(&gQzd.priorityQueue); s != ZINQ_OK) return s;
    for (const PriorityListener &l : kPriorityListeners) {
        if (l.needsReusePort && !gQzdEngine.reusePort) continue;
        zinqEvent event = 0;
        zinq_status s = zinqEvent_CreateListener(&event, gQzd.priorityQueue, l.callback,
                                                 ZINQ_ID_PROCESS_TRANSPORT, l.subject, nullptr);
        if (s != ZINQ_OK) return s;
    }
    return ZINQ_OK;
}

void *priorityThread(void *)
{
    {
        zinq::MutexLock lock(gQzd.mutex);
        gQzdStartup.priorityReady = true;
        _zinqCondition_Broadcast(gQzdStartup.readyCondition);
        while (!gQzdStartup.priorityWoken) _zinqCondition_Wait(gQzdStartup.wakeCondition, gQzd.mutex);
        if (!_zinq_IsOpen()) {
            gQzdStartup.priorityFailed = true;
            _zinqCondition_Broadcast(gQzdStartup.readyCondition);
            return nullptr;
        }
        if (zinq_status s = makePriorityListeners(); s != ZINQ_OK) {
            _zinq_derror("unable to create priority listener: %s.\n", zinqStatus_GetText(s));
            if (gQzd.priorityQueue != 0) zinqQueue_DestroyEx(gQzd.priorityQueue, nullptr, nullptr);
            gQzd.priorityQueue = 0;
            gQzdStartup.priorityFailed = true;
            _zinqCondition_Broadcast(gQzdStartup.readyCondition);
            return nullptr;
        }
        _zinqCondition_Broadcast(gQzdStartup.readyCondition);
    }
    // Until shutdown destroys the queue.
    while (zinqQueue_TimedDispatch(gQzd.priorityQueue, -1) == ZINQ_OK) {
    }
    return nullptr;
}

// ---- start-up steps ----

// The host's address, checked against the interface table.
void findHostAddress(const iftab_entry *table, int count)
{
    bool resolved = false;
    if (!_zinq_GetHostName(gQzd.hostName, sizeof gQzd.hostName)) {
        _zinq_derror("Unable to determine my own hostname!");
    } else {
        _zinq_derror("Hostname: %s", gQzd.hostName);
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
    _qzdUsers_Clear(&gQzdUsers);
    if (_qzd_DebugBit(QZD_DEBUG_CONNECTIONS)) _zinq_DebugConnections();

    gQzd.processId = _zinq_GetProcessId();
    free(gQzd.userName);
    gQzd.userName = strdup(_zinq_GetUserName());
    if (gQzd.userName == nullptr) return ZINQ_NO_MEMORY;
    if (zinq_status s = _qzd_CreateAddressTextKey(); s != ZINQ_OK) return s;

    iftab_entry *table = nullptr;
    int count = 0;
    if (iftab_create(&table, &count) != IFTAB_OK) return ZINQ_OS_ERROR;

    findHostAddress(table, count);

    zinq_ipport16 port = 0;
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
    gQzdListeners.tcp = {};
    gQzdListeners.local = {};
    gQzdListeners.tcp.spec = gQzd.listen;
    gQzdListeners.tcp.webInterface = gQzd.http ? ZINQ_TRUE : ZINQ_FALSE;
    gQzdListeners.local.spec = gQzd.listen;
    return ZINQ_OK;
}

// The priority thread makes its queue and listeners now that the library is open.
zinq_status wakePriorityThread()
{
    if (!gQzd.multicast) return ZINQ_OK;
    gQzdStartup.priorityWoken = true;
    _zinqCondition_Broadcast(gQzdStartup.wakeCondition);
    while (gQzd.priorityQueue == 0 && !gQzdStartup.priorityFailed)
        _zinqCondition_Wait(gQzdStartup.readyCondition, gQzd.mutex);
    return gQzdStartup.priorityFailed ? ZINQ_NOT_INITIALIZED : ZINQ_OK;
}

void ignoreSignal(int) {}

// The host-lookup queue and the timers.
zinq_status makeQueuesAndTimers()
{
    if (zinq_status s = zinqQueue_Create(&gQzd.hostLookupQueue); s != ZINQ_OK) return s;
    if (zinq_status s = zinqDispatcher_CreateEx(&gQzdStartup.hostLookupDispatcher, gQzd.hostLookupQueue,
                                                -1);
        s != ZINQ_OK)
        return s;
    // Without a writer thread the I/O thread writes, as it reads, for every client.
    zinqQueue writeQueue = 0;
    if (zinqQueue_Create(&writeQueue) == ZINQ_OK) {
        if (zinqDispatcher_CreateEx(&gQzdStartup.clientWriter, writeQueue, -1) == ZINQ_OK) {
            zinqDispatcher_SetName(gQzdStartup.clientWriter, "client writer");
            gQzd.clientWriteQueue = writeQueue;
        } else {
            gQzdStartup.clientWriter = 0;
            zinqQueue_DestroyEx(writeQueue, nullptr, nullptr);
        }
    }
    // Start-up goes on without it; host names are then not looked up for the inbox.
    if (zinqEvent_CreateListener(&gQzdStartup.hostLookupListener, gQzd.hostLookupQueue,
                                 _qzdHostLookup_Request, ZINQ_ID_PROCESS_TRANSPORT,
                                 "QZD.HOST.LOOKUP", nullptr) != ZINQ_OK)
        gQzdStartup.hostLookupListener = 0;
    if (!gQzd.permanent) {
        if (zinq_status s = zinqEvent_CreateTimer(&gQzd.exitTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                                  _qzd_ExitDaemon, kExitSeconds, nullptr);
            s != ZINQ_OK)
            return s;
    }
    if (zinq_status s = zinqEvent_CreateTimer(&gQzdStartup.profileTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                              reportProfile, kProfileSeconds, nullptr);
        s != ZINQ_OK)
        return s;
    if (zinq_status s = zinqEvent_CreateTimer(&gQzdStartup.clockTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                              _qzd_NowTimer, kClockSeconds, nullptr);
        s != ZINQ_OK)
        return s;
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
    if (!gQzdFeatures.store) return ZINQ_OK;
    if (gQzd.storeName == nullptr) {
        _zinq_derror("Valid -store option must be specified.");
        return ZINQ_INIT_FAILURE;
    }
    _zinq_derror("Using store file %s", gQzd.storeName);
    if (zinq_status s = _zinqDr_Open(&gQzd.store, gQzd.storeName, ZINQDR_CREATE | ZINQDR_SYNC);
        s != ZINQ_OK) {
        gQzd.store = nullptr;
        _zinq_derror("unable to open configuration file %s: %s.", gQzd.storeName,
                     zinqStatus_GetText(s));
        return s;
    }
    reportStoreDamage();
    // The holder names its self-signed certificate after the HTTPS listener, which takes the
    // HTTP listener's address when -https names none.
    const char *https = gQzd.httpsSpec != nullptr ? gQzd.httpsSpec : "";
    const char *http = gQzd.httpsOnly ? nullptr : gQzd.httpSpec;
    char naming[300];
    const char *colon = http != nullptr ? strrchr(http, ':') : nullptr;
    if (strchr(https, ':') == nullptr && colon != nullptr && colon != http)
        snprintf(naming, sizeof naming, "%.*s:%s", static_cast<int>(colon - http), http,
                 https[0] != '\0' ? https : "0");
    else
        snprintf(naming, sizeof naming, "%s", https);
    if (zinq_status s = _qzdTls_CertholdCreate(gQzd.store, naming); s != ZINQ_OK) return s;
    {
        // The general record's reader takes the daemon mutex: it is held first.
        zinq::MutexLock daemonLock(gQzd.mutex);
        zinq::MutexLock storeLock(gQzd.storeMutex);
        if (zinq_status s = _zinqDr_Scan(gQzd.store, _qzd_ScanGeneralRecord, nullptr); s != ZINQ_OK)
            return s;
    }
    return _qzdSecurity_Start();
}

bool versionLogged = false;

// The version line, once.
void logTlsVersion()
{
    if (versionLogged) return;
    versionLogged = true;
    if (const char *version = _qzdTls_OpenSslVersion(); version != nullptr)
        _zinq_derror("%s", version);
}

// The local listener, unless the -listen value is for TCP only.
zinq_status listenLocally()
{
    const char *spec = gQzd.listen;
    if (startsWith(spec, "tcp:") || startsWith(spec, "ssl:")) return ZINQ_OK;
    bool ipc = startsWith(spec, "ipc:");
    gQzdListeners.local.isLocal = ZINQ_TRUE;
    if (!_zinqLink_MapLocalPort(spec)) {
        if (!ipc) return ZINQ_OK;
        _zinq_derror("invalid IPC daemon connection listen specification: '%s'.\n", spec);
        return ZINQ_INIT_FAILURE;
    }
    if (_zinqTcpSocket_BuildLocalPath(gQzdListeners.local.localPath, sizeof gQzdListeners.local.localPath,
                                      spec) != ZINQ_OK) {
        _zinq_derror("no local socket: its path in %s does not fit a local socket address (%u "
                     "bytes at most).",
                     _zinqTcpSocket_LocalDir(),
                     static_cast<unsigned>(sizeof gQzdListeners.local.localPath - 1));
        return ipc ? ZINQ_INIT_FAILURE : ZINQ_OK;
    }
    if (_qzdLink_ListenEx(&gQzdListeners.local, ZINQ_FALSE, 0) != ZINQ_OK)
        return ipc ? ZINQ_INIT_FAILURE : ZINQ_OK;
    _zinq_derror("Local IPC socket support available.");
    return ZINQ_OK;
}

// The change of identity in main left the process undumpable.
void makeDumpable()
{
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        _zinq_derror("prctl failed with %s (%d)", strerror(errno), errno);
}

// Steps 18 to 23, after the daemon mutex is released. `status` is that of the earlier steps;
// after a failure only the version line and step 23 still run.
zinq_status startListeners(zinq_status status)
{
    if (status == ZINQ_OK) status = openStore();
    if (status == ZINQ_OK) {
        status = _qzdLink_Listen(&gQzdListeners.tcp, ZINQ_FALSE);
        logTlsVersion();
    }
    if (status == ZINQ_OK) status = listenLocally();
    logTlsVersion();
    if (status == ZINQ_OK) status = _qzdRouting_Start();
    if (status == ZINQ_OK && gQzd.qzdmOn) {
        status = _qzdm_Start();
        if (status != ZINQ_OK) _qzdm_Shutdown();
    }
    makeDumpable();
    return status;
}

// The seams by which a lower folder of the daemon reaches a higher one: host status for the
// services, the sessions for the client records, the manager for the road. Filled before any
// service or client exists; they stay for the life of the process.
void attachLayers()
{
    _qzdHostStatus_Attach();
    _qzdSessions_Attach();
    _qzdm_Attach();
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
    if (banner[0] == '\0') {
        const char *description =
            gQzdFeatures.description != nullptr ? gQzdFeatures.description : "zinq daemon";
        _zinq_snprintf(banner, sizeof banner, "%s (%s engine)\n%s", description, gQzdEngine.name,
                       kBannerVersion);
    }
    return banner;
}

// ---- open's part ----

extern "C" zinq_status _qzd_SpinPriorityThread(void) noexcept
{
    if (gQzd.mutex == nullptr)
        if (zinq_status s = _zinqMutex_Create(&gQzd.mutex); s != ZINQ_OK) return s;
    if (gQzd.storeMutex == nullptr)
        if (zinq_status s = _zinqMutex_Create(&gQzd.storeMutex); s != ZINQ_OK) return s;
    if (gQzd.multicast) {
        zinq::MutexLock lock(gQzd.mutex);
        gQzdStartup.priorityReady = gQzdStartup.priorityWoken = gQzdStartup.priorityFailed = false;
        gQzd.priorityQueue = 0;
        if (zinq_status s = _zinqCondition_Create(&gQzdStartup.readyCondition); s != ZINQ_OK) return s;
        if (zinq_status s = _zinqCondition_Create(&gQzdStartup.wakeCondition); s != ZINQ_OK) return s;
        if (zinq_status s = _zinqThread_Create(&gQzdStartup.priorityThread, priorityThread, nullptr);
            s != ZINQ_OK) {
            gQzdStartup.priorityThread = nullptr;
            return s;
        }
        while (!gQzdStartup.priorityReady) _zinqCondition_Wait(gQzdStartup.readyCondition, gQzd.mutex);
    }
    _qzd_LowerThreadPriority();
    if (gQzd.profileMutex == nullptr)
        if (zinq_status s = _zinqMutex_Create(&gQzd.profileMutex); s != ZINQ_OK) return s;
    if (gQzd.profileKey == nullptr)
        if (zinq_status s = _zinqThreadLocal_CreateEx(&gQzd.profileKey, _qzd_FreeThreadProfile);
            s != ZINQ_OK)
            return s;
    if (gQzd.profileList == nullptr && (gQzd.profileList = _zinqDpa_Create(kProfileListSlots)) ==
                                           nullptr)
        return ZINQ_NO_MEMORY;
    return ZINQ_OK;
}

extern "C" void _qzd_WakePriorityThread(void) noexcept
{
    if (gQzd.mutex == nullptr || !gQzd.multicast) return;
    zinq::MutexLock lock(gQzd.mutex);
    if (gQzdStartup.priorityThread == nullptr) return;
    gQzdStartup.priorityWoken = true;
    _zinqCondition_Broadcast(gQzdStartup.wakeCondition);
}

// ---- start ----

extern "C" zinq_status _qzd_Start(void) noexcept
{
    attachLayers();
    _zinq_Sleep(0.02);
    zinq_status status = ZINQ_OK;
    {
        zinq::MutexLock lock(gQzd.mutex);
        _zinq_GetCurrentTime(&gQzd.startTime);
        gQzd.shuttingDown.store(false);
        gQzd.now.store(static_cast<zinq_i64>(time(nullptr)));
        if (_qzd_DebugBit(QZD_DEBUG_EXACT_TIME)) _zinq_LogExactTime();

        status = qzdInitLog();
        if (status != ZINQ_OK && _qzd_DebugBit(QZD_DEBUG_CONNECTIONS)) _zinq_DebugConnections();
        if (status == ZINQ_OK) status = makeTables();
        if (status != ZINQ_OK) {
            gQzd.processId = _zinq_GetProcessId();
            if (gQzd.multicast && gQzdStartup.priorityThread != nullptr) {
                gQzdStartup.priorityWoken = true;
                _zinqCondition_Broadcast(gQzdStartup.wakeCondition);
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
    if (gQzd.logMaxSize != 0) {
        size = static_cast<zinq_u32>(gQzd.logMaxSize * 1024);
        rotations = static_cast<zinq_u32>(std::clamp<zinq_i64>(gQzd.logMaxRotations, 0, UINT_MAX));
    } else if (gQzd.logRotate != 0) {
        size = static_cast<zinq_u32>(std::min<zinq_i64>(gQzd.logRotate * 1024 / 10, UINT_MAX));
        rotations = 10;
    }
    if (size != 0) _zinq_derror("log rotates every ~%u bytes, for %u rotations.", size, rotations);

    _zinq_SetDerrorProcess(gQzd.programName);
    if (int s = _zinqDerror_Create(gQzd.logFile, size, rotations, _qzd_Banner()); s != 0) {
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
        gQzd.configLog = fopen(gQzd.logConfig, "a");
        if (gQzd.configLog == nullptr) {
            _zinq_derror("Could not open configuration log file '%s'", gQzd.logConfig);
            return ZINQ_INIT_FAILURE;
        }
        fprintf(gQzd.configLog, "%s\n", _qzd_Banner());
        fflush(gQzd.configLog);
    }
    return ZINQ_OK;
}

extern "C" zinq_status printCmdLine(void) noexcept
{
    static const char kHead[] = "Command line: ";
    size_t length = sizeof kHead;
    for (int i = 0; i < gQzd.argCount; i++) length += strlen(gQzd.argCopy[i]) + 1;
    auto *line = static_cast<char *>(malloc(length));
    if (line == nullptr) return ZINQ_NO_MEMORY;
    char *p = line + sizeof kHead - 1;
    memcpy(line, kHead, sizeof kHead);
    for (int i = 0; i < gQzd.argCount; i++) {
        if (i > 0) *p++ = ' ';
        size_t n = strlen(gQzd.argCopy[i]);
        memcpy(p, gQzd.argCopy[i], n);
        p += n;
    }
    *p = '\0';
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
        // The exit timer under the daemon's lock, as a client's first init or last leave
        // makes and destroys it: an init still under way on the I/O thread destroys it once.
        zinq::MutexLock lock(gQzd.mutex);
        gQzd.shuttingDown.store(true);
        destroyEvent(&gQzd.exitTimer);
    }
    if (gQzd.qzdmOn) _qzdm_Shutdown();

    _qzdRouting_Shutdown();
    _qzdTls_CertholdShutdown();
    _qzdWeb_Destroy();
    _qzdLink_Destroy(&gQzdListeners.tcp);
    _qzdLink_Destroy(&gQzdListeners.local);
    _qzdLink_EndHandshakes();
    // A first init waiting for a name service finishes its look-up (refused: the daemon is
    // shutting down); those not begun are dropped. Nothing runs on the look-up queue after.
    if (gQzdStartup.hostLookupDispatcher != 0) zinqDispatcher_Destroy(gQzdStartup.hostLookupDispatcher);
    gQzdStartup.hostLookupDispatcher = 0;
    _qzdClient_EndLookups();
    _zinq_Sleep(0.05);

    _qzdReceive_StopSocketThreads();
    _qzdService_ShutdownAll();
    _qzdNetwork_DestroyAll();
    _qzdClient_DisconnectAll();
    // The links have let go of their write events; a write still posted finds its link gone.
    if (gQzdStartup.clientWriter != 0) zinqDispatcher_Destroy(gQzdStartup.clientWriter);
    gQzdStartup.clientWriter = 0;
    if (gQzd.clientWriteQueue != 0) zinqQueue_DestroyEx(gQzd.clientWriteQueue, nullptr, nullptr);
    gQzd.clientWriteQueue = 0;

    _qzdSecurity_Shutdown();

    if (gQzdStartup.priorityThread != nullptr) {
        zinqQueue queue = 0;
        {
            zinq::MutexLock lock(gQzd.mutex);
            queue = gQzd.priorityQueue;
            // A thread still waiting to be woken finds the library closing and ends.
            gQzdStartup.priorityWoken = true;
            _zinqCondition_Broadcast(gQzdStartup.wakeCondition);
        }
        if (queue != 0) zinqQueue_DestroyEx(queue, nullptr, nullptr);
        _zinqThread_Join(gQzdStartup.priorityThread);
        _zinqThread_Destroy(gQzdStartup.priorityThread);
        gQzdStartup.priorityThread = nullptr;
        gQzd.priorityQueue = 0;
        gQzdStartup.priorityFailed = false;
    }
    destroyEvent(&gQzdStartup.hostLookupListener);
}

extern "C" void _qzd_Destroy(void) noexcept
{
    _qzdRouting_Destroy();
    _qzdSecurity_Destroy();
    _qzdTls_CertholdDestroy();
    if (gQzd.store != nullptr) _zinqDr_Close(gQzd.store);
    gQzd.store = nullptr;
    iftab_destroy();
    _zinqDerror_Destroy();
    gQzd.logOut = nullptr;
    if (gQzd.configLog != nullptr) fclose(gQzd.configLog);
    gQzd.configLog = nullptr;
    free(gQzd.userName);
    gQzd.userName = nullptr;
    _qzdUsers_Clear(&gQzdUsers);
    _qzdClient_DestroyTables();
    _qzdService_DestroyTables();
    _qzdReceive_DestroyTables();
    _qzd_DestroyReliabilityPools();
    _qzd_UnregisterThread();

    for (qzdAccumulatorRec &a : gQzd.accumulators) {
        _zinqBuffer_Release(a.buffer);
        a.buffer = nullptr;
        a.fill = 0;
        destroyMutex(&a.mutex);
    }
    _qzd_DestroyGlobals();
    // The thread-local keys, the profile lock and list stay for the life of the process: the
    // dispatcher threads of the library end after this and still free their own values.
    destroyCondition(&gQzdStartup.wakeCondition);
    destroyCondition(&gQzdStartup.readyCondition);
    gQzdListeners.tcp = {};
    gQzdListeners.local = {};
    gQzd.hostLookupQueue = 0;
    gQzdStartup.hostLookupDispatcher = 0;
    gQzdStartup.profileTimer = gQzdStartup.clockTimer = 0;
    _qzdHold_Reset();
    _qzd_FreeCommandLine();
    banner[0] = '\0';
    versionLogged = false;
    // The daemon mutex stays: a late timer or request may still look at it.
}
