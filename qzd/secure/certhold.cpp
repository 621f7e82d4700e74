// The certificate holder (without its administration pages).
#include "qzd/secure/certhold.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "httpserver/http.h"
#include "libqz/base/byteorder.h"
#include "libqz/base/log.h"
#include "libqzsd/ssl.h"

// Holds PEM certificates with their keys in numbered slots, maps numbered purposes to those slots,
// and keeps both, with a random seed, as records in a store file. Creation scans the store, fills
// slot 0 with a self-signed certificate when it is empty, and starts a timer that renews the seed.
// A new certificate is checked, written to the store and then handed to the callbacks of the
// purposes on its slot. This one global holder is the state shared by the functions below;
// shutdown must stop the timer before the store closes and the holder is freed.
_zinqCertholdRec *gZinqCerthold = nullptr;

namespace {

constexpr zinq_u32 kSeedSize = 40;
constexpr zinq_f64 kSeedSeconds = 3600.0;
// The self-signed certificate: RSA 2048 with SHA-256 (what the TLS library's default security
// level accepts), valid from a day before it is made for 365 days.
constexpr int kSelfSignedBits = 2048;
// One day is 24 * 60 * 60 = 86400 seconds; a peer whose clock runs a little behind then still
// finds the certificate valid.
constexpr long kBackdateSeconds = 86400;
constexpr long kValidSeconds = 31536000;
constexpr char kDefaultPassphrase[] = "tulvemik";
constexpr char kFileMessage[] = "The certificate file you specified could not be opened: File not "
                                "found, not accessible or invalid certificate.";

// One part of the certificate's subject name, in the short field names OpenSSL looks up.
struct NameEntry {
    const char *field;
    const char *value; // NULL: the host name
};
constexpr NameEntry kSubject[] = {
    {"C", "NA"},         {"ST", "NA"},        {"L", "NA"},
    {"O", "Anonymous"},  {"OU", "Anonymous"}, {"CN", nullptr},
};
// One X.509 extension, its value written in OpenSSL's configuration syntax.
struct Extension {
    int nid;
    const char *value;
};
// Order matters: "keyid" in the authority key identifier is taken from the issuer's subject key
// identifier, and the issuer is this same certificate, so that extension has to be added first.
constexpr Extension kExtensions[] = {
    {NID_netscape_cert_type, "server,sslCA"},
    {NID_key_usage, "digitalSignature,nonRepudiation,keyAgreement,keyCertSign,keyEncipherment"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid,issuer"},
    {NID_basic_constraints, "CA:TRUE"},
};

// A caller that wants no text passes NULL or size 0; a text too long for the buffer is cut and
// still ends in a NUL.
void setError(char *error, size_t size, const char *text)
{
    if (error != nullptr && size > 0) snprintf(error, size, "%s", text);
}

// Holds the store's mutex for a scope, so that early returns release it too. A NULL mutex means
// the store is used without locking.
struct StoreLock {
    explicit StoreLock(_zinqMutex m) : mutex(m)
    {
        if (mutex != nullptr) _zinqMutex_Lock(mutex);
    }
    ~StoreLock()
    {
        if (mutex != nullptr) _zinqMutex_Unlock(mutex);
    }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    _zinqMutex mutex;
};

// Writes a message as a new record or as a new version of an existing one. An id of 0 means not
// stored yet: the record is appended under its type and *recordId receives the id, so the next
// call updates it. On failure *recordId keeps its value, and a later call tries the same operation
// again.
zinq_status writeRecord(zinq_u64 *recordId, zinq_u32 type, zinqMsg message)
{
    _zinqCertholdRec *h = gZinqCerthold;
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    if (zinq_status s = zinqMsg_GetAsBytes(message, &bytes); s != ZINQ_OK) return s;
    if (zinq_status s = zinqMsg_GetByteSize(message, &size); s != ZINQ_OK) return s;
    StoreLock lock(h->storeLock);
    if (*recordId != 0) return _zinqDr_Update(h->store, *recordId, bytes, size);
    zinq_u64 id = 0;
    if (zinq_status s = _zinqDr_Append(h->store, &id, bytes, size, type); s != ZINQ_OK) return s;
    *recordId = id;
    return ZINQ_OK;
}

// NULL stands both for an unknown number and for a holder that does not exist, so callers that
// must tell them apart test the holder first.
_zinqCertholdCaseHandlerRec *purposeOf(zinq_u32 number)
{
    void *item = nullptr;
    if (gZinqCerthold == nullptr || gZinqCerthold->purposes == nullptr ||
        _zinqU32Hash_Get(gZinqCerthold->purposes, number, &item) != ZINQ_OK)
        return nullptr;
    return static_cast<_zinqCertholdCaseHandlerRec *>(item);
}

// Hands a purpose the certificate of its slot. Nothing happens for a purpose read from the store
// whose user has not registered a callback yet, or for an empty slot; zinqCerthold_SetCaseHandler
// and the slot replacement call it again later.
void invokePurpose(const _zinqCertholdCaseHandlerRec *purpose)
{
    if (purpose->callback == nullptr || purpose->slot >= CERTHOLD_SLOTS) return;
    const _zinqCertholdCertificateRec *slot = gZinqCerthold->slots[purpose->slot];
    if (slot == nullptr) return;
    purpose->callback(slot->data, slot->size, slot->passphrase, purpose->closure);
}

// The closure belongs to whoever registered the callback and is left alone.
void destroyPurpose(_zinqCertholdCaseHandlerRec *purpose)
{
    if (purpose == nullptr) return;
    free(purpose->label);
    free(purpose);
}

// A store record as a message; NULL when it cannot be read.
zinqMsg readMessage(_zinqDr dr, zinq_u64 id, zinq_u32 size)
{
    // Eight bytes is the least accepted, which also covers the four-byte length read below.
    if (size < 8) return nullptr;
    auto *bytes = static_cast<zinq_u8 *>(malloc(size));
    if (bytes == nullptr) return nullptr;
    zinqMsg message = nullptr;
    // zinqMsg_CreateFromBytes is given no size, so the length in the first four bytes is compared
    // with the record's first: a record of 100 bytes that claims 120 is refused.
    if (_zinqDr_Get(dr, id, bytes, size) != ZINQ_OK || _zinq_get_u32(bytes) > size ||
        zinqMsg_CreateFromBytes(&message, bytes) != ZINQ_OK)
        message = nullptr;
    free(bytes);
    return message;
}

// Takes the seed from a general record. When it is missing or empty, neither seed nor record id is
// set, and creation goes on to make a new seed and append a record for it.
void readGeneral(_zinqCertholdRec *h, zinq_u64 id, zinqMsg message)
{
    const void *seed = nullptr;
    zinq_u32 size = 0;
    if (zinqMsg_GetOpaqueEx(message, "rdp", &seed, &size, 0) != ZINQ_OK || seed == nullptr ||
        size == 0)
        return;
    auto *copy = static_cast<zinq_u8 *>(malloc(size));
    if (copy == nullptr) return;
    memcpy(copy, seed, size);
    // If the store holds more than one such record, the one scanned last wins.
    free(h->seed);
    h->seed = copy;
    h->seedSize = size;
    h->generalRecordId = id;
}

// Fills a slot from a certificate record. A record with a bad index, a missing field or PEM data
// that no longer passes the check is skipped and the slot stays as it was; if slot 0 ends up empty
// this way, creation makes a self-signed certificate for it.
void readCertificate(_zinqCertholdRec *h, zinq_u64 id, zinqMsg message)
{
    zinq_u32 index = 0;
    const void *data = nullptr;
    zinq_u32 size = 0;
    const char *passphrase = nullptr;
    const char *path = nullptr;
    if (zinqMsg_GetU32Ex(message, "ci", &index, 0) != ZINQ_OK || index >= CERTHOLD_SLOTS)
        return;
    if (zinqMsg_GetOpaqueEx(message, "pdo", &data, &size, 0) != ZINQ_OK) {
        // The older form: the data as text, its size counting the NUL.
        zinqMsgField field{};
        if (zinqMsg_GetFieldEx(message, "pd", &field, 0) != ZINQ_OK ||
            field.type != ZINQMSG_STRING || field.data.str == nullptr)
            return;
        data = field.data.str;
        size = field.size;
    }
    if (zinqMsg_GetStringEx(message, "p", &passphrase, 0) != ZINQ_OK) return;
    if (passphrase == nullptr) passphrase = "";
    // The path is optional: certificates from text and self-signed ones have none.
    if (zinqMsg_GetStringEx(message, "op", &path, 0) != ZINQ_OK) path = nullptr;
    _zinqCertholdCertificateRec *slot = nullptr;
    if (_zinqCerthold_CreateCertificate(&slot, data, size, passphrase, path) != ZINQ_OK) return;
    // Keeping the id makes a later change of this slot update the same record instead of appending
    // a second one.
    slot->recordId = id;
    _zinqCerthold_DestroyCertificate(h->slots[index]);
    h->slots[index] = slot;
}

// Restores which slot each purpose uses. In a "ccl" field the id is the purpose number and the
// value its slot, so id 3 with value 1 puts purpose 3 on slot 1. Label and callback stay empty
// until the user of the purpose registers.
void readPurposes(_zinqCertholdRec *h, zinq_u64 id, zinqMsg message)
{
    h->caseRecordId = id;
    for (zinq_u32 i = 0;; i++) {
        zinqMsgField field{};
        if (zinqMsg_GetFieldByIndex(message, &field, i) != ZINQ_OK) break;
        if (field.name == nullptr || strcmp(field.name, "ccl") != 0 || field.type != ZINQMSG_U32)
            continue;
        // The first field for a number wins; a repeated one is dropped.
        if (purposeOf(field.id) != nullptr) continue;
        auto *p = static_cast<_zinqCertholdCaseHandlerRec *>(
            calloc(1, sizeof(_zinqCertholdCaseHandlerRec)));
        if (p == nullptr) continue;
        p->number = field.id;
        // An index out of range falls back to slot 0, which creation guarantees to be filled.
        p->slot = field.data.u32 < CERTHOLD_SLOTS ? field.data.u32 : 0;
        if (_zinqU32Hash_Set(h->purposes, p->number, p) != ZINQ_OK) destroyPurpose(p);
    }
}

// Sorts one scanned record to its reader. It returns NULL whether or not the record could be used,
// so an unreadable one is not reported to the scan as a failure.
void *readCallback(_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32 type, void *closure)
{
    auto *h = static_cast<_zinqCertholdRec *>(closure);
    if (type < CERTHOLD_RECORD_GENERAL || type > CERTHOLD_RECORD_CASE_HANDLERS) return nullptr;
    zinqMsg message = readMessage(dr, id, size);
    if (message == nullptr) return nullptr;
    if (type == CERTHOLD_RECORD_GENERAL) readGeneral(h, id, message);
    if (type == CERTHOLD_RECORD_CERTIFICATE) readCertificate(h, id, message);
    if (type == CERTHOLD_RECORD_CASE_HANDLERS) readPurposes(h, id, message);
    zinqMsg_Destroy(message);
    return nullptr;
}

// The name the HTTP server records for an HTTPS listener of that listen text ("[host:]port"):
// the reverse look-up of its address (this host's when it names none), else the address
// dotted; the host the -https text names, else this host's name, when it does not decode.
void hostName(const char *spec, char *out, size_t size)
{
    // An empty string marks that no name has been found yet; the later steps test for it.
    out[0] = '\0';
    if (zinqHttp_DecodeHostName(nullptr, nullptr, 0, spec != nullptr ? spec : "", out,
                                static_cast<zinq_u32>(size)) == ZINQ_OK &&
        out[0] != '\0')
        return;
    // The last colon separates the port. "ssl:alpha:443" gives "alpha"; in "ssl:443" that colon
    // belongs to the prefix, so nothing is copied and the machine's own name is used, as for
    // ":443" and "443".
    const char *colon = spec != nullptr ? strrchr(spec, ':') : nullptr;
    if (colon != nullptr && colon != spec) {
        const char *start = spec;
        if (strncmp(start, "tcp:", 4) == 0 || strncmp(start, "ssl:", 4) == 0) start += 4;
        if (colon > start)
            snprintf(out, size, "%.*s", static_cast<int>(colon - start), start);
    }
    if (out[0] == '\0' && gethostname(out, size) != 0) snprintf(out, size, "localhost");
    // gethostname() need not terminate a name that it had to cut.
    out[size - 1] = '\0';
}

// The seed timer's end. The library calls the timer's completion once no seed update runs any
// more: at once, or when the update under way (on the timer thread) returns.
struct SeedTimerEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false; // guarded by mutex
};
// Given to the timer as its closure. Being static it outlives the holder, so the completion has a
// valid object to signal; one instance is enough because there is one holder with one timer.
SeedTimerEnd gSeedTimerEnd;

// Setting the flag under the mutex keeps the waiter from missing the signal between its test and
// its sleep.
void seedTimerEnded(zinqEvent, void *closure)
{
    auto *end = static_cast<SeedTimerEnd *>(closure);
    std::lock_guard<std::mutex> lock(end->mutex);
    end->done = true;
    end->ended.notify_all();
}

// Replaces the seed with fresh random bytes and stores it, so that the next start begins from a
// different seed. When no random bytes can be had the record is left as it is; a failed write is
// logged by the function that makes it.
void seedUpdate(zinqEvent, zinqMsg, void *)
{
    if (gZinqCerthold == nullptr || gZinqCerthold->seed == nullptr) return;
    if (RAND_bytes(gZinqCerthold->seed, static_cast<int>(gZinqCerthold->seedSize)) != 1) return;
    _zinqCerthold_UpdateGeneralRecord();
}

// Frees the holder and what it owns, both at the end and when creation fails halfway. The seed
// timer must be stopped or not yet started, because its update uses the holder. The store and its
// mutex belong to the caller and are not touched.
void destroyHolder()
{
    _zinqCertholdRec *h = gZinqCerthold;
    if (h == nullptr) return;
    for (auto &slot : h->slots) {
        _zinqCerthold_DestroyCertificate(slot);
        slot = nullptr;
    }
    // The purposes are freed while walking the table, so the table itself goes last.
    if (h->purposes != nullptr) {
        __zinqU32HashIterator it;
        _zinqU32Hash_IteratorInit(h->purposes, &it);
        zinq_u32 key = 0;
        void *item = nullptr;
        while (_zinqU32Hash_Next(&it, &key, &item))
            destroyPurpose(static_cast<_zinqCertholdCaseHandlerRec *>(item));
        _zinqU32Hash_Destroy(h->purposes);
    }
    // OPENSSL_cleanse is used because a plain memset before free may be optimized away.
    if (h->seed != nullptr) OPENSSL_cleanse(h->seed, h->seedSize);
    free(h->seed);
    free(h);
    gZinqCerthold = nullptr;
}

} // namespace

