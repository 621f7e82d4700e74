// The security record, the users with their MD5-crypt passwords, the default pair, and the
// start-up replay of the store records 2000 to 2004.
#include "qzd/secure/sd.h"

#include <crypt.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "qzd/secure/seam.h"
#include "qzd/secure/certhold.h"
#include "qzd/secure/sslserver.h"

// Keeps the users in a name table and their stored form in step with it. sd_Start builds the
// tables and replays the store through readCallback, which hands each message to the reader for
// its type; the sd_ operations then change memory and write through _sdStore_Write. A NULL
// gQzd.store turns the writers into successful no-ops, so everything also runs in memory alone.
// gSd->lock guards the state here and is taken before gQzd.storeMutex; nested calls take both
// again, so both must be re-entrant. sd_Shutdown empties the state, and sd_Destroy then frees gSd
// with its lock.
_sdGlobalRec *gSd = nullptr;
// Owns the user records, keyed by name. It is NULL before sd_Start and after sd_Shutdown; findUser
// then finds nobody and _sdUser_Create answers SD_NOT_PERMITTED.
_zinqHash gSdUsers = nullptr;
_zinqU64Hash gSdUserCertificatesById = nullptr;
_zinqHash gSdUserCertificatesByDerEncoding = nullptr;
zinq_u64 gSdNextCertificateId = 1;

