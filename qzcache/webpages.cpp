// qzcache's pages and forms: the main page, state, services, fault tolerance, subjects, the
// remembered message, the administrator, the copyright and the images. Every text that came
// from outside (a subject, a field of a message, a form value shown again) is encoded.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "httpserver/http.h"
#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "qzcache/qzcache.h"
#include "qzcache/web.h"
#include "qzcache/webimages.h"
#include "qzd/core/credhash.h"

namespace qzcacheweb {

namespace {

// Renders the cache's HTML pages and handles their posted forms. A page handler fills the markers
// of a body constant through Html and sends the result. A form handler reads posted fields, calls
// a step such as changeState, configService or configFt, then answers with a redirect, a
// confirmation or an error. State is shared through gQzcache: subject records are walked and
// parameters written under its lock, while the calls that start or stop the cache, or add and
// remove subjects, are made with the lock released. The steps after the unnamed namespace also
// serve the XML import, and the table at the end binds page names to handlers.
constexpr zinq_u32 kMaxShownSubjects = 1000;
// Longest subject the add form accepts, in bytes: 225 passes and 226 is refused.
constexpr size_t kMaxFormSubject = 225;
// Limit for both the administrator's name and password. The refusal texts in securityConfigureForm
// and the checks of the XML import spell out 16 themselves, so a new value has to be carried there
// too.
constexpr size_t kMaxLogin = 16;

// ---- bodies; their wording is ours, the markers are what the pages fill ----

constexpr const char *kMainBody =
    "<table>\n<tr><td>Version</td><td>$_VERSION_$</td></tr>\n"
    "<tr><td>Host</td><td>$_HOSTNAME_$</td></tr>\n"
    "<tr><td>Address</td><td>$_IPADDR_$</td></tr>\n"
    "<tr><td>State</td><td>$_QZCACHE_STATE_$</td></tr>\n"
    "<tr><td>Fault tolerance</td><td>$_FAULT_TOLERANT_STATE_$</td></tr>\n"
    "<tr><td>Mode</td><td>$_MODE_$</td></tr>\n"
    "<tr><td>Merge</td><td>$_MERGE_$</td></tr>\n</table>\n";

constexpr const char *kCopyrightBody =
    "<p>zinq Current Value Cache.</p>\n<p>Copyright &copy; 2025-2026 the zinq authors.</p>\n";

// The active and idle markers stand side by side because statePage fills one and blanks the other.
constexpr const char *kStateBody =
    "<form name=\"state_form\" method=\"post\" action=\"change_state\">\n"
    "<p>The cache is <b>$_ACTIVE_STATE_$$_IDLE_STATE_$</b>.</p>\n<p>$_WARNING_$</p>\n"
    "<p><input type=\"submit\" name=\"change\" value=\"Change to $_NEW_STATE_$\"></p>\n</form>\n";

// The input names are the keys changeServicesForm looks up with postField, so a renamed input
// would reach it as a missing field and be taken as empty.
constexpr const char *kServicesBody =
    "<form name=\"services_form\" method=\"post\" action=\"change_services\">\n<table>\n"
    "<tr><td>Service</td><td><input type=\"text\" name=\"Service\" value=\"$_SERVICE_$\"></td></tr>\n"
    "<tr><td>Network</td><td><input type=\"text\" name=\"Network\" value=\"$_NETWORK_$\"></td></tr>\n"
    "<tr><td>Daemon</td><td><input type=\"text\" name=\"Daemon\" value=\"$_DAEMON_$\"></td></tr>\n"
    "</table>\n<p><input type=\"submit\" name=\"Apply\" value=\"Apply\"> "
    "<input type=\"reset\" value=\"Reset\"></p>\n</form>\n";

// A browser posts a checkbox only when it is ticked, so changeFtForm takes the presence of "Enable
// Fault Tolerance" as the setting. The text inputs are posted even when blank, which lets a
// missing one count as a broken form.
constexpr const char *kFtBody =
    "<form name=\"ft_form\" method=\"post\" action=\"change_fault_tolerance\">\n"
    "<p><input type=\"checkbox\" name=\"Enable Fault Tolerance\" $_CHECKED_$> Enable Fault "
    "Tolerance</p>\n<table>\n"
    "<tr><td>Service</td><td><input type=\"text\" name=\"Service\" value=\"$_SERVICE_$\"></td></tr>\n"
    "<tr><td>Network</td><td><input type=\"text\" name=\"Network\" value=\"$_NETWORK_$\"></td></tr>\n"
    "<tr><td>Group</td><td><input type=\"text\" name=\"Group\" value=\"$_GROUP_$\"></td></tr>\n"
    "<tr><td>Weight</td><td><input type=\"text\" name=\"Weight\" value=\"$_WEIGHT_$\"></td></tr>\n"
    "<tr><td>Heartbeat</td><td><input type=\"text\" name=\"Heartbeat\" value=\"$_HEART_$\"></td></tr>\n"
    "<tr><td>Activation</td><td><input type=\"text\" name=\"Activation\" value=\"$_ACTIVATE_$\"></td></tr>\n"
    "</table>\n<p><input type=\"submit\" name=\"Apply\" value=\"Apply\"> "
    "<input type=\"reset\" value=\"Reset\"></p>\n</form>\n";

// Two separate forms: the add form tells its buttons apart by their names, while the remove form
// posts one "remove" field per ticked row plus its button, request_type, which removeSubjectForm
// skips by name.
constexpr const char *kSubjectsBody =
    "<form name=\"add_form\" method=\"post\" action=\"add_subject\">\n"
    "<p>Subject <input type=\"text\" name=\"Subject\" size=\"60\"> "
    "<input type=\"submit\" name=\"replace\" value=\"Replace\"> "
    "<input type=\"submit\" name=\"merge\" value=\"Merge\"></p>\n</form>\n"
    "<form name=\"remove_form\" method=\"post\" action=\"remove_subject\">\n<table>\n"
    "$_SUBJECT_LIST_$</table>\n"
    "<p><input type=\"submit\" name=\"request_type\" value=\"Remove Marked Items\"></p>\n</form>\n";

// The same subject fills three markers in different forms: URL-encoded in the link, HTML-encoded
// in the cell, and as the checkbox value that comes back as the subject to remove.
constexpr const char *kSubjectLine =
    "<tr><td>$_ICON_$</td><td><a href=\"sendmsg?$_LINK_$\">$_TEXT_$</a></td>"
    "<td><input type=\"checkbox\" name=\"remove\" value=\"$_VALUE_$\"></td></tr>\n";
constexpr const char *kLearnedLine =
    "<tr><td></td><td>&nbsp;&nbsp;<a href=\"sendmsg?$_LINK_$\">$_TEXT_$</a></td><td></td></tr>\n";
constexpr const char *kTooMany =
    "<tr><td></td><td>Too many subjects for display (max. $_MAX_SUBJECTS_$)</td><td></td></tr>\n";
constexpr const char *kBlankIcon = "<img src=\"/images.blank_img\" alt=\"\">";
// The query carries the subject to expand, so a click reloads the page with that one open. The
// minus icon links to the page without a query, which closes it again.
constexpr const char *kPlusIcon =
    "<a href=\"subjects?$_LINK_$\"><img src=\"/images.plus_img\" alt=\"+\" border=\"0\"></a>";
constexpr const char *kMinusIcon =
    "<a href=\"subjects\"><img src=\"/images.minus_img\" alt=\"-\" border=\"0\"></a>";

constexpr const char *kMessageBody =
    "<table>\n<tr><td>Subject</td><td>$_SUBJECT_$</td></tr>\n"
    "<tr><td>Store</td><td>$_STORE_$</td></tr>\n<tr><td>Size</td><td>$_SIZE_$</td></tr>\n"
    "<tr><td>Updates</td><td>$_UPDATES_$</td></tr>\n"
    "<tr><td>Initial values served</td><td>$_INITIAL_$</td></tr>\n</table>\n"
    "<table>\n<tr><th>Name</th><th>Id</th><th>Type</th><th>Value</th></tr>\n$_MESSAGE_$</table>\n";
constexpr const char *kFieldLine =
    "<tr><td>$_FIELDNAME_$</td><td>$_FIELDID_$</td><td>$_TYPE_$</td><td>$_FIELDVALUE_$</td></tr>\n";

// The submit buttons share the name "type", so the value of the one pressed tells
// securityConfigureForm whether to delete the user or to set it.
constexpr const char *kSecurityFormBody =
    "<form name=\"security_form\" method=\"post\" action=\"security-configure\">\n<table>\n"
    "<tr><td>User</td><td><input type=\"text\" name=\"user\" value=\"$_USERNAME_$\"></td></tr>\n"
    "<tr><td>Password</td><td><input type=\"password\" name=\"pass1\"></td></tr>\n"
    "<tr><td>Password again</td><td><input type=\"password\" name=\"pass2\"></td></tr>\n"
    "</table>\n<p><input type=\"submit\" name=\"type\" value=\"$_ACTION_$\"> $_DELETE_$</p>\n</form>\n";

// ---- helpers ----

// A form value that counts as empty: empty, "NULL" or a single blank.
bool countsEmpty(const char *value)
{
    // The null test comes first so that the comparisons never see a missing field. The match is
    // exact: two blanks or "null" in lower case count as real values.
    return value == nullptr || value[0] == '\0' || strcmp(value, "NULL") == 0 ||
           strcmp(value, " ") == 0;
}

const char *orEmpty(const char *value)
{
    // The result points into the given value or at a literal and nothing is copied, so it must not
    // outlive the message the field came from.
    return countsEmpty(value) ? "" : value;
}

std::string urlEncoded(const char *text)
{
    // The encoder hands over a heap string that has to be freed here. A null result becomes an
    // empty link, and free accepts the null.
    char *encoded = zinqHtmlBuffer_UrlEncode(text);
    std::string out = encoded != nullptr ? encoded : "";
    free(encoded);
    return out;
}

// Whether any configured record exists. Lock held.
bool anyConfigured()
{
    // A record that is being removed does not count, nor does a learned one, so a cache left with
    // only those is treated as having no subjects and changeState refuses to start it.
    qzcacheSubject **all = nullptr;
    const zinq_u32 n = _qzcache_Records(&all);
    for (zinq_u32 i = 0; i < n; i++)
        if (all[i]->configured && !all[i]->removing) return true;
    return false;
}

// ---- main, copyright, images ----

void mainPage(zinqMsg request)
{
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &gQzcache.hostAddress, address, sizeof address);
    // Ends as "not enabled", "enabled" while the cache is idle, or "enabled/activated" or
    // "enabled/deactivated" while it runs, since the active flag is consulted only for a running
    // cache.
    std::string ft = "not enabled";
    {
        zinq::MutexLock lock(gQzcache.lock);
        if (gQzcache.params.ftEnabled) {
            ft = "enabled";
            if (gQzcache.running) ft += gQzcache.ftActive ? "/activated" : "/deactivated";
        }
    }
    Html b(kMainBody);
    // Markers that receive outside text, such as the host name, go through text. Those filled with
    // set hold fixed wording or markup, such as the font tags of the idle state, which encoding
    // would turn into visible text.
    b.set("$_VERSION_$", "8.4.5")
        .text("$_HOSTNAME_$", gQzcache.hostName)
        .set("$_IPADDR_$", address)
        .set("$_QZCACHE_STATE_$", gQzcache.running ? "running<br>"
                                                   : "<font color=#C00000>idle<br><font color=#242424>")
        .set("$_FAULT_TOLERANT_STATE_$", ft.c_str())
        .set("$_MODE_$", gQzcache.memoryOnly ? "memory only" : "store")
        .set("$_MERGE_$", gQzcache.deepMerge ? "deep" : "shallow");
    sendMain(request, "Main", b.str());
}

void copyrightPage(zinqMsg request)
{
    sendMain(request, "Copyright", kCopyrightBody);
}

void notFoundPage(zinqMsg request)
{
    sendNotFound(request);
}

void logoImage(zinqMsg r) { replyImage(r, kQzcacheLogo, kQzcacheLogoSize); }
void arrowImage(zinqMsg r) { replyImage(r, kQzcacheArrow, kQzcacheArrowSize); }
void plusImage(zinqMsg r) { replyImage(r, kQzcachePlus, kQzcachePlusSize); }
void minusImage(zinqMsg r) { replyImage(r, kQzcacheMinus, kQzcacheMinusSize); }
void blankImage(zinqMsg r) { replyImage(r, kQzcacheBlank, kQzcacheBlankSize); }

// ---- state ----

void statePage(zinqMsg request)
{
    Html b(kStateBody);
    // Both branches fill the same four markers, blanks included, so neither state leaves a raw
    // marker on the page. The button names the opposite state, which is what changeStateForm
    // switches to.
    if (gQzcache.running)
        b.set("$_ACTIVE_STATE_$", "running")
            .set("$_IDLE_STATE_$", "")
            .set("$_WARNING_$", "Warning: changing state to <b>idle</b> will disconnect all "
                                "existing clients<br>")
            .set("$_NEW_STATE_$", "idle");
    else
        b.set("$_ACTIVE_STATE_$", "")
            .set("$_IDLE_STATE_$", "idle")
            .set("$_WARNING_$", "")
            .set("$_NEW_STATE_$", "running");
    sendMain(request, "Change State", b.str());
}

void changeStateForm(zinqMsg request)
{
    // The posted button is not read: the target is the opposite of the state at the time the form
    // is handled. Starting can fail, for example with no subject configured, and then the error
    // text from changeState is shown.
    char error[512] = "";
    if (zinq_status s = changeState(!gQzcache.running, error, sizeof error); s != ZINQ_OK) {
        sendError(request, s, error);
        return;
    }
    sendRedirect(request, "state");
}

// ---- services ----

void servicesPage(zinqMsg request)
{
    Html b(kServicesBody);
    {
        // The three texts are read under one lock, so the form cannot mix values from before and
        // after a change made by configService. The page is sent after the lock is released.
        zinq::MutexLock lock(gQzcache.lock);
        // In these pages text gets false as its last argument where the value lands inside an
        // input's value attribute, and the argument is left out for table cells.
        b.text("$_SERVICE_$", gQzcache.params.service, false)
            .text("$_NETWORK_$", gQzcache.params.network, false)
            .text("$_DAEMON_$", gQzcache.params.daemon, false);
    }
    sendMain(request, "Services", b.str());
}

void changeServicesForm(zinqMsg request)
{
    if (!hasPostData(request)) {
        sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to get service message- ");
        return;
    }
    char error[512] = "";
    // Blank entries are turned into empty strings first, so a network of " " or "NULL" is stored
    // as no network. That also removes null pointers, which configService could not take because
    // it calls strlen on the three values.
    zinq_status s = configService(orEmpty(postField(request, "Service")),
                                  orEmpty(postField(request, "Network")),
                                  orEmpty(postField(request, "Daemon")), error, sizeof error);
    if (s != ZINQ_OK) {
        sendError(request, s, error);
        return;
    }
    sendOk(request, "Configuration Information Accepted");
}

// ---- fault tolerance ----

void faultTolerancePage(zinqMsg request)
{
    Html b(kFtBody);
    {
        zinq::MutexLock lock(gQzcache.lock);
        // With fault tolerance off, the numbers come from default_params and the text inputs stay
        // blank, so the form offers the defaults rather than values left over from an earlier
        // setting.
        const qzcacheParams &p = gQzcache.params.ftEnabled ? gQzcache.params : default_params;
        // The group "QZCACHE" is shown as blank, because configFt stores exactly that name for a
        // blank entry. Opening the page and applying it unchanged therefore keeps the group.
        if (gQzcache.params.ftEnabled)
            b.set("$_CHECKED_$", "checked")
                .text("$_SERVICE_$", p.ftService, false)
                .text("$_NETWORK_$", p.ftNetwork, false)
                .text("$_GROUP_$", strcmp(p.ftGroup, "QZCACHE") == 0 ? "" : p.ftGroup, false);
        else
            b.set("$_CHECKED_$", "").set("$_SERVICE_$", "").set("$_NETWORK_$", "").set("$_GROUP_$", "");
        b.setf("$_WEIGHT_$", "%u", static_cast<unsigned>(p.ftWeight))
            .setf("$_HEART_$", "%.01f", p.hbInterval)
            .setf("$_ACTIVATE_$", "%.01f", p.actInterval);
    }
    sendMain(request, "Fault Tolerance", b.str());
}

void changeFtForm(zinqMsg request)
{
    if (!hasPostData(request)) {
        sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to get fault tolerance message- ");
        return;
    }
    // The fields are passed on raw. Blank handling and defaults belong to configFt, so that the
    // form and the XML import get the same result from the same input.
    FtInput in = {postField(request, "Enable Fault Tolerance") != nullptr,
                  postField(request, "Service"),
                  postField(request, "Network"),
                  postField(request, "Group"),
                  postField(request, "Weight"),
                  postField(request, "Heartbeat"),
                  postField(request, "Activation")};
    // The six text inputs must be present even when fault tolerance is being switched off,
    // although configFt then ignores them.
    for (const char *field : {in.service, in.network, in.group, in.weight, in.heartbeat, in.activation}) {
        if (field == nullptr) {
            sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to get fault tolerance message- ");
            return;
        }
    }
    char error[512] = "";
    if (zinq_status s = configFt(in, error, sizeof error); s != ZINQ_OK) {
        sendError(request, s, error);
        return;
    }
    sendOk(request, in.enabled ? "Fault Tolerance Enabled" : "Fault Tolerance Not Enabled");
}

// ---- subjects ----

void subjectsPage(zinqMsg request)
{
    // Holds the subject to expand, taken from the whole query: subjects?A.B opens A.B. With no
    // query, or one that cannot be decoded into the buffer, it is reset to empty and the page
    // lists the subjects with none open.
    char expanded[QZCACHE_ITEM_SUBJECT + 1] = "";
    const char *args = nullptr;
    if (zinqMsg_GetStringEx(request, "session-args", &args, 0) != ZINQ_OK || args == nullptr ||
        zinqHttp_UrlDecode(args, expanded, sizeof expanded) != ZINQ_OK)
        expanded[0] = '\0';
    Html list("");
    {
        // Held while the rows are built, since they read the records directly. The finished rows
        // are strings of their own, so the page can be sent after the lock is gone.
        zinq::MutexLock lock(gQzcache.lock);
        qzcacheSubject **all = nullptr;
        const zinq_u32 n = _qzcache_Records(&all);
        const std::vector<qzcacheSubject *> records(all, all + n);
        bool any = false;
        for (qzcacheSubject *r : records) {
            // Learned records are passed over here and appear only beneath their owner. Since the
            // flag below is set after this test, a cache holding nothing but learned or departing
            // records shows "(no subjects)".
            if (!r->configured || r->removing) continue;
            any = true;
            // The empty test keeps a plain visit from opening anything.
            const bool open = expanded[0] != '\0' && strcmp(r->subject, expanded) == 0;
            const std::string link = urlEncoded(r->subject);
            std::string icon = kBlankIcon;
            // An open subject gets the minus even if it has learned nothing. Otherwise the plus
            // appears only when there is something to unfold, and the blank image fills the column
            // for the rest.
            if (open) {
                icon = kMinusIcon;
            } else if (r->learned > 0) {
                Html plus(kPlusIcon);
                plus.set("$_LINK_$", link.c_str());
                icon = plus.str();
            }
            Html line(kSubjectLine);
            line.set("$_ICON_$", icon.c_str())
                .set("$_LINK_$", link.c_str())
                .text("$_TEXT_$", r->subject)
                .text("$_VALUE_$", r->subject, false);
            list.add(line.str());
            if (!open) continue;
            std::vector<const qzcacheSubject *> learned;
            // Learned subjects are found through their owner pointer in a second walk of the
            // records, done only for the subject that is open.
            for (const qzcacheSubject *l : records)
                if (!l->configured && l->owner == r) learned.push_back(l);
            // The limit counts the learned subjects of the open record, not the configured ones.
            // With 1000 they are listed; with 1001 a single notice replaces the whole list, and
            // the walk goes on with the next configured subject.
            if (learned.size() > kMaxShownSubjects) {
                Html many(kTooMany);
                many.setf("$_MAX_SUBJECTS_$", "%u", kMaxShownSubjects);
                list.add(many.str());
                continue;
            }
            // strcmp orders by byte value, so "B" comes before "a". The sort moves pointers in the
            // local list and leaves the cache's own order alone.
            std::sort(learned.begin(), learned.end(), [](const qzcacheSubject *a, const qzcacheSubject *b) {
                return strcmp(a->subject, b->subject) < 0;
            });
            for (const qzcacheSubject *l : learned) {
                Html item(kLearnedLine);
                item.set("$_LINK_$", urlEncoded(l->subject).c_str()).text("$_TEXT_$", l->subject);
                list.add(item.str());
            }
        }
        if (!any) list.add("<tr><td></td><td>(no subjects)</td><td></td></tr>\n");
    }
    Html b(kSubjectsBody);
    b.set("$_SUBJECT_LIST_$", list.str());
    sendMain(request, "Subjects", b.str());
}

void addSubjectForm(zinqMsg request)
{
    if (!hasPostData(request)) {
        sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to get add subject message - ");
        return;
    }
    const char *subject = postField(request, "Subject");
    if (subject == nullptr) {
        sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to get subject string - ");
        return;
    }
    // The length checks run before the cache is asked, so these two mistakes get a wording of
    // their own. Other rules for a subject are left to _qzcache_AddSubject, whose error text is
    // shown as it comes.
    if (subject[0] == '\0') {
        sendError(request, ZINQ_INVALID_SUBJECT, "No subject entry");
        return;
    }
    if (strlen(subject) > kMaxFormSubject) {
        sendError(request, ZINQ_INVALID_SUBJECT, "subject string too long");
        return;
    }
    // The button pressed decides the store mode. Anything but "merge", including a post with
    // neither button, adds the subject in replace mode.
    const bool merge = postField(request, "merge") != nullptr;
    char error[512] = "";
    if (zinq_status s = _qzcache_AddSubject(subject, merge ? ZINQ_TRUE : ZINQ_FALSE, error, sizeof error);
        s != ZINQ_OK) {
        sendError(request, s, error);
        return;
    }
    sendRedirect(request, "subjects");
}

// Every posted field but the button is a subject to remove, in field order; every one is
// tried, and the first failure is the answer.
void removeSubjectForm(zinqMsg request)
{
    zinqMsg post = nullptr;
    // A successful call that yields a null message is also treated as missing data, and gets
    // ZINQ_NOT_FOUND so that the error page does not report ZINQ_OK.
    if (zinq_status s = zinqMsg_GetMsgEx(request, "post-data", &post, 0); s != ZINQ_OK || post == nullptr) {
        sendErrorWith(request, s != ZINQ_OK ? s : ZINQ_NOT_FOUND, "Unable to get removal data message- ");
        return;
    }
    zinq_u32 count = 0;
    if (zinq_status s = zinqMsg_GetNumFields(post, &count); s != ZINQ_OK) {
        sendErrorWith(request, s, "Can't get number of subject fields- ");
        return;
    }
    // This refuses a post without fields. Pressing the button with nothing ticked still posts
    // request_type, so the count is 1, the loop has nothing to remove and the user is sent back to
    // the list.
    if (count == 0) {
        sendError(request, ZINQ_INVALID_MSG, "No data passed for removing subjects.");
        return;
    }
    zinq_status first = ZINQ_OK;
    char firstError[512] = "";
    for (zinq_u32 i = 0; i < count; i++) {
        zinqMsgField f;
        zinq_status s = zinqMsg_GetFieldByIndex(post, &f, i);
        // The status is tested before the name because f holds nothing usable when the lookup
        // failed.
        if (s == ZINQ_OK && f.name != nullptr && strcmp(f.name, "request_type") == 0) continue;
        // A fresh buffer for each subject keeps the text of one failure from being attached to a
        // later one.
        char error[512] = "";
        if (s != ZINQ_OK || f.type != ZINQMSG_STRING || f.data.str == nullptr) {
            if (s == ZINQ_OK) s = ZINQ_INVALID_TYPE;
            _zinq_snprintf(error, sizeof error, "Can't get individual subject fields- %s",
                           zinqStatus_GetText(s));
        } else {
            s = _qzcache_RemoveSubject(f.data.str, error, sizeof error);
        }
        // Later failures are dropped, but the loop carries on: if the first and third of three
        // subjects fail, the second is still removed and the answer describes the first.
        if (s != ZINQ_OK && first == ZINQ_OK) {
            first = s;
            memcpy(firstError, error, sizeof firstError);
        }
    }
    if (first != ZINQ_OK) {
        sendError(request, first, firstError);
        return;
    }
    sendRedirect(request, "subjects");
}

// ---- the remembered message ----

struct TypeName {
    // The field type as typeName compares it with the type of a message field.
    zinq_u8 type;
    const char *name;
};
// Keep the rows in strictly ascending type order when adding one; the static_assert below stops
// the build otherwise. Types without a row still get a text from typeName.
constexpr TypeName kTypeNames[] = {
    {1, "Submessage"},   {3, "Date Time"},    {7, "Opaque"},       {8, "String"},
    {9, "Boolean"},      {14, "I8"},          {15, "U8"},          {16, "I16"},
    {17, "U16"},         {18, "I32"},         {19, "U32"},         {20, "I64"},
    {21, "U64"},         {24, "F32"},         {25, "F64"},         {26, "IPPORT16"},
    {27, "IPADDR32"},    {34, "I8 Array"},    {35, "U8 Array"},    {36, "I16 Array"},
    {37, "U16 Array"},   {38, "I32 Array"},   {39, "U32 Array"},   {40, "I64 Array"},
    {41, "U64 Array"},   {44, "F32 Array"},   {45, "F64 Array"},   {48, "String Array"},
    {49, "Message Array"},
};
constexpr bool sortedByType()
{
    // Equal neighbours fail as well as reversed ones, so the check also catches a type entered
    // twice. It runs at compile time and costs the pages nothing.
    for (size_t i = 1; i < sizeof kTypeNames / sizeof kTypeNames[0]; i++)
        if (kTypeNames[i - 1].type >= kTypeNames[i].type) return false;
    return true;
}
static_assert(sortedByType(), "one row per type, in order");

std::string typeName(const zinqMsgField &f)
{
    // A boolean field with several elements has no row of its own in the table, so the count
    // decides here, before the lookup would answer "Boolean".
    if (f.type == ZINQMSG_BOOL && f.count > 1) return "Boolean Array";
    for (const TypeName &t : kTypeNames)
        if (t.type == f.type) return t.name;
    char text[32];
    // For types without a row, 128 and up count as user types: 130 gives "User-Type [130]", while
    // 10 gives "Unknown type [10]".
    snprintf(text, sizeof text, f.type >= 128 ? "User-Type [%d]" : "Unknown type [%d]", f.type);
    return text;
}

// The field's value as text; false when it has none.
bool fieldText(const zinqMsgField &f, std::string *out)
{
    // The conversion to text is left to the message library: the field is put alone into a scratch
    // message and read back as a string. This gives one path for the various types, and a field
    // that cannot be added or read that way yields false.
    zinqMsg one = nullptr;
    if (zinqMsg_Create(&one) != ZINQ_OK) return false;
    zinqMsgField copy = f;
    // The fixed name makes the lookup find this field whatever it was called, even when its own
    // name is null, empty or repeated. Only the copy is changed, so the caller can still print the
    // real name and id.
    copy.name = "v";
    copy.id = 0;
    const char *text = nullptr;
    const bool ok = zinqMsg_AddField(one, &copy) == ZINQ_OK &&
                    zinqMsg_GetStringEx(one, "v", &text, 0) == ZINQ_OK;
    // Copied before the scratch message is destroyed, as the text was obtained from that message.
    if (ok) *out = text != nullptr ? text : "";
    zinqMsg_Destroy(one);
    return ok;
}

void messagePage(zinqMsg request)
{
    const char *args = nullptr;
    char subject[QZCACHE_ITEM_SUBJECT + 1] = "";
    // The whole query is the encoded subject, as built by the links of the subjects page. A
    // missing, undecodable or empty one ends here, before the lock is taken.
    if (zinqMsg_GetStringEx(request, "session-args", &args, 0) != ZINQ_OK || args == nullptr ||
        zinqHttp_UrlDecode(args, subject, sizeof subject) != ZINQ_OK || subject[0] == '\0') {
        sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to determine subject- ");
        return;
    }
    // Held to the end of the function, unlike in the subjects page, because r is read again for
    // the totals after the rows are built.
    zinq::MutexLock lock(gQzcache.lock);
    qzcacheSubject *r = locateSubject(subject);
    if (r == nullptr) {
        sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to determine subject- ");
        return;
    }
    zinqMsg message = nullptr;
    zinq_u32 size = 0;
    // On failure the pointer is forced to null, so that the walk and the destroy below skip it.
    if (!getTheSubject(r, r->subject, &message, &size)) message = nullptr;
    // A message no larger than QZCACHE_EMPTY_MESSAGE is treated as having no content: the size is
    // shown as 0 and the "no data available" row takes the place of the fields.
    if (size <= QZCACHE_EMPTY_MESSAGE) size = 0;
    Html rows("");
    zinq_u32 count = 0;
    if (message != nullptr && size > 0) zinqMsg_GetNumFields(message, &count);
    for (zinq_u32 i = 0; i < count; i++) {
        zinqMsgField f;
        std::string value;
        // A field that cannot be fetched or has no text form is left out and the walk continues,
        // so the table can have fewer rows than the message has fields.
        if (zinqMsg_GetFieldByIndex(message, &f, i) != ZINQ_OK || !fieldText(f, &value)) continue;
        Html row(kFieldLine);
        // A null name and an empty one look the same in the browser; the HTML comment in the cell
        // lets the page source tell them apart. They go through set because text would encode the
        // markup.
        if (f.name == nullptr)
            row.set("$_FIELDNAME_$", "<!-- null -->&nbsp;");
        else if (f.name[0] == '\0')
            row.set("$_FIELDNAME_$", "<!-- empty -->&nbsp;");
        else
            row.text("$_FIELDNAME_$", f.name);
        row.setf("$_FIELDID_$", "%u", static_cast<unsigned>(f.id))
            .set("$_TYPE_$", typeName(f).c_str())
            .text("$_FIELDVALUE_$", value.c_str());
        rows.add(row.str());
    }
    if (size == 0) rows.add("<tr><td colspan=\"4\">no data available</td></tr>\n");
    if (message != nullptr) zinqMsg_Destroy(message);
    Html b(kMessageBody);
    b.text("$_SUBJECT_$", r->subject)
        .set("$_STORE_$", r->mode ? "merge" : "replace")
        .setf("$_SIZE_$", "%u", size)
        .setf("$_UPDATES_$", "%u", r->updates)
        .setf("$_INITIAL_$", "%u", r->served)
        .set("$_MESSAGE_$", rows.str());
    sendMain(request, "Message Information", b.str());
}

// ---- the administrator ----

void securityPage(zinqMsg request)
{
    Html b(kSecurityFormBody);
    {
        zinq::MutexLock lock(gQzcache.lock);
        // An empty name means that no administrator is set. The button then reads "Add" and there
        // is no delete button.
        const bool exists = gQzcache.adminName[0] != '\0';
        b.text("$_USERNAME_$", gQzcache.adminName, false)
            .set("$_ACTION_$", exists ? "Modify" : "Add")
            .set("$_DELETE_$", exists ? "<input type=\"submit\" name=\"type\" value=\"Delete User\">" : "");
    }
    sendMain(request, "Security Configuration", b.str());
}

void securityConfigureForm(zinqMsg request)
{
    const char *user = postField(request, "user");
    const char *pass1 = postField(request, "pass1");
    const char *pass2 = postField(request, "pass2");
    const char *type = postField(request, "type");
    // The four fields must be present even for a deletion, and the string functions below rely on
    // none of them being null.
    if (user == nullptr || pass1 == nullptr || pass2 == nullptr || type == nullptr) {
        sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to get security information - ");
        return;
    }
    char error[256] = "";
    // Handled before the refusals, so removing the administrator does not require valid user or
    // password entries.
    if (strcmp(type, "Delete User") == 0) {
        if (zinq_status s = setAdministrator("", nullptr, error, sizeof error); s != ZINQ_OK) {
            sendErrorWith(request, s, "Unable to remove security information - ");
            return;
        }
        sendSecurityUpdated(request);
        return;
    }
    // The refusals in order; the first that applies answers.
    struct Refusal {
        bool applies;
        const char *text;
        bool completed; // ends in "- ": the status text follows
    };
    // The conditions are all evaluated while the array is built; the loop then picks the first
    // true one. An empty user with an empty password is therefore answered with the message about
    // the user.
    const Refusal kRefusals[] = {
        {user[0] == '\0', "User field cannot be empty - ", true},
        {strlen(user) > kMaxLogin, "User field cannot be longer than 16 characters - ", true},
        {!zinqHtmlBuffer_IsNMTOKENS(user),
         "User field can only contain letters, digits, '.', '-', '_', ':' or spaces.", false},
        {pass1[0] == '\0', "Password field cannot be empty - ", true},
        {strlen(pass1) > kMaxLogin, "Password cannot be longer than 16 characters - ", true},
        {strcmp(pass1, pass2) != 0, "Passwords do not match - ", true},
    };
    for (const Refusal &r : kRefusals) {
        if (!r.applies) continue;
        if (r.completed)
            sendErrorWith(request, ZINQ_INVALID_ARG, r.text);
        else
            sendError(request, ZINQ_INVALID_ARG, r.text);
        return;
    }
    if (zinq_status s = setAdministrator(user, pass1, error, sizeof error); s != ZINQ_OK) {
        sendError(request, s, error);
        return;
    }
    sendSecurityUpdated(request);
}

} // namespace

