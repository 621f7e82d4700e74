// User certificates: parsing (PEM, PKCS#12, DER), the tables by id and by DER encoding, each
// user's ordered list, and the store record 2002 of each certificate.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "qzd/secure/seam.h"
#include "qzd/secure/sd.h"
#include "libqzsd/ssl.h"

namespace {

using qzdsecure::kRecordSize;

// These two numbers choose the format both when a certificate is parsed and when it is encoded.
// The range checks compare with kFormatPem as the highest valid value, so a further format would
// have to change them as well.
constexpr zinq_u32 kFormatDer = 0;
constexpr zinq_u32 kFormatPem = 1;
constexpr char kFileMessage[] = "The certificate file you specified could not be opened: File not "
                                "found, not accessible or invalid certificate.";

// A PEM reader that never asks for a pass phrase: certificates carry none.
int noPassphrase(char *, int, int, void *)
{
    // A length of 0 means no pass phrase. With a null callback OpenSSL would use its default one,
    // which can prompt at the terminal and hold up the process.
    return 0;
}

// One row maps the OpenSSL library that raised an error to the status reported for it.
struct LibraryStatus {
    int library;
    int status; // 0: the default status
};
constexpr LibraryStatus kLibraryStatuses[] = {
    {ERR_LIB_EVP, SD_ALGORITHM_ERROR},   {ERR_LIB_PEM, SD_INVALID_CERTIFICATE_DATA},
    {ERR_LIB_X509, SD_INVALID_CERTIFICATE}, {ERR_LIB_SSL, SD_SSL_ERROR},
    {ERR_LIB_BIO, 0},                    {ERR_LIB_X509V3, SD_INVALID_CERTIFICATE},
    {ERR_LIB_RAND, SD_SSL_ERROR},
};

// Null when the table does not exist or the id is unknown. The entry can be freed by a removal, so
// callers hold the security lock for as long as they use it.
_sdUserCertificateRec *byId(zinq_u64 id)
{
    void *item = nullptr;
    if (gSdUserCertificatesById == nullptr ||
        _zinqU64Hash_Get(gSdUserCertificatesById, id, &item) != ZINQ_OK)
        return nullptr;
    return static_cast<_sdUserCertificateRec *>(item);
}

// Compares pointers, not contents. The index counts from 0, while an entry's order counts from 1.
int indexOf(const _sdUserRec *user, const _sdUserCertificateRec *entry)
{
    for (zinq_u32 i = 0; i < user->certificateCount; i++)
        if (user->certificates[i] == entry) return static_cast<int>(i);
    return -1;
}

// Restores the rule that order is the index plus one. It changes memory alone; writing the records
// is a separate step.
void renumber(_sdUserRec *user)
{
    for (zinq_u32 i = 0; i < user->certificateCount; i++) user->certificates[i]->order = i + 1;
}

// Writes the records of the user's certificates whose numbers differ from `before` (the
// numbers as they were, by entry). The order is kept in the store after every change, so that
// a restart finds the list as it was.
void writeChangedNumbers(_sdUserRec *user, const _sdUserCertificateRec *skip)
{
    // Writes all entries but `skip`, whether or not their numbers changed, and a null `skip`
    // leaves none out. A record that cannot be written is logged by the call and the loop goes on.
    for (zinq_u32 i = 0; i < user->certificateCount; i++) {
        _sdUserCertificateRec *entry = user->certificates[i];
        if (entry != skip) _sdStore_UpdateCertificateRecord(entry);
    }
}

// Frees the certificate and what it owns. The user it points to is not owned and stays.
void destroyCertificate(_sdCertificateRec *certificate)
{
    if (certificate == nullptr) return;
    free(certificate->origin);
    _sdCertificate_DestroySslCertificate(certificate->parsed);
    free(certificate);
}

// The entry out of both tables, its record deleted, everything freed. Security lock held.
int destroyUserCertificate(_sdUserCertificateRec *entry)
{
    _sdCertificateRec *c = entry->certificate;
    // The record goes first, as this is the step most able to fail from outside: if it does, the
    // tables and the entry are untouched and the caller can put the entry back in its list.
    if (_sdStore_Delete(c->recordId) != ZINQ_OK) return ZINQ_INVALID_ARG;
    c->recordId = 0;
    const zinq_u8 *der = nullptr;
    zinq_u32 length = 0;
    // The encoding is the key in the second table. It belongs to the parsed certificate, so both
    // tables must be cleaned before destroyCertificate frees it.
    if (int s = _sdCertificate_GetEncoding(c->parsed, &der, &length, kFormatDer); s != ZINQ_OK) {
        _zinq_derror("Error while destroying user certificate: %s", _sd_StatusText(s));
        return s;
    }
    // Both lookups are settled before anything is removed, so a failure up to here leaves the
    // entry allocated and in the caller's hands. The entry is freed on success alone.
    if (_zinqHash_Get(gSdUserCertificatesByDerEncoding, der, length, 0) == nullptr) {
        _zinq_derror("Error while destroying user certificate.");
        return ZINQ_INVALID_ARG;
    }
    _zinqU64Hash_Remove(gSdUserCertificatesById, c->id);
    _zinqHash_Set(gSdUserCertificatesByDerEncoding, der, length, 0, ZINQ_FALSE, nullptr);
    destroyCertificate(c);
    free(entry);
    return ZINQ_OK;
}

// Makes the certificate and its entry in both tables. Security lock held.
int makeUserCertificate(_sdUserCertificateRec **out, _sdUserRec *user, zinq_u64 recordId,
                        zinq_u64 id, const char *origin, _sdSslCertificateRec *parsed,
                        zinq_u32 order, const zinqMsgDateTime &assigned, bool *duplicate)
{
    *duplicate = false;
    // Without both tables an entry could not be found again by id and by certificate, so none is
    // made.
    if (gSdUserCertificatesById == nullptr || gSdUserCertificatesByDerEncoding == nullptr)
        return SD_NOT_PERMITTED;
    const zinq_u8 *der = nullptr;
    zinq_u32 length = 0;
    if (int s = _sdCertificate_GetEncoding(parsed, &der, &length, kFormatDer); s != ZINQ_OK)
        return s;
    // Two certificates are the same when their DER bytes are equal, whoever the user is, so one
    // certificate cannot belong to two users. The flag lets the caller word that case apart from
    // other failures.
    if (_zinqHash_Get(gSdUserCertificatesByDerEncoding, der, length, 0) != nullptr) {
        *duplicate = true;
        return SD_ALREADY_EXISTS;
    }
    const zinq_u8 *pem = nullptr;
    zinq_u32 pemLength = 0;
    // The PEM text is not used here. Asking for it now caches it for the store record and brings
    // out an encoding failure before anything is in the tables.
    if (int s = _sdCertificate_GetEncoding(parsed, &pem, &pemLength, kFormatPem); s != ZINQ_OK)
        return s;
    auto *c = static_cast<_sdCertificateRec *>(calloc(1, sizeof(_sdCertificateRec)));
    auto *entry = static_cast<_sdUserCertificateRec *>(calloc(1, sizeof(_sdUserCertificateRec)));
    char *originCopy = strdup(origin);
    // free accepts null, so one branch serves whichever of the three allocations failed.
    if (c == nullptr || entry == nullptr || originCopy == nullptr) {
        free(c);
        free(entry);
        free(originCopy);
        return ZINQ_NO_MEMORY;
    }
    c->user = user;
    c->recordId = recordId;
    c->id = id;
    c->origin = originCopy;
    entry->certificate = c;
    entry->order = order;
    entry->assigned = assigned;
    if (_zinqU64Hash_Set(gSdUserCertificatesById, id, entry) != ZINQ_OK) {
        free(originCopy);
        free(c);
        free(entry);
        return ZINQ_NO_MEMORY;
    }
    if (!_zinqHash_Set(gSdUserCertificatesByDerEncoding, der, length, 0, ZINQ_TRUE, entry)) {
        // Takes back the first insertion before the entry is freed, or the id table would point to
        // freed memory.
        _zinqU64Hash_Remove(gSdUserCertificatesById, id);
        free(originCopy);
        free(c);
        free(entry);
        return ZINQ_NO_MEMORY;
    }
    // Set last, after the final step that can fail. On each error above, `parsed` is still the
    // caller's to destroy; on success it is freed along with the certificate.
    c->parsed = parsed; // owned from here on
    *out = entry;
    return ZINQ_OK;
}

// Into the user's list: an order of 0, or past the list, goes to the end. While the store is
// read (`loading`) the stored numbers place the entry among those read before, whatever order
// the records come in, and the list is numbered once every record is read. Security lock held.
int addToUser(_sdUserRec *user, _sdUserCertificateRec *entry, bool loading)
{
    if (user->certificateCount == user->certificateCapacity) {
        // Room grows 0, 1, 3, 7 and so on; the added 1 gets it started from zero.
        const zinq_u32 capacity = user->certificateCapacity * 2 + 1;
        auto *grown = static_cast<_sdUserCertificateRec **>(
            realloc(user->certificates, capacity * sizeof(void *)));
        if (grown == nullptr) return ZINQ_NO_MEMORY;
        user->certificates = grown;
        user->certificateCapacity = capacity;
    }
    zinq_u32 at = user->certificateCount;
    if (loading) {
        // An order of 0 means that no place was stored, so it ranks behind all numbered entries.
        // Records arriving with 3, 1, 2 give the lists 3, then 1 3, then 1 2 3. The comparison is
        // strict, so entries of equal rank keep the order in which they were read.
        auto rank = [](zinq_u32 order) { return order == 0 ? UINT32_MAX : order; };
        while (at > 0 && rank(user->certificates[at - 1]->order) > rank(entry->order)) at--;
    } else if (entry->order != 0 && entry->order < user->certificateCount) {
        // Order counts from 1 and the index from 0: with 3 entries, an order of 2 inserts at index
        // 1 and pushes two entries up.
        at = entry->order - 1;
    }
    memmove(&user->certificates[at + 1], &user->certificates[at],
            (user->certificateCount - at) * sizeof(void *));
    user->certificates[at] = entry;
    user->certificateCount++;
    // Numbering during the load would spoil the comparison above. If the record with 3 came first
    // and became 1, the record with 2 would be put behind it.
    if (!loading) renumber(user);
    return ZINQ_OK;
}

} // namespace

