/* Messages: field types, the in-memory field record, per-type handlers and the helpers that
   application handlers use to read and write the message image. */
#ifndef ZINQ_MSG_H
#define ZINQ_MSG_H

#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* A message. Every operation refuses a NULL or destroyed handle. */
typedef struct __zinqMsg *zinqMsg;

/* Field type codes. In memory a field has one of the specific codes; on the wire the scalar
   integers, floats, port and address travel under the generic codes 10 to 13 followed by a
   width byte, and readers map them back. 128 to 255 are free for application types. */
#define ZINQMSG_BADDATA 0
#define ZINQMSG_MSG 1
#define ZINQMSG_SUBJECT 2
#define ZINQMSG_DATETIME 3
#define ZINQMSG_OPAQUE 7
#define ZINQMSG_STRING 8
#define ZINQMSG_BOOL 9
#define ZINQMSG_IPDATA 10 /* wire only: port or address */
#define ZINQMSG_INT 11    /* wire only: signed integer */
#define ZINQMSG_UINT 12   /* wire only: unsigned integer */
#define ZINQMSG_REAL 13   /* wire only: floating point */
#define ZINQMSG_I8 14
#define ZINQMSG_U8 15
#define ZINQMSG_I16 16
#define ZINQMSG_U16 17
#define ZINQMSG_I32 18
#define ZINQMSG_U32 19
#define ZINQMSG_I64 20
#define ZINQMSG_U64 21
#define ZINQMSG_NONE 22
#define ZINQMSG_F32 24
#define ZINQMSG_F64 25
#define ZINQMSG_IPPORT16 26
#define ZINQMSG_IPADDR32 27
#define ZINQMSG_I8ARRAY 34
#define ZINQMSG_U8ARRAY 35
#define ZINQMSG_I16ARRAY 36
#define ZINQMSG_U16ARRAY 37
#define ZINQMSG_I32ARRAY 38
#define ZINQMSG_U32ARRAY 39
#define ZINQMSG_I64ARRAY 40
#define ZINQMSG_U64ARRAY 41
#define ZINQMSG_F32ARRAY 44
#define ZINQMSG_F64ARRAY 45
#define ZINQMSG_XML 47
#define ZINQMSG_STRINGARRAY 48
#define ZINQMSG_MSGARRAY 49

/* A point in time: seconds since 1970-01-01 UTC and nanoseconds (0 to 999999999). The wire
   keeps seconds as a signed 40-bit value and microseconds. */
typedef struct {
    zinq_i64 sec;
    zinq_u32 nsec;
} zinqMsgDateTime;

/* The value of a field; which member holds it follows from the field's type. */
typedef union {
    zinqMsg msg;
    const char *str;
    const void *buf;
    const void *array; /* numeric elements, or texts / messages for the two pointer arrays */
    zinq_bool boolean;
    zinq_i8 i8;
    zinq_u8 u8;
    zinq_i16 i16;
    zinq_u16 u16;
    zinq_i32 i32;
    zinq_u32 u32;
    zinq_i64 i64;
    zinq_u64 u64;
    zinq_f32 f32;
    zinq_f64 f64;
    zinq_ipport16 ipport16;  /* network byte order */
    zinq_ipaddr32 ipaddr32;  /* network byte order */
    zinqMsgDateTime date;
} zinqLocalData;

/* One field in memory. size: the width for scalars (12 for a date-time, 4 for a boolean), the
   element width for numeric arrays, the byte count for strings (NUL included), opaque, XML and
   subjects, the encoded byte count for string and message arrays. count: the element count of
   arrays, 1 otherwise. id: 0 for a field without identifier. */
typedef struct {
    const char *name;
    zinq_u32 size;
    zinq_u32 count;
    zinqLocalData data;
    zinq_u16 id;
    zinq_u8 type;
} zinqMsgField;