// ---- the steps the forms and the import share ----

zinq_status changeState(bool run, char *error, size_t size)
{
    // Asking for the present state succeeds without doing anything, so a repeated request neither
    // restarts the cache nor disconnects its clients.
    if (run == static_cast<bool>(gQzcache.running)) return ZINQ_OK;
    if (!run) {
        qzcacheStop();
        return ZINQ_OK;
    }
    // The answer is copied out so that the lock is released before qzcacheStart is called.
    bool configured;
    {
        zinq::MutexLock lock(gQzcache.lock);
        configured = anyConfigured();
    }
    if (!configured) {
        _zinq_snprintf(error, size, "Subjects must be configured before running qzcache");
        return ZINQ_INIT_FAILURE;
    }
    zinq_status s = qzcacheStart(error, size);
    // What a failed start made (a transport, a member) goes again.
    if (s != ZINQ_OK) qzcacheStop();
    return s;
}

zinq_status configService(const char *service, const char *network, const char *daemon,
                          char *error, size_t size)
{
    for (const char *v : {service, network, daemon}) {
        // Checked for all three before anything is stopped or written, so a refused value leaves
        // the cache as it was. A text of QZCACHE_TEXT - 1 characters is the longest accepted.
        if (strlen(v) >= QZCACHE_TEXT) {
            _zinq_snprintf(error, size, "Parameter too long - %s", zinqStatus_GetText(ZINQ_INVALID_ARG));
            return ZINQ_INVALID_ARG;
        }
    }
    qzcacheParams &p = gQzcache.params;
    // Unchanged parameters return before the stop. Without this, pressing Apply on an untouched
    // form would disconnect the clients of a running cache.
    if (strcmp(p.service, service) == 0 && strcmp(p.network, network) == 0 &&
        strcmp(p.daemon, daemon) == 0)
        return ZINQ_OK;
    // Remembered because qzcacheStop changes the state; only a cache that was running is started
    // again. The order is stop, write, start, so the new parameters come in while it is stopped.
    const bool wasRunning = gQzcache.running;
    if (wasRunning) qzcacheStop();
    {
        zinq::MutexLock lock(gQzcache.lock);
        _zinq_snprintf(p.service, sizeof p.service, "%s", service);
        _zinq_snprintf(p.network, sizeof p.network, "%s", network);
        _zinq_snprintf(p.daemon, sizeof p.daemon, "%s", daemon);
        // updateParams is called with the lock still held, in the same block as the writes, as
        // configFt does too.
        updateParams();
    }
    if (!wasRunning) {
        _qzcache_LogFtParameters();
        return ZINQ_OK;
    }
    zinq_status s = qzcacheStart(error, size);
    // If the restart fails, the partial start is cleared and the cache stays idle. The new
    // parameters are kept, so a later start tries them again.
    if (s != ZINQ_OK) qzcacheStop();
    return s;
}

