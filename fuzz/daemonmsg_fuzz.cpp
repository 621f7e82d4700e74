// What other daemons and clients send to the daemon itself: the input is one received image,
// switched to its data view as local distribution does, then read as a host status advisory and
// as a daemon inbox request (for the inbox its own subject names, so that every request path is
// reached), and its filter subjects matched against each other.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/msgwalk.h"
#include "qzd/daemonmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zinqfuzz::asReceived(data, size, [](zinqMsg m) {
        qzdHostMessageRec host;
        (void)_qzdHostMessage_Decode(m, &host);
        const char *subject = nullptr;
        std::string inbox;
        if (zinqMsg_GetSendSubject(m, &subject) == ZINQ_OK && subject != nullptr) inbox = subject;
        qzdDaemonRequestRec request;
        if (_qzdDaemonRequest_Decode(m, inbox.c_str(), &request) == ZINQ_OK)
            for (zinq_u32 i = 0; i < request.filterCount; i++)
                for (zinq_u32 j = 0; j < request.filterCount; j++)
                    (void)_qzd_FilterTakes(request.filters[i], request.filters[j]);
    });
    return 0;
}
