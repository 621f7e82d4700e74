// The control vocabulary shared by every side of certified messaging: the message types and
// their three-letter codes, the builders of control messages and announcements, sequence
// numbers by the width rule, the advisories, and reading fields of messages from other
// processes with their types checked.
#pragma once

#include "libqzcm/cm.h"

// Control message types; on the wire only as their code ("cmtyp").
typedef enum : zinq_u32 {
    pmtUnknown = 0,          // "UNK"
    pmtAnnounce = 1,         // "ANN"
    pmtCollision = 2,        // "SAM"
    pmtAnnounceRequest = 3,  // "ANR"
    pmtRegRequest = 4,       // "RRQ"
    pmtRegDisconn = 5,       // "RDS"
    pmtACC = 6,              // "ACC"
    pmtACK = 7,              // "ACK"
    pmtNAK = 8,              // "NAK"
    pmtRegInvite = 9,        // "INV"
    pmtRegAccept = 10,       // "RAC"
    pmtRegCancel = 11,       // "CAN"
    pmtRegUnknown = 12,      // "RUN"
    pmtReqACK = 13,          // "RAK"
    pmtData = 14,            // "DAT"
    pmtDataPending = 15,     // "DAP"
    pmtDataUnavailable = 16, // "DUN"
    pmtSubjectUnknown = 17,  // "SUN"
    pmtRaConnect = 18,       // "CON"
    pmtRaDisconnect = 19,    // "DCN"
    pmtRaState = 20,         // "STT"
    pmtRaListen = 21,        // "LSN"
    pmtRaClose = 22,         // "CLS"
} _zinqcmMsgType;

// Types below this go to the sender side, the rest to the listener side.
constexpr zinq_u32 ZINQCM_FIRST_LISTENER_TYPE = pmtRegInvite;

struct _zinqcmMsgTypeRow {
    const char *code;
    _zinqcmMsgType type;
};
// The code table, in its fixed row order.
extern const _zinqcmMsgTypeRow MapProtoMsg[23];

// Advisory classes.
#define ZINQCM_ADV_INFO "INFO"
#define ZINQCM_ADV_WARN "WARN"
#define ZINQCM_ADV_ERROR "ERROR"

// Advisory names are cut to this many characters, and further to what leaves the advisory's
// subject a send subject: at most this many wire bytes (zinq/msg.h).
constexpr size_t ZINQCM_ADV_NAME_LIMIT = 254;
constexpr int ZINQCM_SEND_SUBJECT_WIRE = 200;

// What a message at a control inbox is, as the classifier reads it.
typedef enum {
    ZINQCM_CLASS_DROP = 0,     // unreadable, unknown code, or no code and no "cmssub"
    ZINQCM_CLASS_CONTROL = 1,  // a control message: `type` holds its type
    ZINQCM_CLASS_RELIABLE = 2, // no code, but "cmssub": a plain message of a certified sender
} _zinqcmMsgClass;

// The fields of an announcement (ANN, SAM, ANR), read with their types checked.
typedef struct {
    _zinqcmMsgType type;
    const char *reply;   // the announcer's control inbox; belongs to the message
    const char *name;    // "cmnam"; belongs to the message
    const char *raName;  // "ranam" or NULL; belongs to the message
    zinq_u32 flags;      // "cmflg"
    zinq_u32 creation;   // "crt", 0 when absent
    zinq_u32 incarnation;// "inc", 0 when absent
} _zinqcmAnnounceRec;

ZINQ_EXTERN_C_BEGIN

const char *_zinqcmMsgType_Map(_zinqcmMsgType type) noexcept;
_zinqcmMsgType _zinqcmMsgTypeString_GetType(const char *code) noexcept;

// Field readers for messages from other processes: the field must have exactly the expected
// type. ZINQ_NOT_FOUND when absent, ZINQ_INVALID_TYPE when it has another type.
zinq_status _zinqcm_ReadString(zinqMsg msg, const char *name, const char **value) noexcept;
zinq_status _zinqcm_ReadU32(zinqMsg msg, const char *name, zinq_u32 *value) noexcept;
// A U32 or U64 field (the width rule).
zinq_status _zinqcm_ReadSeqno(zinqMsg msg, const char *name, zinq_u64 *value) noexcept;
// Optional fields: absent reads as 0 (*present, when given, tells which); ZINQ_INVALID_TYPE
// when present with another type, which spoils the whole message.
zinq_status _zinqcm_ReadOptionalU32(zinqMsg msg, const char *name, zinq_u32 *value,
                                    zinq_bool *present) noexcept;
zinq_status _zinqcm_ReadOptionalSeqno(zinqMsg msg, const char *name, zinq_u64 *value,
                                      zinq_bool *present) noexcept;
// A U64 field that may be absent (*present tells which); ZINQ_INVALID_TYPE for another type.
zinq_status _zinqcm_ReadOptionalU64(zinqMsg msg, const char *name, zinq_u64 *value,
                                    zinq_bool *present) noexcept;
