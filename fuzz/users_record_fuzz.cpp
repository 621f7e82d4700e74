// The users' records as the daemons read them back from their store files at start: the
// administration users of the general record (qzd/users.cpp: names, credential hashes, the
// routing log flags) and a user of the secure daemon (qzd/secure/: name, password hash and
// its kind). A store file is outside bytes: an older daemon's, or a damaged one.
//
// The input: one byte (even: a general record, odd: a secure user record), then the record's
// message image.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libqz/base/byteorder.h"
#include "libqz/store/recfile.h"
#include "qzd/daemon.h"
#include "qzd/secure/sd.h"
#include "qzd/users.h"
#include "zinq/msg.h"

namespace {

std::string gStorePath;

void removeStore()
{
    unlink(gStorePath.c_str());
}

// A fresh store and security store for one record, so that nothing one input made is there
// for the next.
bool startSecure()
{
    unlink(gStorePath.c_str());
    return _zinqDr_Open(&gQzd.store, gStorePath.c_str(), ZINQDR_CREATE) == ZINQ_OK &&
           sd_Start() == ZINQ_OK;
}

void stopSecure()
{
    sd_Shutdown();
    sd_Destroy();
    if (gQzd.store != nullptr) _zinqDr_Close(gQzd.store);
    gQzd.store = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Memory-backed where there is such a folder: the store is made anew for every secure record.
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zinq-users-fuzz.XXXXXX"
                                                        : "/tmp/zinq-users-fuzz.XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) abort();
    close(fd);
    gStorePath = pattern;
    atexit(removeStore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + 8 || size > (1u << 16)) return 0;
    // A message image is read only as far as its own size word says.
    if (_zinq_get_u32(data + 1) != size - 1) return 0;
    zinqMsg record = nullptr;
    if (zinqMsg_CreateFromBytes(&record, data + 1) != ZINQ_OK) return 0;
    if ((data[0] & 1) == 0) {
        qzdUsersRec users = {};
        zinq_i64 logFlags = 0;
        zinq_bool clear = ZINQ_FALSE;
        _qzdUsers_ReadRecord(&users, 300, record, &logFlags, &clear);
        _qzdUsers_Clear(&users);
    } else if (startSecure()) {
        _sdStore_ReadUser(300, record);
        stopSecure();
    } else {
        stopSecure();
    }
    zinqMsg_Destroy(record);
    return 0;
}
