// The ledger: the record file (libqz/store/recfile.h) in which a certified transport created
// with a ledger name keeps its state, so that a restarted process resumes where it stopped.
// Each record's data is the byte form of one message; its closure word is the record type:
//
//   1 header          "magic" U32 0xe314159e, "sname" string, "creat" U32, "incar" U32
//   2 peer            "psname" string, "paddr" string (while known), "pcontact" bool,
//                     "pinvite" bool, "creat" U32, "incar" U32, "pdisal" bool (only while the
//                     application refuses the peer's registrations; absent reads as allowed)
//   3 send subject    "subject" subject, "nextsn", "seqno_begin"
//   5 stored message  the certified message as sent, envelope included, plus "expir" date-time
//   6 send listener   "subnam" string, "subject" subject, "lastsn" U64
//   9 publisher       "pubnam" string, "subject" subject, "lastsn", "creat" U32, "incar" U32,
//                     "pubupd" I32, "ackmap" U64 array (absent while no key is above "lastsn")
//
// Sequence numbers are U32 up to 4294967295 and U64 above ("lastsn" of type 6 always U64); the
// restore reads them as 64-bit values of either width. The file is outside input when it is
// read back: every field is read with its type checked, a record whose message claims more
// bytes than the record holds is skipped, records of unknown types are ignored.
//
// Everything here expects the certified transport's lock held (the restore runs inside
// creation, before the control thread exists); the truncation timer takes it.
#pragma once

#include "libqzcm/cmlsnpub.h"
#include "libqzcm/cmsend.h"

enum : zinq_u32 {
    ZINQCM_LEDGER_HEADER = 1,
    ZINQCM_LEDGER_PEER = 2,
    ZINQCM_LEDGER_SEND_SUBJECT = 3,
    ZINQCM_LEDGER_SENT_MSG = 5,
    ZINQCM_LEDGER_SEND_LISTENER = 6,
    ZINQCM_LEDGER_PUBLISHER = 9,
};
constexpr zinq_u32 ZINQCM_LEDGER_MAGIC = 0xe314159eu;
// The truncation timer's interval: this many seconds plus a random 0 to 99.
constexpr zinq_u32 ZINQCM_LEDGER_TRUNC_BASE = 300;

ZINQ_EXTERN_C_BEGIN

// Opens the ledger (transport's ledgerName; flag 32 for synchronous writes) and restores the
// state it holds in four passes; ZINQ_OK with the ledger open and flag 1 set, else the file is
// closed: the record file's status, ZINQ_INIT_FAILURE, ZINQ_VERSION_MISMATCH (no header with
// the magic), ZINQ_NOT_FILE_OWNER (another certified name), or a write's status.
zinq_status _zinqcm_RestoreFromLedger(_zinqcmTransport cm) noexcept;
// Creation's upkeep with an open ledger: starts the truncation timer, rewrites every record
// of the state in memory and gives the file's free tail back.
zinq_status _zinqcm_CompactLedger(_zinqcmTransport cm) noexcept;
// Teardown: deletes the records of peers nobody else refers to that keep nothing, then closes
// the ledger (hadLedger set, flag 1 cleared).
void _zinqcm_CloseLedger(_zinqcmTransport cm, zinq_bool dropIdlePeers) noexcept;

// Writers: append a new record (its id kept in the object) or write a new version of it.
zinq_status _zinqcm_WriteHeaderRecord(_zinqcmTransport cm) noexcept;
zinq_status _zinqcmPeer_WriteRecord(_zinqcmPeer peer) noexcept;
zinq_status _zinqcmSendSubject_WriteRecord(_zinqcmSendSubject ss) noexcept;
zinq_status _zinqcmSendListener_WriteRecord(_zinqcmSendListener sl,
                                            _zinqcmSendSubject ss) noexcept;
// Appends the stored message's type 5 record (its copy's envelope with "expir" behind it; the
// copy itself is left as it is).
zinq_status _zinqcmSentMsg_WriteData(_zinqcmSentMsg m) noexcept;
// Deletes a record (lazy: its blocks become free without a delete record). Nothing for id 0
// or without an open ledger.
zinq_status _zinqcm_DeleteRecord(_zinqcmTransport cm, zinq_u64 *id, zinq_bool lazy) noexcept;
// Loads a stored message's copy from its record into m->msg (data view, "expir" removed).
// ZINQ_INVALID_ARG without ledger; the record file's status; ZINQ_IO_FAILED for bytes that are
// no message of the record's size.
zinq_status _zinqcm_ReadData(_zinqDr ledger, _zinqcmSentMsg m) noexcept;

// A ledger record's data as a message (whole view) when it is one: the image's size word must
// fit in `size` bytes. NULL otherwise. The message owns a copy of the bytes.
zinqMsg _zinqcmLedger_MessageOf(const zinq_u8 *data, zinq_u32 size) noexcept;

ZINQ_EXTERN_C_END
