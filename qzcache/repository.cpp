// The repository: a record file holding the parameters (type 2), the administrator (type 3)
// and one item per subject record (type 1: header and message), beside the certificate
// holder's records. Every call runs under gQzcache.lock, except the open and the scan at start,
// which run before any other thread of the program exists.
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/subject/subject.h"
#include "qzcache/qzcache.h"

namespace {

// Grows the item buffer to exactly `size` bytes when it is smaller. False without memory.
bool itemRoom(zinq_u32 size)
{
    // A buffer that is large enough is kept, so it grows to the largest record met and does not
    // shrink.
    if (gQzcache.item != nullptr && gQzcache.itemSize >= size) return true;
    // The old contents are not carried over, so callers ask for room first and fill the buffer
    // afterwards. Pointers into the old buffer are dead after a growth. When malloc fails, the old
    // buffer and itemSize still belong together.
    auto *bigger = static_cast<zinq_u8 *>(malloc(size));
    if (bigger == nullptr) return false;
    free(gQzcache.item);
    gQzcache.item = bigger;
    gQzcache.itemSize = size;
    return true;
}

// Marks a flush as due for syncRepository. With an interval of 0 the repository is opened with
// ZINQDR_SYNC, so nothing is left to flush. Callers come here whether or not their write
// succeeded.
void noteWrite()
{
    if (gQzcache.syncInterval > 0) gQzcache.needsSync = ZINQ_TRUE;
}

// ---- the scan ----

struct ScanState {
    int exitCode = 0;
};

// The record readers return nullptr for a record read or skipped and this non-null pointer for a
// failure; the code itself travels in the state to _qzcache_ScanRepository.
void *failScan(ScanState *state, int code)
{
    state->exitCode = code;
    return state;
}

void *readUser(_zinqDr dr, zinq_u64 id, zinq_u32 size, ScanState *state)
{
    zinq_status s = itemRoom(size) ? _zinqDr_Get(dr, id, gQzcache.item, gQzcache.itemSize)
                                   : ZINQ_NO_MEMORY;
    zinqMsg m = nullptr;
    // Parsing is bounded by the record's size, not by itemSize: the buffer may be larger and still
    // hold bytes of an earlier record behind this one.
    if (s == ZINQ_OK) s = _qzcacheItem_Message(gQzcache.item, size, &m);
    const char *user = nullptr, *pass = nullptr;
    if (s == ZINQ_OK) s = zinqMsg_GetStringEx(m, "user", &user, 0);
    if (s == ZINQ_OK) s = zinqMsg_GetStringEx(m, "userpass", &pass, 0);
    // A string field may hold no string at all: such a record is as corrupt as a long one.
    if (s == ZINQ_OK && (user == nullptr || pass == nullptr ||
                         strlen(user) >= sizeof gQzcache.adminName ||
                         strlen(pass) >= sizeof gQzcache.adminCredential))
        s = ZINQ_INVALID_FILE;
    if (s == ZINQ_OK) {
        // The lengths were checked above, so neither text is cut: a name has at most 127
        // characters. Both are copied before m is destroyed and not used through m's pointers
        // afterwards.
        _zinq_snprintf(gQzcache.adminName, sizeof gQzcache.adminName, "%s", user);
        _zinq_snprintf(gQzcache.adminCredential, sizeof gQzcache.adminCredential, "%s", pass);
        gQzcache.userRecordId = id;
    }
    if (m != nullptr) zinqMsg_Destroy(m);
    if (s == ZINQ_OK) return nullptr;
    _zinq_derror("Failed to get user information from disk repository (%s)",
                 zinqStatus_GetText(s));
    return failScan(state, QZCACHE_EXIT_RECORDS);
}

void *readParams(_zinqDr dr, zinq_u64 id, zinq_u32 size, ScanState *state)
{
    if (size != QZCACHE_PARAMS_SIZE) return nullptr; // another size: not ours to read
    zinq_u8 bytes[QZCACHE_PARAMS_SIZE];
    zinq_status s = _zinqDr_Get(dr, id, bytes, sizeof bytes);
    if (s == ZINQ_OK) s = _qzcacheParams_Decode(bytes, size, &gQzcache.params);
    if (s == ZINQ_OK) {
        gQzcache.paramsRecordId = id;
        return nullptr;
    }
    _zinq_derror("Failed to read parameter information from disk repository (%s)",
                 zinqStatus_GetText(s));
    return failScan(state, QZCACHE_EXIT_RECORDS);
}

void *readItem(_zinqDr dr, zinq_u64 id, zinq_u32 size, ScanState *state)
{
    // Any item record counts here, learned ones too, and the flag is set before the record is
    // read.
    gQzcache.subjectsConfigured = ZINQ_TRUE;
    zinq_status s = itemRoom(size) ? _zinqDr_Get(dr, id, gQzcache.item, gQzcache.itemSize)
                                   : ZINQ_NO_MEMORY;
    qzcacheItemHeader h;
    if (s == ZINQ_OK) s = _qzcacheItem_DecodeHeader(gQzcache.item, size, &h);
    if (s != ZINQ_OK) {
        _zinq_derror("Failed to read subjects from disk repository (%s)", zinqStatus_GetText(s));
        return failScan(state, QZCACHE_EXIT_RECORDS);
    }
    // Zeroed memory is the starting state the rest relies on: no listeners, no owner, no counts,
    // no message, nothing yet counted in storedBytes.
    auto *r = static_cast<qzcacheSubject *>(calloc(1, sizeof(qzcacheSubject)));
    if (r == nullptr) {
        _zinq_derror("Unable to allocate memory for a subscription.");
        return failScan(state, QZCACHE_EXIT_RECORDS);
    }
    r->recordId = id;
    r->recordLength = size;
    memcpy(r->subject, h.subject, sizeof h.subject);
    // Any non-zero word becomes 1, so the rest of the program meets just 0 and 1 in mode and
    // configured.
    r->mode = h.mode != 0 ? 1 : 0;
    r->configured = h.configured != 0 ? 1 : 0;
    // In memory-only mode a stored value is not taken over: the record starts with an empty
    // message whose size counts as no value. Otherwise just the length is kept, and getTheSubject
    // reads the message from the repository when it is asked for.
    if (gQzcache.memoryOnly) {
        if (zinqMsg_Create(&r->message) != ZINQ_OK) {
            free(r);
            _zinq_derror("Unable to create empty message for a subscription.");
            return failScan(state, QZCACHE_EXIT_RECORDS);
        }
        r->messageSize = QZCACHE_EMPTY_MESSAGE;
    } else {
        r->messageSize = h.length;
    }
    // Once entered, the record belongs to the table; when it is refused, it and its message are
    // still this function's to release.
    if (!_qzcache_InsertRecord(r)) {
        _zinq_derror("Unable to create internal subject (%s) from disk storage", h.subject);
        if (r->message != nullptr) zinqMsg_Destroy(r->message);
        free(r);
        return failScan(state, QZCACHE_EXIT_RECORDS);
    }
    return nullptr;
}

void *readRepositoryRecord(_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32 type, void *closure)
{
    auto *state = static_cast<ScanState *>(closure);
    switch (type) {
    case QZCACHE_RECORD_USER: return readUser(dr, id, size, state);
    case QZCACHE_RECORD_PARAMS: return readParams(dr, id, size, state);
    case QZCACHE_RECORD_ITEM: return readItem(dr, id, size, state);
    default: return nullptr; // the certificate holder's
    }
}

// Writes the item record of a record whose header and message bytes are in the item buffer.
zinq_status writeItem(qzcacheSubject *r, zinq_u32 total)
{
    zinq_status s;
    if (r->recordId != 0) {
        s = _zinqDr_Update(gQzcache.store, r->recordId, gQzcache.item, total);
        if (s == ZINQ_OK) {
            r->updates++;
            gQzcache.totalStores++;
        }
    } else {
        zinq_u64 id = 0;
        s = _zinqDr_Append(gQzcache.store, &id, gQzcache.item, total, QZCACHE_RECORD_ITEM);
        // After a failed append the id stays 0, so the next write appends again.
        if (s == ZINQ_OK) r->recordId = id;
    }
    noteWrite();
    if (s != ZINQ_OK) {
        _zinq_derror("Failed to update entry for %s (%s).", r->subject, zinqStatus_GetText(s));
        return s;
    }
    // Changed after a successful write alone, because getTheSubject compares it with the size the
    // repository reports and refuses a record where they differ.
    r->recordLength = total;
    if (r->configured) gQzcache.subjectsConfigured = ZINQ_TRUE;
    return ZINQ_OK;
}

// Writes the first 267 bytes of the item buffer. itemRoom must have been called before, since a
// growth would drop the header again.
void fillHeader(const qzcacheSubject *r, zinq_u32 length)
{
    qzcacheItemHeader h = {};
    h.length = length;
    h.configured = r->configured;
    h.mode = r->mode;
    memcpy(h.subject, r->subject, QZCACHE_ITEM_SUBJECT);
    h.subject[QZCACHE_ITEM_SUBJECT] = '\0';
    _qzcacheItem_EncodeHeader(&h, gQzcache.item);
}

} // namespace

