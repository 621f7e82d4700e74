// The secure daemon's administration pages (see sdpages.h). They check the form, call the
// security store's operations (which validate, store and log) and answer with the next page;
// every outside text shown is HTML-encoded.
#include "qzd/websecure/sdpages.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "httpserver/htmlbuffer.h"
#include "libqz/base/thread.h"
#include "qzd/websecure/seam.h"
#include "qzd/secure/sd.h"
#include "qzd/web/internal.h"
#include "qzd/websecure/certpages.h"

namespace {

using namespace qzdweb;

// Serves the forms that manage users with their passwords and certificates, authorized network and
// service pairs, subjects, and the default pair. Each handler starts with securePage and stops if
// that refuses; it then reads the posted fields, calls an operation of the store, and answers with
// an error, a redirect or the updated list. Lists are read from gSd under its lock, and the
// finished page is sent after the lock is released. The two tables at the end tie page names to
// handlers; the second serves the certificate holder's pages by installing this daemon's hooks
// before each call.
constexpr size_t kErrorSize = 256;

// The list allows several users at once. Remove takes all of them, while Password and Certificates
// use the first; the name of the button pressed tells editUsersPage which was meant.
constexpr const char *kUsersTemplate =
    "<form method=\"post\" action=\"sd_add_user\">\n"
    "<p>User name <input type=\"text\" name=\"username\"> "
    "<input type=\"submit\" name=\"Add_button\" value=\"Add User\"></p>\n</form>\n"
    "<form method=\"post\" action=\"sd_edit_users\">\n"
    "<p><select name=\"users\" multiple size=\"10\">$_SD_OPTION_LIST_$</select></p>\n"
    "<p><input type=\"submit\" name=\"Remove_button\" value=\"Remove\"> "
    "<input type=\"submit\" name=\"Password_button\" value=\"Password\"> "
    "<input type=\"submit\" name=\"Certificates_button\" value=\"Certificates\"></p>\n</form>\n";

// The hidden field carries the user's name to setUserPasswordPage, since nothing is kept between
// the two requests.
constexpr const char *kPasswordTemplate =
    "<form method=\"post\" action=\"sd_set_user_password\">\n"
    "<p>User <b>$_SD_USERNAME_$</b></p>\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<table><tr><td>Password</td><td><input type=\"password\" name=\"password\"></td></tr>\n"
    "<tr><td>Confirm password</td><td><input type=\"password\" name=\"confirmed_password\"></td></tr></table>\n"
    "<p><input type=\"submit\" name=\"Set_button\" value=\"Set Password\"></p>\n</form>\n";

// Both forms carry the user in a hidden field of their own, because a browser posts just the
// fields of the form that was submitted.
constexpr const char *kCertificatesTemplate =
    "<p>Certificates of user <b>$_SD_USERNAME_$</b></p>\n"
    "<form method=\"post\" action=\"sd_add_user_certificate\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<p><input type=\"submit\" name=\"Add_button\" value=\"Add Certificate\"></p>\n</form>\n"
    "<form method=\"post\" action=\"sd_edit_user_certificates\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<p><select name=\"certificates\" size=\"10\">$_SD_OPTION_LIST_$</select></p>\n"
    "<p><input type=\"submit\" name=\"Remove_button\" value=\"Remove\"> "
    "<input type=\"submit\" name=\"View_button\" value=\"View\"> "
    "<input type=\"submit\" name=\"Move_Up_button\" value=\"Move Up\"></p>\n</form>\n";

// One placeholder name serves the posted value and the visible text; option fills the value first.
constexpr const char *kOptionTemplate =
    "<option value=\"$_SD_OPTION_PLACEHOLDER_$\">$_SD_OPTION_PLACEHOLDER_$</option>\n";

constexpr const char *kCertificateViewTemplate =
    "<p>Certificate $_SD_CERTIFICATE_INDEX_$ of user <b>$_SD_USERNAME_$</b> on $_SD_DAEMON_NAME_$</p>\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<table>\n"
    "<tr><td>ID</td><td>$_SD_CERTIFICATE_ID_$</td></tr>\n"
    "<tr><td>Assigned</td><td>$_SD_ASSIGNMENT_DATE_$</td></tr>\n"
    "<tr><td>Original file</td><td>$_SD_ORIGINAL_FILE_$</td></tr>\n"
    "<tr><td>Version</td><td>$_SD_VERSION_$</td></tr>\n"
    "<tr><td>Serial number</td><td>$_SD_SERIAL_NUMBER_$</td></tr>\n"
    "<tr><td>Issuer</td><td>$_SD_ISSUER_$</td></tr>\n"
    "<tr><td>Valid not before</td><td>$_SD_VALID_NOT_BEFORE_$</td></tr>\n"
    "<tr><td>Valid not after</td><td>$_SD_VALID_NOT_AFTER_$</td></tr>\n"
    "<tr><td>Public key</td><td>$_SD_PUBLIC_KEY_ENGINE_$</td></tr>\n"
    "<tr><td>Subject</td><td>$_SD_SUBJECT_$</td></tr>\n"
    "</table>\n<p><a href=\"$_SD_BACK_LINK_$\">Back</a></p>\n";

// Posts to the same page that shows it: addUserCertificatePage tells opening the form from
// submitting it by the button's name.
constexpr const char *kCertificateAddTemplate =
    "<p>New certificate for user <b>$_SD_USERNAME_$</b> on $_SD_DAEMON_NAME_$</p>\n"
    "<form method=\"post\" action=\"sd_add_user_certificate\">\n"
    "<input type=\"hidden\" name=\"hidden_name\" value=\"$_SD_HIDDEN_NAME_$\">\n"
    "<p>File <input type=\"text\" name=\"certificate_pathname\"> Pass phrase "
    "<input type=\"password\" name=\"certificate_passphrase\"> "
    "<input type=\"submit\" name=\"Add_From_File_button\" value=\"Add From File\"></p>\n"
    "<p><textarea name=\"certificate_text\" rows=\"20\" cols=\"70\"></textarea></p>\n"
    "<p><input type=\"submit\" name=\"Add_From_Text_button\" value=\"Add From Text\"></p>\n</form>\n";

constexpr const char *kPairsTemplate =
    "<form method=\"post\" action=\"/sd_remove_networks_services\">\n"
    "<table>\n<tr><th></th><th>Network</th><th>Service</th></tr>\n"
    "$_SD_AUTHORIZED_NETWORKS_SERVICES_LIST_$</table>\n"
    "<p><input type=\"submit\" value=\"Remove\"></p>\n</form>\n"
    "<form method=\"post\" action=\"/sd_add_network_service\">\n"
    "<p>Network <input type=\"text\" name=\"network\"> Service <input type=\"text\" name=\"service\"> "
    "<input type=\"submit\" name=\"type\" value=\"Authorize\"></p>\n</form>\n";

// The checkboxes of all rows share one name, so the ticked keys arrive as repeated fields, which
// postFields collects.
constexpr const char *kPairLineTemplate =
    "<tr><td><input type=\"checkbox\" name=\"$_SD_LISTTYPE_$\" value=\"$_SD_REMOVEKEY_$\"></td>"
    "<td>$_SD_NETWORK_$</td><td>$_SD_SERVICE_$</td></tr>\n";

constexpr const char *kPairsEmptyTemplate =
    "<tr><td colspan=\"3\">No network and service is authorized besides the default.</td></tr>\n";

// The rows of both lists sit in one form, so a single Remove can take subjects from both; the
// checkbox name tells removeSubjectsPage which list a subject belongs to.
constexpr const char *kSubjectsTemplate =
    "<form method=\"post\" action=\"/sd_remove_subjects\">\n"
    "<table>\n<tr><th colspan=\"2\">Publishable subjects</th></tr>\n$_SD_PUBLISHABLE_LIST_$"
    "<tr><th colspan=\"2\">Subscribable subjects</th></tr>\n$_SD_SUBSCRIBABLE_LIST_$</table>\n"
    "<p><input type=\"submit\" value=\"Remove\"></p>\n</form>\n"
    "<form method=\"post\" action=\"/sd_add_subject\">\n"
    "<p>Subject <input type=\"text\" name=\"subject\"> "
    "<input type=\"submit\" name=\"publishable\" value=\"Authorize to Send\"> "
    "<input type=\"submit\" name=\"subscribable\" value=\"Authorize to Listen\"> "
    "<input type=\"submit\" name=\"both\" value=\"Authorize to Listen and Send\"></p>\n</form>\n";

constexpr const char *kSubjectLineTemplate =
    "<tr><td><input type=\"checkbox\" name=\"$_SD_LISTTYPE_$\" value=\"$_SD_REMOVEKEY_$\"></td>"
    "<td>$_SD_SUBJECT_$</td></tr>\n";

constexpr const char *kSubjectsEmptyTemplate = "<tr><td colspan=\"2\">No subject.</td></tr>\n";

// Before gBuild is set, the name falls back to that of the daemon without routing.
const char *daemonName() { return gBuild != nullptr && gBuild->routing ? "qzsrd" : "qzsd"; }

// Every posted value of a field, in order.
std::vector<std::string> postFields(zinqMsg request, const char *name)
{
    std::vector<std::string> values;
    zinqMsg post = nullptr;
    // No posted form gives an empty list, which callers treat like a form with nothing selected.
    if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) != ZINQ_OK || post == nullptr) return values;
    zinqMsgField f;
    // Instances of a field count from 1. The loop ends at the first number the message does not
    // have, and values that are not strings are passed over.
    for (zinq_u32 i = 1; zinqMsg_GetFieldInstance(post, name, &f, i) == ZINQ_OK; ++i) {
        if (f.type == ZINQMSG_STRING && f.data.str != nullptr) values.emplace_back(f.data.str);
    }
    return values;
}

