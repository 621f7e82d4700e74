/* Handles of the client runtime: every event, queue, queue group, transport and dispatcher
   is named by a 32-bit id, never by a pointer. */
#ifndef ZINQ_IDS_H
#define ZINQ_IDS_H

#include "zinq/types.h"

/* 0 is never an id. Ids up to ZINQ_ID_PRIVILEGED_MAX are fixed ids the library gives its own
   objects (unique per object type); every other object gets an id from 1001 upwards, unique
   across all types. */
typedef zinq_u32 zinqId;
typedef zinqId zinqEvent;
typedef zinqId zinqQueue;
typedef zinqId zinqQueueGroup;
typedef zinqId zinqTransport;
typedef zinqId zinqDispatcher;
/* A queue or a queue group. */
typedef zinqId zinqDispatchable;

#define ZINQ_ID_PRIVILEGED_MAX 1000u

#define ZINQ_ID_DEFAULT_QUEUE 1u     /* "Default Queue" */
#define ZINQ_ID_EVM_IO_QUEUE 2u      /* dispatched by the event manager's I/O thread */
#define ZINQ_ID_EVM_TIMER_QUEUE 3u   /* dispatched by the timer thread */
#define ZINQ_ID_WORK_QUEUE 4u        /* dispatched by the library's worker dispatcher */
#define ZINQ_ID_PROCESS_TRANSPORT 10u /* the intra-process transport */

#endif /* ZINQ_IDS_H */
