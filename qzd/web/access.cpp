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

#include "httpserver/guard.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "qzd/web/seam.h"
#include "qzd/web/internal.h"
#include "zinq/transport.h"

namespace qzdweb {

namespace {

// Seconds an administrator keeps the slot after the last request.
constexpr zinq_i64 kIdleSeconds = 600;

// The single administrator slot. An empty `current` is the test for a free slot, and `lastRequest`
// only means something while a name is set.
struct Login {
    char current[128] = ""; // the current administrator's name, "" for nobody
    // In the whole seconds of nowSeconds; checkLogin moves it forward on each request the holder
    // makes.
    zinq_i64 lastRequest = 0;
};
Login gLogin;

// administratorForm reads these field names back, and it compares the "Delete" button value
// exactly; a post with another `type` value takes the add or update path. Change the two together.
constexpr const char *kParametersTemplate =
    "<form name=\"add_userpass\" method=\"post\" action=\"/security-configure\">\n"
    "<table>\n<tr><th colspan=\"2\">Administrator</th></tr>\n"
    "<tr><td>User</td><td><input type=\"text\" name=\"user\" value=\"$_USERNAME_$\"></td></tr>\n"
    "<tr><td>Password</td><td><input type=\"password\" name=\"pass1\"></td></tr>\n"
    "<tr><td>Password again</td><td><input type=\"password\" name=\"pass2\"></td></tr>\n"
    "</table>\n<p><input type=\"submit\" name=\"type\" value=\"Add/Update\"> "
    "<input type=\"submit\" name=\"type\" value=\"Delete\"></p>\n</form>\n";

// Browsers leave unticked checkboxes out of a post, so setLoggingPage looks only at whether a
// field is present and ignores its value.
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

// ---- the access guard every program's pages share (httpserver/guard.h) ----

zinqQueue guardQueue() { return pageQueue(); }
// The guard's clock is a floating-point one, separate from the whole seconds that checkLogin uses
// for the idle time.
zinq_f64 guardNow() { return nowExact(); }
bool guardHasAdministrator() { return administratorCount() != 0; }
void guardLogLogin(const char *line) { _qzdConfig_Log("%s", line); }

// The daemons' guard: the secure daemon keeps its configuration pages to its own host until it
// has an administrator.
const _zinqHttpGuardRec *guard()
{
    // Initialised by position, so the entries must stay in the order of the record's fields. Built
    // once and shared by all callers.
    static _zinqHttpGuardRec g = {
        "QZ Daemon Administration", // realm
        guardQueue,                 // pageQueue
        guardNow,                   // now
        guardHasAdministrator,      // hasAdministrator
        false,                      // localUntilAdministrator, the build's below
        sendUserError,              // refuse
        guardLogLogin,              // logLogin
        _qzdLog_Escape,             // escape
    };
    // Set again on each call, so the record follows the build that gBuild points to at that
    // moment.
    g.localUntilAdministrator = gBuild->secure;
    return &g;
}

// The administrator whose credential it is, copied into the closure's 128 bytes.
bool matchesAdministrator(const char *credential, void *closure)
{
    // The lookup goes by the whole encoded credential, so a wrong password and an unknown user
    // look the same here: no match.
    const char *user = nullptr;
    if (_qzd_GetConfigUser(&user, credential) != ZINQ_OK || user == nullptr) return false;
    // The pointer is into the table: copy it under its guard.
    zinq::MutexLock lock(gQzd.mutex);
    // The 128 must equal the size of `name` in checkLogin, which is the buffer passed as the
    // closure.
    snprintf(static_cast<char *>(closure), 128, "%s", user);
    return true;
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
    // With nobody logged in there is no right to claim, whatever the table holds. The first entry
    // is the one that may delete users, add users and change the passwords of others.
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

// Checks the form field by field, then deletes, adds or updates. Each path sends exactly one
// reply, so a refusal must return at once. Runs after securePage, which has already settled who
// holds the login slot.
void administratorForm(zinqMsg request)
{
    const char *type = postField(request, "type");
    const char *user = postField(request, "user");
    const char *pass1 = postField(request, "pass1");
    const char *pass2 = postField(request, "pass2");
    // A field that is absent means the post did not come from the form, while one left blank
    // arrives as an empty string and gets its own message below. Delete needs both password fields
    // present too, though they may be empty.
    if (type == nullptr || user == nullptr || pass1 == nullptr || pass2 == nullptr) {
        sendServerError(request);
        return;
    }
    if (user[0] == '\0') return sendUserError(request, ZINQ_INVALID_ARG, "User field can not be empty.");
    // Counts bytes. This limit and the one on the password are what the buffer sizes further down
    // rely on.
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
        // Comes before the currentIsFirst test, which is false for an empty table and would
        // produce a misleading refusal.
        if (administratorCount() == 0)
            return sendUserError(request, ZINQ_INVALID_ARG, "No administrator and password is set.");
        if (!currentIsFirst()) {
            snprintf(text, sizeof text, "'%s' is not allowed to delete a user.", gLogin.current);
            return sendUserError(request, ZINQ_INVALID_ARG, text);
        }
        zinq_status s = _qzd_RemoveConfigUser(user, message, sizeof message);
        if (s == ZINQ_NOT_FOUND) return sendUserError(request, s, message);
        if (s != ZINQ_OK) return sendServerError(request);
        // The first administrator may delete its own entry. With amy and bob in the table, amy
        // deleting amy leaves a slot held by a name no longer listed; without the reset bob would
        // be turned away until the idle time ran out.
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
    // The longest input is 16 + 1 + 16 = 33 bytes, 34 with the terminator, which fits in 40.
    // Base64 turns 33 bytes into 44 characters, 45 with the terminator, which fits in 64. Raising
    // either length limit means resizing both buffers.
    char plain[40], credential[64];
    snprintf(plain, sizeof plain, "%s:%s", user, pass1);
    zinq_status encoded = zinqHttp_Base64Encode(plain, credential, sizeof credential);
    // Wiped before the result is looked at, so the failure path is covered as well. Unlike a plain
    // memset, explicit_bzero is not optimised away.
    explicit_bzero(plain, sizeof plain);
    if (encoded != ZINQ_OK)
        return sendUserError(request, ZINQ_INVALID_ARG, "Password generation failed");
    zinq_status s = ZINQ_OK;
    if (!isAdministrator(user)) {
        // An empty table has no first entry, so the very first administrator is added without this
        // right. After that only the first entry may add others.
        if (administratorCount() != 0 && !currentIsFirst()) {
            explicit_bzero(credential, sizeof credential);
            snprintf(text, sizeof text, "'%s' is not allowed to add a user.", gLogin.current);
            return sendUserError(request, ZINQ_INVALID_ARG, text);
        }
        s = _qzd_AddConfigUser(user, credential, message, sizeof message);
    } else {
        // Administrators may change their own password; changing another's takes the first entry.
        if (strcmp(gLogin.current, user) != 0 && !currentIsFirst()) {
            explicit_bzero(credential, sizeof credential);
            snprintf(text, sizeof text, "You are not allowed to change password for '%s'.", user);
            return sendUserError(request, ZINQ_INVALID_ARG, text);
        }
        // The login slot holds a name and no credential, so it stays as it is after a password
        // change.
        s = _qzd_ChangeUserpass(user, credential, message, sizeof message);
    }
    explicit_bzero(credential, sizeof credential);
    if (s != ZINQ_OK) return sendUserError(request, s, message);
    sendSecurityInformation(request);
}

} // namespace

// Never null, but it points into gLogin: the text changes with the next login or reset, so copy it
// to keep it.
const char *currentAdministrator() { return gLogin.current; }

// A snapshot: the lock is released on return, so the table may have changed by the time the caller
// uses the number.
zinq_u32 administratorCount()
{
    zinq::MutexLock lock(gQzd.mutex);
    return gQzdUsers.count;
}

// Empties the slot, so the next administrator to pass checkLogin gets it without waiting for the
// idle time.
void resetLogin() { gLogin = Login{}; }

void resetThrottle() { _zinqHttpGuard_Reset(); }

// True means the caller goes on to serve the page. False means a redirect or an error has already
// been sent, so the caller must return without replying.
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
    // A missing or unreadable flag counts as plain HTTP, which sends a secure page towards the
    // redirect instead of serving it.
    if (zinqMsg_GetBoolEx(meta, "ssl", &ssl, 0) != ZINQ_OK) ssl = ZINQ_FALSE;
    const char *args = sessionArgs(request);
    // The session arguments travel with the redirect: page "logout" with arguments "a=1" becomes
    // "logout?a=1".
    char target[512];
    if (args[0] != '\0')
        snprintf(target, sizeof target, "%s?%s", page, args);
    else
        snprintf(target, sizeof target, "%s", page);
    if (pageClass == kSecure) {
        // With httpOnly set there is no HTTPS side to move to, so secure pages are served where
        // they were asked for.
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
        // The mirror image of the secure case: public pages go back to plain HTTP unless the
        // daemon is httpsOnly.
        if (gQzd.httpsOnly || !ssl) return true;
        sendRedirect(request, target, false);
        return false;
    }
    return true;
}

// Lets a request through when its administrator holds the slot, finds it free, or takes it over
// from an idle holder. Builds without logins and an empty table skip the check and leave the slot
// untouched.
bool checkLogin(zinqMsg request)
{
    if (!gBuild->logins || administratorCount() == 0) return true;
    char name[128] = "";
    if (!_zinqHttpGuard_Login(guard(), request, matchesAdministrator, name)) return false;
    const zinq_i64 now = nowSeconds();
    if (gLogin.current[0] == '\0') {
        logIn(name, now);
        return true;
    }
    if (strcmp(gLogin.current, name) == 0) {
        gLogin.lastRequest = now;
        return true;
    }
    // The limit is inclusive. If the holder's last request was at 1000, another administrator is
    // refused at 1600 (difference 600) and takes over at 1601. A refused request leaves
    // `lastRequest` alone, so retrying does not prolong the wait.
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

// The order matters: the scheme is settled first, so a login is only asked for on the connection
// that will carry the page. Evaluation stops at the first false, and the page functions then
// simply return.
bool securePage(zinqMsg request, const char *page)
{
    return schemeSwitch(request, page, kSecure) && _zinqHttpGuard_Admit(guard(), request, page, false) &&
           checkLogin(request);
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

// The login check runs first, so an administrator who does not hold the slot is refused, or takes
// it and gives it up again within the same request.
void logoutPage(zinqEvent event, zinqMsg request, void *closure) noexcept
{
    if (!securePage(request, "logout")) return;
    // The name is empty when checkLogin let the request through without a login, and then there is
    // no logout to record.
    if (gLogin.current[0] != '\0') _qzdConfig_Log("User [%s] logged out.", zinq::LogText(gLogin.current).c_str());
    resetLogin();
    mainPage(event, request, closure);
}

// Also called directly by setLoggingPage to show the result, in which case the access checks run a
// second time on the same request.
void daemonParametersPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!securePage(request, "daemon_parameters")) return;
    Html body(kParametersTemplate);
    // With an empty table the form suggests a name for the first administrator; otherwise it
    // offers the current one.
    body.setText("$_USERNAME_$", administratorCount() == 0 ? "Administrator" : gLogin.current);
    if (gBuild->routing) {
        zinq_i64 flags = 0;
        {
            zinq::MutexLock lock(gQzd.mutex);
            // Copied out so that the mutex is not held while the page is built.
            flags = gQzd.logFlags;
        }
        Html logging(kLoggingTemplate);
        // The bits match those setLoggingPage stores: flags of 5 tick Connections and Subject data
        // and leave Subject interest clear.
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
    // Built from nothing each time, so an unticked box clears its bit. Ticking Connections and
    // Subject data gives 1 | 4 = 5; posting no boxes gives 0 and turns all three off.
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
