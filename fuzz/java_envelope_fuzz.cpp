// Images that Java hands to the older Java layer (java/envelope.cpp), without a VM: the input
// is taken as the data image of a message to send and as the envelope fields of one, as the
// natives take them after copying Java's array; the envelope then crosses back to Java.
#include <cstddef>
#include <cstdint>

#include "java/envelope.h"

namespace {

// The envelope fields of msg as Java would get them, released again.
void envelopeBack(zinqMsg msg)
{
    zinqMsg fields = nullptr;
    if (zinqMsg_Create(&fields) != ZINQ_OK) return;
    if (qzjni::envelopeFieldsOf(msg, fields) == ZINQ_OK) {
        const void *bytes = nullptr;
        zinqMsg_GetAsBytes(fields, &bytes);
    }
    zinqMsg_Destroy(fields);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1u << 20) return 0;
    // As data: only an image within the bytes is taken.
    zinqMsg sent = nullptr;
    if (qzjni::imageFits(data, size) && zinqMsg_CreateFromBytes(&sent, data) == ZINQ_OK) {
        zinqMsg_SetSendSubject(sent, "FUZZ.DATA");
        envelopeBack(sent);
        zinqMsg_Destroy(sent);
    }
    // As envelope fields of a message with subjects.
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return 0;
    zinqMsg_AddStringEx(msg, "k", "v", 0);
    zinqMsg_SetSendSubject(msg, "FUZZ.SEND");
    zinqMsg_SetReplySubject(msg, "FUZZ.REPLY");
    if (qzjni::mergeEnvelope(msg, data, size) == ZINQ_OK) envelopeBack(msg);
    zinqMsg_Destroy(msg);
    return 0;
}
