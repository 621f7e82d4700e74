// The user-name/password token a secure client sends after the TLS handshake: one length byte,
// then the body "user NUL password NUL" of that many bytes.
#pragma once

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// Splits a received body of `size` bytes into the user name and the password (pointers into
// the body). False, both NULL, for a malformed body: shorter than two bytes, an empty user
// name, no NUL after the user name before the last byte, or a last byte that is not NUL.
zinq_bool _zinqSSL_SplitTokenBody(const zinq_u8 *body, zinq_u32 size, const char **user,
                                  const char **password) noexcept;

ZINQ_EXTERN_C_END
