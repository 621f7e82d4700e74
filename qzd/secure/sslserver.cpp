// The daemon's three TLS server flavours on top of the TLS plug-in.
#include "qzd/secure/sslserver.h"

#include <openssl/ssl.h>

namespace {

// HTTPS: forward-secret AEAD suites first; nothing weak.
constexpr char kWebCipherList[] =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:"
    "kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
    "DHE-DSS-AES128-SHA256:DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:"
    "AES256-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!3DES:!MD5:!PSK";
// Between routing daemons: the suites the client side of a client link offers (TLS 1.2; 1.3
// uses the library's own suites), without RC4, DES, triple DES and MD5.
constexpr char kRouterCipherList[] =
    "DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:AES256-SHA:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA:"
    "AES128-SHA:!aNULL:!eNULL:!EXPORT:!DES:!3DES:!RC4:!MD5";
// The daemon's side of client links.
constexpr char kClientServerCipherList[] =
    "DHE-DSS-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "DHE-DSS-AES128-SHA:DHE-RSA-AES128-SHA";

zinqSSL_status webOnce() noexcept
{
    const zinqSSL_status s =
        __zinqSSL_RegisterOnce(ZINQTCPSOCKET_SSL_WEB, TLS_server_method(), kWebCipherList, 0);
    if (s == ZINQSSL_OK) SSL_CTX_set_options(__zinqSSL_Flavor(ZINQTCPSOCKET_SSL_WEB)->ctx, SSL_OP_ALL);
    return s;
}

zinqSSL_status routerOnce() noexcept
{
    return __zinqSSL_RegisterOnce(ZINQTCPSOCKET_SSL_D2D, TLS_method(), kRouterCipherList, 1);
}

// A client certificate is asked for, not required; a client without one sends the token.
zinqSSL_status clientServerOnce() noexcept
{
    const zinqSSL_status s = __zinqSSL_RegisterOnce(ZINQTCPSOCKET_SSL_D2C, TLS_server_method(),
                                                    kClientServerCipherList, 1);
    __zinqSSL_Flavor(ZINQTCPSOCKET_SSL_D2C)->allow_passwd = ZINQ_TRUE;
    return s;
}

} // namespace

extern "C" zinqSSL_status _zinqSSL_RegisterWeb(const void *data, zinq_u32 size,
                                               const char *passphrase) noexcept
{
    return __zinqSSL_Register(ZINQTCPSOCKET_SSL_WEB, webOnce, data, size, passphrase,
                              ZINQSSL_ID_CERT, 768);
}

extern "C" zinqSSL_status _zinqSSL_RegisterD2D(const void *data, zinq_u32 size,
                                               const char *passphrase, zinq_u32 dhSize) noexcept
{
    return __zinqSSL_Register(ZINQTCPSOCKET_SSL_D2D, routerOnce, data, size, passphrase,
                              ZINQSSL_ID_CERT, dhSize);
}

extern "C" zinqSSL_status _zinqSSL_RegisterD2C_server(const void *data, zinq_u32 size,
                                                      const char *passphrase,
                                                      zinq_u32 dhSize) noexcept
{
    return __zinqSSL_Register(ZINQTCPSOCKET_SSL_D2C, clientServerOnce, data, size, passphrase,
                              ZINQSSL_ID_CERT, dhSize);
}
