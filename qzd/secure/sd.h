// The secure daemon's security store: users with MD5-crypt password hashes (store record
// 2001), the default network/service pair (2000), user certificates (2002), the authorised
// network/service pairs (2003) and the publishable and subscribable subject lists (2004).
// Every change made by an operation is written to the daemon's store file at once and logged
// as a configuration change; sd_Start replays the records.
//
// Locks: one recursive lock, gSd->lock, guards every table of this module (the users and their
// certificates included), so that the client connection path reads them while the
// administration changes them. It comes after the daemon's client and service locks (a client's
// first init and its publications ask with them held); inside it only the store file and the
// log writer lock for themselves.
#pragma once

#include <openssl/x509.h>

#include <cstddef>

#include "libqz/base/hash.h"
#include "libqz/base/thread.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

// Store record types (the record file's closure word).
#define SD_RECORD_GENERAL 2000u
#define SD_RECORD_USER 2001u
#define SD_RECORD_CERTIFICATE 2002u
#define SD_RECORD_NETWORKS_SERVICES 2003u
#define SD_RECORD_SUBJECTS 2004u

// The secure daemon's own statuses, beside zinq_status (below 1000).
enum {
    SD_INIT_FAILURE = 1000,
    SD_NOT_INITIALIZED = 1001,
    SD_ARG_CONFLICT = 1002,
    SD_OS_ERROR = 1010,
    SD_INVALID_NAME = 1020,
    SD_INVALID_TYPE = 1021,
    SD_INVALID_SIZE = 1022,
    SD_INVALID_COUNT = 1023,
    SD_NOT_ALLOWED = 1030,
    SD_ALREADY_EXISTS = 1031,
    SD_NOT_PERMITTED = 1032,
    SD_NOT_FOUND = 1040,
    SD_ID_IN_USE = 1041,
    SD_ID_CONFLICT = 1042,
    SD_CONVERSION_FAILED = 1043,
    SD_INVALID_FILE_SPEC = 1050,
    SD_FILE_NOT_FOUND = 1051,
    SD_IO_FAILED = 1052,
    SD_INVALID_USER = 1060,
    SD_NOT_AUTHORIZED = 1061,
    SD_INVALID_PASSWORD = 1062,
    SD_INVALID_USER_CERTIFICATE = 1063,
    SD_INVALID_CERTIFICATE = 1070,
    SD_INVALID_CERTIFICATE_KEY = 1071,
    SD_NO_CERTIFICATE_KEY = 1072,
    SD_INVALID_CERTIFICATE_DATA = 1073,
    SD_CERTIFICATE_NOT_YET_VALID = 1074,
    SD_CERTIFICATE_EXPIRED = 1075,
    SD_INVALID_CERTIFICATE_ALGORITHM = 1076,
    SD_USER_NOT_FOUND = 1080,
    SD_CERTIFICATE_NOT_FOUND = 1081,
    SD_INVALID_SIGNATURE = 1090,
    SD_PLAINTEXT_DATA = 1091,
    SD_SSL_ERROR = 2000,
    SD_ALGORITHM_ERROR = 2001,
};

// A parsed certificate with its texts and encodings, each made on first request and kept.
typedef struct _sdSslCertificateRec {
    X509 *cert;       // owned
    char *subject;    // owned (OPENSSL_free): the one-line subject
    char *issuer;     // owned (OPENSSL_free)
    zinq_u8 *der;     // owned (OPENSSL_free), derLength bytes
    zinq_u32 derLength;
    char *pem;        // owned (free): the PEM form and a NUL; pemLength counts the NUL
    zinq_u32 pemLength;
} _sdSslCertificateRec;

struct _sdUserRec;

typedef struct _sdCertificateRec {
    struct _sdUserRec *user;     // borrowed: the owner
    zinq_u64 recordId;           // its record 2002, 0 until stored
    zinq_u64 id;                 // unique, never reused within a run
    char *origin;                // owned: file path, "" for pasted text
    _sdSslCertificateRec *parsed; // owned
} _sdCertificateRec;

// The entry in the user's list and in both certificate tables.
typedef struct _sdUserCertificateRec {
    _sdCertificateRec *certificate; // owned
    zinq_u32 order;                 // place in the user's list, 1..n
    zinqMsgDateTime assigned;
} _sdUserCertificateRec;

typedef struct _sdUserRec {
    zinq_u64 recordId; // its record 2001, 0 until stored
    char *name;        // owned
    char *password;    // owned: MD5-crypt string when hashed, plain text (old records), or ""
    zinq_u32 hashed;   // 1: password holds an MD5-crypt string
    // The certificates in order: certificates[i]->order == i + 1.
    _sdUserCertificateRec **certificates; // owned array, owned entries
    zinq_u32 certificateCount;
    zinq_u32 certificateCapacity;
} _sdUserRec;

