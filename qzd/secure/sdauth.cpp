// Authorisation: who a client is, which network/service pairs it may use, and which subjects
// it may publish on and subscribe to; the pairs (record 2003) and subject lists (record 2004).
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/subject/subject.h"
#include "qzd/secure/seam.h"
#include "qzd/secure/sd.h"

namespace {

using qzdsecure::kRecordSize;

constexpr int kSubjectLimit = 255;
// Callers pass one of these two numbers as the type. listOf turns it into a list and answers null
// for any other number, which sdSubject_Add and sdSubject_Remove refuse.
constexpr int kPublishable = 1;
constexpr int kSubscribable = 2;

// A new pair key: network, NUL, service, NUL; *length counts up to the service's end.
char *buildKey(const char *network, const char *service, zinq_u32 *length)
{
    // A null name counts as the empty one, so null and "" build the same key and find the same
    // pair.
    if (network == nullptr) network = "";
    if (service == nullptr) service = "";
    const size_t n = strlen(network), s = strlen(service);
    // Two bytes more than the names, for the two NULs. For "a" and "bc" that is 5 bytes (a, NUL,
    // b, c, NUL) and a length of 4, which leaves out the last NUL. The inner NUL is part of the
    // key, so "ab" with "c" and "a" with "bc" stay different pairs although their letters run
    // together alike.
    auto *key = static_cast<char *>(malloc(n + s + 2));
    if (key == nullptr) return nullptr;
    memcpy(key, network, n + 1);
    memcpy(key + n + 1, service, s + 1);
    *length = static_cast<zinq_u32>(n + 1 + s);
    return key;
}

// Security lock held. The table takes the key (an equal key is replaced).
zinq_status insertPair(char *key, zinq_u32 length)
{
    // One allocation serves as both key and value, so the value found for an equal key is the very
    // block to free. The old entry leaves the table before its memory is freed; otherwise the
    // table could compare against freed bytes.
    char *old = static_cast<char *>(_zinqHash_Get(gSd->pairs, key, length, 0));
    if (old != nullptr) {
        _zinqHash_Set(gSd->pairs, old, length, 0, ZINQ_FALSE, nullptr);
        free(old);
    }
    // If this fails, the key still belongs to the caller, and the two functions that add pairs
    // free it on that path.
    if (!_zinqHash_Set(gSd->pairs, key, length, 0, ZINQ_FALSE, key)) return ZINQ_INVALID_ARG;
    return ZINQ_OK;
}

// Security lock held.
zinq_status deletePair(const char *key, zinq_u32 length)
{
    // The key passed in may be a separate but equal block, as in a removal, or the stored block
    // itself, as when an addition is undone. In the second case it is freed below, and the caller
    // must not use or free it afterwards.
    char *old = static_cast<char *>(_zinqHash_Get(gSd->pairs, key, length, 0));
    if (old == nullptr) return ZINQ_INVALID_ARG;
    _zinqHash_Set(gSd->pairs, old, length, 0, ZINQ_FALSE, nullptr);
    free(old);
    return ZINQ_OK;
}

// "network/service" cut at its first "/" into a new key; NULL without "/" or memory.
char *keyFromString(const char *text, zinq_u32 *length)
{
    // The first slash is the cut, so later ones stay in the service: "a/b/c" gives network "a" and
    // service "b/c", and "/x" gives an empty network.
    const char *slash = text != nullptr ? strchr(text, '/') : nullptr;
    if (slash == nullptr) return nullptr;
    char *network = strndup(text, static_cast<size_t>(slash - text));
    if (network == nullptr) return nullptr;
    char *key = buildKey(network, slash + 1, length);
    free(network);
    return key;
}

// The result points into gSd, so a change made through it changes the shared list. Callers hold
// the security lock while they use it.
_sdSubjectList *listOf(int type)
{
    if (type == kPublishable) return &gSd->publishable;
    if (type == kSubscribable) return &gSd->subscribable;
    return nullptr;
}

// Looks for an equal subject, not for one that covers it, which is the work of covered. The index
// is good only while the security lock is held, since a removal shifts later entries down.
int findSubject(const _sdSubjectList *list, const zinq_u8 *subject)
{
    for (zinq_u32 i = 0; i < list->count; i++)
        if (_zinqSubject_Compare(list->entries[i].subject, subject) == 0) return static_cast<int>(i);
    return -1;
}

// Whether some entry covers every subject the tested one matches. Security lock held.
bool covered(const _sdSubjectList *list, const char *text)
{
    zinq_u8 subject[256];
    // A null or unparsable subject is covered by nothing: the caller gets a refusal and not an
    // error.
    if (text == nullptr || _zinqSubject_InitFromString(subject, sizeof subject, text) <= 0)
        return false;
    // The order of the arguments matters, as the tested subject has to lie within the entry. An
    // entry narrower than the tested subject does not cover it, and entries are tried one at a
    // time, so two that cover it only together do not count either.
    for (zinq_u32 i = 0; i < list->count; i++)
        if (_zinqSubject_IsContainedBy(subject, list->entries[i].subject) &&
            list->entries[i].text != nullptr)
            return true;
    // An empty list ends here too, so nothing may be published or subscribed to until a subject
    // has been added.
    return false;
}

// One string field instance; ZINQ_CORRUPT_MSG for one that is no proper text, ZINQ_NOT_FOUND
// past the last.
zinq_status stringInstance(zinqMsg message, const char *name, zinq_u32 instance,
                           const char **text)
{
    zinqMsgField field{};
    // Any failure to fetch the field counts as being past the last instance. That is what ends the
    // reading loops, which count instances from 1.
    if (zinqMsg_GetFieldInstance(message, name, &field, instance) != ZINQ_OK)
        return ZINQ_NOT_FOUND;
    // The size includes the closing NUL. Insisting that the last byte is NUL lets callers run
    // strchr, strlen and strdup on the text without leaving the field.
    if (field.type != ZINQMSG_STRING || field.data.str == nullptr || field.size == 0 ||
        field.data.str[field.size - 1] != '\0')
        return ZINQ_CORRUPT_MSG;
    *text = field.data.str;
    return ZINQ_OK;
}

} // namespace