extern "C" zinq_status _qzcache_OpenRepository(void) noexcept
{
    const zinq_u32 flags = gQzcache.syncInterval == 0 ? ZINQDR_SYNC : 0;
    zinq_status s = _zinqDr_Open(&gQzcache.store, gQzcache.storePath, flags);
    // Creation is tried for a missing repository alone; any other failure goes back to the caller
    // with no attempt to create one.
    if (s == ZINQ_FILE_NOT_FOUND)
        s = _zinqDr_Open(&gQzcache.store, gQzcache.storePath, flags | ZINQDR_CREATE);
    // A null store is what the close, the flush and the delete take as closed.
    if (s != ZINQ_OK) gQzcache.store = nullptr;
    return s;
}

extern "C" int _qzcache_ScanRepository(void) noexcept
{
    ScanState state;
    // Room for 32768 bytes is taken up front, so records up to that size need no further
    // allocation.
    if (!itemRoom(QZCACHE_ITEM_BUFFER)) return QZCACHE_EXIT_OPEN;
    zinq_status s = _zinqDr_Scan(gQzcache.store, readRepositoryRecord, &state);
    // A reader's own exit code goes before the scan's status; a scan that fails without one gives
    // QZCACHE_EXIT_START.
    if (s != ZINQ_OK && state.exitCode == 0) return QZCACHE_EXIT_START;
    return state.exitCode;
}

