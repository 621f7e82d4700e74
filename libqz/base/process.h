// The process: its user name, starting the daemon program, signal handlers, the process id.
#pragma once

#include <signal.h>

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// A saved signal action, and a handler taking the signal number.
typedef struct sigaction _zinqSigHandlerRec;
typedef void (*_zinqSigHandlerFunc)(int signal);

// The login name, else the name of the real user id, else "Unknown user". The text lives in
// a buffer of the calling thread, overwritten by that thread's next call.
const char *_zinq_GetUserName(void) noexcept;

// Starts `program` in the background as: program -listen <listenSpec> -no-permanent, with
// standard input and output on /dev/null and standard error inherited. The arguments go to
// the program as they are; no shell sees them. A name without '/' is searched on PATH.
// Answers 1 once the program runs, 0 when it could not be started. The program is not a
// child of the caller and leaves nothing to reap.
int _zinq_SpawnDaemon(const char *program, const char *listenSpec) noexcept;

// Installs `handler` for `signal` with an empty mask and no flags (so interrupted calls are
// not restarted), saving the previous action when `saved` is not NULL. sigaction's result.
int _zinq_SetSigHandler(int signal, _zinqSigHandlerFunc handler,
                        _zinqSigHandlerRec *saved) noexcept;
// Reinstalls a saved action. sigaction's result.
int _zinq_RestoreSigHandler(int signal, const _zinqSigHandlerRec *saved) noexcept;
// True when the saved action's handler is `handler`.
zinq_bool _zinq_CompareSigHandler(_zinqSigHandlerFunc handler,
                                  const _zinqSigHandlerRec *saved) noexcept;
// Resets SIGABRT to its default action, so that an abort on a broken invariant is not caught.
void _zinq_SignalAbort(void) noexcept;

int _zinq_GetProcessId(void) noexcept;

ZINQ_EXTERN_C_END