/* What a decoder or converter left in a field record, and so who owns it. */
typedef enum {
    zinqMsgData_Primitive = 0,     /* the value lies in the record, or belongs to someone else */
    zinqMsgData_MallocBlock = 1,   /* data is a malloc'd block that the message frees */
    zinqMsgData_SubMessage = 2,    /* data is a message handle */
    zinqMsgData_WireReference = 3  /* data points into the message image */
} zinqMsgDataType;

/* Writes the size prefix and data of a field at *buffer (just after the type byte) and
   advances *buffer. mem_available: bytes free from *buffer to the end of the allocation; when
   they do not suffice it answers ZINQ_NO_MEMORY before writing anything that matters, and is
   called again with more room. It may rewrite the type byte just before *buffer. */
typedef zinq_status (*zinqMsgData_Encoder)(zinq_u8 **buffer, zinq_u32 mem_available,
                                           const zinqMsgField *field);
/* Reads a field's value from *buffer (just after the type byte) into field, whose type, id
   and name the caller has set; *data_type comes in as zinqMsgData_Primitive and tells what the
   result is. The data lies within the field's own size prefix. */
typedef zinq_status (*zinqMsgData_Decoder)(const zinq_u8 **buffer, zinqMsgField *field,
                                           zinqMsgDataType *data_type);
/* Replaces the decoded value in field by its conversion to type; on failure the record is
   unchanged. */
typedef zinq_status (*zinqMsgData_Converter)(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type);

/* Size prefixes: content_size plus the length of its prefix (1, 3 or 5 bytes). */
ZINQ_API zinq_u32 zinqMsgData_ByteSize(zinq_u32 content_size) ZINQ_NOEXCEPT;
/* Writes the prefix for size at *buffer and advances. */
ZINQ_API zinq_status zinqMsgData_SetSize(zinq_u8 **buffer, zinq_u32 size) ZINQ_NOEXCEPT;
/* Reads a prefix at *buffer, stores the data length and advances past the prefix. */
ZINQ_API zinq_status zinqMsgData_GetSize(const zinq_u8 **buffer, zinq_u32 *data_size) ZINQ_NOEXCEPT;
/* Writes the prefix for len and len bytes from src, and advances. Does not check room. */
ZINQ_API zinq_status zinqMsgData_CopyBytes(zinq_u8 **buffer, const void *src,
                                           zinq_u32 len) ZINQ_NOEXCEPT;
/* Reads a prefix, returns a pointer to the data in place and its length, and advances past
   the data. */
ZINQ_API zinq_status zinqMsgData_GetBytes(const zinq_u8 **buffer, const void **src,
                                          zinq_u32 *len) ZINQ_NOEXCEPT;
/* Memory for results reported as zinqMsgData_MallocBlock. */
ZINQ_API void *zinqMsgData_Malloc(zinq_u32 size) ZINQ_NOEXCEPT;

/* Installs an application type's handlers (any may be NULL); types 0 to 127 are reserved.
   Register types before messages of those types are made or read. */
ZINQ_API zinq_status zinqMsg_SetHandlers(zinq_u8 type, zinqMsgData_Encoder encoder,
                                         zinqMsgData_Decoder decoder,
                                         zinqMsgData_Converter converter) ZINQ_NOEXCEPT;
/* Carries an application type exactly like an opaque field, under its own code. */
ZINQ_API zinq_status zinqMsg_SetOpaqueHandlers(zinq_u8 type) ZINQ_NOEXCEPT;

/* The current wall-clock time. */
ZINQ_API zinq_status zinqMsg_GetCurrentTime(zinqMsgDateTime *now) ZINQ_NOEXCEPT;
/* The current time as text: local "YYYY-MM-DD hh:mm:ss" and UTC in the date-time text form.
   Either buffer may be NULL; each must hold 64 bytes. */
ZINQ_API zinq_status zinqMsg_GetCurrentTimeString(char *local_time,
                                                  char *utc_time) ZINQ_NOEXCEPT;
