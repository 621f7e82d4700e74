// Feeds arbitrary bytes to the web server's request parser as one complete request text: the
// head, then (for a POST) the body under each form type. Nothing may read or write outside the
// text, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "httpserver/http.h"
#include "zinq/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > ZINQHTTP_HEADER_LIMIT + 4096) return 0;
    // The connection's buffer: the bytes and a zero byte after them.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    zinqMsg request = nullptr, pairs = nullptr;
    if (zinqMsg_Create(&request) != ZINQ_OK) return 0;
    _zinqHttpRequestHeadRec head{};
    if (_zinqHttp_ParseRequest(text.data(), static_cast<zinq_u32>(size), request, &head) ==
            ZINQ_OK &&
        head.post && head.headerLength <= size && zinqMsg_Create(&pairs) == ZINQ_OK) {
        zinq_u32 announced = 0;
        _zinqHttp_ContentLength(request, &announced);
        zinq_u32 length = static_cast<zinq_u32>(size) - head.headerLength;
        for (const char *type : {"application/x-www-form-urlencoded", "text/plain"}) {
            std::vector<char> body(text.begin() + head.headerLength, text.end());
            _zinqHttp_ParseBody(type, body.data(), length, pairs);
        }
        zinqMsg_Destroy(pairs);
    }
    zinqMsg_Destroy(request);
    return 0;
}
