// XML utilities of the administration pages: the configuration document travels through HTML
// pages, shown as indented text (_zinqXML_Format) and pasted back into a form
// (_zinqXML_Convert), and is parsed and checked against the one grammar, qz_dtd, before any of
// it is applied (_zinqHttp_XmlParse).
//
// Posted documents are outside input. The parser never reads a file or the network: no
// external subset, no external entity, no entity substitution; a document that declares
// entities of its own is refused, as is one larger than the web body cap or nested deeper
// than any valid document can be. Only the built-in grammar is ever used for validation.
//
// Locks: none; no state is kept between calls.
#pragma once

#include <libxml/tree.h>

#include <cstddef>

#include "zinq/status.h"
#include "zinq/types.h"

// The grammar of every XML configuration document, zero-terminated.
extern const char qz_dtd[];

// Largest document accepted (the web interface's body cap) and deepest nesting.
inline constexpr size_t kZinqXmlMaxDocument = 4u * 1024u * 1024u;
inline constexpr int kZinqXmlMaxDepth = 32;
// The validity message area.
inline constexpr size_t kZinqXmlValidityArea = 6144;

// Called for every child node of "configuration" in document order (text nodes included);
// a non-zero result ends the walk.
typedef zinq_status (*zinqXmlConfigCallback)(xmlDocPtr doc, xmlNodePtr node, char *error,
                                             size_t size);

ZINQ_EXTERN_C_BEGIN

// Rewrites *text (allocated by libxml2, e.g. a dump) in place as indented display text;
// *length receives its bytes with the terminator (-1 when it could not be reallocated).
zinq_status _zinqXML_Format(char **text, int *length) noexcept;
// Escapes what lies inside double-quoted values for the parser; *out is a new string (free).
zinq_status _zinqXML_Convert(const char *text, size_t length, char **out) noexcept;
// The first length bytes with '<' as "&lt;" and '>' as "&gt;<br>"; *out is a new string (free).
zinq_status _zinqXML_ToHtml(const char *text, size_t length, char **out) noexcept;
// Converts and push-parses the text in chunks of 1024 bytes; NULL with the message in error
// (also logged) when it cannot.
xmlDocPtr _zinqXML_Parse(const char *text, size_t length, char *error, size_t size) noexcept;
// Parses, validates against qz_dtd and calls the callback for each child of "configuration".
zinq_status _zinqHttp_XmlParse(const char *text, size_t length, zinqXmlConfigCallback callback,
                               char *error, size_t size) noexcept;

zinq_bool is_whitespace(char c) noexcept;
const char *eatSpace(const char *text) noexcept;
zinq_bool is_xml_apos_ref(const char *text) noexcept;

ZINQ_EXTERN_C_END
