// The access guard of the administration pages (httpserver/guard.h). Page thread only.
#include "httpserver/guard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "libqz/base/log.h"
#include "zinq/transport.h"

namespace {

// ---- failed logins, per client address ----

constexpr size_t kThrottledPeers = 256;
// Counts up to and including this one give a delay of 0; the third failure is the first that has
// to wait.
constexpr zinq_u32 kFreeFailures = 2;
constexpr zinq_f64 kFirstDelay = 0.1, kLongestDelay = 1.0;
// Seconds after which a quiet address's failures are forgotten.
constexpr zinq_f64 kFailuresKept = 600;
constexpr size_t kDelayedAnswers = 64;

// An empty peer marks a free slot, so assigning a default Failures both forgets an address and
// makes room for another.
struct Failures {
    char peer[32] = "";
    zinq_u32 count = 0;
    // Expiry is measured from here, and when the table is full the entry with the smallest value
    // is replaced.
    zinq_f64 last = 0;      // time of the last failure
    zinq_f64 notBefore = 0; // logins before it are refused unseen
};
Failures gFailures[kThrottledPeers];

// A slot is free while inbox is null. The slot owns its inbox copy and its timer, but realm is
// only borrowed from the guard record and must stay valid until the timer fires.
struct Delayed {
    zinqEvent timer = 0;
    char *inbox = nullptr; // the request's, answered with the 401 when the timer fires
    const char *realm = nullptr;
};
// Each timer gets the address of its slot as closure, so the slots must not move while answers are
// waiting.
Delayed gDelayed[kDelayedAnswers];

// Writes the 401 that asks the browser for credentials to the request's inbox. False when it
// cannot be made.
bool askAt(const char *inbox, const char *realm)
{
    zinqMsg reply = nullptr;
    if (inbox == nullptr || zinqMsg_Create(&reply) != ZINQ_OK) return false;
    // The steps stop at the first that fails, and the message is destroyed either way.
    bool ok = zinqMsg_AddStringEx(reply, "auth-type", "Basic", 0) == ZINQ_OK &&
              zinqMsg_AddStringEx(reply, "realm", realm, 0) == ZINQ_OK &&
              zinqMsg_SetSendSubject(reply, inbox) == ZINQ_OK &&
              zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, reply) == ZINQ_OK;
    zinqMsg_Destroy(reply);
    return ok;
}

const char *inboxOf(zinqMsg request)
{
    const char *inbox = nullptr;
    return zinqMsg_GetReplySubject(request, &inbox) == ZINQ_OK ? inbox : nullptr;
}

// Three failures give 0.1, four 0.2, five 0.4 and six 0.8; seven would give 1.6 and is cut to 1.0.
// The loop also ends once the limit is reached, so a large count costs no extra rounds.
zinq_f64 delayAfter(zinq_u32 failures)
{
    if (failures <= kFreeFailures) return 0;
    zinq_f64 d = kFirstDelay;
    for (zinq_u32 i = kFreeFailures + 1; i < failures && d < kLongestDelay; ++i) d *= 2;
    return d < kLongestDelay ? d : kLongestDelay;
}

// Expiry happens only on lookup: an entry quiet for more than kFailuresKept is cleared here and
// reported as absent, so the address starts again from zero.
Failures *failuresOf(const char *peer, zinq_f64 now)
{
    for (Failures &f : gFailures)
        if (f.peer[0] != '\0' && strcmp(f.peer, peer) == 0) {
            if (now - f.last > kFailuresKept) f = Failures{};
            return f.peer[0] != '\0' ? &f : nullptr;
        }
    return nullptr;
}

Failures *recordFailure(const char *peer, zinq_f64 now)
{
    Failures *f = failuresOf(peer, now);
    if (f == nullptr) {
        // Slot 0 is just the starting candidate. The first free slot ends the search; with none
        // free, f ends on the entry whose last failure is the oldest, and that address loses its
        // count.
        f = &gFailures[0];
        for (Failures &candidate : gFailures) {
            if (candidate.peer[0] == '\0') {
                f = &candidate;
                break;
            }
            if (candidate.last < f->last) f = &candidate;
        }
        *f = Failures{};
        snprintf(f->peer, sizeof f->peer, "%s", peer);
    }
    f->count++;
    f->last = now;
    f->notBefore = now + delayAfter(f->count);
    return f;
}

