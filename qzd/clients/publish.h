// Publishing from clients: every batch a client sends is read envelope by envelope, dispatched
// by its "mtype" (init and settings, listen and cancel, data and advisories), and what it
// publishes is sorted into the client's multicast and point-to-point lists, which go to the
// network distribution at the end of the batch.
#pragma once

#include "libqz/base/dpa.h"
#include "libqz/link/ipq.h"
#include "zinq/msg.h"
#include "zinq/types.h"

struct qzdClientRec;

ZINQ_EXTERN_C_BEGIN

// Data callback of a client's link queue, on the I/O thread: the batch is consumed.
void onClientData(_zinqIPQ queue, _zinqDpa messages, void *client) noexcept;
// Frames callback of a client's link queue, on the I/O thread: the data frames a plain client
// publishes on ordinary subjects are routed as they lie; everything else is read as messages.
void onClientFrames(_zinqIPQ queue, _zinqBuffer buf, zinq_u32 length, void *client) noexcept;
// One batch; with `release` the batch's messages are released and the array emptied at the
// end. Returns 0.
int onClientDataEx(_zinqIPQ queue, _zinqDpa messages, struct qzdClientRec *client,
                   zinq_bool release) noexcept;

ZINQ_EXTERN_C_END
