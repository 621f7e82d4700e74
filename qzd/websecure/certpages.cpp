// The certificate holder's pages: the four slots with their certificates (never their keys),
// adding a certificate with its key to a slot from a file or from pasted text, and the form
// that binds each purpose to a slot. They reach the serving program (a daemon or qzcache) only
// through its hooks.
#include "qzd/websecure/certpages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "httpserver/htmltext.h"
#include "qzd/secure/certhold.h"

// Builds one HTML page from the slots and purposes of gZinqCerthold and applies the three forms on
// it. A request enters through one of the four functions at the end, passes guardedPage, which
// turns an exception into an error answer, and then guarded, which asks the program's hooks
// whether it may go on. Handlers that change something read their fields from "post-data", call
// the store, and then answer with showPage or an error. The hooks must be set before a request
// arrives, because both the checks and the answers go through them.
const qzdCertPageHooksRec *gQzdCertPageHooks = nullptr;

namespace {

using Html = zinq::HtmlText;

// showPage fills this once per request: the uses form gets one select per purpose, and the list
// below it one table per slot.
constexpr const char *kBodyTemplate =
    "<h3>Certificate Uses</h3>\n"
    "<form name=\"assemble_form\" method=\"post\" action=\"assemble\">\n<table width=\"535\">\n"
    "<tr><th>For</th><th>Use</th></tr>\n$_CERTHOLD_USES_LIST_$</table>\n"
    "<p><input type=\"submit\" name=\"Apply_button\" value=\"Apply\"> "
    "<input type=\"reset\" name=\"Reset_button\" value=\"Reset\"></p>\n</form>\n"
    "<h3>Certificate List</h3>\n$_CERTHOLD_CERTIFICATE_LIST_$";

// The select's name is the purpose's number in decimal, which is how assemblePage finds the choice
// made for each purpose.
constexpr const char *kUsesLineTemplate =
    "<tr><td>$_CERTHOLD_USE_LABEL_$</td><td><select name=\"$_CERTHOLD_CERTIFICATE_FOR_CASE_$\">\n"
    "$_CERTHOLD_USES_CERTIFICATE_LIST_$</select></td></tr>\n";

// The same placeholder stands twice, first for the posted value and then for the label, so the
// order of the two setf calls in showPage decides which number goes where.
constexpr const char *kOptionTemplate =
    "<option $_CERTHOLD_SELECTED_ATTRIBUTE_$value=\"$_CERTHOLD_CERTIFICATE_INDEX_$\">Certificate #$_CERTHOLD_CERTIFICATE_INDEX_$</option>\n";

// The index placeholder stands three times: in the heading, counted from 1, and in the hidden
// field of each form, counted from 0 as slotIndex expects. Both forms post the same field names
// for index and password, so addCertificate can serve either.
constexpr const char *kItemTemplate =
    "<table width=\"535\"><tr><th colspan=\"2\">Certificate #$_CERTHOLD_CERTIFICATE_INDEX_$</th></tr>\n"
    "<tr><td colspan=\"2\">You may either specify the location of a certificate file or copy and paste the "
    "text of a certificate.</td></tr>\n<tr><td>\n"
    "<form name=\"certificate_from_file_form\" method=\"post\" action=\"certificate_from_file\">\n"
    "<input type=\"hidden\" name=\"certificate_index\" value=\"$_CERTHOLD_CERTIFICATE_INDEX_$\">\n"
    "<p><b>Add from File</b></p>\n"
    "<p>Pathname: <input type=\"text\" name=\"certificate_pathname\" value=\"$_CERTHOLD_CERTIFICATE_ORIGINAL_PATHNAME_$\"></p>\n"
    "<p>Password: <input type=\"password\" name=\"certificate_passphrase\" value=\"\"></p>\n"
    "<p>The daemon reads this file only once, when adding the certificate. After that, the certificate "
    "is permanently kept in the store file.</p>\n"
    "<p><input type=\"submit\" name=\"Add_From_File_button\" value=\"Add from File\"> <input type=\"reset\"></p>\n"
    "</form>\n</td><td>\n"
    "<form name=\"certificate_from_text_form\" method=\"post\" action=\"certificate_from_text\">\n"
    "<input type=\"hidden\" name=\"certificate_index\" value=\"$_CERTHOLD_CERTIFICATE_INDEX_$\">\n"
    "<p><b>Add from Text</b></p>\n"
    "<p>Text:<br><textarea name=\"certificate_text\" rows=\"12\" cols=\"32\" wrap=\"off\">$_CERTHOLD_CERTIFICATE_TEXT_$</textarea></p>\n"
    "<p>Password: <input type=\"password\" name=\"certificate_passphrase\" value=\"\"></p>\n"
    "<p><input type=\"submit\" name=\"Add_From_Text_button\" value=\"Add from Text\"> <input type=\"reset\"></p>\n"
    "</form>\n</td></tr></table>\n";

// The slot's certificate without its key: the data up to the first private key block. Keys are
// never shown.
std::string certificateText(const _zinqCertholdCertificateRec *slot)
{
    // The data is taken by its size, since it may be binary, and then cut at the first NUL so that
    // the searches below see text alone.
    std::string data(reinterpret_cast<const char *>(slot->data), slot->size);
    size_t nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
    if (data.find("-----BEGIN") == std::string::npos) return ""; // PKCS#12 or DER: nothing to show
    // Walks the PEM blocks by their BEGIN lines and cuts the text where the first private key
    // starts. With a certificate, a key and a second certificate, the first certificate alone
    // remains; with the key in front, the result is empty.
    for (size_t at = data.find("-----BEGIN"); at != std::string::npos; at = data.find("-----BEGIN", at + 1)) {
        size_t end = data.find('\n', at);
        // Looks for the words within the BEGIN line, so "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE
        // KEY" match as well. A last line without a newline is searched up to the end of the data.
        if (data.substr(at, end == std::string::npos ? std::string::npos : end - at).find("PRIVATE KEY") != std::string::npos) {
            data.resize(at);
            break;
        }
    }
    return data;
}

// The scheme and administrator checks of the serving program: true when the page may go on.
bool guarded(zinqMsg request, const char *page)
{
    // Without hooks there is no way to send even an error, so the page stops without an answer.
    if (gQzdCertPageHooks == nullptr) return false;
    // The scheme check comes first and checkAuth runs only if it has not answered, so a request is
    // not answered twice.
    return !gQzdCertPageHooks->eightBallRedirect(request, page) && gQzdCertPageHooks->checkAuth(request);
}

void sendUserError(zinqMsg request, zinq_status status, const char *description)
{
    // Uses the hooks without a null check; callers must have passed guarded first.
    gQzdCertPageHooks->sendError(request, status, description);
}

bool hasPostData(zinqMsg request)
{
    // Tells a submitted form from a plain visit to the page's address; the fields themselves are
    // not looked at.
    zinqMsg post = nullptr;
    return zinqMsg_GetMsgEx(request, "post-data", &post, 0) == ZINQ_OK && post != nullptr;
}

// A field of "post-data"; NULL when absent.
const char *postField(zinqMsg request, const char *name)
{
    zinqMsg post = nullptr;
    if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) != ZINQ_OK || post == nullptr) return nullptr;
    const char *value = nullptr;
    if (zinqMsg_GetStringEx(post, name, &value, 0) != ZINQ_OK) return nullptr;
    return value;
}

