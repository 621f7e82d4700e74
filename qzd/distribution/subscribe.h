// Subscriptions and local distribution. Each network keeps one subscription tree of the
// subjects its local clients listen to; listens and cancels change it and tell the other
// daemons with LISTEN advisories; every batch arriving on a network is matched against it and
// handed to each subscribed client once (_qzdClient_Distribute).
#pragma once

#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/base/dpa.h"
#include "libqz/base/hash.h"
#include "libqz/subject/subject.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdClientRec;
struct qzdNetworkRec;
struct qzdServiceRec;

// One subject on one network. Guarded by the network's lock.
typedef struct qzdSubscriptionEntryRec {
    struct qzdSubscriptionEntryRec *previous, *next; // the network's entry list
    _zinqI32Map clients;  // client id -> times the client subscribed to the subject here
    zinq_u32 hiddenCount; // clients with hidden subscriptions
    zinq_u32 oldCount;    // clients whose library is of version 5 or older
    zinq_u8 subject[256]; // the wire subject
} qzdSubscriptionEntryRec;

ZINQ_EXTERN_C_BEGIN

// An "L" (listen set) or "C" message of a client. Client mutex held (dropped and taken again
// around the work on networks).
void onListenMessage(struct qzdClientRec *client, zinqMsg message, zinq_bool listen) noexcept;

// One subscription of the client on a network of its service; a LISTEN.START or LISTEN.STOP
// advisory, when one is due, goes into `advisories` (NULL: none made). Neither lock held.
zinq_status _qzdClient_AddSubscription(struct qzdClientRec *client, struct qzdServiceRec *service,
                                       struct qzdNetworkRec *network, const zinq_u8 *subject,
                                       const char *replySubject, _zinqDpa advisories) noexcept;
zinq_status _qzdClient_RemoveSubscription(struct qzdClientRec *client,
                                          struct qzdServiceRec *service,
                                          struct qzdNetworkRec *network, const zinq_u8 *subject,
                                          _zinqDpa advisories) noexcept;

// One more reference on each address in the client's listen addresses; stops at the first
// failure. Client mutex held.
zinq_status _qzdClient_SetListenAddresses(struct qzdClientRec *client, zinq_u32 count,
                                          const zinq_ipaddr32 *addresses) noexcept;

// Local delivery of one batch that arrived on (or was published to) a network. Takes the
// service's and the network's locks; the caller holds neither. The messages stay the caller's.
void _qzdClient_Distribute(struct qzdNetworkRec *network, _zinqDpa messages) noexcept;

// A run of frames a client published on one ordinary subject (its first token begins with
// none of '_', '*', '>'), back to back in the buffer of one read: routed without a message
// for each, since the subject and the publisher are all local delivery reads of them.
typedef struct qzdFrameRun {
    _zinqBuffer buf;
    zinq_u32 offset, size, count;  // the frames: bytes [offset, offset + size) of `buf`
    const zinq_u8 *subject;        // the run's wire subject, in its first frame
    zinq_ipaddr32 source;          // the publisher's service address
    zinq_ipaddr32 destination;     // where its multicast goes: its service's send address
    zinq_u32 clientId;             // the publisher
} qzdFrameRun;

// Local delivery of a run, as _qzdClient_Distribute delivers the same frames as messages.
// FALSE, with nothing delivered, where delivery needs messages (the network's GO buffer, a
// taker inside the daemon). Takes the service's and the network's locks; the caller holds
// neither.
zinq_bool _qzdClient_DistributeFrames(struct qzdNetworkRec *network,
                                      const qzdFrameRun *run) noexcept;

// A client leaves: its subscriptions go from every network of its service. Service lock held
// (dropped while the networks are collected).
void closeAllSubscriptions(struct qzdClientRec *client, struct qzdServiceRec *service,
                           zinq_bool lastClient) noexcept;
void _qzdNetwork_CloseClientSubscriptions(struct qzdNetworkRec *network,
                                          struct qzdClientRec *client,
                                          zinq_bool lastClient) noexcept;

// Frees every entry of a network being freed. No lock needed: nobody else holds it.
void _qzdNetwork_FreeSubscriptions(struct qzdNetworkRec *network) noexcept;

ZINQ_EXTERN_C_END

namespace qzdcore {

// Whether token n (from 1) of the wire subject is `token`.
inline bool tokenIs(const zinq_u8 *subject, int n, const char *token)
{
    const char *t = _zinqSubject_FindToken(subject, n);
    return t != nullptr && strcmp(t, token) == 0;
}

} // namespace qzdcore