/* Kept for applications that set code pages; texts are passed through unchanged. */
ZINQ_API zinq_status zinq_SetCodePages(const char *host_code_page,
                                       const char *network_code_page) ZINQ_NOEXCEPT;

/* Message operations that the field handlers rely on. */
/* The user data image of a message, stamped; valid until the message changes or goes away. */
ZINQ_API zinq_status zinqMsg_GetAsBytes(zinqMsg message, const void **bytes) ZINQ_NOEXCEPT;
/* The byte size of the user data image. */
ZINQ_API zinq_status zinqMsg_GetByteSize(zinqMsg message, zinq_u32 *size) ZINQ_NOEXCEPT;
/* The one-line text form of a message; the text belongs to the message. */
ZINQ_API zinq_status zinqMsg_ConvertToString(zinqMsg message, const char **text) ZINQ_NOEXCEPT;

/* ---- The message object ----

   Everything a getter hands out (names, values, strings, arrays, nested messages, converted
   values, text forms) belongs to the message: it stays valid until the application clears
   the references taken since zinqMsg_MarkReferences with zinqMsg_ClearReferences, resets or
   destroys the message, even when the message changes in between. A message is used by one
   thread at a time. */

/* An empty message owned by the caller; CreateEx with room for initialSize bytes (at least
   32). The Real forms take the caller's file and line for the pool's diagnostics. */
ZINQ_API zinq_status zinqMsg_Create(zinqMsg *message) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_CreateEx(zinqMsg *message, zinq_u32 initialSize) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_CreateReal(zinqMsg *message, const char *file,
                                        int line) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_CreateExReal(zinqMsg *message, zinq_u32 initialSize,
                                          const char *file, int line) ZINQ_NOEXCEPT;
/* A message holding a copy of an image (as many bytes as its size word says, which the
   caller vouches are readable). ZINQ_INVALID_MSG for bytes without the magic at offset 4 or
   a size word below 8. Fields are checked when first used: a corrupt image gives
   ZINQ_CORRUPT_MSG then. */
ZINQ_API zinq_status zinqMsg_CreateFromBytes(zinqMsg *message, const void *bytes) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_CreateFromBytesReal(zinqMsg *message, const void *bytes,
                                                 const char *file, int line) ZINQ_NOEXCEPT;
/* An independent message holding a copy of the application data (not the envelope). */
ZINQ_API zinq_status zinqMsg_CreateCopy(zinqMsg message, zinqMsg *copy) ZINQ_NOEXCEPT;
/* ZINQ_NOT_PERMITTED for a message the library owns (a callback's, or a nested one). */
ZINQ_API zinq_status zinqMsg_Destroy(zinqMsg message) ZINQ_NOEXCEPT;
/* Takes over a message the library owns, so that it outlives the callback; destroy it once. */
ZINQ_API zinq_status zinqMsg_Detach(zinqMsg message) ZINQ_NOEXCEPT;
/* Removes every field, the envelope and every handed-out reference. */
ZINQ_API zinq_status zinqMsg_Reset(zinqMsg message) ZINQ_NOEXCEPT;
/* Grows the allocation by amount bytes; a negative amount shrinks it, never below the bytes
   in use (ZINQ_INVALID_ARG). */
ZINQ_API zinq_status zinqMsg_Expand(zinqMsg message, zinq_i32 amount) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetNumFields(zinqMsg message, zinq_u32 *count) ZINQ_NOEXCEPT;
/* Copies the image; ZINQ_INSUFFICIENT_BUFFER when it needs more than capacity bytes. */
ZINQ_API zinq_status zinqMsg_GetAsBytesCopy(zinqMsg message, void *bytes,
                                            zinq_u32 capacity) ZINQ_NOEXCEPT;
/* The whole image, envelope included; valid until the message changes or goes away. */
ZINQ_API zinq_status zinqMsg_GetAsEnvelopeBytes(zinqMsg message,
                                                const void **bytes) ZINQ_NOEXCEPT;
