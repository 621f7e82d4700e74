/* Dispatchers: one thread each, dispatching one queue or queue group until destroyed. */
#ifndef ZINQ_DISPATCHER_H
#define ZINQ_DISPATCHER_H

#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* timeout: the wait of every dispatch in seconds, negative without limit. A finite timeout
   ends the thread at the first time-out. */
ZINQ_API zinq_status zinqDispatcher_CreateEx(zinqDispatcher *dispatcher,
                                             zinqDispatchable dispatchable,
                                             zinq_f64 timeout) ZINQ_NOEXCEPT;
/* Waits until the dispatcher's thread has ended. */
ZINQ_API zinq_status zinqDispatcher_Join(zinqDispatcher dispatcher) ZINQ_NOEXCEPT;
/* Wakes and joins the thread; from one of its own callbacks the thread is detached instead. */
ZINQ_API zinq_status zinqDispatcher_Destroy(zinqDispatcher dispatcher) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqDispatcher_SetName(zinqDispatcher dispatcher,
                                            const char *name) ZINQ_NOEXCEPT;
/* "dispatcher" when no name was set. */
ZINQ_API zinq_status zinqDispatcher_GetName(zinqDispatcher dispatcher,
                                            const char **name) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_DISPATCHER_H */
