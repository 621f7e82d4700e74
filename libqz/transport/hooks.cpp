// Transport hooks.
#include "libqz/transport/hooks.h"

#include <cstdlib>
#include <iterator>

#include "libqz/msg/msg.h"
#include "libqz/runtime/objid.h"
#include "libqz/transport/transport.h"

namespace {

using TransportRef = zinq::ObjectRef<__zinqTransport>;

// Hooks copied per run on the stack; longer lists take an allocated copy.
constexpr zinq_u32 kStackHooks = 64;

// What a run calls: a copy of the hook's contents, so that a hook destroyed while the list
// runs (by itself or another) is never touched again.
struct HookCall {
    // Called with the transport lock given up, so it may itself create or destroy hooks on this
    // transport.
    zinqTransportHook_Callback cb;
    zinqTransport transport;
    void *arg;
};

// The transport's list of each hook type, by type code.
constexpr _zinqDpa __zinqTransport::*kHookLists[] = {
    &__zinqTransport::sendHooks,          // SEND_HOOK
    &__zinqTransport::deliveryHooks,      // DELIVERY_HOOK
    &__zinqTransport::listenStartHooks,   // LISTEN_START_HOOK
    &__zinqTransport::disconnectHooks,    // DISCONNECT_HOOK
    &__zinqTransport::reconnectHooks,     // RECONNECT_HOOK
    &__zinqTransport::beforeDestroyHooks, // BEFORE_DESTROY_HOOK
    &__zinqTransport::afterDestroyHooks,  // AFTER_DESTROY_HOOK
};
// `listOf` indexes the table without a bounds check, so the table needs an entry for the highest
// code, here seven entries for codes 0 to 6. The assert checks the length only; the entries must
// also stand in the order of the codes.
static_assert(std::size(kHookLists) == AFTER_DESTROY_HOOK + 1);

// Returns the address of the list field, not the list, so that `createHook` can store a newly made
// list there. Call with the transport locked and a valid type.
_zinqDpa *listOf(_zinqTransport t, zinqTransportHookType type)
{
    return &(t->*kHookLists[type]);
}

// Shared body of the creation functions, which differ only in the type they pass. The transport
// stays locked until return, which guards both the list and the new record.
zinq_status createHook(zinqTransportHook *hook, zinqTransport transport,
                       zinqTransportHook_Callback callback, void *closure,
                       zinqTransportHookType type)
{
    if (hook == nullptr || callback == nullptr) return ZINQ_INVALID_ARG;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    // Zeroed memory leaves `sub` null, the one field that is not set below.
    auto *h = static_cast<__zinqTransportHook *>(calloc(1, sizeof(__zinqTransportHook)));
    if (h == nullptr) return ZINQ_NO_MEMORY;
    _zinqDpa *list = listOf(t.get(), type);
    // If the list is made but the hook cannot be added, the empty list stays on the transport and
    // the next hook of this type uses it.
    if (*list == nullptr) *list = _zinqDpa_Create(2);
    if (*list == nullptr || !_zinqDpa_Add(*list, h)) {
        free(h);
        return ZINQ_NO_MEMORY;
    }
    // The hook is already in the list while its fields are filled. That works because
    // `zinqTransportHook_RunHooks` copies the list under the same lock, so it cannot see a
    // half-filled record.
    h->type = type;
    h->transport = transport;
    h->cb = callback;
    h->arg = closure;
    *hook = h;
    return ZINQ_OK;
}

} // namespace

// The subject argument is unnamed and ignored; the hook is not limited to a subject.
extern "C" zinq_status zinqTransportHook_CreateSendHook(zinqTransportHook *hook,
                                                        zinqTransport transport,
                                                        zinqTransportHook_Callback callback,
                                                        const char *, void *closure) noexcept
{
    return createHook(hook, transport, callback, closure, SEND_HOOK);
}

extern "C" zinq_status zinqTransportHook_CreateDeliveryHook(zinqTransportHook *hook,
                                                            zinqTransport transport,
                                                            zinqTransportHook_Callback callback,
                                                            const char *, void *closure) noexcept
{
    return createHook(hook, transport, callback, closure, DELIVERY_HOOK);
}

extern "C" zinq_status zinqTransportHook_CreateListenStartHook(
    zinqTransportHook *hook, zinqTransport transport, zinqTransportHook_Callback callback,
    const char *, void *closure) noexcept
{
    return createHook(hook, transport, callback, closure, LISTEN_START_HOOK);
}

