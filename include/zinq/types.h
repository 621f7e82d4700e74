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

typedef int zinqBool;
#define ZINQ_FALSE 0
#define ZINQ_TRUE 1

#endif /* ZINQ_TYPES_H */
