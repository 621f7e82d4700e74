// Who may use which page, over which scheme: the scheme switch, the administrators' login with
// one administrator at a time, the administrator form, logout, and the daemon parameters page
// that carries the form.
//
// The login state lives on the page dispatcher thread only. Credentials are never logged: the
// log and the configuration log name administrators only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "qzd/web/seam.h"
#include "qzd/web/internal.h"
#include "zinq/transport.h"

namespace qzdweb {

namespace {

// Seconds an administrator keeps the slot after the last request.
constexpr zinq_i64 kIdleSeconds = 600;

struct Login {
    char current[128] = ""; // the current administrator's name, "" for nobody
    zinq_i64 lastRequest = 0;
};
Login gLogin;

constexpr const char *kParametersTemplate =
    "<form name=\"add_userpass\" method=\"post\" action=\"/security-configure\">\n"
    "<table>\n<tr><th colspan=\"2\">Administrator</th></tr>\n"
    "<tr><td>User</td><td><input type=\"text\" name=\"user\" value=\"$_USERNAME_$\"></td></tr>\n"
    "<tr><td>Password</td><td><input type=\"password\" name=\"pass1\"></td></tr>\n"
    "<tr><td>Password again</td><td><input type=\"password\" name=\"pass2\"></td></tr>\n"
    "</table>\n<p><input type=\"submit\" name=\"type\" value=\"Add/Update\"> "
    "<input type=\"submit\" name=\"type\" value=\"Delete\"></p>\n</form>\n";

constexpr const char *kLoggingTemplate =
    "<form name=\"logging\" method=\"post\" action=\"/set_logging\">\n"
    "<table>\n<tr><th colspan=\"2\">Routing log</th></tr>\n"
    "<tr><td>Connections</td><td><input type=\"checkbox\" name=\"conns\" $_LOGCONNS_$></td></tr>\n"
    "<tr><td>Subject interest</td><td><input type=\"checkbox\" name=\"subs\" $_LOGSUBS_$></td></tr>\n"
    "<tr><td>Subject data</td><td><input type=\"checkbox\" name=\"data\" $_LOGDATA_$></td></tr>\n"
    "</table>\n<p><input type=\"submit\" value=\"Apply\"></p>\n</form>\n";

constexpr const char *kSecureDefaultTemplate =
    "<form name=\"sd_set_default\" method=\"post\" action=\"/sd_set_default\">\n"
    "<table>\n<tr><th colspan=\"2\">Default network and service</th></tr>\n"
    "<tr><td>Network</td><td><input type=\"text\" name=\"network\" value=\"$_SD_NETWORK_$\"></td></tr>\n"
    "<tr><td>Service</td><td><input type=\"text\" name=\"service\" value=\"$_SD_SERVICE_$\"></td></tr>\n"
    "</table>\n<p><input type=\"submit\" value=\"Set\"></p>\n</form>\n";

// Writes the 401 reply that asks the browser for credentials to the request's inbox. False
// when it cannot be made.
bool askForCredentialsAt(const char *inbox)
{
    zinqMsg reply = nullptr;
    if (inbox == nullptr || zinqMsg_Create(&reply) != ZINQ_OK) return false;
    bool ok = zinqMsg_AddStringEx(reply, "auth-type", "Basic", 0) == ZINQ_OK &&
              zinqMsg_AddStringEx(reply, "realm", "QZ Daemon Administration", 0) == ZINQ_OK &&
              zinqMsg_SetSendSubject(reply, inbox) == ZINQ_OK &&
              zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, reply) == ZINQ_OK;
    zinqMsg_Destroy(reply);
    return ok;
}

bool askForCredentials(zinqMsg request)
{
    const char *inbox = nullptr;
    return zinqMsg_GetReplySubject(request, &inbox) == ZINQ_OK && askForCredentialsAt(inbox);
}

// ---- failed logins, per client address ----
//
// A client whose logins fail is answered later and later: after the second failure each
// answer waits 0.1 s, doubled with every further failure up to 1 s, and a login tried before
// that wait is over is refused without looking at it. A login that succeeds forgets the
// address. At most kThrottledPeers addresses are remembered, the one whose last failure is the
// oldest forgotten first, so that a flood of addresses cannot grow the table.
constexpr size_t kThrottledPeers = 256;
constexpr zinq_u32 kFreeFailures = 2;
constexpr zinq_f64 kFirstDelay = 0.1, kLongestDelay = 1.0;
// Seconds after which a quiet address's failures are forgotten.
constexpr zinq_f64 kFailuresKept = 600;
// Answers waiting for their time at once; beyond that a refusal is answered at once.
constexpr size_t kDelayedAnswers = 64;

struct Failures {
    char peer[32] = "";
    zinq_u32 count = 0;
    zinq_f64 last = 0;      // time of the last failure
    zinq_f64 notBefore = 0; // logins before it are refused unseen
};
Failures gFailures[kThrottledPeers];

struct Delayed {
    zinqEvent timer = 0;
    char *inbox = nullptr; // the request's, answered with the 401 when the timer fires
};
Delayed gDelayed[kDelayedAnswers];

zinq_f64 delayAfter(zinq_u32 failures)
{
    if (failures <= kFreeFailures) return 0;
    zinq_f64 d = kFirstDelay;
    for (zinq_u32 i = kFreeFailures + 1; i < failures && d < kLongestDelay; ++i) d *= 2;
    return d < kLongestDelay ? d : kLongestDelay;
}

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

void answerDelayed(zinqEvent, zinqMsg, void *closure) noexcept
{
    auto *d = static_cast<Delayed *>(closure);
    askForCredentialsAt(d->inbox);
    free(d->inbox);
    zinqEvent_DestroyEx(d->timer, nullptr);
    *d = Delayed{};
}

// The 401, at once or `delay` seconds from now.
void askForCredentialsIn(zinqMsg request, zinq_f64 delay)
{
    if (delay > 0) {
        const char *inbox = nullptr;
        for (Delayed &d : gDelayed) {
            if (d.inbox != nullptr) continue;
            if (zinqMsg_GetReplySubject(request, &inbox) != ZINQ_OK || inbox == nullptr ||
                (d.inbox = strdup(inbox)) == nullptr)
                break;
            if (zinqEvent_CreateTimer(&d.timer, pageQueue(), answerDelayed, delay, &d) == ZINQ_OK) return;
            free(d.inbox);
            d = Delayed{};
            break;
        }
    }
    askForCredentials(request);
}

// Whether a configuration post comes from a page of this site: its Origin (without one, its
// Referer) names the scheme and the host the request came in on. A post that names neither is
// no browser's cross-site post and goes on.
bool postedFromThisSite(zinqMsg request, const Client &client)
{
    const char *origin = nullptr, *host = nullptr;
    if (zinqMsg_GetStringEx(request, "origin", &origin, 0) != ZINQ_OK || origin == nullptr)
        if (zinqMsg_GetStringEx(request, "referer", &origin, 0) != ZINQ_OK) origin = nullptr;
    if (origin == nullptr) return true;
    if (zinqMsg_GetStringEx(request, "host", &host, 0) != ZINQ_OK || host == nullptr) return false;
    const char *scheme = client.ssl ? "https://" : "http://";
    if (strncasecmp(origin, scheme, strlen(scheme)) != 0) return false;
    const char *authority = origin + strlen(scheme);
    const size_t length = strcspn(authority, "/?#");
    return length == strlen(host) && strncasecmp(authority, host, length) == 0;
}

// Whether the user is in the table; daemon mutex taken here.
bool isAdministrator(const char *user)
{
    zinq::MutexLock lock(gQzd.mutex);
    for (zinq_u32 i = 0; i < gQzdUsers.count; ++i)
        if (strcmp(gQzdUsers.names[i], user) == 0) return true;
    return false;
}

// Whether the current administrator is the first one of the table.
bool currentIsFirst()
{
    if (gLogin.current[0] == '\0') return false;
    zinq::MutexLock lock(gQzd.mutex);
    return gQzdUsers.count > 0 && strcmp(gQzdUsers.names[0], gLogin.current) == 0;
}

void logIn(const char *user, zinq_i64 now)
{
    snprintf(gLogin.current, sizeof gLogin.current, "%s", user);
    gLogin.lastRequest = now;
    _qzdConfig_Log("User [%s] logged in.", zinq::LogText(gLogin.current).c_str());
}

void administratorForm(zinqMsg request)
{
    const char *type = postField(request, "type");
    const char *user = postField(request, "user");
    const char *pass1 = postField(request, "pass1");
    const char *pass2 = postField(request, "pass2");
    if (type == nullptr || user == nullptr || pass1 == nullptr || pass2 == nullptr) {
        sendServerError(request);
        return;
    }
    if (user[0] == '\0') return sendUserError(request, ZINQ_INVALID_ARG, "User field can not be empty.");
    if (strlen(user) > 16)
        return sendUserError(request, ZINQ_INVALID_ARG,
                             "User field can not be longer than 16 characters.");
    if (!zinqHtmlBuffer_IsNMTOKENS(user))
        return sendUserError(request, ZINQ_INVALID_ARG,
                             "User field can only contain letters, digits, '.', '-', '_', ':' "
                             "or spaces.");
    char message[512] = "";
    char text[600];
    if (strcmp(type, "Delete") == 0) {
        if (administratorCount() == 0)
            return sendUserError(request, ZINQ_INVALID_ARG, "No administrator and password is set.");
        if (!currentIsFirst()) {
            snprintf(text, sizeof text, "'%s' is not allowed to delete a user.", gLogin.current);
            return sendUserError(request, ZINQ_INVALID_ARG, text);
        }
        zinq_status s = _qzd_RemoveConfigUser(user, message, sizeof message);
        if (s == ZINQ_NOT_FOUND) return sendUserError(request, s, message);
        if (s != ZINQ_OK) return sendServerError(request);
        if (administratorCount() == 0 || !isAdministrator(gLogin.current)) resetLogin();
        return sendSecurityInformation(request);
    }
    if (pass1[0] == '\0')
        return sendUserError(request, ZINQ_INVALID_ARG, "Password field can not be empty.");
    if (strlen(pass1) > 16)
        return sendUserError(request, ZINQ_INVALID_ARG,
                             "Password can not be longer than 16 characters.");
    if (strcmp(pass1, pass2) != 0)
        return sendUserError(request, ZINQ_INVALID_ARG, "Passwords do not match");
    char plain[40], credential[64];
    snprintf(plain, sizeof plain, "%s:%s", user, pass1);
    zinq_status encoded = zinqHttp_Base64Encode(plain, credential, sizeof credential);
    explicit_bzero(plain, sizeof plain);
    if (encoded != ZINQ_OK)
        return sendUserError(request, ZINQ_INVALID_ARG, "Password generation failed");
    zinq_status s = ZINQ_OK;
    if (!isAdministrator(user)) {
        if (administratorCount() != 0 && !currentIsFirst()) {
            explicit_bzero(credential, sizeof credential);
            snprintf(text, sizeof text, "'%s' is not allowed to add a user.", gLogin.current);
            return sendUserError(request, ZINQ_INVALID_ARG, text);
        }
        s = _qzd_AddConfigUser(user, credential, message, sizeof message);
    } else {
        if (strcmp(gLogin.current, user) != 0 && !currentIsFirst()) {
            explicit_bzero(credential, sizeof credential);
            snprintf(text, sizeof text, "You are not allowed to change password for '%s'.", user);
            return sendUserError(request, ZINQ_INVALID_ARG, text);
        }
        s = _qzd_ChangeUserpass(user, credential, message, sizeof message);
    }
    explicit_bzero(credential, sizeof credential);
    if (s != ZINQ_OK) return sendUserError(request, s, message);
    sendSecurityInformation(request);
}

} // namespace