extern "C" zinq_status zinqTransportHook_CreateDisconnectHook(zinqTransportHook *hook,
                                                              zinqTransport transport,
                                                              zinqTransportHook_Callback callback,
                                                              void *closure) noexcept
{
    return createHook(hook, transport, callback, closure, DISCONNECT_HOOK);
}

extern "C" zinq_status zinqTransportHook_CreateReconnectHook(zinqTransportHook *hook,
                                                             zinqTransport transport,
                                                             zinqTransportHook_Callback callback,
                                                             void *closure) noexcept
{
    return createHook(hook, transport, callback, closure, RECONNECT_HOOK);
}

extern "C" zinq_status zinqTransportHook_CreateBeforeDestroyHook(
    zinqTransportHook *hook, zinqTransport transport, zinqTransportHook_Callback callback,
    void *closure) noexcept
{
    return createHook(hook, transport, callback, closure, BEFORE_DESTROY_HOOK);
}

extern "C" zinq_status zinqTransportHook_CreateAfterDestroyHook(
    zinqTransportHook *hook, zinqTransport transport, zinqTransportHook_Callback callback,
    void *closure) noexcept
{
    return createHook(hook, transport, callback, closure, AFTER_DESTROY_HOOK);
}

// A run that has already copied this hook may still call it after this returns, so the closure has
// to stay valid until that run is over.
extern "C" zinq_status zinqTransportHook_Destroy(zinqTransportHook hook) noexcept
{
    if (hook == nullptr) return ZINQ_INVALID_ARG;
    TransportRef t;
    // A transport that can no longer be found is not an error: there is no list to leave, and the
    // hook is still freed.
    if (t.get(hook->transport, ZINQ_OBJTYPE_TRANSPORT, true) == ZINQ_OK) {
        _zinqDpa *list = listOf(t.get(), hook->type);
        // Removal keeps the order in which the others were added.
        zinq_i32 i = *list != nullptr ? _zinqDpa_Find(*list, hook) : -1;
        // The index is -1 when there is no list or the hook is not in it, so the sign is tested
        // before the cast. The hook must leave the list before it is freed, or the next run would
        // copy from freed memory.
        if (i >= 0) _zinqDpa_RemoveIndexOrdered(*list, static_cast<zinq_u32>(i));
    }
    free(hook);
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransportHook_RunHooks(struct __zinqTransport *transport,
                                                  _zinqDpa hooks, zinqMsg *message) noexcept
{
    if (transport == nullptr) return ZINQ_INVALID_ARG;
    // The count is fixed here: a hook added by a callback during this run is first called on the
    // next one.
    zinq_u32 n = hooks != nullptr ? hooks->nU : 0;
    if (n == 0) return ZINQ_OK;
    HookCall stackCalls[kStackHooks];
    HookCall *calls = stackCalls;
    // 64 hooks still fit the stack copy; the 65th makes the whole list go to the heap.
    if (n > kStackHooks) {
        calls = static_cast<HookCall *>(malloc(n * sizeof(HookCall)));
        // Returns before the unlock, so the caller still holds its lock, and no hook has run.
        if (calls == nullptr) return ZINQ_NO_MEMORY;
    }
    // Must finish before the unlock below, since from then on other threads or the hooks
    // themselves may change the list and free its records.
    for (zinq_u32 i = 0; i < n; ++i) {
        auto *h = static_cast<__zinqTransportHook *>(hooks->a[i]);
        calls[i] = {h->cb, h->transport, h->arg};
    }
    _zinqObjectId_Unlock(transport);

    zinq_status s = ZINQ_OK;
    for (zinq_u32 i = 0; i < n && s == ZINQ_OK; ++i) {
        zinqMsg before = message != nullptr ? *message : nullptr;
        s = calls[i].cb(calls[i].transport, message, calls[i].arg);
        // Settles an exchange before the status is looked at, so it also holds for a hook that
        // fails. If A is passed in, the first hook puts B and the second puts C, then A and B are
        // released in turn and the caller finds C, protected. A hook may also leave null, which
        // later hooks then see.
        if (message != nullptr && *message != before) {
            if (before != nullptr) _zinqMsg_Release(before);
            if (*message != nullptr) _zinqMsg_DisableDestroy(*message);
        }
    }

    if (calls != stackCalls) free(calls);
    // Taken again after a failing hook too, so the caller unlocks in the same way whatever the
    // status.
    _zinqObjectId_Lock(transport);
    return s;
}
