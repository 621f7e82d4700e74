// The body of the user-name/password token as the receiving side reads it.
#include "libqzsd/token.h"

#include <cstring>

extern "C" zinq_bool _zinqSSL_SplitTokenBody(const zinq_u8 *body, zinq_u32 size, const char **user,
                                             const char **password) noexcept
{
    *user = nullptr;
    *password = nullptr;
    // The body ends in the password's NUL; a body cut short (no NUL after the user name, or
    // none at its end) is malformed and yields nothing.
    if (body == nullptr || size < 2 || body[0] == 0 || body[size - 1] != 0) return ZINQ_FALSE;
    const void *nul = memchr(body, 0, size);
    const auto userLength = static_cast<zinq_u32>(static_cast<const zinq_u8 *>(nul) - body);
    if (userLength + 1 >= size) return ZINQ_FALSE;
    *user = reinterpret_cast<const char *>(body);
    *password = reinterpret_cast<const char *>(body + userLength + 1);
    return ZINQ_TRUE;
}
