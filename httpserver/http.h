// The embedded HTTP server of the daemons and qzcache. It accepts HTTP (and, with the web TLS
// plug-in, HTTPS) connections, turns each complete request into a message on the intra-process
// transport on the subject "_HTTP.<port>.<page>", waits for the reply of whichever page handler
// listens there and writes it back as an HTTP/1.0 response, then closes. It knows no page,
// template or login: handlers are ordinary listeners made with zinqHttp_CreateListener.
//
// Request message fields: "method", "session-args" (the text after '?', when there is one),
// "version", one lower-cased field per header line, "post-data" (POST: a message with one
// STRING per name=value pair) and "qz-meta" {"ssl", "peer" (the client's address, dotted),
// "local" (true when the client is on this host: a loopback address, or the very address it
// reached the server on)}. A reply without usable fields closes the connection unanswered. A reply carries "data" (OPAQUE) and
// "content-type" for 200, or "auth-type" and "realm" for 401.
//
// Threads: accept, read and write callbacks, timers and reply listeners all run on the server's
// own queue "HTTP", dispatched by the one thread zinqHttp_Start makes; the connection records
// need no lock. The object-id lock covers the getters.
#pragma once

#include "zinq/events.h"
#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

typedef zinq_u32 zinqHttp;

// Bytes of request text (request line and headers) a connection holds before the empty line.
#define ZINQHTTP_HEADER_LIMIT 8192u
// Largest POST body accepted: room for an XML configuration import. A Content-Length above it
// is refused before anything is allocated for the body.
#define ZINQHTTP_BODY_LIMIT (4u * 1024u * 1024u)
// Bytes all connections together may hold for bodies beyond their header buffers: four bodies
// at the limit. A connection that needs more room than is left makes the server close the
// oldest connections that hold a body until it fits (one log line each).
#define ZINQHTTP_BODY_TOTAL_LIMIT (4u * ZINQHTTP_BODY_LIMIT)
// Seconds a connection may take to send its request, and to take its response; the second
// also bounds the wait for the page handler, so that a request no handler answers is closed.
#define ZINQHTTP_REQUEST_SECONDS 20.0
#define ZINQHTTP_RESPONSE_SECONDS 60.0

extern const char *const libzinqhttp_version;

// The head of a request parsed in place (see _zinqHttp_ParseRequest).
typedef struct _zinqHttpRequestHeadRec {
    const char *page;       // inside the text, or the static "index.html"
    zinq_u32 headerLength;  // offset of the first body byte
    zinq_bool post;
} _zinqHttpRequestHeadRec;

ZINQ_EXTERN_C_BEGIN

// *server is written only when the call succeeds. A spec is "[host:]port"; at least one must
// be given. With `ephemeralOk` a port that cannot be bound is replaced by one the system picks.
zinq_status zinqHttp_Create(zinqHttp *server, const char *httpSpec, const char *httpsSpec,
                            zinq_bool ephemeralOk) noexcept;
// Starts the dispatcher thread; ZINQ_ALREADY_EXISTS when it runs already.
zinq_status zinqHttp_Start(zinqHttp server) noexcept;
// Stops the thread, closes the listen sockets and every open connection.
zinq_status zinqHttp_Destroy(zinqHttp server) noexcept;
// A listener on transport 10 for the page's subject, on `queue`. The page "_error.404"
// answers requests for pages nobody listens to.
zinq_status zinqHttp_CreateListener(zinqHttp server, zinqEvent *event, zinqQueue queue,
                                    zinqEventCallback callback, const char *page,
                                    void *closure) noexcept;
// The host names zinqHttp_Create would record for the two specs, without creating anything
// (either name buffer may be NULL with its spec). ZINQ_INVALID_ARG when both specs are missing
// or one does not decode.
zinq_status zinqHttp_DecodeHostName(const char *httpSpec, char *httpName, zinq_u32 httpSize,
                                    const char *httpsSpec, char *httpsName, zinq_u32 httpsSize) noexcept;
zinq_status zinqHttp_GetHttpUrl(zinqHttp server, char *buffer, zinq_u32 size) noexcept;
zinq_status zinqHttp_GetHttpsUrl(zinqHttp server, char *buffer, zinq_u32 size) noexcept;
zinq_status zinqHttp_GetHttpName(zinqHttp server, char *buffer, zinq_u32 size) noexcept;
zinq_status zinqHttp_GetHttpsName(zinqHttp server, char *buffer, zinq_u32 size) noexcept;
// Network order.
zinq_status zinqHttp_GetHttpAddr(zinqHttp server, zinq_ipaddr32 *address) noexcept;
zinq_status zinqHttp_GetHttpsAddr(zinqHttp server, zinq_ipaddr32 *address) noexcept;
zinq_status zinqHttp_GetHttpPort(zinqHttp server, zinq_ipport16 *port) noexcept;
zinq_status zinqHttp_GetHttpsPort(zinqHttp server, zinq_ipport16 *port) noexcept;

// The request parser, apart from the sockets so that it can be driven byte for byte.
// Parses a complete request head in place: `text` holds `used` bytes and a zero byte after
// them. Adds "method", "session-args", "version" and the header fields to `message`.
// ZINQ_INVALID_ARG for anything malformed (the connection is then closed unanswered).
zinq_status _zinqHttp_ParseRequest(char *text, zinq_u32 used, zinqMsg message,
                                   _zinqHttpRequestHeadRec *head) noexcept;
// Splits a POST body of `length` bytes (zero byte after them) into the pairs of `postData`.
// `contentType` must be exactly one of the two form types; ZINQ_INVALID_ARG otherwise.
zinq_status _zinqHttp_ParseBody(const char *contentType, char *body, zinq_u32 length,
                                zinqMsg postData) noexcept;
// The body length a request head announces: 0 when absent or not a number; ZINQ_INVALID_ARG
// above ZINQHTTP_BODY_LIMIT.
zinq_status _zinqHttp_ContentLength(zinqMsg message, zinq_u32 *length) noexcept;
// The buffer capacity for `more` bytes arriving after `used` (and the terminator): the
// capacity doubles, at least to what is needed, never beyond `expected` + 1. It follows the
// bytes that arrive, not the length the request announced. 0 when nothing fits in 32 bits.
zinq_u32 _zinqHttp_GrowCapacity(zinq_u32 capacity, zinq_u32 used, zinq_u32 more,
                                zinq_u32 expected) noexcept;
// True when the page name may form a page subject: letters, digits, '-', '_' and dots between
// non-empty tokens. Anything else goes to the "_error.404" page.
zinq_bool _zinqHttp_IsPageName(const char *page) noexcept;

ZINQ_EXTERN_C_END
