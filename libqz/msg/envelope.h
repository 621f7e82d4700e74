// The envelope: routing fields around the application message in one image.
//
// An envelope is an image whose last field is "data" (type MSG) holding the application
// image; every field before it is a routing field. The library builds, for a message with
// send subject, reply subject and type "D":
//     header | "sub" SUBJECT | "return" STRING | "mtype" STRING "D" | "data" MSG (app image)
// "cid" (U16, the sending transport's comm id) and fields of other layers may stand anywhere
// before "data". A shell views either the whole envelope or only the application message
// (the data view, `data_off` > 0); applications always see the data view. A message without
// routing fields is plain and becomes an envelope when the first routing field is set; the
// setters always leave the data view.
#pragma once

#include "libqz/msg/msg.h"
#include "libqz/msg/msgdata.h"
#include "libqz/subject/subject.h"

ZINQ_EXTERN_C_BEGIN

// What the routing fields of an envelope hold: offsets from the image start (0 for absent) of
// the send subject's wire form ("sub"), the reply text ("return"), the type text ("mtype"),
// the two comm id bytes ("cid") and the data of "e"; the envelope flags that other layers'
// fields set; and, when a field is corrupt, its name.
typedef struct _zinqMsgRoutingRec {
    zinq_u32 subj_off;
    zinq_u32 reply_off;
    zinq_u32 type_off;
    zinq_u32 did_off;
    zinq_u32 encoding_off;
    zinq_u8 flags;
    const char *corrupt;
} _zinqMsgRoutingRec;

// The one reader of routing fields, for the library's data view and the daemon's reading of
// what clients send: every field of the whole view but the last (the application data, or,
// in the link's own messages, their last field) by name. A "sub" of type SUBJECT must be a
// valid subject field (one of another type is not the send subject); "mtype" one text in a
// STRING; "return" one text of 1 to 255 bytes with its NUL; "cid" a U16; a last field "data"
// of type MSG an image that ends where the envelope ends. A later field of the same name wins. ZINQ_CORRUPT_MSG for a corrupt field (its name in `corrupt`) or an image
// that cannot be indexed; ZINQ_INVALID_ARG in a data view.
zinq_status _zinqMsg_ReadRouting(zinqMsg msg, _zinqMsgRoutingRec *routing) noexcept;
// The same, for a reader of many envelopes in a row: `known` is a subject (from its length
// word on) this reader found valid before (the subj_off of an earlier routing), or NULL. The
// subject of a plain envelope that is the same bytes is not checked again; the routing and the
// verdict are those of _zinqMsg_ReadRouting.
zinq_status _zinqMsg_ReadRoutingAfter(zinqMsg msg, const zinq_u8 *known,
                                      _zinqMsgRoutingRec *routing) noexcept;
// Whether the `size` bytes of `image` (a received frame: its header already checked) are the
// envelope of a plain "D" send exactly as the library writes it; then its routing (the subject
// and the type) in *routing, the same _zinqMsg_ReadRouting reads. FALSE for every other image,
// which only a message's reading decides. `known` as for _zinqMsg_ReadRoutingAfter;
// *isKnown: the subject is the same bytes as `known`.
zinq_bool _zinqMsg_ReadPlainImage(const zinq_u8 *image, zinq_u32 size, const zinq_u8 *known,
                                  _zinqMsgRoutingRec *routing, zinq_bool *isKnown) noexcept;

// The message type ("mtype") and the sending transport's comm id ("cid").
zinq_status _zinqMsg_SetMsgType(zinqMsg msg, const char *type) noexcept;
zinq_status _zinqMsg_SetCommId(zinqMsg msg, zinq_u16 commId) noexcept;
zinq_status _zinqMsg_GetCommId(zinqMsg msg, zinq_u16 *commId) noexcept;

// Wraps a plain message into an envelope whose only field is "data"; nothing in a data view.
zinq_status _zinqMsg_PrepareEnvelope(zinqMsg msg) noexcept;
// Switches to the whole view; nothing there already.
zinq_status _zinqMsg_ConvertDataToEnvelope(zinqMsg msg) noexcept;
// Switches to the data view, normalising the envelope first ("data" last and a message);
// records the routing positions and flags. ZINQ_CORRUPT_MSG for a "sub" that is no subject
// or a "return" that is not one text of 1 to 255 bytes.
zinq_status _zinqMsg_ConvertEnvelopeToData(zinqMsg msg) noexcept;

// A message already in envelope form, in its data view: "sub" (when given, at most 200 wire
// bytes), "return" (when given), "mtype" "D" and "data", with exactly `payload` bytes behind
// the application header for the caller to fill; the size words are stamped when the image is
// handed out.
zinq_status _zinqMsg_CreateWithEnvelope(zinqMsg *out, const char *send, const char *reply,
                                        zinq_u32 payload) noexcept;

