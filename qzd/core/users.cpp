// The administration users and the store's general record.
#include "qzd/core/users.h"

#include <crypt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "qzd/core/conflog.h"
#include "qzd/core/credhash.h"
#include "qzd/core/daemon.h"
#include "qzd/core/logtext.h"

qzdUsersRec gQzdUsers;

namespace {

// The name of a general record's field.
constexpr char kUserCount[] = "usernum";
constexpr char kUser[] = "user";
constexpr char kUserpass[] = "userpass";
constexpr char kLog[] = "log";

// The routing log flag bits, in the order of the "Logging:" line.
constexpr zinq_i64 kLogConnections = 1;
constexpr zinq_i64 kLogSubjectInterest = 2;
constexpr zinq_i64 kLogSubjectData = 4;

void clearMessage(char *message, size_t size)
{
    if (message != nullptr && size > 0) message[0] = '\0';
}

void __attribute__((format(printf, 3, 4)))
setMessage(char *message, size_t size, const char *format, ...)
{
    if (message == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    _zinq_vsnprintf(message, size, format, args);
    va_end(args);
}

int findUser(const qzdUsersRec *users, const char *user)
{
    for (zinq_u32 i = 0; i < users->count; i++)
        if (strcmp(users->names[i], user) == 0) return static_cast<int>(i);
    return -1;
}

// The general record's message from the table. *out is written only on success.
zinq_status buildRecord(const qzdUsersRec *users, zinq_i64 logFlags, zinqMsg *out)
{
    zinqMsg msg = nullptr;
    if (zinq_status s = zinqMsg_Create(&msg); s != ZINQ_OK) return s;
    zinq_status s = zinqMsg_AddU32Ex(msg, kUserCount, users->count, 0);
    for (zinq_u32 i = 0; i < users->count && s == ZINQ_OK; i++) {
        s = zinqMsg_AddStringEx(msg, kUser, users->names[i], 0);
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(msg, kUserpass, users->credentials[i], 0);
    }
    // The record keeps the low 32 bits, which hold every flag there is.
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, kLog, static_cast<zinq_u32>(logFlags), 0);
    if (s != ZINQ_OK) {
        zinqMsg_Destroy(msg);
        return s;
    }
    *out = msg;
    return ZINQ_OK;
}

// The text of the n-th (from 1) string field of a name: ZINQ_INVALID_FILE when it is missing,
// of another type or not terminated within its size; ZINQ_NO_MEMORY.
zinq_status getString(zinqMsg record, const char *name, zinq_u32 instance, const char **text)
{
    zinqMsgField field{};
    if (zinq_status s = zinqMsg_GetFieldInstance(record, name, &field, instance); s != ZINQ_OK)
        return s == ZINQ_NO_MEMORY ? s : ZINQ_INVALID_FILE;
    if (field.type != ZINQMSG_STRING || field.size == 0 || field.data.str == nullptr ||
        field.data.str[field.size - 1] != '\0')
        return ZINQ_INVALID_FILE;
    *text = field.data.str;
    return ZINQ_OK;
}

// Reads the n-th user of a record into the next place of the table, hashing a credential kept
// in the clear (*clear is then set).
zinq_status readUser(qzdUsersRec *users, zinqMsg record, zinq_u32 instance, bool *clear)
{
    const char *name = nullptr;
    const char *credential = nullptr;
    if (zinq_status s = getString(record, kUser, instance, &name); s != ZINQ_OK) return s;
    if (zinq_status s = getString(record, kUserpass, instance, &credential); s != ZINQ_OK)
        return s;
    // A record with more users than the table holds is not one a daemon wrote.
    if (users->count == QZD_MAX_USERS) return ZINQ_INVALID_FILE;

    char *nameCopy = strdup(name);
    if (nameCopy == nullptr) return ZINQ_NO_MEMORY;
    char *stored = nullptr;
    zinq_status s = ZINQ_OK;
    if (_qzdCredential_IsHash(credential)) {
        stored = strdup(credential);
        if (stored == nullptr) s = ZINQ_NO_MEMORY;
    } else {
        s = _qzdCredential_Hash(credential, &stored);
        if (s == ZINQ_OK) *clear = true;
    }
    if (s != ZINQ_OK) {
        free(nameCopy);
        return s;
    }
    users->names[users->count] = nameCopy;
    users->credentials[users->count] = stored;
    users->count++;
    return ZINQ_OK;
}

const char *onOff(zinq_i64 flags, zinq_i64 bit)
{
    return (flags & bit) != 0 ? "On" : "Off";
}

// The table as it was before a change, to put back when the record cannot be written.
struct SavedTable {
    zinq_u32 count;
    char *names[QZD_MAX_USERS];
    char *credentials[QZD_MAX_USERS];
};

zinq_status addUser(qzdUsersRec *users, _zinqDr store, zinq_i64 logFlags, const char *user,
                    const char *credential, char *message, size_t size)
{
    if (users->count == QZD_MAX_USERS) {
        setMessage(message, size,
                   "Could not add user '%s', number of users has reached the limit.", user);
        return ZINQ_INVALID_ARG;
    }
    if (findUser(users, user) >= 0) {
        setMessage(message, size,
                   "User '%s' already exists, you may use Modify button to change password",
                   user);
        return ZINQ_ALREADY_EXISTS;
    }
    char *name = strdup(user);
    if (name == nullptr) return ZINQ_NO_MEMORY;
    char *hash = nullptr;
    if (zinq_status s = _qzdCredential_Hash(credential, &hash); s != ZINQ_OK) {
        free(name);
        return s;
    }
    const zinq_u32 at = users->count;
    users->names[at] = name;
    users->credentials[at] = hash;
    users->count++;
    if (zinq_status s = _qzdUsers_WriteRecord(users, store, logFlags, message, size);
        s != ZINQ_OK) {
        users->count--;
        users->names[at] = users->credentials[at] = nullptr;
        free(name);
        free(hash);
        return s;
    }
    return ZINQ_OK;
}

zinq_status changeUser(qzdUsersRec *users, _zinqDr store, zinq_i64 logFlags, int at,
                       const char *credential, char *message, size_t size)
{
    char *hash = nullptr;
    if (zinq_status s = _qzdCredential_Hash(credential, &hash); s != ZINQ_OK) return s;
    char *old = users->credentials[at];
    users->credentials[at] = hash;
    if (zinq_status s = _qzdUsers_WriteRecord(users, store, logFlags, message, size);
        s != ZINQ_OK) {
        users->credentials[at] = old;
        free(hash);
        return s;
    }
    free(old);
    return ZINQ_OK;
}

// Removing the first administrator removes every user: nobody else may take over the right to
// add and remove users by moving into the first place.
zinq_status removeUser(qzdUsersRec *users, _zinqDr store, zinq_i64 logFlags, int at,
                       char *message, size_t size)
{
    SavedTable saved{};
    saved.count = users->count;
    memcpy(saved.names, users->names, sizeof saved.names);
    memcpy(saved.credentials, users->credentials, sizeof saved.credentials);

    if (at == 0) {
        memset(users->names, 0, sizeof users->names);
        memset(users->credentials, 0, sizeof users->credentials);
        users->count = 0;
    } else {
        const zinq_u32 last = users->count - 1;
        users->names[at] = users->names[last];
        users->credentials[at] = users->credentials[last];
        users->names[last] = users->credentials[last] = nullptr;
        users->count = last;
    }
    if (zinq_status s = _qzdUsers_WriteRecord(users, store, logFlags, message, size);
        s != ZINQ_OK) {
        users->count = saved.count;
        memcpy(users->names, saved.names, sizeof saved.names);
        memcpy(users->credentials, saved.credentials, sizeof saved.credentials);
        return s;
    }
    // What is no longer in the table: every user, or the one removed.
    const auto from = static_cast<zinq_u32>(at);
    const zinq_u32 to = at == 0 ? saved.count : from + 1;
    for (zinq_u32 i = from; i < to; i++) {
        free(saved.names[i]);
        free(saved.credentials[i]);
    }
    return ZINQ_OK;
}

// A change of the daemon's table, under the daemon mutex. The name goes into `name` (at most
// 127 characters) first, for the log line: the caller's text may be the table's own, which a
// removal frees.
zinq_status changeDaemonUser(qzdUsersOp op, const char *user, const char *credential,
                             char *message, size_t size, char (&name)[128])
{
    _zinq_strncpy(name, user != nullptr ? user : "", sizeof name);
    zinq::MutexLock lock(gQzd.mutex);
    return _qzdUsers_Change(&gQzdUsers, gQzd.store, gQzd.logFlags, op, user, credential,
                            message, size);
}

} // namespace

