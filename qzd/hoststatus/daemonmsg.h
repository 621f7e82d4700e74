// What other daemons and clients send to the daemon itself, read from the message: host status
// advisories ("_QZ.INFO.SYSTEM.HOST.<kind>.<address>") and daemon inbox requests. These are
// outside input: every field is taken only with the type it must have, and anything else makes
// the message one that is ignored. No daemon state is touched here.
#pragma once

#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

// Bytes of a host's version text, NUL included.
#define QZD_HOST_VERSION_SIZE 32

typedef enum {
    QZD_HOST_OTHER = 0, // a kind this daemon does not act on
    QZD_HOST_START,
    QZD_HOST_STATUS,
    QZD_HOST_STOP,
} qzdHostKind;

// A host status advisory, in its data view.
typedef struct qzdHostMessageRec {
    qzdHostKind kind;
    zinq_ipaddr32 address;    // network order: the subject's sixth token
    zinq_bool hasCid;
    zinq_ipport16 cid;        // network order; 0 without "cid"
    zinq_bool hasUp;
    zinq_u32 up;              // seconds the sender's service has been up
    char version[QZD_HOST_VERSION_SIZE]; // "ver" to its first blank (+ " Beta"); "pre 4.0.0"
    zinq_ipaddr32 httpAddress, httpsAddress;
    zinq_ipport16 httpPort, httpsPort;
    zinq_bool select;         // "slct": every daemon that hears it answers with its status
    zinq_bool routed;         // "ro": routing relayed it
} qzdHostMessageRec;

// What a daemon inbox request asks.
typedef enum {
    QZD_REQUEST_NONE = 0,
    QZD_REQUEST_STATUS,        // "op" "status"
    QZD_REQUEST_SESSIONS,      // "op" "get", "what" "sessions"
    QZD_REQUEST_SUBSCRIPTIONS, // "op" "get", "what" "subscriptions"
    QZD_REQUEST_HOSTS,         // "op" "get", "what" "host-list"
} qzdRequestKind;

// Most filter subjects one "subscriptions" request may carry.
#define QZD_REQUEST_MAX_FILTERS 256

// A daemon inbox request, in its data view. The texts and subjects point into the message.
typedef struct qzdDaemonRequestRec {
    qzdRequestKind kind;
    const char *replySubject;  // "get" requests: where the answer goes
    zinq_ipaddr32 replyHost;   // network order: the reply subject's second token
    const char *session;       // "subscriptions": the session asked for, or NULL
    zinq_u32 filterCount;      // "subscriptions": unnamed subject fields (wire form)
    const zinq_u8 *filters[QZD_REQUEST_MAX_FILTERS];
} qzdDaemonRequestRec;

ZINQ_EXTERN_C_BEGIN

// Reads a host status advisory. ZINQ_OK with *out filled; ZINQ_INVALID_ARG for a subject of
// fewer than 6 tokens, an address that is no 8 hexadecimal digits or is all ones, or a field of
// the wrong type; the message is then ignored.
zinq_status _qzdHostMessage_Decode(zinqMsg message, qzdHostMessageRec *out) noexcept;

// Reads a request sent to the daemon inbox `inbox`. ZINQ_OK with the kind (QZD_REQUEST_NONE for
// an operation nobody answers); ZINQ_INVALID_ARG when it is not for this inbox, lacks "op" or
// "what" as strings, names a reply subject whose second token is no address, or carries an
// unnamed field that is no subject (ZINQ_CORRUPT_MSG then, as the daemon's status 45). Such a
// request gets no answer.
zinq_status _qzdDaemonRequest_Decode(zinqMsg message, const char *inbox,
                                     qzdDaemonRequestRec *out) noexcept;

// Whether a filter subject (wildcards allowed) takes a subscribed subject: "*" takes any one
// token, ">" the rest; a token of the subscribed subject is compared as it stands, so "a.>"
// takes "a.*" but "a.b" does not.
zinq_bool _qzd_FilterTakes(const zinq_u8 *filter, const zinq_u8 *subject) noexcept;

// Whether `bytes` bytes hold one well-formed wire subject, no byte read beyond them.
zinq_bool _qzd_WireSubjectFits(const zinq_u8 *subject, zinq_u32 bytes) noexcept;

// 8 hexadecimal digits as a network-order address; 0 when the text is anything else.
zinq_ipaddr32 _qzd_HexAddress(const char *text) noexcept;

ZINQ_EXTERN_C_END
