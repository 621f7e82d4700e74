// Advisories: messages on the reserved subjects "_QZ.<class>.<source>.<name>" through which
// every part of the system reports events. Each carries the string fields "ADV_CLASS",
// "ADV_SOURCE", "ADV_NAME" and, when given, "ADV_DESC", in that order; further fields follow
// as each advisory defines them. Advisories made in a process reach only the listeners of the
// transport they are distributed on; they are never sent to a daemon.
#pragma once

#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// Sets the send subject and the advisory fields. 3 for a NULL message, class, source or name,
// a class with a '.', or class, source and name longer than 244 characters together; else the
// first error of setting the subject or adding a field.
zinq_status _zinqTransport_BuildAdvisory(zinqMsg message, const char *adv_class,
                                         const char *source, const char *name,
                                         const char *description) noexcept;

// The data-loss advisory of the point-to-point engine: "ERROR" "SYSTEM"
// "DATALOSS.INBOUND.PTP" for data from the peer (direction non-zero), else
// "DATALOSS.OUTBOUND.PTP", with "host" (the dotted address, given in host order) and, when
// not 0, "bytes_dropped".
zinq_status _zinqAdvisory_BuildDataLoss(zinqMsg message, zinq_u8 direction, zinq_u32 address,
                                        zinq_u32 bytesLost) noexcept;

ZINQ_EXTERN_C_END