// Browsers send the name of the submit button that was pressed and not of the others, so this
// tells which action was chosen.
bool posted(zinqMsg request, const char *name) { return postField(request, name) != nullptr; }

std::string urlEncoded(const char *text)
{
    // The encoder's result belongs to the caller and is released with free; if it returns null,
    // the text becomes empty.
    char *e = zinqHtmlBuffer_UrlEncode(text);
    std::string s = e != nullptr ? e : "";
    free(e);
    return s;
}

std::string option(const char *value, const char *text)
{
    Html o(kOptionTemplate);
    // Each call fills the next placeholder of that name, so the first goes into the value
    // attribute and the second between the tags.
    o.setText("$_SD_OPTION_PLACEHOLDER_$", value).setText("$_SD_OPTION_PLACEHOLDER_$", text, true);
    return o.text();
}

// ---- users ----

void usersPage(zinqMsg request)
{
    std::vector<std::string> names;
    {
        // Names are copied while the lock is held; sorting, building the HTML and sending then
        // happen without holding up other users of the store.
        zinq::MutexLock lock(gSd->lock);
        __zinqHashIterator it;
        _zinqHash_IteratorInit(gSdUsers, &it);
        void *item = nullptr;
        while (_zinqHash_Next(&it, nullptr, &item)) names.emplace_back(static_cast<_sdUserRec *>(item)->name);
    }
    // The hash table has no useful order, so the names are sorted for display.
    std::sort(names.begin(), names.end());
    std::string options;
    for (const std::string &n : names) options += option(n.c_str(), n.c_str());
    Html body(kUsersTemplate);
    body.set("$_SD_OPTION_LIST_$", options.c_str());
    sendPage(request, "Users", body.text());
}

