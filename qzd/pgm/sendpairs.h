// The PGM engine's send-socket pairs in least-recently-used order: which pair sends from an
// interface address, and when a pair must be re-bound (IP_MULTICAST_IF) to a new address.
// The caller serialises every use.
#pragma once

#include "zinq/types.h"

#define PGM_SEND_PAIRS 5

typedef struct qzdPgmPairsRec {
    zinq_ipaddr32 interface[PGM_SEND_PAIRS]; // network order
    bool bound[PGM_SEND_PAIRS];
    zinq_u64 used[PGM_SEND_PAIRS];           // the smallest is the least recently used
    zinq_u64 clock;
} qzdPgmPairsRec;

ZINQ_EXTERN_C_BEGIN

// The pair to send from `interface`: the one bound to it, else the least recently used one,
// then bound to it with *rebind set (its sockets need the new IP_MULTICAST_IF). The pair
// becomes the most recently used.
int _qzdPgmPairs_Pick(qzdPgmPairsRec *pairs, zinq_ipaddr32 interface, bool *rebind) noexcept;
// A pair whose re-binding failed is bound to nothing.
void _qzdPgmPairs_Unbind(qzdPgmPairsRec *pairs, int pair) noexcept;

ZINQ_EXTERN_C_END