// The routing fields of an envelope in its data view, read in one pass over the image without
// the field index: up to `max` extents in their order (offsets from the image start) and their
// number in *count; *end is where the "data" field begins. ZINQ_INVALID_ARG outside a data
// view, ZINQ_INVALID_COUNT for more than `max` routing fields, ZINQ_CORRUPT_MSG for bytes that
// do not scan as fields up to "data".
zinq_status _zinqMsg_GetRoutingFields(zinqMsg msg, _zinqMsgFieldExtent *fields, zinq_u32 max,
                                      zinq_u32 *count, zinq_u32 *end) noexcept;
// A run of routing fields encoded and checked once, to be written into many envelopes: the
// fields of a plain message, none of them "data" or a routing field whose position a data view
// records ("sub", "cid", "mtype", "return", "e"). Used by one thread at a time.
typedef struct __zinqMsgRoutingRun *_zinqMsgRoutingRun;
// ZINQ_INVALID_ARG for a message in a data view or with such a field, ZINQ_NO_MEMORY.
zinq_status _zinqMsgRoutingRun_Create(_zinqMsgRoutingRun *out, zinqMsg fields) noexcept;
void _zinqMsgRoutingRun_Destroy(_zinqMsgRoutingRun run) noexcept;
// Rewrites in place the value of the run's field `index` (from 0), which must be a U32
// (ZINQ_INVALID_ARG otherwise).
zinq_status _zinqMsgRoutingRun_SetU32(_zinqMsgRoutingRun run, zinq_u32 index,
                                      zinq_u32 value) noexcept;
// Writes the run as the last routing fields of an envelope in its data view: in place of the
// routing fields from `at` to `end`, as _zinqMsg_GetRoutingFields gave them for the message
// unchanged since (`at` the start of one of its fields or `end`, `end` where "data" begins);
// `at` == `end` adds the run in front of "data". The message stays in its data view and its
// envelope flags learn the run's fields as a switch to the data view would; the index stays
// valid when the size does not change. *size: the whole envelope's bytes afterwards.
// ZINQ_INVALID_ARG for an `end` where "data" does not begin or replaced bytes that hold a
// recorded position.
zinq_status _zinqMsg_PutRoutingRun(zinqMsg msg, zinq_u32 at, zinq_u32 end,
                                   _zinqMsgRoutingRun run, zinq_u32 *size) noexcept;

// The wire subject of the view's first "sub" field, in place, without allocating; NULL when
// there is none or it is no valid subject. Meant for the whole view.
_zinqSubject _zinqMsg_GetSubjectLight(zinqMsg msg) noexcept;
// As zinqMsg_SetSendSubject with the subject in wire form, parsed from a text that
// zinqMsg_SetSendSubject accepted (its checks and length limit are not made again): one subject
// set on many messages is parsed once.
zinq_status _zinqMsg_SetSendSubjectWire(zinqMsg msg, const zinq_u8 *wire) noexcept;
// Removes every routing field but "sub", "mtype" and "return".
zinq_status _zinqMsg_ClearEnvelope(zinqMsg msg) noexcept;

// Envelope flags (ZINQMSG_ENVELOPE_*). The checks answer the bit's value, 0 or the bit.
void _zinqMsg_SetEnvelopeCheck(zinqMsg msg) noexcept;
void _zinqMsg_ClearEnvelopeCheck(zinqMsg msg) noexcept;
zinq_u32 _zinqMsg_EnvelopeCheck(zinqMsg msg) noexcept;
// Clears the envelope-check bit, so that a send passes the routing fields on; returns 0.
zinq_status _zinqMsg_PreserveEnvelopeOnSend(zinqMsg msg) noexcept;
void _zinqMsg_SetEnvelopeQzrd(zinqMsg msg) noexcept;
void _zinqMsg_ClearEnvelopeQzrd(zinqMsg msg) noexcept;
zinq_u32 _zinqMsg_EnvelopeQzrdCheck(zinqMsg msg) noexcept;
void _zinqMsg_SetEnvelopeQzcm(zinqMsg msg) noexcept;
void _zinqMsg_ClearEnvelopeQzcm(zinqMsg msg) noexcept;
zinq_u32 _zinqMsg_EnvelopeQzcmCheck(zinqMsg msg) noexcept;
void _zinqMsg_SetEnvelopeQztx(zinqMsg msg) noexcept;
void _zinqMsg_ClearEnvelopeQztx(zinqMsg msg) noexcept;
zinq_u32 _zinqMsg_EnvelopeQztxCheck(zinqMsg msg) noexcept;
void _zinqMsg_SetEnvelopeUfo(zinqMsg msg) noexcept;
void _zinqMsg_ClearEnvelopeUfo(zinqMsg msg) noexcept;
zinq_u32 _zinqMsg_EnvelopeUfoCheck(zinqMsg msg) noexcept;
// Whether another layer's routing fields are present: the flags without the caller's bits.
zinq_u32 _zinqMsg_EnvelopeAnybodyElse(zinqMsg msg, zinq_u32 ownBits) noexcept;

ZINQ_EXTERN_C_END
