// The message object: a small shell around one message image held in a reference-counted
// buffer, with an index of the fields over it.
//
// The image is the only storage of a message. Adding a field appends encoded bytes, updating
// rewrites them in place, removing closes the gap and reading decodes on demand. Several
// shells may view one buffer (messages received in one read, shell copies, nested messages
// handed out by getters); a shell copies the bytes to a buffer of its own just before it would
// change them (copy-on-write), so that every pointer a getter handed out stays valid until the
// application clears the references taken since its mark, resets or destroys the message.
//
// Views: a shell views either the whole image, or, when the image is an envelope, only the
// application message nested in the envelope's last field "data" (`data_off` > 0). All field
// operations act on the current view.
//
// A message is used by one thread at a time. Only the shell's reference count may be shared
// between threads, and then under `ref_lock` (see _zinqMsg_CreateLock).
#pragma once

#include <cstddef>

#include "libqz/base/buffer.h"
#include "libqz/base/dpa.h"
#include "libqz/base/dpq.h"
#include "libqz/base/hash.h"
#include "libqz/base/pool.h"
#include "libqz/base/thread.h"
#include "zinq/msg.h"

// Magic word of a live shell, and the word a destroyed one carries.
#define ZINQMSG_MAGIC_LIVE 0x9955EEAAu
#define ZINQMSG_MAGIC_DEAD 0xEEEEEEEEu
// Blocks handed out by getters that a shell keeps in place before it needs an array.
#define ZINQMSG_KEPT_IN_PLACE 4u

// Bit of `flags`: the message is the queue-limit advisory, which a queue's limit policy never
// discards.
#define ZINQMSG_FLAG_LIMIT_EXCEEDED 0x1u
// Bit of `flags`: the envelope's "data" could not be made a data view, so every access to the
// fields reports ZINQ_CORRUPT_MSG until the message is reset.
#define ZINQMSG_FLAG_BAD_DATA_VIEW 0x2u

// Bits of `e_flags`: which routing fields a received envelope carries besides the message
// object's own.
#define ZINQMSG_ENVELOPE_QZRD 0x01u  // "ro" or "src" (routing daemons)
#define ZINQMSG_ENVELOPE_QZCM 0x02u  // "cmnam" (certified messaging)
#define ZINQMSG_ENVELOPE_QZTX 0x04u  // "qztx"
#define ZINQMSG_ENVELOPE_UFO 0x40u   // set only by its own operation
#define ZINQMSG_ENVELOPE_CHECK 0x80u // any foreign routing field

// Inline slots of the field index.
#define ZINQMSG_INLINE_FIELDS 16

// One entry of the field index. Offsets count from the start of the whole image, also in the
// data view. The type byte stands name_skip bytes after name_index, its size prefix right
// after it.
typedef struct __fieldSkip {
    zinq_u32 name_index; // first name byte, one past the field's L byte
    zinq_u32 name_len;   // name length with NUL; 0 for an unnamed field
    zinq_u32 name_skip;  // L, the length of the name area
    zinq_u16 id;         // 0 for none
} _fieldSkipRec, *_fieldSkip;

// The counts of the four kinds of handed-out references when a mark was taken.
typedef struct {
    zinq_u32 malloc_mark;
    zinq_u32 buffer_mark;
    zinq_u32 submsg_mark;
    zinq_u32 wire_refs;
} _zinqMsgRefMark;

