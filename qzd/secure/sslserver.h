// The daemon's TLS server flavours: HTTPS (web, plug-in type 1), the links between routing
// daemons (type 2, either role) and the server side of client links (type 3). Each registers
// the daemon's certificate with its key for its flavour; the first registration sets the
// flavour up.
#pragma once

#include "libqzsd/ssl.h"

ZINQ_EXTERN_C_BEGIN

zinqSSL_status _zinqSSL_RegisterWeb(const void *data, zinq_u32 size,
                                    const char *passphrase) noexcept;
zinqSSL_status _zinqSSL_RegisterD2D(const void *data, zinq_u32 size, const char *passphrase,
                                    zinq_u32 dhSize) noexcept;
zinqSSL_status _zinqSSL_RegisterD2C_server(const void *data, zinq_u32 size,
                                           const char *passphrase, zinq_u32 dhSize) noexcept;

ZINQ_EXTERN_C_END