extern "C" zinq_status _qzd_AddConfigUser(const char *user, const char *credential,
                                          char *message, size_t size) noexcept
{
    char name[128];
    zinq_status s = changeDaemonUser(QZDUSERS_ADD, user, credential, message, size, name);
    if (s == ZINQ_OK) _qzdConfig_Log("Added user [%s].", zinq::LogText(name).c_str());
    return s;
}

extern "C" zinq_status _qzd_ChangeUserpass(const char *user, const char *credential,
                                           char *message, size_t size) noexcept
{
    char name[128];
    zinq_status s = changeDaemonUser(QZDUSERS_CHANGE, user, credential, message, size, name);
    if (s == ZINQ_OK) _qzdConfig_Log("Changed password for user [%s].", zinq::LogText(name).c_str());
    return s;
}

extern "C" zinq_status _qzd_RemoveConfigUser(const char *user, char *message, size_t size) noexcept
{
    char name[128];
    zinq_status s = changeDaemonUser(QZDUSERS_REMOVE, user, nullptr, message, size, name);
    if (s == ZINQ_OK) _qzdConfig_Log("Deleted user [%s].", zinq::LogText(name).c_str());
    return s;
}

extern "C" zinq_status _qzd_GetConfigUser(const char **user, const char *credential) noexcept
{
    return _qzdUsers_Find(&gQzdUsers, gQzd.mutex, credential, user);
}

