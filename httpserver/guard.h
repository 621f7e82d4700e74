// The access guard of every program's administration pages (the daemons, the routers, the
// secure daemon and the cache): what stands between a page that changes the configuration and
// a browser that means harm, before the program's own login rules and the page's handler.
//
//   - A post whose Origin (without one, its Referer) names another site than the scheme and host
//     the request came in on changes nothing and is logged: a browser sends a site's cached
//     credentials with another site's form as well. A post that names no site is no browser's
//     cross-site post and goes on.
//   - A form asked without a posted body (a link, a picture, a GET another site's page makes
//     the browser send) changes nothing; such a request is answered, not logged.
//   - A program that asks for it serves its configuration pages only to browsers on its own
//     host until its first administrator exists: until then whoever reached them could make
//     himself one.
//   - Failed logins are logged with the client's address, and one address's repeated failures
//     are answered later and later: after the second failure each answer waits 0.1 s, doubled
//     with every further failure up to 1 s, and a login tried before that wait is over is
//     refused without looking at it. A login that succeeds forgets the address. At most 256
//     addresses are remembered (the one whose last failure is the oldest forgotten first), and
//     at most 64 answers wait at once (beyond, a refusal is answered at once).
//
// The program says how through its guard record; the pages' scheme switch and frames stay the
// program's own. Credentials are never logged.
//
// Threads: everything here runs on the program's page thread (the one thread that dispatches
// its page queue, which also runs the delayed answers' timers), so the guard's tables need no
// lock; set-up and _zinqHttpGuard_Reset run while no request can reach a page.
#pragma once

#include <cstddef>

#include "zinq/events.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// How one program's pages are guarded. Every hook is required.
typedef struct _zinqHttpGuardRec {
    const char *realm;                         // the realm of the 401 that asks for a login
    zinqQueue (*pageQueue)(void);              // where the delayed answers' timers run
    zinq_f64 (*now)(void);                     // seconds, on the clock the program's timers read
    bool (*hasAdministrator)(void);            // whether a login is asked for at all
    bool localUntilAdministrator;              // configuration pages on this host only until then
    // The program's user error: the status text and the description (outside text, encoded).
    void (*refuse)(zinqMsg request, zinq_status status, const char *description);
    // A line for the program's log of logins (the daemons: their log and configuration log).
    void (*logLogin)(const char *line);
    // Outside text escaped for a log line (at most size - 1 bytes and a zero byte).
    size_t (*escape)(const char *text, char *out, size_t size);
} _zinqHttpGuardRec;

// What the server says of a request's client.
typedef struct _zinqHttpClientRec {
    bool ssl;         // came over HTTPS
    bool local;       // on this host
    const char *peer; // its address, dotted; "" when not known
} _zinqHttpClientRec;
_zinqHttpClientRec _zinqHttpGuard_ClientOf(zinqMsg request) noexcept;

// The guard's steps before a page that shows or changes the configuration: a post from another
// site, a `form` asked without a posted body, and the first administrator's rule. True when the
// handler may go on (next: the login); otherwise the request has been answered and logged.
bool _zinqHttpGuard_Admit(const _zinqHttpGuardRec *guard, zinqMsg request, const char *page,
                          bool form) noexcept;

// The login, when the program has an administrator: the credential (the text after the first
// blank of the "authorization" header) is what `matches` is given; true when it matched, and the
// program's own rules follow. Otherwise the request has been answered with the 401, at once or
// after the wait of its address.
bool _zinqHttpGuard_Login(const _zinqHttpGuardRec *guard, zinqMsg request,
                          bool (*matches)(const char *credential, void *closure),
                          void *closure) noexcept;

// The 401 of the guard's realm at once.
void _zinqHttpGuard_AskForLogin(const _zinqHttpGuardRec *guard, zinqMsg request) noexcept;

// Forgets the failed logins and drops the answers still waiting (tear-down).
void _zinqHttpGuard_Reset(void) noexcept;

ZINQ_EXTERN_C_END
