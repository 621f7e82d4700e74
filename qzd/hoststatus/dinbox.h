// The daemon inbox, "_INBOX.<interface hex>.DAEMON": the status request, and the sessions,
// subscriptions and known hosts of the service, answered point-to-point to the reply subject.
// Requests are read by qzd/hoststatus/daemonmsg.h; one that cannot be read gets no answer.
#pragma once

#include "zinq/msg.h"
#include "zinq/types.h"

struct qzdServiceRec;

ZINQ_EXTERN_C_BEGIN

// Local distribution hands over a message on a daemon inbox subject (data view). No lock held.
void _qzdService_HandleDaemonRequest(struct qzdServiceRec *service, zinqMsg message) noexcept;

ZINQ_EXTERN_C_END
