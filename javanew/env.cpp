// Natives of the environment (Zinq), queues, queue groups, dispatch cells and events.
#include <cstdlib>
#include <mutex>

#include <pthread.h>

#include "com_quillix_zinq_Zinq.h"
#include "com_quillix_zinq_ZinqDispatcher.h"
#include "com_quillix_zinq_ZinqEvent.h"
#include "com_quillix_zinq_ZinqQueue.h"
#include "com_quillix_zinq_ZinqQueueGroup.h"
#include "javanew/native.h"
#include "libqz/runtime/dispatch.h"
#include "libqz/runtime/objid.h"

using namespace zinqnative;

// ---- Zinq ----

jint Java_com_quillix_zinq_Zinq_zinq_1Open(JNIEnv *, jclass)
{
    // The status is the return value and no exception is raised for it, so the Java caller has to
    // look at it. Close works the same way.
    return static_cast<jint>(zinq_Open());
}

jint Java_com_quillix_zinq_Zinq_zinq_1Close(JNIEnv *, jclass)
{
    return static_cast<jint>(zinq_Close());
}

jboolean Java_com_quillix_zinq_Zinq_zinq_1IsOpen(JNIEnv *, jclass)
{
    // No flag of its own is kept: the environment counts as open as long as the id of the default
    // queue verifies as a queue.
    return _zinqObjectId_Verify(ZINQ_ID_DEFAULT_QUEUE, ZINQ_OBJTYPE_QUEUE) == ZINQ_OK;
}

jboolean Java_com_quillix_zinq_Zinq_zinq_1IsValid(JNIEnv *, jclass, jint id, jint type)
{
    // Every status but ZINQ_OK becomes false, so the caller cannot learn why an id was turned
    // down.
    return _zinqObjectId_Verify(static_cast<zinqId>(id), static_cast<zinq_u32>(type)) == ZINQ_OK;
}

jint Java_com_quillix_zinq_Zinq_zinq_1InitializeNative(JNIEnv *env, jclass)
{
    // Turns the sense round: the initializer's 1 becomes 0 for Java, and any other answer becomes
    // 1.
    return _zinqNative_Initialize(env) == 1 ? 0 : 1;
}

void Java_com_quillix_zinq_Zinq_zinq_1DisableQZDMReadyCheck(JNIEnv *, jclass)
{
    zinq_DisableQZDMReadyCheck();
}

jint Java_com_quillix_zinq_Zinq_zinq_1SetQZParameters(JNIEnv *env, jclass, jobjectArray array,
                                                     jint arrayLength)
{
    // Zero and negative lengths both take this way out, without a look at the array, and hand the
    // library an empty list. Past this point the cast to size_t cannot wrap.
    if (arrayLength < 1) return static_cast<jint>(zinq_SetQZParameters(0, nullptr));
    if (!checkLength(env, array, arrayLength)) return ZINQ_INVALID_ARG;
    const auto count = static_cast<size_t>(arrayLength);
    // Zeroed, so that the cleanup can free every slot whatever the loop reached. With three
    // elements and a null second one, slot 0 holds a copy, slots 1 and 2 are null, and free
    // ignores those.
    auto *strings = static_cast<const char **>(calloc(count, sizeof(char *)));
    if (strings == nullptr) {
        throwOutOfMemory(env, "Cannot allocate memory for IPM parameters.");
        return ZINQ_NO_MEMORY;
    }
    // Each element is copied and its local references go before the next: an array of any
    // length needs no more than the native's own few. A null element or characters the VM
    // cannot give end the call with 3 before the library sees anything.
    zinq_status status = ZINQ_OK;
    for (size_t i = 0; i < count && status == ZINQ_OK; i++) {
        auto element = static_cast<jstring>(env->GetObjectArrayElement(array, static_cast<jsize>(i)));
        if (element == nullptr) {
            status = ZINQ_INVALID_ARG;
            break;
        }
        if (const char *chars = env->GetStringUTFChars(element, nullptr); chars == nullptr) {
            // The VM leaves an exception pending when it cannot give the characters. It is cleared
            // because this failure is reported by status, and because the JNI calls that follow
            // must not run with one pending.
            env->ExceptionClear();
            status = ZINQ_INVALID_ARG;
        } else {
            // The copy lets the VM's characters be released at once. They are in modified UTF-8,
            // where an embedded U+0000 takes two non-zero bytes, so strdup does not cut the string
            // there.
            if ((strings[i] = strdup(chars)) == nullptr) status = ZINQ_NO_MEMORY;
            env->ReleaseStringUTFChars(element, chars);
        }
        env->DeleteLocalRef(element);
    }
    // The library sees the parameters only when every element was copied. Running out of memory
    // here both throws and sets the status; Java sees the exception, not the returned number.
    if (status == ZINQ_OK)
        status = zinq_SetQZParameters(static_cast<zinq_u32>(count), strings);
    else if (status == ZINQ_NO_MEMORY)
        throwOutOfMemory(env, "Cannot allocate memory for IPM parameters.");
    // Reached on success and on failure alike. The copies last only until the library call has
    // returned.
    for (size_t i = 0; i < count; i++) free(const_cast<char *>(strings[i]));
    free(strings);
    return static_cast<jint>(status);
}

