// qzcache's administration server: creation and tear-down, the page table, the two frames,
// the scheme check, the access guard of every program's pages and the administrator check
// every page goes through, and the replies the pages share. The pages themselves are in webpages.cpp, the XML page in xml.cpp.
#include "qzcache/web.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "httpserver/guard.h"
#include "httpserver/http.h"
#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "qzcache/qzcache.h"
#include "qzd/core/credhash.h"
#include "qzd/core/logtext.h"
#include "qzd/secure/certhold.h"
#include "qzd/secure/sslserver.h"
#include "qzd/websecure/certpages.h"
#include "zinq/transport.h"

namespace qzcacheweb {

namespace {

// Both frames show this through $_VERSION_$, filled in sendMain and sendTitled.
constexpr const char *kVersion = "8.4.5";
// Goes into kGuard as its realm, so the login for the pages in the page table and for the
// certificate pages runs under the same name.
constexpr const char *kRealm = "Current Value Cache Administration";
constexpr const char *kHttpsLabel = "HTTPS (between daemon and Web browser)";

// ---- the frames; their wording is ours, the markers are what the pages fill ----

constexpr const char *kMainFrame =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
    "<title>QLX/QZ [qzcache]-$_HOSTNAME_$- $_SUBTITLE_$</title></head>\n<body>\n"
    "<table width=\"100%\"><tr><td><img src=\"/images.zinq_img\" alt=\"zinq\"></td>"
    "<td><h2>Current Value Cache $_VERSION_$</h2><p>$_HOSTNAME_$</p></td>"
    "<td align=\"right\">$_DATENOW_$<br>$_TIMENOW_$</td></tr></table>\n"
    "<table width=\"100%\"><tr><td valign=\"top\" width=\"180\">\n"
    "<p><img src=\"/images.arrow_img\" alt=\"\"> <a href=\"/index.html\">General Information</a></p>\n"
    "<p><img src=\"/images.arrow_img\" alt=\"\"> <a href=\"/state\">State</a></p>\n"
    "<p><img src=\"/images.arrow_img\" alt=\"\"> <a href=\"/certificates\">Certificates</a></p>\n"
    "<p><img src=\"/images.arrow_img\" alt=\"\"> <a href=\"/security\">Security</a></p>\n"
    "<p><img src=\"/images.arrow_img\" alt=\"\"> <a href=\"/services\">Services</a></p>\n"
    "<p><img src=\"/images.arrow_img\" alt=\"\"> <a href=\"/fault_tolerance\">Fault Tolerance</a></p>\n"
    "<p><img src=\"/images.arrow_img\" alt=\"\"> <a href=\"/subjects\">Subjects</a></p>\n"
    "<p><img src=\"/images.arrow_img\" alt=\"\"> <a href=\"/xmlconfig\">XML Configuration</a></p>\n"
    "<p><img src=\"/images.arrow_img\" alt=\"\"> <a href=\"/copyright\">Copyright</a></p>\n"
    "</td><td valign=\"top\"><h3>$_SUBTITLE_$</h3>\n$_BODY_$</td></tr></table>\n"
    "</body></html>\n";

// The frame without menu and clock, used for errors, confirmations and Not Found. Its markers are
// filled by sendTitled, which also makes one call per occurrence.
constexpr const char *kTitleFrame =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
    "<title>QLX/QZ [qzcache-$_HOSTNAME_$]- $_SUBTITLE_$</title></head>\n<body>\n"
    "<table width=\"100%\"><tr><td><img src=\"/images.zinq_img\" alt=\"zinq\"></td>"
    "<td><h2>Current Value Cache $_VERSION_$</h2><p>$_HOSTNAME_$</p></td></tr></table>\n"
    "<h3>$_SUBTITLE_$</h3>\n$_BODY_$\n<p><a href=\"/index.html\">General Information</a></p>\n"
    "</body></html>\n";

constexpr const char *kErrorBody =
    "<p><b>$_STATUSTEXT_$</b></p>\n<p>$_DESCRIPTION_$</p>\n";
constexpr const char *kOkBody = "<p><b>$_OK_STRING_$</b></p>\n";
constexpr const char *kNotFoundBody =
    "<p><b>Error 404: File Not Found</b></p>\n"
    "<p>The information you requested was not found on this server.</p>\n"
    "<p>The installation guide of zinq lists the pages of the Current Value Cache.</p>\n";
constexpr const char *kSecurityUpdatedBody =
    "<p><b>Security Information Updated!</b></p>\n"
    "<p>The browser asks for the new name and password at the next page.</p>\n";
// The first %s is the listener's base URL, the second the page with its query. Nothing is put
// between them, so a page name without a leading slash relies on the base ending in one.
constexpr const char *kRefresh =
    "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=%s%s\"></HEAD></HTML>";

// ---- the server; main thread only ----

// The certificate holder's pages, served with qzcache's checks and frame.
struct CertPageRow {
    const char *name;
    // The server calls this directly, not through onPage, so the scheme check and the login reach
    // these pages by way of kCertPageHooks.
    zinqEventCallback handler;
};
constexpr CertPageRow kCertPages[] = {
    {"certificates", _zinqCerthold_ManagePage},
    {"certificate_from_file", _zinqCerthold_FromFilePage},
    {"certificate_from_text", _zinqCerthold_FromTextPage},
    {"assemble", _zinqCerthold_AssemblePage},
};
constexpr size_t kCertPageCount = sizeof kCertPages / sizeof kCertPages[0];

// A handle of 0 means "not created". destroyAdmin relies on this to clean up after a start that
// failed halfway, so a handle must go back to 0 whenever its creation fails or it is destroyed.
struct WebState {
    zinqHttp server = 0;
    zinqEvent listeners[kQzcachePageCount] = {};
    zinqEvent certListeners[kCertPageCount] = {};
};
WebState gWeb;

// Sends one reply message made of the bytes and their content type. If the message can't be
// created or a field can't be added, nothing is sent and the caller isn't told; the message is
// destroyed either way once it exists.
void reply(zinqMsg request, const void *bytes, zinq_u32 length, const char *type)
{
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return;
    if (zinqMsg_AddOpaqueEx(m, "data", bytes, length, 0) == ZINQ_OK &&
        zinqMsg_AddStringEx(m, "content-type", type, 0) == ZINQ_OK)
        zinqTransport_SendReply(ZINQ_ID_PROCESS_TRANSPORT, m, request);
    zinqMsg_Destroy(m);
}

void replyHtml(zinqMsg request, const Html &page)
{
    reply(request, page.str(), page.length(), "text/html");
}

// The host name goes in with text(), which encodes it, while subtitle and body go in with set() as
// ready markup, so a caller must encode foreign text before it gets here. The body is filled last,
// so no later call can mistake something in it for a marker.
void sendTitled(zinqMsg request, const char *subtitle, const char *body)
{
    Html b(kTitleFrame);
    b.set("$_SUBTITLE_$", subtitle)
        .set("$_VERSION_$", kVersion)
        .text("$_HOSTNAME_$", gQzcache.hostName)
        .text("$_HOSTNAME_$", gQzcache.hostName)
        .set("$_SUBTITLE_$", subtitle)
        .set("$_BODY_$", body);
    replyHtml(request, b);
}

// The request's "qz-meta", or NULL.
zinqMsg metaOf(zinqMsg request)
{
    zinqMsg meta = nullptr;
    if (zinqMsg_GetMsgEx(request, "qz-meta", &meta, 0) != ZINQ_OK) return nullptr;
    return meta;
}

// A missing or unreadable "ssl" field counts as plain HTTP.
bool sslOf(zinqMsg meta)
{
    zinq_bool ssl = ZINQ_FALSE;
    return zinqMsg_GetBoolEx(meta, "ssl", &ssl, 0) == ZINQ_OK && ssl != ZINQ_FALSE;
}

// The query as it goes into the refresh: the characters a URL may carry stay (so an encoded
// query is kept byte for byte); anything that could end the attribute or the tag, blanks,
// controls and bytes above 127 are %-encoded.
void appendQuery(char *out, size_t size, const char *query)
{
    // Appends after what `out` already holds, so `out` must be a terminated string. A '%' is kept,
    // so "a%20b" stays as it is, while "a b" becomes "a%20b".
    size_t n = strlen(out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(query); *p != 0; ++p) {
        const bool keep = *p > 0x20 && *p < 0x7F && strchr("\"'<>\\`{}|^", *p) == nullptr;
        // Stops while there is still room for the terminating zero. With size 512 and n at 509, a
        // kept character fits but a %-triplet doesn't, so an encoded character goes in whole or
        // not at all.
        if (n + (keep ? 1 : 3) >= size) break;
        if (keep) {
            out[n++] = static_cast<char>(*p);
        } else {
            snprintf(out + n, size - n, "%%%02X", *p);
            n += 3;
        }
    }
    out[n] = '\0';
}

// The META refresh to `page` on the HTTPS listener (`https`) or the HTTP one.
// The browser's "host" header must be there, though the address is the server's own.
void redirectTo(zinqMsg request, const char *page, bool https)
{
    // The value is only tested for presence; the address in the refresh comes from gWeb.server.
    const char *host = nullptr;
    if (zinqMsg_GetStringEx(request, "host", &host, 0) != ZINQ_OK || host == nullptr) {
        sendError(request, ZINQ_OK, "Unable to determine host for refreshing screen");
        return;
    }
    char base[78] = "";
    if (https)
        zinqHttp_GetHttpsUrl(gWeb.server, base, sizeof base);
    else
        zinqHttp_GetHttpUrl(gWeb.server, base, sizeof base);
    char text[512];
    _zinq_snprintf(text, sizeof text, kRefresh, base,
                   page != nullptr && page[0] != '\0' ? page : "index.html");
    reply(request, text, static_cast<zinq_u32>(strlen(text) + 1), "text/html");
}

// The scheme check: true when it has answered the request.
bool schemeAnswered(zinqMsg request, const char *page, PageKind kind)
{
    zinqMsg meta = metaOf(request);
    if (meta == nullptr) {
        sendNotFound(request);
        return true;
    }
    const bool ssl = sslOf(meta);
    bool toHttps;
    if (kind == kShowPage && ssl && !gQzcache.httpsOnly)
        toHttps = false;
    else if (kind == kChangePage && !ssl && !gQzcache.httpOnly)
        toHttps = true;
    else if (kind == kForm && !ssl && !gQzcache.httpOnly) {
        // A form is applied only over HTTPS: its fields (a new password among them) must not
        // travel in clear. It is never redirected.
        sendNotFound(request);
        return true;
    } else
        return false;
    // A refresh makes the browser fetch the page with GET, which would drop the posted fields, so
    // a post on the wrong scheme is turned down instead of redirected.
    if (hasPostData(request)) {
        sendNotFound(request);
        return true;
    }
    char target[512];
    _zinq_snprintf(target, sizeof target, "%s", page);
    const char *args = nullptr;
    // The query is carried over so that the page opens with the same arguments: "state" with "a=1"
    // becomes "state?a=1". Without a query no "?" is added.
    if (zinqMsg_GetStringEx(request, "session-args", &args, 0) == ZINQ_OK && args != nullptr &&
        args[0] != '\0') {
        _zinq_snprintf(target + strlen(target), sizeof target - strlen(target), "?");
        appendQuery(target, sizeof target, args);
    }
    redirectTo(request, target, toHttps);
    return true;
}

// ---- the access guard every program's pages share (httpserver/guard.h) ----

zinqQueue guardQueue() { return ZINQ_ID_DEFAULT_QUEUE; }

zinq_f64 guardNow()
{
    zinq_f64 seconds = 0;
    _zinq_GetCurrentTimeAsDouble(&seconds);
    return seconds;
}

// An empty name is how "no administrator" is stored; authorized makes the same test. The lock is
// needed because the administrator fields are shared under gQzcache.lock.
bool guardHasAdministrator()
{
    zinq::MutexLock lock(gQzcache.lock);
    return gQzcache.adminName[0] != '\0';
}

void guardLogLogin(const char *line) { _zinq_derror("%s", line); }

// The initializer goes by position, so the entries must stay in the order of the record's fields.
// The credential comparison isn't part of it; authorized passes matchesStored with each login.
const _zinqHttpGuardRec kGuard = {
    kRealm,                // realm
    guardQueue,            // pageQueue
    guardNow,              // now
    guardHasAdministrator, // hasAdministrator
    false,                 // localUntilAdministrator: like the routers, anyone may add the first
    sendError,             // refuse
    guardLogLogin,         // logLogin
    _qzdLog_Escape,        // escape
};

// `stored` is the local copy in authorized, so it is valid only while that login call runs.
bool matchesStored(const char *credential, void *stored)
{
    return _qzdCredential_Matches(credential, static_cast<const char *>(stored));
}

// The administrator check: true when the request may go on; otherwise it has been answered
// with a 401. The credential is checked against the stored salted hash.
bool authorized(zinqMsg request)
{
    // The hash is copied under the lock and compared after the lock is released. Holding it across
    // the login would block other users of the lock during hashing and replying, and
    // guardHasAdministrator, one of the guard's callbacks, takes the same lock.
    char stored[sizeof gQzcache.adminCredential];
    {
        zinq::MutexLock lock(gQzcache.lock);
        // With no administrator set there is nothing to compare with, so the login is skipped.
        // _zinqHttpGuard_Admit has already had its say by then in onPage.
        if (gQzcache.adminName[0] == '\0') return true;
        memcpy(stored, gQzcache.adminCredential, sizeof stored);
    }
    return _zinqHttpGuard_Login(&kGuard, request, matchesStored, stored);
}

bool certSchemeAnswered(zinqMsg request, const char *page)
{
    // True means "already answered", the opposite sense of Admit, hence the negation. The
    // certificate pages count as change pages, so plain HTTP is redirected to HTTPS unless
    // -http-only is set. Admit runs only if the scheme check left the request open.
    return schemeAnswered(request, page, kChangePage) || !_zinqHttpGuard_Admit(&kGuard, request, page, false);
}

void certSendMainBuffer(zinqMsg request, const char *body)
{
    sendMain(request, "Certificates Configuration", body);
}

// Gives the certificate pages the same steps as onPage: scheme and admission in the first hook,
// then the login in the second. A change to the order in onPage probably belongs here too.
const qzdCertPageHooksRec kCertPageHooks = {
    certSchemeAnswered, // eightBallRedirect
    authorized,         // checkAuth
    sendError,          // sendError
    certSendMainBuffer, // sendMainBuffer
};

void onPage(zinqEvent, zinqMsg request, void *closure)
{
    const auto *page = static_cast<const PageRow *>(closure);
    // The scheme comes first, so a change page opened over HTTP is sent to HTTPS before any login
    // is asked for. kAnyScheme pages skip this step.
    if (page->kind != kAnyScheme && schemeAnswered(request, page->name, page->kind)) return;
    // Admission comes before the password check, and the guard is told whether the request is for
    // a form. When either returns false the request has its answer, so the handler must not run
    // and send a second one.
    if (page->auth && (!_zinqHttpGuard_Admit(&kGuard, request, page->name, page->kind == kForm) ||
                       !authorized(request)))
        return;
    page->handle(request);
}

// ---- the HTTPS purpose of the certificate holder ----

int registerWeb(const void *data, zinq_u32 size, const char *passphrase, void *)
{
    const zinqSSL_status s = _zinqSSL_RegisterWeb(data, size, passphrase);
    if (s != ZINQSSL_OK) _zinq_derror("Unable to register certificate for HTTPS [%d]", s);
    return s;
}

// Works on a complete server, a half-built one or none at all, because zero handles are skipped
// and each handle is zeroed once destroyed. fail uses it for the half-built case, and calling it
// twice does no harm.
void destroyAdmin()
{
    if (gWeb.server != 0) zinqHttp_Destroy(gWeb.server);
    gWeb.server = 0;
    _zinqHttpGuard_Reset();
    for (zinqEvent &e : gWeb.listeners) {
        if (e != 0) zinqEvent_DestroyEx(e, nullptr);
        e = 0;
    }
    for (zinqEvent &e : gWeb.certListeners) {
        if (e != 0) zinqEvent_DestroyEx(e, nullptr);
        e = 0;
    }
}

// Writes the message for the caller, undoes whatever createAdmin has built so far and returns the
// same status, so an error path is a single return.
zinq_status fail(zinq_status s, char *error, size_t size)
{
    _zinq_snprintf(error, size, "%s", zinqStatus_GetText(s));
    destroyAdmin();
    return s;
}

zinq_status createAdmin(char *error, size_t size)
{
    // Checked before anything is created, so this path returns without destroyAdmin.
    if (gQzcache.httpOnly && gQzcache.httpsOnly) {
        _zinq_derror("Conflict: -http-only and -https-only are mutually exclusive.");
        _zinq_snprintf(error, size, "%s", zinqStatus_GetText(ZINQ_INIT_FAILURE));
        return ZINQ_INIT_FAILURE;
    }
    // A null spec leaves that scheme out; below, it also decides whether a URL is fetched and
    // logged.
    const char *httpSpec = gQzcache.httpsOnly ? nullptr : gQzcache.httpSpec;
    const char *httpsSpec = gQzcache.httpOnly ? nullptr : gQzcache.httpsSpec;
    zinqCerthold_SetCaseHandler(CERTHOLD_CASE_HTTPS, kHttpsLabel,
                                gQzcache.httpOnly ? nullptr : registerWeb, nullptr);
    // Only the default port gives way to one the system picks.
    const zinq_bool ephemeral = gQzcache.httpGiven ? ZINQ_FALSE : ZINQ_TRUE;
    if (zinq_status s = zinqHttp_Create(&gWeb.server, httpSpec, httpsSpec, ephemeral); s != ZINQ_OK) {
        // Makes sure destroyAdmin, called by fail, doesn't destroy a server that was never
        // created.
        gWeb.server = 0;
        return fail(s, error, size);
    }
    for (size_t i = 0; i < kQzcachePageCount; i++) {
        // The table row travels as the closure and comes back in onPage. The const_cast only fits
        // the callback's void pointer; onPage reads the row and never writes it.
        zinq_status s = zinqHttp_CreateListener(gWeb.server, &gWeb.listeners[i], ZINQ_ID_DEFAULT_QUEUE,
                                                onPage, kQzcachePages[i].name,
                                                const_cast<PageRow *>(&kQzcachePages[i]));
        if (s != ZINQ_OK) {
            gWeb.listeners[i] = 0;
            return fail(s, error, size);
        }
    }
    // Set before the certificate listeners exist, so their handlers find the checks and the frame
    // in place.
    gQzdCertPageHooks = &kCertPageHooks;
    for (size_t i = 0; i < kCertPageCount; i++) {
        zinq_status s = zinqHttp_CreateListener(gWeb.server, &gWeb.certListeners[i], ZINQ_ID_DEFAULT_QUEUE,
                                                kCertPages[i].handler, kCertPages[i].name, nullptr);
        if (s != ZINQ_OK) {
            gWeb.certListeners[i] = 0;
            return fail(s, error, size);
        }
    }
    // The URLs are asked of the server instead of being copied from the specs, since the system
    // may have picked the port. A scheme that is off, or whose URL can't be had, leaves an empty
    // string.
    gQzcache.httpUrl[0] = gQzcache.httpsUrl[0] = '\0';
    if (httpSpec != nullptr &&
        zinqHttp_GetHttpUrl(gWeb.server, gQzcache.httpUrl, sizeof gQzcache.httpUrl) != ZINQ_OK)
        gQzcache.httpUrl[0] = '\0';
    if (httpsSpec != nullptr &&
        zinqHttp_GetHttpsUrl(gWeb.server, gQzcache.httpsUrl, sizeof gQzcache.httpsUrl) != ZINQ_OK)
        gQzcache.httpsUrl[0] = '\0';
    if (httpSpec != nullptr) _zinq_derror("Http interface - %s", gQzcache.httpUrl);
    if (httpsSpec != nullptr) _zinq_derror("Https interface - %s", gQzcache.httpsUrl);
    // Started last, when listeners, hooks and URLs are ready. If it fails, fail takes everything
    // down again.
    if (zinq_status s = zinqHttp_Start(gWeb.server); s != ZINQ_OK) return fail(s, error, size);
    return ZINQ_OK;
}

// Being noexcept, an exception from createAdmin would end the program here instead of passing into
// the caller.
zinq_status createAdminHook(char *error, size_t size) noexcept
{
    return createAdmin(error, size);
}

void destroyAdminHook() noexcept
{
    destroyAdmin();
}

} // namespace

// ---- replies ----

void sendMain(zinqMsg request, const char *subtitle, const char *body)
{
    char date[48], clock[48];
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    // struct tm counts years from 1900 and months from 0, so tm_year 100 and tm_mon 0 print as
    // 2000 and 01. Date and clock come from the same `now`, so they can't disagree around
    // midnight.
    snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday);
    snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    Html b(kMainFrame);
    // As in sendTitled, only the host name is encoded; subtitle and body are taken as markup, and
    // the body goes in last.
    b.text("$_HOSTNAME_$", gQzcache.hostName)
        .set("$_SUBTITLE_$", subtitle)
        .set("$_VERSION_$", kVersion)
        .text("$_HOSTNAME_$", gQzcache.hostName)
        .set("$_DATENOW_$", date)
        .set("$_TIMENOW_$", clock)
        .set("$_SUBTITLE_$", subtitle)
        .set("$_BODY_$", body);
    replyHtml(request, b);
}

