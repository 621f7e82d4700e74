/* The zinq client library: one header for the whole public C API. */
#ifndef ZINQ_ZINQ_H
#define ZINQ_ZINQ_H

#include "zinq/types.h"
#include "zinq/status.h"
#include "zinq/msg.h"
#include "zinq/ids.h"
#include "zinq/open.h"
#include "zinq/events.h"
#include "zinq/queue.h"
#include "zinq/dispatcher.h"
#include "zinq/transport.h"
#include "zinq/hooks.h"
#include "zinq/inboxmon.h"
#include "zinq/zcompr.h"

#endif /* ZINQ_ZINQ_H */