namespace {

using qzdsecure::kRecordSize;

struct StatusText {
    int code;
    const char *text;
};
constexpr StatusText kStatusTexts[] = {
    {SD_INIT_FAILURE, "Initialization failed!"},
    {SD_NOT_INITIALIZED, "Structure not initialized!"},
    {SD_ARG_CONFLICT, "Arguments conflict!"},
    {SD_OS_ERROR, "An OS error occurred!"},
    {SD_INVALID_NAME, "This name is invalid!"},
    {SD_INVALID_TYPE, "This type is invalid!"},
    {SD_INVALID_SIZE, "Invalid size!"},
    {SD_INVALID_COUNT, "Invalid count!"},
    {SD_NOT_ALLOWED, "This is not allowed!"},
    {SD_ALREADY_EXISTS, "Entity already exists!"},
    {SD_NOT_PERMITTED, "This is not permitted!"},
    {SD_NOT_FOUND, "Not found!"},
    {SD_ID_IN_USE, "This id is in use!"},
    {SD_ID_CONFLICT, "Conflicting id!"},
    {SD_CONVERSION_FAILED, "Conversion failed!"},
    {SD_INVALID_FILE_SPEC, "Invalid file specification!"},
    {SD_FILE_NOT_FOUND, "File not found!"},
    {SD_IO_FAILED, "I/O operation failed!"},
    {SD_INVALID_USER, "Invalid user!"},
    {SD_NOT_AUTHORIZED, "Not authorized!"},
    {SD_INVALID_PASSWORD, "Invalid password!"},
    {SD_INVALID_USER_CERTIFICATE, "Invalid user certificate!"},
    {SD_INVALID_CERTIFICATE, "Invalid certificate!"},
    {SD_INVALID_CERTIFICATE_KEY, "Invalid certificate key!"},
    {SD_NO_CERTIFICATE_KEY, "No key for certificate!"},
    {SD_INVALID_CERTIFICATE_DATA, "Invalid certificate data!"},
    {SD_CERTIFICATE_NOT_YET_VALID, "Certificate is not yet valid!"},
    {SD_CERTIFICATE_EXPIRED, "Certificate has expired!"},
    {SD_INVALID_CERTIFICATE_ALGORITHM, "Invalid certificate algorithm!"},
    {SD_USER_NOT_FOUND, "User not found!"},
    {SD_CERTIFICATE_NOT_FOUND, "Certificate not found!"},
    {SD_INVALID_SIGNATURE, "Invalid signature!"},
    {SD_PLAINTEXT_DATA, "Plaintext data!"},
    {SD_SSL_ERROR, "A SSL error occurred!"},
    {SD_ALGORITHM_ERROR, "An algorithm error occurred!"},
};
// Evaluated at compile time. The comparison is >=, so two entries with the same code fail as well
// as two in the wrong order, and the first match in _sdStatus_GetText is the only one.
constexpr bool sortedByCode()
{
    for (size_t i = 1; i < std::size(kStatusTexts); ++i)
        if (kStatusTexts[i - 1].code >= kStatusTexts[i].code) return false;
    return true;
}
static_assert(sortedByCode());

// The 64 characters a crypt salt may use. The salt maker indexes this with six bits, so the length
// has to stay 64.
constexpr char kCryptAlphabet[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kMd5Magic[] = "$1$";
// MD5-crypt uses at most eight salt characters. A longer salt is cut, so two salts that differ
// only from the ninth character on give the same hash.
constexpr size_t kMd5MaxSalt = 8;
// Ample for an MD5-crypt text: "$1$", up to 8 salt characters, "$" and 22 hash characters make 34,
// plus the terminator.
constexpr size_t kHashBuffer = 160;
constexpr size_t kMaxUserName = 128;
constexpr zinq_u32 kFailedListStep = 256;

constexpr char kLabelDaemonToClients[] = "Daemon to Clients (between this daemon and applications)";

// What sd_Start's two scans carry.
struct ScanClosure {
    zinq_u32 mask;      // bit (type - 2000) for the types this scan reads
    // Grown as needed and reused from record to record and across both scans; sd_Start frees it,
    // as it does the failed list.
    zinq_u8 *buffer = nullptr;
    zinq_u32 bufferSize = 0;
    zinq_u64 *failed = nullptr; // records whose content was refused
    zinq_u32 failedCount = 0;
    zinq_u32 failedCapacity = 0;
};

bool set(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

// A copy of text, or NULL (for none) when text is NULL or empty; *ok false when out of memory.
char *copyOrNone(const char *text, bool *ok)
{
    *ok = true;
    // *ok is already true here, so a NULL result with *ok true means "no text given" and not a
    // failure. Callers must look at *ok rather than at the pointer.
    if (!set(text)) return nullptr;
    char *copy = strdup(text);
    if (copy == nullptr) *ok = false;
    return copy;
}

// Overwrites a text that held a secret before it is freed.
void freeSecret(char *text)
{
    if (text == nullptr) return;
    // A plain memset just before free may be dropped by the compiler as a dead store;
    // OPENSSL_cleanse is not. The length comes from strlen, so this must run while the text is
    // still terminated.
    OPENSSL_cleanse(text, strlen(text));
    free(text);
}

// Takes no lock itself: each caller here holds gSd->lock. The result still belongs to gSdUsers.
_sdUserRec *findUser(const char *name)
{
    if (gSdUsers == nullptr || name == nullptr) return nullptr;
    return static_cast<_sdUserRec *>(_zinqHash_Get(gSdUsers, name, strlen(name), 0));
}

// Frees the certificate array but not the certificates it points to. _sdUser_Destroy therefore
// destroys those first; _sdUser_Create may call this directly because a new user has none yet.
// Fields still NULL from calloc do no harm.
void freeUserRecord(_sdUserRec *user)
{
    freeSecret(user->password);
    free(user->name);
    free(user->certificates);
    free(user);
}

void rememberFailure(ScanClosure *scan, zinq_u64 id)
{
    // The list grows in fixed steps, from 0 to 256 to 512 entries, and the first growth is a
    // realloc of NULL.
    if (scan->failedCount == scan->failedCapacity) {
        const zinq_u32 capacity = scan->failedCapacity + kFailedListStep;
        auto *grown =
            static_cast<zinq_u64 *>(realloc(scan->failed, capacity * sizeof(zinq_u64)));
        // The old list is still valid when realloc fails, which is why the result goes to a
        // separate pointer first. The id is then not listed, so its record stays in the store and
        // is met again at the next start.
        if (grown == nullptr) {
            _zinq_derror("Error: Out-of-memory on start-up.");
            return;
        }
        scan->failed = grown;
        scan->failedCapacity = capacity;
    }
    scan->failed[scan->failedCount++] = id;
}

// Called for the records of a scan; it loads one record, turns it into a message and passes it to
// the reader for its type. It returns NULL on every path, errors included. A record that cannot be
// read or parsed is logged and skipped, while one that its reader refuses goes on the failed list
// and is deleted later.
void *readCallback(_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32 type, void *closure)
{
    auto *scan = static_cast<ScanClosure *>(closure);
    // The range check must come before the shift below: a type outside it would give a shift count
    // beyond the mask's meaning, or beyond its 32 bits.
    if (type < SD_RECORD_GENERAL || type > SD_RECORD_SUBJECTS) return nullptr;
    if ((scan->mask & (1u << (type - SD_RECORD_GENERAL))) == 0) return nullptr;
    if (scan->buffer == nullptr || scan->bufferSize < size) {
        // Over-allocates so that few records cause another realloc: a record of 100 bytes gets a
        // buffer of 8192, one of 5000 bytes gets 10000.
        const zinq_u32 want = size < 4096 ? 8192 : 2 * size;
        auto *grown = static_cast<zinq_u8 *>(realloc(scan->buffer, want));
        if (grown == nullptr) {
            _zinq_derror("Error: Out of memory reading configuration file.");
            return nullptr;
        }
        scan->buffer = grown;
        scan->bufferSize = want;
    }
    // The minimum of 8 also makes sure that the size word read from the start of the buffer below
    // was really filled by this record and is not left from the one before.
    if (size < 8 || _zinqDr_Get(dr, id, scan->buffer, size) != ZINQ_OK) {
        _zinq_derror("Error: Configuration file could not be read.");
        return nullptr;
    }
    // The message's own size word must not reach beyond the record.
    zinqMsg message = nullptr;
    zinq_status s = _zinq_get_u32(scan->buffer) > size
                        ? ZINQ_INVALID_MSG
                        : zinqMsg_CreateFromBytes(&message, scan->buffer);
    if (s != ZINQ_OK) {
        _zinq_derror(s == ZINQ_NO_MEMORY ? "Error: Out of memory reading configuration file."
                                         : "Error: Corrupted configuration file.");
        return nullptr;
    }
    int r = 0;
    switch (type) {
    case SD_RECORD_GENERAL: r = _sdStore_ReadGeneralRecord(id, message); break;
    case SD_RECORD_USER: r = _sdStore_ReadUser(id, message); break;
    case SD_RECORD_CERTIFICATE: r = _sdStore_ReadCertificate(id, message); break;
    case SD_RECORD_NETWORKS_SERVICES: r = _sdStore_ReadNetworksServicesRecord(id, message); break;
    case SD_RECORD_SUBJECTS: r = _sdStore_ReadSubjectsRecord(id, message); break;
    default: break;
    }
    // Only the id is noted here. The deletion waits until sd_Start has finished both scans, so the
    // store is not thinned out by this path while it is being walked.
    if (r != 0) rememberFailure(scan, id);
    // The message goes away here and the buffer is reused for the next record, so a reader has to
    // copy whatever it keeps.
    zinqMsg_Destroy(message);
    return nullptr;
}

int registerDaemonToClients(const void *data, zinq_u32 size, const char *passphrase, void *)
{
    const int s = _zinqSSL_RegisterD2C_server(data, size, passphrase, 768);
    if (s != 0) _zinq_derror("Unable to register certificate [%d].", s);
    return s;
}

// Reads the n-th (from 1) instance of a string field; NULL when absent or not a proper text.
const char *stringField(zinqMsg message, const char *name)
{
    zinqMsgField field{};
    // The instance asked for is always the first; later fields of the same name are ignored.
    if (zinqMsg_GetFieldInstance(message, name, &field, 1) != ZINQ_OK) return nullptr;
    if (field.type != ZINQMSG_STRING) return nullptr;
    // An empty field gives "" while a missing one gives NULL. For the field "un" this matters:
    // NULL is reported as an unreadable record, "" goes on to _sdUser_Create and is refused there
    // as a name.
    if (field.size == 0 || field.data.str == nullptr) return "";
    // The last byte must be the terminator, since callers use strlen and strdup on the result. The
    // result is the field's own data and not a copy.
    if (field.data.str[field.size - 1] != '\0') return nullptr;
    return field.data.str;
}

} // namespace

// ---- helpers ----

extern "C" void _sd_SetError(char *error, size_t size, const char *format, ...) noexcept
{
    // A NULL error buffer is accepted here, which sd_SetDefaultNetworkService relies on: unlike
    // the user operations it does not check its error argument.
    if (error == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    _zinq_vsnprintf(error, size, format, args);
    va_end(args);
}

extern "C" const char *_sdStatus_GetText(int code) noexcept
{
    for (const auto &t : kStatusTexts)
        if (t.code == code) return t.text;
    return "Unknown error";
}

// Functions such as _sdUser_Create return both kinds of status in one int. Codes below 1000,
// ZINQ_OK among them, are looked up as zinq_status and the rest in the table above.
extern "C" const char *_sd_StatusText(int code) noexcept
{
    return code < 1000 ? zinqStatus_GetText(static_cast<zinq_status>(code))
                       : _sdStatus_GetText(code);
}

// ---- names and passwords ----

extern "C" zinq_bool _sdData_CheckName(const char *text, size_t maximum) noexcept
{
    // The empty text must be turned away first: with a length of 0 the look at text[length - 1]
    // below would read before the start.
    if (text == nullptr || text[0] == '\0') return ZINQ_FALSE;
    const size_t length = strlen(text);
    // The maximum itself is allowed: with kMaxUserName a name of 128 bytes passes and one of 129
    // does not.
    if (length > maximum) return ZINQ_FALSE;
    if (text[0] == ' ' || text[length - 1] == ' ') return ZINQ_FALSE;
    // Single spaces inside are fine, so "a b" passes, while "a  b" with two spaces, " a" and "a "
    // are refused.
    if (strchr(text, '\n') != nullptr || strstr(text, "  ") != nullptr) return ZINQ_FALSE;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _sdUser_ValidName(const char *name) noexcept
{
    return _sdData_CheckName(name, kMaxUserName);
}

// Hashes password under salt into buffer and returns buffer, or NULL on failure or when the result
// with its terminator does not fit. The salt may be bare or a whole earlier hash, which is what
// lets _sdUser_HasPassword pass the stored hash as the salt.
extern "C" char *_sdCrypt_Md5(const char *password, const char *salt, char *buffer,
                              size_t size) noexcept
{
    if (password == nullptr || salt == nullptr || buffer == nullptr) return nullptr;
    if (strncmp(salt, kMd5Magic, sizeof kMd5Magic - 1) == 0) salt += sizeof kMd5Magic - 1;
    // For a salt given as "$1$abcdefgh$..." the prefix is skipped above and the count stops at the
    // next "$", giving 8 and the setting "$1$abcdefgh".
    size_t saltLength = strcspn(salt, "$");
    if (saltLength > kMd5MaxSalt) saltLength = kMd5MaxSalt;
    char setting[sizeof kMd5Magic + kMd5MaxSalt + 1];
    snprintf(setting, sizeof setting, "%s%.*s", kMd5Magic, static_cast<int>(saltLength), salt);
    // crypt_data is large, so it lives on the heap and not on the stack. It is private to this
    // call, so concurrent calls do not share crypt's state.
    auto *area = static_cast<crypt_data *>(calloc(1, sizeof(crypt_data)));
    if (area == nullptr) return nullptr;
    const char *made = crypt_rn(password, setting, area, sizeof *area);
    char *result = nullptr;
    // crypt may report failure by a text starting with "*" instead of NULL, so the result must
    // begin with "$" to count as a hash.
    if (made != nullptr && made[0] == '$' && strlen(made) < size) {
        // made points into area, so the copy has to be taken before area is wiped and freed below.
        strcpy(buffer, made);
        result = buffer;
    }
    OPENSSL_cleanse(area, sizeof *area);
    free(area);
    return result;
}

extern "C" zinq_status _sdUser_PasswordToMD5(const char *salt, const char *password, char *buffer,
                                             size_t size) noexcept
{
    if (password == nullptr || password[0] == '\0' || buffer == nullptr || size == 0)
        return ZINQ_INVALID_ARG;
    char fresh[kMd5MaxSalt + 1];
    // Without a salt a random one is made, so the same password gives different hashes for
    // different users. Verification must pass the stored hash instead.
    if (salt == nullptr) {
        unsigned char bytes[kMd5MaxSalt];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return ZINQ_INIT_FAILURE;
        // The mask keeps six bits, a value from 0 to 63. Each value comes from exactly four of the
        // 256 byte values, so no character is favoured. Byte 197, for example, gives 5, which is
        // the character "3".
        for (size_t i = 0; i < kMd5MaxSalt; i++) fresh[i] = kCryptAlphabet[bytes[i] & 0x3f];
        fresh[kMd5MaxSalt] = '\0';
        salt = fresh;
    }
    // Larger than any MD5-crypt text, so a caller's buffer that is too small is told apart from a
    // failed hash and reported as ZINQ_INSUFFICIENT_BUFFER.
    char work[300];
    if (_sdCrypt_Md5(password, salt, work, sizeof work) == nullptr) return ZINQ_INVALID_ARG;
    if (strlen(work) >= size) return ZINQ_INSUFFICIENT_BUFFER;
    strcpy(buffer, work);
    return ZINQ_OK;
}

// Stores a copy of the password, hashing it first when hashed is 0 and the text is not empty. With
// hashed set to 1 the text is taken as a finished hash and kept as it is. On any failure the
// user's old password is left in place.
extern "C" zinq_status _sdUser_SetPassword(_sdUserRec *user, const char *password,
                                           zinq_u32 hashed) noexcept
{
    if (user == nullptr || password == nullptr) return ZINQ_INVALID_ARG;
    char hash[kHashBuffer];
    if (hashed == 0 && password[0] != '\0') {
        if (zinq_status s = _sdUser_PasswordToMD5(nullptr, password, hash, sizeof hash);
            s != ZINQ_OK)
            return s;
        password = hash;
        hashed = 1;
    }
    // An empty text is never a hash, so the flag is cleared even if the caller set it.
    // _sdUser_HasPassword refuses every candidate for such a user.
    if (password[0] == '\0') hashed = 0;
    // The new copy is made before the old text is wiped, so running out of memory does not leave
    // the user without a password.
    char *copy = strdup(password);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    freeSecret(user->password);
    user->password = copy;
    user->hashed = hashed;
    return ZINQ_OK;
}

// Recomputes the hash from the candidate with the salt contained in the stored hash and compares
// the two texts. A missing or empty password on either side is no match, and so is a failure to
// hash.
extern "C" zinq_bool _sdUser_HasPassword(const _sdUserRec *user, const char *candidate) noexcept
{
    if (user == nullptr || candidate == nullptr || candidate[0] == '\0' ||
        user->password == nullptr || user->password[0] == '\0')
        return ZINQ_FALSE;
    if (user->hashed == 0) return strcmp(user->password, candidate) == 0 ? ZINQ_TRUE : ZINQ_FALSE;
    char made[kHashBuffer];
    if (_sdUser_PasswordToMD5(user->password, candidate, made, sizeof made) != ZINQ_OK)
        return ZINQ_FALSE;
    const bool equal = strcmp(made, user->password) == 0;
    OPENSSL_cleanse(made, sizeof made);
    return equal ? ZINQ_TRUE : ZINQ_FALSE;
}

// ---- users ----

extern "C" int _sdUser_Get(_sdUserRec **out, const char *name) noexcept
{
    if (out == nullptr || name == nullptr) return ZINQ_INVALID_ARG;
    // The lock covers the look-up only and is released on return. *out is written in both cases
    // and is NULL when the user is not found.
    zinq::MutexLock lock(gSd->lock);
    *out = findUser(name);
    return *out != nullptr ? static_cast<int>(ZINQ_OK) : SD_USER_NOT_FOUND;
}

// Makes a user in memory only; writing the record is up to the caller. A recordId of 0 means that
// no stored record exists yet, so the first write appends one. *out is set only on success.
extern "C" int _sdUser_Create(_sdUserRec **out, zinq_u64 recordId, const char *name,
                              const char *password, zinq_u32 hashed) noexcept
{
    if (out == nullptr || name == nullptr || password == nullptr || hashed >= 2)
        return ZINQ_INVALID_ARG;
    if (gSdUsers == nullptr) return SD_NOT_PERMITTED;
    if (!_sdUser_ValidName(name)) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(gSd->lock);
    // The check and the insertion below happen under one hold of the lock, so two callers cannot
    // both add the same name.
    if (findUser(name) != nullptr) return SD_ALREADY_EXISTS;
    auto *user = static_cast<_sdUserRec *>(calloc(1, sizeof(_sdUserRec)));
    if (user == nullptr) return ZINQ_NO_MEMORY;
    user->recordId = recordId;
    user->name = strdup(name);
    user->certificates = static_cast<_sdUserCertificateRec **>(calloc(1, sizeof(void *)));
    user->certificateCapacity = 1;
    zinq_status s = user->name != nullptr && user->certificates != nullptr ? ZINQ_OK
                                                                            : ZINQ_NO_MEMORY;
    if (s == ZINQ_OK) s = _sdUser_SetPassword(user, password, hashed);
    if (s == ZINQ_OK && !_zinqHash_Set(gSdUsers, user->name, strlen(user->name), 0, ZINQ_FALSE,
                                       user))
        s = ZINQ_NO_MEMORY;
    // One exit for all failures after the allocation: the record is not in the table at this
    // point, so it can be freed without removing it there.
    if (s != ZINQ_OK) {
        freeUserRecord(user);
        return s;
    }
    *out = user;
    return ZINQ_OK;
}

// Does not touch gSdUsers. The caller removes the entry first, or the table would keep a pointer
// to freed memory.
extern "C" void _sdUser_Destroy(_sdUserRec *user) noexcept
{
    if (user == nullptr) return;
    _sdUser_DestroyCertificates(user);
    freeUserRecord(user);
}

// ---- store ----

extern "C" zinq_status _sdStore_Delete(zinq_u64 recordId) noexcept
{
    // A user that was never stored has id 0; there is nothing to delete, and that counts as
    // success.
    if (gQzd.store == nullptr || recordId == 0) return ZINQ_OK;
    zinq::MutexLock storeLock(gQzd.storeMutex);
    return _zinqDr_Delete(gQzd.store, recordId);
}

extern "C" zinq_status _sdStore_DeleteWiped(zinq_u64 recordId) noexcept
{
    if (gQzd.store == nullptr || recordId == 0) return ZINQ_OK;
    // The record becomes a user record without name or password (which a start would refuse
    // and delete), every older version is wiped, and then the record goes.
    zinqMsg empty = nullptr;
    zinq_status s = zinqMsg_CreateEx(&empty, kRecordSize);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(empty, "un", "", 0);
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    if (s == ZINQ_OK) s = zinqMsg_GetAsBytes(empty, &bytes);
    if (s == ZINQ_OK) s = zinqMsg_GetByteSize(empty, &size);
    // Held from the update to the delete, so no other writer gets in between the three steps.
    zinq::MutexLock storeLock(gQzd.storeMutex);
    if (s == ZINQ_OK) s = _zinqDr_Update(gQzd.store, recordId, bytes, size);
    if (s == ZINQ_OK) s = _zinqDr_WipeOldVersions(gQzd.store, recordId);
    if (empty != nullptr) zinqMsg_Destroy(empty);
    if (s != ZINQ_OK) return s;
    return _zinqDr_Delete(gQzd.store, recordId);
}

// Updates the record *recordId names, or appends a new one when it is 0 and puts the new id there.
// After a failed append the id is still 0, so a later attempt appends again. Without a store it
// reports success and leaves the id alone.
extern "C" zinq_status _sdStore_Write(zinq_u64 *recordId, zinq_u32 type, zinqMsg message) noexcept
{
    if (gQzd.store == nullptr) return ZINQ_OK;
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    if (zinq_status s = zinqMsg_GetAsBytes(message, &bytes); s != ZINQ_OK) return s;
    if (zinq_status s = zinqMsg_GetByteSize(message, &size); s != ZINQ_OK) return s;
    zinq::MutexLock storeLock(gQzd.storeMutex);
    if (*recordId != 0) return _zinqDr_Update(gQzd.store, *recordId, bytes, size);
    zinq_u64 id = 0;
    if (zinq_status s = _zinqDr_Append(gQzd.store, &id, bytes, size, type); s != ZINQ_OK) return s;
    *recordId = id;
    return ZINQ_OK;
}

extern "C" zinq_status _sdStore_UpdateUserRecord(_sdUserRec *user) noexcept
{
    if (gQzd.store == nullptr) return ZINQ_OK;
    zinqMsg message = nullptr;
    zinq_status s = zinqMsg_CreateEx(&message, kRecordSize);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(message, "un", user->name, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(message, "pw", user->password, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(message, "pwt", user->hashed, 0);
    // Must be read before the write: _sdStore_Write fills in recordId on an append, after which a
    // new record would look like an updated one.
    const bool update = user->recordId != 0;
    if (s == ZINQ_OK) s = _sdStore_Write(&user->recordId, SD_RECORD_USER, message);
    // The version replaced may hold a password in the clear (an older daemon's record) or a
    // hash that is no longer the user's: none of its bytes stays in the file.
    if (s == ZINQ_OK && update) {
        zinq::MutexLock storeLock(gQzd.storeMutex);
        s = _zinqDr_WipeOldVersions(gQzd.store, user->recordId);
    }
    if (message != nullptr) zinqMsg_Destroy(message);
    if (s != ZINQ_OK)
        _zinq_derror("Error: Could not record user into store file: %s.", zinqStatus_GetText(s));
    return s;
}

// Writes the defaults as they stand in gSd, so callers change gSd first. A default that is not set
// is left out of the message, and the record then has no such field at the next start.
extern "C" zinq_status _sdStore_UpdateGeneralRecord(void) noexcept
{
    if (gQzd.store == nullptr) return ZINQ_OK;
    zinqMsg message = nullptr;
    zinq_status s = zinqMsg_CreateEx(&message, kRecordSize);
    if (s == ZINQ_OK && set(gSd->defaultService))
        s = zinqMsg_AddStringEx(message, "service", gSd->defaultService, 0);
    if (s == ZINQ_OK && set(gSd->defaultNetwork))
        s = zinqMsg_AddStringEx(message, "network", gSd->defaultNetwork, 0);
    if (s == ZINQ_OK) s = _sdStore_Write(&gSd->generalRecordId, SD_RECORD_GENERAL, message);
    if (message != nullptr) zinqMsg_Destroy(message);
    return s;
}

extern "C" zinq_status _sdStore_ReadGeneralRecord(zinq_u64 recordId, zinqMsg message) noexcept
{
    zinq::MutexLock lock(gSd->lock);
    // Remembered so that the next change updates this record rather than appending a second one.
    gSd->generalRecordId = recordId;
    bool ok = true;
    // Both copies are made before either default is replaced, so a failure on the second leaves
    // both as they were. A field that is absent or empty does not change its default.
    char *service = copyOrNone(stringField(message, "service"), &ok);
    if (!ok) return ZINQ_NO_MEMORY;
    char *network = copyOrNone(stringField(message, "network"), &ok);
    if (!ok) {
        free(service);
        return ZINQ_NO_MEMORY;
    }
    if (service != nullptr) {
        free(gSd->defaultService);
        gSd->defaultService = service;
    }
    if (network != nullptr) {
        free(gSd->defaultNetwork);
        gSd->defaultNetwork = network;
    }
    return ZINQ_OK;
}

extern "C" int _sdStore_ReadUser(zinq_u64 recordId, zinqMsg message) noexcept
{
    const char *name = stringField(message, "un");
    if (name == nullptr) {
        _zinq_derror("Error: User record could not be read.");
        return SD_USER_NOT_FOUND;
    }
    const char *password = stringField(message, "pw");
    // Stays 0, meaning a password in the clear, when the record has no usable "pwt" field. A value
    // of 2 or more makes _sdUser_Create refuse the user.
    zinq_u32 hashed = 0;
    if (password == nullptr)
        password = "";
    else if (zinqMsg_GetU32Ex(message, "pwt", &hashed, 0) != ZINQ_OK)
        hashed = 0;
    _sdUserRec *user = nullptr;
    const int s = _sdUser_Create(&user, recordId, name, password, hashed);
    if (s != ZINQ_OK) {
        _zinq_derror("Error: User %s could not be created.", zinq::LogText(name[0] != '\0' ? name : "?").c_str());
        return s;
    }
    // A password kept in the clear by an older daemon was hashed as the user was made; the
    // record is written again now rather than when the user next changes, so that the clear
    // text leaves the store at this start.
    // (A failed write is logged by the writer; the user stays, hashed in memory.)
    if (hashed == 0 && password[0] != '\0') _sdStore_UpdateUserRecord(user);
    return ZINQ_OK;
}

// ---- operations on users ----

extern "C" zinq_status sd_AddUser(const char *user, const char *password, char *error,
                                  size_t size) noexcept
{
    if (user == nullptr || error == nullptr) return ZINQ_INVALID_ARG;
    if (password == nullptr) password = "";
    // Held until the record is written, so nobody can remove or change the new user in between.
    // _sdUser_Create takes the same lock again.
    zinq::MutexLock lock(gSd->lock);
    _sdUserRec *made = nullptr;
    const int s = _sdUser_Create(&made, 0, user, password, 0);
    if (s == ZINQ_INVALID_ARG) {
        _sd_SetError(error, size,
                     "This user could not be created. Check the username you specified.");
        return ZINQ_INVALID_ARG;
    }
    if (s == ZINQ_NO_MEMORY) {
        _sd_SetError(error, size, "This user could not be created: Out-of-memory condition.");
        return ZINQ_NO_MEMORY;
    }
    if (s != ZINQ_OK) {
        // Codes such as SD_ALREADY_EXISTS do not belong to zinq_status, so only their text reaches
        // the caller; the return value is ZINQ_INVALID_ARG.
        _sd_SetError(error, size, "%s", _sd_StatusText(s));
        return ZINQ_INVALID_ARG;
    }
    if (_sdStore_UpdateUserRecord(made) != ZINQ_OK) {
        _sd_SetError(error, size, "This user could not be added to the store file.");
        return ZINQ_IO_FAILED;
    }
    _qzdConfig_Log("Authorized user [%s].", zinq::LogText(made->name).c_str());
    return ZINQ_OK;
}

extern "C" zinq_status sd_AddSimpleUser(const char *user, char *error, size_t size) noexcept
{
    if (user == nullptr || error == nullptr) return ZINQ_INVALID_ARG;
    // The empty password is kept unhashed, so the user exists by name but no password check
    // succeeds for it.
    return sd_AddUser(user, "", error, size);
}

extern "C" zinq_status sd_RemoveSimpleUser(const char *user, char *error, size_t size) noexcept
{
    if (user == nullptr || error == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(gSd->lock);
    _sdUserRec *found = findUser(user);
    if (found == nullptr) {
        _sd_SetError(error, size, "This user does not exist.");
        return ZINQ_INVALID_ARG;
    }
    // The record held the user's password hash: none of its versions stays in the file.
    if (_sdStore_DeleteWiped(found->recordId) != ZINQ_OK) {
        _sd_SetError(error, size, "A user could not be removed from the store file.");
        return ZINQ_IO_FAILED;
    }
    // The stored record is gone by now, so the user must not refer to it any longer. The store
    // came first on purpose: had it failed, the user would still be complete in memory.
    found->recordId = 0;
    // Setting NULL takes the name out of the table. This and the log line use found->name, so both
    // must come before _sdUser_Destroy frees it.
    _zinqHash_Set(gSdUsers, found->name, strlen(found->name), 0, ZINQ_FALSE, nullptr);
    _qzdConfig_Log("Unauthorized user [%s].", zinq::LogText(found->name).c_str());
    _sdUser_Destroy(found);
    return ZINQ_OK;
}

extern "C" zinq_status sd_SetUserPassword(const char *user, const char *password, char *error,
                                          size_t size) noexcept
{
    if (user == nullptr || password == nullptr || error == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(gSd->lock);
    _sdUserRec *found = findUser(user);
    if (found == nullptr) {
        _sd_SetError(error, size, "This user does not exist.");
        return ZINQ_INVALID_ARG;
    }
    // The password is passed as clear text and hashed there. An empty one is accepted and leaves
    // the user without a usable password.
    if (_sdUser_SetPassword(found, password, 0) != ZINQ_OK) {
        _sd_SetError(error, size, "This user's password could not be set: Out-of-memory condition.");
        return ZINQ_NO_MEMORY;
    }
    if (_sdStore_UpdateUserRecord(found) != ZINQ_OK) {
        _sd_SetError(error, size, "This user could not be updated in the store file.");
        return ZINQ_IO_FAILED;
    }
    _qzdConfig_Log("Set password for authorized user [%s].", zinq::LogText(found->name).c_str());
    return ZINQ_OK;
}

// Replaces both defaults together; NULL or "" for either one clears it. The change holds in memory
// only if the store accepted it.
extern "C" zinq_status sd_SetDefaultNetworkService(const char *network, const char *service,
                                                   char *error, size_t size) noexcept
{
    zinq::MutexLock lock(gSd->lock);
    // The old texts are kept until the write has succeeded, because they are put back if it fails.
    char *oldNetwork = gSd->defaultNetwork;
    char *oldService = gSd->defaultService;
    bool okNetwork = true, okService = true;
    char *newNetwork = copyOrNone(network, &okNetwork);
    char *newService = copyOrNone(service, &okService);
    if (!okNetwork || !okService) {
        free(newNetwork);
        free(newService);
        _sd_SetError(error, size, "No memory while setting default network and service");
        return ZINQ_NO_MEMORY;
    }
    // The new values go into gSd before the write since _sdStore_UpdateGeneralRecord takes them
    // from there.
    gSd->defaultNetwork = newNetwork;
    gSd->defaultService = newService;
    if (zinq_status s = _sdStore_UpdateGeneralRecord(); s != ZINQ_OK) {
        gSd->defaultNetwork = oldNetwork;
        gSd->defaultService = oldService;
        free(newNetwork);
        free(newService);
        _sd_SetError(error, size, "Cannot update new parameters into store file.");
        return s;
    }
    free(oldNetwork);
    free(oldService);
    _qzdConfig_Log("Set default network service pair [%s:%s].",
                   zinq::LogText(network != nullptr ? network : "").c_str(),
                   zinq::LogText(service != nullptr ? service : "").c_str());
    return ZINQ_OK;
}

// ---- life cycle ----

extern "C" zinq_status sd_Start(void) noexcept
{
    // gSd outlives sd_Shutdown, so a start after a shutdown finds it here and keeps its lock; only
    // the tables are made anew.
    if (gSd == nullptr) {
        gSd = static_cast<_sdGlobalRec *>(calloc(1, sizeof(_sdGlobalRec)));
        if (gSd == nullptr) return ZINQ_NO_MEMORY;
        if (_zinqMutex_CreateInBuffer(&gSd->lock, sizeof gSd->lock) != ZINQ_OK) {
            free(gSd);
            gSd = nullptr;
            return ZINQ_NO_MEMORY;
        }
    }
    gSd->pairs = _zinqHash_Create(1);
    gSdUsers = _zinqHash_Create(1);
    gSdUserCertificatesById = _zinqU64Hash_Create(1);
    gSdUserCertificatesByDerEncoding = _zinqHash_Create(1);
    if (gSd->pairs == nullptr || gSdUsers == nullptr || gSdUserCertificatesById == nullptr ||
        gSdUserCertificatesByDerEncoding == nullptr)
        return ZINQ_NO_MEMORY;

    if (gQzd.store != nullptr) {
        // The readers take the security lock: it is held before the store's.
        zinq::MutexLock lock(gSd->lock);
        zinq::MutexLock storeLock(gQzd.storeMutex);
        ScanClosure scan;
        // Bits 0, 1, 3 and 4 select types 2000, 2001, 2003 and 2004. Type 2002 waits for the
        // second scan, when every record of the other types has been replayed whatever their order
        // in the store.
        scan.mask = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 4);
        zinq_status s = _zinqDr_Scan(gQzd.store, readCallback, &scan);
        if (s == ZINQ_OK) {
            scan.mask = 1u << 2;
            s = _zinqDr_Scan(gQzd.store, readCallback, &scan);
        }
        if (s != ZINQ_OK) {
            _zinq_derror("unable to scan store file %s: %s.",
                         gQzd.storeName != nullptr ? gQzd.storeName : "", zinqStatus_GetText(s));
            free(scan.buffer);
            free(scan.failed);
            return s;
        }
        _sdUser_NumberCertificates();
        // Reached only when both scans succeeded, so a scan that broke off deletes nothing.
        // _sdStore_Delete takes the store mutex again, which is already held here.
        for (zinq_u32 i = 0; i < scan.failedCount; i++) _sdStore_Delete(scan.failed[i]);
        free(scan.buffer);
        free(scan.failed);
    }
    zinqCerthold_SetCaseHandler(CERTHOLD_CASE_DAEMON_TO_CLIENTS, kLabelDaemonToClients,
                                registerDaemonToClients, nullptr);
    return ZINQ_OK;
}

// Ends what sd_Start set up but keeps gSd and its lock for another start or for sd_Destroy. The
// users go before the two certificate tables, so these still exist while each user's certificates
// are destroyed.
extern "C" void sd_Shutdown(void) noexcept
{
    // Destroying the users below must delete no stored record.
    if (gQzd.store != nullptr) {
        // Released at the end of this block, before the security lock is taken below. Holding both
        // in this order would reverse the order of sd_Start and could deadlock.
        zinq::MutexLock storeLock(gQzd.storeMutex);
        _zinqDr_Close(gQzd.store);
        gQzd.store = nullptr;
    }
    if (gSd == nullptr) return;
    zinq::MutexLock lock(gSd->lock);
    _sdAuth_Clear();
    _zinqHash_Destroy(gSd->pairs);
    gSd->pairs = nullptr;
    free(gSd->defaultNetwork);
    free(gSd->defaultService);
    gSd->defaultNetwork = gSd->defaultService = nullptr;
    if (gSdUsers != nullptr) {
        __zinqHashIterator it;
        _zinqHash_IteratorInit(gSdUsers, &it);
        void *item = nullptr;
        while (_zinqHash_Next(&it, nullptr, &item)) {
            // The entry leaves the table before its record is freed, so the table holds no
            // dangling pointer during the walk.
            _zinqHash_RemoveCurrent(&it);
            _sdUser_Destroy(static_cast<_sdUserRec *>(item));
        }
        _zinqHash_Destroy(gSdUsers);
        gSdUsers = nullptr;
    }
    _zinqU64Hash_Destroy(gSdUserCertificatesById);
    gSdUserCertificatesById = nullptr;
    _zinqHash_Destroy(gSdUserCertificatesByDerEncoding);
    gSdUserCertificatesByDerEncoding = nullptr;
    gSdNextCertificateId = 1;
}

// Comes after sd_Shutdown, since it frees only the record and its mutex and not the tables or
// texts that gSd points to. No thread may hold or wait for the lock at this point.
extern "C" void sd_Destroy(void) noexcept
{
    if (gSd == nullptr) return;
    _zinqMutex_Destroy(&gSd->lock);
    free(gSd);
    gSd = nullptr;
}