zinq_status configFt(const FtInput &in, char *error, size_t size)
{
    // Works on a copy, so a refusal further down leaves the live parameters untouched. When
    // switching off, only the enabled flag changes in it and the earlier names and intervals stay
    // stored.
    qzcacheParams next = gQzcache.params;
    next.ftEnabled = in.enabled ? 1 : 0;
    if (in.enabled) {
        for (const char *v : {in.service, in.network, in.group}) {
            if (v != nullptr && strlen(v) >= QZCACHE_TEXT) {
                _zinq_snprintf(error, size, "Parameter too long - %s", zinqStatus_GetText(ZINQ_INVALID_ARG));
                return ZINQ_INVALID_ARG;
            }
        }
        _zinq_snprintf(next.ftService, sizeof next.ftService, "%s", orEmpty(in.service));
        _zinq_snprintf(next.ftNetwork, sizeof next.ftNetwork, "%s", orEmpty(in.network));
        _zinq_snprintf(next.ftGroup, sizeof next.ftGroup, "%s",
                       countsEmpty(in.group) ? "QZCACHE" : in.group);
        // Blank, unreadable or out-of-range weights become 10: "0", "abc" and "70000" all give 10,
        // while "65535" is kept. The range is tested on the long, before the cast to 16 bits could
        // wrap 70000 to 4464.
        const long weight = countsEmpty(in.weight) ? 0 : strtol(in.weight, nullptr, 10);
        next.ftWeight = static_cast<zinq_u16>(weight >= 1 && weight <= 65535 ? weight : 10);
        const double hb = countsEmpty(in.heartbeat) ? 0 : strtod(in.heartbeat, nullptr);
        const double act = countsEmpty(in.activation) ? 0 : strtod(in.activation, nullptr);
        // Blank, zero, negative or unreadable intervals fall back to 3 and 10. The comparison
        // below sees the values after that: a heartbeat of 12 with a blank activation is compared
        // with 10 and refused.
        next.hbInterval = hb > 0 ? hb : 3.0;
        next.actInterval = act > 0 ? act : 10.0;
        // The member refuses such a pair, and a stored one would fail every start.
        if (next.hbInterval >= next.actInterval) {
            _zinq_snprintf(error, size,
                           "Heartbeat interval must be less than the activation interval - %s",
                           zinqStatus_GetText(ZINQ_INVALID_ARG));
            return ZINQ_INVALID_ARG;
        }
    }
    const qzcacheParams &now = gQzcache.params;
    // With fault tolerance off before and after, the remaining fields are not compared. When it is
    // on, any difference counts; an exact match returns here and leaves a running member
    // undisturbed.
    bool same = next.ftEnabled == now.ftEnabled;
    if (same && next.ftEnabled)
        same = strcmp(next.ftService, now.ftService) == 0 && strcmp(next.ftNetwork, now.ftNetwork) == 0 &&
               strcmp(next.ftGroup, now.ftGroup) == 0 && next.ftWeight == now.ftWeight &&
               next.hbInterval == now.hbInterval && next.actInterval == now.actInterval;
    if (same) return ZINQ_OK;
    const bool running = gQzcache.running;
    // The old member goes before the parameters change, and it is shut down only if one was made.
    // The cache itself is not stopped, unlike in configService.
    if (running && gQzcache.ftTransport != 0) ftShutdown();
    {
        zinq::MutexLock lock(gQzcache.lock);
        gQzcache.params = next;
        updateParams();
    }
    _qzcache_LogFtParameters();
    if (running && next.ftEnabled) {
        char why[256] = "";
        // The new parameters are already stored at this point, and a failed setup reports the
        // error without putting the old ones back.
        if (zinq_status s = ftSetup(why, sizeof why); s != ZINQ_OK) {
            _zinq_snprintf(error, size, "Unable to start fault tolerance- %s", zinqStatus_GetText(s));
            return s;
        }
    }
    return ZINQ_OK;
}

