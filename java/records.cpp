// The native records that Java objects name in `_jniptr`: the registry that vouches for an
// address before it is used, and the dispatcher records with their dispatch cells.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "java/qzjni.h"
#include "javashared/objectcheck.h"
#include "libqz/base/hash.h"
#include "libqz/runtime/dispatch.h"
#include "libqz/runtime/objid.h"

namespace {

// Guards the registry, every record's `handle` once registered, and the dispatcher records'
// `owner`, `registered` and `destroyed`. A leaf lock: no JNI or library call is made under it.
std::mutex gRecordLock;
_zinqVoidMap *gRecords = nullptr; // live record -> its kind; guarded by gRecordLock

// The dispatcher record whose cell is the calling thread's dispatch key; the destructor lets
// the record go when the thread ends.
pthread_key_t gDispKey;
pthread_once_t gDispOnce = PTHREAD_ONCE_INIT;
std::atomic<bool> gDispKeyMade{false};

// The class of the Java object of each kind of event record: its callbacks call the object's
// invoke, which only that class has.
struct EventObject {
    int kind;
    zinqjava::ObjectKind object;
};
constexpr EventObject kEventObjects[] = {
    {QZJNI_LISTENER, {"listener", "com/quillix/zinq/ZinqEvent"}},
    {QZJNI_TIMER, {"timer", "com/quillix/zinq/ZinqEvent"}},
    {QZJNI_FTMONITOR, {"monitor", "com/quillix/zinq/ZinqFtMonitor"}},
    {QZJNI_FTMEMBER, {"member", "com/quillix/zinq/ZinqFtMember"}},
    {QZJNI_CMLISTENER, {"listener", "com/quillix/zinq/ZinqEvent"}},
};

// The kind of a live record; false when the address is none.
bool liveKind(const void *record, zinq_i32 *kind)
{
    return gRecords != nullptr && _zinqVoidMap_Get(gRecords, record, kind) == ZINQ_OK;
}

// gRecordLock held. A registered cell stays the owner's key; a record destroyed from another
// thread waits for it.
void releaseCell(qzjniDispData *d)
{
    d->registered = false;
    if (d->destroyed) free(d);
}

void dispThreadEnded(void *record)
{
    std::lock_guard<std::mutex> lock(gRecordLock);
    releaseCell(static_cast<qzjniDispData *>(record));
}

void makeDispKey()
{
    gDispKeyMade.store(pthread_key_create(&gDispKey, dispThreadEnded) == 0);
}

// The live dispatcher record of obj's `_jniptr`, taken out of the registry when `take`; null
// when there is none (an exception is then pending only when `_jniptr` could not be read).
qzjniDispData *findDispatcher(JNIEnv *env, jobject obj, bool take)
{
    void *p = nullptr;
    if (qzjni_GetPtr(env, obj, &p) != QZJNI_OK || p == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(gRecordLock);
    zinq_i32 kind = 0;
    if (!liveKind(p, &kind) || kind != QZJNI_RECORD_DISPATCHER) return nullptr;
    if (take) _zinqVoidMap_Remove(gRecords, p);
    return static_cast<qzjniDispData *>(p);
}

} // namespace

bool qzjni_RegisterRecord(JNIEnv *env, void *record, int kind) noexcept
{
    zinq_status s;
    {
        std::lock_guard<std::mutex> lock(gRecordLock);
        if (gRecords == nullptr) gRecords = _zinqVoidMap_Create(64);
        s = gRecords == nullptr ? ZINQ_NO_MEMORY : _zinqVoidMap_Set(gRecords, record, kind);
    }
    if (s == ZINQ_OK) return true;
    qzjni_ThrowMemory(env);
    return false;
}

void qzjni_UnregisterRecord(void *record) noexcept
{
    std::lock_guard<std::mutex> lock(gRecordLock);
    if (gRecords != nullptr) _zinqVoidMap_Remove(gRecords, record);
}

void qzjni_SetRecordHandle(qzjniEventData *record, zinq_u32 handle) noexcept
{
    std::lock_guard<std::mutex> lock(gRecordLock);
    record->handle = handle;
}

bool qzjni_FindEventRecord(JNIEnv *env, jobject obj, int kind, bool take,
                           qzjniEventData **record, zinq_u32 *handle) noexcept
{
    *record = nullptr;
    *handle = 0;
    void *p = nullptr;
    if (qzjni_GetPtr(env, obj, &p) != QZJNI_OK || p == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(gRecordLock);
        zinq_i32 found = 0;
        auto *data = static_cast<qzjniEventData *>(p);
        if (!liveKind(p, &found) || found != kind || data->handle == 0) return false;
        if (take) _zinqVoidMap_Remove(gRecords, p);
        *record = data;
        *handle = data->handle;
    }
    // The object no longer names a record that is going: a second destroy finds nothing.
    if (take && qzjni_SetPtr(env, obj, nullptr) != QZJNI_OK) env->ExceptionClear();
    return true;
}

qzjniEventData *qzjni_NewEventRecord(JNIEnv *env, jobject obj, int kind) noexcept
{
    for (const EventObject &e : kEventObjects)
        if (e.kind == kind && !zinqjava::requireInstance(env, obj, e.object)) return nullptr;
    qzjniEventData *record = qzjni_AllocEventData(env);
    if (record == nullptr) return nullptr;
    if ((record->jobj = qzjni_CreateGlobalRef(env, obj)) == nullptr) {
        free(record);
        return nullptr;
    }
    if (!qzjni_RegisterRecord(env, record, kind)) {
        qzjni_FreeEventData(env, record);
        return nullptr;
    }
    if (qzjni_SetPtr(env, obj, record) != QZJNI_OK) {
        qzjni_UnregisterRecord(record);
        qzjni_FreeEventData(env, record);
        return nullptr;
    }
    return record;
}

bool qzjni_EventCreated(JNIEnv *env, jobject obj, qzjniEventData *record, zinq_status status,
                        zinq_u32 id) noexcept
{
    if (status == ZINQ_OK) {
        qzjni_SetRecordHandle(record, id);
        return true;
    }
    qzjni_UnregisterRecord(record);
    if (qzjni_SetPtr(env, obj, nullptr) != QZJNI_OK) env->ExceptionClear();
    qzjni_FreeEventData(env, record);
    qzjni_ThrowZinqStatus(env, status);
    return false;
}

// ---- Dispatchers ----

void qzjni_DispTakeThread(qzjniDispData *d) noexcept
{
    pthread_once(&gDispOnce, makeDispKey);
    {
        std::lock_guard<std::mutex> lock(gRecordLock);
        d->owner = pthread_self();
        d->registered = true;
        // Without the key the record is never freed while its cell may still be read.
        if (gDispKeyMade.load()) {
            // The thread's earlier cell stops being its key here.
            if (auto *previous = static_cast<qzjniDispData *>(pthread_getspecific(gDispKey)))
                releaseCell(previous);
            pthread_setspecific(gDispKey, d);
        }
    }
    _zinqDispatchable_SetThreadKey(&d->dispatchableToWakeup);
}

void qzjni_DispSignal(JNIEnv *env, jobject obj) noexcept
{
    void *p = nullptr;
    if (qzjni_GetPtr(env, obj, &p) != QZJNI_OK || p == nullptr) return;
    zinq_u32 id;
    {
        std::lock_guard<std::mutex> lock(gRecordLock);
        zinq_i32 kind = 0;
        if (!liveKind(p, &kind) || kind != QZJNI_RECORD_DISPATCHER) return;
        auto *d = static_cast<qzjniDispData *>(p);
        id = d->dispatchable;
        // Read by the dispatcher's thread without a lock.
        zinq::relaxedStore(d->dispatchableToWakeup, id);
    }
    _zinqDispatchable_Signal(id);
}

void qzjni_DispDestroy(JNIEnv *env, jobject obj) noexcept
{
    qzjniDispData *d = findDispatcher(env, obj, true);
    if (d == nullptr) return;
    if (qzjni_SetPtr(env, obj, nullptr) != QZJNI_OK) env->ExceptionClear();
    if (d->jobj != nullptr) env->DeleteGlobalRef(d->jobj);
    d->jobj = nullptr;
    bool clearKey = false;
    {
        std::lock_guard<std::mutex> lock(gRecordLock);
        if (!d->registered) {
            free(d);
        } else if (pthread_equal(d->owner, pthread_self())) {
            // The dispatcher's own thread: its key goes before the cell.
            if (gDispKeyMade.load()) pthread_setspecific(gDispKey, nullptr);
            clearKey = true;
        } else {
            d->destroyed = true;
        }
    }
    if (clearKey) {
        _zinqDispatchable_SetThreadKey(nullptr);
        free(d);
    }
}
