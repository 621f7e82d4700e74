// HTML template buffers and the text coders of the administration pages: a page handler resets
// a buffer from its template, replaces the "$_NAME_$" markers with values (encoded for HTML or
// URLs), appends repeated lines and sends the text, its terminating zero byte included, as the
// "data" of its reply. Every value that came from outside (a subject, a client's name, a form
// field) goes in through an encoding kind, never as given.
//
// Locks: none. A buffer belongs to one page handler, which runs on one thread.
#pragma once

#include <cstdarg>

#include "zinq/status.h"
#include "zinq/types.h"

// Kinds of zinqHtmlBuffer_ReplaceEx.
enum : zinq_u32 {
    ZINQHTML_RAW = 0,           // as given: only for texts of the program itself
    ZINQHTML_TEXT_NBSP = 1,     // HTML-encoded, blanks as "&nbsp;"
    ZINQHTML_TEXT = 2,          // HTML-encoded, blanks as "&#32;" (so are 3 and 4)
    ZINQHTML_URL = 10,          // URL-encoded by zinqHtmlBuffer_UrlEncode
};

typedef struct zinqHtmlBufferRec {
    const char *templateText; // none, the caller's template or an owned copy
    zinq_u32 templateLength;  // bytes with the terminating zero byte; 0 without template
    zinq_u32 ownsTemplate;    // 1: templateText is ours to free
    char *text;               // working text, always zero-terminated
    zinq_u32 capacity;        // bytes allocated for text
    zinq_u32 length;          // bytes of text with its zero byte; 0 while empty
} zinqHtmlBufferRec, *zinqHtmlBuffer;

// The growable text buffer behind the encoders.
typedef struct _inputBufferRec {
    zinq_u32 length;   // characters held
    zinq_u32 capacity; // characters that fit; text has capacity + 1 bytes
    char *text;
} _inputBufferRec, *_inputBuffer;

ZINQ_EXTERN_C_BEGIN

// *out is written only when the call succeeds. Body flag 0: the buffer refers to the caller's
// template, which must outlive it. Body flag set: the buffer copies the text between the first
// "<body>" and the first "</body>" (ZINQ_NOT_FOUND when either is missing or nothing lies
// between them).
zinq_status zinqHtmlBuffer_Create(zinqHtmlBuffer *out, const char *templateText) noexcept;
zinq_status zinqHtmlBuffer_CreateEx(zinqHtmlBuffer *out, const char *templateText,
                                    zinq_bool body) noexcept;
zinq_status zinqHtmlBuffer_CreateFromString(zinqHtmlBuffer *out, const char *templateText,
                                            zinq_bool body) noexcept;
zinq_status zinqHtmlBuffer_CreateFromFile(zinqHtmlBuffer *out, const char *path,
                                          zinq_bool body) noexcept;
zinq_status zinqHtmlBuffer_Destroy(zinqHtmlBuffer buffer) noexcept;
zinq_status zinqHtmlBuffer_Reset(zinqHtmlBuffer buffer) noexcept;
zinq_status zinqHtmlBuffer_Empty(zinqHtmlBuffer buffer) noexcept;
// Replaces the first occurrence of the marker (none: nothing, ZINQ_OK); a NULL value removes
// it.
zinq_status zinqHtmlBuffer_Replace(zinqHtmlBuffer buffer, const char *marker,
                                   const char *value) noexcept;
zinq_status zinqHtmlBuffer_ReplaceU32(zinqHtmlBuffer buffer, const char *marker,
                                      zinq_u32 value) noexcept;
zinq_status zinqHtmlBuffer_ReplaceI32(zinqHtmlBuffer buffer, const char *marker,
                                      zinq_i32 value) noexcept;
zinq_status zinqHtmlBuffer_ReplaceU64(zinqHtmlBuffer buffer, const char *marker,
                                      zinq_u64 value) noexcept;
zinq_status zinqHtmlBuffer_ReplaceI64(zinqHtmlBuffer buffer, const char *marker,
                                      zinq_i64 value) noexcept;
// The value encoded by `kind` (ZINQHTML_*); an unknown kind replaces nothing.
zinq_status zinqHtmlBuffer_ReplaceEx(zinqHtmlBuffer buffer, const char *marker,
                                     const char *value, zinq_u32 kind) noexcept;
zinq_status zinqHtmlBuffer_Append(zinqHtmlBuffer buffer, const char *text) noexcept;

// New strings the caller frees; NULL for a NULL input or when memory runs out.
// Blank mode: 0 a blank stays, 1 "&#32;", 2 "&nbsp;", higher: dropped.
char *zinqHtmlBuffer_HtmlEncodeEx(const char *text, zinq_u32 blankMode) noexcept;
char *zinqHtmlBuffer_UrlEncode(const char *text) noexcept;
char *zinqHtmlBuffer_UrlDecode(const char *text) noexcept;
zinq_bool zinqHtmlBuffer_IsNMTOKENS(const char *text) noexcept;

// Coders into caller buffers; the result with its terminator must fit in `size` bytes.
zinq_status zinqHttp_UrlEncode(const char *text, char *buffer, zinq_u32 size) noexcept;
zinq_status zinqHttp_UrlDecode(const char *text, char *buffer, zinq_u32 size) noexcept;
// Decodes the first `length` bytes in place (stopping at a zero byte) and terminates the
// result; ZINQ_INVALID_ARG for a '%' without two characters after it inside the length.
zinq_status zinqHttp_UrlDecodeInPlace(char *text, zinq_u32 length) noexcept;
zinq_status zinqHttp_Base64Encode(const char *text, char *buffer, zinq_u32 size) noexcept;

_inputBuffer _inputBuffer_Create(zinq_u32 capacity) noexcept;
void _inputBuffer_Free(_inputBuffer buffer) noexcept;
void _inputBuffer_Reset(_inputBuffer buffer) noexcept;
zinq_status _inputBuffer_Append(_inputBuffer buffer, const char *text) noexcept;
zinq_status _inputBuffer_AppendChar(_inputBuffer buffer, char c) noexcept;
zinq_status _inputBuffer_AppendNumber(_inputBuffer buffer, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
zinq_status _inputBuffer_AppendInt(_inputBuffer buffer, int value) noexcept;
zinq_status _inputBuffer_AppendReal(_inputBuffer buffer, double value) noexcept;
const char *_inputBuffer_GetBuffer(_inputBuffer buffer) noexcept;
zinq_u32 _inputBuffer_GetLength(_inputBuffer buffer) noexcept;
zinq_u32 _inputBuffer_GetCapacity(_inputBuffer buffer) noexcept;
char *_inputBuffer_ToString(_inputBuffer buffer) noexcept;

ZINQ_EXTERN_C_END
