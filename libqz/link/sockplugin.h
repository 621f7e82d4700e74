// Socket plug-ins ("guildings"): the registry of plug-in records by type and what the socket
// layer offers a plug-in. A plug-in replaces a socket's OS send, gathered send and receive, may
// add a handshake when a connection is made or accepted, and a last step at close. A socket
// copies the record of the type named at its creation (an accepted socket its listener's) and
// keeps it for its life. The record itself is declared with the socket (libqz/link/tcpsocket.h).
//
// A handshake driven by a plug-in: its connect or accept hook starts it and answers
// WOULDBLOCK (the socket is PENDING); it installs a preempt callback for the direction it waits
// on, which takes over that readiness; when done it clears its preempts and calls
// __zinqTcpSocket_ConnectionComplete from within a preempt callback.
//
// Locks: preempt callbacks, the connect and accept hooks and ConnectionComplete run with the
// socket's lock held; __zinqTcpSocket_ReadEvent and __zinqTcpSocket_WriteEvent must be called
// without it. A plug-in guards its own state with __zinqTcpSocket_Lock (recursive).
#pragma once

#include "libqz/link/tcpsocket.h"
#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// Copies the record into the slot of its type (1 to 4), replacing an earlier one; false for
// any other type. Registration happens before sockets of that type are made; sockets made
// earlier keep the record they copied.
zinq_bool __zinqTcpSocket_RegisterGuilding(_zinqTcpSocketGuilding guilding) noexcept;
// The record registered for a type (all zero for type 0); false for a type above 4 or one
// whose slot does not hold it.
zinq_bool _zinqTcpSocket_GetRegisteredGuilding(zinq_u32 type,
                                               _zinqTcpSocketGuildingRec *out) noexcept;

// The socket's recursive lock.
void __zinqTcpSocket_Lock(_zinqTcpSocket socket) noexcept;
void __zinqTcpSocket_Unlock(_zinqTcpSocket socket) noexcept;
// References; the last release frees the record.
void __zinqTcpSocket_Retain(_zinqTcpSocket socket) noexcept;
void __zinqTcpSocket_Release(_zinqTcpSocket socket) noexcept;

int __zinqTcpSocket_GetSocket(_zinqTcpSocket socket) noexcept;
_zinqTcpSocketGuildingType __zinqTcpSocket_GetGuildingType(_zinqTcpSocket socket) noexcept;
void __zinqTcpSocket_SetGuildingPrivate(_zinqTcpSocket socket, void *state) noexcept;
void *__zinqTcpSocket_GetGuildingPrivate(_zinqTcpSocket socket) noexcept;

// Preempt callbacks take over one direction's readiness (the readiness callbacks of that
// direction do not run meanwhile). Setting one creates the IO event and answers its status;
// clearing one destroys the event unless a callback still needs it.
zinq_status __zinqTcpSocket_SetReadEventPreempt(_zinqTcpSocket socket,
                                                _zinqTcpSocketGuildEventCB callback) noexcept;
zinq_status __zinqTcpSocket_SetWriteEventPreempt(_zinqTcpSocket socket,
                                                 _zinqTcpSocketGuildEventCB callback) noexcept;
void __zinqTcpSocket_ClearReadEventPreempt(_zinqTcpSocket socket) noexcept;
void __zinqTcpSocket_ClearWriteEventPreempt(_zinqTcpSocket socket) noexcept;

// Shunts: a recv hook that can only go on once the descriptor is writable shunts write
// readiness to the reader (and answers WOULDBLOCK); a send hook that waits for readability
// shunts read readiness to the writer. A hook that makes progress removes the shunt. One
// shunt at a time.
void __zinqTcpSocket_ShuntReadToWrite(_zinqTcpSocket socket) noexcept;
void __zinqTcpSocket_ShuntWriteToRead(_zinqTcpSocket socket) noexcept;
void __zinqTcpSocket_RemoveShunt(_zinqTcpSocket socket) noexcept;

// The gathered send of a plug-in that transfers one buffer at a time: the vector's entries go
// through `send` in order, at most 1024 entries and 131072 bytes, stopping at an empty entry,
// after one taken only in part, or at an error. An error before any byte is the result; after
// some bytes the call succeeds with what went. `sent` counts bytes from the vector's front.
_zinqTcpSocketError __zinqTcpSocket_SendvEach(
    _zinqTcpSocket socket, _zinqSocketVector vector,
    _zinqTcpSocketError (*send)(_zinqTcpSocket, const void *, zinq_u32, zinq_u32 *),
    zinq_u32 *sent) noexcept;

// Ends a PENDING connection: CONNECTED or DISCONNECTED, wakes the waiters, runs the read
// callback on failure (its owner reads the failure) or else the write callback, then creates
// the IO events the callbacks need. Lock held on entry and on return.
void __zinqTcpSocket_ConnectionComplete(_zinqTcpSocket socket, zinq_bool success) noexcept;

// The socket's own IO callbacks (the closure is the socket). Called by a plug-in with the
// socket's current readEvent (writeEvent) and a NULL message, without the lock, they run the
// dispatch as if the descriptor had become readable (writable): for bytes a plug-in has already
// taken off the wire, or a flush it has just finished.
void __zinqTcpSocket_ReadEvent(zinqEvent event, zinqMsg message, void *closure) noexcept;
void __zinqTcpSocket_WriteEvent(zinqEvent event, zinqMsg message, void *closure) noexcept;

ZINQ_EXTERN_C_END
