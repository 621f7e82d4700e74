// A ledger file as the restore reads it back at creation: the input is a list of records, each
// a 32-bit record type, a 32-bit length and that many bytes (all big-endian), written after a
// header of the transport's own name into a fresh record file (headers of the input follow it); a certified transport asking for
// old messages is then created over it (the four passes, the recount, the rewrite at creation)
// and destroyed. It lives over the intra-process transport of a library opened once.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "libqz/store/recfile.h"
#include "zinq/cm.h"
#include "zinq/zinq.h"

namespace {

std::string gPath;

zinq_u32 word(const uint8_t *p)
{
    return (zinq_u32{p[0]} << 24) | (zinq_u32{p[1]} << 16) | (zinq_u32{p[2]} << 8) | p[3];
}

void header(_zinqDr dr)
{
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return;
    zinqMsg_AddU32Ex(m, "magic", 0xe314159eu, 0);
    zinqMsg_AddStringEx(m, "sname", "FUZZ.LEDGER", 0);
    zinqMsg_AddU32Ex(m, "creat", 1000, 0);
    zinqMsg_AddU32Ex(m, "incar", 1, 0);
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    zinq_u64 id = 0;
    if (zinqMsg_GetByteSize(m, &size) == ZINQ_OK && zinqMsg_GetAsBytes(m, &bytes) == ZINQ_OK)
        _zinqDr_Append(dr, &id, bytes, size, 1);
    zinqMsg_Destroy(m);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (zinq_Open() != ZINQ_OK) return 0;
    // In memory where there is such a file system: every header write is forced to disk.
    gPath = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
            "/zinq-cm-ledger-fuzz." + std::to_string(getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unlink(gPath.c_str());
    _zinqDr dr = nullptr;
    if (_zinqDr_Open(&dr, gPath.c_str(), ZINQDR_CREATE) != ZINQ_OK) return 0;
    header(dr);
    size_t at = 0;
    while (at + 8 <= size) {
        const zinq_u32 type = word(data + at);
        const zinq_u32 length = word(data + at + 4);
        at += 8;
        if (length == 0 || length > size - at) break;
        zinq_u64 id = 0;
        _zinqDr_Append(dr, &id, data + at, length, type);
        at += length;
    }
    _zinqDr_Close(dr);
    zinqcmTransport cm = 0;
    if (zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, "FUZZ.LEDGER", ZINQ_TRUE,
                               gPath.c_str(), ZINQ_FALSE, nullptr) == ZINQ_OK)
        zinqcmTransport_Destroy(cm);
    unlink(gPath.c_str());
    return 0;
}
