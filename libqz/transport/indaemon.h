// In-daemon sessions: inside a daemon, a transport made with _zinqTransport_CreateInternal
// opens no socket. Its link is a client of the daemon itself, made and fed through the table
// the daemon hands over at start; the daemon's messages come back through _zinqNetwork_OnData
// and the init reply with the init send, into the session's slot. In the client library the table is empty and
// such transports connect as any other.
//
// Locks: the queued sends are made under the session's lock (which serialises one transport's
// messages into the daemon); the init messages are answered before the send returns, on the
// sending thread, which holds no lock of the transport meanwhile.
#pragma once

#include "libqz/base/dpa.h"
#include "zinq/msg.h"
#include "zinq/status.h"

struct __zinqTransport;
struct __zinqNetwork;

// What the daemon does for its own transports; one slot per call.
typedef struct {
    // Makes the client of a transport being connected (its object retained); NULL when it
    // cannot be made.
    void *(*connect)(struct __zinqTransport *transport);
    // The init messages of a session being connected, handled before the call returns; the
    // caller holds no lock of the transport (the daemon takes transport locks under its own
    // when it answers). The array and its references stay the caller's.
    // *reply receives the init reply or refusal they produced (NULL when none), the caller's.
    zinq_status (*sendInit)(struct __zinqNetwork *connection, _zinqDpa messages,
                            zinqMsg *reply);
    // Every later message of the transport into the daemon, queued in order (session lock
    // held; the daemon takes no lock but its queue's). 0, or 19 when they could not be taken.
    zinq_status (*send)(void *client, _zinqDpa messages);
    // The transport's link is going away: the daemon ends the client later, on its own time.
    void (*disconnect)(struct __zinqNetwork *connection);
} _zinqInDaemonRec;

ZINQ_EXTERN_C_BEGIN

// Fills the table (the daemon at open); `ops` lives as long as the process. NULL empties it.
void _zinqInDaemon_Attach(const _zinqInDaemonRec *ops) noexcept;
// Whether a transport connects within the daemon: internal, with the table filled.
zinq_bool _zinqInDaemon_Applies(const struct __zinqTransport *transport) noexcept;

// The library's side of a session's connect, send and end (session lock held for the sends).
// MakeClient runs the table's connect: the client, or NULL.
void *_zinqInDaemon_MakeClient(struct __zinqTransport *transport) noexcept;
zinq_status _zinqInDaemon_Connect(struct __zinqTransport *transport) noexcept;
zinq_status _zinqInDaemon_Send(struct __zinqNetwork *connection, _zinqDpa messages) noexcept;
zinq_status _zinqInDaemon_SendInit(struct __zinqNetwork *connection, _zinqDpa messages) noexcept;
void _zinqInDaemon_Disconnect(struct __zinqNetwork *connection) noexcept;

// The daemon's side. The client has ended: the session forgets it. Any thread.
void _zinqInDaemon_Detach(struct __zinqTransport *transport, void *client) noexcept;

ZINQ_EXTERN_C_END