const char *currentAdministrator() { return gLogin.current; }

zinq_u32 administratorCount()
{
    zinq::MutexLock lock(gQzd.mutex);
    return gQzdUsers.count;
}

void resetLogin() { gLogin = Login{}; }

void resetThrottle()
{
    for (Delayed &d : gDelayed) {
        if (d.timer != 0) zinqEvent_DestroyEx(d.timer, nullptr);
        free(d.inbox);
        d = Delayed{};
    }
    for (Failures &f : gFailures) f = Failures{};
}

bool schemeSwitch(zinqMsg request, const char *page, PageClass pageClass)
{
    // The plain daemon serves everything over HTTP.
    if (!gBuild->logins) return true;
    zinqMsg meta = nullptr;
    if (zinqMsg_GetMsgEx(request, "qz-meta", &meta, 0) != ZINQ_OK || meta == nullptr) {
        sendServerError(request);
        return false;
    }
    zinq_bool ssl = ZINQ_FALSE;
    if (zinqMsg_GetBoolEx(meta, "ssl", &ssl, 0) != ZINQ_OK) ssl = ZINQ_FALSE;
    const char *args = sessionArgs(request);
    char target[512];
    if (args[0] != '\0')
        snprintf(target, sizeof target, "%s?%s", page, args);
    else
        snprintf(target, sizeof target, "%s", page);
    if (pageClass == kSecure) {
        if (gQzd.httpOnly || ssl) return true;
        // A form posted over plain HTTP is never moved: its fields have travelled already.
        if (hasPostData(request)) {
            sendServerError(request);
            return false;
        }
        sendRedirect(request, target, true);
        return false;
    }
    if (pageClass == kPublic) {
        if (gQzd.httpsOnly || !ssl) return true;
        sendRedirect(request, target, false);
        return false;
    }
    return true;
}

