// The routers' frame reader: the input is one frame as a neighbor's link hands it up; whatever
// it holds, the reader refuses it, drops it with a reason, or reads it within its caps. A data
// frame's routing fields are read as the forwarding path reads them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "libqz/base/buffer.h"
#include "libqz/msg/msg.h"
#include "qzd/router/forward.h"
#include "qzd/router/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1u << 20) return 0;
    qzrd::ProtocolMessage out;
    std::string why;
    const qzrd::FrameResult r = qzrd::decodeFrame(data, size, &out, &why);
    if (r != qzrd::FrameResult::Ok && why.empty()) __builtin_trap();
    if (out.links.links.size() > qzrd::kMaxRecordsPerMessage ||
        out.psrc.sources.size() > qzrd::kMaxRecordsPerMessage ||
        out.identity.names.size() > qzrd::kMaxNamesPerMessage)
        __builtin_trap();
    if (r == qzrd::FrameResult::Ok && out.kind == qzrd::Kind::Data) {
        _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(out.frame.size()));
        if (buffer == nullptr) return 0;
        memcpy(buffer->data, out.frame.data(), out.frame.size());
        zinqMsg m = nullptr;
        if (_zinqMsg_CreateFromBuffer(&m, buffer, 0) == ZINQ_OK) {
            qzrd::RoutingFields f;
            if (qzrd::readRoutingFields(m, &f) &&
                ((f.src && (f.src->empty() || f.src->size() > qzrd::kMaxNodeNameLength)) ||
                 (f.osrc && (f.osrc->empty() || f.osrc->size() > qzrd::kMaxNodeNameLength))))
                __builtin_trap();
            _zinqMsg_Release(m);
        }
        _zinqBuffer_Release(buffer);
    }
    return 0;
}
