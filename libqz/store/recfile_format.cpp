// The record file's bytes on disk: CRC, file header, record headers, delete records and the
// end-of-file marker.
#include "libqz/store/recfile_format.h"

#include <zlib.h>

#include <cstring>

#include "libqz/base/byteorder.h"

namespace {

// Field offsets inside a 36-byte record header.
constexpr size_t kHeaderCrcAt = 0;
constexpr size_t kDataCrcAt = 4;
constexpr size_t kIdAt = 8;
constexpr size_t kUpdateAt = 16;
constexpr size_t kSizeAt = 24;
constexpr size_t kClosureAt = 28;
constexpr size_t kDataOffsetAt = 32;

// Field offsets inside the 36-byte file header.
constexpr size_t kFileVersionAt = 8;
constexpr size_t kFileReservedByteAt = 32;

// A computed CRC is never 0: 0 marks "not computed" in the end-of-file marker.
inline zinq_u32 never0(zinq_u32 crc)
{
    return crc == 0 ? ZINQDR_CRC_OF_NOTHING : crc;
}

// zlib keeps the register complemented between calls: its value after n bytes is ~register.
// (zlib answers 0 for a NULL buffer whatever the register, so no bytes never reach it.)
inline zinq_u32 zlibRun(zinq_u32 reg, const void *data, size_t length)
{
    if (length == 0) return ~reg;
    return static_cast<zinq_u32>(
        crc32_z(~reg & 0xFFFFFFFFu, static_cast<const Bytef *>(data), length));
}

// The id and update stamps are unsigned but the byte-order helpers take signed values; the casts
// carry the same 64 bits both ways, so values with the top bit set survive a round trip through
// getU64.
inline void putU64(zinq_u8 *p, zinq_u64 v)
{
    _zinq_set_i64(p, static_cast<zinq_i64>(v));
}

inline zinq_u64 getU64(const zinq_u8 *p)
{
    return static_cast<zinq_u64>(_zinq_get_i64(p));
}

} // namespace

extern "C" zinq_u32 _dr_ComputeCRC32(const void *data, size_t length) noexcept
{
    // Starts from an all-ones register. With length 0, zlibRun returns ~0xFFFFFFFF = 0, which
    // never0 turns into ZINQDR_CRC_OF_NOTHING.
    return _dr_FinishComputingCRC32(0xFFFFFFFFu, data, length);
}

// Returns the raw register, not a CRC. Pass it through any number of Keep calls and end with
// Finish, which alone applies never0.
extern "C" zinq_u32 _dr_StartComputingCRC32(const void *data, size_t length) noexcept
{
    return _dr_KeepComputingCRC32(0xFFFFFFFFu, data, length);
}

extern "C" zinq_u32 _dr_KeepComputingCRC32(zinq_u32 reg, const void *data, size_t length) noexcept
{
    // Undoes zlib's final complement so the result can be fed back in; a zero-length piece gives
    // ~~reg, leaving the register unchanged.
    return ~zlibRun(reg, data, length);
}

extern "C" zinq_u32 _dr_FinishComputingCRC32(zinq_u32 reg, const void *data,
                                              size_t length) noexcept
{
    return never0(zlibRun(reg, data, length));
}

extern "C" void _zinqDrFormat_MakeFileHeader(zinq_u8 out[ZINQDR_HEADER_SIZE]) noexcept
{
    memset(out, 0, ZINQDR_HEADER_SIZE);
    _zinq_set_u32(out + kFileVersionAt, ZINQDR_FORMAT_VERSION);
    // The CRC is computed while its own four bytes are still zero, then stored over them, so a
    // checker must zero them again.
    _zinq_set_u32(out, _dr_ComputeCRC32(out, ZINQDR_HEADER_SIZE));
}