// A subject field as dotted text into `out` (ZINQCM_SUBJECT_BUFFER bytes).
zinq_status _zinqcm_ReadSubject(zinqMsg msg, const char *name, char *out, size_t size) noexcept;

// A registration's number ("regid", U64): drawn from the system's random source for every
// registration request, and echoed by the acceptance that answers it, so that only someone who
// saw the request can accept it. Never 0.
zinq_u64 _zinqcm_NewRegistrationId(void) noexcept;

// Sequence numbers: U32 up to 4294967295, else U64. Update turns a U32 field that must hold a
// larger value into a U64 one.
zinq_status _zinqcm_AddSeqno(zinqMsg msg, const char *fieldName, zinq_u64 seqno) noexcept;
zinq_status _zinqcm_UpdateSeqno(zinqMsg msg, const char *fieldName, zinq_u64 seqno) noexcept;
zinq_bool _zinqcm_GetSeqLHFromMsg(zinqMsg msg, zinq_u64 *seql, zinq_u64 *seqh) noexcept;

// A control message to `sendSubject` with reply subject `replySubject`: the wire subject
// `subject` as "cmssub" (publisher) or "cmlsub" in the envelope, "cmtyp", "cmnam" and "cmsub"
// in the data. The caller sends and destroys it.
zinq_status _zinqcm_BuildControlMessage(_zinqcmTransport cm, _zinqcmMsgType pmType,
                                        const char *name, const char *sendSubject,
                                        const zinq_u8 *subject, const char *replySubject,
                                        zinq_bool isPublisher, zinqMsg *msgP) noexcept;
zinq_status _zinqcm_SendSimpleControlMessage(_zinqcmTransport cm, _zinqcmMsgType pmType,
                                             const char *name, const char *destination,
                                             const zinq_u8 *subject, const char *replySubject,
                                             zinq_bool isPublisher) noexcept;
// "cmtyp", "cmnam", "crt", "inc", ("cmdes" for an ANR), "cmflg" into the message's data.
zinq_status _zinqcm_BuildAnnounce(_zinqcmTransport cm, _zinqcmMsgType pmType,
                                  const char *desiredName, zinqMsg msg) noexcept;

// Classifies a message that arrived at a control inbox. The message is left in the view in
// which "cmtyp" was found (the data view for the other classes, when it can be switched).
_zinqcmMsgClass _zinqcm_Classify(zinqMsg msg, _zinqcmMsgType *type) noexcept;
// Reads an announcement from its data view. ZINQ_INVALID_MSG when a required field (reply
// subject, "cmtyp", "cmnam", "cmflg") is missing or any field has the wrong type, or the code
// is no announcement; nothing else is changed.
zinq_status _zinqcm_ReadAnnounce(zinqMsg msg, _zinqcmAnnounceRec *out) noexcept;

// Advisories of certified messaging, distributed inside the process on the ordinary
// transport; the name "<family>.<type>.<last>" cut to 254 characters.
zinq_status _zinqcm_GenRegAdv0(_zinqcmTransport cm, const char *subject, const char *type,
                               const char *advClass, const char *name, zinq_u64 seqno_begin,
                               zinq_bool resuming) noexcept;
zinq_status _zinqcm_GenRegAdv1(_zinqcmTransport cm, const char *subject, const char *type,
                               const char *advClass, const char *name,
                               const char *fieldName) noexcept;
zinq_status _zinqcm_GenRegAdv2(_zinqcmTransport cm, const char *subject, const char *type,
                               const char *advClass, const char *listener,
                               zinq_u64 seqno_last_sent, zinq_u64 seqno_last_ack) noexcept;
zinq_status _zinqcm_GenRegAdv3(_zinqcmTransport cm, const char *name, const char *type,
                               const char *advClass) noexcept;
zinq_status _zinqcm_GenRegCollisionAdv(_zinqcmTransport cm, const char *name,
                                       const char *reply) noexcept;
zinq_status _zinqcm_GenRelayAdv(_zinqcmTransport cm, const char *name, const char *type) noexcept;
// A new advisory message named "<family>.<type>.<last>" (cut); the caller adds its fields and
// hands it to _zinqcm_DistributeAdvisory. ZINQ_NO_MEMORY when none can be made.
zinq_status _zinqcm_NewAdvisory(const char *advClass, const char *family, const char *type,
                                const char *last, zinqMsg *out) noexcept;
zinq_status _zinqcm_DistributeAdvisory(_zinqcmTransport cm, zinqMsg adv) noexcept;
// Whether the ordinary transport listens for the advisory's subject.
zinq_bool _zinqcm_AdvisoryListenedTo(_zinqcmTransport cm, const char *advClass,
                                     const char *family, const char *type,
                                     const char *last) noexcept;
// The IPv4 address spelled by the hexadecimal digits after the last "_INBOX" of a reply
// subject and one more character; false when there are none.
zinq_bool _zinqcm_InboxAddress(const char *reply, zinq_u32 *address) noexcept;

ZINQ_EXTERN_C_END
