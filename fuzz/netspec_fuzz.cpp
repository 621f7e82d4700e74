// Service and network specifications as clients send them in their init messages: the service
// (a port or a UDP service name) and the network ("interface;groups;send address"). Texts that
// would ask a name service are only recognised as such (the daemon resolves them on its
// look-up queue, and a fuzzer must not ask one); every other text is resolved as the daemon
// resolves it.
//
// The input: the service text, a NUL, the network text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/specworld.h"
#include "qzd/netspec.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zinqfuzz::setUpSpecifications();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    const char *text = reinterpret_cast<const char *>(data);
    const size_t cut = strnlen(text, size);
    const std::string service(text, cut);
    const std::string network = cut < size ? std::string(text + cut + 1, strnlen(text + cut + 1, size - cut - 1)) : "";
    if (_qzd_SpecNeedsLookup(service.c_str(), network.c_str())) return 0;
    qzdNetworkSpecRec spec;
    if (_qzd_ResolveNetworkSpec(service.c_str(), network.c_str(), &spec) == ZINQ_OK &&
        (spec.groupCount < 1 || spec.groupCount > QZD_MAX_GROUPS))
        __builtin_trap();
    return 0;
}