// The shell. Every member belongs to the thread that uses the message, except `refs`, which
// is guarded by `ref_lock` once `ref_lock_inuse` is set.
struct __zinqMsg {
    zinq_u32 magic;       // ZINQMSG_MAGIC_LIVE while the handle is valid
    _zinqBuffer wire;     // holds the image; one reference owned
    zinq_u32 wire_off;    // offset of the image inside the buffer's data
    zinq_u32 refs;        // references to the shell
    zinq_u32 data_off;    // 0: whole view; else offset of the nested application image
    // Field identifier -> index in the current view, for views of many fields only: made and
    // filled on the first lookup by identifier (msgFindId); NULL until then.
    _zinqI32Map id_map;
    zinq_bool id_map_current; // id_map matches the index
    zinq_bool ids_seen;       // a field with an identifier was indexed or added
    _zinqDpq ref_marks;   // stack of malloc'd _zinqMsgRefMark; NULL until the first mark
    // Malloc blocks handed out by getters, freed by the message, in the order they came: the
    // first ZINQMSG_KEPT_IN_PLACE in the shell (reading an array or two costs no array of
    // references), the rest in `mem_more`, NULL until needed.
    void *mem_first[ZINQMSG_KEPT_IN_PLACE];
    zinq_u32 mem_count;
    _zinqDpa mem_more;
    _zinqDpa buffer_refs; // buffer references kept alive for pointers into an old image
    _zinqDpa submsg_refs; // nested shells handed out by getters, one reference each
    zinq_u32 wire_refs;   // pointers into the current image handed out and not yet cleared
    zinq_u32 mem_alloc;   // bytes available for the image from wire_off on
    zinq_u32 mem_used;    // bytes of the image in use, envelope included
    _fieldSkip fields;    // the index: fieldList or a malloc'd array
    zinq_u32 fields_alloc;
    zinq_u32 fields_used;
    zinq_bool fields_valid; // the index matches the current view
    zinq_bool can_destroy;  // TRUE: the application owns the message
    zinq_u8 e_flags;        // ZINQMSG_ENVELOPE_* bits, set while switching to the data view
    // Offsets from the image start of the envelope's routing values; 0 when absent. Valid
    // only in the data view.
    zinq_u32 subj_off;  // the wire subject of "sub"
    zinq_u32 reply_off; // the text of "return"
    zinq_u32 type_off;  // the text of "mtype"
    zinq_u32 did_off;   // the two value bytes of "cid"
    zinq_bool ref_lock_inuse;
    zinq_u32 flags; // ZINQMSG_FLAG_* bits
    _fieldSkipRec fieldList[ZINQMSG_INLINE_FIELDS]; // not cleared for a new shell
    __zinqMutexRec ref_lock; // made with ref_lock_inuse, not cleared for a new shell
    // From here on cleared for a new shell, from `port` to `block`.
    // Routing data that transports and daemons attach; the message object only clears it and
    // copies it into a second shell.
    zinq_ipport16 port;
    zinq_ipaddr32 source;
    zinq_ipaddr32 destination;
    zinq_u8 localOnly;
    zinq_u8 marked;
    zinq_u32 clientId;
    zinq_ipport16 dstPort;
    zinq_ipport16 srcPort;
    zinq_u32 encoding_off;               // offset of the data of the envelope field "e"
    zinq_u32 eventId;                    // the listener event that delivered the message
    void *closure;                       // that listener's closure
    zinq_bool fromPav;                   // came in through the other product's bridge
    struct _zinqPoolBlockRec_tag *block; // pool block of a pooled shell; NULL from calloc
};
typedef struct __zinqMsg _zinqMsgRec;

ZINQ_EXTERN_C_BEGIN

// The shell pool, made when the library opens and destroyed when it closes. Without it shells
// come from calloc.
zinq_status _zinqMsg_CreatePool(void) noexcept;
void _zinqMsg_DestroyPool(void) noexcept;
// Gives the shells the calling thread keeps at hand back to the pool: for a thread that
// unregisters from the pools.
void _zinqMsg_GiveBackThreadShells(void) noexcept;
// Allocated and free shells of the pool; returns its bytes (0 without a pool).
zinq_u64 _zinqMsg_PoolMemory(zinq_u32 *allocated, zinq_u32 *available) noexcept;

// A shell over an existing buffer at an offset, without copying: takes one buffer reference;
// the image's size word gives both the bytes in use and the allocation; the index is built on
// first use. ZINQ_INVALID_MSG when the bytes there are no image (no magic, a size word below 8
// or beyond the buffer). The Unlocked form is the same; it exists for callers that hold locks.
zinq_status _zinqMsg_CreateFromBuffer(zinqMsg *out, _zinqBuffer buffer, zinq_u32 offset) noexcept;
zinq_status _zinqMsg_CreateFromBufferUnlocked(zinqMsg *out, _zinqBuffer buffer,
                                              zinq_u32 offset) noexcept;
// The same, taking over a buffer reference the caller took (or will take before anything can
// release the shell, with _zinqBuffer_RetainMany for a whole batch).
zinq_status _zinqMsg_CreateFromBufferAdopting(zinqMsg *out, _zinqBuffer buffer,
                                              zinq_u32 offset) noexcept;
// A second shell over the same buffer with the same view, sizes, envelope positions, wire
// reference count, flags and routing data; the application owns it.
zinq_status _zinqMsg_CopyShell(zinqMsg *out, zinqMsg msg) noexcept;

// Reference count of the shell; the last release frees it.
void _zinqMsg_Retain(zinqMsg msg) noexcept;
void _zinqMsg_Release(zinqMsg msg) noexcept;

// Ownership: can_destroy cleared (library owns) or set (application owns).
void _zinqMsg_DisableDestroy(zinqMsg msg) noexcept;
void _zinqMsg_EnableDestroy(zinqMsg msg) noexcept;
zinq_bool _zinqMsg_CanDestroy(zinqMsg msg) noexcept;
zinq_bool _zinqMsg_Detached(zinqMsg msg) noexcept;
zinq_bool _zinqMsg_NotDetached(zinqMsg msg) noexcept;

// Gives the shell its own mutex for its reference count, for messages released from several
// threads; ZINQ_NO_MEMORY when the mutex cannot be made.
zinq_status _zinqMsg_CreateLock(zinqMsg msg) noexcept;

