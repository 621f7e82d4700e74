// The listener side as far as the transport and the peers reach it. Certified listeners, their
// publisher records and the handling of INV, RAC, CAN, RUN, RAK, DAP, DUN and SUN come with
// the listener records; until then such control messages find nobody to act on them.
#include "libqzcm/cmlsn.h"

#include <cstring>

#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "zinq/transport.h"

extern "C" void _zinqcm_CLCommCB(_zinqcmTransport, const char *, _zinqcmMsgType, zinqMsg) noexcept
{
}

extern "C" void _zinqcm_DispatchReliable(_zinqcmTransport, zinqMsg msg) noexcept
{
    char subject[ZINQCM_SUBJECT_BUFFER];
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return;
    const zinq_status s = _zinqcm_ReadSubject(msg, "cmssub", subject, sizeof subject);
    if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK || s != ZINQ_OK) return;
    if (strlen(subject) + 16 > ZINQCM_SUBJECT_BUFFER) return;
    char reliable[ZINQCM_SUBJECT_BUFFER + 1];
    _zinq_snprintf(reliable, sizeof reliable, "_QZCM.RELIABLE.%s", subject);
    if (zinqMsg_SetSendSubject(msg, reliable) != ZINQ_OK) return;
    _zinqMsg_ClearEnvelopeCheck(msg);
    (void)zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, msg);
}

extern "C" void _zinqcm_CLHandlePeerMoved(_zinqcmPeer) noexcept
{
}

extern "C" void _zinqcm_CLHandlePeerAnnounce(_zinqcmPeer, zinq_u32) noexcept
{
}

extern "C" _zinqDpa _zinqcmGreenRoom_CollectMessages(struct __zinqcmPub *) noexcept
{
    // No publisher record holds messages back yet.
    return nullptr;
}