// One entry of a subject list.
typedef struct _sdSubjectEntry {
    char *text;            // owned: as the administrator gave it
    zinq_u8 subject[256];  // its wire form
} _sdSubjectEntry;

typedef struct _sdSubjectList {
    _sdSubjectEntry *entries; // owned array, in the order added
    zinq_u32 count;
    zinq_u32 capacity;
} _sdSubjectList;

// The security record.
typedef struct _sdGlobalRec {
    __zinqMutexRec lock;        // recursive; guards everything below and the tables beside it
    char *defaultNetwork;       // owned, NULL for none
    char *defaultService;       // owned, NULL for none
    _zinqHash pairs;            // network NUL service -> the key buffer (owned)
    zinq_u64 generalRecordId;
    zinq_u64 pairsRecordId;
    zinq_u64 subjectsRecordId;
    _sdSubjectList publishable;
    _sdSubjectList subscribable;
} _sdGlobalRec;

extern _sdGlobalRec *gSd;
extern _zinqHash gSdUsers;                       // name -> _sdUserRec
extern _zinqU64Hash gSdUserCertificatesById;     // id -> _sdUserCertificateRec
extern _zinqHash gSdUserCertificatesByDerEncoding; // DER bytes -> _sdUserCertificateRec
extern zinq_u64 gSdNextCertificateId;

// A certificate as the administration pages and the XML export show it (sd_GetCertificateView);
// sd_FreeCertificateView frees the record and the texts it owns.
typedef struct _sdCertificateViewRec {
    zinq_u32 order;
    zinq_u64 id;
    zinqMsgDateTime assigned;
    char *origin;          // owned: "" for pasted text
    long version;          // the raw X.509 version (2 for version 3)
    zinq_i64 serial;       // 0 when the certificate has none
    const char *issuer;    // borrowed from the certificate
    char *notBefore;       // owned: as ASN1_TIME_print gives it, "?" when it cannot
    char *notAfter;        // owned
    char *keyType;         // owned, NULL for keys that are neither RSA nor DSA
    const char *subject;   // borrowed from the certificate
} _sdCertificateViewRec;

ZINQ_EXTERN_C_BEGIN

// ---- life cycle and status texts (qzd/secure/sdstore.cpp) ----

zinq_status sd_Start(void) noexcept;
void sd_Shutdown(void) noexcept;
void sd_Destroy(void) noexcept;
const char *_sdStatus_GetText(int code) noexcept;
// zinqStatus_GetText below 1000, _sdStatus_GetText from 1000.
const char *_sd_StatusText(int code) noexcept;

// ---- users ----

zinq_status sd_AddUser(const char *user, const char *password, char *error, size_t size) noexcept;
zinq_status sd_AddSimpleUser(const char *user, char *error, size_t size) noexcept;
zinq_status sd_RemoveSimpleUser(const char *user, char *error, size_t size) noexcept;
zinq_status sd_SetUserPassword(const char *user, const char *password, char *error,
                               size_t size) noexcept;
zinq_status sd_SetDefaultNetworkService(const char *network, const char *service, char *error,
                                        size_t size) noexcept;

int _sdUser_Get(_sdUserRec **out, const char *name) noexcept;
int _sdUser_Create(_sdUserRec **out, zinq_u64 recordId, const char *name, const char *password,
                   zinq_u32 hashed) noexcept;
void _sdUser_Destroy(_sdUserRec *user) noexcept;
zinq_status _sdUser_SetPassword(_sdUserRec *user, const char *password, zinq_u32 hashed) noexcept;
zinq_bool _sdUser_HasPassword(const _sdUserRec *user, const char *candidate) noexcept;
// The MD5-crypt string of password with the salt (a bare salt, or a whole "$1$salt$..." string
// of which only the salt is used); a fresh 8-character salt when salt is NULL.
zinq_status _sdUser_PasswordToMD5(const char *salt, const char *password, char *buffer,
                                  size_t size) noexcept;
zinq_bool _sdUser_ValidName(const char *name) noexcept;
zinq_bool _sdData_CheckName(const char *text, size_t maximum) noexcept;
// The MD5-crypt routine; buffer, or NULL when it cannot be computed or does not fit.
char *_sdCrypt_Md5(const char *password, const char *salt, char *buffer, size_t size) noexcept;

// ---- store ----

zinq_status _sdStore_Delete(zinq_u64 recordId) noexcept;
// Deletes a record that held a credential so that none of its versions' bytes stay in the file:
// the record is first replaced by an empty user record and its older versions wiped.
zinq_status _sdStore_DeleteWiped(zinq_u64 recordId) noexcept;
// Writes a record built from message: update when *recordId is known, else append (setting it).
zinq_status _sdStore_Write(zinq_u64 *recordId, zinq_u32 type, zinqMsg message) noexcept;
int _sdStore_ReadUser(zinq_u64 recordId, zinqMsg message) noexcept;
zinq_status _sdStore_ReadGeneralRecord(zinq_u64 recordId, zinqMsg message) noexcept;
zinq_status _sdStore_UpdateUserRecord(_sdUserRec *user) noexcept;
zinq_status _sdStore_UpdateGeneralRecord(void) noexcept;