// An empty name removes the administrator; the password is then not read and may be null.
// Otherwise "name:password" is Base64-encoded and hashed, and the hash is what gets stored.
zinq_status setAdministrator(const char *name, const char *password, char *error, size_t size)
{
    char *hash = nullptr;
    if (name[0] != '\0') {
        // Two texts of 16 characters, the colon and the terminator make 34, which is this size.
        // The length is not checked here; the form and the XML import cap both texts before they
        // call.
        char pair[2 * kMaxLogin + 2];
        char credential[128];
        _zinq_snprintf(pair, sizeof pair, "%s:%s", name, password);
        zinq_status s = zinqHttp_Base64Encode(pair, credential, sizeof credential);
        if (s == ZINQ_OK) s = _qzdCredential_Hash(credential, &hash);
        if (s != ZINQ_OK) {
            _zinq_snprintf(error, size, "Password generation failed - %s", zinqStatus_GetText(s));
            return s;
        }
    }
    // Taken after the hashing, so other users of the cache do not wait for it. It then covers both
    // the change and updateUser, and nobody holding the lock sees an administrator that is later
    // rolled back.
    zinq::MutexLock lock(gQzcache.lock);
    char oldName[sizeof gQzcache.adminName], oldCredential[sizeof gQzcache.adminCredential];
    memcpy(oldName, gQzcache.adminName, sizeof oldName);
    memcpy(oldCredential, gQzcache.adminCredential, sizeof oldCredential);
    _zinq_snprintf(gQzcache.adminName, sizeof gQzcache.adminName, "%s", name);
    // On removal there is no hash, so the stored credential is cleared together with the name.
    _zinq_snprintf(gQzcache.adminCredential, sizeof gQzcache.adminCredential, "%s",
                   hash != nullptr ? hash : "");
    free(hash);
    zinq_status s = updateUser();
    if (s != ZINQ_OK) {
        // The administrator stays as it was stored.
        memcpy(gQzcache.adminName, oldName, sizeof oldName);
        memcpy(gQzcache.adminCredential, oldCredential, sizeof oldCredential);
        _zinq_snprintf(error, size, "Password update failed - %s", zinqStatus_GetText(s));
        return s;
    }
    _zinq_derror(name[0] != '\0' ? "Administrator set" : "Administrator removed");
    return ZINQ_OK;
}