void showPage(zinqMsg request)
{
    // The whole page is put together here from the store's current state, which is why handlers
    // call this after a change to show its result.
    std::string list, uses;
    for (zinq_u32 i = 0; i < CERTHOLD_SLOTS; ++i) {
        // With no store loaded, each slot counts as empty and the page still shows its four forms.
        const _zinqCertholdCertificateRec *slot = gZinqCerthold != nullptr ? gZinqCerthold->slots[i] : nullptr;
        Html item(kItemTemplate);
        // Each call fills the next remaining placeholder of that name: slot 0 becomes "Certificate
        // #1" in the heading and 0 in both hidden fields.
        item.setf("$_CERTHOLD_CERTIFICATE_INDEX_$", "%u", i + 1)
            .setf("$_CERTHOLD_CERTIFICATE_INDEX_$", "%u", i)
            .setf("$_CERTHOLD_CERTIFICATE_INDEX_$", "%u", i)
            .text("$_CERTHOLD_CERTIFICATE_ORIGINAL_PATHNAME_$",
                     slot == nullptr ? "" : slot->path != nullptr ? slot->path : "N/A", false)
            .text("$_CERTHOLD_CERTIFICATE_TEXT_$", slot == nullptr ? "" : certificateText(slot).c_str(), false);
        list += item.str();
    }
    if (gZinqCerthold != nullptr) {
        // Purposes in number order.
        std::vector<_zinqCertholdCaseHandlerRec *> purposes;
        __zinqU32HashIterator it;
        _zinqU32Hash_IteratorInit(gZinqCerthold->purposes, &it);
        zinq_u32 number = 0;
        void *item = nullptr;
        while (_zinqU32Hash_Next(&it, &number, &item)) purposes.push_back(static_cast<_zinqCertholdCaseHandlerRec *>(item));
        // The hash table gives no useful order; sorting keeps the rows in the same place from one
        // request to the next.
        std::sort(purposes.begin(), purposes.end(), [](auto *a, auto *b) { return a->number < b->number; });
        for (_zinqCertholdCaseHandlerRec *purpose : purposes) {
            std::string options;
            for (zinq_u32 i = 0; i < CERTHOLD_SLOTS; ++i) {
                // Empty slots are not offered, matching assemblePage, which refuses them.
                if (gZinqCerthold->slots[i] == nullptr) continue;
                Html option(kOptionTemplate);
                // Marks the slot the purpose is bound to now, so that pressing Apply without a
                // change posts the present bindings. Slot 2 gets the value 2 and the label
                // "Certificate #3".
                option.set("$_CERTHOLD_SELECTED_ATTRIBUTE_$", purpose->slot == i ? "selected " : "")
                    .setf("$_CERTHOLD_CERTIFICATE_INDEX_$", "%u", i)
                    .setf("$_CERTHOLD_CERTIFICATE_INDEX_$", "%u", i + 1);
                options += option.str();
            }
            Html line(kUsesLineTemplate);
            line.text("$_CERTHOLD_USE_LABEL_$", purpose->label != nullptr ? purpose->label : "", true)
                .setf("$_CERTHOLD_CERTIFICATE_FOR_CASE_$", "%u", purpose->number)
                .set("$_CERTHOLD_USES_CERTIFICATE_LIST_$", options.c_str());
            uses += line.str();
        }
    }
    Html body(kBodyTemplate);
    body.set("$_CERTHOLD_USES_LIST_$", uses.c_str()).set("$_CERTHOLD_CERTIFICATE_LIST_$", list.c_str());
    gQzdCertPageHooks->sendMainBuffer(request, body.str());
}

