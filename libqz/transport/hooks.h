// Transport hooks: the record, its creation and removal, and the one way a hook list is run.
#pragma once

#include "libqz/base/dpa.h"
#include "zinq/hooks.h"
#include "zinq/status.h"

struct __zinqTransport;

typedef struct __zinqTransportHook {
    zinqTransportHookType type;
    zinqTransport transport;
    char *sub; // subject filter: always empty
    zinqTransportHook_Callback cb;
    void *arg;
} __zinqTransportHook;

ZINQ_EXTERN_C_BEGIN

// Runs a hook list of a transport that the caller holds locked (exactly once); the lock is
// given up while the hooks run and held again on return. Hooks run in the order they were
// added, over a copy taken first, so that they may add or remove hooks meanwhile; the first
// nonzero status stops the list and is returned. A hook that puts another message in
// `*message` hands it to the library: the previous one is released (the caller holds a
// reference of its own to the one it passed in) and the new one protected from destruction
// by callbacks. 3 for a NULL transport; 19 when the copy cannot be made.
zinq_status zinqTransportHook_RunHooks(struct __zinqTransport *transport, _zinqDpa hooks,
                                       zinqMsg *message) noexcept;

ZINQ_EXTERN_C_END
