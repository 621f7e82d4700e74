// Advisories. See libqz/runtime/advisory.h.
#include "libqz/runtime/advisory.h"

#include <cstdio>
#include <cstring>

#include "libqz/base/parse.h"
#include "libqz/runtime/transports.h"
#include "libqz/msg/trace.h"
#include "zinq/transport.h"
#include "libqz/msg/msg.h"

namespace {

// Class, source and name together, so that "_QZ" and the dots keep the subject in 255 bytes.
constexpr size_t kMaxAdvisoryNames = 244;

// One table row: `name` becomes the third part of the subject and ADV_NAME, `description` becomes
// ADV_DESC.
struct DataLossText {
    const char *name;
    const char *description;
};
// By direction: 0 outbound, 1 inbound.
constexpr DataLossText kDataLoss[] = {
    {"DATALOSS.OUTBOUND.PTP", "dataloss: remote daemon did not acknowledge our transmission"},
    {"DATALOSS.INBOUND.PTP",
     "dataloss: remote daemon did not satisfy our retransmission requests"},
};

} // namespace

// Never destroys the message. After a failure past the argument checks it may already have its
// subject and some of the fields, and it still belongs to the caller.
extern "C" zinq_status _zinqTransport_BuildAdvisory(zinqMsg message, const char *adv_class,
                                                    const char *source, const char *name,
                                                    const char *description) noexcept
{
    // Source and name may hold dots, as "QUEUE.LIMIT_EXCEEDED" does; only the class must be a
    // single subject element. A NULL description is allowed and leaves out ADV_DESC.
    if (message == nullptr || adv_class == nullptr || source == nullptr || name == nullptr ||
        strchr(adv_class, '.') != nullptr)
        return ZINQ_INVALID_ARG;
    // "_QZ" and three dots add 6 characters, so 244 give a subject of 250, or 251 bytes with the
    // terminator: the snprintf below cannot cut it.
    if (strlen(adv_class) + strlen(source) + strlen(name) > kMaxAdvisoryNames)
        return ZINQ_INVALID_ARG;
    char subject[256];
    snprintf(subject, sizeof subject, "_QZ.%s.%s.%s", adv_class, source, name);
    zinq_status s = zinqMsg_SetSendSubject(message, subject);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(message, "ADV_CLASS", adv_class, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(message, "ADV_SOURCE", source, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(message, "ADV_NAME", name, 0);
    if (s == ZINQ_OK && description != nullptr)
        s = zinqMsg_AddStringEx(message, "ADV_DESC", description, 0);
    return s;
}

extern "C" zinq_status _zinqAdvisory_BuildDataLoss(zinqMsg message, zinq_u8 direction,
                                                   zinq_u32 address, zinq_u32 bytesLost) noexcept
{
    // Every non-zero direction selects entry 1, so a value such as 2 cannot index past the table.
    const DataLossText &text = kDataLoss[direction != 0 ? 1 : 0];
    zinq_status s = _zinqTransport_BuildAdvisory(message, "ERROR", "SYSTEM", text.name,
                                                 text.description);
    // Holds the longest dotted address, 15 characters, and its terminator.
    char host[16];
    if (s == ZINQ_OK && _zinqConvert_IPADDR32ToDotStrBuf(address, host, sizeof host) == 0)
        s = ZINQ_INVALID_ARG;
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(message, "host", host, 0);
    // A zero count adds no field, so a listener must accept the advisory without "bytes_dropped".
    if (s == ZINQ_OK && bytesLost != 0)
        s = zinqMsg_AddU32Ex(message, "bytes_dropped", bytesLost, 0);
    return s;
}

extern "C" zinq_status zinqTransport_SendAdvisory(zinqTransport transport, const char *adv_class,
                                                  const char *source, const char *name,
                                                  const char *description) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_SendAdvisory(%u, \"%s\", \"%s\", \"%s\", \"%s\")",
               transport, zinq::traceText(adv_class), zinq::traceText(source),
               zinq::traceText(name), zinq::traceText(description));
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    // This call also rejects a NULL name, which the strcmp below relies on.
    if (zinq_status s = _zinqTransport_BuildAdvisory(msg, adv_class, source, name, description);
        s != ZINQ_OK) {
        // The message has not been handed to the transport yet, so it is destroyed here.
        zinqMsg_Destroy(msg);
        return s;
    }
    // The queue limit policy never discards its own advisory.
    if (strcmp(name, "QUEUE.LIMIT_EXCEEDED") == 0) _zinqMsg_SetLimitExceeded(msg);
    return zinq::transportDistribute(transport, msg);
}