void manageCertificatesPage(zinqEvent, zinqMsg request, void *)
{
    if (!guarded(request, "certificates")) return;
    showPage(request);
}

// A slot index 0..3 from its decimal text; false for anything else.
bool slotIndex(const char *text, zinq_u32 *slot)
{
    // strtoul itself would skip blanks and take a sign; asking for a leading digit refuses " 1",
    // "+1" and "-1", as well as missing or empty text.
    if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    // Refuses trailing characters, as in "2x", and numbers past the last slot. A number too large
    // for strtoul comes back as ULONG_MAX and fails the range test too.
    if (*end != '\0' || v >= CERTHOLD_SLOTS) return false;
    *slot = static_cast<zinq_u32>(v);
    return true;
}

void addCertificate(zinqMsg request, bool fromFile)
{
    // A visit without a posted form shows the page instead of an error.
    if (!hasPostData(request)) {
        showPage(request);
        return;
    }
    const char *index = postField(request, "certificate_index");
    const char *source = postField(request, fromFile ? "certificate_pathname" : "certificate_text");
    const char *passphrase = postField(request, "certificate_passphrase");
    // The passphrase field must be present but may be empty, for a certificate whose key has none;
    // index and source must hold text.
    if (index == nullptr || index[0] == '\0' || source == nullptr || source[0] == '\0' || passphrase == nullptr) {
        sendUserError(request, ZINQ_INVALID_ARG,
                      fromFile ? "Please check your pathname and passphrase." : "Please check your text and passphrase.");
        return;
    }
    zinq_u32 slot = 0;
    if (!slotIndex(index, &slot)) {
        showPage(request);
        return;
    }
    // Starts empty so that sendUserError has a valid string even if the store fails without
    // writing a message.
    char error[256] = "";
    zinq_status s = fromFile ? _zinqCerthold_AddFromFile(slot, source, passphrase, error, sizeof error)
                             : _zinqCerthold_AddFromText(slot, source, passphrase, error, sizeof error);
    if (s != ZINQ_OK) {
        sendUserError(request, s, error);
        return;
    }
    showPage(request);
}