extern "C" zinq_status _qzd_UpdateGeneralRecord(char *message, size_t size) noexcept
{
    zinq::MutexLock lock(gQzd.mutex);
    return _qzdUsers_WriteRecord(&gQzdUsers, gQzd.store, gQzd.logFlags, message, size);
}

extern "C" zinq_status _qzd_ReadGeneralRecord(zinq_u64 id, zinqMsg record) noexcept
{
    zinq::MutexLock lock(gQzd.mutex);
    return _qzdUsers_ReadRecord(&gQzdUsers, id, record, &gQzd.logFlags, nullptr);
}

extern "C" void *_qzd_ScanGeneralRecord(_zinqDr dr, zinq_u64 id, zinq_u32 size,
                                        zinq_u32 closure, void *) noexcept
{
    if (closure != QZD_GENERAL_RECORD_TYPE) return nullptr;
    zinq::MutexLock lock(gQzd.mutex);
    if (zinq_status s = _qzdUsers_Load(&gQzdUsers, dr, id, size, &gQzd.logFlags); s != ZINQ_OK)
        _zinq_derror("Failure processing general record: %s. Ignoring record.",
                     zinqStatus_GetText(s));
    return nullptr;
}

extern "C" zinq_status _qzdUsers_Change(qzdUsersRec *users, _zinqDr store, zinq_i64 logFlags,
                                        qzdUsersOp op, const char *user,
                                        const char *credential, char *message,
                                        size_t size) noexcept
{
    clearMessage(message, size);
    if (users == nullptr || user == nullptr || *user == '\0') return ZINQ_INVALID_ARG;
    if (op != QZDUSERS_REMOVE && (credential == nullptr || *credential == '\0'))
        return ZINQ_INVALID_ARG;
    if (op == QZDUSERS_ADD) return addUser(users, store, logFlags, user, credential, message, size);

    const int at = findUser(users, user);
    if (at < 0) {
        setMessage(message, size, "user '%s' not found in record", user);
        return ZINQ_NOT_FOUND;
    }
    if (op == QZDUSERS_CHANGE)
        return changeUser(users, store, logFlags, at, credential, message, size);
    return removeUser(users, store, logFlags, at, message, size);
}

extern "C" zinq_status _qzdUsers_WriteRecord(qzdUsersRec *users, _zinqDr store,
                                             zinq_i64 logFlags, char *message,
                                             size_t size) noexcept
{
    if (store == nullptr) return ZINQ_OK;
    zinqMsg record = nullptr;
    zinq_status s = buildRecord(users, logFlags, &record);
    const void *bytes = nullptr;
    zinq_u32 length = 0;
    if (s == ZINQ_OK) s = zinqMsg_GetAsBytes(record, &bytes);
    if (s == ZINQ_OK) s = zinqMsg_GetByteSize(record, &length);
    if (s == ZINQ_OK) {
        zinq::MutexLock storeLock(gQzd.storeMutex);
        if (users->recordId != 0) {
            s = _zinqDr_Update(store, users->recordId, bytes, length);
            // The versions replaced hold credentials (in the clear, from an older daemon): none
            // of their bytes may stay in the file. The new one is written whatever happens here.
            if (s == ZINQ_OK) {
                if (zinq_status w = _zinqDr_WipeOldVersions(store, users->recordId); w != ZINQ_OK)
                    _zinq_derror("Could not wipe the older versions of the general record: %s.",
                                 zinqStatus_GetText(w));
            }
        } else {
            zinq_u64 id = 0;
            s = _zinqDr_Append(store, &id, bytes, length, QZD_GENERAL_RECORD_TYPE);
            if (s == ZINQ_OK) users->recordId = id;
        }
    }
    if (record != nullptr) zinqMsg_Destroy(record);
    if (s != ZINQ_OK) {
        setMessage(message, size, "Could not record new router info: %s.",
                   zinqStatus_GetText(s));
        _zinq_derror("Could not record new router info: %s.", zinqStatus_GetText(s));
    }
    return s;
}

