// The certificate holder: the daemon's own server certificates with their keys in four slots,
// the purposes (TLS flavours) bound to a slot each, a self-signed certificate made at the first
// start, and the random seed; all kept in the store file as records 4000 to 4002. A purpose is
// registered again with its flavour whenever its slot or the slot's certificate changes.
//
// The holder is made and destroyed by the daemon's start and shutdown and changed by the
// administration (one caller at a time); the seed timer only rewrites the seed and its record.
#pragma once

#include <cstddef>

#include "libqz/base/hash.h"
#include "libqz/base/thread.h"
#include "libqz/store/recfile.h"
#include "zinq/events.h"
#include "zinq/status.h"
#include "zinq/types.h"

#define CERTHOLD_RECORD_GENERAL 4000u
#define CERTHOLD_RECORD_CERTIFICATE 4001u
#define CERTHOLD_RECORD_CASE_HANDLERS 4002u
#define CERTHOLD_SLOTS 4u

typedef enum _zinqCertholdCase {
    CERTHOLD_CASE_HTTPS = 1,
    CERTHOLD_CASE_ROUTERS_TO_ROUTERS = 2,
    CERTHOLD_CASE_DAEMON_TO_CLIENTS = 3,
} _zinqCertholdCase;

// Installs a slot's certificate for a purpose: data (PEM text or PKCS#12 bytes), its size, the
// key's pass phrase, the purpose's closure. Non-zero on failure (the callback logs it).
typedef int (*_zinqCertholdCallback)(const void *data, zinq_u32 size, const char *passphrase,
                                     void *closure);

typedef struct _zinqCertholdCertificateRec {
    zinq_u64 recordId;  // its record 4001, 0 until stored
    zinq_u8 *data;      // owned: certificate, key and chain
    zinq_u32 size;
    char *passphrase;   // owned
    char *path;         // owned, NULL when not read from a file
} _zinqCertholdCertificateRec;

typedef struct _zinqCertholdCaseHandlerRec {
    zinq_u32 number;
    char *label;        // owned, NULL until its owner registers it
    zinq_u32 slot;      // 0..3
    _zinqCertholdCallback callback;
    void *closure;
} _zinqCertholdCaseHandlerRec;

typedef struct _zinqCertholdRec {
    _zinqDr store;
    zinq_u64 generalRecordId;
    _zinqCertholdCertificateRec *slots[CERTHOLD_SLOTS];
    zinq_u64 caseRecordId;
    _zinqU32Hash purposes;  // number -> _zinqCertholdCaseHandlerRec
    zinq_u8 *seed;          // owned
    zinq_u32 seedSize;
    _zinqMutex storeLock;   // held around every store access, may be NULL
    zinqEvent seedTimer;
} _zinqCertholdRec;

extern _zinqCertholdRec *gZinqCerthold;

ZINQ_EXTERN_C_BEGIN

// Makes the holder on an open store and replays its records; 0 when it exists already. The
// seed is refreshed every hour on the library's timer queue.
zinq_status zinqCerthold_Create(_zinqDr store, _zinqMutex storeLock,
                                const char *httpsSpec) noexcept;
// The same without the seed timer, for a holder worked on while no daemon runs.
zinq_status _zinqCerthold_CreateEx(_zinqDr store, _zinqMutex storeLock, const char *httpsSpec,
                                   zinq_bool seedTimer) noexcept;
void zinqCerthold_Shutdown(void) noexcept;
zinq_status zinqCerthold_Destroy(void) noexcept;

zinq_status zinqCerthold_SetCaseHandler(zinq_u32 number, const char *label,
                                        _zinqCertholdCallback callback, void *closure) noexcept;
zinq_status updateCertholdCaseHandler(zinq_u32 number, zinq_u32 slot, char *error,
                                      size_t size) noexcept;
zinq_status _zinqCerthold_AddFromFile(zinq_u32 slot, const char *path, const char *passphrase,
                                      char *error, size_t size) noexcept;
zinq_status _zinqCerthold_AddFromText(zinq_u32 slot, const char *text, const char *passphrase,
                                      char *error, size_t size) noexcept;
zinq_status _zinqCerthold_CreateCertificate(_zinqCertholdCertificateRec **out, const void *data,
                                            zinq_u32 size, const char *passphrase,
                                            const char *path) noexcept;
void _zinqCerthold_DestroyCertificate(_zinqCertholdCertificateRec *slot) noexcept;
zinq_status _zinqCerthold_PemDataIsValid(const void *data, zinq_u32 size,
                                         const char *passphrase) noexcept;
zinq_status _zinqCerthold_MakeSelfSigned(_zinqCertholdCertificateRec **out,
                                         const char *hostName) noexcept;
void _zinqCerthold_PropagateCertificateChange(zinq_u32 slot) noexcept;

zinq_status _zinqCerthold_UpdateGeneralRecord(void) noexcept;
zinq_status _zinqCerthold_UpdateCertificateRecord(zinq_u32 slot) noexcept;
zinq_status _zinqCerthold_UpdateCaseHandlerRecord(void) noexcept;

// The pass phrase under which the self-signed certificate's key is kept: ZINQ_CERTHOLD_PASSPHRASE
// from the environment when set and not empty, else the built-in default.
const char *_zinqCerthold_SelfSignedPassphrase(void) noexcept;

ZINQ_EXTERN_C_END
