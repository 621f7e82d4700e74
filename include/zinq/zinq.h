/* The zinq client library: one header for the whole public C API. */
#ifndef ZINQ_ZINQ_H
#define ZINQ_ZINQ_H

#include "zinq/types.h"
#include "zinq/status.h"
#include "zinq/msg.h"

#endif /* ZINQ_ZINQ_H */
