// A replier for request/reply benchmarks: every request gets the same prepared reply.
#pragma once

#include "zinq/zinq.h"

namespace zinqbench {

struct FixedReplier {
    zinqTransport transport = 0;
    zinqMsg reply = nullptr; // owned by whoever filled it in
};

// A listener callback; the closure is the FixedReplier.
inline void answerFixed(zinqEvent, zinqMsg request, void *closure)
{
    auto *r = static_cast<FixedReplier *>(closure);
    zinqTransport_SendReply(r->transport, r->reply, request);
}

} // namespace zinqbench