extern "C" zinq_status _qzdUsers_ReadRecord(qzdUsersRec *users, zinq_u64 id, zinqMsg record,
                                            zinq_i64 *logFlags, zinq_bool *clear) noexcept
{
    if (users == nullptr || record == nullptr || logFlags == nullptr) return ZINQ_INVALID_ARG;
    _qzdUsers_Clear(users);
    users->recordId = id;
    bool anyClear = false;
    if (clear != nullptr) *clear = ZINQ_FALSE;

    zinq_u32 count = 0;
    zinq_status s = zinqMsg_GetU32Ex(record, kUserCount, &count, 0);
    if (s == ZINQ_OK) {
        for (zinq_u32 i = 1; i <= count && s == ZINQ_OK; i++)
            s = readUser(users, record, i, &anyClear);
    } else if (s == ZINQ_NOT_FOUND) {
        // The older form: one user.
        s = readUser(users, record, 1, &anyClear);
    } else {
        s = ZINQ_INVALID_FILE;
    }
    if (clear != nullptr && anyClear) *clear = ZINQ_TRUE;
    if (s != ZINQ_OK) return s;

    zinq_u32 flags = 0;
    if (zinqMsg_GetU32Ex(record, kLog, &flags, 0) == ZINQ_OK) {
        *logFlags = flags;
        _zinq_derror("Logging: [Connections - %s], [Subject Interest - %s], [Subject Data - %s].",
                     onOff(flags, kLogConnections), onOff(flags, kLogSubjectInterest),
                     onOff(flags, kLogSubjectData));
    }
    return ZINQ_OK;
}

extern "C" zinq_status _qzdUsers_Load(qzdUsersRec *users, _zinqDr store, zinq_u64 id,
                                      zinq_u32 size, zinq_i64 *logFlags) noexcept
{
    // Eight bytes at least: the size word and the magic of a message.
    if (size < 8) return ZINQ_INVALID_MSG;
    auto *bytes = static_cast<zinq_u8 *>(malloc(size));
    if (bytes == nullptr) return ZINQ_NO_MEMORY;
    zinq_status s = _zinqDr_Get(store, id, bytes, size);
    // The message's own size word must not reach beyond the record.
    if (s == ZINQ_OK && _zinq_get_u32(bytes) > size) s = ZINQ_INVALID_MSG;
    zinqMsg record = nullptr;
    if (s == ZINQ_OK) s = zinqMsg_CreateFromBytes(&record, bytes);
    free(bytes);
    zinq_bool clear = ZINQ_FALSE;
    if (s == ZINQ_OK) s = _qzdUsers_ReadRecord(users, id, record, logFlags, &clear);
    if (record != nullptr) zinqMsg_Destroy(record);
    // Credentials found in the clear go back to the store as hashes at once.
    if (s == ZINQ_OK && clear) s = _qzdUsers_WriteRecord(users, store, *logFlags, nullptr, 0);
    return s;
}

extern "C" zinq_status _qzdUsers_Find(qzdUsersRec *users, _zinqMutex guard,
                                      const char *credential, const char **user) noexcept
{
    if (users == nullptr || user == nullptr || credential == nullptr || *credential == '\0')
        return ZINQ_NOT_PERMITTED;

    // Hashing takes a while for each user; the daemon mutex is not held meanwhile.
    char hashes[QZD_MAX_USERS][CRYPT_OUTPUT_SIZE];
    zinq_u32 count = 0;
    {
        zinq::MutexLock lock(guard);
        count = users->count;
        for (zinq_u32 i = 0; i < count; i++) {
            // A text too long to be a hash is kept empty, which never matches.
            if (strlen(users->credentials[i]) < CRYPT_OUTPUT_SIZE)
                strcpy(hashes[i], users->credentials[i]);
            else
                hashes[i][0] = '\0';
        }
    }
    const char *found = nullptr;
    for (zinq_u32 i = 0; i < count && found == nullptr; i++)
        if (hashes[i][0] != '\0' && _qzdCredential_Matches(credential, hashes[i])) found = hashes[i];
    if (found == nullptr) return ZINQ_NOT_PERMITTED;

    // Salted hashes are unique: the entry that still holds this hash is that user's.
    zinq::MutexLock lock(guard);
    for (zinq_u32 i = 0; i < users->count; i++) {
        if (strcmp(users->credentials[i], found) == 0) {
            *user = users->names[i];
            return ZINQ_OK;
        }
    }
    return ZINQ_NOT_PERMITTED;
}

extern "C" void _qzdUsers_Clear(qzdUsersRec *users) noexcept
{
    for (zinq_u32 i = 0; i < QZD_MAX_USERS; i++) {
        free(users->names[i]);
        free(users->credentials[i]);
        users->names[i] = users->credentials[i] = nullptr;
    }
    users->count = 0;
    users->recordId = 0;
}