/* A second message viewing the whole envelope; the caller destroys it. */
ZINQ_API zinq_status zinqMsg_GetEnvelope(zinqMsg message, zinqMsg *envelope) ZINQ_NOEXCEPT;
/* Marks nest: ClearReferences releases what was handed out since the latest mark.
   ZINQ_INVALID_MSG when the message never had a mark, ZINQ_NOT_PERMITTED when none is left. */
ZINQ_API zinq_status zinqMsg_MarkReferences(zinqMsg message) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_ClearReferences(zinqMsg message) ZINQ_NOEXCEPT;
/* The listener event (an object id) and closure that delivered the message;
   ZINQ_INVALID_MSG when it was not delivered by a listener. */
ZINQ_API zinq_status zinqMsg_GetEvent(zinqMsg message, zinq_u32 *event) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetClosure(zinqMsg message, void **closure) ZINQ_NOEXCEPT;

/* Writes the text form and a newline to standard error; PrintEnvelope the whole envelope. */
ZINQ_API zinq_status zinqMsg_Print(zinqMsg message) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_PrintEnvelope(zinqMsg message) ZINQ_NOEXCEPT;

/* ---- Fields ----

   A field is found by identifier (when not 0 and present) or else by name: the first field
   of that name, or with a NULL name the first field without one; a field found by name must
   carry no identifier or the one given (ZINQ_ID_CONFLICT). Names have at most 126
   characters; only named fields may have an identifier (1 to 65535). A getter asked for
   another type than the field's converts the value (ZINQ_CONVERSION_FAILED when it cannot).
   Updates replace a value in place, or add the field when there is none. */

ZINQ_API zinq_status zinqMsg_AddField(zinqMsg message, const zinqMsgField *field) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateField(zinqMsg message,
                                         const zinqMsgField *field) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_RemoveFieldEx(zinqMsg message, const char *name,
                                           zinq_u16 fieldId) ZINQ_NOEXCEPT;
/* Removes the n-th field (from 1) of a name. */
ZINQ_API zinq_status zinqMsg_RemoveFieldInstance(zinqMsg message, const char *name,
                                                 zinq_u32 instance) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetFieldEx(zinqMsg message, const char *name, zinqMsgField *field,
                                        zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetFieldInstance(zinqMsg message, const char *name,
                                              zinqMsgField *field,
                                              zinq_u32 instance) ZINQ_NOEXCEPT;
/* The field at a position, from 0. */
ZINQ_API zinq_status zinqMsg_GetFieldByIndex(zinqMsg message, zinqMsgField *field,
                                             zinq_u32 fieldIndex) ZINQ_NOEXCEPT;

#define ZINQMSG_DECLARE_SCALAR(Name, T)                                                          \
    ZINQ_API zinq_status zinqMsg_Add##Name##Ex(zinqMsg message, const char *name, T value,       \
                                               zinq_u16 fieldId) ZINQ_NOEXCEPT;                   \
    ZINQ_API zinq_status zinqMsg_Update##Name##Ex(zinqMsg message, const char *name, T value,    \
                                                  zinq_u16 fieldId) ZINQ_NOEXCEPT;                \
    ZINQ_API zinq_status zinqMsg_Get##Name##Ex(zinqMsg message, const char *name, T *value,      \
                                               zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQMSG_DECLARE_SCALAR(Bool, zinq_bool)
ZINQMSG_DECLARE_SCALAR(I8, zinq_i8)
ZINQMSG_DECLARE_SCALAR(U8, zinq_u8)
ZINQMSG_DECLARE_SCALAR(I16, zinq_i16)
ZINQMSG_DECLARE_SCALAR(U16, zinq_u16)
ZINQMSG_DECLARE_SCALAR(I32, zinq_i32)
ZINQMSG_DECLARE_SCALAR(U32, zinq_u32)
ZINQMSG_DECLARE_SCALAR(I64, zinq_i64)
ZINQMSG_DECLARE_SCALAR(U64, zinq_u64)
ZINQMSG_DECLARE_SCALAR(F32, zinq_f32)
ZINQMSG_DECLARE_SCALAR(F64, zinq_f64)
/* Port and address in network byte order. */
ZINQMSG_DECLARE_SCALAR(IPPort16, zinq_ipport16)
ZINQMSG_DECLARE_SCALAR(IPAddr32, zinq_ipaddr32)
#undef ZINQMSG_DECLARE_SCALAR

