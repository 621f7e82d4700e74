// The daemon's start-up and shutdown. The daemon is started and stopped through its own build
// of the library's open and close (qzd/flavour/open.cpp): open makes the daemon's pools and its
// priority thread beside the library's objects and then runs `_qzd_Start`; close runs
// `_qzd_Shutdown` first and `_qzd_Destroy` last. Start-up is the one place that knows every
// folder of the daemon: it fills the seams by which a lower folder reaches a higher one before
// anything else runs, then brings the folders up lowest first.
#pragma once

#include "libqz/base/thread.h"
#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

// Start-up's own record: the priority thread and its hand-shake, the host-lookup dispatcher
// and the periodic timers. Guarded by gQzd.mutex.
typedef struct qzdStartupRec {
    _zinqThread priorityThread = nullptr;
    _zinqCondition wakeCondition = nullptr;  // start-up (or a failed open) wakes the thread
    _zinqCondition readyCondition = nullptr; // the thread answers
    bool priorityReady = false;              // the thread is waiting to be woken
    bool priorityWoken = false;
    bool priorityFailed = false;             // the thread could not make its listeners
    zinqDispatcher hostLookupDispatcher = 0;
    zinqDispatcher clientWriter = 0; // dispatches gQzd.clientWriteQueue
    zinqEvent hostLookupListener = 0;
    zinqEvent profileTimer = 0;
    zinqEvent clockTimer = 0;
} qzdStartupRec;

extern qzdStartupRec gQzdStartup;

ZINQ_EXTERN_C_BEGIN

// Makes the daemon mutex and, with multicast on, starts the priority thread and waits until
// it is ready; then lowers the calling thread to normal priority and makes the profile lock,
// key and list. Library lock held.
zinq_status _qzd_SpinPriorityThread(void) noexcept;
// Wakes the priority thread, when there is one: after start-up, or after a failed open so
// that it finds the library closed and ends.
void _qzd_WakePriorityThread(void) noexcept;

// Brings the daemon up. Called by open with the library lock held, once the library is
// marked open. The first failing step's status; the caller then closes the library.
zinq_status _qzd_Start(void) noexcept;
// Stops routing, the listeners, services and networks and the priority thread. Called by
// the last close before the library's own objects go.
void _qzd_Shutdown(void) noexcept;
// Frees what start-up made. Called by the last close after the library's transports.
void _qzd_Destroy(void) noexcept;

// The log: rotation from the options, the log writer, the command line, the configuration log.
zinq_status qzdInitLog(void) noexcept;
// Logs "Command line: " and the arguments. ZINQ_NO_MEMORY when the line cannot be built.
zinq_status printCmdLine(void) noexcept;

// The banner: product line, engine and version line. Printed at start and heading each log.
const char *_qzd_Banner(void) noexcept;

ZINQ_EXTERN_C_END
