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

ZINQ_EXTERN_C_END

#endif /* ZINQ_MSG_H */