/* Numeric arrays: count elements; the getters hand out the elements and their count. */
#define ZINQMSG_DECLARE_ARRAY(Name, T)                                                           \
    ZINQ_API zinq_status zinqMsg_Add##Name##ArrayEx(zinqMsg message, const char *name,           \
                                                    const T *array, zinq_u32 count,              \
                                                    zinq_u16 fieldId) ZINQ_NOEXCEPT;             \
    ZINQ_API zinq_status zinqMsg_Update##Name##ArrayEx(zinqMsg message, const char *name,        \
                                                       const T *array, zinq_u32 count,           \
                                                       zinq_u16 fieldId) ZINQ_NOEXCEPT;          \
    ZINQ_API zinq_status zinqMsg_Get##Name##ArrayEx(zinqMsg message, const char *name,           \
                                                    const T **array, zinq_u32 *count,            \
                                                    zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQMSG_DECLARE_ARRAY(I8, zinq_i8)
ZINQMSG_DECLARE_ARRAY(U8, zinq_u8)
ZINQMSG_DECLARE_ARRAY(I16, zinq_i16)
ZINQMSG_DECLARE_ARRAY(U16, zinq_u16)
ZINQMSG_DECLARE_ARRAY(I32, zinq_i32)
ZINQMSG_DECLARE_ARRAY(U32, zinq_u32)
ZINQMSG_DECLARE_ARRAY(I64, zinq_i64)
ZINQMSG_DECLARE_ARRAY(U64, zinq_u64)
ZINQMSG_DECLARE_ARRAY(F32, zinq_f32)
ZINQMSG_DECLARE_ARRAY(F64, zinq_f64)
#undef ZINQMSG_DECLARE_ARRAY