// ---- statuses ----

extern "C" int _sdOpenSsl_GetStatus(int defaultStatus) noexcept
{
    // Takes the oldest error off the thread's queue on each pass, so the first one that can be
    // mapped decides. Errors from libraries outside the table are passed over, and an empty queue
    // gives the default.
    for (;;) {
        const unsigned long code = ERR_get_error();
        if (code == 0) return defaultStatus;
        const int library = ERR_GET_LIB(code);
        const int reason = ERR_GET_REASON(code);
        if (library == ERR_LIB_NONE)
            return reason == ERR_R_PASSED_NULL_PARAMETER ? ZINQ_INVALID_ARG : ZINQ_NO_MEMORY;
        // Lack of memory can be reported by any library, so the reason is checked before the
        // library is looked up.
        if (reason == ERR_R_MALLOC_FAILURE) {
            ERR_clear_error();
            return ZINQ_NO_MEMORY;
        }
        for (const auto &l : kLibraryStatuses) {
            if (l.library != library) continue;
            ERR_clear_error();
            // A row with 0 gives the caller's default. With a default of
            // SD_INVALID_CERTIFICATE_DATA, an error from the BIO library gives that, while one
            // from X509 gives SD_INVALID_CERTIFICATE.
            return l.status != 0 ? l.status : defaultStatus;
        }
    }
}