extern "C" zinq_status _qzcache_CloseRepository(void) noexcept
{
    if (gQzcache.store == nullptr) return ZINQ_OK;
    zinq_status s = _zinqDr_Close(gQzcache.store);
    // Cleared even when the close fails, so the handle is not used again and a second call returns
    // ZINQ_OK.
    gQzcache.store = nullptr;
    return s;
}

// Stores a new value for a record. In memory-only mode the record takes the message over, even if
// the write after it fails, so the caller must not destroy it. Otherwise its bytes are copied into
// the repository and the message stays the caller's.
extern "C" zinq_status updateSubject(qzcacheSubject *r, zinqMsg message, zinq_bool write) noexcept
{
    zinq_u32 size = 0;
    zinqMsg_GetByteSize(message, &size);
    // Set before _qzcache_Account, which counts from it: a 100-byte message counts as 367 bytes
    // with its header.
    r->messageSize = size;
    _qzcache_Account(r);
    if (gQzcache.memoryOnly) {
        // A caller may pass the record's own message again, for instance after changing it in
        // place; destroying it then would leave the record with a dead pointer. Replacing an
        // earlier message counts as an update here, the first message does not.
        if (r->message != message) {
            if (r->message != nullptr) {
                zinqMsg_Destroy(r->message);
                r->updates++;
                gQzcache.totalStores++;
            }
            r->message = message;
        }
        if (!write) return ZINQ_OK;
        if (!itemRoom(QZCACHE_ITEM_HEADER)) return ZINQ_NO_MEMORY;
        // The record is written as a bare header with length 0, so subject, mode and the
        // configured flag outlast a restart while the value stays in memory.
        fillHeader(r, 0);
        return writeItem(r, QZCACHE_ITEM_HEADER);
    }
    const void *bytes = nullptr;
    zinq_status s = zinqMsg_GetAsBytes(message, &bytes);
    if (s != ZINQ_OK) {
        _zinq_derror("Failed to convert message %s to bytes (%s)", r->subject,
                     zinqStatus_GetText(s));
        return s;
    }
    const zinq_u32 total = QZCACHE_ITEM_HEADER + size;
    // Room comes first, then the header, then the message behind it at offset 267; a 100-byte
    // message makes a record of 367 bytes.
    if (!itemRoom(total)) {
        _zinq_derror("Failed to expand the item to %d bytes.", static_cast<int>(total));
        return ZINQ_NO_MEMORY;
    }
    fillHeader(r, size);
    memcpy(gQzcache.item + QZCACHE_ITEM_HEADER, bytes, size);
    return writeItem(r, total);
}

