// The secure programs' modules as the daemon core sees them: the TLS binder with the
// certificate holder and the client links' TLS, and the security store.
#pragma once

// The tables' records are the daemon core's (qzd/secure/seam.h).
struct qzdTlsOpsRec;
struct qzdSecurityOpsRec;
struct qzdNeighborTlsOpsRec;

extern const qzdTlsOpsRec gQzdSecureTlsOps;
extern const qzdSecurityOpsRec gQzdSecureSecurityOps;
// TLS of the links between secure routing daemons (qzsrd).
extern const qzdNeighborTlsOpsRec gQzdNeighborTlsOps;