// ---- parsed certificates ----

extern "C" int _sdCertificate_CreateSslCertificate(_sdSslCertificateRec **out, const void *data,
                                                   zinq_u32 length, const char *passphrase,
                                                   zinq_u32 format) noexcept
{
    // BIO_new_mem_buf takes an int, and a negative length would make it measure the data with
    // strlen, so larger lengths are refused before the cast.
    if (out == nullptr || data == nullptr || format > kFormatPem || length > INT32_MAX)
        return ZINQ_INVALID_ARG;
    _zinqSSL_init(); // the legacy provider, for PKCS#12 files with old ciphers
    // Errors left over from earlier calls in this thread would otherwise be taken for the cause of
    // a failure here.
    ERR_clear_error();
    BIO *bio = BIO_new_mem_buf(data, static_cast<int>(length));
    if (bio == nullptr) return _sdOpenSsl_GetStatus(ZINQ_NO_MEMORY);
    X509 *cert = nullptr;
    if (format == kFormatPem) {
        cert = PEM_read_bio_X509(bio, nullptr, noPassphrase, nullptr);
        if (cert == nullptr) {
            ERR_clear_error();
            // The PEM attempt has consumed the input, so the buffer is rewound before the same
            // bytes are tried as PKCS#12. The errors of the first attempt are dropped, leaving the
            // status to come from the second.
            BIO_reset(bio);
            PKCS12 *p12 = d2i_PKCS12_bio(bio, nullptr);
            EVP_PKEY *key = nullptr;
            if (p12 != nullptr) {
                // The result is not checked here: `cert` stays null if the parsing fails, and the
                // test after the branches handles that for all formats. The private key comes out
                // as well but is not wanted, and it is freed below.
                PKCS12_parse(p12, passphrase != nullptr ? passphrase : "", &key, &cert, nullptr);
                PKCS12_free(p12);
            }
            EVP_PKEY_free(key);
        }
    } else {
        cert = d2i_X509_bio(bio, nullptr);
    }
    BIO_free(bio);
    if (cert == nullptr) return _sdOpenSsl_GetStatus(SD_INVALID_CERTIFICATE_DATA);
    // Zeroed memory matters: null der and pem mean "not encoded yet" to
    // _sdCertificate_GetEncoding.
    auto *parsed = static_cast<_sdSslCertificateRec *>(calloc(1, sizeof(_sdSslCertificateRec)));
    if (parsed == nullptr) {
        X509_free(cert);
        return ZINQ_NO_MEMORY;
    }
    parsed->cert = cert;
    parsed->subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    parsed->issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
    // Parsing can succeed and still leave errors in the queue, for example from the attempt at
    // another format. They must not be blamed on a later call.
    ERR_clear_error();
    *out = parsed;
    return ZINQ_OK;
}

extern "C" void _sdCertificate_DestroySslCertificate(_sdSslCertificateRec *parsed) noexcept
{
    if (parsed == nullptr) return;
    // Each pointer goes back to the allocator it came from: der and the two names were allocated
    // by OpenSSL, while pem and the record itself came from malloc and calloc.
    OPENSSL_free(parsed->der);
    free(parsed->pem);
    OPENSSL_free(parsed->subject);
    OPENSSL_free(parsed->issuer);
    X509_free(parsed->cert);
    free(parsed);
}

