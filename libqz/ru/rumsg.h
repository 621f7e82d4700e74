// Messages on a reliable unicast connection: packing wire messages into packets on the send
// side, saving received packets, reassembling fragments and delivering messages in order on
// the receive side. Every operation here runs with the connection's lock held and never drops
// it; what must happen without the lock (callbacks) is handed back to the caller.
#pragma once

#include "libqz/base/dpa.h"
#include "libqz/ru/ruconn.h"

// What saving one received packet produced, for the caller to act on without the lock.
typedef struct _zinqTcp_inData {
    _zinqDpa messages;     // messages to deliver in order, NULL when none
    zinq_u32 lostBytes;    // bytes of messages given up (report inbound loss when not 0)
    zinq_bool finConsumed; // the delivery reached a FIN that had arrived early
} _zinqTcp_inData;

ZINQ_EXTERN_C_BEGIN

// Packs the messages into packets on the send queue (short ones on the send-wait queue when
// the connection's waitOnSend is set). *lostBytes receives the bytes of packets that could not
// be built for lack of memory, which the caller reports as outbound loss.
void _zinqTcp_UnpackMsg(_zinqTcp_connection conn, _zinqDpa messages, zinq_u32 *lostBytes) noexcept;
// Cuts `length` bytes at `offset` of the buffer into packets and queues them: one packet below
// 1433 bytes, else fragments of 1412 bytes. Each packet takes a buffer reference. False (and
// nothing queued) when memory runs out.
zinq_bool _zinqTcp_CreateData(_zinqTcp_connection conn, _zinqBuffer buffer, zinq_u32 offset,
                              zinq_u32 length, zinq_bool packing) noexcept;

// Saves the data of a received packet; when the packet was the next expected one, delivers
// every message now complete in order and moves the receive window over it.
void _zinqTcp_SaveInData(_zinqTcp_connection conn, const _zinqTcp_packet *packet, zinq_bool inOrder,
                         _zinqTcp_inData *out) noexcept;
// Appends the messages laid back to back in `length` bytes of the buffer from `offset` to *list
// (made with 25 slots when NULL): each begins with its big-endian size; a size of 0 ends the
// buffer, a size below 8 or beyond the bytes left ends it as malformed. False when the list
// cannot be made.
zinq_bool _zinqTcp_AddMsg(_zinqTcp_connection conn, _zinqBuffer buffer, zinq_u32 length,
                          _zinqDpa *list, zinq_u32 offset = 0) noexcept;

// Takes every packet off the send and send-wait queues and appends the messages they carry to
// *list (made when NULL), in order: a fragmented message once, whole. Only for data never
// sent (a connection still in its handshake). False when the list cannot be made; the packets
// are freed all the same.
zinq_bool _zinqTcp_TakeQueued(_zinqTcp_connection conn, _zinqDpa *list) noexcept;

// Frees every record of the receive store and the list of messages given up.
void _zinqTcp_ClearReceived(_zinqTcp_connection conn) noexcept;

// The message slots of the library's environment table, over the message object (zinqMsg):
// the whole image from the shell's wire offset, shells over received images, the envelope's
// send subject, and the shell's release.
zinq_bool _zinqTcp_MessageWire(void *message, _zinqBuffer *buffer, zinq_u32 *offset,
                               zinq_u32 *length) noexcept;
void *_zinqTcp_MessageCreate(_zinqBuffer buffer, zinq_u32 offset) noexcept;
const zinq_u8 *_zinqTcp_MessageSubject(void *message) noexcept;
void _zinqTcp_MessageRelease(void *message) noexcept;

ZINQ_EXTERN_C_END