/* A nested message; the handle a getter returns belongs to the parent. */
ZINQ_API zinq_status zinqMsg_AddMsgEx(zinqMsg message, const char *name, zinqMsg value,
                                      zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateMsgEx(zinqMsg message, const char *name, zinqMsg value,
                                         zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetMsgEx(zinqMsg message, const char *name, zinqMsg *value,
                                      zinq_u16 fieldId) ZINQ_NOEXCEPT;
/* A subject in its wire form (big-endian total length, token count, tokens), or from its
   dotted text (ZINQ_INVALID_SUBJECT when the text is no subject). */
ZINQ_API zinq_status zinqMsg_AddSubjectEx(zinqMsg message, const char *name,
                                          const zinq_u8 *subject, zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateSubjectEx(zinqMsg message, const char *name,
                                             const zinq_u8 *subject,
                                             zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetSubjectEx(zinqMsg message, const char *name,
                                          const zinq_u8 **subject, zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_AddStringAsSubjectEx(zinqMsg message, const char *name,
                                                  const char *subject,
                                                  zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateStringAsSubjectEx(zinqMsg message, const char *name,
                                                     const char *subject,
                                                     zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_AddDateTimeEx(zinqMsg message, const char *name,
                                           const zinqMsgDateTime *value,
                                           zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateDateTimeEx(zinqMsg message, const char *name,
                                              const zinqMsgDateTime *value,
                                              zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetDateTimeEx(zinqMsg message, const char *name,
                                           zinqMsgDateTime *value, zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_AddOpaqueEx(zinqMsg message, const char *name, const void *value,
                                         zinq_u32 size, zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateOpaqueEx(zinqMsg message, const char *name,
                                            const void *value, zinq_u32 size,
                                            zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetOpaqueEx(zinqMsg message, const char *name, const void **value,
                                         zinq_u32 *size, zinq_u16 fieldId) ZINQ_NOEXCEPT;
/* A text; the getter hands out NULL for an empty STRING field. */
ZINQ_API zinq_status zinqMsg_AddStringEx(zinqMsg message, const char *name, const char *value,
                                         zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateStringEx(zinqMsg message, const char *name,
                                            const char *value, zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetStringEx(zinqMsg message, const char *name, const char **value,
                                         zinq_u16 fieldId) ZINQ_NOEXCEPT;
/* An XML document, carried compressed; the getter hands out the document's bytes. */
ZINQ_API zinq_status zinqMsg_AddXmlEx(zinqMsg message, const char *name, const void *value,
                                      zinq_u32 size, zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateXmlEx(zinqMsg message, const char *name, const void *value,
                                         zinq_u32 size, zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetXmlEx(zinqMsg message, const char *name, const void **value,
                                      zinq_u32 *size, zinq_u16 fieldId) ZINQ_NOEXCEPT;
/* A field without value; the getter answers ZINQ_OK for a NONE field. */
ZINQ_API zinq_status zinqMsg_AddNoneEx(zinqMsg message, const char *name,
                                       zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetNoneEx(zinqMsg message, const char *name,
                                       zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_AddStringArrayEx(zinqMsg message, const char *name,
                                              const char **array, zinq_u32 count,
                                              zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateStringArrayEx(zinqMsg message, const char *name,
                                                 const char **array, zinq_u32 count,
                                                 zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetStringArrayEx(zinqMsg message, const char *name,
                                              const char ***array, zinq_u32 *count,
                                              zinq_u16 fieldId) ZINQ_NOEXCEPT;
/* Message arrays; the handles a getter returns belong to the parent. */
ZINQ_API zinq_status zinqMsg_AddMsgArrayEx(zinqMsg message, const char *name,
                                           const zinqMsg *array, zinq_u32 count,
                                           zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_UpdateMsgArrayEx(zinqMsg message, const char *name,
                                              const zinqMsg *array, zinq_u32 count,
                                              zinq_u16 fieldId) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetMsgArrayEx(zinqMsg message, const char *name,
                                           const zinqMsg **array, zinq_u32 *count,
                                           zinq_u16 fieldId) ZINQ_NOEXCEPT;

/* ---- Routing ----

   A message that travels carries its routing in an envelope around the application fields;
   the field operations above always see the application fields. */

/* The send subject (at most 255 wire bytes for "_INBOX." subjects, else 200); NULL removes
   it. ZINQ_INVALID_SUBJECT for an invalid or too long subject. */
ZINQ_API zinq_status zinqMsg_SetSendSubject(zinqMsg message, const char *subject) ZINQ_NOEXCEPT;
/* ZINQ_NOT_FOUND (and NULL) when there is none. */
ZINQ_API zinq_status zinqMsg_GetSendSubject(zinqMsg message, const char **subject) ZINQ_NOEXCEPT;
/* The reply subject, kept as text; NULL removes it. */
ZINQ_API zinq_status zinqMsg_SetReplySubject(zinqMsg message, const char *subject) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetReplySubject(zinqMsg message,
                                             const char **subject) ZINQ_NOEXCEPT;
/* A complete message from subjects and field records in one allocation. */
ZINQ_API zinq_status zinqMsg_Write(zinqMsg *message, const char *sendSubject,
                                   const char *replySubject, const zinqMsgField *fields,
                                   zinq_u32 count) ZINQ_NOEXCEPT;
/* A complete message whose only field is an OPAQUE field named "" holding length bytes. */
ZINQ_API zinq_status zinqMsg_WriteOpaque(zinqMsg *message, const char *sendSubject,
                                         const char *replySubject, const void *bytes,
                                         zinq_u32 length) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_MSG_H */
