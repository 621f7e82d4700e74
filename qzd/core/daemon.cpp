// The daemon's global record, its pools and its per-thread texts.
#include "qzd/core/daemon.h"

#include <cstdlib>
#include <ctime>

#include "libqz/base/buffer.h"
#include "libqz/base/strings.h"
#include "qzd/core/stats.h"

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
    if (_zinqThreadLocal_Get(key, &value) == ZINQ_OK && value != nullptr) {
        _zinqThreadLocal_Set(key, nullptr);
        release(value);
    }
}

} // namespace

extern "C" zinq_status _qzd_CreateGlobals(void) noexcept
{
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
    if (_zinqThreadLocal_Get(gQzd.addressTextKey, &value) != ZINQ_OK || value == nullptr) {
        value = malloc(kAddressTextSize);
        if (value == nullptr || _zinqThreadLocal_Set(gQzd.addressTextKey, value) != ZINQ_OK) {
            free(value);
            return kNoMemory;
        }
    }
    auto *text = static_cast<char *>(value);
    const auto *b = reinterpret_cast<const zinq_u8 *>(&address);
    _zinq_snprintf(text, kAddressTextSize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}
