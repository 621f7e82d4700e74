// The bytes of a record file on disk: blocks, the file header, record headers, delete records, the
// end-of-file marker and the CRC that protects them. No state, no I/O; any thread.
//
// The file is a sequence of 512-byte blocks. Block 0 holds the 36-byte file header; records start
// at block boundaries from block 1 on, each with a 36-byte record header. Every integer is
// big-endian.
#pragma once

#include <cstddef>

#include "zinq/status.h"
#include "zinq/types.h"

// Geometry, in bytes unless named otherwise.
#define ZINQDR_BLOCK_SIZE 512u
#define ZINQDR_HEADER_SIZE 36u      // file header and record header alike
#define ZINQDR_FORMAT_VERSION 1u
#define ZINQDR_EOF_ID 2u            // the id of the end-of-file marker
#define ZINQDR_FIRST_ID 256u        // ids below are never given out by appending
#define ZINQDR_FIRST_UPDATE 256u    // update number of a newly appended record
#define ZINQDR_DELETE_UPDATE 0u     // update number of a delete record
#define ZINQDR_CRC_OF_NOTHING 0xFFFFFFFFu

// A record header decoded. On disk (offsets): 0 headerCrc, 4 dataCrc, 8 id, 16 update, 24 size,
// 28 closure, 32 dataOffset, 33..35 zero. headerCrc covers the 36 bytes with itself zeroed and
// then the 4 x dataOffset bytes that follow; the data starts at 36 + 4 x dataOffset.
struct __zinqDrRecordHeaderRec {
    zinq_u32 headerCrc;
    zinq_u32 dataCrc;   // CRC of the size data bytes
    zinq_u64 id;
    zinq_u64 update;    // 0: delete record
    zinq_u32 size;      // data bytes
    zinq_u32 closure;   // the writer's word, handed back unchanged
    zinq_u8 dataOffset; // 4-byte words between header and data
};

ZINQ_EXTERN_C_BEGIN

// CRC-32 of IEEE 802.3 (the zlib CRC), except that a result of 0 is stored as 0xFFFFFFFF, so a
// computed CRC is never 0 and the CRC of no bytes is 0xFFFFFFFF. The incremental forms: start
// runs from the all-ones preset and returns the uncomplemented register, keep continues a
// register, finish continues and complements (with the same exception).
zinq_u32 _dr_ComputeCRC32(const void *data, size_t length) noexcept;
zinq_u32 _dr_StartComputingCRC32(const void *data, size_t length) noexcept;
zinq_u32 _dr_KeepComputingCRC32(zinq_u32 reg, const void *data, size_t length) noexcept;
zinq_u32 _dr_FinishComputingCRC32(zinq_u32 reg, const void *data, size_t length) noexcept;

// The 36 bytes of a new file header (CRC, format version 1, zeros).
void _zinqDrFormat_MakeFileHeader(zinq_u8 out[ZINQDR_HEADER_SIZE]) noexcept;
// 0, or ZINQ_INVALID_FILE for a wrong version, a non-zero byte 32 or a wrong CRC.
zinq_status _zinqDrFormat_CheckFileHeader(const zinq_u8 in[ZINQDR_HEADER_SIZE]) noexcept;

// Writes the 36 header bytes of h, computing headerCrc (dataOffset must be 0: the file never
// writes offset words). dataCrc is taken from h as given.
void _zinqDrFormat_PutHeader(zinq_u8 out[ZINQDR_HEADER_SIZE],
                             const __zinqDrRecordHeaderRec *h) noexcept;
// Decodes 36 header bytes. Does not check the CRC.
void _zinqDrFormat_GetHeader(const zinq_u8 in[ZINQDR_HEADER_SIZE],
                             __zinqDrRecordHeaderRec *h) noexcept;
// The header CRC of 36 header bytes followed by the dataOffset words (offsetWords may be NULL
// when dataOffset is 0).
zinq_u32 _zinqDrFormat_HeaderCrc(const zinq_u8 in[ZINQDR_HEADER_SIZE], const void *offsetWords,
                                 size_t offsetBytes) noexcept;

// A whole delete record block (header of id with update 0, size 0, dataCrc of nothing, then 476
// zero bytes).
void _zinqDrFormat_MakeDeleteBlock(zinq_u8 out[ZINQDR_BLOCK_SIZE], zinq_u64 id) noexcept;
// The 36 bytes of the end-of-file marker (id 2, every other field 0).
void _zinqDrFormat_MakeEofMarker(zinq_u8 out[ZINQDR_HEADER_SIZE]) noexcept;

ZINQ_EXTERN_C_END

// Blocks a record occupies: ceil((36 + 4 x dataOffset + size) / 512); at least 1.
constexpr zinq_u64 zinqDrExtent(zinq_u32 dataOffset, zinq_u64 size)
{
    return (ZINQDR_HEADER_SIZE + 4ull * dataOffset + size + ZINQDR_BLOCK_SIZE - 1) /
           ZINQDR_BLOCK_SIZE;
}

// Bytes written for a data record: header, data, zero fill up to a multiple of 4.
constexpr zinq_u64 zinqDrWrittenBytes(zinq_u64 size)
{
    return ZINQDR_HEADER_SIZE + ((size + 3) & ~3ull);
}

// Byte offset of block n.
constexpr zinq_u64 zinqDrOffset(zinq_u64 block)
{
    return block * ZINQDR_BLOCK_SIZE;
}