void fromFilePage(zinqEvent, zinqMsg request, void *)
{
    if (!guarded(request, "certificate_from_file")) return;
    addCertificate(request, true);
}

void fromTextPage(zinqEvent, zinqMsg request, void *)
{
    if (!guarded(request, "certificate_from_text")) return;
    addCertificate(request, false);
}

void assemblePage(zinqEvent, zinqMsg request, void *)
{
    if (!guarded(request, "assemble")) return;
    // Testing the store here lets the code below use its purposes and slots without further
    // checks.
    if (!hasPostData(request) || gZinqCerthold == nullptr) {
        sendUserError(request, ZINQ_INVALID_ARG, "Invalid request.");
        return;
    }
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(gZinqCerthold->purposes, &it);
    zinq_u32 number = 0;
    void *item = nullptr;
    // The numbers are copied out before the first update, so the iterator is no longer in use
    // while updateCertholdCaseHandler works on the store.
    std::vector<zinq_u32> numbers;
    while (_zinqU32Hash_Next(&it, &number, &item)) numbers.push_back(number);
    for (zinq_u32 n : numbers) {
        // A 32-bit number has at most ten digits, so 16 bytes hold it with its NUL.
        char name[16];
        snprintf(name, sizeof name, "%u", n);
        // A purpose missing from the form gives postField's null, which slotIndex refuses; the
        // form must therefore name a slot for each purpose in the table.
        zinq_u32 slot = 0;
        // Only a filled slot may be chosen.
        if (!slotIndex(postField(request, name), &slot) || gZinqCerthold->slots[slot] == nullptr) {
            sendUserError(request, ZINQ_INVALID_ARG, "Invalid request.");
            return;
        }
        char error[256] = "";
        if (zinq_status s = updateCertholdCaseHandler(n, slot, error, sizeof error); s != ZINQ_OK) {
            sendUserError(request, s, error);
            return;
        }
    }
    showPage(request);
}

// A page that runs out of memory answers the error of ZINQ_NO_MEMORY instead of ending the
// program.
template <void (*Handler)(zinqEvent, zinqMsg, void *)>
void guardedPage(zinqEvent event, zinqMsg request, void *closure) noexcept
{
    try {
        Handler(event, request, closure);
    } catch (...) {
        // The hooks may be what is missing, so they are tested again before the error is sent.
        if (gQzdCertPageHooks != nullptr) gQzdCertPageHooks->sendError(request, ZINQ_NO_MEMORY, nullptr);
    }
}

} // namespace

// These four give the handlers, which are local to this file, the outside names and the listener
// signature that a page table needs.
void _zinqCerthold_ManagePage(zinqEvent e, zinqMsg m, void *c) noexcept { guardedPage<manageCertificatesPage>(e, m, c); }
void _zinqCerthold_FromFilePage(zinqEvent e, zinqMsg m, void *c) noexcept { guardedPage<fromFilePage>(e, m, c); }
void _zinqCerthold_FromTextPage(zinqEvent e, zinqMsg m, void *c) noexcept { guardedPage<fromTextPage>(e, m, c); }
void _zinqCerthold_AssemblePage(zinqEvent e, zinqMsg m, void *c) noexcept { guardedPage<assemblePage>(e, m, c); }
