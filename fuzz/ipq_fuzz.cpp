// The link frame reader: the input is the bytes of one read of the inter-process queue, cut
// into frames as the read path cuts them; every message found is then read as a receiver would.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/msgwalk.h"
#include "libqz/base/dpa.h"
#include "libqz/link/ipq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1u << 20) return 0;
    // The read buffer is sometimes much larger than what it holds: the frames then view a copy.
    const zinq_u32 room = static_cast<zinq_u32>(size & 1 ? size * 4 : size);
    _zinqBuffer buffer = _zinqBuffer_Create(room);
    _zinqDpa messages = _zinqDpa_Create(8);
    if (buffer != nullptr && messages != nullptr) {
        memcpy(buffer->data, data, size);
        _zinqIPQFrames frames;
        _zinqIPQ_ReadFrames(buffer, static_cast<zinq_u32>(size), ZINQ_IPQ_MAX_MESSAGE_SIZE,
                            messages, &frames);
        if (frames.pos > size || frames.messages != messages->nU) __builtin_trap();
        // Undecoded, the same frames; the daemon's reading of a plain send's frame (the subject
        // of the one before given as known) reads what the message's reading reads.
        _zinqIPQFrames undecoded;
        _zinqIPQ_ReadFrames(buffer, static_cast<zinq_u32>(size), ZINQ_IPQ_MAX_MESSAGE_SIZE,
                            nullptr, &undecoded);
        if (undecoded.pos != frames.pos || undecoded.messages != frames.messages ||
            undecoded.bytes != frames.bytes || undecoded.stop != frames.stop)
            __builtin_trap();
        if (undecoded.source != nullptr && undecoded.source != buffer)
            _zinqBuffer_Release(undecoded.source);
        const zinq_u8 *known = nullptr;
        for (zinq_u32 i = 0; i < messages->nU; ++i) {
            auto m = static_cast<zinqMsg>(messages->a[i]);
            const zinq_u8 *image = m->wire->data + m->wire_off;
            _zinqMsgRoutingRec plain, read;
            zinq_bool same = ZINQ_FALSE;
            if (_zinqMsg_ReadPlainImage(image, m->mem_used, known, &plain, &same)) {
                if (_zinqMsg_ReadRouting(m, &read) != ZINQ_OK || read.subj_off != plain.subj_off ||
                    read.type_off != plain.type_off || read.reply_off != 0)
                    __builtin_trap();
                known = image + plain.subj_off;
            }
            zinqfuzz::readReceived(m->wire, m->wire_off);
            _zinqMsg_Release(m);
        }
    }
    if (messages != nullptr) _zinqDpa_Destroy(messages);
    if (buffer != nullptr) _zinqBuffer_Release(buffer);
    return 0;
}