// The slot is cleared last, since the inbox and the timer handle are read from it; clearing it is
// also what lets askIn use it again.
void answerDelayed(zinqEvent, zinqMsg, void *closure) noexcept
{
    auto *d = static_cast<Delayed *>(closure);
    askAt(d->inbox, d->realm);
    free(d->inbox);
    zinqEvent_DestroyEx(d->timer, nullptr);
    *d = Delayed{};
}

// The 401, at once or `delay` seconds from now.
void askIn(const _zinqHttpGuardRec *guard, zinqMsg request, zinq_f64 delay)
{
    // This pointer belongs to the request, so an answer that outlives the request needs its own
    // copy.
    const char *inbox = inboxOf(request);
    if (delay > 0 && inbox != nullptr) {
        for (Delayed &d : gDelayed) {
            if (d.inbox != nullptr) continue;
            // A failed copy leaves inbox null, so the slot stays free. This, a failed timer and a
            // full table all fall through to the immediate answer below, so the client still gets
            // its 401.
            if ((d.inbox = strdup(inbox)) == nullptr) break;
            d.realm = guard->realm;
            if (zinqEvent_CreateTimer(&d.timer, guard->pageQueue(), answerDelayed, delay, &d) == ZINQ_OK)
                return;
            free(d.inbox);
            d = Delayed{};
            break;
        }
    }
    askAt(inbox, guard->realm);
}

// The text a log line may carry of `text`.
struct Escaped {
    char text[256];
    // Used as a temporary in a call's arguments, it lives until that call returns, which keeps
    // text valid for the logger.
    Escaped(const _zinqHttpGuardRec *guard, const char *raw) { guard->escape(raw, text, sizeof text); }
};

// Whether a post comes from a page of this site: its Origin (without one, its Referer) names
// the scheme and the host the request came in on. `named` is what it names, "" for nothing.
bool postedFromThisSite(zinqMsg request, bool ssl, const char **named)
{
    const char *origin = nullptr, *host = nullptr;
    if (zinqMsg_GetStringEx(request, "origin", &origin, 0) != ZINQ_OK || origin == nullptr)
        if (zinqMsg_GetStringEx(request, "referer", &origin, 0) != ZINQ_OK) origin = nullptr;
    *named = origin != nullptr ? origin : "";
    if (origin == nullptr) return true;
    if (zinqMsg_GetStringEx(request, "host", &host, 0) != ZINQ_OK || host == nullptr) return false;
    const char *scheme = ssl ? "https://" : "http://";
    if (strncasecmp(origin, scheme, strlen(scheme)) != 0) return false;
    const char *authority = origin + strlen(scheme);
    const size_t length = strcspn(authority, "/?#");
    return length == strlen(host) && strncasecmp(authority, host, length) == 0;
}

bool hasPostData(zinqMsg request)
{
    zinqMsg post = nullptr;
    return zinqMsg_GetMsgEx(request, "post-data", &post, 0) == ZINQ_OK && post != nullptr;
}

} // namespace

extern "C" _zinqHttpClientRec _zinqHttpGuard_ClientOf(zinqMsg request) noexcept
{
    // Without the server's metadata the client counts as remote and not HTTPS, so the rule for the
    // first administrator refuses it. The peer pointer refers into the request and is valid only
    // as long as that is.
    _zinqHttpClientRec c = {false, false, ""};
    zinqMsg meta = nullptr;
    if (zinqMsg_GetMsgEx(request, "qz-meta", &meta, 0) != ZINQ_OK || meta == nullptr) return c;
    zinq_bool flag = ZINQ_FALSE;
    c.ssl = zinqMsg_GetBoolEx(meta, "ssl", &flag, 0) == ZINQ_OK && flag != ZINQ_FALSE;
    flag = ZINQ_FALSE;
    c.local = zinqMsg_GetBoolEx(meta, "local", &flag, 0) == ZINQ_OK && flag != ZINQ_FALSE;
    const char *peer = nullptr;
    if (zinqMsg_GetStringEx(meta, "peer", &peer, 0) == ZINQ_OK && peer != nullptr) c.peer = peer;
    return c;
}

