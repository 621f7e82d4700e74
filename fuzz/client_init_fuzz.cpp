// What a daemon reads of a client's messages before anything is published: the routing fields
// of each envelope (the reader the library shares, libqz/msg/envelope.h), and by its "mtype"
// the first init message's fields and the settings ("S" with its "control" and "data"), into a
// client record of the daemon's; the service and network texts of an init are then resolved
// as the daemon resolves them, unless they would ask a name service.
//
// The input is a run of message images as a client sends them, each read as far as its own
// size word says.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "qzd/client.h"
#include "fuzz/specworld.h"
#include "qzd/netspec.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zinqfuzz::setUpSpecifications();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    qzdClientRec *client = createClient(ZINQ_FALSE, nullptr);
    if (client == nullptr) return 0;
    _zinqMutex_Lock(client->mutex);
    size_t at = 0;
    while (at + 8 <= size) {
        const zinq_u32 length = _zinq_get_u32(data + at);
        if (length < 8 || length > size - at) break;
        // A copy of exactly the image, as the link's frames hold it.
        const std::vector<zinq_u8> image(data + at, data + at + length);
        at += length;
        zinqMsg message = nullptr;
        if (zinqMsg_CreateFromBytes(&message, image.data()) != ZINQ_OK) continue;
        _zinqMsgRoutingRec routing;
        if (_zinqMsg_ReadRouting(message, &routing) == ZINQ_OK && routing.type_off != 0) {
            const char type = reinterpret_cast<const char *>(zinq::msgImage(message))[routing.type_off];
            zinq_bool reliabilityChanged = ZINQ_FALSE;
            if (type == 'I' && _qzdClient_ReadInit(client, message) == ZINQ_OK &&
                !_qzd_SpecNeedsLookup(client->requestedService, client->requestedNetwork)) {
                qzdNetworkSpecRec spec;
                _qzd_ResolveNetworkSpec(client->requestedService, client->requestedNetwork, &spec);
            } else if (type == 'S') {
                configureClient(client, message, &reliabilityChanged);
            }
        }
        zinqMsg_Destroy(message);
    }
    _zinqMutex_Unlock(client->mutex);
    _qzdClient_Release(client);
    return 0;
}