jint Java_com_quillix_zinq_Zinq_zinq_1OpenEx(JNIEnv *env, jclass, jbyteArray pathnameBytes,
                                            jint pathnameLength)
{
    if (!checkLength(env, pathnameBytes, pathnameLength)) return ZINQ_INVALID_ARG;
    // The extra zeroed byte ends the path: 5 bytes from Java take 6 here. The cast comes before
    // the addition, so the largest int length does not overflow. A null array leaves the buffer
    // zeroed and the path empty.
    auto *path = static_cast<char *>(calloc(static_cast<size_t>(pathnameLength) + 1, 1));
    // Memory failure is only a status here, unlike in zinq_SetQZParameters, which throws as well.
    if (path == nullptr) return ZINQ_NO_MEMORY;
    if (pathnameBytes != nullptr)
        env->GetByteArrayRegion(pathnameBytes, 0, pathnameLength, reinterpret_cast<jbyte *>(path));
    const zinq_status status = zinq_OpenEx(path);
    free(path);
    return static_cast<jint>(status);
}

jboolean Java_com_quillix_zinq_Zinq_zinq_1IsIPM(JNIEnv *, jclass)
{
    return zinq_IsIPM() ? JNI_TRUE : JNI_FALSE;
}

// ---- Queues ----

jint Java_com_quillix_zinq_ZinqQueue_zinqQueue_1Create(JNIEnv *env, jclass)
{
    zinqQueue q = 0;
    if (zinq_status s = zinqQueue_Create(&q); s != ZINQ_OK) {
        throwStatus(env, s);
        return 0;
    }
    return static_cast<jint>(q);
}

void Java_com_quillix_zinq_ZinqQueue_zinqQueue_1Destroy(JNIEnv *, jclass, jint id)
{
    // No completion is asked for and the status is dropped, so Java is not told when the destroy
    // fails.
    zinqQueue_DestroyEx(static_cast<zinqQueue>(id), nullptr, nullptr);
}

void Java_com_quillix_zinq_ZinqQueue_zinqQueue_1SetName(JNIEnv *env, jclass, jint id,
                                                       jbyteArray nameBytes, jint nameBytesLength)
{
    HeapBytes name;
    if (!name.fetch(env, nameBytes, nameBytesLength, "Cannot allocate memory for queue name."))
        return;
    if (zinq_status s = zinqQueue_SetName(static_cast<zinqQueue>(id), name.text()); s != ZINQ_OK)
        throwStatus(env, s);
}

