// Certified requests and replies: a request waits on a temporary certified inbox; the reply to
// one is kept until its requester confirms it.
#include "libqzcm/cmrequest.h"

#include <cstring>

#include "libqz/base/clock.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/trace.h"
#include "libqzcm/cmlsn.h"
#include "libqzcm/cmsend.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// Seconds between the looks of a waiting certified request at its transport.
constexpr double ZINQCM_REQUEST_CHECK = 0.5;

} // namespace

// The closure is the address of the waiting call's local answer pointer, so the listener must be
// gone before that call returns. Only the first reply is kept; later ones find the slot filled and
// are ignored. The message is detached from the library where possible and copied otherwise, so
// that it outlives the callback.
extern "C" void _zinqcm_requestCallback(zinqcmEvent, zinqMsg msg, void *closure) noexcept
{
    auto slot = static_cast<zinqMsg *>(closure);
    if (*slot != nullptr) return;
    if (zinqMsg_Detach(msg) == ZINQ_OK)
        *slot = msg;
    else
        (void)zinqMsg_CreateCopy(msg, slot);
}

namespace {

// The flag lives in the message's envelope, so the message is converted, changed and converted
// back. Removing a flag that is not there counts as success, which lets _SendRequest clean up even
// when it failed before setting it.
zinq_status setTemporaryInbox(zinqMsg msg, bool on)
{
    if (zinq_status s = _zinqMsg_ConvertDataToEnvelope(msg); s != ZINQ_OK) return s;
    zinq_status s = on ? zinqMsg_UpdateU32Ex(msg, "tmpinbox", 1, 0)
                       : zinqMsg_RemoveFieldEx(msg, "tmpinbox", 0);
    if (s == ZINQ_NOT_FOUND && !on) s = ZINQ_OK;
    // The conversion back runs even if the change failed, so the caller's data is restored. The
    // first error is the one returned: this status is used only when the change itself succeeded.
    if (zinq_status b = _zinqMsg_ConvertEnvelopeToData(msg); s == ZINQ_OK) s = b;
    return s;
}

double monotonicNow()
{
    double now = 0;
    _zinq_GetMonotonicTimeAsDouble(&now);
    return now;
}

} // namespace

// Blocks the calling thread while it dispatches a private queue. A negative timeout waits without
// limit; with 0 the request is still sent, but the loop ends before any dispatch, with
// ZINQ_TIMEOUT. The message keeps the temporary inbox as its reply subject after the call.
extern "C" zinq_status zinqcmTransport_SendRequest(zinqcmTransport cmTransport, zinqMsg message,
                                                   zinqMsg *reply, zinq_f64 timeout) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_SendRequest(%u, %p, %p, %f)", cmTransport,
               static_cast<void *>(message), static_cast<void *>(reply), timeout);
    if (message == nullptr) return ZINQ_INVALID_MSG;
    if (reply == nullptr) return ZINQ_INVALID_ARG;
    zinqTransport transport = 0;
    // Resolving the id first rejects a bad one before anything is created that would need cleaning
    // up.
    if (zinq_status s = zinqcmTransport_GetTransport(cmTransport, &transport); s != ZINQ_OK)
        return s;
    zinqQueue queue = 0;
    if (zinq_status s = zinqQueue_Create(&queue); s != ZINQ_OK) return s;
    char inbox[64];
    zinqMsg answer = nullptr;
    zinqcmEvent listener = 0;
    zinq_status s = zinqTransport_CreateInbox(transport, inbox, sizeof inbox);
    // The listener must exist before the request goes out, or a quick reply would find nobody on
    // the inbox. From here each step runs only if the previous ones succeeded, and the cleanup
    // below is shared by every outcome.
    if (s == ZINQ_OK)
        s = zinqcmEvent_CreateListener(&listener, queue, _zinqcm_requestCallback, cmTransport,
                                       inbox, &answer);
    if (s == ZINQ_OK) _zinqcm_AskForKeptMessages(listener);
    if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(message, inbox);
    if (s == ZINQ_OK) s = setTemporaryInbox(message, true);
    if (s == ZINQ_OK) s = zinqcmTransport_Send(cmTransport, message);
    if (s == ZINQ_OK) {
        // One deadline for the whole wait; a dispatch that fails otherwise ends it. Nothing
        // reaches the private queue when the certified transport is destroyed (its listener
        // goes silently), so the wait looks at the transport every ZINQCM_REQUEST_CHECK
        // seconds and ends with its status.
        const bool forever = timeout < 0;
        const double deadline = monotonicNow() + (forever ? 0 : timeout);
        s = ZINQ_TIMEOUT;
        while (answer == nullptr) {
            // Each dispatch waits for at most one check interval. A timeout of 1.2 seconds gives
            // waits of about 0.5, 0.5 and 0.2 when nothing arrives.
            const double left = forever ? ZINQCM_REQUEST_CHECK : deadline - monotonicNow();
            if (left <= 0) break;
            const zinq_status d =
                zinqQueue_TimedDispatch(queue, left < ZINQCM_REQUEST_CHECK ? left
                                                                           : ZINQCM_REQUEST_CHECK);
            // A timed-out slice is normal and only leads to the next look; any other failure ends
            // the wait with its own status.
            if (d != ZINQ_OK && d != ZINQ_TIMEOUT) {
                s = d;
                break;
            }
            zinqTransport still = 0;
            if (zinq_status t = zinqcmTransport_GetTransport(cmTransport, &still); t != ZINQ_OK) {
                s = t;
                break;
            }
        }
        // A reply that has arrived wins over whatever ended the loop, even if the same pass found
        // the transport gone.
        if (answer != nullptr) s = ZINQ_OK;
    }
    // The listener goes before its queue and before this frame's answer pointer, both of which it
    // uses.
    if (listener != 0) zinqcmEvent_DestroyEx(listener, ZINQ_TRUE, nullptr);
    zinqQueue_DestroyEx(queue, nullptr, nullptr);
    (void)setTemporaryInbox(message, false);
    // *reply is written only on success, and the caller then owns the message. On failure it is
    // left untouched.
    if (s == ZINQ_OK)
        *reply = answer;
    else if (answer != nullptr)
        zinqMsg_Destroy(answer);
    return s;
}

