// Internal operations of the secure-daemon client API (include/zinq/securedaemon.h).
#pragma once

#include "libqzsd/ssl.h"

ZINQ_EXTERN_C_BEGIN

// The client side of the daemon-client flavour: the client method, the peer's certificate
// through the verify callback, passwords allowed and the token held back for the check.
zinqSSL_status __zinqSSL_d2cOnce_client(void) noexcept;
zinqSSL_status _zinqSSL_RegisterD2C_client(const void *data, zinq_u32 size, const char *password,
                                           _zinqSSL_IDType kind, zinq_u32 dhSize) noexcept;
// True when the daemon of that parameter may be used over the socket: its entry (or the
// any-daemon entry) accepts any certificate or equals the one the peer presented.
zinq_bool _zinqSecureDaemon_checkCert(const char *daemon, _zinqTcpSocket socket) noexcept;
// The link validate callback: 0 for a name without "ssl:"; ZINQ_NOT_PERMITTED for a refused
// daemon; otherwise sends the held-back token and answers 0.
zinq_status __zinqSecureDaemon_Validate(_zinqTcpSocket socket, const char *daemon) noexcept;

ZINQ_EXTERN_C_END
