// Inbox monitors: three advisory listeners compared with the parts of one inbox. A monitor is
// handed out as a plain pointer; the registry of live monitors lets a destroy of a pointer
// that is no longer live be refused instead of touching freed memory.
//
// Locks: the registry lock is taken alone; a monitor's lock guards its references and
// isValid and is never held while a listener is destroyed or the application is called.
#include <cstdlib>
#include <cstring>

#include "libqz/base/hash.h"
#include "libqz/base/strings.h"
#include "libqz/base/thread.h"
#include "libqz/subject/subject.h"
#include "libqz/transport/inbox.h"
#include "zinq/events.h"
#include "zinq/inboxmon.h"
#include "zinq/msg.h"

struct __zinqInboxMonitor {
    __zinqMutexRec lock;
    // Guarded by `lock`.
    zinq_u32 references; // 1 for the creation, 1 more for each listener being destroyed
    bool isValid;        // cleared by the first firing or by destroy
    zinqInboxMonitorOnComplete completeCB;
    // Fixed at creation.
    zinqEvent sessionListen, noreachListen, hostListen; // 0 when not made
    zinqInboxMonitorCallback callback;
    void *arg;
    char *hostName;    // the owner's host address in hex: the session name's first token
    char *sessionName; // the owner's session name
    zinq_u16 reusePort; // of a "U" session token; 0 when none
};

namespace {

// Decode buffers of the creation.
constexpr zinq_u32 kHostSize = 25;
constexpr zinq_u32 kSessionSize = 200;
// Advisory subjects are formatted into this many characters.
constexpr size_t kSubjectSize = 255;
// Hex characters of a "U" port token that the decoder reads.
constexpr size_t kPortTextSize = 20;

// The live monitors: monitor -> monitor, no reference.
_zinqThreadOnce gRegistryOnce = PTHREAD_ONCE_INIT;
__zinqMutexRec gRegistryLock;
_zinqVoidMap *gRegistry = nullptr;
bool gRegistryReady = false;

void makeRegistry()
{
    if (__zinqMutex_Create(&gRegistryLock) != ZINQ_OK) return;
    gRegistry = _zinqVoidMap_Create(16);
    gRegistryReady = gRegistry != nullptr;
}

bool registryReady()
{
    return _zinqThread_Once(&gRegistryOnce, makeRegistry) == ZINQ_OK && gRegistryReady;
}

zinq_status enter(zinqInboxMonitor m)
{
    if (!registryReady()) return ZINQ_NO_MEMORY;
    zinq::MutexLock lock(gRegistryLock);
    return _zinqVoidMap_SetVoid(gRegistry, m, m) == ZINQ_OK ? ZINQ_OK : ZINQ_NO_MEMORY;
}

// Takes the monitor out of the registry; false when it was not live.
bool leave(zinqInboxMonitor m)
{
    if (!registryReady()) return false;
    zinq::MutexLock lock(gRegistryLock);
    void *found = nullptr;
    if (_zinqVoidMap_GetVoid(gRegistry, m, &found) != ZINQ_OK || found != m) return false;
    _zinqVoidMap_Remove(gRegistry, m);
    return true;
}

void freeMonitor(zinqInboxMonitor m)
{
    _zinqMutex_Destroy(&m->lock);
    if (m->completeCB != nullptr) m->completeCB(m, m->arg);
    free(m->hostName);
    free(m->sessionName);
    free(m);
}

void release(zinqInboxMonitor m)
{
    bool last = false;
    {
        zinq::MutexLock lock(m->lock);
        last = --m->references == 0;
    }
    if (last) freeMonitor(m);
}

void listenerGone(zinqEvent, void *closure)
{
    release(static_cast<zinqInboxMonitor>(closure));
}

// Clears isValid, keeps the completion and destroys the listeners, each holding a reference
// until its completion has run; then the creation reference goes.
void destroyMonitor(zinqInboxMonitor m, zinqInboxMonitorOnComplete complete)
{
    zinqEvent listeners[3];
    {
        zinq::MutexLock lock(m->lock);
        m->isValid = false;
        m->completeCB = complete;
        listeners[0] = m->hostListen;
        listeners[1] = m->sessionListen;
        listeners[2] = m->noreachListen;
        m->hostListen = m->sessionListen = m->noreachListen = 0;
        for (zinqEvent e : listeners)
            if (e != 0) ++m->references;
    }
    for (zinqEvent e : listeners)
        if (e != 0 && zinqEvent_DestroyEx(e, listenerGone) != ZINQ_OK) release(m);
    release(m);
}

// The owner is gone: the first firing calls the application, later ones do nothing.
void fire(zinqInboxMonitor m)
{
    {
        zinq::MutexLock lock(m->lock);
        if (!m->isValid) return;
        m->isValid = false;
    }
    m->callback(m, m->arg);
}

// Advisories are never wildcarded; one that is comes from no daemon.
bool wildcarded(zinqMsg message)
{
    const char *text = nullptr;
    if (zinqMsg_GetSendSubject(message, &text) != ZINQ_OK || text == nullptr) return true;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (_zinqSubject_InitFromString(wire, sizeof wire, text) < 0) return true;
    return _zinqSubject_HasWildCards(wire) != 0;
}

bool stringFieldIs(zinqMsg message, const char *name, const char *expected)
{
    const char *value = nullptr;
    return zinqMsg_GetStringEx(message, name, &value, 0) == ZINQ_OK && value != nullptr &&
           strcmp(value, expected) == 0;
}

void onHostStop(zinqEvent, zinqMsg message, void *closure)
{
    auto *m = static_cast<zinqInboxMonitor>(closure);
    if (wildcarded(message)) return;
    // Another daemon on that host (a -reuse-port daemon) stopped.
    zinq_u16 cid = 0;
    if (zinqMsg_GetU16Ex(message, "cid", &cid, 0) == ZINQ_OK && cid != 0 && cid != m->reusePort)
        return;
    fire(m);
}

void onSessionStop(zinqEvent, zinqMsg message, void *closure)
{
    auto *m = static_cast<zinqInboxMonitor>(closure);
    if (wildcarded(message) || !stringFieldIs(message, "id", m->sessionName)) return;
    fire(m);
}

void onUnreachable(zinqEvent, zinqMsg message, void *closure)
{
    auto *m = static_cast<zinqInboxMonitor>(closure);
    if (wildcarded(message) || !stringFieldIs(message, "tport", m->sessionName)) return;
    fire(m);
}

// A part of `length` characters fits a buffer of `limit` bytes with its NUL.
bool fits(size_t length, zinq_u32 limit)
{
    return length < limit;
}

void copyPart(char *buffer, const char *begin, size_t length)
{
    memcpy(buffer, begin, length);
    buffer[length] = '\0';
}

} // namespace

