// Routed inboxes as they come from a network or a neighbor: whatever the subject holds, the
// reader either refuses it or gives a destination and a reply, and an unwrapped reply is a
// valid one or nothing; reply subjects rewritten on entering a network stay well formed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qzd/router/forward.h"
#include "qzd/router/inbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    const std::string subject(reinterpret_cast<const char *>(data), size);
    std::string destination, reply;
    if (qzrd::parseRoutedInbox(subject, &destination, &reply) &&
        (destination.empty() || destination.size() >= subject.size()))
        __builtin_trap();
    const std::string rewritten = qzrd::rewriteReply("0A000001", "LAN", subject);
    if (!rewritten.empty() && rewritten != subject && rewritten.rfind("_INBOX.0A000001.", 0) != 0 &&
        !qzrd::validReply(rewritten))
        __builtin_trap();
    const std::string wrapped = qzrd::wrapReply("0A000001", "LAN", subject);
    if (wrapped.size() > 255 && wrapped != subject) __builtin_trap();
    // Entering a network: a rewritten reply is a routed inbox within the subject limit, or the
    // requester's valid reply; an unwrapped subject is a valid reply or the subject unchanged.
    const std::string entered = qzrd::rewriteReplySubject(subject, "LAN", "NA", "0A000001",
                                                          [](const std::string &) { return std::string(); });
    if (!entered.empty() && entered.rfind("_INBOX.0A000001.ROUTED.", 0) != 0 && !qzrd::validReply(entered))
        __builtin_trap();
    if (!entered.empty() && entered.rfind("_INBOX.0A000001.ROUTED.1.NA.", 0) == 0 && entered.size() > 255)
        __builtin_trap();
    bool routed = false;
    const std::string unwrapped = qzrd::unwrapRoutedInbox(subject, "LAN", &routed);
    if (routed ? !qzrd::validReply(unwrapped) : unwrapped != subject) __builtin_trap();
    return 0;
}
