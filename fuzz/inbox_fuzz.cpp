// Inbox decoding: the input is an inbox subject as a peer or an advisory may carry it. Every
// part handed back must fit its buffer, stand in the input and end with its NUL; a buffer too
// small must be left as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zinq/inboxmon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    const std::string inbox(reinterpret_cast<const char *>(data), size);
    // Buffer sizes from the input's first byte: sometimes too small.
    const zinq_u32 hostLimit = size != 0 ? data[0] % 32 : 25;
    const zinq_u32 sessionLimit = size > 1 ? data[1] % 128 + 1 : 200;
    char host[32], session[128];
    memset(host, 0x5A, sizeof host);
    memset(session, 0x5A, sizeof session);
    zinq_u16 port = 0xFFFF;
    const zinq_status s =
        zinqInbox_Decode(inbox.c_str(), host, hostLimit, session, sessionLimit, &port);
    if (s == ZINQ_OK) {
        const size_t h = strnlen(host, sizeof host), n = strnlen(session, sizeof session);
        if (h >= hostLimit || n >= sessionLimit || h == 0 || n < h) __builtin_trap();
        if (strncmp(session, host, h) != 0 || inbox.find(session) == std::string::npos)
            __builtin_trap();
    } else {
        for (unsigned char c : host)
            if (c != 0x5A) __builtin_trap();
        for (unsigned char c : session)
            if (c != 0x5A) __builtin_trap();
    }
    return 0;
}