// The environment variable counts when it is set and not empty. The pass phrase is recorded with
// each certificate, so changing the variable later affects new self-signed certificates and not
// stored ones. The caller must not free the result.
extern "C" const char *_zinqCerthold_SelfSignedPassphrase(void) noexcept
{
    const char *set = getenv("ZINQ_CERTHOLD_PASSPHRASE");
    return set != nullptr && set[0] != '\0' ? set : kDefaultPassphrase;
}

// Tries to extract certificate and key without asking for either. Lack of memory keeps its own
// status; other failures become ZINQ_INVALID_ARG, by which the callers recognize bad input or a
// wrong pass phrase.
extern "C" zinq_status _zinqCerthold_PemDataIsValid(const void *data, zinq_u32 size,
                                                    const char *passphrase) noexcept
{
    const zinqSSL_status s =
        _zinqSSL_extractCertAndKey(nullptr, data, size, passphrase, nullptr, nullptr);
    if (s == ZINQSSL_OK) return ZINQ_OK;
    return s == ZINQSSL_NO_MEMORY ? ZINQ_NO_MEMORY : ZINQ_INVALID_ARG;
}

// Builds a slot from copies of the data, pass phrase and path, after checking that they fit
// together. The caller owns the result, and *out is not touched on failure. The record id starts
// at 0, so the first write appends a record unless the caller sets an id.
extern "C" zinq_status _zinqCerthold_CreateCertificate(_zinqCertholdCertificateRec **out,
                                                       const void *data, zinq_u32 size,
                                                       const char *passphrase,
                                                       const char *path) noexcept
{
    if (out == nullptr || data == nullptr || passphrase == nullptr) return ZINQ_INVALID_ARG;
    if (zinq_status s = _zinqCerthold_PemDataIsValid(data, size, passphrase); s != ZINQ_OK)
        return s;
    auto *slot = static_cast<_zinqCertholdCertificateRec *>(
        calloc(1, sizeof(_zinqCertholdCertificateRec)));
    if (slot == nullptr) return ZINQ_NO_MEMORY;
    // Asking for at least one byte makes a NULL result mean lack of memory even for size 0.
    slot->data = static_cast<zinq_u8 *>(malloc(size > 0 ? size : 1));
    slot->passphrase = strdup(passphrase);
    if (path != nullptr) slot->path = strdup(path);
    if (slot->data == nullptr || slot->passphrase == nullptr ||
        (path != nullptr && slot->path == nullptr)) {
        // The zeroed record lets a half-built slot be destroyed: the size is still 0, so no
        // unfilled bytes are read or wiped.
        _zinqCerthold_DestroyCertificate(slot);
        return ZINQ_NO_MEMORY;
    }
    memcpy(slot->data, data, size);
    slot->size = size;
    *out = slot;
    return ZINQ_OK;
}

