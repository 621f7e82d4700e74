// Worker statuses as a distributed queue scheduler reads them: the input is one received image,
// switched to its data view as delivery does, read into a scheduler's worker table of its own
// (without transport, election or listeners); the table must stay within its bounds.
#include <cstddef>
#include <cstdint>

#include "fuzz/msgwalk.h"
#include "libqzcm/cmq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct __zinqcmqScheduler *table = _zinqcmqScheduler_CreateTable();
    if (table == nullptr) return 0;
    zinqfuzz::asReceived(data, size, [table](zinqMsg m) {
        _zinqcmqScheduler_HandleStatus(table, m);
        // The same status again: the paths of a worker already known.
        _zinqcmqScheduler_HandleStatus(table, m);
        if (_zinqcmqScheduler_MemberCount(table) > ZINQCMQ_MEMBER_LIMIT) __builtin_trap();
    });
    _zinqcmqScheduler_DestroyTable(table);
    return 0;
}
