// Salted hashes of the administration pages' credentials. A browser's credential (the text it
// sends after "Basic " in its authorization header) decodes to a name and a password, so what a
// program keeps of it is a salted SHA-512 crypt hash ("$6$..."), and a credential is checked by
// hashing it with the stored hash's salt. Used by the daemons' user table and by qzcache; it
// depends on nothing of the daemon.
//
// Locks: none; every call has its own work area.
#pragma once

#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// *hash: a new salted hash of credential (free()); written only on success. ZINQ_NO_MEMORY, or
// ZINQ_OS_ERROR when the system refuses to make a salt.
zinq_status _qzdCredential_Hash(const char *credential, char **hash) noexcept;
// Whether credential hashes to `stored` with the salt `stored` carries. A stored text that is no
// valid crypt setting never matches, nor does a missing credential.
zinq_bool _qzdCredential_Matches(const char *credential, const char *stored) noexcept;
// A stored credential is a hash when it is one of crypt's settings; a credential in the clear
// (Base64 text) never holds a '$'.
zinq_bool _qzdCredential_IsHash(const char *stored) noexcept;

ZINQ_EXTERN_C_END