// Stamps the image and returns its buffer (the image starts at msg->wire_off); NULL for NULL.
_zinqBuffer _zinqMsg_Buffer(zinqMsg msg) noexcept;
// Shrinks the allocation to the bytes in use.
zinq_status _zinqMsg_Fit(zinqMsg msg) noexcept;
// Builds the index of the current view; ZINQ_CORRUPT_MSG for a malformed image.
zinq_status _zinqMsg_GenerateFieldList(zinqMsg msg) noexcept;
// Moves to a private copy of the image when pointers into it are outstanding or the buffer
// is shared. Every operation that changes the image calls it first.
zinq_status _zinqMsg_CopyIfNeeded(zinqMsg msg) noexcept;
// The private copy itself, with `extra` bytes of growth.
zinq_status _zinqMsg_CopyBuffer(zinqMsg msg, zinq_u32 extra) noexcept;

// Keeps what a decoder or converter produced so that it lives as long as the message's
// references: malloc blocks, nested shells, pointers into the image. On failure the value is
// released and the field record must not be used.
zinq_status _zinqMsg_MaintainField(zinqMsg msg, zinqMsgField *field,
                                   zinqMsgDataType data_type) noexcept;
// Keeps a malloc'd block handed out to the application; on failure the block is freed.
zinq_status _zinqMsg_MaintainMallocBuffer(zinqMsg msg, void *block) noexcept;

// The queue-limit marker.
void _zinqMsg_SetLimitExceeded(zinqMsg msg) noexcept;
void _zinqMsg_ClearLimitExceeded(zinqMsg msg) noexcept;
zinq_bool _zinqMsg_LimitExceeded(zinqMsg msg) noexcept;

// Names the listener that hands the message on to its application: what zinqMsg_GetEvent and
// zinqMsg_GetClosure answer afterwards (a certified listener, whose messages come through the
// library's own events). Nothing for an invalid message.
void _zinqMsg_SetDelivery(zinqMsg msg, zinq_u32 eventId, void *closure) noexcept;

ZINQ_EXTERN_C_END

// Helpers shared by the message modules (object, fields, envelope, text form).
namespace zinq {

inline zinq_bool msgIsValid(zinqMsg msg)
{
    return msg != nullptr && msg->magic == ZINQMSG_MAGIC_LIVE;
}

// The whole image, and the current view inside it.
inline zinq_u8 *msgImage(zinqMsg msg)
{
    return msg->wire->data + msg->wire_off;
}
inline zinq_u8 *msgView(zinqMsg msg)
{
    return msgImage(msg) + msg->data_off;
}
inline zinq_u32 msgViewSize(zinqMsg msg)
{
    return msg->mem_used - msg->data_off;
}

// Writes the size words (and magic bytes) of the image and of a nested data view, each only
// where it differs, so that shells sharing a buffer never write bytes another thread reads.
void msgStamp(zinqMsg msg);

// Makes the free room at the end of the allocation larger than `need`, growing by the larger
// of the allocation and the need (on a private copy when the image is shared or referenced).
// The caller has made its copy before change (_zinqMsg_CopyIfNeeded) already.
zinq_status msgEnsureRoom(zinqMsg msg, zinq_u32 need);
// Grows the allocation by `amount` bytes (copy-on-write when shared or referenced).
zinq_status msgGrow(zinqMsg msg, zinq_u32 amount);
// Makes sure one more index entry fits and one slot stays free after it.
zinq_status msgReserveIndex(zinqMsg msg);
// Builds the index when it is not valid.
inline zinq_status msgIndex(zinqMsg msg)
{
    return msg->fields_valid ? ZINQ_OK : _zinqMsg_GenerateFieldList(msg);
}
// The index of the last field of the view that carries identifier `id` (not 0); false when
// none does. A view of a few fields is searched in its index, which holds each identifier; a
// larger one through the identifier map, built here on first use.
bool msgFindId(zinqMsg msg, zinq_u16 id, zinq_u32 *index);
// A field with an identifier was appended at `index`: the map, when current, learns it.
void msgMapAppended(zinqMsg msg, zinq_u16 id, zinq_u32 index);

// A fresh empty shell (refs 1, application owned, no buffer). NULL when out of memory.
zinqMsg msgMakeShell(const char *file, int line);
// A fresh plain message with a buffer of `size` bytes holding the empty image.
zinq_status msgCreateEmpty(zinqMsg *out, zinq_u32 size, const char *file, int line);

// Releases everything handed out since `mark` (all when NULL), newest first.
void msgReleaseSince(zinqMsg msg, const _zinqMsgRefMark *mark);
// The current counts as a mark (not pushed).
_zinqMsgRefMark msgCurrentMark(zinqMsg msg);

// Drops every handed-out reference and every envelope position and empties the image.
void msgEmpty(zinqMsg msg);

} // namespace zinq