// Wipes the private key and the pass phrase from memory before freeing them. The record in the
// store is not removed. NULL is accepted, so callers need not test for an empty slot.
extern "C" void _zinqCerthold_DestroyCertificate(_zinqCertholdCertificateRec *slot) noexcept
{
    if (slot == nullptr) return;
    if (slot->data != nullptr) OPENSSL_cleanse(slot->data, slot->size);
    free(slot->data);
    if (slot->passphrase != nullptr) OPENSSL_cleanse(slot->passphrase, strlen(slot->passphrase));
    free(slot->passphrase);
    free(slot->path);
    free(slot);
}

namespace {

// A key file's pass phrase is never asked for: an encrypted file is refused.
int noPassphrase(char *, int, int, void *) noexcept
{
    // Length 0 makes OpenSSL give up on the file; without a callback it would prompt on the
    // terminal and hold up the start.
    return 0;
}

// Tests only: ZINQ_TEST_CERTHOLD_KEY names a PEM file of an unencrypted RSA private key of the
// self-signed certificate's size, which a fresh store's certificate takes instead of a new key
// (a new key costs a fifth of a CPU-second or so, and a suite starts some thousand fresh
// stores). The certificate itself is made and signed as without it. A file that cannot be read
// or holds another key is refused with a log line, and a new key is made. NULL when unset or
// refused.
EVP_PKEY *testKey() noexcept
{
    const char *path = getenv("ZINQ_TEST_CERTHOLD_KEY");
    if (path == nullptr || path[0] == '\0') return nullptr;
    // An RSA 2048 key's PEM text is under 2 KiB; a larger file is no such key.
    char text[8192];
    size_t size = 0;
    if (FILE *file = fopen(path, "r"); file != nullptr) {
        size = fread(text, 1, sizeof text, file);
        fclose(file);
    }
    EVP_PKEY *key = nullptr;
    // A full buffer means the file has at least 8192 bytes and may have been cut, so it is refused
    // unparsed.
    if (size > 0 && size < sizeof text) {
        BIO *bio = BIO_new_mem_buf(text, static_cast<int>(size));
        if (bio != nullptr) key = PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr);
        BIO_free(bio);
    }
    OPENSSL_cleanse(text, sizeof text);
    // An RSA key of 4096 bits is refused like one of another type, so the test certificate has the
    // same size as an ordinary one.
    if (key != nullptr && (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
                           EVP_PKEY_get_bits(key) != kSelfSignedBits)) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    // A failed parse leaves entries in the thread's OpenSSL error queue, where a later TLS call
    // could take them for its own.
    ERR_clear_error();
    if (key == nullptr)
        _zinq_derror("Warning: ZINQ_TEST_CERTHOLD_KEY %s is not a readable unencrypted RSA %d "
                     "private key; making a new key.",
                     path, kSelfSignedBits);
    return key;
}

} // namespace