void certificatesPage(zinqMsg request, const char *user)
{
    // The list is not a copy: it is not freed here and is read only while the lock below is held,
    // which is why the options are built inside that block.
    _sdUserCertificateRec *const *list = nullptr;
    zinq_u32 count = 0;
    char error[kErrorSize] = "";
    std::string options;
    {
        zinq::MutexLock lock(gSd->lock);
        zinq_status s = sd_GetUserCertificates(&list, &count, user, error, sizeof error);
        if (s != ZINQ_OK) {
            sendUserError(request, s, error);
            return;
        }
        for (zinq_u32 i = 0; i < count; ++i) {
            // A 64-bit id has at most 20 digits, so both buffers are large enough: the longer text
            // needs 35 characters and its NUL.
            char value[32], text[64];
            snprintf(value, sizeof value, "%" PRIu64, list[i]->certificate->id);
            // The position shown counts from 1, while the posted value is the id: the first
            // certificate with id 42 reads "1. ID=42" and posts 42. Removing or moving a
            // certificate changes positions but does not disturb what a form already refers to.
            snprintf(text, sizeof text, "%u. ID=%" PRIu64, i + 1, list[i]->certificate->id);
            options += option(value, text);
        }
    }
    Html body(kCertificatesTemplate);
    // The hidden name is set twice because the template has two forms and each call fills one
    // placeholder.
    body.setText("$_SD_USERNAME_$", user, true)
        .setText("$_SD_HIDDEN_NAME_$", user)
        .setText("$_SD_HIDDEN_NAME_$", user)
        .set("$_SD_OPTION_LIST_$", options.c_str());
    sendPage(request, "Certificates", body.text());
}

void editUsersPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_edit_users")) return;
    // A visit without a posted form shows the list, which is also what the redirects to this page
    // rely on.
    if (!hasPostData(request)) {
        usersPage(request);
        return;
    }
    std::vector<std::string> users = postFields(request, "users");
    char error[kErrorSize] = "";
    if (posted(request, "Remove_button")) {
        if (users.empty()) {
            sendUserError(request, ZINQ_INVALID_ARG, "You must select a username first.");
            return;
        }
        // Users are removed one by one and the first failure ends the loop with its error; the
        // names after it are not tried.
        for (const std::string &u : users) {
            if (zinq_status s = sd_RemoveSimpleUser(u.c_str(), error, sizeof error); s != ZINQ_OK) {
                sendUserError(request, s, error);
                return;
            }
        }
        // Redirecting instead of sending the list as the answer to the post keeps a reload in the
        // browser from repeating the removal.
        sendRedirect(request, "sd_edit_users", true);
        return;
    }
    if (posted(request, "Password_button") || posted(request, "Certificates_button")) {
        if (users.empty()) {
            sendUserError(request, ZINQ_INVALID_ARG, "You must select a username first.");
            return;
        }
        if (posted(request, "Password_button")) {
            // Just the first selected user is handled, since the form sets one password for one
            // name.
            Html body(kPasswordTemplate);
            body.setText("$_SD_USERNAME_$", users[0].c_str(), true).setText("$_SD_HIDDEN_NAME_$", users[0].c_str());
            sendPage(request, "User Password", body.text());
        } else {
            certificatesPage(request, users[0].c_str());
        }
        return;
    }
    // Reached when a form was posted without any of the three buttons, which the page's own form
    // does not do.
    sendServerError(request);
}

void addUserPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_add_user")) return;
    if (!hasPostData(request)) {
        sendServerError(request);
        return;
    }
    const char *name = postField(request, "username");
    // Only a missing or empty name is caught here; other rules for names are left to
    // sd_AddSimpleUser, whose message is shown.
    if (name == nullptr || name[0] == '\0') {
        sendUserError(request, ZINQ_INVALID_ARG, "You must provide a valid username.");
        return;
    }
    char error[kErrorSize] = "";
    if (zinq_status s = sd_AddSimpleUser(name, error, sizeof error); s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    sendRedirect(request, "sd_edit_users", true);
}

void setUserPasswordPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_set_user_password")) return;
    const char *user = postField(request, "hidden_name");
    const char *password = postField(request, "password");
    const char *confirmed = postField(request, "confirmed_password");
    // An absent field means the post did not come from this page's form, so it gets a server error
    // rather than advice to the user.
    if (!hasPostData(request) || user == nullptr || password == nullptr || confirmed == nullptr) {
        sendServerError(request);
        return;
    }
    // Compared before the store is called, so a mistyped password changes nothing.
    if (strcmp(password, confirmed) != 0) {
        sendUserError(request, ZINQ_INVALID_ARG, "Password and confirmed password do not match.");
        return;
    }
    char error[kErrorSize] = "";
    if (zinq_status s = sd_SetUserPassword(user, password, error, sizeof error); s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    sendRedirect(request, "sd_edit_users", true);
}

void backToCertificates(zinqMsg request, const char *user)
{
    // The encoded name is the whole query, without a key such as "user="; editUserCertificatesPage
    // decodes it the same way. Encoding keeps characters such as '&' or a space in a name from
    // breaking the address.
    std::string page = "sd_edit_user_certificates?" + urlEncoded(user);
    sendRedirect(request, page.c_str(), true);
}

void editUserCertificatesPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_edit_user_certificates")) return;
    if (!hasPostData(request)) {
        // Without a posted form the user comes from the query, as written by backToCertificates
        // and the Back link. No query, or one that cannot be decoded, is a server error.
        const char *args = sessionArgs(request);
        char *user = args[0] != '\0' ? zinqHtmlBuffer_UrlDecode(args) : nullptr;
        if (user == nullptr) {
            sendServerError(request);
            return;
        }
        certificatesPage(request, user);
        // The decoded name was allocated for the caller, so it is released once the page has used
        // it.
        free(user);
        return;
    }
    const char *user = postField(request, "hidden_name");
    // The operations below find a certificate by its id alone; the name serves the title and the
    // way back, so an empty one stands in for a missing field.
    if (user == nullptr) user = "";
    std::vector<std::string> ids = postFields(request, "certificates");
    char error[kErrorSize] = "";
    auto idOf = [](const std::string &text) { return static_cast<zinq_u64>(static_cast<zinq_i64>(static_cast<zinq_i32>(strtol(text.c_str(), nullptr, 10)))); };
    bool remove = posted(request, "Remove_button"), view = posted(request, "View_button"),
         moveUp = posted(request, "Move_Up_button");
    // The button is checked before the selection, so a post with no known action is not told to
    // select a certificate.
    if (!remove && !view && !moveUp) {
        sendServerError(request);
        return;
    }
    if (ids.empty()) {
        sendUserError(request, ZINQ_INVALID_ARG, "You must select a certificate first.");
        return;
    }
    if (remove) {
        // The page's select allows one choice, but the loop also handles a post that carries
        // several ids.
        for (const std::string &id : ids) {
            if (zinq_status s = sd_RemoveUserCertificate(idOf(id), error, sizeof error); s != ZINQ_OK) {
                sendUserError(request, s, error);
                return;
            }
        }
        backToCertificates(request, user);
        return;
    }
    if (moveUp) {
        // Moves one certificate one call at a time; the redirect then shows the new order.
        if (zinq_status s = sd_MoveUpCertificate(idOf(ids[0]), error, sizeof error); s != ZINQ_OK) {
            sendUserError(request, s, error);
            return;
        }
        backToCertificates(request, user);
        return;
    }
    // What remains is View. The view record belongs to this function from a successful call until
    // sd_FreeCertificateView.
    _sdCertificateViewRec *v = nullptr;
    if (zinq_status s = sd_GetCertificateView(&v, idOf(ids[0]), error, sizeof error); s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    char assigned[64];
    // The assignment time is shown in UTC, not in the server's local time: a value of 0 reads
    // "1970-01-01 00:00:00".
    time_t seconds = static_cast<time_t>(v->assigned.sec);
    struct tm tm{};
    gmtime_r(&seconds, &tm);
    strftime(assigned, sizeof assigned, "%Y-%m-%d %H:%M:%S", &tm);
    // The same address as backToCertificates builds, here as a link for the user to follow.
    std::string back = "sd_edit_user_certificates?" + urlEncoded(user);
    Html body(kCertificateViewTemplate);
    // X.509 stores the version counted from zero, so 1 is added: a stored 2 is shown as 3. An
    // absent or empty origin is shown as "Text Input", and a missing key type as an empty cell.
    body.setf("$_SD_CERTIFICATE_INDEX_$", "%u", v->order)
        .setText("$_SD_USERNAME_$", user, true)
        .set("$_SD_DAEMON_NAME_$", daemonName())
        .setText("$_SD_HIDDEN_NAME_$", user)
        .setf("$_SD_CERTIFICATE_ID_$", "%" PRIu64, v->id)
        .set("$_SD_ASSIGNMENT_DATE_$", assigned)
        .setText("$_SD_ORIGINAL_FILE_$", v->origin != nullptr && v->origin[0] != '\0' ? v->origin : "Text Input", true)
        .setf("$_SD_VERSION_$", "%ld", v->version + 1)
        .setf("$_SD_SERIAL_NUMBER_$", "%" PRIu64, static_cast<zinq_u64>(v->serial))
        .setText("$_SD_ISSUER_$", v->issuer, true)
        .setText("$_SD_VALID_NOT_BEFORE_$", v->notBefore, true)
        .setText("$_SD_VALID_NOT_AFTER_$", v->notAfter, true)
        .setText("$_SD_PUBLIC_KEY_ENGINE_$", v->keyType != nullptr ? v->keyType : "", true)
        .setText("$_SD_SUBJECT_$", v->subject, true)
        .setText("$_SD_BACK_LINK_$", back.c_str());
    // Released only after the body has taken in its strings; the page is then sent from the body
    // alone.
    sd_FreeCertificateView(v);
    sendPage(request, "Certificate", body.text());
}

void addUserCertificatePage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_add_user_certificate")) return;
    const char *user = postField(request, "hidden_name");
    if (!hasPostData(request) || user == nullptr) {
        sendServerError(request);
        return;
    }
    // The button on the certificates page leads here just to open the empty form; nothing is
    // stored in this case.
    if (posted(request, "Add_button")) {
        Html body(kCertificateAddTemplate);
        body.setText("$_SD_USERNAME_$", user, true).setText("$_SD_HIDDEN_NAME_$", user).set("$_SD_DAEMON_NAME_$", daemonName());
        sendPage(request, "Certificate", body.text());
        return;
    }
    char error[kErrorSize] = "";
    zinq_status s;
    // File is the default: the text branch is taken only when its button was posted and the file
    // button was not.
    if (posted(request, "Add_From_File_button") || !posted(request, "Add_From_Text_button")) {
        const char *path = postField(request, "certificate_pathname");
        if (path == nullptr || path[0] == '\0') {
            sendUserError(request, ZINQ_INVALID_ARG, "You must provide a valid pathname.");
            return;
        }
        const char *passphrase = postField(request, "certificate_passphrase");
        // An empty pass phrase field is passed as null, so the store sees "none given" rather than
        // an empty one.
        s = sd_AddCertificateFromFile(user, path, passphrase != nullptr && passphrase[0] != '\0' ? passphrase : nullptr,
                                      error, sizeof error);
    } else {
        // The pass phrase field is not read in this branch; in the form it belongs to the file.
        const char *text = postField(request, "certificate_text");
        if (text == nullptr || text[0] == '\0') {
            sendUserError(request, ZINQ_INVALID_ARG, "You must provide the text of a valid certificate.");
            return;
        }
        s = sd_AddCertificateFromText(user, "", text, nullptr, 0, error, sizeof error);
    }
    if (s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    backToCertificates(request, user);
}

