// The OpenSSL entry points of the TLS-capable daemon programs, which link no OpenSSL: each is a
// jump through its binder slot (libqzsd/shim.cpp), so that every OpenSSL call of the program
// reaches the library the binder loaded, checked and bound at the start of main, and a call
// before the binding ends the program through _zinqShim_DefaultBinding. The jump leaves the
// arguments as they are, whatever the function's signature.
#include "libqzsd/shimnames.h"

#if defined(__x86_64__)
#define ZINQSHIM_TRAMPOLINE(name)                                                                  \
    ".globl " #name "\n.type " #name ",@function\n" #name ":\n"                                    \
    "    endbr64\n    jmp *zinqShimSlot_" #name "(%rip)\n.size " #name ",.-" #name "\n"
#elif defined(__aarch64__)
#define ZINQSHIM_TRAMPOLINE(name)                                                                  \
    ".globl " #name "\n.type " #name ",%function\n" #name ":\n"                                    \
    "    adrp x16, zinqShimSlot_" #name "\n    ldr x16, [x16, :lo12:zinqShimSlot_" #name "]\n"     \
    "    br x16\n.size " #name ",.-" #name "\n"
#else
#error "no OpenSSL entry points for this architecture"
#endif

asm(".text\n.p2align 4\n" ZINQSHIM_CRYPTO_VERSION(ZINQSHIM_TRAMPOLINE)
        ZINQSHIM_CRYPTO(ZINQSHIM_TRAMPOLINE) ZINQSHIM_SSL(ZINQSHIM_TRAMPOLINE));