// ---- questions ----

extern "C" zinq_bool sd_UserIsAuthorized(const char *user, const char *password,
                                         X509 *peer) noexcept
{
    bool ok = false;
    {
        zinq::MutexLock lock(gSd->lock);
        _sdUserRec *found = nullptr;
        // Either proof is enough. The certificate is tried when the name and password are absent
        // or do not match, and it passes if it belongs to some user, not necessarily the one
        // named. That check takes the security lock again while it is held here, so the lock has
        // to allow nesting in one thread.
        if (user != nullptr && password != nullptr && _sdUser_Get(&found, user) == ZINQ_OK &&
            _sdUser_HasPassword(found, password))
            ok = true;
        else if (peer != nullptr)
            ok = _sdUser_CertificateIsUsedBySomeUser(peer) != ZINQ_FALSE;
    }
    // With a null buffer OpenSSL allocates the text itself, so it has to go back through
    // OPENSSL_free and not free. This and the logging happen after the lock is released.
    char *subject = peer != nullptr ? X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0)
                                    : nullptr;
    _qzdConfig_Log("User [%s] Cert [%s] authentication=%s",
                   zinq::LogText(user != nullptr ? user : "NULL").c_str(),
                   zinq::LogText(subject != nullptr && subject[0] != '\0' ? subject : "NULL").c_str(),
                   ok ? "succeeded" : "failed");
    OPENSSL_free(subject);
    return ok ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool sdNetworkService_isAuthorized(const char *network,
                                                   const char *service) noexcept
{
    zinq_u32 length = 0;
    char *key = buildKey(network, service, &length);
    // Without memory for the key the question cannot be answered, and the pair is refused.
    if (key == nullptr) return ZINQ_FALSE;
    bool found;
    {
        zinq::MutexLock lock(gSd->lock);
        found = _zinqHash_Get(gSd->pairs, key, length, 0) != nullptr;
    }
    free(key);
    return found ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool sdSubject_IsPublishable(const char *subject) noexcept
{
    // Held for the whole scan, because an addition may move the entries with realloc and a removal
    // shifts them.
    zinq::MutexLock lock(gSd->lock);
    return covered(&gSd->publishable, subject) ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool sdSubject_IsSubscribable(const char *subject) noexcept
{
    zinq::MutexLock lock(gSd->lock);
    return covered(&gSd->subscribable, subject) ? ZINQ_TRUE : ZINQ_FALSE;
}

// ---- pairs ----

extern "C" zinq_status sdNetworkService_AddWithSpec(const char *network, const char *service,
                                                    zinq_bool store, char *error,
                                                    size_t size) noexcept
{
    zinq_u32 length = 0;
    char *key = buildKey(network, service, &length);
    if (key == nullptr) {
        _sd_SetError(error, size, "Error: no memory while adding network and service");
        return ZINQ_NO_MEMORY;
    }
    zinq::MutexLock lock(gSd->lock);
    // From here on the table owns the key, unless the insertion fails.
    if (insertPair(key, length) != ZINQ_OK) {
        free(key);
        _sd_SetError(error, size, "Cannot add network and service");
        return ZINQ_INVALID_ARG;
    }
    if (store && _sdStore_UpdateNetworksServicesRecord() != ZINQ_OK) {
        // The table holds this same pointer, so deletePair frees it and no free follows. The pair
        // must not stay usable in memory when the caller is told that it was not stored.
        deletePair(key, length);
        return ZINQ_IO_FAILED;
    }
    _qzdConfig_Log("Authorized network service pair [%s:%s].",
                   zinq::LogText(network != nullptr ? network : "").c_str(),
                   zinq::LogText(service != nullptr ? service : "").c_str());
    return ZINQ_OK;
}

extern "C" zinq_status sdNetworkService_AddWithString(const char *text, zinq_bool store) noexcept
{
    zinq_u32 length = 0;
    char *key = keyFromString(text, &length);
    if (key == nullptr) {
        _zinq_derror("Failure adding network and service.");
        return ZINQ_NO_MEMORY;
    }
    zinq::MutexLock lock(gSd->lock);
    if (insertPair(key, length) != ZINQ_OK) {
        free(key);
        _zinq_derror("Cannot add network and service");
        return ZINQ_INVALID_ARG;
    }
    if (store) {
        if (zinq_status s = _sdStore_UpdateNetworksServicesRecord(); s != ZINQ_OK) {
            _zinq_derror("Cannot update networks and services list into store file.");
            deletePair(key, length);
            return s;
        }
    }
    return ZINQ_OK;
}

extern "C" zinq_status sdNetworkService_RemoveWithString(const char *text, zinq_bool store,
                                                         char *error, size_t size) noexcept
{
    zinq_u32 length = 0;
    char *key = keyFromString(text, &length);
    if (key == nullptr) {
        _sd_SetError(error, size, "Error: no memory while removing network and service");
        return ZINQ_NO_MEMORY;
    }
    zinq::MutexLock lock(gSd->lock);
    // deletePair frees the table's own block and leaves this one alone. It is kept until the
    // record is written, because it can stand in for the removed block if the write fails.
    if (deletePair(key, length) != ZINQ_OK) {
        free(key);
        _sd_SetError(error, size, "Cannot remove network and service");
        return ZINQ_INVALID_ARG;
    }
    if (store) {
        if (zinq_status s = _sdStore_UpdateNetworksServicesRecord(); s != ZINQ_OK) {
            _sd_SetError(error, size, "Cannot update networks and services list into store file.");
            // The key goes back into the table, which owns it again, so this path returns without
            // freeing it.
            insertPair(key, length);
            return s;
        }
    }
    free(key);
    // The caller's text is const, so a copy is altered for the log: "a/b" is shown as "a:b".
    // keyFromString has already found a slash in this text, so the strchr below cannot return
    // null.
    char *shown = strdup(text);
    if (shown == nullptr) {
        _sd_SetError(error, size,
                     "Error: no memory while logging the removal of the network and service");
        return ZINQ_NO_MEMORY;
    }
    *strchr(shown, '/') = ':';
    _qzdConfig_Log("Unauthorized network service pair [%s].", zinq::LogText(shown).c_str());
    free(shown);
    return ZINQ_OK;
}

extern "C" zinq_status _sdStore_UpdateNetworksServicesRecord(void) noexcept
{
    // Running without a store counts as success, so that callers keep their change in memory and
    // do not undo it.
    if (gQzd.store == nullptr) return ZINQ_OK;
    // The functions that add and remove pairs already hold this lock when they call here, which
    // again needs a lock that one thread can take twice.
    zinq::MutexLock lock(gSd->lock);
    zinqMsg message = nullptr;
    zinq_status s = zinqMsg_CreateEx(&message, kRecordSize);
    __zinqHashIterator it;
    _zinqHash_IteratorInit(gSd->pairs, &it);
    void *item = nullptr;
    // The value is the pair's key: the network is its first string, and the service starts one
    // byte past the network's NUL. The pairs become repeated instances of one field, and the loop
    // stops at the first that cannot be added.
    while (s == ZINQ_OK && _zinqHash_Next(&it, nullptr, &item)) {
        const char *key = static_cast<const char *>(item);
        char text[1024];
        snprintf(text, sizeof text, "%s/%s", key, key + strlen(key) + 1);
        s = zinqMsg_AddStringEx(message, "network_service", text, 0);
    }
    // The record is rebuilt whole from the table. That is why callers change the table first,
    // write second, and undo the change in memory if the write fails.
    if (s == ZINQ_OK) s = _sdStore_Write(&gSd->pairsRecordId, SD_RECORD_NETWORKS_SERVICES, message);
    if (message != nullptr) zinqMsg_Destroy(message);
    return s;
}

extern "C" zinq_status _sdStore_ReadNetworksServicesRecord(zinq_u64 recordId,
                                                           zinqMsg message) noexcept
{
    // Kept before any field is looked at, so a later update uses this record's id even when the
    // reading stops at a bad field.
    gSd->pairsRecordId = recordId;
    for (zinq_u32 i = 1;; i++) {
        const char *text = nullptr;
        zinq_status s = stringInstance(message, "network_service", i, &text);
        if (s == ZINQ_NOT_FOUND) return ZINQ_OK;
        if (s != ZINQ_OK) return s;
        // ZINQ_FALSE keeps the load from rewriting the record while the table holds just part of
        // it. Pairs read before a failing one stay in the table.
        if ((s = sdNetworkService_AddWithString(text, ZINQ_FALSE)) != ZINQ_OK) return s;
    }
}

// ---- subjects ----

extern "C" zinq_status sdSubject_Add(int type, const char *subject, zinq_bool store, char *error,
                                     size_t size) noexcept
{
    zinq::MutexLock lock(gSd->lock);
    _sdSubjectList *list = listOf(type);
    if (list == nullptr || subject == nullptr) return ZINQ_NO_MEMORY;
    _sdSubjectEntry entry{};
    if (_zinqSubject_InitFromString(entry.subject, kSubjectLimit, subject) <= 0)
        return ZINQ_INVALID_SUBJECT;
    // A subject already in the list is not added again and the record is not rewritten, but the
    // call still logs and succeeds.
    if (findSubject(list, entry.subject) < 0) {
        entry.text = strdup(subject);
        if (entry.text == nullptr) return ZINQ_NO_MEMORY;
        if (list->count == list->capacity) {
            // Room grows 0, 8, 16, 32 and so on. The result of realloc goes into a separate
            // pointer first, so the old list stays whole if there is no memory.
            const zinq_u32 capacity = list->capacity == 0 ? 8 : list->capacity * 2;
            auto *grown = static_cast<_sdSubjectEntry *>(
                realloc(list->entries, capacity * sizeof(_sdSubjectEntry)));
            if (grown == nullptr) {
                free(entry.text);
                _sd_SetError(error, size, "Cannot add subject to list.");
                return ZINQ_INVALID_ARG;
            }
            list->entries = grown;
            list->capacity = capacity;
        }
        // The entry is copied with its text pointer, so the list now owns the text. The entry must
        // be in place before the update below, which writes what the lists hold.
        list->entries[list->count++] = entry;
        if (store) {
            if (zinq_status s = _sdStore_UpdateSubjectsRecord(); s != ZINQ_OK) {
                _sd_SetError(error, size, "Cannot update subject list into store file.");
                // The lock has been held since the entry was appended, so it is still the last one
                // and lowering the count takes out exactly that entry.
                free(list->entries[--list->count].text);
                return s;
            }
        }
    }
    _qzdConfig_Log(type == kPublishable ? "Authorized publishable subject [%s]."
                                        : "Authorized subscribable subject [%s].",
                   zinq::LogText(subject).c_str());
    return ZINQ_OK;
}

extern "C" zinq_status sdSubject_Remove(int type, const char *subject, zinq_bool store,
                                        char *error, size_t size) noexcept
{
    zinq::MutexLock lock(gSd->lock);
    _sdSubjectList *list = listOf(type);
    if (list == nullptr || subject == nullptr) return ZINQ_INVALID_ARG;
    zinq_u8 wire[256];
    if (_zinqSubject_InitFromString(wire, kSubjectLimit, subject) <= 0)
        return ZINQ_INVALID_SUBJECT;
    const int at = findSubject(list, wire);
    if (at < 0) {
        _sd_SetError(error, size, "Subject not in the list");
        return ZINQ_INVALID_ARG;
    }
    // This copy keeps the text alive while the entry is out of the list. With 4 entries and at =
    // 1, the two after it move down and the count becomes 3. If the write fails, the same two move
    // up again; there is room, since the capacity was not reduced.
    _sdSubjectEntry removed = list->entries[at];
    memmove(&list->entries[at], &list->entries[at + 1],
            (list->count - static_cast<zinq_u32>(at) - 1) * sizeof(_sdSubjectEntry));
    list->count--;
    if (store) {
        if (zinq_status s = _sdStore_UpdateSubjectsRecord(); s != ZINQ_OK) {
            _sd_SetError(error, size, "Cannot update subject lists into store file.");
            // Back into its place.
            memmove(&list->entries[at + 1], &list->entries[at],
                    (list->count - static_cast<zinq_u32>(at)) * sizeof(_sdSubjectEntry));
            list->entries[at] = removed;
            list->count++;
            return s;
        }
        _qzdConfig_Log(type == kPublishable ? "Unauthorized publishable subject [%s]."
                                            : "Unauthorized subscribable subject [%s].",
                       zinq::LogText(subject).c_str());
    }
    free(removed.text);
    return ZINQ_OK;
}

extern "C" zinq_status _sdStore_UpdateSubjectsRecord(void) noexcept
{
    if (gQzd.store == nullptr) return ZINQ_OK;
    zinq::MutexLock lock(gSd->lock);
    zinqMsg message = nullptr;
    zinq_status s = zinqMsg_CreateEx(&message, kRecordSize);
    // Both lists share one record, so a change to either writes both. The text is stored as it was
    // given, not in its wire form, and is parsed again on loading.
    for (zinq_u32 i = 0; s == ZINQ_OK && i < gSd->publishable.count; i++)
        s = zinqMsg_AddStringEx(message, "pub_subject", gSd->publishable.entries[i].text, 0);
    for (zinq_u32 i = 0; s == ZINQ_OK && i < gSd->subscribable.count; i++)
        s = zinqMsg_AddStringEx(message, "sub_subject", gSd->subscribable.entries[i].text, 0);
    if (s == ZINQ_OK) s = _sdStore_Write(&gSd->subjectsRecordId, SD_RECORD_SUBJECTS, message);
    if (message != nullptr) zinqMsg_Destroy(message);
    return s;
}

extern "C" zinq_status _sdStore_ReadSubjectsRecord(zinq_u64 recordId, zinqMsg message) noexcept
{
    gSd->subjectsRecordId = recordId;
    constexpr struct {
        const char *field;
        int type;
    } kLists[] = {{"pub_subject", kPublishable}, {"sub_subject", kSubscribable}};
    for (const auto &l : kLists) {
        for (zinq_u32 i = 1;; i++) {
            const char *text = nullptr;
            zinq_status s = stringInstance(message, l.field, i, &text);
            // Running out of one field's instances ends that list and moves on to the next, so a
            // record that has just one of the two fields is accepted.
            if (s == ZINQ_NOT_FOUND) break;
            if (s != ZINQ_OK) return s;
            if ((s = sdSubject_Add(l.type, text, ZINQ_FALSE, nullptr, 0)) != ZINQ_OK) return s;
        }
    }
    return ZINQ_OK;
}

extern "C" void _sdAuth_Clear(void) noexcept
{
    // Lets the clearing run even if gSd was never set up.
    if (gSd == nullptr) return;
    zinq::MutexLock lock(gSd->lock);
    if (gSd->pairs != nullptr) {
        __zinqHashIterator it;
        _zinqHash_IteratorInit(gSd->pairs, &it);
        void *item = nullptr;
        while (_zinqHash_Next(&it, nullptr, &item)) {
            // The item is also the key the table was given, so it has to leave the table before it
            // is freed. The emptied table itself is kept.
            _zinqHash_RemoveCurrent(&it);
            free(item);
        }
    }
    // Resetting to an empty list clears the pointer and both counts, so a second clearing frees
    // nothing twice and a later addition starts again with room for 8.
    for (_sdSubjectList *list : {&gSd->publishable, &gSd->subscribable}) {
        for (zinq_u32 i = 0; i < list->count; i++) free(list->entries[i].text);
        free(list->entries);
        *list = _sdSubjectList{};
    }
}
