// Subjects in their wire form: the compact byte form in which a subject travels inside the
// library, in message fields, on the client-daemon link and between daemons.
//
// Text form: tokens of 1 to 127 characters joined by "."; the one-character token "*" matches
// any one token, ">" one or more trailing tokens and must come last.
//
// Wire form (all big-endian, no alignment):
//   [0..1] total length in bytes, these 3 header bytes included (at most 255 for a valid subject)
//   [2]    token count
//   [3..]  each token: 1 byte (characters + 2), the characters, one NUL
// so A.BC is 00 0A 02 03 41 00 04 42 43 00. A pointer to a token's characters is a C string.
// The empty subject (total 3, count 0) is the start state of a subject built token by token.
//
// Every operation works on caller-owned buffers and allocates nothing; sizes are buffer sizes in
// bytes; token numbers count from 1. None takes a lock: callers serialise access to a buffer.
#pragma once

#include "zinq/types.h"

// A wire subject: pointer to its first byte.
typedef zinq_u8 *_zinqSubject;

// Longest valid wire subject, in bytes.
#define ZINQ_SUBJECT_MAX_TOTAL 255
// Longest token, in characters.
#define ZINQ_SUBJECT_MAX_TOKEN 127
// The first byte of a SUBJECT field's encoded data (the two-byte size marker of a field).
#define ZINQ_SUBJECT_FIELD_MARKER 121

ZINQ_EXTERN_C_BEGIN

// Writes the empty subject; 3, or -1 when size is below 3.
int _zinqSubject_Create(zinq_u8 *buffer, int size) noexcept;

// Parses the text form; the total length (at most size and at most 255), or -1. After -1 the
// buffer may hold a partly written subject that must not be used.
int _zinqSubject_InitFromString(zinq_u8 *buffer, int size, const char *text) noexcept;

// Appends the token strlen(token) characters long; the new total, or -1 (buffer unchanged) when
// the new total would not stay strictly below size. Neither the token's content nor the 255 limit
// is checked, only what the wire form can represent (a token of at most 253 characters, at most
// 255 tokens, a total of at most 65535).
int _zinqSubject_AddToken(zinq_u8 *buffer, int size, const char *token) noexcept;

// As _zinqSubject_AddToken with an explicit character count; the characters need no NUL, one is
// written behind them.
int _zinqSubject_AppendToken(zinq_u8 *buffer, int size, const char *chars, int count) noexcept;

// The characters of token n (NUL-terminated, inside the subject); NULL when n is 0 or above the
// token count.
const char *_zinqSubject_FindToken(const zinq_u8 *subject, int n) noexcept;

// Writes the dotted text and returns out; NULL, with nothing written, when size is below the
// subject's total length (the text is always shorter than the wire form). The empty subject
// gives "".
char *_zinqSubject_ToString(char *out, int size, const zinq_u8 *subject) noexcept;

// True when some token is the wildcard "*" or ">".
zinq_bool _zinqSubject_HasWildCards(const zinq_u8 *subject) noexcept;

// Appends the source's tokens first to last (inclusive) with _zinqSubject_AddToken, stopping at
// the first that does not exist or does not fit; the last _zinqSubject_AddToken result (-1 when
// a token did not fit), or 0 when nothing was appended.
int _zinqSubject_CopyTokens(zinq_u8 *buffer, int size, const zinq_u8 *source, int first,
                            int last) noexcept;

// strlen(text) plus the number of tokens (dots + 1): what the text costs as a wire subject
// without its header; 1 for "", -1 for NULL.
int _zinqSubjectString_Len(const char *text) noexcept;

// out = prefix's tokens then subject's tokens; false when the result exceeds size. out may be
// the subject's own buffer. The 255 limit is not checked.
zinq_bool _zinqSubject_AddPrefix(zinq_u8 *out, int size, const zinq_u8 *subject,
                                 const zinq_u8 *prefix) noexcept;

// When prefix's tokens are a proper leading part of subject's (byte for byte), out = the
// remaining tokens and true; false otherwise or when the result exceeds size. The empty prefix
// gives a copy; a prefix equal to the subject gives false. out may be the subject's own buffer.
zinq_bool _zinqSubject_StripPrefix(zinq_u8 *out, int size, const zinq_u8 *subject,
                                   const zinq_u8 *prefix) noexcept;

// Drops the last token in place; the new total, or -1 for the empty subject.
int _zinqSubject_RemoveLastToken(zinq_u8 *subject) noexcept;

// Total order of wire forms (not of texts): the shorter total first, then byte by byte.
// Negative, 0 or positive.
int _zinqSubject_Compare(const zinq_u8 *subject1, const zinq_u8 *subject2) noexcept;

// Writes into out the pattern that matches exactly the subjects both patterns match; 1, or 0
// when they share no subject, either has no token, or the result exceeds size (out untouched).
// out must not overlap either pattern.
int _zinqSubject_Intersection(const zinq_u8 *pattern0, const zinq_u8 *pattern1, zinq_u8 *out,
                              int size) noexcept;

// True when pattern2 matches every subject that pattern1 matches.
zinq_bool _zinqSubject_IsContainedBy(const zinq_u8 *pattern1, const zinq_u8 *pattern2) noexcept;

// Structural check of received bytes: a total of 3 to 255 (the caller guarantees that many bytes
// are readable), tokens with length bytes of at least 2 that each end in a NUL inside the total,
// exactly the token count, and nothing left over. Token content is not checked.
zinq_bool _zinqSubject_IsValidSubject(const zinq_u8 *subject) noexcept;

// True when data is not NULL, begins with the field marker 121 and a valid wire subject follows.
zinq_bool _zinqSubject_IsValidSubjectField(const zinq_u8 *data) noexcept;

ZINQ_EXTERN_C_END