// Makes a key and a certificate for the host name, writes both as PEM text into memory and builds
// a slot from that text, so the result passes the same check as a certificate given by a user. It
// does not store the slot; creation does that. *out is set on success alone.
extern "C" zinq_status _zinqCerthold_MakeSelfSigned(_zinqCertholdCertificateRec **out,
                                                    const char *host) noexcept
{
    if (out == nullptr || host == nullptr) return ZINQ_INVALID_ARG;
    EVP_PKEY *key = testKey();
    // With the ready test key, two certificates for one host made in the same second would be
    // the same to the byte (the signature is deterministic): their serial is then random, so
    // that each daemon's certificate is still its own.
    const bool sharedKey = key != nullptr;
    if (key == nullptr) key = EVP_RSA_gen(kSelfSignedBits);
    X509 *cert = X509_new();
    BIO *bio = BIO_new(BIO_s_mem());
    const char *passphrase = _zinqCerthold_SelfSignedPassphrase();
    // The three objects are tested together and freed together at the end, where the free
    // functions accept NULL.
    zinq_status s = key != nullptr && cert != nullptr && bio != nullptr ? ZINQ_OK : ZINQ_NO_MEMORY;
    if (s == ZINQ_OK) {
        const time_t now = time(nullptr);
        // The field counts from zero, so 2 means X.509 version 3, which extensions require.
        X509_set_version(cert, 2);
        // The remainder keeps the serial within 31 bits: 1700000000 stays as it is, and 2147483648
        // would give 1.
        long serial = static_cast<long>(now % 2147483647);
        unsigned char random[4];
        if (sharedKey && RAND_bytes(random, sizeof random) == 1)
            serial = static_cast<long>(zinq::getU32(random) & 0x7fffffffu);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        X509_gmtime_adj(X509_getm_notBefore(cert), -kBackdateSeconds);
        X509_gmtime_adj(X509_getm_notAfter(cert), kValidSeconds);
        // The key must be in place before the extensions, since the subject key identifier is a
        // hash of it.
        X509_set_pubkey(cert, key);
        // This is the certificate's own name object, so the entries added below go straight into
        // the certificate.
        X509_NAME *name = X509_get_subject_name(cert);
        for (const auto &e : kSubject) {
            const char *value = e.value != nullptr ? e.value : host;
            X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(value), -1, -1, 0);
        }
        // Issuer and subject are the same in a self-signed certificate, so this follows once the
        // subject is complete.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        // The certificate is its own issuer here too, which is where the authority key identifier
        // looks for its value.
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (const auto &e : kExtensions) {
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
            if (ext == nullptr) continue; // an extension that cannot be made is left out
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers the fields set above, so nothing in the certificate may change
        // after it.
        if (X509_sign(cert, key, EVP_sha256()) <= 0) s = ZINQ_NO_MEMORY;
    }
    // The certificate comes first, then the key encrypted with the pass phrase, then one NUL byte
    // that ends the text and is counted in its size.
    if (s == ZINQ_OK &&
        (PEM_write_bio_X509(bio, cert) != 1 ||
         PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(),
                                  reinterpret_cast<const unsigned char *>(passphrase),
                                  static_cast<int>(strlen(passphrase)), nullptr, nullptr) != 1 ||
         BIO_write(bio, "", 1) != 1))
        s = ZINQ_NO_MEMORY;
    _zinqCertholdCertificateRec *slot = nullptr;
    if (s == ZINQ_OK) {
        char *bytes = nullptr;
        const long n = BIO_get_mem_data(bio, &bytes);
        // The bytes belong to the BIO, which must live until the slot has its copy.
        s = _zinqCerthold_CreateCertificate(&slot, bytes, static_cast<zinq_u32>(n), passphrase,
                                            nullptr);
    }
    ERR_clear_error();
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (s != ZINQ_OK) return s;
    *out = slot;
    return ZINQ_OK;
}