extern "C" zinq_status _zinqDrFormat_CheckFileHeader(const zinq_u8 in[ZINQDR_HEADER_SIZE]) noexcept
{
    if (_zinq_get_u32(in + kFileVersionAt) != ZINQDR_FORMAT_VERSION) return ZINQ_INVALID_FILE;
    if (in[kFileReservedByteAt] != 0) return ZINQ_INVALID_FILE;
    // The input is const, so the CRC bytes are zeroed in a copy.
    zinq_u8 copy[ZINQDR_HEADER_SIZE];
    memcpy(copy, in, sizeof copy);
    memset(copy, 0, 4);
    if (_dr_ComputeCRC32(copy, sizeof copy) != _zinq_get_u32(in)) return ZINQ_INVALID_FILE;
    return ZINQ_OK;
}

extern "C" zinq_u32 _zinqDrFormat_HeaderCrc(const zinq_u8 in[ZINQDR_HEADER_SIZE],
                                            const void *offsetWords, size_t offsetBytes) noexcept
{
    // Four zero bytes stand in for the stored CRC, giving the same result as zeroing the field
    // without copying the header.
    static const zinq_u8 kZeroCrc[4] = {0, 0, 0, 0};
    zinq_u32 reg = _dr_StartComputingCRC32(kZeroCrc, 4);
    reg = _dr_KeepComputingCRC32(reg, in + 4, ZINQDR_HEADER_SIZE - 4);
    // A null offsetWords forces the length to 0, whatever offsetBytes says, and the CRC then
    // covers the header alone.
    return _dr_FinishComputingCRC32(reg, offsetWords, offsetWords != nullptr ? offsetBytes : 0);
}

extern "C" void _zinqDrFormat_PutHeader(zinq_u8 out[ZINQDR_HEADER_SIZE],
                                        const __zinqDrRecordHeaderRec *h) noexcept
{
    // The CRC also covers the bytes after the data offset, so they must have a fixed value.
    memset(out, 0, ZINQDR_HEADER_SIZE);
    _zinq_set_u32(out + kDataCrcAt, h->dataCrc);
    putU64(out + kIdAt, h->id);
    putU64(out + kUpdateAt, h->update);
    _zinq_set_u32(out + kSizeAt, h->size);
    _zinq_set_u32(out + kClosureAt, h->closure);
    out[kDataOffsetAt] = h->dataOffset;
    // Must come last, since it covers the fields written above. h->headerCrc is ignored.
    _zinq_set_u32(out + kHeaderCrcAt, _zinqDrFormat_HeaderCrc(out, nullptr, 0));
}

// Only unpacks; a caller verifies by comparing headerCrc with _zinqDrFormat_HeaderCrc.
extern "C" void _zinqDrFormat_GetHeader(const zinq_u8 in[ZINQDR_HEADER_SIZE],
                                        __zinqDrRecordHeaderRec *h) noexcept
{
    h->headerCrc = _zinq_get_u32(in + kHeaderCrcAt);
    h->dataCrc = _zinq_get_u32(in + kDataCrcAt);
    h->id = getU64(in + kIdAt);
    h->update = getU64(in + kUpdateAt);
    h->size = _zinq_get_u32(in + kSizeAt);
    h->closure = _zinq_get_u32(in + kClosureAt);
    h->dataOffset = in[kDataOffsetAt];
}

extern "C" void _zinqDrFormat_MakeDeleteBlock(zinq_u8 out[ZINQDR_BLOCK_SIZE], zinq_u64 id) noexcept
{
    // PutHeader clears only the header, so the rest of the block is cleared here.
    memset(out, 0, ZINQDR_BLOCK_SIZE);
    __zinqDrRecordHeaderRec h{};
    // Matches what _dr_ComputeCRC32 returns for zero bytes, as size stays 0.
    h.dataCrc = ZINQDR_CRC_OF_NOTHING;
    h.id = id;
    h.update = ZINQDR_DELETE_UPDATE;
    _zinqDrFormat_PutHeader(out, &h);
}

extern "C" void _zinqDrFormat_MakeEofMarker(zinq_u8 out[ZINQDR_HEADER_SIZE]) noexcept
{
    // dataCrc stays 0, unlike in a delete record, but the header still gets a real CRC.
    __zinqDrRecordHeaderRec h{};
    h.id = ZINQDR_EOF_ID;
    _zinqDrFormat_PutHeader(out, &h);
}