bool checkLogin(zinqMsg request)
{
    if (!gBuild->logins || administratorCount() == 0) return true;
    const char *header = nullptr;
    if (zinqMsg_GetStringEx(request, "authorization", &header, 0) != ZINQ_OK || header == nullptr) {
        askForCredentials(request);
        return false;
    }
    const Client client = clientOf(request);
    const zinq_f64 exact = nowExact();
    if (Failures *f = failuresOf(client.peer, exact); f != nullptr && exact < f->notBefore) {
        // Still waiting after its last failure: refused unseen, when the wait is over.
        askForCredentialsIn(request, f->notBefore - exact);
        return false;
    }
    const char *blank = strchr(header, ' ');
    const char *user = nullptr;
    if (blank == nullptr || _qzd_GetConfigUser(&user, blank + 1) != ZINQ_OK || user == nullptr) {
        const Failures *f = recordFailure(client.peer, exact);
        _qzdConfig_Log("Failed administrator login from %s.", zinq::LogText(client.peer).c_str());
        askForCredentialsIn(request, f->notBefore - exact);
        return false;
    }
    if (Failures *f = failuresOf(client.peer, exact); f != nullptr) *f = Failures{};
    char name[128];
    {
        // The pointer is into the table: copy it under its guard.
        zinq::MutexLock lock(gQzd.mutex);
        snprintf(name, sizeof name, "%s", user);
    }
    const zinq_i64 now = nowSeconds();
    if (gLogin.current[0] == '\0') {
        logIn(name, now);
        return true;
    }
    if (strcmp(gLogin.current, name) == 0) {
        gLogin.lastRequest = now;
        return true;
    }
    if (now - gLogin.lastRequest <= kIdleSeconds) {
        char text[200];
        snprintf(text, sizeof text, "User '%s' is currently logged in, please try later",
                 gLogin.current);
        sendUserError(request, ZINQ_INVALID_ARG, text);
        return false;
    }
    _qzdConfig_Log("User [%s] logged out.", zinq::LogText(gLogin.current).c_str());
    logIn(name, now);
    return true;
}