jbyteArray Java_com_quillix_zinq_ZinqQueue_zinqQueue_1GetName(JNIEnv *env, jclass, jint id)
{
    const char *name = nullptr;
    // An unnamed queue and a failed call both give null, and neither throws.
    if (zinqQueue_GetName(static_cast<zinqQueue>(id), &name) != ZINQ_OK || name == nullptr ||
        *name == '\0')
        return nullptr;
    const auto len = static_cast<jsize>(strlen(name));
    jbyteArray out = env->NewByteArray(len);
    // The VM has an OutOfMemoryError pending in this case, so null is returned without raising
    // another.
    if (out == nullptr) return nullptr;
    env->SetByteArrayRegion(out, 0, len, reinterpret_cast<const jbyte *>(name));
    return out;
}

jint Java_com_quillix_zinq_ZinqQueue_zinqQueue_1GetCount(JNIEnv *env, jclass, jint id)
{
    zinq_u32 count = 0;
    // After a failure the return below still runs, but with an exception pending Java never
    // receives its value.
    if (zinq_status s = zinqQueue_GetCount(static_cast<zinqQueue>(id), &count); s != ZINQ_OK)
        throwStatus(env, s);
    return static_cast<jint>(count);
}

// The result of a timed dispatch for Java: the event object whose callback ran, null when none
// of this layer's did, a new ZinqEvent when the wait ran out.
static jobject dispatchResult(JNIEnv *env, zinq_status status)
{
    // Taken before the status is looked at, so that an event parked during a wait that failed or
    // timed out is not left for this thread's next dispatch.
    jobject parked = takeParkedEvent(env);
    if (status == ZINQ_OK) return parked;
    // The parked object is not the answer on this path, so its local reference is given up here.
    if (parked != nullptr) env->DeleteLocalRef(parked);
    if (status == ZINQ_TIMEOUT) return newTimeoutEvent(env);
    throwStatus(env, status);
    return nullptr;
}

jobject Java_com_quillix_zinq_ZinqQueue_zinqQueue_1TimedDispatch(JNIEnv *env, jclass, jint id,
                                                                jdouble timeout)
{
    // Checked ahead of the wait, so that a refusal leaves the queue undispatched.
    if (!ready(env)) return nullptr;
    return dispatchResult(env, zinqQueue_TimedDispatch(static_cast<zinqQueue>(id), timeout));
}

void Java_com_quillix_zinq_ZinqQueue_zinqQueue_1SetPriority(JNIEnv *env, jclass, jint id,
                                                           jint priority)
{
    if (zinq_status s = zinqQueue_SetPriority(static_cast<zinqQueue>(id), static_cast<zinq_u32>(priority));
        s != ZINQ_OK)
        throwStatus(env, s);
}

jint Java_com_quillix_zinq_ZinqQueue_zinqQueue_1GetPriority(JNIEnv *env, jclass, jint id)
{
    zinq_u32 priority = 0;
    if (zinq_status s = zinqQueue_GetPriority(static_cast<zinqQueue>(id), &priority); s != ZINQ_OK)
        throwStatus(env, s);
    return static_cast<jint>(priority);
}

void Java_com_quillix_zinq_ZinqQueue_zinqQueue_1SetLimitPolicy(JNIEnv *env, jclass, jint id,
                                                              jint limitPolicy, jint maxEvents,
                                                              jint discardAmount)
{
    zinq_status s = zinqQueue_SetLimitPolicy(static_cast<zinqQueue>(id),
                                             static_cast<zinqQueueLimitPolicy>(limitPolicy),
                                             static_cast<zinq_u32>(maxEvents),
                                             static_cast<zinq_u32>(discardAmount));
    if (s != ZINQ_OK) throwStatus(env, s);
}

// The three parts of a queue's limit policy, one native each.
struct LimitPolicy {
    // These defaults are what the getters pass on if the library call fails without filling the
    // fields.
    zinqQueueLimitPolicy policy = ZINQQUEUE_DISCARD_NONE;
    zinq_u32 maxEvents = 0, discardAmount = 0;
};
// Each getter fetches all three values and keeps one. Java's three calls are therefore not one
// snapshot: if another thread changes the limits from 100 and 10 to 50 and 5 in between, Java can
// read 100 with 5.
static LimitPolicy readLimitPolicy(JNIEnv *env, jint id)
{
    LimitPolicy p;
    zinq_status s = zinqQueue_GetLimitPolicy(static_cast<zinqQueue>(id), &p.policy, &p.maxEvents,
                                             &p.discardAmount);
    if (s != ZINQ_OK) throwStatus(env, s);
    return p;
}

