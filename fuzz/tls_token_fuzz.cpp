// The user-name/password token as a secure daemon receives it from a client after the TLS
// handshake: one length byte, then a body of that many bytes (zeros where the client sent
// fewer before the connection ended), split into the user name and the password. Both must
// lie inside the body and end there.
//
// The input is the token as sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqzsd/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const zinq_u32 announced = data[0];
    auto *body = static_cast<zinq_u8 *>(calloc(1, announced == 0 ? 1 : announced));
    if (body == nullptr) return 0;
    const size_t sent = size - 1 < announced ? size - 1 : announced;
    memcpy(body, data + 1, sent);
    const char *user = nullptr;
    const char *password = nullptr;
    if (_zinqSSL_SplitTokenBody(body, announced, &user, &password)) {
        const char *end = reinterpret_cast<const char *>(body) + announced;
        if (user < reinterpret_cast<const char *>(body) || password <= user || password >= end ||
            user + strlen(user) >= end || password + strlen(password) >= end || user[0] == '\0')
            __builtin_trap();
    } else if (user != nullptr || password != nullptr) {
        __builtin_trap();
    }
    free(body);
    return 0;
}
