// Group messages of fault-tolerance members as members and monitors read them: the input is one
// received image, switched to its data view as delivery does; its send and reply subjects, the
// name its sender goes by, every field a member reads (by type and range) and the comparison of
// its parameters with a member's own.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/msgwalk.h"
#include "libqzft/decide.h"
#include "libqzft/group.h"

namespace {

void readGroupMessage(zinqMsg m)
{
    const char *send = nullptr, *reply = nullptr;
    if (_zinqft_Subjects(m, &send, &reply)) {
        // A sender's name is its reply subject or an inbox inside it.
        const char *name = _zinqft_MemberName(reply);
        const size_t length = strlen(reply);
        if (name != nullptr && name != reply &&
            (name < reply || name >= reply + length || strncmp(name, "_INBOX.", 7) != 0))
            __builtin_trap();
    }
    zinq_u16 weight = 0;
    (void)_zinqft_ReadU16(m, "WEIGHT", &weight);
    _zinqftParams other;
    if (_zinqft_ReadU32(m, "HB_INTERVAL", &other.hb) &&
        _zinqft_ReadU32(m, "PEND_INTERVAL", &other.pend) &&
        _zinqft_ReadU32(m, "ACT_INTERVAL", &other.act) &&
        _zinqft_ReadU16(m, "MAX_ACTIVES", &other.maxActives)) {
        const _zinqftParams own = {200, 600, 1500, 1};
        const char *description = nullptr;
        const char *advClass = _zinqft_CompareParams(&own, &other, &description);
        if (advClass != nullptr && (description == nullptr || *description == '\0'))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zinqfuzz::asReceived(data, size, readGroupMessage);
    return 0;
}