// ---- records ----

extern "C" zinq_status _zinqCerthold_UpdateGeneralRecord(void) noexcept
{
    // Stores the seed, at creation and again from the timer thread. With no seed the message is
    // written without the "rdp" field, which the reader treats as no seed at all.
    _zinqCertholdRec *h = gZinqCerthold;
    if (h == nullptr) return ZINQ_INVALID_ARG;
    zinqMsg message = nullptr;
    zinq_status s = zinqMsg_Create(&message);
    if (s == ZINQ_OK && h->seed != nullptr)
        s = zinqMsg_AddOpaqueEx(message, "rdp", h->seed, h->seedSize, 0);
    if (s == ZINQ_OK) s = writeRecord(&h->generalRecordId, CERTHOLD_RECORD_GENERAL, message);
    if (message != nullptr) zinqMsg_Destroy(message);
    if (s != ZINQ_OK)
        _zinq_derror("Error: Could not record certhold into store file: %s.",
                     zinqStatus_GetText(s));
    return s;
}

// Writes a filled slot to its record: "ci" is the index, "pdo" the PEM data, "p" the pass phrase
// and "op" the optional path, the names readCertificate looks for. The slot must already be in the
// table, because it is fetched by index.
extern "C" zinq_status _zinqCerthold_UpdateCertificateRecord(zinq_u32 index) noexcept
{
    _zinqCertholdRec *h = gZinqCerthold;
    if (h == nullptr || index >= CERTHOLD_SLOTS || h->slots[index] == nullptr)
        return ZINQ_INVALID_ARG;
    _zinqCertholdCertificateRec *slot = h->slots[index];
    zinqMsg message = nullptr;
    if (zinqMsg_Create(&message) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_AddU32Ex(message, "ci", index, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddOpaqueEx(message, "pdo", slot->data, slot->size, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(message, "p", slot->passphrase, 0);
    if (s == ZINQ_OK && slot->path != nullptr)
        s = zinqMsg_AddStringEx(message, "op", slot->path, 0);
    // Read before the write, which sets the id of a record it appends; afterwards a first write
    // would look like an update.
    const bool update = slot->recordId != 0;
    if (s == ZINQ_OK) s = writeRecord(&slot->recordId, CERTHOLD_RECORD_CERTIFICATE, message);
    // The version replaced holds the slot's former private key and its pass phrase: none of its
    // bytes stays in the file.
    if (s == ZINQ_OK && update) {
        // writeRecord has released the mutex by now, so it is taken again for the wipe.
        StoreLock lock(h->storeLock);
        s = _zinqDr_WipeOldVersions(h->store, slot->recordId);
    }
    zinqMsg_Destroy(message);
    if (s != ZINQ_OK)
        _zinq_derror("Error: Could not record certificate into store file: %s.",
                     zinqStatus_GetText(s));
    return s;
}

// Writes the whole purpose table as one record, with a "ccl" field for each purpose. Labels,
// callbacks and closures are not stored, since they have a meaning just within the running
// process.
extern "C" zinq_status _zinqCerthold_UpdateCaseHandlerRecord(void) noexcept
{
    _zinqCertholdRec *h = gZinqCerthold;
    if (h == nullptr || h->purposes == nullptr) return ZINQ_INVALID_ARG;
    zinqMsg message = nullptr;
    if (zinqMsg_Create(&message) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = ZINQ_OK;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(h->purposes, &it);
    zinq_u32 key = 0;
    void *item = nullptr;
    // The walk stops at the first field that cannot be added, and a partial table is then not
    // written over the stored one.
    while (s == ZINQ_OK && _zinqU32Hash_Next(&it, &key, &item)) {
        const auto *p = static_cast<const _zinqCertholdCaseHandlerRec *>(item);
        s = zinqMsg_AddU32Ex(message, "ccl", p->slot, static_cast<zinq_u16>(p->number));
    }
    if (s == ZINQ_OK) s = writeRecord(&h->caseRecordId, CERTHOLD_RECORD_CASE_HANDLERS, message);
    zinqMsg_Destroy(message);
    if (s != ZINQ_OK)
        _zinq_derror("Error: Could not record certificate uses into store file: %s.",
                     zinqStatus_GetText(s));
    return s;
}

// ---- life cycle ----

extern "C" zinq_status _zinqCerthold_CreateEx(_zinqDr store, _zinqMutex storeLock,
                                              const char *httpsSpec, zinq_bool timer) noexcept
{
    // An existing holder is kept and the arguments of a second call are ignored.
    if (gZinqCerthold != nullptr) return ZINQ_OK;
    if (store == nullptr) return ZINQ_INVALID_ARG;
    _zinqSSL_init();
    auto *h = static_cast<_zinqCertholdRec *>(calloc(1, sizeof(_zinqCertholdRec)));
    if (h == nullptr) return ZINQ_NO_MEMORY;
    h->purposes = _zinqU32Hash_Create(3);
    if (h->purposes == nullptr) {
        free(h);
        return ZINQ_NO_MEMORY;
    }
    h->store = store;
    // Both are borrowed: the caller keeps them alive as long as the holder may write.
    h->storeLock = storeLock;
    // The size for a new seed; a stored seed brings its own size instead.
    h->seedSize = kSeedSize;
    // Set before the scan because readPurposes looks up purposes through the global. From here on
    // a failure has to go through destroyHolder().
    gZinqCerthold = h;
    zinq_status s;
    {
        // The scope ends with the scan, since the record writes further down take the mutex
        // themselves.
        StoreLock lock(storeLock);
        s = _zinqDr_Scan(store, readCallback, h);
    }
    if (s != ZINQ_OK) {
        _zinq_derror("Error: unable to scan store file: %s.", zinqStatus_GetText(s));
        destroyHolder();
        return ZINQ_INIT_FAILURE;
    }
    _zinqSSL_setVerbose(ZINQ_TRUE);
    _zinq_derror("Initializing random pool...");
    // The stored seed is handed over before a key is made below; a fresh store passes NULL and 0.
    _zinqSSL_initialSeed(h->seed, h->seed != nullptr ? h->seedSize : 0);
    // Slot 0 is where purposes start and fall back to, so creation does not succeed without a
    // certificate in it. The new one is stored at once, and the next start finds it instead of
    // making another.
    if (h->slots[0] == nullptr) {
        // X.509 limits a common name to 64 characters; the buffer leaves room for 63 and the NUL.
        char host[64];
        hostName(httpsSpec, host, sizeof host);
        s = _zinqCerthold_MakeSelfSigned(&h->slots[0], host);
        if (s == ZINQ_OK) s = _zinqCerthold_UpdateCertificateRecord(0);
        if (s != ZINQ_OK) {
            destroyHolder();
            return s;
        }
    }
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(h->purposes, &it);
    zinq_u32 key = 0;
    void *item = nullptr;
    while (_zinqU32Hash_Next(&it, &key, &item)) {
        auto *p = static_cast<_zinqCertholdCaseHandlerRec *>(item);
        // A stored purpose may point to a slot whose certificate is gone or did not load. Slot 0
        // is filled by now, so it can take over. The change is in memory and reaches the store
        // with the next write of the purposes.
        if (h->slots[p->slot] == nullptr) p->slot = 0;
    }
    // Without a usable general record a seed is made here and appended to the store.
    if (h->seed == nullptr) {
        h->seed = static_cast<zinq_u8 *>(malloc(h->seedSize));
        if (h->seed == nullptr) {
            destroyHolder();
            return ZINQ_NO_MEMORY;
        }
        if (RAND_bytes(h->seed, static_cast<int>(h->seedSize)) == 1 &&
            (s = _zinqCerthold_UpdateGeneralRecord()) != ZINQ_OK) {
            destroyHolder();
            return s;
        }
    }
    // The timer starts last: an update cannot meet a half-built holder, and the failure paths
    // above need not stop it.
    if (timer && zinqEvent_CreateTimer(&h->seedTimer, ZINQ_ID_EVM_TIMER_QUEUE, seedUpdate,
                                       kSeedSeconds, &gSeedTimerEnd) != ZINQ_OK) {
        h->seedTimer = 0;
        destroyHolder();
        return ZINQ_INIT_FAILURE;
    }
    return ZINQ_OK;
}

// The usual entry. Calling _zinqCerthold_CreateEx without the timer leaves the seed as it was at
// the start.
extern "C" zinq_status zinqCerthold_Create(_zinqDr store, _zinqMutex storeLock,
                                           const char *httpsSpec) noexcept
{
    return _zinqCerthold_CreateEx(store, storeLock, httpsSpec, ZINQ_TRUE);
}

namespace {

// Stops the seed timer and waits for an update under way: it writes the store file and the
// holder's seed, which the shutdown closes and frees right after. Never on the timer thread.
zinq_status stopSeedTimer()
{
    // A timer handle of 0 makes a second call harmless, so shutdown and destruction can both stop
    // it.
    if (gZinqCerthold == nullptr || gZinqCerthold->seedTimer == 0) return ZINQ_OK;
    {
        std::lock_guard<std::mutex> lock(gSeedTimerEnd.mutex);
        // Reset before the timer is destroyed, because the completion may run within that call;
        // resetting later could erase its signal and leave the wait below without an end.
        gSeedTimerEnd.done = false;
    }
    const zinq_status s = zinqEvent_DestroyEx(gZinqCerthold->seedTimer, seedTimerEnded);
    gZinqCerthold->seedTimer = 0;
    // After a refusal no completion can be counted on, so waiting could block for good.
    if (s != ZINQ_OK) return s;
    std::unique_lock<std::mutex> lock(gSeedTimerEnd.mutex);
    // The predicate covers a completion that came before the wait as well as spurious wake-ups. On
    // the timer thread this would wait for the very update it is running in.
    gSeedTimerEnd.ended.wait(lock, [] { return gSeedTimerEnd.done; });
    return ZINQ_OK;
}

} // namespace

// The seed timer stops here: the shutdown closes the store file before the holder is destroyed,
// and the timer writes to it.
extern "C" void zinqCerthold_Shutdown(void) noexcept
{
    // The status is dropped here. The holder stays usable in memory until zinqCerthold_Destroy,
    // which finds the timer already stopped.
    stopSeedTimer();
}

extern "C" zinq_status zinqCerthold_Destroy(void) noexcept
{
    if (gZinqCerthold == nullptr) return ZINQ_OK;
    // The update writes into the seed, so the timer ends before the memory goes. The holder is
    // freed whatever the status, which tells just how stopping the timer went.
    const zinq_status s = stopSeedTimer();
    destroyHolder();
    return s;
}

// ---- purposes ----

extern "C" void _zinqCerthold_PropagateCertificateChange(zinq_u32 index) noexcept
{
    // Calls the purposes assigned to this slot and leaves the others alone; with purposes 1 and 3
    // on slot 2, a change of slot 2 reaches these two.
    if (gZinqCerthold == nullptr) return;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(gZinqCerthold->purposes, &it);
    zinq_u32 key = 0;
    void *item = nullptr;
    while (_zinqU32Hash_Next(&it, &key, &item)) {
        const auto *p = static_cast<const _zinqCertholdCaseHandlerRec *>(item);
        if (p->slot == index) invokePurpose(p);
    }
}

// Registers the user of a purpose, or replaces its label, callback and closure. A purpose known
// from the store keeps its stored slot and a new one starts on slot 0. Nothing is written to the
// store here; a new purpose is recorded when the table is next written.
extern "C" zinq_status zinqCerthold_SetCaseHandler(zinq_u32 number, const char *label,
                                                   _zinqCertholdCallback callback,
                                                   void *closure) noexcept
{
    if (label == nullptr) return ZINQ_INVALID_ARG;
    if (gZinqCerthold == nullptr) return ZINQ_NOT_INITIALIZED;
    _zinqCertholdCaseHandlerRec *p = purposeOf(number);
    // Copied before anything changes, so running out of memory leaves an earlier registration
    // intact.
    char *copy = strdup(label);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    if (p == nullptr) {
        p = static_cast<_zinqCertholdCaseHandlerRec *>(calloc(1, sizeof(_zinqCertholdCaseHandlerRec)));
        if (p == nullptr) {
            free(copy);
            return ZINQ_NO_MEMORY;
        }
        p->number = number;
        if (zinq_status s = _zinqU32Hash_Set(gZinqCerthold->purposes, number, p); s != ZINQ_OK) {
            free(copy);
            free(p);
            return s;
        }
    }
    free(p->label);
    p->label = copy;
    p->callback = callback;
    p->closure = closure;
    // The callback runs before this function returns, so its closure must be ready for use when
    // registering.
    invokePurpose(p);
    return ZINQ_OK;
}

// Moves a purpose to another slot, records the choice and calls its callback. The slot may be
// empty: the callback is then not called until a certificate arrives there, and a restart before
// that puts the purpose back on slot 0. Without a holder the request succeeds and does nothing.
extern "C" zinq_status updateCertholdCaseHandler(zinq_u32 number, zinq_u32 slot, char *error,
                                                 size_t size) noexcept
{
    if (gZinqCerthold == nullptr || gZinqCerthold->purposes == nullptr) return ZINQ_OK;
    if (slot >= CERTHOLD_SLOTS) {
        setError(error, size, "Invalid certificate index.");
        return ZINQ_INVALID_ARG;
    }
    _zinqCertholdCaseHandlerRec *p = purposeOf(number);
    if (p == nullptr) return ZINQ_NOT_FOUND;
    if (p->slot != slot) {
        const zinq_u32 old = p->slot;
        // The record is written from the table, so the new slot has to be set first. If the write
        // fails the old one returns, and memory and caller agree that nothing changed.
        p->slot = slot;
        if (zinq_status s = _zinqCerthold_UpdateCaseHandlerRecord(); s != ZINQ_OK) {
            p->slot = old;
            setError(error, size, "Operation could not be completed.");
            return s;
        }
    }
    // The callback is called even when the slot stays the same, which lets a caller have the
    // certificate delivered again.
    invokePurpose(p);
    return ZINQ_OK;
}

// ---- slots ----

namespace {

// Puts a new certificate into a slot and takes ownership of it on success and failure alike.
// Callers must have checked the index and the holder.
zinq_status replaceSlot(zinq_u32 index, _zinqCertholdCertificateRec *made, char *error,
                        size_t size)
{
    _zinqCertholdRec *h = gZinqCerthold;
    _zinqCertholdCertificateRec *old = h->slots[index];
    // Taking over the record id makes the write an update of the old certificate's record, which
    // also wipes the former key from the store. An empty slot leaves the id at 0, and a record is
    // appended.
    if (old != nullptr) made->recordId = old->recordId;
    // The write fetches the slot by index, so the new certificate goes in before it is stored and
    // comes out again if storing fails.
    h->slots[index] = made;
    if (_zinqCerthold_UpdateCertificateRecord(index) != ZINQ_OK) {
        h->slots[index] = old;
        _zinqCerthold_DestroyCertificate(made);
        setError(error, size, "Certificate could not be stored.");
        return ZINQ_IO_FAILED;
    }
    // The old buffers are freed before the callbacks run, so a callback has to copy whatever it
    // wants to keep from an earlier call.
    _zinqCerthold_DestroyCertificate(old);
    _zinqCerthold_PropagateCertificateChange(index);
    return ZINQ_OK;
}

} // namespace

// Sets a slot from PEM text. A missing pass phrase counts as an empty one, and no path is
// recorded. Until the text has passed the check the slot in use is untouched.
extern "C" zinq_status _zinqCerthold_AddFromText(zinq_u32 index, const char *text,
                                                 const char *passphrase, char *error,
                                                 size_t size) noexcept
{
    if (index >= CERTHOLD_SLOTS) {
        setError(error, size, "Invalid certificate index.");
        return ZINQ_INVALID_ARG;
    }
    if (gZinqCerthold == nullptr || text == nullptr) return ZINQ_INVALID_ARG;
    _zinqCertholdCertificateRec *made = nullptr;
    const zinq_status s = _zinqCerthold_CreateCertificate(
        &made, text, static_cast<zinq_u32>(strlen(text)), passphrase != nullptr ? passphrase : "",
        nullptr);
    if (s == ZINQ_INVALID_ARG) {
        setError(error, size, "Input data does not constitute a valid certificate.");
        return ZINQ_INVALID_ARG;
    }
    if (s != ZINQ_OK) {
        setError(error, size, "Certificate could not be created from text.");
        return s;
    }
    return replaceSlot(index, made, error, size);
}

// Sets a slot from a PEM file and records its path with it. The file is read once, here; later
// starts use the copy in the store. Unlike the text form it insists on an error buffer and a pass
// phrase, though the latter may be empty.
extern "C" zinq_status _zinqCerthold_AddFromFile(zinq_u32 index, const char *path,
                                                 const char *passphrase, char *error,
                                                 size_t size) noexcept
{
    if (index >= CERTHOLD_SLOTS) {
        setError(error, size, "Invalid certificate index.");
        return ZINQ_INVALID_ARG;
    }
    if (error == nullptr || gZinqCerthold == nullptr) return ZINQ_INVALID_ARG;
    if (path == nullptr || path[0] == '\0' || passphrase == nullptr) {
        setError(error, size, "This request to set the certificate was malformed. Check your "
                              "pathname and passphrase.");
        return ZINQ_INVALID_ARG;
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        setError(error, size, kFileMessage);
        return ZINQ_INVALID_ARG;
    }
    // An empty file, or one without a position such as a pipe, gets no buffer. It then counts as a
    // failed read and ends with ZINQ_IO_FAILED, while a file that cannot be opened gives
    // ZINQ_INVALID_ARG.
    long fileSize = -1;
    if (fseek(file, 0, SEEK_END) == 0) fileSize = ftell(file);
    rewind(file);
    auto *bytes = fileSize > 0 ? static_cast<zinq_u8 *>(malloc(static_cast<size_t>(fileSize)))
                               : nullptr;
    if (fileSize > 0 && bytes == nullptr) {
        fclose(file);
        setError(error, size, "The certificate file you specified could not be read: "
                              "Out-of-memory condition.");
        return ZINQ_NO_MEMORY;
    }
    // The count actually read is the size used from here on, so a file that shrank after it was
    // measured brings in no unfilled bytes.
    const size_t got = bytes != nullptr ? fread(bytes, 1, static_cast<size_t>(fileSize), file) : 0;
    const bool failed = got == 0 || ferror(file) != 0;
    fclose(file);
    if (failed) {
        free(bytes);
        setError(error, size, kFileMessage);
        return ZINQ_IO_FAILED;
    }
    _zinqCertholdCertificateRec *made = nullptr;
    const zinq_status s = _zinqCerthold_CreateCertificate(&made, bytes, static_cast<zinq_u32>(got),
                                                          passphrase, path);
    // The buffer held the file's private key; the slot has its own copy by now.
    OPENSSL_cleanse(bytes, got);
    free(bytes);
    if (s != ZINQ_OK) {
        // Bad content gets the same text as a file that cannot be opened. For other failures the
        // buffer is left as it was and the status alone tells the reason.
        if (s == ZINQ_INVALID_ARG) setError(error, size, kFileMessage);
        return s;
    }
    return replaceSlot(index, made, error, size);
}