void sendError(zinqMsg request, zinq_status status, const char *description)
{
    Html body(kErrorBody);
    // Callers with a message of their own and no failed call, such as redirectTo, pass ZINQ_OK;
    // the blank keeps a success text off an error page.
    body.set("$_STATUSTEXT_$", status == ZINQ_OK ? " " : zinqStatus_GetText(status))
        .text("$_DESCRIPTION_$", description != nullptr ? description : "");
    sendTitled(request, "User Error", body.str());
}

// The status text shows twice on the page: in bold from sendError and again at the end of the
// description.
void sendErrorWith(zinqMsg request, zinq_status status, const char *text)
{
    char message[256];
    _zinq_snprintf(message, sizeof message, "%s %s", text, zinqStatus_GetText(status));
    sendError(request, status, message);
}

void sendOk(zinqMsg request, const char *text)
{
    Html body(kOkBody);
    body.text("$_OK_STRING_$", text);
    sendTitled(request, "OK", body.str());
}

void sendNotFound(zinqMsg request)
{
    sendTitled(request, "Not Found", kNotFoundBody);
}

void sendSecurityUpdated(zinqMsg request)
{
    sendTitled(request, "Security Information", kSecurityUpdatedBody);
}

void sendRedirect(zinqMsg request, const char *page)
{
    const char *host = nullptr;
    // Tested here as well as in redirectTo, so a request lacking both host and "qz-meta" gets the
    // host error, not Not Found.
    if (zinqMsg_GetStringEx(request, "host", &host, 0) != ZINQ_OK || host == nullptr) {
        sendError(request, ZINQ_OK, "Unable to determine host for refreshing screen");
        return;
    }
    zinqMsg meta = metaOf(request);
    if (meta == nullptr) {
        sendNotFound(request);
        return;
    }
    // Stays on the scheme the request came in on, unlike schemeAnswered, which switches it. The
    // request's query isn't carried over.
    redirectTo(request, page, sslOf(meta));
}

bool hasPostData(zinqMsg request)
{
    zinqMsg post = nullptr;
    // Asks only whether the message is there; one without fields counts as well.
    return zinqMsg_GetMsgEx(request, "post-data", &post, 0) == ZINQ_OK && post != nullptr;
}

const char *postField(zinqMsg request, const char *name)
{
    zinqMsg post = nullptr;
    if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) != ZINQ_OK || post == nullptr)
        return nullptr;
    const char *value = nullptr;
    if (zinqMsg_GetStringEx(post, name, &value, 0) != ZINQ_OK) return nullptr;
    // Keeps "not posted" (NULL) apart from "posted without a value" (an empty string), so a
    // handler can tell an absent field from one left blank.
    return value != nullptr ? value : "";
}

void replyImage(zinqMsg request, const unsigned char *bytes, zinq_u32 size)
{
    reply(request, bytes, size, "image/jpeg");
}

} // namespace qzcacheweb

// A const at namespace scope is local to its source file by default; the extern declaration in
// web.h is what lets the rest of the program link to this record, so that include must stay.
const qzcacheAdminRec kQzcacheWebAdmin = {
    qzcacheweb::createAdminHook,  // create
    qzcacheweb::destroyAdminHook, // destroy
};
