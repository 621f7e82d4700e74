// What the files of the web interface share: the build's page set, the interface state, the
// frame and the replies, the scheme switch and the login. Page handlers run on the one page
// dispatcher thread, so everything here is used by that thread only, apart from set-up and
// tear-down (which run while no request can reach a page).
#pragma once

#include <cstdarg>
#include <new>
#include <string>
#include <vector>

#include "httpserver/htmlbuffer.h"
#include "zinq/events.h"
#include "zinq/msg.h"
#include "zinq/status.h"

struct qzdServiceRec;
struct qzdSubscriptionEntryRec;

namespace qzdweb {

// The four kinds of daemon program and what their interface carries.
struct Build {
    const char *component;  // "qzd", "qzrd", "qzsd", "qzsrd"
    const char *titleName;  // the window title's "[<name>-host]"
    const char *heading;    // the daemon kind before the version
    bool logins;            // HTTPS, administrators, login, logout, daemon parameters
    bool routing;           // routing pages and the routing log switches
    bool secure;            // the secure daemon's pages
};

// The build whose interface runs; set by the program's create function.
extern const Build *gBuild;

// Scheme classes of the pages.
enum PageClass { kPublic = 0, kSecure = 1 };

// A page text: a template buffer (or an empty one) that keeps what it holds when it cannot
// grow, so a page short of memory goes out with what it has.
class Html {
public:
    explicit Html(const char *templateText = nullptr);
    ~Html();
    Html(const Html &) = delete;
    Html &operator=(const Html &) = delete;
    // Replaces the first occurrence of the marker with the program's own text.
    Html &set(const char *marker, const char *value);
    // ... with outside text, HTML-encoded (blanks as "&nbsp;" with `nbsp`, else "&#32;").
    Html &setText(const char *marker, const char *value, bool nbsp = false);
    Html &setf(const char *marker, const char *format, ...) __attribute__((format(printf, 3, 4)));
    Html &add(const char *text);
    Html &addf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Outside text, HTML-encoded; "<i>none</i>" for NULL.
    Html &addText(const char *text, bool nbsp = true);
    const char *text() const;
    zinq_u32 length() const; // with the terminating zero byte

private:
    zinqHtmlBuffer buffer_ = nullptr;
};

// ---- frame and replies (web.cpp) ----
// The frame around a body, replied as "text/html"; refresh in seconds (0: none).
void sendPage(zinqMsg request, const char *subtitle, const char *body, int refresh = 0);
void sendNotFound(zinqMsg request);
void sendServerError(zinqMsg request);
// The user error: the status text as heading and the description (outside text, encoded).
void sendUserError(zinqMsg request, zinq_status status, const char *description);
void sendSecurityInformation(zinqMsg request);
// The one place where a page handler that builds its texts with the standard containers (the
// routing, secure-daemon, certificate and XML pages, over modules that use them) may run out of
// memory: the request is answered with the user error of ZINQ_NO_MEMORY (any other exception:
// the server error) instead of the exception ending the daemon. Such handlers are not noexcept
// and are registered through it.
template <void (*Handler)(zinqEvent, zinqMsg, void *)>
void guardedPage(zinqEvent event, zinqMsg request, void *closure) noexcept
{
    try {
        Handler(event, request, closure);
    } catch (const std::bad_alloc &) {
        sendUserError(request, ZINQ_NO_MEMORY, nullptr);
    } catch (...) {
        sendServerError(request);
    }
}
// A request a handler will not answer (a remove form with a field that is not a non-empty
// text): the server closes the connection without a response at once, instead of holding it
// until its response timer.
void noAnswer(zinqMsg request);
// A redirect to `page` (with "?arguments" when there are) on the HTTPS listener (`https`) or
// the HTTP one. Without a usable "host" header: the server error.
void sendRedirect(zinqMsg request, const char *page, bool https);
// One table row reading "No information available" across the columns.
void addNoInformationRow(Html &list, int columns);
const char *versionText();
// The listeners' URLs; "" for a listener that does not exist.
const char *httpUrl();
const char *httpsUrl();
// Seconds since 1970 on the timers' clock (tests move it).
zinq_i64 nowSeconds();
zinq_f64 nowExact();
// The queue the page handlers run on (0 before set-up).
zinqQueue pageQueue();

// ---- request fields ----
// The "session-args" text, "" without one.
const char *sessionArgs(zinqMsg request);
// A field of "post-data"; NULL when absent (or no post-data).
const char *postField(zinqMsg request, const char *name);
bool hasPostData(zinqMsg request);

// ---- access (access.cpp) ----
// The scheme switch: true when the handler may go on; otherwise the request has been answered.
bool schemeSwitch(zinqMsg request, const char *page, PageClass pageClass);
// The login check, when the build has administrators and the table is not empty: true when
// the handler may go on; otherwise answered (401, or the user error of the one-administrator
// rule).
bool checkLogin(zinqMsg request);
// Both, as the secure pages call them.
bool securePage(zinqMsg request, const char *page);
// The current administrator's name, "" when nobody is logged in.
const char *currentAdministrator();
zinq_u32 administratorCount();
// Forgets the login (tear-down, or the table emptied).
void resetLogin();
// Forgets the failed logins and drops the answers still delayed (tear-down).
void resetThrottle();

// ---- daemon records the state and subscription pages share (state.cpp) ----
// Attached clients of a service that are not hidden. Service entered.
zinq_u32 visibleClientCount(struct ::qzdServiceRec *service);
// Whether the client id is a client of the service that is not hidden. Service entered.
bool visibleClientOf(struct ::qzdServiceRec *service, zinq_u32 clientId);
// Subjects held by at least one visible client of the service. Service entered.
zinq_u32 subscriptionCount(struct ::qzdServiceRec *service);
bool entryHasVisibleHolder(struct ::qzdServiceRec *service, struct ::qzdSubscriptionEntryRec *entry);
// The subjects held by the visible clients of a port the daemon manager maps, on every network
// of its map (0 for a port without a map). No service entered.
zinq_u32 mappedSubscriptionCount(zinq_ipport16 port);
// The subscription list of a router's local network ("local_subs?<router>:<link>"): the
// subjects its clients listen to, 37 a page with "First" and "Next", numbered.
void sendLocalSubscriptions(zinqMsg request, const char *router, int link, const std::vector<std::string> &subjects);
// A port of 1 to 65535 from the leading digits; `text` moves past them.
bool readPort(const char *&text, zinq_u32 *port);

// ---- the page handlers ----
void mainPage(zinqEvent, zinqMsg, void *) noexcept;
void servicesPage(zinqEvent, zinqMsg, void *) noexcept;
void serviceDetailPage(zinqEvent, zinqMsg, void *) noexcept;
void groupDetailPage(zinqEvent, zinqMsg, void *) noexcept;
void clientsPage(zinqEvent, zinqMsg, void *) noexcept;
void clientDetailPage(zinqEvent, zinqMsg, void *) noexcept;
void hostsPage(zinqEvent, zinqMsg, void *) noexcept;
void currentLogPage(zinqEvent, zinqMsg, void *) noexcept;
void dumpPoolsPage(zinqEvent, zinqMsg, void *) noexcept;
void profilingPage(zinqEvent, zinqMsg, void *) noexcept;
void setProfilingPage(zinqEvent, zinqMsg, void *) noexcept;
void subsPage(zinqEvent, zinqMsg, void *) noexcept;
void serviceMapsPage(zinqEvent, zinqMsg, void *) noexcept;
void portMapPage(zinqEvent, zinqMsg, void *) noexcept;
void serviceMapDetailPage(zinqEvent, zinqMsg, void *) noexcept;
void daemonParametersPage(zinqEvent, zinqMsg, void *) noexcept;
void setLoggingPage(zinqEvent, zinqMsg, void *) noexcept;
void securityConfigurePage(zinqEvent, zinqMsg, void *) noexcept;
void logoutPage(zinqEvent, zinqMsg, void *) noexcept;
// Forgets the subscription pages' cursors (tear-down).
void resetCursors();

} // namespace qzdweb