bool securePage(zinqMsg request, const char *page)
{
    if (!schemeSwitch(request, page, kSecure)) return false;
    const Client client = clientOf(request);
    if (hasPostData(request) && !postedFromThisSite(request, client)) {
        // A browser sends a site's cached credentials with another site's form as well: such a
        // post changes nothing.
        const char *origin = nullptr;
        if (zinqMsg_GetStringEx(request, "origin", &origin, 0) != ZINQ_OK || origin == nullptr)
            if (zinqMsg_GetStringEx(request, "referer", &origin, 0) != ZINQ_OK || origin == nullptr)
                origin = "";
        _zinq_derror("Refused a post to %s from another site (%s) from %s.", page,
                     zinq::LogText(origin).c_str(), zinq::LogText(client.peer).c_str());
        sendUserError(request, ZINQ_NOT_PERMITTED,
                      "This form was posted from another site. Nothing was changed.");
        return false;
    }
    if (gBuild->secure && administratorCount() == 0 && !client.local) {
        // Until it has an administrator, whoever reached the pages could make himself one.
        _zinq_derror("Refused the configuration page %s to %s: no administrator yet.", page,
                     zinq::LogText(client.peer).c_str());
        sendUserError(request, ZINQ_NOT_PERMITTED,
                      "No administrator yet. Until the first administrator is added, the "
                      "configuration pages are served only on the host of the daemon.");
        return false;
    }
    return checkLogin(request);
}