extern "C" int getTheSubject(qzcacheSubject *r, const char *subject, zinqMsg *message,
                             zinq_u32 *size) noexcept
{
    if (gQzcache.memoryOnly) {
        if (r->message == nullptr) return 0;
        // The caller gets a copy it may destroy, while the record keeps its own message.
        if (zinqMsg_CreateCopy(r->message, message) != ZINQ_OK) return 0;
        *size = r->messageSize;
        return 1;
    }
    // An id of 0 means nothing was stored yet or the repository record was deleted, so there is no
    // value to give.
    if (r->recordId == 0) return 0;
    if (!itemRoom(r->recordLength)) {
        _zinq_derror("Failed to  allocate %d bytes to read message %s",
                     static_cast<int>(r->recordLength), subject);
        return 0;
    }
    zinq_u32 stored = 0, type = 0;
    // The stored size is checked before the read. The buffer was sized for recordLength, so a
    // record that had another size might not fit it.
    zinq_status s = _zinqDr_DescribeId(gQzcache.store, r->recordId, &stored, &type);
    if (s == ZINQ_OK && (stored != r->recordLength || type != QZCACHE_RECORD_ITEM)) {
        _zinq_derror("Inconsistency reading %s lengths: (%d, %d), keys: (%d, %d)", subject,
                     static_cast<int>(r->recordLength), static_cast<int>(stored), 1,
                     static_cast<int>(type));
        return 0;
    }
    if (s == ZINQ_OK) s = _zinqDr_Get(gQzcache.store, r->recordId, gQzcache.item, stored);
    if (s != ZINQ_OK) {
        _zinq_derror("Failed to read %s from disk repository (%s)", subject, zinqStatus_GetText(s));
        return 0;
    }
    // The header is read again: its length word must fit the record.
    qzcacheItemHeader h;
    if (_qzcacheItem_DecodeHeader(gQzcache.item, stored, &h) != ZINQ_OK) {
        _zinq_derror("Inconsistency reading %s lengths: (%d, %d), keys: (%d, %d)", subject,
                     static_cast<int>(r->recordLength), static_cast<int>(stored), 1,
                     static_cast<int>(type));
        return 0;
    }
    // The header's length bounds the message. A bare header, left by a memory-only run, gives a
    // new empty message, and the result is still 1.
    s = _qzcacheItem_Message(gQzcache.item + QZCACHE_ITEM_HEADER, h.length, message);
    if (s != ZINQ_OK) {
        _zinq_derror("Failed to create message %s from stored data (%s)", subject,
                     zinqStatus_GetText(s));
        return 0;
    }
    // The size is asked of the decoded message, because its own size word may be smaller than the
    // length in the header.
    zinqMsg_GetByteSize(*message, size);
    return 1;
}

