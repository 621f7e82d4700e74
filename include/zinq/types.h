/* Basic types and the export marker of the zinq C API. */
#ifndef ZINQ_TYPES_H
#define ZINQ_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZINQ_EXTERN_C_BEGIN extern "C" {
#define ZINQ_EXTERN_C_END }
#define ZINQ_NOEXCEPT noexcept
#else
#define ZINQ_EXTERN_C_BEGIN
#define ZINQ_EXTERN_C_END
#define ZINQ_NOEXCEPT
#endif

/* Marks a function that libzinq.so exports. The library's version script is what
   decides the exported set; the marker documents it and keeps the default visibility. */
#define ZINQ_API __attribute__((visibility("default")))

typedef int zinq_bool;
#define ZINQ_FALSE 0
#define ZINQ_TRUE 1

typedef int8_t zinq_i8;
typedef uint8_t zinq_u8;
typedef int16_t zinq_i16;
typedef uint16_t zinq_u16;
typedef int32_t zinq_i32;
typedef uint32_t zinq_u32;
typedef int64_t zinq_i64;
typedef uint64_t zinq_u64;
typedef float zinq_f32;
typedef double zinq_f64;

/* An IPv4 address and a port, always in network byte order. */
typedef uint32_t zinq_ipaddr32;
typedef uint16_t zinq_ipport16;

#endif /* ZINQ_TYPES_H */
