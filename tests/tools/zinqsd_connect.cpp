// A secure-daemon client that presents nothing: no certificate and the user-name/password token
// without a name or password, which the public API does not let an application send. Connects
// to the daemon named on the command line and exits with the transport's creation status.
#include <cstdio>

#include "libqzsd/securedaemon.h"
#include "zinq/securedaemon.h"
#include "zinq/zinq.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s ssl:HOST:PORT\n", argv[0]);
        return 2;
    }
    // Sets the link's check up (any daemon certificate is taken), then the empty token.
    if (zinqSecureDaemon_SetDaemonCert(nullptr, nullptr) != ZINQ_OK ||
        _zinqSSL_RegisterD2C_client("", 0, "", ZINQSSL_ID_USERNAME, 768) != ZINQSSL_OK)
        return 2;
    if (zinq_Open() != ZINQ_OK) return 2;
    zinqTransport t = 0;
    const zinq_status s = zinqTransport_Create(&t, nullptr, nullptr, argv[1]);
    if (s == ZINQ_OK) zinqTransport_Destroy(t);
    zinq_Close();
    return static_cast<int>(s);
}