jint Java_com_quillix_zinq_ZinqQueue_zinqQueue_1GetLimitPolicy(JNIEnv *env, jclass, jint id)
{
    return static_cast<jint>(readLimitPolicy(env, id).policy);
}

jint Java_com_quillix_zinq_ZinqQueue_zinqQueue_1GetMaxEvents(JNIEnv *env, jclass, jint id)
{
    return static_cast<jint>(readLimitPolicy(env, id).maxEvents);
}

jint Java_com_quillix_zinq_ZinqQueue_zinqQueue_1GetDiscardAmount(JNIEnv *env, jclass, jint id)
{
    return static_cast<jint>(readLimitPolicy(env, id).discardAmount);
}

// ---- Queue groups ----

jint Java_com_quillix_zinq_ZinqQueueGroup_zinqQueueGroup_1Create(JNIEnv *env, jclass)
{
    zinqQueueGroup g = 0;
    if (zinq_status s = zinqQueueGroup_Create(&g); s != ZINQ_OK) {
        throwStatus(env, s);
        return 0;
    }
    return static_cast<jint>(g);
}

// Failure is answered as false and not thrown, unlike the other natives of a group.
jboolean Java_com_quillix_zinq_ZinqQueueGroup_zinqQueueGroup_1Destroy(JNIEnv *, jclass, jint id)
{
    return zinqQueueGroup_Destroy(static_cast<zinqQueueGroup>(id)) == ZINQ_OK;
}

void Java_com_quillix_zinq_ZinqQueueGroup_zinqQueueGroup_1Add(JNIEnv *env, jclass, jint groupId,
                                                             jint queueId)
{
    zinq_status s = zinqQueueGroup_Add(static_cast<zinqQueueGroup>(groupId),
                                       static_cast<zinqQueue>(queueId));
    if (s != ZINQ_OK) throwStatus(env, s);
}

void Java_com_quillix_zinq_ZinqQueueGroup_zinqQueueGroup_1Remove(JNIEnv *env, jclass,
                                                                jint groupId, jint queueId)
{
    zinq_status s = zinqQueueGroup_Remove(static_cast<zinqQueueGroup>(groupId),
                                          static_cast<zinqQueue>(queueId));
    if (s != ZINQ_OK) throwStatus(env, s);
}

jobject Java_com_quillix_zinq_ZinqQueueGroup_zinqQueueGroup_1TimedDispatch(JNIEnv *env, jclass,
                                                                          jint id, jdouble timeout)
{
    if (!ready(env)) return nullptr;
    return dispatchResult(env,
                          zinqQueueGroup_TimedDispatch(static_cast<zinqQueueGroup>(id), timeout));
}

// ---- Dispatch cells ----
//
// A cell is handed to Java as its address, so a stale or forged handle must never be written
// through: every live cell is in `gCells`, and a handle that is not there (or not the calling
// thread's, for a clear) does nothing.

namespace {

// Plain data, because it is made with calloc and given back with free, so no constructor or
// destructor runs. A cell is in the list from the end of SetThreadKey until its own thread clears
// it.
struct DispatchCell {
    zinqDispatchable value; // first: the library reads the cell as a zinqDispatchable
    pthread_t owner;        // the thread whose dispatch key the cell is
    DispatchCell *next;     // guarded by gCellLock
};

// Guards the list and, in Signal, the write to a cell. No other lock may be taken while it is
// held, which is why calls into the library are made outside it.
std::mutex gCellLock; // a leaf lock
DispatchCell *gCells = nullptr;

// The live cell of a handle; gCellLock held. Unlinks it when `unlink`.
DispatchCell *findCell(jlong handle, bool unlink)
{
    // `at` is the link that leads to a cell, not the cell, so the head needs no special case. In
    // A, B, C, finding B leaves `at` on A's `next`, and unlinking writes C there.
    for (DispatchCell **at = &gCells; *at != nullptr; at = &(*at)->next) {
        // The handle is only compared as a number and never followed; the pointers followed are
        // those of the list.
        if (static_cast<jlong>(reinterpret_cast<uintptr_t>(*at)) != handle) continue;
        DispatchCell *c = *at;
        if (unlink) *at = c->next;
        return c;
    }
    return nullptr;
}

} // namespace

