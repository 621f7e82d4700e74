// What the daemon asks of the operating system beyond the client library: moving to the
// background, the process and thread priorities and the change of identity.
//
// Priorities: `main` raises the whole process to nice -20 before any thread exists; threads
// inherit the nice value of the thread that creates them, so the priority thread and the
// receive threads it starts keep -20, while the starting thread lowers itself to 0 once the
// priority thread runs and the library's threads set themselves to 0 as they begin.
#pragma once

#include "zinq/status.h"
#include "zinq/types.h"

// The user and group a daemon started as root runs as.
#define QZD_UNPRIVILEGED_ID 0xfffe

ZINQ_EXTERN_C_BEGIN

// Moves the process to the background: fork; the child (or the process itself when fork
// fails) starts a new session and closes standard input; standard output and standard error
// stay open. The parent waits until the child reports the end of its start
// (_qzd_ReportStart), then ends with status 0 when it started, else 1 with the reason on
// standard error. No thread may exist yet.
void SystemDaemonInit(void) noexcept;

// Tells the process that started the background daemon how its start ended: ZINQ_OK, or the
// failure, with the log lines since the command line when the log went to a file (`logFile`).
// Once; does nothing in the foreground. Main thread.
void _qzd_ReportStart(zinq_status status, zinq_bool logFile) noexcept;

// Whether the process started as root and gave root up.
zinq_bool _qzd_GaveUpRoot(void) noexcept;

// Nice -20 for the process (refusals ignored), the engine's privileged set-up, then the
// identity: user and group QZD_UNPRIVILEGED_ID (and no other groups) when the real user is
// root, else the real user and group. A refused change of identity is logged and answers
// ZINQ_OS_ERROR; otherwise the status of the privileged set-up.
zinq_status _qzd_RaiseProcessPriority(void) noexcept;

// Tests only: holds the calling thread while a file of `path` exists (checked every 10 ms);
// NULL or "" never holds. A dispatcher that calls it stalls on a test's demand.
void _qzd_HoldWhileFileExists(const char *path) noexcept;

// Each sets the calling thread's nice value to 0.
void _qzd_NormalThreadPriorityAtStart(void) noexcept;
void _qzd_LowerThreadPriorityAtStart(void) noexcept;
void _qzd_LowerThreadPriority(void) noexcept;

// The stop signals (SIGINT, SIGTERM): `main` blocks them for itself and every thread it starts
// later; the event manager's I/O thread unblocks them as it begins, so that it alone takes them.
void _qzd_BlockStopSignals(void) noexcept;
void _qzd_TakeStopSignals(void) noexcept;

ZINQ_EXTERN_C_END