extern "C" zinq_status zinqInbox_Decode(const char *inbox, char *host, zinq_u32 hostLimit,
                                        char *session, zinq_u32 sessionLimit,
                                        zinq_u16 *port) noexcept
{
    if (inbox == nullptr) return ZINQ_INVALID_ARG;
    if (port != nullptr) *port = 0;
    static constexpr char kPrefix[] = ZINQ_INBOX_TOKEN ".";
    constexpr size_t kPrefixLen = sizeof kPrefix - 1;
    if (strncmp(inbox, kPrefix, kPrefixLen) != 0) return ZINQ_INVALID_SUBJECT;
    const char *sessionBegin = inbox + kPrefixLen;
    const char *last = strrchr(sessionBegin, '.');
    if (last == nullptr || last == sessionBegin) return ZINQ_INVALID_SUBJECT;
    const size_t sessionLen = static_cast<size_t>(last - sessionBegin);
    const char *firstDot = static_cast<const char *>(memchr(sessionBegin, '.', sessionLen));
    const size_t hostLen = firstDot != nullptr ? static_cast<size_t>(firstDot - sessionBegin)
                                               : sessionLen;
    if (hostLen == 0) return ZINQ_INVALID_SUBJECT;

    zinq_u16 value = 0;
    if (firstDot != nullptr && firstDot[1] == 'U') {
        // "U" then the hex port, up to the next '.' inside the session name.
        const char *hex = firstDot + 2;
        const char *end = static_cast<const char *>(memchr(hex, '.', static_cast<size_t>(last - hex)));
        if (end == nullptr || end == hex || static_cast<size_t>(end - hex) > kPortTextSize)
            return ZINQ_INVALID_SUBJECT;
        char text[kPortTextSize + 1];
        copyPart(text, hex, static_cast<size_t>(end - hex));
        char *stop = nullptr;
        const unsigned long parsed = strtoul(text, &stop, 16);
        if (*stop != '\0' || text[0] == '-' || text[0] == '+' || parsed > 0xFFFF)
            return ZINQ_INVALID_SUBJECT;
        value = static_cast<zinq_u16>(parsed);
    }
    // Nothing is written unless every part fits.
    if ((host != nullptr && !fits(hostLen, hostLimit)) ||
        (session != nullptr && !fits(sessionLen, sessionLimit)))
        return ZINQ_NO_MEMORY;
    if (host != nullptr) copyPart(host, sessionBegin, hostLen);
    if (session != nullptr) copyPart(session, sessionBegin, sessionLen);
    if (port != nullptr) *port = value;
    return ZINQ_OK;
}