extern "C" zinq_status updateParams(void) noexcept
{
    zinq_u8 bytes[QZCACHE_PARAMS_SIZE];
    _qzcacheParams_Encode(&gQzcache.params, bytes);
    zinq_status s;
    // An id of 0 means no parameters record was read or written yet. Keeping the id of the
    // appended one makes later calls replace it, so parameter records do not pile up.
    if (gQzcache.paramsRecordId != 0) {
        s = _zinqDr_Update(gQzcache.store, gQzcache.paramsRecordId, bytes, sizeof bytes);
    } else {
        zinq_u64 id = 0;
        s = _zinqDr_Append(gQzcache.store, &id, bytes, sizeof bytes, QZCACHE_RECORD_PARAMS);
        if (s == ZINQ_OK) gQzcache.paramsRecordId = id;
    }
    noteWrite();
    if (s != ZINQ_OK)
        _zinq_derror("Failed to write out parameter information - %s", zinqStatus_GetText(s));
    return s;
}

extern "C" zinq_status updateUser(void) noexcept
{
    if (gQzcache.adminName[0] == '\0') {
        zinq_status s = ZINQ_OK;
        if (gQzcache.userRecordId != 0) s = _zinqDr_Delete(gQzcache.store, gQzcache.userRecordId);
        // The id is forgotten after a successful delete alone, so a later call with an empty name
        // tries again.
        if (s == ZINQ_OK) gQzcache.userRecordId = 0;
        noteWrite();
        return s;
    }
    zinqMsg m = nullptr;
    zinq_status s = zinqMsg_Create(&m);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "user", gQzcache.adminName, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "userpass", gQzcache.adminCredential, 0);
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    if (s == ZINQ_OK) s = zinqMsg_GetAsBytes(m, &bytes);
    if (s == ZINQ_OK) s = zinqMsg_GetByteSize(m, &size);
    // Each step runs only while the status is ZINQ_OK, so a message that could not be built
    // completely does not reach the repository and the earlier record stays.
    if (s == ZINQ_OK && gQzcache.userRecordId != 0) {
        s = _zinqDr_Update(gQzcache.store, gQzcache.userRecordId, bytes, size);
    } else if (s == ZINQ_OK) {
        zinq_u64 id = 0;
        s = _zinqDr_Append(gQzcache.store, &id, bytes, size, QZCACHE_RECORD_USER);
        if (s == ZINQ_OK) gQzcache.userRecordId = id;
    }
    // m must live until the write is done, because bytes was obtained from it and is not released
    // separately.
    if (m != nullptr) zinqMsg_Destroy(m);
    noteWrite();
    return s;
}

extern "C" void syncRepository(void) noexcept
{
    // With nothing pending this costs no disk access, so it can be called at any time.
    if (!gQzcache.needsSync || gQzcache.store == nullptr) return;
    zinq_status s = _zinqDr_Synchronize(gQzcache.store);
    if (s == ZINQ_OK) {
        // The flag is cleared after a successful flush alone; a failed one ends the process
        // through closeExit, which must be set by then.
        gQzcache.needsSync = ZINQ_FALSE;
        return;
    }
    _zinq_derror("Failed to sync disk repository %s (%s). Exiting", gQzcache.storePath,
                 zinqStatus_GetText(s));
    gQzcache.closeExit(QZCACHE_EXIT_USAGE);
}

extern "C" void _qzcache_DeleteRecord(qzcacheSubject *r) noexcept
{
    if (r->recordId == 0 || gQzcache.store == nullptr) return;
    if (zinq_status s = _zinqDr_Delete(gQzcache.store, r->recordId); s != ZINQ_OK)
        _zinq_derror("Error updating store: %s.", zinqStatus_GetText(s));
    noteWrite();
    // The id is dropped whatever the delete returned, so a later write of this record appends a
    // new one. The record itself stays in the table and in memory.
    r->recordId = 0;
}