extern "C" bool _zinqHttpGuard_Admit(const _zinqHttpGuardRec *guard, zinqMsg request,
                                     const char *page, bool form) noexcept
{
    const _zinqHttpClientRec client = _zinqHttpGuard_ClientOf(request);
    const bool posted = hasPostData(request);
    const char *origin = "";
    if (posted && !postedFromThisSite(request, client.ssl, &origin)) {
        _zinq_derror("Refused a post to %s from another site (%s) from %s.", page,
                     Escaped(guard, origin).text, Escaped(guard, client.peer).text);
        guard->refuse(request, ZINQ_NOT_PERMITTED,
                      "This form was posted from another site. Nothing was changed.");
        return false;
    }
    if (form && !posted) {
        guard->refuse(request, ZINQ_NOT_PERMITTED,
                      "A form changes the configuration only when it is posted from its page. "
                      "Nothing was changed.");
        return false;
    }
    // Being on this host is enough only for this rule; the two checks above have already applied
    // to local clients too.
    if (guard->localUntilAdministrator && !guard->hasAdministrator() && !client.local) {
        _zinq_derror("Refused the configuration page %s to %s: no administrator yet.", page,
                     Escaped(guard, client.peer).text);
        guard->refuse(request, ZINQ_NOT_PERMITTED,
                      "No administrator yet. Until the first administrator is added, the "
                      "configuration pages are served only on the host of the daemon.");
        return false;
    }
    return true;
}

extern "C" bool _zinqHttpGuard_Login(const _zinqHttpGuardRec *guard, zinqMsg request,
                                     bool (*matches)(const char *credential, void *closure),
                                     void *closure) noexcept
{
    const char *header = nullptr;
    // A request without credentials is the browser's normal first try, so it is asked to log in
    // without being counted or logged as a failure.
    if (zinqMsg_GetStringEx(request, "authorization", &header, 0) != ZINQ_OK || header == nullptr) {
        askAt(inboxOf(request), guard->realm);
        return false;
    }
    const _zinqHttpClientRec client = _zinqHttpGuard_ClientOf(request);
    const zinq_f64 now = guard->now();
    // A try during the wait neither counts nor extends it: if the third failure at 10.00 set
    // notBefore to 10.10, a try at 10.04 is answered after the remaining 0.06 seconds, even if its
    // password is right.
    if (Failures *f = failuresOf(client.peer, now); f != nullptr && now < f->notBefore) {
        // Still waiting after its last failure: refused unseen, when the wait is over.
        askIn(guard, request, f->notBefore - now);
        return false;
    }
    const char *blank = strchr(header, ' ');
    // A header with no blank has no credential to compare and counts as a failed login.
    if (blank == nullptr || !matches(blank + 1, closure)) {
        const Failures *f = recordFailure(client.peer, now);
        char line[320];
        snprintf(line, sizeof line, "Failed administrator login from %s.", Escaped(guard, client.peer).text);
        guard->logLogin(line);
        // For the first two failures notBefore equals now, so the delay is 0 and the 401 goes out
        // at once.
        askIn(guard, request, f->notBefore - now);
        return false;
    }
    if (Failures *f = failuresOf(client.peer, now); f != nullptr) *f = Failures{};
    return true;
}

extern "C" void _zinqHttpGuard_AskForLogin(const _zinqHttpGuardRec *guard, zinqMsg request) noexcept
{
    askAt(inboxOf(request), guard->realm);
}

extern "C" void _zinqHttpGuard_Reset(void) noexcept
{
    for (Delayed &d : gDelayed) {
        // The timer goes before the inbox and the slot its callback would use. Requests still
        // waiting here get no answer.
        if (d.timer != 0) zinqEvent_DestroyEx(d.timer, nullptr);
        free(d.inbox);
        d = Delayed{};
    }
    for (Failures &f : gFailures) f = Failures{};
}