// Encodes on the first request and keeps the result, so later calls return the same pointer. The
// bytes belong to `parsed`: callers do not free them, and they last until it is destroyed. As the
// call may write to `parsed`, a certificate in the tables is encoded with the security lock held.
extern "C" int _sdCertificate_GetEncoding(_sdSslCertificateRec *parsed, const zinq_u8 **data,
                                          zinq_u32 *length, zinq_u32 kind) noexcept
{
    if (parsed == nullptr || data == nullptr || length == nullptr || kind > kFormatPem)
        return ZINQ_INVALID_ARG;
    if (kind == kFormatDer) {
        if (parsed->der == nullptr) {
            // Has to start as null; that is how i2d_X509 knows to allocate the buffer. With any
            // other value it would write to that address.
            unsigned char *der = nullptr;
            const int n = i2d_X509(parsed->cert, &der);
            if (n <= 0) return _sdOpenSsl_GetStatus(ZINQ_NO_MEMORY);
            parsed->der = der;
            parsed->derLength = static_cast<zinq_u32>(n);
        }
        *data = parsed->der;
        *length = parsed->derLength;
        return ZINQ_OK;
    }
    if (parsed->pem == nullptr) {
        BIO *bio = BIO_new(BIO_s_mem());
        if (bio == nullptr || PEM_write_bio_X509(bio, parsed->cert) != 1) {
            BIO_free(bio);
            return _sdOpenSsl_GetStatus(ZINQ_NO_MEMORY);
        }
        char *bytes = nullptr;
        // The bytes lie inside the BIO and have no closing NUL, so they are copied and terminated
        // before the BIO is freed.
        const long n = BIO_get_mem_data(bio, &bytes);
        auto *pem = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (pem == nullptr) {
            BIO_free(bio);
            return ZINQ_NO_MEMORY;
        }
        memcpy(pem, bytes, static_cast<size_t>(n));
        pem[n] = '\0';
        BIO_free(bio);
        parsed->pem = pem;
        // This length counts the NUL, unlike the DER one: 1000 bytes of text give 1001. The store
        // record takes one off again.
        parsed->pemLength = static_cast<zinq_u32>(n) + 1;
    }
    *data = reinterpret_cast<const zinq_u8 *>(parsed->pem);
    *length = parsed->pemLength;
    return ZINQ_OK;
}

// ---- the user's list ----

extern "C" void _sdUser_DestroyCertificates(_sdUserRec *user) noexcept
{
    if (user == nullptr) return;
    zinq::MutexLock lock(gSd->lock);
    while (user->certificateCount > 0) {
        // The count drops first, so the list does not show an entry that is being freed. Going
        // from the end, nothing has to be shifted. The array itself stays with the user.
        _sdUserCertificateRec *entry = user->certificates[--user->certificateCount];
        // A failed destroy has not freed the entry, so it is still valid in this branch. The user
        // is going away, and an entry left in the tables would point to a user that no longer
        // exists.
        if (destroyUserCertificate(entry) != ZINQ_OK) {
            // Kept out of the user, which is going: its tables' entries go with it.
            _zinqU64Hash_Remove(gSdUserCertificatesById, entry->certificate->id);
            const zinq_u8 *der = nullptr;
            zinq_u32 length = 0;
            if (_sdCertificate_GetEncoding(entry->certificate->parsed, &der, &length,
                                           kFormatDer) == ZINQ_OK)
                _zinqHash_Set(gSdUserCertificatesByDerEncoding, der, length, 0, ZINQ_FALSE,
                              nullptr);
            destroyCertificate(entry->certificate);
            free(entry);
        }
    }
}

