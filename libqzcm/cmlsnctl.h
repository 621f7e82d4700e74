// The listener side's handler of what publishers send to a certified transport's control inbox:
// invitations, acceptance, cancellation and non-recognition of registrations, requests for
// acknowledgements, certified data sent point to point, notices of data pending, of data no
// longer available and of subjects unknown. Entered through _zinqcm_CLCommCB (cmlsn.h) with
// the certified transport locked.
#pragma once

#include "libqzcm/cmlsnpub.h"

// Pending records one publisher's data-pending notices may make for subjects nobody listens to.
constexpr zinq_u32 ZINQCM_PENDING_PER_PUBLISHER = 32;

ZINQ_EXTERN_C_BEGIN

// DELIVERY.UNAVAILABLE for low..high of a publisher record's subject.
void _zinqcm_GenDeliveryUnavailAdv(_zinqcmPub pub, const char *subject, zinq_u64 low,
                                   zinq_u64 high) noexcept;

ZINQ_EXTERN_C_END
