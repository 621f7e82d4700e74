// The routers' frame reader: the input is one frame as a neighbor's link hands it up; whatever
// it holds, the reader refuses it, drops it with a reason, or reads it within its caps.
#include <cstddef>
#include <cstdint>
#include <string>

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
    return 0;
}
