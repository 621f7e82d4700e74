// A program that binds OpenSSL the way the TLS-capable daemons do and reports it: the
// binder's tests install it under a prefix of their own. With the argument "unbound" it calls
// an OpenSSL function through its slot without binding first.
#include <cstdio>
#include <cstring>

#include "libqzsd/shim.h"

int main(int argc, char **argv)
{
    printf("start\n");
    fflush(stdout);
    if (argc > 1 && strcmp(argv[1], "unbound") == 0) {
        zinqShim_bindings_openssl[0].slot[0]();
        return 0;
    }
    _zinqShim_Init(argv);
    printf("bound %s\n", _zinqShim_OpenSSLVersion());
    char exe[4096];
    printf("crypto %s\n", _zinqShim_OpenSSLCryptoVersion());
    printf("exe %s\n", _zinqModule_GetExeCanonPath(argv[0], exe, sizeof exe) ? exe : "?");
    return 0;
}
