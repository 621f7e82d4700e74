// The ledger: record writers, the four-pass restore, compaction and truncation.
#include "libqzcm/cmledger.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msgdata.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmlsn.h"
#include "libqzcm/cmsendrelease.h"
#include "zinq/queue.h"

namespace {

// ---- Typed field readers: a field of another type counts as missing ---------------------------

bool field(zinqMsg msg, const char *name, zinq_u32 type, zinqMsgField *f)
{
    return zinqMsg_GetFieldEx(msg, name, f, 0) == ZINQ_OK && f->type == type;
}

bool readText(zinqMsg msg, const char *name, const char **out)
{
    zinqMsgField f;
    // A text must end inside its field: a damaged file is read no further than its bytes.
    if (!field(msg, name, ZINQMSG_STRING, &f) || f.data.str == nullptr || f.size == 0 ||
        f.data.str[f.size - 1] != '\0')
        return false;
    *out = f.data.str;
    return true;
}

bool readU32(zinqMsg msg, const char *name, zinq_u32 *out)
{
    zinqMsgField f;
    if (!field(msg, name, ZINQMSG_U32, &f)) return false;
    *out = f.data.u32;
    return true;
}

bool readBool(zinqMsg msg, const char *name, bool *out)
{
    zinqMsgField f;
    if (!field(msg, name, ZINQMSG_BOOL, &f)) return false;
    *out = f.data.boolean != 0;
    return true;
}

bool readSeqno(zinqMsg msg, const char *name, zinq_u64 *out)
{
    return _zinqcm_ReadSeqno(msg, name, out) == ZINQ_OK;
}

// A subject field as its wire form (ZINQ_SUBJECT_MAX_TOTAL + 1 bytes), checked.
bool readSubject(zinqMsg msg, const char *name, zinq_u8 *wire)
{
    char text[ZINQCM_SUBJECT_BUFFER];
    return _zinqcm_ReadSubject(msg, name, text, sizeof text) == ZINQ_OK &&
           _zinqSubject_InitFromString(wire, ZINQ_SUBJECT_MAX_TOTAL + 1, text) >= 0 &&
           !_zinqSubject_HasWildCards(wire);
}

// ---- Writing ---------------------------------------------------------------------------------

bool ledgerOpen(_zinqcmTransport cm)
{
    return cm != nullptr && (cm->flags & ZINQCM_FLAG_LEDGER) != 0 && cm->ledger != nullptr;
}

// Appends the message as a record of `type` (id into *id) or writes a new version of *id.
zinq_status putRecord(_zinqcmTransport cm, zinq_u64 *id, zinq_u32 type, zinqMsg msg)
{
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    zinq_status s = zinqMsg_GetByteSize(msg, &size);
    if (s == ZINQ_OK) s = zinqMsg_GetAsBytes(msg, &bytes);
    if (s != ZINQ_OK) return s;
    if (*id == 0) return _zinqDr_Append(cm->ledger, id, bytes, size, type);
    return _zinqDr_Update(cm->ledger, *id, bytes, size);
}

// Puts the message with an array field of no element named `name` behind its fields. The
// message library adds no such field, though its encoder writes one (a size prefix of 0) and
// every reader takes it as an array of count 0: the field's image is written behind a copy of
// the message's image and the size word restamped to count it.
zinq_status putRecordWithEmptyArray(_zinqcmTransport cm, zinq_u64 *id, zinq_u32 type,
                                    zinqMsg msg, const char *name, zinq_u8 arrayType,
                                    zinq_u32 width)
{
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    zinq_status s = zinqMsg_GetByteSize(msg, &size);
    if (s == ZINQ_OK) s = zinqMsg_GetAsBytes(msg, &bytes);
    if (s != ZINQ_OK) return s;
    zinqMsgField f = {};
    f.name = name;
    f.type = arrayType;
    f.size = width;
    f.count = 0;
    // Length byte, name with its NUL, type byte, a one-byte size prefix.
    const zinq_u32 room = static_cast<zinq_u32>(strlen(name)) + 4;
    auto *image = static_cast<zinq_u8 *>(malloc(size_t{size} + room));
    if (image == nullptr) return ZINQ_NO_MEMORY;
    memcpy(image, bytes, size);
    zinq_u32 written = 0;
    s = _zinqMsgData_WriteField(image + size, room, &f, &written);
    if (s == ZINQ_OK) {
        _zinqMsgData_StampHeader(image, size + written);
        s = *id == 0 ? _zinqDr_Append(cm->ledger, id, image, size + written, type)
                     : _zinqDr_Update(cm->ledger, *id, image, size + written);
    }
    free(image);
    return s;
}

// Builds a record's message with `fill`, then puts it.
template <typename Fill>
zinq_status writeRecord(_zinqcmTransport cm, zinq_u64 *id, zinq_u32 type, zinq_u32 initialSize,
                        Fill fill)
{
    if (cm == nullptr || cm->ledger == nullptr) return ZINQ_INVALID_ARG;
    zinqMsg msg = nullptr;
    if (zinqMsg_CreateEx(&msg, initialSize) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = fill(msg);
    if (s == ZINQ_OK) s = putRecord(cm, id, type, msg);
    zinqMsg_Destroy(msg);
    return s;
}

zinq_status addSubject(zinqMsg msg, const char *name, const char *dotted)
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (dotted == nullptr || _zinqSubject_InitFromString(wire, sizeof wire, dotted) < 0)
        return ZINQ_INVALID_SUBJECT;
    return zinqMsg_AddSubjectEx(msg, name, wire, 0);
}

// "ackmap" holds the confirmations out of order above the confirmed position: absent when the
// map is empty, an empty array when it held only keys at or below "lastsn" (dropped from the
// map here).
zinq_status writePub(_zinqcmPub pub)
{
    _zinqcmTransport cm = pub->sub->cm;
    if (cm == nullptr || cm->ledger == nullptr) return ZINQ_INVALID_ARG;
    zinqMsg msg = nullptr;
    if (zinqMsg_CreateEx(&msg, 256) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_AddStringEx(msg, "pubnam", pub->name, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddSubjectEx(msg, "subject", pub->sub->subject, 0);
    if (s == ZINQ_OK) s = _zinqcm_AddSeqno(msg, "lastsn", pub->ackSeqno);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "creat", pub->creation, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "incar", pub->incarnation, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(msg, "pubupd", pub->updateTime, 0);
    const bool hadMap = pub->ackMap != nullptr && pub->ackMap->nU != 0;
    zinq_u32 n = 0;
    if (s == ZINQ_OK && hadMap) {
        auto *keys = static_cast<zinq_u64 *>(malloc(sizeof(zinq_u64) * pub->ackMap->nU));
        if (keys == nullptr) s = ZINQ_NO_MEMORY;
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(pub->ackMap, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (keys != nullptr && _zinqU64Hash_Next(&it, &key, &value)) {
            if (key > pub->ackSeqno)
                keys[n++] = key;
            else
                _zinqU64Hash_RemoveCurrent(&it);
        }
        if (n != 0) s = zinqMsg_AddU64ArrayEx(msg, "ackmap", keys, n, 0);
        free(keys);
    }
    if (s == ZINQ_OK) {
        s = hadMap && n == 0 ? putRecordWithEmptyArray(cm, &pub->ledgerId,
                                                       ZINQCM_LEDGER_PUBLISHER, msg, "ackmap",
                                                       ZINQMSG_U64ARRAY, sizeof(zinq_u64))
                             : putRecord(cm, &pub->ledgerId, ZINQCM_LEDGER_PUBLISHER, msg);
    }
    zinqMsg_Destroy(msg);
    return s;
}

// ---- Restore ---------------------------------------------------------------------------------

struct BuildState {
    _zinqcmTransport cm;
    zinq_u32 qzcmMagic;
    char name[255];
    bool emptyFile;
    bool headerFound;
    zinq_u32 creation, incarnation;
    // The file is damaged (records dropped by the record file, or its tail cut off): records
    // may be missing without a trace, so what a listener has seen may be numbered again.
    const char *damage;
    zinq_u8 *buffer;
    zinq_u32 bufferSize;
    // Listener records made by pass 4.
    _zinqDpa restoredSubs;
};

// A record's message, or NULL when it cannot be read or is no message of its size; *bad (when
// given) tells the latter from a failure of this process (no memory, the file unreadable).
zinqMsg getRecord(BuildState *b, zinq_u64 id, zinq_u32 size, bool *bad = nullptr)
{
    if (bad != nullptr) *bad = false;
    if (size > b->bufferSize) {
        auto *grown = static_cast<zinq_u8 *>(realloc(b->buffer, size));
        if (grown == nullptr) return nullptr;
        b->buffer = grown;
        b->bufferSize = size;
    }
    if (_zinqDr_Get(b->cm->ledger, id, b->buffer, size) != ZINQ_OK) return nullptr;
    zinqMsg msg = _zinqcmLedger_MessageOf(b->buffer, size);
    if (msg == nullptr && bad != nullptr) *bad = true;
    return msg;
}

// A duplicate key: the record with the larger id wins; the other one is deleted. True when the
// record `id` is to be applied (its predecessor's id then replaced in *current).
bool winsOver(_zinqcmTransport cm, zinq_u64 *current, zinq_u64 id)
{
    if (*current == 0) return true;
    if (id > *current) {
        (void)_zinqDr_Delete(cm->ledger, *current);
        return true;
    }
    (void)_zinqDr_Delete(cm->ledger, id);
    return false;
}

// The restorers: false for a record that is skipped (unreadable for what it is, or naming what
// cannot be), which the pass then deletes so that it does not stay in the file for ever.
bool restorePeer(BuildState *b, zinq_u64 id, zinqMsg msg)
{
    _zinqcmTransport cm = b->cm;
    const char *name = nullptr;
    if (!readText(msg, "psname", &name) || !_zinqcm_IsValidName(name)) return false;
    const char *address = nullptr;
    if (!readText(msg, "paddr", &address)) address = nullptr;
    bool contact = false, invite = false, refused = false;
    zinq_u32 creation = 0, incarnation = 0;
    (void)readBool(msg, "pcontact", &contact);
    (void)readBool(msg, "pinvite", &invite);
    (void)readBool(msg, "pdisal", &refused);
    (void)readU32(msg, "creat", &creation);
    (void)readU32(msg, "incar", &incarnation);
    if (_zinqcmPeer existing = _zinqcmPeer_FindByName(cm, name);
        existing != nullptr && !winsOver(cm, &existing->ledgerId, id))
        return true;
    zinq_bool moved = ZINQ_FALSE;
    _zinqcmPeer peer = nullptr;
    if (_zinqcmPeer_UpdateByName(cm, name, address, &moved, &peer) != ZINQ_OK) return true;
    peer->contactEstablished = contact;
    peer->sendInvitationOnConnect = invite;
    peer->isAllowedToRegister = !refused;
    peer->creation = creation;
    peer->incarnation = incarnation;
    peer->ledgerId = id;
    return true;
}

bool restoreSendSubject(BuildState *b, zinq_u64 id, zinqMsg msg)
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinq_u64 next = 0, begin = 0;
    if (!readSubject(msg, "subject", wire) || !readSeqno(msg, "nextsn", &next) ||
        !readSeqno(msg, "seqno_begin", &begin))
        return false;
    // Numbers that cannot have been written by a sender (nothing is numbered 0).
    if (next == 0 || begin == 0 || begin > next) return false;
    _zinqcmSendSubject ss = nullptr;
    if (_zinqcm_GetSendSubject(b->cm, wire, ZINQ_TRUE, &ss) != ZINQ_OK) return true;
    if (!winsOver(b->cm, &ss->ledgerId, id)) return true;
    ss->seqno = next;
    ss->firstUndelivered = begin;
    ss->ledgerId = id;
    return true;
}

// The send subject a stored message or a send listener belongs to. Its record was written when
// the subject was made, before any of them: in a whole file a record without it is one whose
// subject was removed (a stored message whose lazy delete the restart undid), and goes. In a
// damaged file the subject's record may be what was lost: the subject is made again from what
// the record says, so that what is whole in the file comes back.
_zinqcmSendSubject subjectOf(BuildState *b, const zinq_u8 *wire)
{
    _zinqcmSendSubject ss = nullptr;
    if (_zinqcm_GetSendSubject(b->cm, wire, b->damage != nullptr ? ZINQ_TRUE : ZINQ_FALSE,
                               &ss) != ZINQ_OK)
        return nullptr;
    return ss;
}

bool restoreSentMsg(BuildState *b, zinq_u64 id, zinq_u32 size, zinqMsg msg)
{
    zinqMsgField f;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinq_u64 seql = 0;
    if (!field(msg, "expir", ZINQMSG_DATETIME, &f) || !readSeqno(msg, "seql", &seql) || seql == 0 ||
        seql == UINT64_MAX || !readSubject(msg, "sub", wire))
        return false;
    _zinqcmSendSubject ss = subjectOf(b, wire);
    if (ss == nullptr) return false;
    // Released before (its lazy delete undone by the restart): it goes for good now. Released
    // lazily again, it would come back at every start and keep its blocks from the tail.
    if (seql < ss->firstUndelivered) {
        (void)_zinqDr_Delete(b->cm->ledger, id);
        return true;
    }
    if (_zinqcmSentMsg old = msgList_Get(ss, seql); old != nullptr) {
        if (!winsOver(b->cm, &old->ledgerId, id)) return true;
        old->ledgerId = id;
        old->expiration.sec = f.data.date.sec;
        return true;
    }
    // Its size as it was stored: the record without "expir".
    const zinqMsgDateTime expir = f.data.date;
    zinq_u32 stored = size;
    if (zinqMsg_RemoveFieldEx(msg, "expir", 0) != ZINQ_OK ||
        zinqMsg_GetByteSize(msg, &stored) != ZINQ_OK)
        stored = size;
    auto *m = static_cast<_zinqcmSentMsg>(calloc(1, sizeof(__zinqcmSentMsg)));
    if (m == nullptr) return true;
    m->ss = ss;
    m->seqno = seql;
    m->msgSize = stored;
    m->expiration.sec = expir.sec;
    m->expiration.nsec = 0;
    m->ledgerId = id;
    m->uncertain = b->damage != nullptr;
    if (msgList_Set(ss, m) != ZINQ_OK) {
        free(m);
        return true;
    }
    ss->activeBytes += stored;
    if (ss->seqno <= seql) ss->seqno = seql + 1;
    return true;
}

bool restoreSendListener(BuildState *b, zinq_u64 id, zinqMsg msg)
{
    const char *name = nullptr;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinq_u64 last = 0;
    if (!readText(msg, "subnam", &name) || !_zinqcm_IsValidName(name) ||
        !readSubject(msg, "subject", wire) || !readSeqno(msg, "lastsn", &last))
        return false;
    _zinqcmSendSubject ss = subjectOf(b, wire);
    if (ss == nullptr) return false;
    _zinqcmSendListener sl = _zinqcmSendSubject_FindSendListener(ss, name);
    if (sl != nullptr && !winsOver(b->cm, &sl->ledgerId, id)) return true;
    if (sl == nullptr && _zinqcmSendListener_Create(ss, name, nullptr, &sl) != ZINQ_OK) return true;
    sl->seqno = sl->lastReviewSeqno = last;
    sl->resuming = last != 0;
    sl->ledgerId = id;
    return true;
}

bool restorePublisher(BuildState *b, zinq_u64 id, zinqMsg msg)
{
    _zinqcmTransport cm = b->cm;
    const char *name = nullptr;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinq_u64 last = 0;
    zinq_u32 creation = 0, incarnation = 0;
    zinqMsgField upd;
    if (!readText(msg, "pubnam", &name) || !_zinqcm_IsValidName(name) ||
        !readSubject(msg, "subject", wire) || !readSeqno(msg, "lastsn", &last) ||
        !readU32(msg, "creat", &creation) || !readU32(msg, "incar", &incarnation) ||
        !field(msg, "pubupd", ZINQMSG_I32, &upd))
        return false;
    const zinq_u64 *acks = nullptr;
    zinq_u32 nAcks = 0;
    zinqMsgField f;
    if (zinqMsg_GetFieldEx(msg, "ackmap", &f, 0) == ZINQ_OK &&
        (f.type != ZINQMSG_U64ARRAY ||
         zinqMsg_GetU64ArrayEx(msg, "ackmap", &acks, &nAcks, 0) != ZINQ_OK))
        return false;
    _zinqcmSub sub = _zinqcm_FindSubscription(cm, wire);
    if (sub == nullptr) {
        if ((sub = _zinqcmSub_CreatePending(cm, wire)) == nullptr) return true;
        (void)_zinqDpa_Add(b->restoredSubs, sub);
    }
    _zinqcmPub pub = _zinqcmSub_FindPublisher(sub, name);
    if (pub != nullptr && !winsOver(cm, &pub->ledgerId, id)) return true;
    if (pub == nullptr &&
        (pub = _zinqcmSub_AddPublisher(sub, name, nullptr, creation, incarnation, ZINQ_FALSE)) ==
            nullptr)
        return true;
    pub->seqno = pub->ackSeqno = last;
    pub->updateTime = upd.data.i32;
    pub->ledgerId = id;
    // A position means its data was taken once: the record is not one of the publishers
    // merely heard of, whose number is bounded (the oldest forgotten).
    if (last != 0) {
        _zinqcmPub_Accepted(pub);
        _zinqcmPub_DataSeen(pub);
    }
    (void)_zinqU64Hash_Empty(pub->ackMap);
    for (zinq_u32 i = 0; i < nAcks; ++i) {
        if (acks[i] <= last) continue;
        if (_zinqU64Hash_Set(pub->ackMap, acks[i], pub) != ZINQ_OK) {
            pub->ledgerId = 0;
            _zinqcmPub_Destroy(pub);
            return true;
        }
    }
    return true;
}

// One pass: every record of the pass's types is read and handed to `apply`; one that cannot
// be read as a message, or that `apply` skips, is deleted. Records of types this ledger never
// writes are left alone.
struct Pass {
    BuildState *b;
    zinq_u32 types[2];
    bool (*apply)(BuildState *, zinq_u64 id, zinq_u32 size, zinq_u32 type, zinqMsg msg);
};

void *passRecord(_zinqDr, zinq_u64 id, zinq_u32 size, zinq_u32 closure, void *scanClosure)
{
    auto *p = static_cast<Pass *>(scanClosure);
    if (closure == 0 || (closure != p->types[0] && closure != p->types[1])) return nullptr;
    bool bad = false;
    zinqMsg msg = getRecord(p->b, id, size, &bad);
    const bool skipped = msg != nullptr ? !p->apply(p->b, id, size, closure, msg) : bad;
    if (msg != nullptr) zinqMsg_Destroy(msg);
    if (skipped) (void)_zinqDr_Delete(p->b->cm->ledger, id);
    return nullptr;
}

void *headerRecord(_zinqDr, zinq_u64 id, zinq_u32 size, zinq_u32 closure, void *scanClosure)
{
    auto *b = static_cast<BuildState *>(scanClosure);
    b->emptyFile = false;
    if (closure != ZINQCM_LEDGER_HEADER) return nullptr;
    b->headerFound = true;
    b->cm->ledgerId = id;
    if (zinqMsg msg = getRecord(b, id, size); msg != nullptr) {
        const char *name = nullptr;
        if (readU32(msg, "magic", &b->qzcmMagic) && readText(msg, "sname", &name)) {
            _zinq_strncpy(b->name, name, sizeof b->name);
            if (readU32(msg, "creat", &b->creation)) (void)readU32(msg, "incar", &b->incarnation);
        }
        zinqMsg_Destroy(msg);
    }
    return b; // the first header ends the scan
}

bool pass2(BuildState *b, zinq_u64 id, zinq_u32, zinq_u32 type, zinqMsg msg)
{
    return type == ZINQCM_LEDGER_PEER ? restorePeer(b, id, msg) : restoreSendSubject(b, id, msg);
}

bool pass3(BuildState *b, zinq_u64 id, zinq_u32 size, zinq_u32 type, zinqMsg msg)
{
    return type == ZINQCM_LEDGER_SENT_MSG ? restoreSentMsg(b, id, size, msg)
                                          : restoreSendListener(b, id, msg);
}

bool pass4(BuildState *b, zinq_u64 id, zinq_u32, zinq_u32, zinqMsg msg)
{
    return restorePublisher(b, id, msg);
}

// Step 9: how many listeners each restored message still waits for, then the release pass.
void recount(_zinqcmTransport cm)
{
    (void)zinqcm::eachSendSubject(cm, [](_zinqcmSendSubject ss) {
        // The restored numbers may lie far apart: only what is stored is visited. Out of
        // memory, the counts stay as restored.
        (void)msgList_Each(ss, ss->firstOutstanding, ss->lastOutstanding, [ss](_zinqcmSentMsg m) {
            m->acksPending = 0;
            for (zinq_u32 j = 0; j < ss->registeredSet->nU; ++j) {
                auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[j]);
                if (!sl->removed && sl->seqno < m->seqno) ++m->acksPending;
            }
            return true;
        });
        _zinqcmSendSubject_UpdateActiveSet(ss);
    });
}

// Step 10: without requestOld no listener-side position survives; the records go as well.
void dropRestoredListeners(BuildState *b)
{
    _zinqcmTransport cm = b->cm;
    for (zinq_u32 i = 0; i < b->restoredSubs->nU; ++i) {
        auto sub = static_cast<_zinqcmSub>(b->restoredSubs->a[i]);
        if (sub->destroyed) continue;
        sub->cancelAgreements = true;
        _zinqSublist_Remove(cm->activeSubList, sub->subject, sub);
        _zinqcmSub_Destroy(sub);
    }
}

// A ledger whose free space is below this is only cut at its end by the periodic upkeep.
constexpr zinq_u64 kLedgerFreeBeforeRewrite = 64 * 1024;

// Gives the ledger's free space back to the file system. Rewritten compactly (every record
// written anew in a file that replaces it), the file keeps only what its records need: the free
// space that writes in place leave between them goes as well as the free tail. `always`: the
// creation's upkeep; else the file is rewritten only when its free space exceeds both its
// records' bytes and kLedgerFreeBeforeRewrite, and otherwise only its free tail is cut off. A
// rewrite that cannot be made (no room for the new file, a directory without write permission)
// leaves the file as it was, with its tail cut off.
zinq_status shrinkLedger(_zinqcmTransport cm, bool always)
{
    bool rewrite = always;
    if (!always) {
        zinq_u64 file = 0, records = 0;
        rewrite = _zinqDr_GetSpace(cm->ledger, &file, &records) == ZINQ_OK && file > records &&
                  file - records > records && file - records > kLedgerFreeBeforeRewrite;
    }
    if (rewrite) {
        const zinq_status s = _zinqDr_Compact(cm->ledger);
        if (s == ZINQ_OK) return ZINQ_OK;
        _zinq_derror("zinqcm: %s: the ledger %s could not be rewritten compactly (status %d); "
                     "only its free end is given back",
                     cm->cmName, cm->ledgerName, static_cast<int>(s));
    }
    // The record file cuts off no version whose replacement is not durable yet: synced first,
    // so that the versions replaced just now free the tail.
    zinq_status s = _zinqDr_Synchronize(cm->ledger);
    if (zinq_status r = _zinqDr_Truncate(cm->ledger); s == ZINQ_OK) s = r;
    return s;
}

void truncTimer(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Lock(cm);
    if (!_zinqObjectId_IsInvalid(cm) && cm->truncId == event) {
        const zinq_f64 interval = ZINQCM_LEDGER_TRUNC_BASE + (_zinq_Rand() % 100);
        zinqEvent next = 0;
        if (cm->cmQueue != 0 &&
            zinqEvent_CreateTimer(&next, cm->cmQueue, truncTimer, interval, cm) == ZINQ_OK) {
            zinqEvent_DestroyEx(cm->truncId, nullptr);
            cm->truncId = next;
        }
        if (ledgerOpen(cm)) (void)shrinkLedger(cm, false);
    }
    _zinqObjectId_Unlock(cm);
}

} // namespace

extern "C" zinqMsg _zinqcmLedger_MessageOf(const zinq_u8 *data, zinq_u32 size) noexcept
{
    if (data == nullptr || size < 8) return nullptr;
    const zinq_u32 declared = (zinq_u32{data[0]} << 24) | (zinq_u32{data[1]} << 16) |
                              (zinq_u32{data[2]} << 8) | data[3];
    // A message that claims more than the record holds is refused.
    if (declared > size) return nullptr;
    zinqMsg msg = nullptr;
    if (zinqMsg_CreateFromBytes(&msg, data) != ZINQ_OK) return nullptr;
    zinq_u32 n = 0;
    if (zinqMsg_GetNumFields(msg, &n) != ZINQ_OK) {
        zinqMsg_Destroy(msg);
        return nullptr;
    }
    return msg;
}

extern "C" zinq_status _zinqcm_WriteHeaderRecord(_zinqcmTransport cm) noexcept
{
    zinq_status s = writeRecord(cm, &cm->ledgerId, ZINQCM_LEDGER_HEADER, 256, [cm](zinqMsg msg) {
        zinq_status r = zinqMsg_AddU32Ex(msg, "magic", ZINQCM_LEDGER_MAGIC, 0);
        if (r == ZINQ_OK) r = zinqMsg_AddStringEx(msg, "sname", cm->cmName, 0);
        if (r == ZINQ_OK) r = zinqMsg_AddU32Ex(msg, "creat", cm->creation, 0);
        if (r == ZINQ_OK) r = zinqMsg_AddU32Ex(msg, "incar", cm->incarnation, 0);
        return r;
    });
    if (cm->ledger != nullptr) {
        const zinq_status synced = _zinqDr_Synchronize(cm->ledger);
        if (s == ZINQ_OK) s = synced;
    }
    return s;
}

extern "C" zinq_status _zinqcmPeer_WriteRecord(_zinqcmPeer peer) noexcept
{
    return writeRecord(peer->cm, &peer->ledgerId, ZINQCM_LEDGER_PEER, 256, [peer](zinqMsg msg) {
        zinq_status s = zinqMsg_AddStringEx(msg, "psname", peer->name, 0);
        if (s == ZINQ_OK && peer->inbox != nullptr)
            s = zinqMsg_AddStringEx(msg, "paddr", peer->inbox, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddBoolEx(msg, "pcontact", peer->contactEstablished, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddBoolEx(msg, "pinvite", peer->sendInvitationOnConnect, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "creat", peer->creation, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "incar", peer->incarnation, 0);
        // The application's refusal of the peer's registrations outlives a restart.
        if (s == ZINQ_OK && !peer->isAllowedToRegister)
            s = zinqMsg_AddBoolEx(msg, "pdisal", ZINQ_TRUE, 0);
        return s;
    });
}

extern "C" zinq_status _zinqcmSendSubject_WriteRecord(_zinqcmSendSubject ss) noexcept
{
    const zinq_status s =
        writeRecord(ss->cm, &ss->ledgerId, ZINQCM_LEDGER_SEND_SUBJECT, 256, [ss](zinqMsg msg) {
            zinq_status r = addSubject(msg, "subject", ss->subject);
            if (r == ZINQ_OK) r = _zinqcm_AddSeqno(msg, "nextsn", ss->seqno);
            if (r == ZINQ_OK) r = _zinqcm_AddSeqno(msg, "seqno_begin", ss->firstUndelivered);
            return r;
        });
    if (s == ZINQ_OK) ss->needsWrite = false;
    return s;
}

extern "C" zinq_status _zinqcmSendListener_WriteRecord(_zinqcmSendListener sl,
                                                       _zinqcmSendSubject ss) noexcept
{
    return writeRecord(ss->cm, &sl->ledgerId, ZINQCM_LEDGER_SEND_LISTENER, 256,
                       [sl, ss](zinqMsg msg) {
                           zinq_status r = zinqMsg_AddStringEx(msg, "subnam", sl->peer->name, 0);
                           if (r == ZINQ_OK) r = addSubject(msg, "subject", ss->subject);
                           if (r == ZINQ_OK) r = zinqMsg_AddU64Ex(msg, "lastsn", sl->seqno, 0);
                           return r;
                       });
}

extern "C" zinq_status _zinqcmSentMsg_WriteData(_zinqcmSentMsg m) noexcept
{
    _zinqcmTransport cm = m->ss->cm;
    if (m->msg == nullptr || cm->ledger == nullptr) return ZINQ_INVALID_ARG;
    // The record is the envelope's image with "expir" behind its last field. It is composed
    // beside the stored copy rather than added to it and taken off again: the copy shares its
    // image with the sent message, which a change would copy, and its data view is read again
    // only at some cost. A second shell of the copy is switched to the envelope view instead.
    zinqMsg whole = nullptr;
    if (_zinqMsg_CopyShell(&whole, m->msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    zinq_status s = _zinqMsg_ConvertDataToEnvelope(whole);
    // The image's size from its stamped size word: asking the message would index its fields.
    if (s == ZINQ_OK) s = zinqMsg_GetAsBytes(whole, &bytes);
    if (s == ZINQ_OK) size = _zinq_get_u32(bytes);
    if (s != ZINQ_OK) {
        zinqMsg_Destroy(whole);
        return s == ZINQ_NO_MEMORY ? s : ZINQ_INVALID_MSG;
    }
    zinqMsgField f = {};
    f.name = "expir";
    f.type = ZINQMSG_DATETIME;
    f.size = zinq::kDateTimeFieldSize;
    f.count = 1;
    f.data.date = zinqMsgDateTime{m->expiration.sec, 0};
    // Length byte, name with its NUL, type byte, size byte, the value.
    constexpr zinq_u32 room = 1 + sizeof "expir" + 1 + 1 + zinq::kDateTimeFieldSize;
    constexpr zinq_u32 kOnStack = 2048;
    zinq_u8 small[kOnStack];
    const size_t total = size_t{size} + room;
    zinq_u8 *image = total <= kOnStack ? small : static_cast<zinq_u8 *>(malloc(total));
    if (image == nullptr) {
        zinqMsg_Destroy(whole);
        return ZINQ_NO_MEMORY;
    }
    memcpy(image, bytes, size);
    zinqMsg_Destroy(whole);
    zinq_u32 written = 0;
    s = _zinqMsgData_WriteField(image + size, room, &f, &written);
    if (s == ZINQ_OK) {
        _zinqMsgData_StampHeader(image, size + written);
        s = m->ledgerId == 0
                ? _zinqDr_Append(cm->ledger, &m->ledgerId, image, size + written,
                                 ZINQCM_LEDGER_SENT_MSG)
                : _zinqDr_Update(cm->ledger, m->ledgerId, image, size + written);
    }
    if (image != small) free(image);
    return s;
}

extern "C" zinq_status _zinqcm_DeleteRecord(_zinqcmTransport cm, zinq_u64 *id,
                                            zinq_bool lazy) noexcept
{
    if (*id == 0 || !ledgerOpen(cm)) return ZINQ_OK;
    const zinq_status s = lazy ? _zinqDr_LazyDelete(cm->ledger, *id) : _zinqDr_Delete(cm->ledger, *id);
    *id = 0;
    return s;
}

extern "C" zinq_status _zinqcm_ReadData(_zinqDr ledger, _zinqcmSentMsg m) noexcept
{
    if (ledger == nullptr || m == nullptr) return ZINQ_INVALID_ARG;
    zinq_u32 size = 0;
    if (zinq_status s = _zinqDr_DescribeId(ledger, m->ledgerId, &size, nullptr); s != ZINQ_OK)
        return s;
    auto *buffer = static_cast<zinq_u8 *>(malloc(size == 0 ? 1 : size));
    if (buffer == nullptr) return ZINQ_NO_MEMORY;
    zinq_status s = _zinqDr_Get(ledger, m->ledgerId, buffer, size);
    zinqMsg msg = s == ZINQ_OK ? _zinqcmLedger_MessageOf(buffer, size) : nullptr;
    free(buffer);
    if (s != ZINQ_OK) return s;
    if (msg == nullptr) return ZINQ_IO_FAILED;
    s = zinqMsg_RemoveFieldEx(msg, "expir", 0);
    if (s == ZINQ_OK || s == ZINQ_NOT_FOUND) s = _zinqMsg_ConvertEnvelopeToData(msg);
    if (s != ZINQ_OK) {
        zinqMsg_Destroy(msg);
        return ZINQ_IO_FAILED;
    }
    _zinqMsg_ClearEnvelopeCheck(msg);
    if (m->msg != nullptr) zinqMsg_Destroy(m->msg);
    m->msg = msg;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqcmPub_WriteRecord(_zinqcmPub pub) noexcept
{
    if (pub == nullptr || pub->sub == nullptr || !ledgerOpen(pub->sub->cm)) return ZINQ_INVALID_ARG;
    return writePub(pub);
}

extern "C" zinq_status _zinqcm_RestoreFromLedger(_zinqcmTransport cm) noexcept
{
    zinq_u32 flags = ZINQDR_CREATE;
    if ((cm->flags & ZINQCM_FLAG_SYNC_LEDGER) != 0) flags |= ZINQDR_SYNC;
    if (zinq_status s = _zinqDr_Open(&cm->ledger, cm->ledgerName, flags); s != ZINQ_OK) {
        cm->ledger = nullptr;
        return s;
    }
    cm->flags &= ~ZINQCM_FLAG_LEDGER;
    BuildState b{};
    b.cm = cm;
    b.emptyFile = true;
    b.creation = cm->creation;
    b.incarnation = cm->incarnation;
    b.bufferSize = 510;
    b.buffer = static_cast<zinq_u8 *>(malloc(b.bufferSize));
    b.restoredSubs = _zinqDpa_Create(4);
    auto fail = [&](zinq_status s) {
        free(b.buffer);
        _zinqDpa_Destroy(b.restoredSubs);
        _zinqDr_Close(cm->ledger);
        cm->ledger = nullptr;
        cm->flags &= ~ZINQCM_FLAG_LEDGER;
        return s;
    };
    if (b.buffer == nullptr || b.restoredSubs == nullptr) return fail(ZINQ_INIT_FAILURE);
    if (_zinqDr_Scan(cm->ledger, headerRecord, &b) != ZINQ_OK) return fail(ZINQ_INIT_FAILURE);
    const zinq_u32 now = cm->creation;
    if (!b.emptyFile) {
        if (!b.headerFound || b.qzcmMagic != ZINQCM_LEDGER_MAGIC) {
            _zinq_derror("zinqcm: %s: the ledger %s has no header of a certified ledger; it is "
                         "refused",
                         cm->cmName, cm->ledgerName);
            return fail(ZINQ_VERSION_MISMATCH);
        }
        if (strcmp(b.name, cm->cmName) != 0) return fail(ZINQ_NOT_FILE_OWNER);
        cm->creation = b.creation;
        cm->incarnation = b.incarnation;
        if (_zinqDr_GetDamage(cm->ledger, nullptr, 0) != 0)
            b.damage = "records of it were damaged";
        else if (_zinqDr_WasCutShort(cm->ledger))
            b.damage = "its end was cut off";
    } else if (_zinqDr_WasCutShort(cm->ledger)) {
        // The lost header held the old creation, taken no later than this second (the file
        // was written before now): one past this second differs from it even when the ledger
        // was made within this very second, so listeners never take the new numbers for old.
        cm->creation = now + 1;
        _zinq_derror("zinqcm: %s: the ledger %s is damaged (its end was cut off) and holds "
                     "nothing of its state: it starts anew under the new creation %u",
                     cm->cmName, cm->ledgerName, cm->creation);
    }
    Pass passes[] = {{&b, {ZINQCM_LEDGER_PEER, ZINQCM_LEDGER_SEND_SUBJECT}, pass2},
                     {&b, {ZINQCM_LEDGER_SENT_MSG, ZINQCM_LEDGER_SEND_LISTENER}, pass3},
                     {&b, {ZINQCM_LEDGER_PUBLISHER, 0}, pass4}};
    for (Pass &p : passes)
        if (zinq_status s = _zinqDr_Scan(cm->ledger, passRecord, &p); s != ZINQ_OK) return fail(s);
    free(b.buffer);
    b.buffer = nullptr;
    if (b.damage != nullptr) {
        // What the file lost may have been seen by listeners under the old creation, and would
        // be numbered again: under a new one they start afresh (the stored messages go to them
        // again under it), and what was stored is never taken for confirmed by all.
        cm->creation = now > b.creation ? now : b.creation + 1;
        _zinq_derror("zinqcm: %s: the ledger %s is damaged (%s): its state is restored under "
                     "the new creation %u, so that listeners start afresh; its stored messages "
                     "end with DELIVERY.FAILED",
                     cm->cmName, cm->ledgerName, b.damage, cm->creation);
    }
    ++cm->incarnation;
    cm->flags |= ZINQCM_FLAG_LEDGER;
    recount(cm);
    if ((cm->flags & ZINQCM_FLAG_REQUEST_OLD) == 0) dropRestoredListeners(&b);
    _zinqDpa_Destroy(b.restoredSubs);
    b.restoredSubs = nullptr;
    if (zinq_status s = _zinqcm_WriteHeaderRecord(cm); s != ZINQ_OK) {
        _zinqDr_Close(cm->ledger);
        cm->ledger = nullptr;
        cm->flags &= ~ZINQCM_FLAG_LEDGER;
        return s;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqcm_CompactLedger(_zinqcmTransport cm) noexcept
{
    if (!ledgerOpen(cm)) return ZINQ_OK;
    const zinq_f64 interval = ZINQCM_LEDGER_TRUNC_BASE + (_zinq_Rand() % 100);
    if (zinqEvent_CreateTimer(&cm->truncId, cm->cmQueue, truncTimer, interval, cm) != ZINQ_OK)
        cm->truncId = 0;
    zinq_status s = _zinqcm_WriteHeaderRecord(cm);
    if (cm->peers != nullptr) {
        __zinqHashIterator it;
        _zinqHash_IteratorInit(cm->peers, &it);
        const void *key = nullptr;
        void *item = nullptr;
        while (_zinqHash_Next(&it, &key, &item))
            if (zinq_status r = _zinqcmPeer_WriteRecord(static_cast<_zinqcmPeer>(item));
                s == ZINQ_OK)
                s = r;
    }
    (void)zinqcm::eachSendSubject(cm, [cm, &s](_zinqcmSendSubject ss) {
        if (ss == cm->raSendSubject) return;
        if (zinq_status r = _zinqcmSendSubject_WriteRecord(ss); s == ZINQ_OK) s = r;
        for (zinq_u32 j = 0; j < ss->registeredSet->nU; ++j) {
            auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[j]);
            if (sl == ss->raListener) continue;
            if (zinq_status r = _zinqcmSendListener_WriteRecord(sl, ss); r == ZINQ_OK)
                sl->needsWrite = false;
            else if (s == ZINQ_OK)
                s = r;
        }
    });
    if (cm->activeSubList != nullptr) {
        _zinqDpa all = _zinqSublist_All(cm->activeSubList);
        _zinqDpa subs = all != nullptr ? _zinqDpa_Copy(all) : nullptr;
        for (zinq_u32 i = 0; subs != nullptr && i < subs->nU; ++i) {
            auto sub = static_cast<_zinqcmSub>(subs->a[i]);
            for (zinq_u32 j = 0; j < sub->cpSet->nU; ++j)
                if (zinq_status r = writePub(static_cast<_zinqcmPub>(sub->cpSet->a[j]));
                    s == ZINQ_OK)
                    s = r;
        }
        _zinqDpa_Destroy(subs);
    }
    if (zinq_status r = shrinkLedger(cm, true); s == ZINQ_OK) s = r;
    return s;
}

extern "C" void _zinqcm_CloseLedger(_zinqcmTransport cm, zinq_bool dropIdlePeers) noexcept
{
    if (cm->ledger == nullptr) return;
    if (dropIdlePeers && ledgerOpen(cm) && cm->peers != nullptr) {
        __zinqHashIterator it;
        _zinqHash_IteratorInit(cm->peers, &it);
        const void *key = nullptr;
        void *item = nullptr;
        while (_zinqHash_Next(&it, &key, &item)) {
            auto peer = static_cast<_zinqcmPeer>(item);
            if (peer->references < 2 && peer->ledgerId != 0 && peer->isAllowedToRegister &&
                peer->willAllowRegistration && !peer->sendInvitationOnConnect)
                (void)_zinqcm_DeleteRecord(cm, &peer->ledgerId, ZINQ_FALSE);
        }
    }
    _zinqDr_Close(cm->ledger);
    cm->ledger = nullptr;
    cm->hadLedger = true;
    cm->flags &= ~ZINQCM_FLAG_LEDGER;
}
