/* Links to a secure daemon: a daemon parameter that begins with "ssl:" (ssl:hostA:7500) makes
   the transport's link a TLS connection. Before creating such a transport the application says
   who it is (a user name with password, or a certificate with its private key) and which daemon
   certificate it trusts. The settings are process-wide and apply to links made afterwards. */
#ifndef ZINQ_SECUREDAEMON_H
#define ZINQ_SECUREDAEMON_H

#include <stddef.h>

#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* The identity of a user name and password (NULL password: empty). ZINQ_INVALID_ARG for a NULL
   or empty user name, or when both together exceed 252 characters. */
ZINQ_API zinq_status zinqSecureDaemon_SetUserNameWithPassword(const char *userName,
                                                              const char *password) ZINQ_NOEXCEPT;
/* The identity of a certificate with its private key: PEM text (certificate, key, then the
   chain to present), the key optionally under the pass phrase. */
ZINQ_API zinq_status zinqSecureDaemon_SetUserCertWithKey(const char *certificateWithKey,
                                                         const char *passphrase) ZINQ_NOEXCEPT;
/* The same from bytes: PEM text or DER PKCS#12; size 0 means a NUL-terminated text.
   ZINQ_INVALID_FILE when the data cannot be read (wrong pass phrase included),
   ZINQ_ARG_CONFLICT when the key is not the certificate's, ZINQ_INVALID_ARG for a certificate
   that cannot serve (too weak a key), ZINQ_NOT_PERMITTED for such a key. */
ZINQ_API zinq_status zinqSecureDaemon_SetUserCertWithKeyBin(const void *data, size_t size,
                                                            const char *passphrase) ZINQ_NOEXCEPT;
/* The certificate (PEM) the daemon named exactly so (with "ssl:") must present; with a NULL
   name, the one for every daemon without an entry of its own. A NULL certificate accepts any.
   A daemon with neither entry is refused. The certificate is compared before the password
   leaves the process. */
ZINQ_API zinq_status zinqSecureDaemon_SetDaemonCert(const char *daemonName,
                                                    const char *certificate) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_SECUREDAEMON_H */
