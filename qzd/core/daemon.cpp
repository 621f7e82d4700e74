// The daemon's global record, its pools, its per-thread texts, its host text and the tests' time scale.
#include "qzd/core/daemon.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "libqz/base/buffer.h"
#include "libqz/base/strings.h"
#include "qzd/core/stats.h"

// Holds the daemon's one shared record and the helpers that fill or read parts of it. The pools
// and the address-text key are each made once, a null slot meaning not yet made. Address
// formatting then allocates a buffer per thread on first use and keeps it under that key until the
// thread unregisters.
qzdRec gQzd;

namespace {

constexpr zinq_u32 kNetBuffersPerBlock = 3000;
constexpr zinq_u32 kNetBufferSize = 1464;
constexpr zinq_u32 kAccumulatorsPerBlock = 4;
constexpr size_t kAddressTextSize = 64;

void freeAddressText(void *text)
{
    free(text);
}

// Frees and clears the calling thread's value of a key.
void freeThreadLocal(_zinqThreadLocal key, void (*release)(void *))
{
    if (key == nullptr) return;
    void *value = nullptr;
    // The slot is cleared before the release, so the key never holds a pointer to freed memory.
    if (_zinqThreadLocal_Get(key, &value) == ZINQ_OK && value != nullptr) {
        _zinqThreadLocal_Set(key, nullptr);
        release(value);
    }
}

} // namespace

extern "C" zinq_status _qzd_CreateGlobals(void) noexcept
{
    // The first pool stands for both, since a failure on either one destroys and clears the pair.
    if (gQzd.netBufferPool != nullptr) return ZINQ_OK;
    if (_zinqBuffer_CreatePoolWithData(&gQzd.netBufferPool, kNetBuffersPerBlock, kNetBufferSize) !=
            ZINQ_OK ||
        _zinqBuffer_CreatePoolWithData(&gQzd.accumulatorPool, kAccumulatorsPerBlock,
                                       QZD_ACCUMULATOR_SIZE) != ZINQ_OK) {
        _qzd_DestroyGlobals();
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

extern "C" void _qzd_DestroyGlobals(void) noexcept
{
    // Clearing each slot makes a second call harmless and lets the pools be created again.
    for (_zinqPool *pool : {&gQzd.netBufferPool, &gQzd.accumulatorPool}) {
        if (*pool != nullptr) _zinqPool_DestroyReal(*pool, __FILE__, __LINE__);
        *pool = nullptr;
    }
}

extern "C" zinq_status _qzd_CreateAddressTextKey(void) noexcept
{
    if (gQzd.addressTextKey != nullptr) return ZINQ_OK;
    if (zinq_status s = _zinqThreadLocal_CreateEx(&gQzd.addressTextKey, freeAddressText);
        s != ZINQ_OK) {
        gQzd.addressTextKey = nullptr;
        return s;
    }
    return ZINQ_OK;
}

extern "C" void _qzd_NowTimer(zinqEvent, struct __zinqMsg *, void *) noexcept
{
    gQzd.now.store(static_cast<zinq_i64>(time(nullptr)));
}

extern "C" void _qzd_UnregisterThread(void) noexcept
{
    freeThreadLocal(gQzd.addressTextKey, freeAddressText);
    freeThreadLocal(gQzd.profileKey, _qzd_FreeThreadProfile);
}

extern "C" const char *_qzd_ipaddr32_ntoa(zinq_ipaddr32 address) noexcept
{
    static const char kNoMemory[] = "unable to allocate memory to display address";
    if (gQzd.addressTextKey == nullptr) return kNoMemory;
    void *value = nullptr;
    // The first call on a thread allocates its buffer and later calls overwrite it. On failure the
    // caller gets a constant text, so the result must never be freed or written to.
    if (_zinqThreadLocal_Get(gQzd.addressTextKey, &value) != ZINQ_OK || value == nullptr) {
        value = malloc(kAddressTextSize);
        if (value == nullptr || _zinqThreadLocal_Set(gQzd.addressTextKey, value) != ZINQ_OK) {
            free(value);
            return kNoMemory;
        }
    }
    auto *text = static_cast<char *>(value);
    // Network order puts the leading octet first in memory, so the bytes print in order on any
    // host.
    const auto *b = reinterpret_cast<const zinq_u8 *>(&address);
    _zinq_snprintf(text, kAddressTextSize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

extern "C" void _qzd_HostIdText(zinq_ipaddr32 address, char *text, size_t size) noexcept
{
    // Port 7641 gives "U1DD9"; the longest text is 14 characters and a NUL.
    if (gQzd.reusePort != 0)
        snprintf(text, size, "%08X.U%04X", ntohl(address), ntohs(gQzd.reusePort));
    else
        snprintf(text, size, "%08X", ntohl(address));
}

extern "C" zinq_f64 _qzd_ReadTestTimeScale(void) noexcept
{
    const char *text = getenv("ZINQ_TEST_TIME_SCALE");
    if (text == nullptr) return 1;
    char *end = nullptr;
    zinq_f64 scale = strtod(text, &end);
    // The whole text must be a number: "10x", an empty text, "0.5", NaN and 1e9 all give 1.
    return end != text && *end == '\0' && scale >= 1 && scale < 1e9 ? scale : 1;
}