// The names here are the targets of the form actions, links and image addresses in the bodies
// above, so renaming a row means changing those too, such as /images.plus_img in kPlusIcon. The
// array length is fixed by kQzcachePageCount: a row too many does not compile, and one too few
// leaves an empty row at the end.
const PageRow kQzcachePages[kQzcachePageCount] = {
    {"index.html", kShowPage, false, mainPage},
    {"ok", kShowPage, false, mainPage},
    {"copyright", kShowPage, false, copyrightPage},
    {"_error.404", kAnyScheme, false, notFoundPage},
    {"state", kChangePage, true, statePage},
    {"services", kChangePage, true, servicesPage},
    {"fault_tolerance", kChangePage, true, faultTolerancePage},
    {"subjects", kChangePage, true, subjectsPage},
    {"security", kChangePage, true, securityPage},
    {"xmlconfig", kChangePage, true, xmlPage},
    {"xmlconfig_set", kChangePage, true, xmlSetPage},
    {"sendmsg", kAnyScheme, true, messagePage},
    {"security-configure", kForm, true, securityConfigureForm},
    {"change_state", kForm, true, changeStateForm},
    {"change_services", kForm, true, changeServicesForm},
    {"change_fault_tolerance", kForm, true, changeFtForm},
    {"add_subject", kForm, true, addSubjectForm},
    {"remove_subject", kForm, true, removeSubjectForm},
    {"images.zinq_img", kAnyScheme, false, logoImage},
    {"images.arrow_img", kAnyScheme, false, arrowImage},
    {"images.plus_img", kAnyScheme, false, plusImage},
    {"images.minus_img", kAnyScheme, false, minusImage},
    {"images.blank_img", kAnyScheme, false, blankImage},
};

} // namespace qzcacheweb