jlong Java_com_quillix_zinq_ZinqDispatcher_zinqDispatchable_1SetThreadKey(JNIEnv *env, jclass)
{
    auto *cell = static_cast<DispatchCell *>(calloc(1, sizeof(DispatchCell)));
    if (cell == nullptr) {
        throwOutOfMemory(env, "Cannot allocate memory for dispatchable reference.");
        return 0;
    }
    cell->owner = pthread_self();
    // Done before the cell is linked, so a refusal can free it with no other thread having seen
    // it. This failure gives 0 without an exception, while the failed allocation above throws.
    if (_zinqDispatchable_SetThreadKey(&cell->value) != ZINQ_OK) {
        free(cell);
        return 0;
    }
    // The cell is linked before Java gets its handle, so a Signal with that handle can find it at
    // once.
    std::lock_guard<std::mutex> lock(gCellLock);
    cell->next = gCells;
    gCells = cell;
    return static_cast<jlong>(reinterpret_cast<uintptr_t>(cell));
}

void Java_com_quillix_zinq_ZinqDispatcher_zinqDispatchable_1Signal(JNIEnv *, jclass, jint id,
                                                                  jlong threadKeyHandle)
{
    {
        // The lock is held across the search and the store. ClearThreadKey unlinks under the same
        // lock before it frees, so a cell found here cannot vanish before the write.
        std::lock_guard<std::mutex> lock(gCellLock);
        DispatchCell *cell = findCell(threadKeyHandle, false);
        if (cell == nullptr) return;
        // The owner may read the cell during a dispatch without taking this lock, hence an atomic
        // store. It asks for no ordering of its own.
        zinq::relaxedStore(cell->value, static_cast<zinqDispatchable>(id));
    }
    // Called after the lock is released, to keep it a leaf, and with the id already in the cell.
    // An unknown handle returned above, so it signals nothing.
    _zinqDispatchable_Signal(static_cast<zinqDispatchable>(id));
}

void Java_com_quillix_zinq_ZinqDispatcher_zinqDispatchable_1ClearThreadKey(JNIEnv *, jclass,
                                                                          jlong handle)
{
    DispatchCell *cell;
    {
        std::lock_guard<std::mutex> lock(gCellLock);
        // Looked up without unlinking first, because a cell of another thread must stay in the
        // list. The library call below clears the calling thread's key only; freeing another's
        // cell would leave that thread's key pointing at freed memory.
        cell = findCell(handle, false);
        if (cell == nullptr || !pthread_equal(cell->owner, pthread_self())) return;
        // The second walk is under the same hold of the lock, so it meets the same cell.
        findCell(handle, true);
    }
    // The key goes before the cell, so that no dispatch of this thread reads freed memory.
    _zinqDispatchable_SetThreadKey(nullptr);
    // Needs no lock: the cell is out of the list, and any Signal that had found it finished its
    // store before the lock was given up.
    free(cell);
}

// ---- Events ----

void Java_com_quillix_zinq_ZinqEvent_zinqEvent_1Destroy(JNIEnv *env, jclass, jint id)
{
    // Only a listener, timer or vector listener of this layer. The event's hold on its closure
    // goes once no callback of it runs any more; results it parked keep their own holds.
    destroyMade(env, ZINQNATIVE_MADE_EVENT, id,
                [](zinq_u32 event) { zinqEvent_DestroyEx(event, closureEventDestroyed); });
}