void securityConfigurePage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!securePage(request, "security-configure")) return;
    if (!hasPostData(request)) {
        sendServerError(request);
        return;
    }
    administratorForm(request);
}

void logoutPage(zinqEvent event, zinqMsg request, void *closure) noexcept
{
    if (!securePage(request, "logout")) return;
    if (gLogin.current[0] != '\0') _qzdConfig_Log("User [%s] logged out.", zinq::LogText(gLogin.current).c_str());
    resetLogin();
    mainPage(event, request, closure);
}

void daemonParametersPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!securePage(request, "daemon_parameters")) return;
    Html body(kParametersTemplate);
    body.setText("$_USERNAME_$", administratorCount() == 0 ? "Administrator" : gLogin.current);
    if (gBuild->routing) {
        zinq_i64 flags = 0;
        {
            zinq::MutexLock lock(gQzd.mutex);
            flags = gQzd.logFlags;
        }
        Html logging(kLoggingTemplate);
        logging.set("$_LOGCONNS_$", (flags & 1) != 0 ? "checked" : nullptr)
            .set("$_LOGSUBS_$", (flags & 2) != 0 ? "checked" : nullptr)
            .set("$_LOGDATA_$", (flags & 4) != 0 ? "checked" : nullptr);
        body.add(logging.text());
    }
    if (gBuild->secure) {
        // The security store reads its default pair under its own lock.
        const char *network = _qzdSecurity_DefaultNetwork();
        const char *service = _qzdSecurity_DefaultService();
        Html defaults(kSecureDefaultTemplate);
        defaults.setText("$_SD_NETWORK_$", network != nullptr ? network : "")
            .setText("$_SD_SERVICE_$", service != nullptr ? service : "");
        body.add(defaults.text());
    }
    sendPage(request, "Daemon Parameters Configuration", body.text());
}

void setLoggingPage(zinqEvent event, zinqMsg request, void *closure) noexcept
{
    if (!securePage(request, "set_logging")) return;
    if (!hasPostData(request)) {
        sendServerError(request);
        return;
    }
    zinq_i64 flags = (postField(request, "conns") != nullptr ? 1 : 0) |
                     (postField(request, "subs") != nullptr ? 2 : 0) |
                     (postField(request, "data") != nullptr ? 4 : 0);
    {
        zinq::MutexLock lock(gQzd.mutex);
        gQzd.logFlags = flags;
    }
    char message[512] = "";
    if (zinq_status s = _qzd_UpdateGeneralRecord(message, sizeof message); s != ZINQ_OK) {
        sendUserError(request, s, message);
        return;
    }
    _zinq_derror("Logging: [Connections - %s], [Subject Interest - %s], [Subject Data - %s].",
                 (flags & 1) != 0 ? "on" : "off", (flags & 2) != 0 ? "on" : "off",
                 (flags & 4) != 0 ? "on" : "off");
    daemonParametersPage(event, request, closure);
}

} // namespace qzdweb
