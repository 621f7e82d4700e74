// The last value cache's readers of outside bytes: the records of its repository as the scan at
// start and a later read take them (a file is outside input: an older program's, a damaged or a
// planted one), and the subject a snapshot or listen-start request asks for (any client's text).
//
// The input: one byte, then the rest.
//   byte % 3 == 0: the rest is a request's send subject (ends at the first zero byte);
//   otherwise:     the rest is one record of type 1 (item), 2 (parameters) or 3 (administrator)
//                  by (byte / 3) % 3 + 1, written alone into a fresh store that is then scanned,
//                  and every item the scan entered read back as a request would.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/scratchfile.h"
#include "libqz/subject/subject.h"
#include "qzcache/qzcache.h"

namespace {

std::string gStorePath;

void closeExit(int)
{
    __builtin_trap(); // nothing the readers do may end the program
}

void readRequest(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strnlen(text.c_str(), text.size()));
    zinq_u8 asked[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinq_bool listenStart = ZINQ_FALSE;
    if (_qzcache_RequestSubject(text.c_str(), asked, sizeof asked, &listenStart))
        (void)_zinqSubject_HasWildCards(asked);
}

void readRecord(zinq_u32 type, const uint8_t *data, size_t size)
{
    unlink(gStorePath.c_str());
    _qzcache_SetDefaults("qzcache");
    gQzcache.storePath = gStorePath.c_str();
    gQzcache.closeExit = closeExit;
    gQzcache.syncInterval = 1;
    if (_qzcache_OpenRepository() != ZINQ_OK) abort();
    // A record the file cannot hold (an empty one) is no input.
    zinq_u64 id = 0;
    const bool stored = size > 0 && _zinqDr_Append(gQzcache.store, &id, data,
                                                   static_cast<zinq_u32>(size), type) == ZINQ_OK;
    if (_qzcache_CreateTable() != ZINQ_OK) abort();
    if (stored && _qzcache_ScanRepository() == 0) {
        qzcacheSubject **all = nullptr;
        const zinq_u32 n = _qzcache_Records(&all);
        for (zinq_u32 i = 0; i < n; i++) {
            zinqMsg m = nullptr;
            zinq_u32 bytes = 0;
            if (getTheSubject(all[i], all[i]->subject, &m, &bytes)) zinqMsg_Destroy(m);
        }
    }
    _qzcache_DestroyTable();
    _qzcache_CloseRepository();
    free(gQzcache.item);
    gQzcache.item = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gStorePath = fuzzsupport::scratchFile("qzcache");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 17)) return 0;
    if (data[0] % 3 == 0)
        readRequest(data + 1, size - 1);
    else
        readRecord(static_cast<zinq_u32>((data[0] / 3) % 3 + 1), data + 1, size - 1);
    return 0;
}
