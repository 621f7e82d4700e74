// What another process sends to a certified transport: the input is one received image,
// switched to its data view as delivery does, then classified as the control inbox does,
// read as an announcement and handed to announce handling of a certified transport that
// knows one peer, to the reliable path, to the sender's and the listener's control handlers
// (the transport sends on "FUZZ.S" to a registered listener and listens on "FUZZ.>"), and as
// data to the certified listener. The certified transport lives over the intra-process
// transport of a library opened once; nothing reaches a socket.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqzcm/cmlsnctl.h"
#include "libqzcm/cmlsndeliver.h"
#include "libqzcm/cmsendreg.h"
#include "libqzcm/cmpeer.h"
#include "fuzz/cmrecord.h"
#include "zinq/cm.h"
#include "zinq/zinq.h"

namespace {

zinqcmTransport gCm = 0;
zinqQueue gQueue = 0;
zinqcmEvent gListener = 0;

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
                               ZINQ_FALSE, nullptr) != ZINQ_OK)
        return 0;
    // A known peer: announcements of this name change its address; it is a listener of
    // "FUZZ.S", where three messages wait for it.
    zinqcmTransport_AddListener(gCm, "FUZZ.PEER", "FUZZ.S");
    for (int i = 0; i < 3; ++i) {
        zinqMsg m = nullptr;
        if (zinqMsg_Create(&m) != ZINQ_OK) return 0;
        zinqMsg_SetSendSubject(m, "FUZZ.S");
        zinqcmTransport_Send(gCm, m);
        zinqMsg_Destroy(m);
    }
    if (zinqQueue_Create(&gQueue) == ZINQ_OK)
        zinqcmEvent_CreateListener(&gListener, gQueue, ignore, gCm, "FUZZ.>", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1u << 20 || gCm == 0) return 0;
    _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(size));
    if (buffer == nullptr) return 0;
    memcpy(buffer->data, data, size);
    zinqMsg m = nullptr;
    if (_zinqMsg_CreateFromBuffer(&m, buffer, 0) == ZINQ_OK) {
        if (_zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK) {
            _zinqcmTransport cm = record();
            _zinqcmMsgType type = pmtUnknown;
            const _zinqcmMsgClass kind = _zinqcm_Classify(m, &type);
            if (_zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK && cm != nullptr) {
                _zinqcmAnnounceRec a;
                (void)_zinqcm_ReadAnnounce(m, &a);
                _zinqcm_HandleAnnounce(cm, m);
                if (kind == ZINQCM_CLASS_RELIABLE) _zinqcm_DispatchReliable(cm, m);
                const char *reply = nullptr;
                zinqMsg_GetReplySubject(m, &reply);
                if (kind == ZINQCM_CLASS_CONTROL && _zinqcm_Classify(m, &type) ==
                                                        ZINQCM_CLASS_CONTROL) {
                    _zinqObjectId_Lock(cm);
                    if (type != pmtAnnounce && type < ZINQCM_FIRST_LISTENER_TYPE)
                        _zinqcm_CPCommCB(cm, reply, type, m);
                    else if (type != pmtAnnounce)
                        _zinqcm_CLCommCB(cm, reply, type, m);
                    _zinqObjectId_Unlock(cm);
                }
                // As data reaching the certified listener; what it re-published inside the
                // process is delivered too.
                void *sub = nullptr;
                if (gListener != 0 && _zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK &&
                    _zinqObjectId_GetEx(gListener, ZINQCM_OBJTYPE_EVENT, &sub, ZINQ_FALSE,
                                        ZINQ_FALSE) == ZINQ_OK) {
                    _zinqcm_CertifiedDelivery(0, m, sub);
                    _zinqObjectId_ReleaseEx(sub, ZINQ_FALSE);
                }
                while (gQueue != 0 && zinqQueue_TimedDispatch(gQueue, 0) == ZINQ_OK) {
                }
            }
        }
        _zinqMsg_Release(m);
    }
    _zinqBuffer_Release(buffer);
    return 0;
}
