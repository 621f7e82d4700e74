// What reaches a certified transport created with a relay agent from outside: the input is one
// received image, switched to its data view as delivery does, then handled as the transport
// handles what arrives: as an announcement (of the agent, of a peer, or of the agent speaking
// for this transport with "ranam"; heard on "_QZCM.ACTIVE." or at the control inbox, as the
// image's send subject says), as a goodbye, as a message without certification forwarded by
// the agent, and as a control message of the sender's and the listener's sides (the agent's
// confirmations on "_QZCM.QZCMRA.STATE" complete connections). The transport lives over the
// intra-process transport of a library opened once; nothing reaches a socket.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqzcm/cmlsnctl.h"
#include "libqzcm/cmlsndeliver.h"
#include "libqzcm/cmrelay.h"
#include "libqzcm/cmsendreg.h"
#include "fuzz/cmrecord.h"
#include "zinq/cm.h"
#include "zinq/zinq.h"

namespace {

zinqcmTransport gCm = 0;
zinqQueue gQueue = 0;

void ignore(zinqcmEvent, zinqMsg, void *)
{
}

_zinqcmTransport record()
{
    return fuzzCmRecord(gCm);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (zinq_Open() != ZINQ_OK) return 0;
    if (zinqcmTransport_Create(&gCm, ZINQ_ID_PROCESS_TRANSPORT, "FUZZ.SELF", ZINQ_FALSE, nullptr,
                               ZINQ_FALSE, "FUZZ.RA") != ZINQ_OK)
        return 0;
    // A listener named in advance of "FUZZ.S", where a message waits for it and the agent.
    zinqcmTransport_AddListener(gCm, "FUZZ.PEER", "FUZZ.S");
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return 0;
    zinqMsg_SetSendSubject(m, "FUZZ.S");
    zinqcmTransport_Send(gCm, m);
    zinqMsg_Destroy(m);
    if (zinqQueue_Create(&gQueue) == ZINQ_OK) {
        zinqcmEvent listener = 0;
        zinqcmEvent_CreateListener(&listener, gQueue, ignore, gCm, "FUZZ.>", nullptr);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1u << 20 || gCm == 0) return 0;
    _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(size));
    if (buffer == nullptr) return 0;
    memcpy(buffer->data, data, size);
    zinqMsg m = nullptr;
    _zinqcmTransport cm = record();
    if (cm != nullptr && _zinqMsg_CreateFromBuffer(&m, buffer, 0) == ZINQ_OK) {
        if (_zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK) {
            _zinqcm_HandleAnnounce(cm, m);
            _zinqcmPeer_GoodbyeCB(0, m, cm);
            // The control inbox's own listener: classifies and hands on under the lock.
            _zinqcm_Callback(0, m, cm);
            while (gQueue != 0 && zinqQueue_TimedDispatch(gQueue, 0) == ZINQ_OK) {
            }
        }
        _zinqMsg_Release(m);
    }
    _zinqBuffer_Release(buffer);
    return 0;
}