extern "C" zinq_status zinqInboxMonitor_Create(zinqInboxMonitor *monitor, zinqQueue queue,
                                               zinqInboxMonitorCallback callback,
                                               zinqTransport transport, const char *inbox,
                                               void *closure) noexcept
{
    if (monitor == nullptr || callback == nullptr) return ZINQ_INVALID_ARG;
    char host[kHostSize];
    char session[kSessionSize];
    zinq_u16 port = 0;
    if (zinq_status s = zinqInbox_Decode(inbox, host, sizeof host, session, sizeof session, &port);
        s != ZINQ_OK)
        return s;
    auto *m = static_cast<zinqInboxMonitor>(calloc(1, sizeof(__zinqInboxMonitor)));
    if (m == nullptr) return ZINQ_NO_MEMORY;
    if (__zinqMutex_Create(&m->lock) != ZINQ_OK) {
        free(m);
        return ZINQ_NO_MEMORY;
    }
    m->references = 1;
    m->isValid = true;
    m->callback = callback;
    m->arg = closure;
    m->reusePort = port;
    m->hostName = strdup(host);
    m->sessionName = strdup(session);
    if (m->hostName == nullptr || m->sessionName == nullptr) {
        destroyMonitor(m, nullptr);
        return ZINQ_NO_MEMORY;
    }
    struct Watch {
        const char *format;
        const char *part;
        zinqEventCallback callback;
        zinqEvent *event;
    };
    const Watch watches[] = {
        {"_QZ.INFO.SYSTEM.HOST.STOP.%s", m->hostName, onHostStop, &m->hostListen},
        {"_QZ.INFO.SYSTEM.SESSION.STOP.%s", m->hostName, onSessionStop, &m->sessionListen},
        {"_QZ.INFO.SYSTEM.UNREACHABLE.TRANSPORT.%s", m->sessionName, onUnreachable,
         &m->noreachListen},
    };
    zinq_status status = ZINQ_OK;
    {
        zinq::MutexLock lock(m->lock);
        for (const Watch &w : watches) {
            char subject[kSubjectSize + 1];
            _zinq_snprintf(subject, sizeof subject, w.format, w.part);
            zinqEvent event = 0;
            zinq_status s = zinqEvent_CreateListener(&event, queue, w.callback, transport,
                                                     subject, m);
            if (s == ZINQ_OK)
                *w.event = event;
            else if (status == ZINQ_OK)
                status = s;
        }
    }
    if (status == ZINQ_OK) status = enter(m);
    if (status != ZINQ_OK) {
        destroyMonitor(m, nullptr);
        return status;
    }
    *monitor = m;
    return ZINQ_OK;
}

extern "C" zinq_status zinqInboxMonitor_DestroyEx(zinqInboxMonitor monitor,
                                                  zinqInboxMonitorOnComplete complete) noexcept
{
    if (monitor == nullptr || !leave(monitor)) return ZINQ_INVALID_ARG;
    destroyMonitor(monitor, complete);
    return ZINQ_OK;
}

extern "C" zinq_status zinqInboxMonitor_Destroy(zinqInboxMonitor monitor) noexcept
{
    return zinqInboxMonitor_DestroyEx(monitor, nullptr);
}