// ---- user certificates (qzd/secure/sdcert.cpp) ----

zinq_status sd_GetUserCertificates(_sdUserCertificateRec *const **out, zinq_u32 *count,
                                   const char *user, char *error, size_t size) noexcept;
zinq_status sd_AddCertificateFromText(const char *user, const char *origin, const void *data,
                                      const char *passphrase, zinq_u32 length, char *error,
                                      size_t size) noexcept;
zinq_status sd_AddCertificateFromFile(const char *user, const char *path, const char *passphrase,
                                      char *error, size_t size) noexcept;
zinq_status sd_RemoveUserCertificate(zinq_u64 id, char *error, size_t size) noexcept;
zinq_status sd_MoveUpCertificate(zinq_u64 id, char *error, size_t size) noexcept;
zinq_status sd_GetCertificateView(_sdCertificateViewRec **out, zinq_u64 id, char *error,
                                  size_t size) noexcept;
void sd_FreeCertificateView(_sdCertificateViewRec *view) noexcept;
// The key type text of a public key ("RSA-2048", "DSA-1024" ...), NULL for other kinds of key.
const char *_sdKey_GetSignatureType(EVP_PKEY *key) noexcept;

int _sdCertificate_CreateSslCertificate(_sdSslCertificateRec **out, const void *data,
                                        zinq_u32 length, const char *passphrase,
                                        zinq_u32 format) noexcept;
void _sdCertificate_DestroySslCertificate(_sdSslCertificateRec *parsed) noexcept;
int _sdCertificate_GetEncoding(_sdSslCertificateRec *parsed, const zinq_u8 **data,
                               zinq_u32 *length, zinq_u32 kind) noexcept;
// The user's certificate entries are destroyed (their records deleted) with the user.
void _sdUser_DestroyCertificates(_sdUserRec *user) noexcept;
// The name of the user that holds the certificate, into `name`; false when nobody does.
zinq_bool _sdUser_CertificateOwner(X509 *peer, char *name, size_t size) noexcept;
zinq_bool _sdUser_CertificateIsUsedBySomeUser(X509 *peer) noexcept;
// Numbers every user's certificates 1..n in their order, once the store is read.
void _sdUser_NumberCertificates(void) noexcept;
int _sdOpenSsl_GetStatus(int defaultStatus) noexcept;
int _sdStore_ReadCertificate(zinq_u64 recordId, zinqMsg message) noexcept;
int _sdStore_UpdateCertificateRecord(_sdUserCertificateRec *entry) noexcept;

// ---- authorisation (qzd/secure/sdauth.cpp) ----

zinq_bool sd_UserIsAuthorized(const char *user, const char *password, X509 *peer) noexcept;
zinq_bool sdNetworkService_isAuthorized(const char *network, const char *service) noexcept;
// Subjects as text; a text that is no valid subject is never allowed.
zinq_bool sdSubject_IsPublishable(const char *subject) noexcept;
zinq_bool sdSubject_IsSubscribable(const char *subject) noexcept;

zinq_status sdNetworkService_AddWithSpec(const char *network, const char *service,
                                         zinq_bool store, char *error, size_t size) noexcept;
zinq_status sdNetworkService_AddWithString(const char *text, zinq_bool store) noexcept;
zinq_status sdNetworkService_RemoveWithString(const char *text, zinq_bool store, char *error,
                                              size_t size) noexcept;
zinq_status sdSubject_Add(int type, const char *subject, zinq_bool store, char *error,
                          size_t size) noexcept;
zinq_status sdSubject_Remove(int type, const char *subject, zinq_bool store, char *error,
                             size_t size) noexcept;

zinq_status _sdStore_UpdateNetworksServicesRecord(void) noexcept;
zinq_status _sdStore_ReadNetworksServicesRecord(zinq_u64 recordId, zinqMsg message) noexcept;
zinq_status _sdStore_UpdateSubjectsRecord(void) noexcept;
zinq_status _sdStore_ReadSubjectsRecord(zinq_u64 recordId, zinqMsg message) noexcept;
// Frees the pair table's keys and both subject lists' entries (shutdown).
void _sdAuth_Clear(void) noexcept;

// ---- helpers shared by the three files ----

void _sd_SetError(char *error, size_t size, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

ZINQ_EXTERN_C_END

namespace qzdsecure {

// Bytes the message of a store record starts with (it grows as fields are added).
inline constexpr zinq_u32 kRecordSize = 1024;

} // namespace qzdsecure