// ---- pairs ----

void pairsPage(zinqMsg request)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        // The pairs are copied into strings of their own under the lock, so the rest of the page
        // works without it.
        zinq::MutexLock lock(gSd->lock);
        __zinqHashIterator it;
        _zinqHash_IteratorInit(gSd->pairs, &it);
        void *item = nullptr;
        while (_zinqHash_Next(&it, nullptr, &item)) {
            // An entry is one block holding two strings in a row, each with its NUL. For "eth0"
            // and "7500" the network has 4 characters, so the service starts at key + 5.
            const char *key = static_cast<const char *>(item);
            pairs.emplace_back(key, key + strlen(key) + 1);
        }
    }
    // Orders by network and then by service; an empty network, the default, comes first.
    std::sort(pairs.begin(), pairs.end());
    std::string rows;
    for (const auto &[network, service] : pairs) {
        // This is the text that removePairsPage gets back. An empty part stays empty here: the
        // default network with service "7500" has the key "/7500", while its row shows
        // "(DEFAULT)".
        std::string key = network + "/" + service;
        // A pair that pairAcceptable let through has at most 1024 characters, so its key with the
        // '/' has at most 1025 and is not shortened.
        if (key.size() > 1026) key.resize(1026);
        Html line(kPairLineTemplate);
        line.set("$_SD_LISTTYPE_$", "remove_list")
            .setText("$_SD_REMOVEKEY_$", key.c_str())
            .setText("$_SD_NETWORK_$", network.empty() ? "(DEFAULT)" : network.c_str(), true)
            .setText("$_SD_SERVICE_$", service.empty() ? "(DEFAULT)" : service.c_str(), true);
        rows += line.text();
    }
    Html body(kPairsTemplate);
    body.set("$_SD_AUTHORIZED_NETWORKS_SERVICES_LIST_$", rows.empty() ? kPairsEmptyTemplate : rows.c_str());
    sendPage(request, "Secure Daemon Networks And Services Configuration", body.text());
}

void pairsListPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_networks_services")) return;
    pairsPage(request);
}

// Checks 2 to 4 of a pair; true when it may be stored (else answered).
bool pairAcceptable(zinqMsg request, const char *network, const char *service)
{
    // The slash separates the two parts in the key of the remove form, so a part containing one
    // could not be split again without doubt.
    if (strchr(network, '/') != nullptr || strchr(service, '/') != nullptr) {
        sendUserError(request, ZINQ_INVALID_ARG, "'/' is not allowed as part of a network or service specification.");
        return false;
    }
    // The two extra bytes equal the two NULs of a stored pair: parts of 1024 characters together
    // pass, and 1025 are refused.
    if (strlen(network) + strlen(service) + 2 > 1026) {
        sendUserError(request, ZINQ_INVALID_ARG, "Your network/service pair is too long.");
        return false;
    }
    // These receive results that are not used; the call is a trial run to see whether the pair can
    // be resolved on this host.
    zinq_ipport16 port = 0;
    zinq_bool defaultInterface = ZINQ_FALSE;
    zinq_ipaddr32 interface = 0, sendAddress = 0;
    zinq_u32 groupCount = 0;
    zinq_ipaddr32 groups[QZD_MAX_GROUPS];
    // An empty part is passed as null, standing for the default, just as in setDefaultPage.
    zinq_status s = _qzd_DetermineNetworkAddresses(service[0] != '\0' ? service : nullptr,
                                                   network[0] != '\0' ? network : nullptr, &port,
                                                   &defaultInterface, &interface, &sendAddress,
                                                   &groupCount, groups);
    if (s != ZINQ_OK) {
        sendUserError(request, s, "The network/service pair is invalid. Check log for details.");
        return false;
    }
    return true;
}

void addPairPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_add_network_service")) return;
    const char *network = postField(request, "network");
    const char *service = postField(request, "service");
    if (!hasPostData(request) || network == nullptr || service == nullptr) {
        sendServerError(request);
        return;
    }
    // Only both parts empty is refused; a pair with one default part goes on. The test comes
    // before pairAcceptable, which would not reject the empty pair for its slashes or its length.
    if (network[0] == '\0' && service[0] == '\0') {
        sendUserError(request, ZINQ_INVALID_ARG, "Default network and service are authorized by default.");
        return;
    }
    if (!pairAcceptable(request, network, service)) return;
    char error[kErrorSize] = "";
    if (zinq_status s = sdNetworkService_AddWithSpec(network, service, ZINQ_TRUE, error, sizeof error); s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    pairsPage(request);
}

void removePairsPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_remove_networks_services")) return;
    if (!hasPostData(request)) {
        sendServerError(request);
        return;
    }
    char error[kErrorSize] = "";
    // The vector returned by postFields lives until the loop ends, so the references into it stay
    // valid. With no box ticked the loop does not run and the list is shown unchanged.
    for (const std::string &key : postFields(request, "remove_list")) {
        // The page's own keys contain a slash even when a part is empty, so a value without one
        // did not come from its form and gets noAnswer instead of an error page.
        if (key.empty() || key.find('/') == std::string::npos) return noAnswer(request);
        if (zinq_status s = sdNetworkService_RemoveWithString(key.c_str(), ZINQ_TRUE, error, sizeof error); s != ZINQ_OK) {
            sendUserError(request, s, error);
            return;
        }
    }
    pairsPage(request);
}

void setDefaultPage(zinqEvent event, zinqMsg request, void *closure)
{
    if (!securePage(request, "sd_set_default")) return;
    const char *network = postField(request, "network");
    const char *service = postField(request, "service");
    if (!hasPostData(request) || network == nullptr || service == nullptr) {
        sendServerError(request);
        return;
    }
    // Unlike addPairPage, this accepts both parts empty: the checks are skipped and the store gets
    // two nulls as the default pair.
    if ((network[0] != '\0' || service[0] != '\0') && !pairAcceptable(request, network, service)) return;
    char error[kErrorSize] = "";
    zinq_status s = sd_SetDefaultNetworkService(network[0] != '\0' ? network : nullptr,
                                                service[0] != '\0' ? service : nullptr, error, sizeof error);
    if (s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    // Answers with the daemon parameters page, run directly as a handler; this is why event and
    // closure are named here and passed on.
    daemonParametersPage(event, request, closure);
}

// ---- subjects ----

std::string subjectRows(const _sdSubjectList &list, const char *type)
{
    std::string rows;
    // Reads the list in place, so the caller must hold gSd->lock, as subjectsPage does.
    for (zinq_u32 i = 0; i < list.count; ++i) {
        Html line(kSubjectLineTemplate);
        // The type becomes the checkbox name and the subject its value, which together are what
        // removeSubjectsPage needs to find the entry.
        line.set("$_SD_LISTTYPE_$", type)
            .setText("$_SD_REMOVEKEY_$", list.entries[i].text)
            .setText("$_SD_SUBJECT_$", list.entries[i].text, true);
        rows += line.text();
    }
    return rows.empty() ? kSubjectsEmptyTemplate : rows;
}

void subjectsPage(zinqMsg request)
{
    std::string publishable, subscribable;
    {
        // Both lists are turned into HTML under one hold of the lock, so the page shows them as
        // they were at the same moment.
        zinq::MutexLock lock(gSd->lock);
        publishable = subjectRows(gSd->publishable, "publishable");
        subscribable = subjectRows(gSd->subscribable, "subscribable");
    }
    Html body(kSubjectsTemplate);
    body.set("$_SD_PUBLISHABLE_LIST_$", publishable.c_str()).set("$_SD_SUBSCRIBABLE_LIST_$", subscribable.c_str());
    sendPage(request, "Secure Daemon Authorized Subjects Configuration", body.text());
}

void subjectsListPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_subjects")) return;
    subjectsPage(request);
}

void addSubjectPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_add_subject")) return;
    if (!hasPostData(request)) {
        sendServerError(request);
        return;
    }
    const char *subject = postField(request, "subject");
    // Only emptiness is checked here; whether the subject is well formed is left to sdSubject_Add
    // and its message.
    if (subject == nullptr || subject[0] == '\0') {
        sendUserError(request, ZINQ_INVALID_ARG, "Subject is empty, please check your parameters.");
        return;
    }
    char error[kErrorSize] = "";
    zinq_status s;
    // The first argument of sdSubject_Add picks the list: 1 for sending (publishable), 2 for
    // listening (subscribable). A post with neither button name is handled as a request for both.
    if (posted(request, "publishable")) {
        s = sdSubject_Add(1, subject, ZINQ_TRUE, error, sizeof error);
    } else if (posted(request, "subscribable")) {
        s = sdSubject_Add(2, subject, ZINQ_TRUE, error, sizeof error);
    } else {
        (void)sdSubject_Add(1, subject, ZINQ_TRUE, error, sizeof error);
        // Drops any message of the first call, so the text shown with an error belongs to the
        // second call, whose status decides the answer.
        error[0] = '\0';
        s = sdSubject_Add(2, subject, ZINQ_TRUE, error, sizeof error);
    }
    if (s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    subjectsPage(request);
}

void removeSubjectsPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "sd_remove_subjects")) return;
    if (!hasPostData(request)) {
        sendServerError(request);
        return;
    }
    char error[kErrorSize] = "";
    // Uses the same numbers as addSubjectPage and pairs each with the checkbox name that
    // subjectsPage gave its list.
    for (int type : {1, 2}) {
        for (const std::string &subject : postFields(request, type == 1 ? "publishable" : "subscribable")) {
            // The rows carry the subject as their value, so an empty one is not taken as a choice
            // and the request ends with noAnswer.
            if (subject.empty()) return noAnswer(request);
            if (zinq_status s = sdSubject_Remove(type, subject.c_str(), ZINQ_TRUE, error, sizeof error); s != ZINQ_OK) {
                sendUserError(request, s, error);
                return;
            }
        }
    }
    subjectsPage(request);
}

} // namespace

// The names must agree with the form actions, the redirects and the names given to securePage. The
// count comes from the header and must change with the table: more entries than it allows do not
// compile, and fewer leave empty ones at the end.
const qzdWebModulePage kQzdSecurePages[kQzdSecurePageCount] = {
    {"sd_edit_users", guardedPage<editUsersPage>},
    {"sd_add_user", guardedPage<addUserPage>},
    {"sd_set_user_password", guardedPage<setUserPasswordPage>},
    {"sd_edit_user_certificates", guardedPage<editUserCertificatesPage>},
    {"sd_add_user_certificate", guardedPage<addUserCertificatePage>},
    {"sd_networks_services", guardedPage<pairsListPage>},
    {"sd_add_network_service", guardedPage<addPairPage>},
    {"sd_remove_networks_services", guardedPage<removePairsPage>},
    {"sd_subjects", guardedPage<subjectsListPage>},
    {"sd_add_subject", guardedPage<addSubjectPage>},
    {"sd_remove_subjects", guardedPage<removeSubjectsPage>},
    {"sd_set_default", guardedPage<setDefaultPage>},
};

// ---- the certificate holder's pages in the daemons' frame ----

namespace {

// The daemons' checks of a configuration page in one (scheme, a post from another site, the
// first administrator, the login): answered when it refuses, so the login hook lets all pass.
bool daemonSchemeCheck(zinqMsg request, const char *page)
{
    // The two results have opposite senses: securePage returns true when the page may go on, while
    // the hook returns true when the request has already been answered.
    return !qzdweb::securePage(request, page);
}

bool daemonLoginChecked(zinqMsg)
{
    // guarded gets here only after daemonSchemeCheck has let the request pass, so nothing is left
    // to check.
    return true;
}

void daemonCertificatesPage(zinqMsg request, const char *body)
{
    qzdweb::sendPage(request, "Certificates", body);
}

// The entries are matched by position with the members of the record. It lives as long as the
// program, so gQzdCertPageHooks can keep pointing to it.
const qzdCertPageHooksRec kDaemonCertPageHooks = {
    daemonSchemeCheck,       // eightBallRedirect
    daemonLoginChecked,      // checkAuth
    qzdweb::sendUserError,   // sendError
    daemonCertificatesPage,  // sendMainBuffer
};

void manage(zinqEvent e, zinqMsg m, void *c) noexcept
{
    // The hooks have to be in place before the call, or guarded would stop the page without an
    // answer. Each of the four functions sets them, so it does not matter which page is asked for
    // first.
    gQzdCertPageHooks = &kDaemonCertPageHooks;
    _zinqCerthold_ManagePage(e, m, c);
}
void fromFile(zinqEvent e, zinqMsg m, void *c) noexcept
{
    gQzdCertPageHooks = &kDaemonCertPageHooks;
    _zinqCerthold_FromFilePage(e, m, c);
}
void fromText(zinqEvent e, zinqMsg m, void *c) noexcept
{
    gQzdCertPageHooks = &kDaemonCertPageHooks;
    _zinqCerthold_FromTextPage(e, m, c);
}
void assemble(zinqEvent e, zinqMsg m, void *c) noexcept
{
    gQzdCertPageHooks = &kDaemonCertPageHooks;
    _zinqCerthold_AssemblePage(e, m, c);
}

} // namespace

// The names match the form actions in the certificate page's templates and the names its handlers
// pass to the scheme check. The entries lead to the local functions above rather than to the
// _zinqCerthold_ ones, so that the hooks are set first.
const qzdWebModulePage kQzdCertificatePages[kQzdCertificatePageCount] = {
    {"certificates", manage},
    {"certificate_from_file", fromFile},
    {"certificate_from_text", fromText},
    {"assemble", assemble},
};
