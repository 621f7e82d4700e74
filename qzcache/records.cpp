// The repository's record layouts, big-endian: the parameters record (788 bytes) and the item
// record's 267-byte header. The file is outside input: a reader never looks past the bytes it
// was given, and a text must end within its field.
#include <cstring>

#include "libqz/base/byteorder.h"
#include "qzcache/qzcache.h"

namespace {

// Offsets of the parameters record.
constexpr zinq_u32 kService = 0, kNetwork = 128, kDaemon = 256, kFtEnabled = 384, kFtWeight = 386,
                   kFtGroup = 388, kFtService = 516, kFtNetwork = 644, kHb = 772, kAct = 780;
// kAct is the last field and a double takes 8 bytes, so 780 + 8 = 788; widening a field means
// moving each offset after it.
static_assert(kAct + 8 == QZCACHE_PARAMS_SIZE, "the parameters record is 788 bytes");

// Offsets of the item header.
constexpr zinq_u32 kLength = 0, kConfigured = 4, kMode = 8, kSubject = 12;
static_assert(kSubject + QZCACHE_ITEM_SUBJECT == QZCACHE_ITEM_HEADER, "the header is 267 bytes");

constexpr zinq_u8 kMagic[4] = {0x99, 0x55, 0xEE, 0xAA};

// Cuts a longer text to width - 1 bytes, so the field ends in a zero that getText can find: 200
// characters in a 128-byte field keep the first 127.
void putText(zinq_u8 *field, zinq_u32 width, const char *text)
{
    // Clearing the whole field first supplies the terminator and keeps stale buffer bytes out of
    // the repository.
    memset(field, 0, width);
    const size_t n = strnlen(text, width - 1);
    memcpy(field, text, n);
}

// False when the text does not end within the field.
bool getText(const zinq_u8 *field, zinq_u32 width, char *out)
{
    // The search stops at the field's width, so a missing terminator is found out without reading
    // the next field, and before out is touched.
    const void *end = memchr(field, 0, width);
    if (end == nullptr) return false;
    // The + 1 takes the terminator along: "ABC" ends at offset 3 and 4 bytes are copied. out needs
    // room for width bytes.
    memcpy(out, field, static_cast<size_t>(static_cast<const zinq_u8 *>(end) - field) + 1);
    return true;
}

} // namespace

extern "C" void _qzcacheParams_Encode(const qzcacheParams *p,
                                      zinq_u8 out[QZCACHE_PARAMS_SIZE]) noexcept
{
    putText(out + kService, QZCACHE_TEXT, p->service);
    putText(out + kNetwork, QZCACHE_TEXT, p->network);
    putText(out + kDaemon, QZCACHE_TEXT, p->daemon);
    _zinq_set_u16(out + kFtEnabled, p->ftEnabled);
    _zinq_set_u16(out + kFtWeight, p->ftWeight);
    putText(out + kFtGroup, QZCACHE_TEXT, p->ftGroup);
    putText(out + kFtService, QZCACHE_TEXT, p->ftService);
    putText(out + kFtNetwork, QZCACHE_TEXT, p->ftNetwork);
    _zinq_set_f64(out + kHb, p->hbInterval);
    _zinq_set_f64(out + kAct, p->actInterval);
}

extern "C" zinq_status _qzcacheParams_Decode(const zinq_u8 *bytes, zinq_u32 size,
                                             qzcacheParams *out) noexcept
{
    if (bytes == nullptr || size != QZCACHE_PARAMS_SIZE) return ZINQ_INVALID_FILE;
    // Decoding goes into a local first, so a record refused halfway leaves *out as it was;
    // readParams passes the live gQzcache.params here.
    qzcacheParams p = {};
    if (!getText(bytes + kService, QZCACHE_TEXT, p.service) ||
        !getText(bytes + kNetwork, QZCACHE_TEXT, p.network) ||
        !getText(bytes + kDaemon, QZCACHE_TEXT, p.daemon) ||
        !getText(bytes + kFtGroup, QZCACHE_TEXT, p.ftGroup) ||
        !getText(bytes + kFtService, QZCACHE_TEXT, p.ftService) ||
        !getText(bytes + kFtNetwork, QZCACHE_TEXT, p.ftNetwork))
        return ZINQ_INVALID_FILE;
    p.ftEnabled = _zinq_get_u16(bytes + kFtEnabled);
    p.ftWeight = _zinq_get_u16(bytes + kFtWeight);
    p.hbInterval = _zinq_get_f64(bytes + kHb);
    p.actInterval = _zinq_get_f64(bytes + kAct);
    *out = p;
    return ZINQ_OK;
}

extern "C" void _qzcacheItem_EncodeHeader(const qzcacheItemHeader *h,
                                          zinq_u8 out[QZCACHE_ITEM_HEADER]) noexcept
{
    _zinq_set_u32(out + kLength, h->length);
    _zinq_set_u32(out + kConfigured, h->configured);
    _zinq_set_u32(out + kMode, h->mode);
    // The field is 255 bytes with its terminator, so 254 characters of the subject are kept.
    putText(out + kSubject, QZCACHE_ITEM_SUBJECT, h->subject);
}

extern "C" zinq_status _qzcacheItem_DecodeHeader(const zinq_u8 *bytes, zinq_u32 size,
                                                 qzcacheItemHeader *out) noexcept
{
    if (bytes == nullptr || size < QZCACHE_ITEM_HEADER) return ZINQ_INVALID_FILE;
    qzcacheItemHeader h = {};
    h.length = _zinq_get_u32(bytes + kLength);
    h.configured = _zinq_get_u32(bytes + kConfigured);
    h.mode = _zinq_get_u32(bytes + kMode);
    // The size check above keeps this subtraction from wrapping, and adding 267 to the length
    // instead could wrap for a huge length word. With 300 bytes given, a length up to 33 passes.
    if (h.length > size - QZCACHE_ITEM_HEADER) return ZINQ_INVALID_FILE;
    if (!getText(bytes + kSubject, QZCACHE_ITEM_SUBJECT, h.subject)) return ZINQ_INVALID_FILE;
    *out = h;
    return ZINQ_OK;
}

extern "C" zinq_status _qzcacheItem_Message(const zinq_u8 *bytes, zinq_u32 size,
                                            zinqMsg *out) noexcept
{
    if (bytes == nullptr || out == nullptr) return ZINQ_INVALID_ARG;
    // Fewer than 8 bytes cannot hold the size word and the magic, so they give an empty message.
    if (size >= 8) {
        const zinq_u32 imageSize = _zinq_get_u32(bytes);
        // A zero size word or another magic means no message is stored, which is no error. With
        // the magic present the size word must fit: 24 within 20 given bytes is refused, because
        // zinqMsg_CreateFromBytes gets no length of its own to check against.
        if (imageSize != 0 && memcmp(bytes + 4, kMagic, 4) == 0) {
            // The image must lie within the bytes: its size word is outside input too.
            if (imageSize < 8 || imageSize > size) return ZINQ_INVALID_MSG;
            return zinqMsg_CreateFromBytes(out, bytes);
        }
    }
    // A record with a message length of 0, as updateSubject writes in memory-only mode, ends here.
    return zinqMsg_Create(out);
}