extern "C" zinq_bool _sdUser_CertificateIsUsedBySomeUser(X509 *peer) noexcept
{
    // Compares the whole DER encoding, not the subject name, so another certificate with the same
    // subject is not recognised.
    if (peer == nullptr || gSdUserCertificatesByDerEncoding == nullptr) return ZINQ_FALSE;
    unsigned char *der = nullptr;
    const int n = i2d_X509(peer, &der);
    if (n <= 0) {
        // A peer that cannot be encoded is simply unknown. Its errors are cleared so that they do
        // not show up in a later status.
        ERR_clear_error();
        return ZINQ_FALSE;
    }
    bool found;
    {
        // The encoding is done before the lock is taken, so the lock covers just the lookup.
        zinq::MutexLock lock(gSd->lock);
        found = _zinqHash_Get(gSdUserCertificatesByDerEncoding, der, static_cast<zinq_u32>(n),
                              0) != nullptr;
    }
    OPENSSL_free(der);
    return found ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _sdUser_CertificateOwner(X509 *peer, char *name, size_t size) noexcept
{
    if (peer == nullptr || gSdUserCertificatesByDerEncoding == nullptr || name == nullptr || size == 0)
        return ZINQ_FALSE;
    unsigned char *der = nullptr;
    const int n = i2d_X509(peer, &der);
    if (n <= 0) {
        ERR_clear_error();
        return ZINQ_FALSE;
    }
    bool found = false;
    {
        zinq::MutexLock lock(gSd->lock);
        auto *entry = static_cast<_sdUserCertificateRec *>(
            _zinqHash_Get(gSdUserCertificatesByDerEncoding, der, static_cast<zinq_u32>(n), 0));
        if (entry != nullptr && entry->certificate != nullptr && entry->certificate->user != nullptr) {
            // The name is copied under the lock, because the user may be removed once it is
            // released. snprintf cuts it to size - 1 characters and closes it with NUL. When no
            // owner is found, the buffer is left as it was.
            snprintf(name, size, "%s", entry->certificate->user->name);
            found = true;
        }
    }
    OPENSSL_free(der);
    return found ? ZINQ_TRUE : ZINQ_FALSE;
}

// Called once all certificate records are read. Stored numbers may have gaps, as when a record was
// discarded; 1, 4 and an unnumbered entry become 1, 2, 3. The records are not rewritten here.
extern "C" void _sdUser_NumberCertificates(void) noexcept
{
    if (gSdUsers == nullptr) return;
    zinq::MutexLock lock(gSd->lock);
    __zinqHashIterator it;
    _zinqHash_IteratorInit(gSdUsers, &it);
    void *item = nullptr;
    while (_zinqHash_Next(&it, nullptr, &item)) renumber(static_cast<_sdUserRec *>(item));
}

// ---- store ----

extern "C" int _sdStore_UpdateCertificateRecord(_sdUserCertificateRec *entry) noexcept
{
    // Without a store there is nothing to write, and callers carry on as after a successful write.
    if (gQzd.store == nullptr) return ZINQ_OK;
    _sdCertificateRec *c = entry->certificate;
    const zinq_u8 *pem = nullptr;
    zinq_u32 pemLength = 0;
    zinqMsg message = nullptr;
    // Each step runs only if the ones before it succeeded, so the first failure is the status that
    // is logged and returned. The field names have to match those in _sdStore_ReadCertificate.
    zinq_status s = static_cast<zinq_status>(
        _sdCertificate_GetEncoding(c->parsed, &pem, &pemLength, kFormatPem));
    if (s == ZINQ_OK) s = zinqMsg_CreateEx(&message, kRecordSize);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(message, "un", c->user->name, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU64Ex(message, "ci", c->id, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(message, "cin", entry->order, 0);
    // Leaves out the NUL that the PEM length counts. The reader passes the length along with the
    // bytes, so it does not need one.
    if (s == ZINQ_OK) s = zinqMsg_AddOpaqueEx(message, "pe", pem, pemLength - 1, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(message, "p", c->origin, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddDateTimeEx(message, "ad", &entry->assigned, 0);
    if (s == ZINQ_OK) s = _sdStore_Write(&c->recordId, SD_RECORD_CERTIFICATE, message);
    if (message != nullptr) zinqMsg_Destroy(message);
    if (s != ZINQ_OK)
        _zinq_derror("Error: Could not record certificate into store file: %s.",
                     _sd_StatusText(s));
    return s;
}

extern "C" int _sdStore_ReadCertificate(zinq_u64 recordId, zinqMsg message) noexcept
{
    const char *name = nullptr;
    zinq_u64 id = 0;
    zinq_u32 order = 0;
    const void *pem = nullptr;
    zinq_u32 pemLength = 0;
    // These fields are required. The origin and the date are read further down, each with its own
    // rule for absence.
    if (zinqMsg_GetStringEx(message, "un", &name, 0) != ZINQ_OK || name == nullptr ||
        zinqMsg_GetU64Ex(message, "ci", &id, 0) != ZINQ_OK ||
        zinqMsg_GetU32Ex(message, "cin", &order, 0) != ZINQ_OK ||
        zinqMsg_GetOpaqueEx(message, "pe", &pem, &pemLength, 0) != ZINQ_OK || pem == nullptr) {
        _zinq_derror("Error: Certificate record could not be read.");
        return SD_INVALID_CERTIFICATE_DATA;
    }
    zinq::MutexLock lock(gSd->lock);
    _sdUserRec *user = nullptr;
    // The owner must already be loaded, so user records have to be read before certificate
    // records.
    if (_sdUser_Get(&user, name) != ZINQ_OK) {
        _zinq_derror("Warning: Discarding certificate record for unknown user: %s.", zinq::LogText(name).c_str());
        return SD_USER_NOT_FOUND;
    }
    // Done before the certificate is parsed, so that an id seen in the store is not given out
    // again even if its record proves unusable. With a next id of 5, a record with id 7 moves it
    // to 8.
    if (id >= gSdNextCertificateId) gSdNextCertificateId = id + 1;
    const char *origin = nullptr;
    // An origin that is present but null becomes the empty text. One that is missing stays null
    // and makes the record fail below.
    if (zinqMsg_GetStringEx(message, "p", &origin, 0) == ZINQ_OK && origin == nullptr) origin = "";
    zinqMsgDateTime assigned{};
    // The result is not checked: a record without a date is accepted and keeps the zeroed one.
    zinqMsg_GetDateTimeEx(message, "ad", &assigned, 0);

    _sdSslCertificateRec *parsed = nullptr;
    int s = _sdCertificate_CreateSslCertificate(&parsed, pem, pemLength, nullptr, kFormatPem);
    _sdUserCertificateRec *entry = nullptr;
    bool duplicate = false;
    if (s == ZINQ_OK) {
        s = origin != nullptr ? makeUserCertificate(&entry, user, recordId, id, origin, parsed,
                                                    order, assigned, &duplicate)
                              : static_cast<int>(ZINQ_INVALID_ARG);
        // makeUserCertificate takes over the parsed certificate only when it succeeds, so it is
        // destroyed here on failure.
        if (s != ZINQ_OK) _sdCertificate_DestroySslCertificate(parsed);
    }
    if (s != ZINQ_OK) {
        _zinq_derror("Error: Certificate could not be created from store file information.");
        return s;
    }
    if ((s = addToUser(user, entry, true)) != ZINQ_OK) {
        _zinq_derror("Error: User certificate could not be assigned to a user.");
        entry->certificate->recordId = 0; // the record is deleted by the start-up
        // Frees the parsed certificate too, as the entry owns it by now.
        destroyUserCertificate(entry);
        return s;
    }
    return ZINQ_OK;
}

// ---- operations ----

extern "C" zinq_status sd_GetUserCertificates(_sdUserCertificateRec *const **out,
                                              zinq_u32 *count, const char *user, char *error,
                                              size_t size) noexcept
{
    // Both results are cleared as soon as there is a place for them, so a later refusal leaves the
    // caller with an empty list and not with old values.
    if (out == nullptr || count == nullptr) return ZINQ_INVALID_ARG;
    *out = nullptr;
    *count = 0;
    if (user == nullptr || error == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(gSd->lock);
    _sdUserRec *found = nullptr;
    if (_sdUser_Get(&found, user) != ZINQ_OK) {
        _sd_SetError(error, size, "This user does not exist.");
        return ZINQ_INVALID_ARG;
    }
    *out = found->certificates;
    *count = found->certificateCount;
    return ZINQ_OK;
}

extern "C" zinq_status sd_AddCertificateFromText(const char *user, const char *origin,
                                                 const void *data, const char *passphrase,
                                                 zinq_u32 length, char *error,
                                                 size_t size) noexcept
{
    if (error == nullptr) return ZINQ_INVALID_ARG;
    if (user == nullptr || origin == nullptr || data == nullptr) {
        _sd_SetError(error, size, "This request to add a certificate from text was malformed.");
        return ZINQ_INVALID_ARG;
    }
    // A length of 0 stands for NUL-terminated text. PKCS#12 data is binary and can contain NULs,
    // so its length has to be given.
    if (length == 0) length = static_cast<zinq_u32>(strlen(static_cast<const char *>(data)));
    _sdSslCertificateRec *parsed = nullptr;
    // Parsing touches no shared state and is done before the lock is taken.
    if (_sdCertificate_CreateSslCertificate(&parsed, data, length, passphrase, kFormatPem) !=
        ZINQ_OK) {
        // An origin that is not empty is a file's path, so the message speaks of the file;
        // otherwise the data was typed or pasted text.
        if (origin[0] != '\0')
            _sd_SetError(error, size, "%s", kFileMessage);
        else
            _sd_SetError(error, size, "The text you specified does not represent a valid "
                                      "certificate in PEM format. Check your text input.");
        return ZINQ_INVALID_ARG;
    }
    zinq::MutexLock lock(gSd->lock);
    _sdUserRec *owner = nullptr;
    if (_sdUser_Get(&owner, user) != ZINQ_OK) {
        _sdCertificate_DestroySslCertificate(parsed);
        _sd_SetError(error, size, "The username associated with this request is invalid.");
        return ZINQ_INVALID_ARG;
    }
    zinqMsgDateTime now{};
    zinqMsg_GetCurrentTime(&now);
    _sdUserCertificateRec *entry = nullptr;
    bool duplicate = false;
    // Record id 0 as nothing is stored yet, and order 0 to be placed at the end.
    const int made = makeUserCertificate(&entry, owner, 0, gSdNextCertificateId, origin, parsed,
                                         0, now, &duplicate);
    if (made != ZINQ_OK) {
        _sdCertificate_DestroySslCertificate(parsed);
        if (duplicate) {
            _sd_SetError(error, size, "This certificate is already assigned to another user. "
                                      "Provide another certificate.");
            return ZINQ_ALREADY_EXISTS;
        }
        if (made == ZINQ_NO_MEMORY) {
            _sd_SetError(error, size,
                         "This certificate could not be added: Out-of-memory condition.");
            return ZINQ_NO_MEMORY;
        }
        _sd_SetError(error, size, "Unknown error (a).");
        return ZINQ_INVALID_ARG;
    }
    // Moves on only after the entry is in the tables, so a refused certificate uses up no id.
    gSdNextCertificateId++;
    // Stored before it joins the user's list, so a failed write leaves the list as it was. This
    // record carries order 0, which ranks last on loading; if the second write below fails, a
    // restart still puts the certificate at the end.
    if (_sdStore_UpdateCertificateRecord(entry) != ZINQ_OK) {
        destroyUserCertificate(entry);
        _sd_SetError(error, size, "This new certificate could not be stored.");
        return ZINQ_IO_FAILED;
    }
    if (int s = addToUser(owner, entry, false); s != ZINQ_OK) {
        destroyUserCertificate(entry);
        _sd_SetError(error, size, "Unknown error (e).");
        return ZINQ_INVALID_ARG;
    }
    // Its record was written before it had its place; the place is kept too.
    _sdStore_UpdateCertificateRecord(entry);
    _qzdConfig_Log("Added certificate from text input for authorized user [%s].",
                   zinq::LogText(owner->name).c_str());
    return ZINQ_OK;
}

extern "C" zinq_status sd_AddCertificateFromFile(const char *user, const char *path,
                                                 const char *passphrase, char *error,
                                                 size_t size) noexcept
{
    if (error == nullptr) return ZINQ_INVALID_ARG;
    if (user == nullptr || path == nullptr) {
        _sd_SetError(error, size, "This request to add a certificate from file was malformed.");
        return ZINQ_INVALID_ARG;
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        _sd_SetError(error, size, "%s", kFileMessage);
        return ZINQ_INVALID_ARG;
    }
    long fileSize = -1;
    if (fseek(file, 0, SEEK_END) == 0) fileSize = ftell(file);
    rewind(file);
    // Covers a failed seek, a failed ftell and an empty file. The empty one must not go further,
    // since a length of 0 makes sd_AddCertificateFromText measure the data as text.
    if (fileSize <= 0) {
        fclose(file);
        _sd_SetError(error, size, "%s", kFileMessage);
        return ZINQ_INVALID_ARG;
    }
    auto *bytes = static_cast<char *>(malloc(static_cast<size_t>(fileSize) + 1));
    if (bytes == nullptr) {
        fclose(file);
        _sd_SetError(error, size,
                     "The certificate file you specified could not be read: Out-of-memory "
                     "condition.");
        return ZINQ_NO_MEMORY;
    }
    const size_t got = fread(bytes, 1, static_cast<size_t>(fileSize), file);
    const bool failed = ferror(file) != 0 || got == 0;
    fclose(file);
    if (failed) {
        free(bytes);
        _sd_SetError(error, size, "%s", kFileMessage);
        return ZINQ_INVALID_ARG;
    }
    // The buffer has one byte more than the file's size for this NUL. What was really read counts,
    // in case the file became shorter after it was measured.
    bytes[got] = '\0';
    // The path becomes the certificate's origin, which also selects the file wording if parsing
    // fails.
    const zinq_status s = sd_AddCertificateFromText(user, path, bytes, passphrase,
                                                    static_cast<zinq_u32>(got), error, size);
    free(bytes);
    if (s == ZINQ_OK)
        _qzdConfig_Log("Added certificate from file [%s] for authorized user [%s].", zinq::LogText(path).c_str(),
                       zinq::LogText(user).c_str());
    return s;
}

extern "C" zinq_status sd_RemoveUserCertificate(zinq_u64 id, char *error, size_t size) noexcept
{
    if (error == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(gSd->lock);
    _sdUserCertificateRec *entry = byId(id);
    _sdUserRec *user = entry != nullptr ? entry->certificate->user : nullptr;
    // One test below covers an unknown id, an entry without a user and an entry missing from its
    // user's list.
    const int at = user != nullptr ? indexOf(user, entry) : -1;
    if (at < 0) {
        _sd_SetError(error, size, "A user certificate could not be located.");
        return ZINQ_INVALID_ARG;
    }
    // The last takes the freed place.
    const zinq_u32 last = user->certificateCount - 1;
    // No entries are shifted, so the order changes: removing B from A B C D leaves A D C.
    user->certificates[at] = user->certificates[last];
    user->certificateCount = last;
    // If this fails, the entry still exists. The moved one is copied back to the end and the
    // removed one returns to its index, which also works when both are the same place.
    if (destroyUserCertificate(entry) != ZINQ_OK) {
        // Back as it was.
        user->certificates[user->certificateCount++] = user->certificates[at];
        user->certificates[at] = entry;
        _sd_SetError(error, size, "A user certificate could not be located.");
        return ZINQ_INVALID_ARG;
    }
    renumber(user);
    // Null skips no one: the numbers after the freed place may have changed, and the store has to
    // agree with memory at the next start.
    writeChangedNumbers(user, nullptr);
    _qzdConfig_Log("Removed certificate [%lld].", static_cast<long long>(id));
    return ZINQ_OK;
}

extern "C" zinq_status sd_MoveUpCertificate(zinq_u64 id, char *error, size_t size) noexcept
{
    if (error == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(gSd->lock);
    _sdUserCertificateRec *entry = byId(id);
    if (entry == nullptr) {
        _sd_SetError(error, size, "This request contained an invalid certificate id.");
        return ZINQ_INVALID_ARG;
    }
    _sdUserRec *user = entry->certificate->user;
    // A single certificate has nothing to change places with, which counts as success.
    if (user->certificateCount < 2) return ZINQ_OK;
    const int at = indexOf(user, entry);
    if (at < 0) {
        _sd_SetError(error, size, "This request was associated with an invalid index.");
        return ZINQ_INVALID_ARG;
    }
    // The first moves to the end, swapping with the last.
    const zinq_u32 other = at == 0 ? user->certificateCount - 1 : static_cast<zinq_u32>(at) - 1;
    _sdUserCertificateRec *partner = user->certificates[other];
    const zinq_u32 entryOrder = entry->order, partnerOrder = partner->order;
    // The numbers change before the list does, because the records are written from them. The two
    // entries trade places in the array only once both records are stored, so a failure has just
    // the numbers to restore.
    entry->order = partnerOrder;
    partner->order = entryOrder;
    if (_sdStore_UpdateCertificateRecord(partner) != ZINQ_OK ||
        _sdStore_UpdateCertificateRecord(entry) != ZINQ_OK) {
        entry->order = entryOrder;
        partner->order = partnerOrder;
        // Either write may have gone through before the failure, so both records are written again
        // with the old numbers.
        _sdStore_UpdateCertificateRecord(partner);
        _sdStore_UpdateCertificateRecord(entry);
        _sd_SetError(error, size, "The result of this request was not reflected in the store "
                                  "file.");
        return ZINQ_IO_FAILED;
    }
    user->certificates[other] = entry;
    user->certificates[at] = partner;
    return ZINQ_OK;
}

// ---- views ----

namespace {

// Rows are in rising order of bits and the first that fits is used, so a new row has to go in its
// sorted place.
struct KeyTypeRow {
    int bits; // the row holds keys of up to this many bits
    const char *text;
};
constexpr KeyTypeRow kRsaTypes[] = {
    {0, "RSA"}, {512, "RSA-512"}, {768, "RSA-768"}, {1024, "RSA-1024"}, {2048, "RSA-2048"},
};
constexpr KeyTypeRow kDsaTypes[] = {
    {0, "DSA"}, {512, "DSA-512"}, {768, "DSA-768"}, {1024, "DSA-1024"},
};

template <size_t N>
const char *typeByBits(const KeyTypeRow (&rows)[N], int bits)
{
    // A 1024-bit RSA key gives "RSA-1024", a 1536-bit one is rounded up to "RSA-2048", and 4096
    // bits are above the last row and give "RSA".
    for (const auto &row : rows)
        if (bits <= row.bits) return row.text;
    return rows[0].text; // above the last row: the bare name
}

// A time as the TLS library prints it; "?" when it cannot.
char *printTime(const ASN1_TIME *time)
{
    BIO *bio = BIO_new(BIO_s_mem());
    char *text = nullptr;
    if (bio != nullptr && time != nullptr && ASN1_TIME_print(bio, time) == 1) {
        char *bytes = nullptr;
        const long n = BIO_get_mem_data(bio, &bytes);
        // The BIO's bytes have no closing NUL and vanish with the BIO, hence a bounded copy before
        // it is freed.
        text = strndup(bytes, static_cast<size_t>(n));
    }
    BIO_free(bio);
    ERR_clear_error();
    // Both branches allocate, so the caller can free the result without asking which one it got.
    // Null is left to mean lack of memory.
    return text != nullptr ? text : strdup("?");
}

} // namespace

// Returns constant text that must not be freed, or null for a null key and for key types other
// than RSA and DSA, such as elliptic curve keys.
extern "C" const char *_sdKey_GetSignatureType(EVP_PKEY *key) noexcept
{
    if (key == nullptr) return nullptr;
    const int bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return typeByBits(kRsaTypes, bits);
    // A DSA key may come without its parameters, and its size is not known without them, so it
    // gets the bare name.
    case EVP_PKEY_DSA: return EVP_PKEY_missing_parameters(key) ? "DSA" : typeByBits(kDsaTypes, bits);
    default: return nullptr;
    }
}

extern "C" zinq_status sd_GetCertificateView(_sdCertificateViewRec **out, zinq_u64 id,
                                             char *error, size_t size) noexcept
{
    if (out == nullptr || error == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(gSd->lock);
    const _sdUserCertificateRec *entry = byId(id);
    if (entry == nullptr) {
        _sd_SetError(error, size, "This request contained an invalid certificate id.");
        return ZINQ_INVALID_ARG;
    }
    const _sdCertificateRec *c = entry->certificate;
    X509 *cert = c->parsed->cert;
    // Zeroed, so that sd_FreeCertificateView can take a view that was filled only in part.
    auto *view = static_cast<_sdCertificateViewRec *>(calloc(1, sizeof(_sdCertificateViewRec)));
    if (view != nullptr) {
        view->order = entry->order;
        view->id = c->id;
        view->assigned = entry->assigned;
        view->origin = strdup(c->origin);
        // OpenSSL counts versions from 0, so an X.509 v3 certificate gives 2 here.
        view->version = X509_get_version(cert);
        const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
        // ASN1_INTEGER_get returns -1 for a serial number too large for a long, and the view then
        // shows -1.
        view->serial = serial != nullptr ? static_cast<zinq_i64>(ASN1_INTEGER_get(serial)) : 0;
        // Issuer and subject are borrowed from the parsed certificate, while the other texts are
        // copies. These two are good only as long as the certificate exists, and
        // sd_FreeCertificateView leaves them alone.
        view->issuer = c->parsed->issuer;
        view->subject = c->parsed->subject;
        view->notBefore = printTime(X509_get0_notBefore(cert));
        view->notAfter = printTime(X509_get0_notAfter(cert));
        const char *type = _sdKey_GetSignatureType(X509_get0_pubkey(cert));
        if (type != nullptr) view->keyType = strdup(type);
        ERR_clear_error();
    }
    // A null keyType is not tested, because it is the normal result for a key of another type.
    if (view == nullptr || view->origin == nullptr || view->notBefore == nullptr ||
        view->notAfter == nullptr) {
        sd_FreeCertificateView(view);
        _sd_SetError(error, size,
                     "This request could not be processed: Out-of-memory condition.");
        return ZINQ_NO_MEMORY;
    }
    *out = view;
    return ZINQ_OK;
}

extern "C" void sd_FreeCertificateView(_sdCertificateViewRec *view) noexcept
{
    if (view == nullptr) return;
    // The issuer and subject are left out on purpose: they belong to the certificate, and freeing
    // them here would damage it.
    free(view->origin);
    free(view->notBefore);
    free(view->notAfter);
    free(view->keyType);
    free(view);
}
