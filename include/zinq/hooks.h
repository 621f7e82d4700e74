/* Transport hooks: callbacks attached to one transport for one of seven moments. */
#ifndef ZINQ_HOOKS_H
#define ZINQ_HOOKS_H

#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

typedef enum {
    SEND_HOOK = 0,
    DELIVERY_HOOK = 1,
    LISTEN_START_HOOK = 2,
    DISCONNECT_HOOK = 3,
    RECONNECT_HOOK = 4,
    BEFORE_DESTROY_HOOK = 5,
    AFTER_DESTROY_HOOK = 6
} zinqTransportHookType;

typedef struct __zinqTransportHook *zinqTransportHook;

/* `message` points to the caller's message pointer, NULL for the disconnect, reconnect and
   destroy moments; a hook may put another message there. A nonzero status stops the list
   (and, for send, delivery and listen-start hooks, what the hook guards). */
typedef zinq_status (*zinqTransportHook_Callback)(zinqTransport transport, zinqMsg *message,
                                                  void *closure);

/* The subject filter is accepted and has no effect. */
ZINQ_API zinq_status zinqTransportHook_CreateSendHook(zinqTransportHook *hook,
                                                      zinqTransport transport,
                                                      zinqTransportHook_Callback callback,
                                                      const char *subject,
                                                      void *closure) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransportHook_CreateDeliveryHook(zinqTransportHook *hook,
                                                          zinqTransport transport,
                                                          zinqTransportHook_Callback callback,
                                                          const char *subject,
                                                          void *closure) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransportHook_CreateListenStartHook(
    zinqTransportHook *hook, zinqTransport transport, zinqTransportHook_Callback callback,
    const char *subject, void *closure) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransportHook_CreateDisconnectHook(zinqTransportHook *hook,
                                                            zinqTransport transport,
                                                            zinqTransportHook_Callback callback,
                                                            void *closure) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransportHook_CreateReconnectHook(zinqTransportHook *hook,
                                                           zinqTransport transport,
                                                           zinqTransportHook_Callback callback,
                                                           void *closure) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransportHook_CreateBeforeDestroyHook(
    zinqTransportHook *hook, zinqTransport transport, zinqTransportHook_Callback callback,
    void *closure) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransportHook_CreateAfterDestroyHook(
    zinqTransportHook *hook, zinqTransport transport, zinqTransportHook_Callback callback,
    void *closure) ZINQ_NOEXCEPT;
/* Removes the hook from its transport (when that still exists) and frees it. */
ZINQ_API zinq_status zinqTransportHook_Destroy(zinqTransportHook hook) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_HOOKS_H */