extern "C" zinq_status zinqcmTransport_SendReply(zinqcmTransport cmTransport, zinqMsg reply,
                                                 zinqMsg request) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_SendReply(%u, %p, %p)", cmTransport,
               static_cast<void *>(reply), static_cast<void *>(request));
    // Both messages are needed: the request supplies the destination and the requester's name, the
    // reply is what is sent.
    if (reply == nullptr || request == nullptr) return ZINQ_INVALID_MSG;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK)
        return ZINQ_INVALID_TRANSPORT;
    const char *to = nullptr;
    if (zinq_status s = zinqMsg_GetReplySubject(request, &to); s != ZINQ_OK) return s;
    if (to == nullptr) return ZINQ_NOT_FOUND;
    // The subject is copied out of the request, because the request is converted to an envelope
    // and back below while the subject is still needed.
    char target[ZINQCM_SUBJECT_BUFFER + 1];
    _zinq_snprintf(target, sizeof target, "%s", to);
    if (zinq_status s = zinqMsg_SetSendSubject(reply, target); s != ZINQ_OK) return s;
    // A requester waiting on a temporary certified inbox is registered at once, so the reply is
    // kept until it confirms.
    char requester[ZINQCM_NAME_LIMIT] = "";
    // The requester's name is taken only if it fits with its terminator and "tmpinbox" is exactly
    // 1. In every other case requester stays empty, no listener is registered in advance, and the
    // reply is sent all the same.
    zinq_u32 temporary = 0;
    if (_zinqMsg_ConvertDataToEnvelope(request) == ZINQ_OK) {
        const char *name = nullptr;
        if (_zinqcm_ReadString(request, "cmnam", &name) == ZINQ_OK &&
            strlen(name) < sizeof requester &&
            _zinqcm_ReadU32(request, "tmpinbox", &temporary) == ZINQ_OK && temporary == 1)
            memcpy(requester, name, strlen(name) + 1);
        _zinqMsg_ConvertEnvelopeToData(request);
    }
    if (requester[0] != '\0' &&
        zinqcmTransport_AddListener(cmTransport, requester, target) == ZINQ_OK) {
        // The name is noted on the send subject just registered, marking it as serving a temporary
        // inbox. A name already there is kept, so a second reply to the same inbox does not
        // replace it.
        if (_zinqcmSendSubject ss = _zinqcm_FindSendSubject(cm.get(), target);
            ss != nullptr && ss->tmpRequester == nullptr)
            ss->tmpRequester = strdup(requester);
    }
    return zinqcmTransport_Send(cmTransport, reply);
}
