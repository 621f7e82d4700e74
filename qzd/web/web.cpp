// The daemon's administration web interface: set-up and tear-down, the page set of each build,
// the page frame and the replies every page shares.
#include "qzd/web/web.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "httpserver/htmlbuffer.h"
#include "httpserver/http.h"
#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "libqz/link/sockplugin.h"
#include "libqz/link/tcpsocket.h"
#include "libqz/runtime/open.h"
#include "qzd/web/seam.h"
#include "qzd/web/images.h"
#include "qzd/web/internal.h"
#include "zinq/dispatcher.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace qzdweb {

namespace {

// ---- the builds ----

constexpr Build kQzd = {"qzd", "qzd", "Communications Daemon", false, false, false};
constexpr Build kQzrd = {"qzrd", "qzrd", "Routing Daemon", true, true, false};
constexpr Build kQzsd = {"qzsd", "qzd", "Secure Daemon", true, false, true};
constexpr Build kQzsrd = {"qzsrd", "qzrd", "Secure Routing Daemon", true, true, true};

// ---- templates; their wording is ours, the markers are what the handlers fill ----

// The window title and heading; the menu goes between the head and the body.
constexpr const char *kMainTemplate =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"$_REFRESH_$>\n"
    "<title>QLX/QZ [$_TITLENAME_$-$_HOSTNAME_$] $_SUBTITLE_$</title>\n"
    "<link rel=\"stylesheet\" href=\"/stylesheet.css\"></head>\n<body>\n"
    "<div class=\"head\"><h1>$_HOSTNAME_$</h1>"
    "<p>$_KIND_$ $_VERSION_$</p><p class=\"when\">$_DATENOW_$ $_TIMENOW_$</p></div>\n"
    "<div class=\"menu\">\n$_MENU_$</div>\n"
    "<div class=\"body\"><h2>$_SUBTITLE_$</h2>\n$_BODY_$</div>\n</body></html>\n";

// The frame for replies that stand apart from the menu pages: no menu, date, time or refresh
// marker, so sendTitled needs nothing worked out per request beyond the titles and the body.
constexpr const char *kTitleTemplate =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
    "<title>QLX/QZ [$_TITLENAME_$-$_HOSTNAME_$] $_SUBTITLE_$</title>\n"
    "<link rel=\"stylesheet\" href=\"/stylesheet.css\"></head>\n<body>\n"
    "<div class=\"head\"><h1>$_HOSTNAME_$</h1><p>$_KIND_$ $_VERSION_$</p></div>\n"
    "<div class=\"body\"><h2>$_SUBTITLE_$</h2>\n$_BODY_$</div>\n</body></html>\n";

constexpr const char *kNotFound =
    "<p><b>Error 404: File Not Found</b></p>\n"
    "<p>The requested information was not found on this server.</p>\n";

constexpr const char *kServerError =
    "<p><b>Server error</b></p>\n"
    "<p>The server encountered an internal error and was unable to continue.</p>\n";

// Both markers are filled by sendUserError: the status text is encoded on the way in, while the
// description arrives already encoded and with its own line break and bold marks added.
constexpr const char *kProgError =
    "<p><b>Configuration Error: $_STATUSTEXT_$</b></p>\n<p>$_DESCRIPTION_$</p>\n";

constexpr const char *kSecurityMsg =
    "<p><b>Security Information Updated!</b></p>\n"
    "<p>The security information has been successfully updated.</p>\n"
    "<p><a href=\"/index.html\">Back to the general information</a></p>\n";

constexpr const char *kCopyrightTemplate =
    "<p>zinq daemon administration.</p>\n<p>Copyright &copy; $_COPYRIGHT_YEARS_$ the zinq "
    "authors.</p>\n";

constexpr const char *kStylesheet =
    "body { font-family: sans-serif; margin: 0; color: #202020; }\n"
    ".head { background: #203040; color: white; padding: 0.5em 1em; }\n"
    ".head h1 { margin: 0; font-size: 1.4em; }\n"
    ".head p { margin: 0.2em 0; }\n"
    ".menu { float: left; width: 13em; padding: 1em; }\n"
    ".menu .group { font-weight: bold; margin: 0.8em 0 0.2em 0; }\n"
    ".body { margin-left: 15em; padding: 1em; }\n"
    "table { border-collapse: collapse; }\n"
    "th { background: #dde4ec; text-align: left; }\n"
    "td, th { padding: 0.2em 1em 0.2em 0.4em; border-bottom: 1px solid #e0e0e0; }\n"
    "textarea, .subs { font-family: monospace; }\n";

// ---- the interface state: start-up and shutdown write it; page handlers read it ----

struct Page {
    // The listener name, with a dot where the browser's path has a slash: pictureHtmlPage links to
    // /images/whoisqz, which the row images.whoisqz answers.
    const char *name;
    zinqEventCallback handler;
    // Which builds register it.
    bool plain, logins, routing, secure;
};

void sendMainPageHandler(zinqEvent e, zinqMsg m, void *c) noexcept { mainPage(e, m, c); }
// These handlers are declared ahead of their bodies because kPages needs their addresses, while
// the bodies need the reply helpers that come after the table.
void logoImage(zinqEvent, zinqMsg request, void *) noexcept;
void pictureImage(zinqEvent, zinqMsg request, void *) noexcept;
void pictureHtmlPage(zinqEvent, zinqMsg request, void *) noexcept;
void stylesheetPage(zinqEvent, zinqMsg request, void *) noexcept;
void copyrightPage(zinqEvent, zinqMsg request, void *) noexcept;
void notFoundPage(zinqEvent, zinqMsg request, void *) noexcept { sendNotFound(request); }

// Registered in this order; a build registers the rows whose flag it has. The routing
// configuration and state pages, the XML pages and the secure daemon's own pages come with
// their modules.
constexpr Page kPages[] = {
    {"images.zinq_img", logoImage, true, true, true, true},
    {"images.whoisqz", pictureImage, true, true, true, true},
    {"whoisqz", pictureHtmlPage, true, true, true, true},
    {"index.html", sendMainPageHandler, true, true, true, true},
    {"stylesheet.css", stylesheetPage, true, true, true, true},
    {"services", servicesPage, true, true, true, true},
    {"service_detail", serviceDetailPage, true, true, true, true},
    {"group_detail", groupDetailPage, true, true, true, true},
    {"clients", clientsPage, true, true, true, true},
    {"client_detail", clientDetailPage, true, true, true, true},
    {"hosts", hostsPage, true, true, true, true},
    {"subs", subsPage, true, true, true, true},
    {"copyright", copyrightPage, true, true, true, true},
    {"_error.404", notFoundPage, true, true, true, true},
    {"subjectmaps", serviceMapsPage, true, true, true, true},
    {"portmap", portMapPage, true, true, true, true},
    {"subjectmap_detail", serviceMapDetailPage, true, true, true, true},
    {"set_logging", setLoggingPage, false, false, true, false},
    // the topics
    {"daemon_parameters", daemonParametersPage, false, true, true, true},
    {"security-configure", securityConfigurePage, false, true, true, true},
    {"logout", logoutPage, false, true, true, true},
    {"current_log", currentLogPage, true, true, true, true},
    {"profiling", profilingPage, true, true, true, true},
    {"set_profiling", setProfilingPage, true, true, true, true},
    {"dump_pools", dumpPoolsPage, true, true, true, true},
};
// Also sizes WebState::listeners, so a new row in the table gets its listener slot without another
// change.
constexpr size_t kPageCount = sizeof kPages / sizeof kPages[0];

// Decides whether a build gets a row. A build without logins looks at the plain column alone. For
// the others, a row marked routing but not logins goes to routing builds only; otherwise the
// logins column decides. So set_logging (plain false, logins false, routing true) is registered by
// qzrd and qzsrd, but not by qzsd, and daemon_parameters by those three but not by qzd.
bool registeredIn(const Page &p, const Build &b)
{
    if (!b.logins) return p.plain;
    if (p.routing && !p.logins) return b.routing; // routing only
    return p.logins;
}

// Pages the program's modules add (the XML configuration, the secure daemon's pages),
// registered by the program's own file before the interface is made.
constexpr size_t kMaxModulePages = 48;
qzdWebModulePage gModulePages[kMaxModulePages];
// Rows in use at the front of gModulePages. Tear-down leaves the list as it is, so a later set-up
// registers the same module pages again.
size_t gModulePageCount = 0;

// A handle of 0 means the object does not exist. _qzdHttp_Destroy relies on this to undo a set-up
// that stopped part-way, so a new handle must start at 0 and return to 0 when it is released. Slot
// i of each listener array belongs to row i of its table and stays 0 for a row the build does not
// register.
struct WebState {
    zinqHttp server = 0;
    zinqQueue pageQueue = 0;
    zinqDispatcher pageDispatcher = 0;
    zinqEvent listeners[kPageCount] = {};
    zinqEvent moduleListeners[kMaxModulePages] = {};
    // An empty string means there is no usable listener of that scheme; sendRedirect and the
    // start-up messages test for it.
    char httpUrl[128] = {};
    char httpsUrl[128] = {};
    char menu[2048] = {}; // the build's menu, made at set-up
};
WebState gWeb;

// The menu of the build, in the order of the frame: state, configuration, miscellaneous.
void buildMenu(const Build &b)
{
    // The menu is put together once per set-up from the build's flags and gQzd.qzdmOn, so a later
    // change of that setting does not show until the interface is made again.
    Html m;
    m.add("<p class=\"group\">State:</p>\n<a href=\"/index.html\">General Information</a><br>\n"
          "<a href=\"/clients\">Clients</a><br>\n");
    if (b.routing)
        m.add("<a href=\"/local_networks_state\">Local Networks</a><br>\n"
              "<a href=\"/neighbors_state\">Connected Neighbors</a><br>\n");
    m.add("<a href=\"/services\">Services</a><br>\n");
    m.add(gQzd.qzdmOn ? "<a href=\"/subjectmaps\">Service Maps</a><br>\n"
                        "<a href=\"/portmap\">Port Maps</a><br>\n"
                      : "<br>\n");
    if (b.logins) {
        m.add("<p class=\"group\">Configuration:</p>\n"
              "<a href=\"/daemon_parameters\">Daemon Parameters</a><br>\n");
        if (b.routing) m.add("<a href=\"/routers\">Routers</a><br>\n");
        m.add("<a href=\"/xml_config\">XML Configuration</a><br>\n");
        if (b.secure)
            m.add("<a href=\"/sd_edit_users\">Users</a><br>\n"
                  "<a href=\"/sd_networks_services\">Networks and Services</a><br>\n"
                  "<a href=\"/sd_subjects\">Subjects</a><br>\n");
        m.add("<a href=\"/certificates\">Certificates</a><br>\n");
    }
    // The logout marker stays unfilled in the stored menu, because whether the link appears
    // depends on who is asking; sendPage fills it for each request.
    m.add("<p class=\"group\">Miscellaneous:</p>\n$_LOGOUT_LINK_$"
          "<a href=\"/current_log\">Current Log</a><br>\n<a href=\"/copyright\">Copyright</a><br>\n"
          "<a href=\"https://zinq.example.org/\">zinq</a>\n");
    // The copy is cut at 2047 bytes, so check the size of gWeb.menu when adding entries.
    snprintf(gWeb.menu, sizeof gWeb.menu, "%s", m.text());
}

void reply(zinqMsg request, const Html &page)
{
    _qzdHttp_Reply(request, page.text(), page.length(), "text/html");
}

// The reduced frame (no menu) around a body of the program's own.
void sendTitled(zinqMsg request, const char *subtitle, const char *body)
{
    // The subtitle is encoded, but the body goes in as it stands: a caller must pass finished
    // HTML. The template has two places each for the host name and the subtitle, in the window
    // title and in the page head, which is why both are set twice.
    Html b(kTitleTemplate);
    b.setText("$_TITLENAME_$", gBuild->titleName)
        .setText("$_HOSTNAME_$", gQzd.hostName)
        .setText("$_SUBTITLE_$", subtitle)
        .set("$_KIND_$", gBuild->heading)
        .set("$_VERSION_$", versionText())
        .setText("$_HOSTNAME_$", gQzd.hostName)
        .setText("$_SUBTITLE_$", subtitle)
        .set("$_BODY_$", body);
    reply(request, b);
}

void stylesheetPage(zinqEvent, zinqMsg request, void *) noexcept
{
    // The length counts the closing NUL, as the sizeof in pictureHtmlPage does.
    _qzdHttp_Reply(request, kStylesheet, static_cast<zinq_u32>(strlen(kStylesheet) + 1),
                   "text/css");
}

// The pictures and the page that shows one: served over either scheme without a login.
void logoImage(zinqEvent, zinqMsg request, void *) noexcept
{
    _qzdHttp_Reply(request, kQzdWebLogo, kQzdWebLogoSize, "image/jpeg");
}

void pictureImage(zinqEvent, zinqMsg request, void *) noexcept
{
    _qzdHttp_Reply(request, kQzdWebPicture, kQzdWebPictureSize, "image/jpeg");
}

void pictureHtmlPage(zinqEvent, zinqMsg request, void *) noexcept
{
    static constexpr char kPage[] =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>whoisqz</title></head>\n"
        "<body><p><img src=\"/images/whoisqz\" alt=\"Hills under a summer sky\" width=\"240\" "
        "height=\"160\"></p></body></html>\n";
    _qzdHttp_Reply(request, kPage, sizeof kPage, "text/html");
}

void copyrightPage(zinqEvent, zinqMsg request, void *) noexcept
{
    // When schemeSwitch returns false the handler stops at once and adds no reply of its own.
    // Pages that go through this check name the access they need, here kPublic.
    if (!schemeSwitch(request, "copyright", kPublic)) return;
    Html b(kCopyrightTemplate);
    b.set("$_COPYRIGHT_YEARS_$", "2025-2026");
    sendPage(request, "Copyright Information", b.text());
}

// Builds everything behind the server that create has already made: the queue, the thread that
// serves it, the menu, the listeners, then the start. On failure it returns with the earlier
// objects still in gWeb, and create calls _qzdHttp_Destroy to release them.
zinq_status createAll()
{
    if (zinq_status s = zinqQueue_Create(&gWeb.pageQueue); s != ZINQ_OK) return s;
    if (zinq_status s = zinqDispatcher_CreateEx(&gWeb.pageDispatcher, gWeb.pageQueue, -1);
        s != ZINQ_OK)
        return s;
    // Before the start, because sendPage copies the stored menu into each page it sends.
    buildMenu(*gBuild);
    for (size_t i = 0; i < kPageCount; ++i)
        if (registeredIn(kPages[i], *gBuild))
            zinqHttp_CreateListener(gWeb.server, &gWeb.listeners[i], gWeb.pageQueue,
                                    kPages[i].handler, kPages[i].name, nullptr);
    // Module pages skip registeredIn: whatever the program has added is registered, whichever
    // build is running.
    for (size_t i = 0; i < gModulePageCount; ++i)
        zinqHttp_CreateListener(gWeb.server, &gWeb.moduleListeners[i], gWeb.pageQueue,
                                gModulePages[i].handler, gModulePages[i].name, nullptr);
    // The server starts last, when the queue, its dispatcher and the listeners are in place, so
    // the first request already finds its page.
    return zinqHttp_Start(gWeb.server);
}

// Whether this process can serve HTTPS: the web TLS plug-in is registered when the certificate
// holder installs the certificate of its HTTPS purpose. A program without the holder serves
// HTTP alone; its secure pages are then reachable only with -http-only.
bool httpsAvailable()
{
    // Only whether a registration is found matters here; the record that is filled in is not used.
    _zinqTcpSocketGuildingRec registered;
    return _zinqTcpSocket_GetRegisteredGuilding(ZINQTCPSOCKET_SSL_WEB, &registered) != 0;
}

// Tells the core where the pages answer, for the host status; an interface the server does
// not have stays absent.
void publishInterfaces()
{
    // Each scheme is published only if both its address and its port can be read. It runs after
    // the server has started and reports what the server says, not the configured specs.
    zinq_ipaddr32 address = 0;
    zinq_ipport16 port = 0;
    if (zinqHttp_GetHttpAddr(gWeb.server, &address) == ZINQ_OK &&
        zinqHttp_GetHttpPort(gWeb.server, &port) == ZINQ_OK)
        _qzd_SetWebInterface(ZINQ_FALSE, address, port);
    if (zinqHttp_GetHttpsAddr(gWeb.server, &address) == ZINQ_OK &&
        zinqHttp_GetHttpsPort(gWeb.server, &port) == ZINQ_OK)
        _qzd_SetWebInterface(ZINQ_TRUE, address, port);
}

// Brings the interface up for one build: checks the options, chooses the listen specs, makes the
// server, lets createAll add the pages and start it, then publishes and logs the result. Any
// failure returns a status other than ZINQ_OK and leaves no server behind.
zinq_status create(const Build &build)
{
    // Set first, since createAll and the page handlers reach the build through this pointer. The
    // pointer is kept, so the Build must outlive the interface; the constants above do.
    gBuild = &build;
    if (gQzd.httpOnly && gQzd.httpsOnly) {
        _zinq_derror("Conflict: -http-only and -https-only are mutually exclusive.");
        return static_cast<zinq_status>(1);
    }
    // The plain daemon has no HTTPS: with -https-only nothing is left to listen on.
    const char *httpSpec = gQzd.httpsOnly ? nullptr : gQzd.httpSpec != nullptr ? gQzd.httpSpec : "7580";
    const char *httpsSpec = nullptr;
    // The HTTPS purpose of the certificate holder: its certificate goes into the web TLS
    // flavour now (which registers the plug-in) and again whenever it changes.
    if (build.logins) _qzdTls_RegisterWebPurpose(gQzd.httpOnly ? ZINQ_FALSE : ZINQ_TRUE);
    // This must follow the registration above: installing the certificate is what registers the
    // plug-in that httpsAvailable looks for. In the other order HTTPS would be left out at
    // start-up even with a certificate at hand.
    if (build.logins && !gQzd.httpOnly && httpsAvailable())
        httpsSpec = gQzd.httpsSpec != nullptr ? gQzd.httpsSpec : "";
    // Depends only on whether an HTTP spec was given, so it is true for the default port 7580 and
    // false for a port the operator chose.
    zinq_bool ephemeralOk = gQzd.httpSpec == nullptr ? ZINQ_TRUE : ZINQ_FALSE;
    if (zinq_status s = zinqHttp_Create(&gWeb.server, httpSpec, httpsSpec, ephemeralOk);
        s != ZINQ_OK) {
        // Cleared so that a later _qzdHttp_Destroy does not try to destroy a server that was never
        // made.
        gWeb.server = 0;
        _zinq_derror("Unable to create http/https admin interface: %d (%s)", s,
                     zinqStatus_GetText(s));
        return s;
    }
    // A scheme without a listener has no URL to give; the empty string records that for the code
    // that reads it later.
    if (zinqHttp_GetHttpUrl(gWeb.server, gWeb.httpUrl, sizeof gWeb.httpUrl) != ZINQ_OK)
        gWeb.httpUrl[0] = '\0';
    if (zinqHttp_GetHttpsUrl(gWeb.server, gWeb.httpsUrl, sizeof gWeb.httpsUrl) != ZINQ_OK)
        gWeb.httpsUrl[0] = '\0';
    if (zinq_status s = createAll(); s != ZINQ_OK) {
        _qzdHttp_Destroy();
        return s;
    }
    publishInterfaces();
    if (gWeb.httpUrl[0] != '\0') _zinq_derror("Http interface - %s", gWeb.httpUrl);
    if (gWeb.httpsUrl[0] != '\0') _zinq_derror("Https interface - %s", gWeb.httpsUrl);
    // Only the secure builds print this; the warning does not stop the start.
    if (build.secure && administratorCount() == 0)
        _zinq_derror("No administrator yet: the configuration pages are served only to browsers "
                     "on this host until the first administrator is added.");
    return ZINQ_OK;
}

// The operations records hold a create function without arguments, so each build needs its own
// starter to carry its Build constant.
zinq_status createQzd() noexcept { return create(kQzd); }
zinq_status createQzrd() noexcept { return create(kQzrd); }
zinq_status createQzsd() noexcept { return create(kQzsd); }
zinq_status createQzsrd() noexcept { return create(kQzsrd); }

// The user error's description: the first full stop ends a line, apostrophes open and close
// bold in turn; the output stays within 512 bytes. `text` is already HTML-encoded, so an
// apostrophe arrives as "&#39;".
void formatDescription(const char *text, char *out, size_t size)
{
    constexpr const char *kApostrophe = "&#39;";
    size_t n = 0;
    bool firstStop = true, bold = false;
    for (const char *p = text; *p != '\0'; ++p) {
        // No piece is longer than 5 bytes, so stopping at n + 6 >= size keeps room for one more
        // piece and the NUL. With 512 bytes the loop ends once n reaches 506, and the longest
        // result is 505 + 5 = 510 characters. The first character skips this test and is held by
        // the length test below.
        if (p != text && n + 6 >= size) break;
        const char *piece = nullptr;
        char one[2] = {*p, '\0'};
        if (*p == '.' && firstStop) {
            piece = ".<br>";
            firstStop = false;
        } else if (*p == '\'' || strncmp(p, kApostrophe, strlen(kApostrophe)) == 0) {
            // An encoded apostrophe is five characters long; stepping over four leaves the last
            // one to the loop's own increment.
            if (*p != '\'') p += strlen(kApostrophe) - 1;
            // The quote mark itself is kept in the output. In a text such as Bad 'a.b'. the first
            // apostrophe opens bold and the second closes it, and the stop inside a.b is the one
            // that breaks the line, being the first; the final stop is copied unchanged.
            bold = !bold;
            piece = bold ? "'<b>" : "'</b>";
        } else {
            piece = one;
        }
        size_t len = strlen(piece);
        if (n + len >= size) break;
        memcpy(out + n, piece, len);
        n += len;
    }
    out[n] = '\0';
}

} // namespace

// Starts at the plain build and is never null, so pages can read it without a check, and
// _qzdHttp_Create works even if no starter has run before it.
const Build *gBuild = &kQzd;

// ---- Html ----

Html::Html(const char *templateText)
{
    // A failed creation is not reported. The object stays usable with a null buffer: set and add
    // calls do nothing and text() gives an empty string, so handlers can chain calls without
    // checking.
    if (zinqHtmlBuffer_Create(&buffer_, templateText) != ZINQ_OK) buffer_ = nullptr;
}

Html::~Html()
{
    if (buffer_ != nullptr) zinqHtmlBuffer_Destroy(buffer_);
}

Html &Html::set(const char *marker, const char *value)
{
    // The value goes in unencoded. Use this for finished HTML and fixed text, and setText for
    // anything that comes from outside.
    if (buffer_ != nullptr) zinqHtmlBuffer_Replace(buffer_, marker, value);
    return *this;
}

Html &Html::setText(const char *marker, const char *value, bool nbsp)
{
    if (buffer_ == nullptr) return *this;
    // A null value is shown as the word none in italics, so a missing name is visible on the page.
    // It goes through set because the italics are markup and must not be encoded.
    if (value == nullptr) return set(marker, "<i>none</i>");
    zinqHtmlBuffer_ReplaceEx(buffer_, marker, value, nbsp ? ZINQHTML_TEXT_NBSP : ZINQHTML_TEXT);
    return *this;
}

Html &Html::setf(const char *marker, const char *format, ...)
{
    // The formatted text is cut at 511 characters and then inserted without encoding, so a string
    // argument from outside has to be encoded first.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return set(marker, text);
}

Html &Html::add(const char *text)
{
    if (buffer_ != nullptr) zinqHtmlBuffer_Append(buffer_, text);
    return *this;
}

Html &Html::addf(const char *format, ...)
{
    // The limit here is 1023 characters for each call; a longer row would lose its closing tags,
    // so build it from several calls. Nothing is encoded.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return add(text);
}

Html &Html::addText(const char *text, bool nbsp)
{
    if (text == nullptr) return add("<i>none</i>");
    // The encoder returns a new string that this method owns and must free after appending it. The
    // modes match setText: 2 turns on the nbsp form, 1 is plain text.
    char *encoded = zinqHtmlBuffer_HtmlEncodeEx(text, nbsp ? 2 : 1);
    if (encoded == nullptr) return add("<i>none</i>");
    add(encoded);
    free(encoded);
    return *this;
}

const char *Html::text() const
{
    // The pointer leads into the buffer this object owns, so use it before the Html is changed or
    // goes out of scope.
    return buffer_ != nullptr && buffer_->text != nullptr ? buffer_->text : "";
}

zinq_u32 Html::length() const
{
    // Never 0: with no buffer or an empty one, text() gives an empty string, and the 1 covers its
    // closing NUL, so the pair still describes a valid block of bytes.
    return buffer_ != nullptr && buffer_->length > 0 ? buffer_->length : 1;
}

// ---- frame and replies ----

void sendPage(zinqMsg request, const char *subtitle, const char *body, int refresh)
{
    char date[12], time[12];
    _qzd_Date(date, sizeof date, time, sizeof time);
    Html b(kMainTemplate);
    // The refresh text becomes extra attributes of the charset meta tag. A refresh of 5 makes the
    // browser reload after five seconds; 0 or less clears the marker.
    if (refresh > 0)
        b.setf("$_REFRESH_$", " content=\"%d\" http-equiv=\"refresh\"", refresh);
    else
        b.set("$_REFRESH_$", nullptr);
    // Host name and subtitle are encoded, while kind, version, date, time, menu and body are
    // inserted as they are. The body follows the other values in this chain, so text in it that
    // looks like one of their markers is not touched by them.
    b.setText("$_TITLENAME_$", gBuild->titleName)
        .setText("$_HOSTNAME_$", gQzd.hostName)
        .setText("$_SUBTITLE_$", subtitle)
        .set("$_KIND_$", gBuild->heading)
        .set("$_VERSION_$", versionText())
        .setText("$_HOSTNAME_$", gQzd.hostName)
        .set("$_DATENOW_$", date)
        .set("$_TIMENOW_$", time)
        .set("$_MENU_$", gWeb.menu)
        .setText("$_SUBTITLE_$", subtitle)
        .set("$_BODY_$", body);
    // The link needs all three: a build with logins, at least one administrator on file, and a
    // request made by someone who is logged in.
    const bool logout = gBuild->logins && administratorCount() > 0 && currentAdministrator()[0] != '\0';
    // This must come after the menu has been inserted, because the marker arrives with the menu
    // text.
    b.set("$_LOGOUT_LINK_$", logout ? "<a href=\"/logout\">Log Out</a><br><br>\n" : nullptr);
    reply(request, b);
}

void sendNotFound(zinqMsg request) { sendTitled(request, "Not Found", kNotFound); }

void sendServerError(zinqMsg request) { sendTitled(request, "Server Error", kServerError); }

void sendSecurityInformation(zinqMsg request)
{
    sendTitled(request, "Security Information", kSecurityMsg);
}

void noAnswer(zinqMsg request)
{
    // A reply without "data" or "auth-type" is no response: the server closes.
    zinqMsg reply = nullptr;
    if (zinqMsg_Create(&reply) != ZINQ_OK) return;
    zinqTransport_SendReply(ZINQ_ID_PROCESS_TRANSPORT, reply, request);
    zinqMsg_Destroy(reply);
}

void sendUserError(zinqMsg request, zinq_status status, const char *description)
{
    char formatted[512] = "";
    // A description shorter than two characters is treated as none, and the page then shows the
    // status text alone.
    if (description != nullptr && strlen(description) >= 2) {
        // Encoding comes before formatting: the other way round, the line break and bold marks
        // that formatDescription adds would be encoded too and show as text. If memory runs out,
        // the text for ZINQ_NO_MEMORY takes the place of the description, and free accepts the
        // null.
        char *encoded = zinqHtmlBuffer_HtmlEncodeEx(description, 2);
        formatDescription(encoded != nullptr ? encoded : zinqStatus_GetText(ZINQ_NO_MEMORY),
                          formatted, sizeof formatted);
        free(encoded);
    }
    Html body(kProgError);
    body.setText("$_STATUSTEXT_$", zinqStatus_GetText(status)).set("$_DESCRIPTION_$", formatted);
    sendTitled(request, "User Error", body.text());
}

// Answers with a small page that makes the browser load the given page at once, over the wanted
// scheme. The page name is put straight after a base that ends in a slash, so pass it without a
// leading one, as in index.html. Builds without logins, and any build under -http-only, have one
// scheme, so there the https argument has no effect.
void sendRedirect(zinqMsg request, const char *page, bool https)
{
    const char *host = nullptr;
    // The limit of 63 characters keeps the results below within base: the longest, with the https
    // prefix, a five-digit port and the final slash, takes 78 characters of the 160.
    if (zinqMsg_GetStringEx(request, "host", &host, 0) != ZINQ_OK || host == nullptr ||
        strlen(host) >= 64) {
        sendServerError(request);
        return;
    }
    char base[160];
    if (gQzd.httpOnly || !gBuild->logins) {
        // The browser's own address; the host header is outside text and goes into an
        // attribute, so it is encoded.
        snprintf(base, sizeof base, "http://%s/", host);
    } else {
        const char *url = https ? gWeb.httpsUrl : gWeb.httpUrl;
        zinq_ipport16 port = 0;
        // The port is asked of the running server rather than taken from the spec, so it is the
        // one the listener really has.
        if (url[0] == '\0' ||
            (https ? zinqHttp_GetHttpsPort(gWeb.server, &port) : zinqHttp_GetHttpPort(gWeb.server, &port)) !=
                ZINQ_OK) {
            // No listener of that scheme (HTTPS waits for its certificate): nowhere to go.
            sendServerError(request);
            return;
        }
        // The host the browser came in on, with the other listener's port: an administrator
        // on another machine reaches it by the same name. A host header that is no host name
        // or address gets the name the server gives itself.
        size_t length = strlen(host);
        const char *close = strrchr(host, ']');
        const char *colon = strrchr(host, ':');
        // Cuts off the port the browser used. A host of node7:7580 keeps 5 characters. A bracketed
        // IPv6 address without a port keeps its whole length, because its last colon lies before
        // the closing bracket and so does not start a port.
        if (colon != nullptr && (close == nullptr || colon > close)) length = static_cast<size_t>(colon - host);
        // An empty host, for example a header of just a colon and a port, counts as not plain and
        // falls back to the server's own URL.
        bool plain = length > 0;
        for (size_t i = 0; i < length && plain; ++i)
            plain = isalnum(static_cast<unsigned char>(host[i])) || strchr(".-_:[]", host[i]) != nullptr;
        if (plain)
            snprintf(base, sizeof base, "%s://%.*s:%u/", https ? "https" : "http", static_cast<int>(length), host,
                     ntohs(port));
        else
            snprintf(base, sizeof base, "%s", url);
    }
    Html b("<html><head><meta http-equiv=\"REFRESH\" content=\"0;URL=$_BASE_$$_PAGE_$\">"
           "</head><body></body></html>");
    // A null or empty page name leads to the main page. Both parts are encoded because they end up
    // inside an attribute.
    b.setText("$_BASE_$", base).setText("$_PAGE_$", page != nullptr && page[0] != '\0' ? page : "index.html");
    reply(request, b);
}

void addNoInformationRow(Html &list, int columns)
{
    // Pass the column count of the table, so that the single cell spans its full width.
    list.addf("<tr><td colspan=\"%d\">No information available</td></tr>\n", columns);
}

const char *versionText() { return zinq_Version(); }

const char *httpUrl() { return gWeb.httpUrl; }

const char *httpsUrl() { return gWeb.httpsUrl; }

zinq_f64 nowExact()
{
    // An installed clock takes precedence over the library's time, so code that compares times
    // should use this function throughout rather than mix it with another clock. The acquire load
    // pairs with whichever thread installs the clock.
    _zinqClockNow now = __libzinqGlobal__.clockNow.load(std::memory_order_acquire);
    zinq_f64 seconds = 0;
    if (now != nullptr)
        seconds = now();
    else
        _zinq_GetCurrentTimeAsDouble(&seconds);
    return seconds;
}

// Rounds down rather than towards zero: 12.9 gives 12, and -0.5 gives -1 where a bare cast would
// give 0.
zinq_i64 nowSeconds() { return static_cast<zinq_i64>(std::floor(nowExact())); }

// It is 0 before set-up and after tear-down, so work placed on it must not outlive the interface.
zinqQueue pageQueue() { return gWeb.pageQueue; }

const char *sessionArgs(zinqMsg request)
{
    // Missing arguments come back as an empty string, so callers can parse the result without a
    // null check.
    const char *args = nullptr;
    if (zinqMsg_GetStringEx(request, "session-args", &args, 0) != ZINQ_OK || args == nullptr)
        return "";
    return args;
}

bool hasPostData(zinqMsg request)
{
    zinqMsg post = nullptr;
    return zinqMsg_GetMsgEx(request, "post-data", &post, 0) == ZINQ_OK && post != nullptr;
}

// Returns null both when the request carries no form and when the form lacks the field;
// hasPostData tells the two apart.
const char *postField(zinqMsg request, const char *name)
{
    zinqMsg post = nullptr;
    if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) != ZINQ_OK || post == nullptr)
        return nullptr;
    const char *value = nullptr;
    if (zinqMsg_GetStringEx(post, name, &value, 0) != ZINQ_OK) return nullptr;
    return value;
}

} // namespace qzdweb

using namespace qzdweb;

// A program picks its build by picking one of these records: the create entry fixes the Build,
// while the tear-down is shared by all four.
const qzdHttpOpsRec kQzdWebOps = {createQzd, _qzdHttp_Destroy,
                                  reinterpret_cast<const void *>(setProfilingPage)};
const qzdHttpOpsRec kQzrdWebOps = {createQzrd, _qzdHttp_Destroy,
                                   reinterpret_cast<const void *>(setProfilingPage)};
const qzdHttpOpsRec kQzsdWebOps = {createQzsd, _qzdHttp_Destroy,
                                   reinterpret_cast<const void *>(setProfilingPage)};
const qzdHttpOpsRec kQzsrdWebOps = {createQzsrd, _qzdHttp_Destroy,
                                    reinterpret_cast<const void *>(setProfilingPage)};

// Makes the interface again for the build that was set last, or for the plain daemon if none was.
extern "C" zinq_status _qzdHttp_Create(void) noexcept { return create(*gBuild); }

// Takes the interface down in dependency order: requests stop first, then the listeners, the
// thread and the queue go, and then the login and cursor state. Each handle is tested and then set
// to 0, so the call works after a set-up that failed part-way and a second call in a row releases
// nothing twice.
extern "C" zinq_status _qzdHttp_Destroy(void) noexcept
{
    // The core is told first, so the host status stops naming an interface that is about to go.
    _qzd_SetWebInterface(ZINQ_FALSE, 0, 0);
    _qzd_SetWebInterface(ZINQ_TRUE, 0, 0);
    // The server first: no request reaches the pages after it.
    if (gWeb.server != 0) zinqHttp_Destroy(gWeb.server);
    gWeb.server = 0;
    for (zinqEvent &e : gWeb.moduleListeners) {
        if (e != 0) zinqEvent_DestroyEx(e, nullptr);
        e = 0;
    }
    for (zinqEvent &e : gWeb.listeners) {
        if (e != 0) zinqEvent_DestroyEx(e, nullptr);
        e = 0;
    }
    // Joins the page thread: its state is free to go after it.
    if (gWeb.pageDispatcher != 0) zinqDispatcher_Destroy(gWeb.pageDispatcher);
    gWeb.pageDispatcher = 0;
    // The delayed answers' timers go before their queue.
    resetThrottle();
    if (gWeb.pageQueue != 0) zinqQueue_DestroyEx(gWeb.pageQueue, nullptr, nullptr);
    gWeb.pageQueue = 0;
    // Login and cursor state is used by page handlers, so it is reset only after the dispatcher
    // has been joined and no handler can still be running.
    resetLogin();
    resetCursors();
    gWeb.httpUrl[0] = '\0';
    gWeb.httpsUrl[0] = '\0';
    return ZINQ_OK;
}

extern "C" const char *_qzdHttp_GetHttpUrl(void) noexcept { return gWeb.httpUrl; }

extern "C" void _qzdHttp_Reply(zinqMsg request, const void *bytes, zinq_u32 length,
                               const char *contentType) noexcept
{
    zinqMsg reply = nullptr;
    if (zinqMsg_Create(&reply) != ZINQ_OK) return;
    // The reply is sent only if both fields were added. Otherwise the request gets no answer from
    // here, and the message is destroyed either way.
    if (zinqMsg_AddOpaqueEx(reply, "data", bytes, length, 0) == ZINQ_OK &&
        zinqMsg_AddStringEx(reply, "content-type", contentType, 0) == ZINQ_OK)
        zinqTransport_SendReply(ZINQ_ID_PROCESS_TRANSPORT, reply, request);
    zinqMsg_Destroy(reply);
}

extern "C" void _qzdHttp_SendNotFound(zinqEvent, zinqMsg request, void *) noexcept
{
    sendNotFound(request);
}

extern "C" void _qzdHttp_SendServerError(zinqEvent, zinqMsg request, void *) noexcept
{
    sendServerError(request);
}

extern "C" void _qzdHttp_SendMainPage(zinqEvent event, zinqMsg request, void *closure) noexcept
{
    mainPage(event, request, closure);
}

extern "C" void _qzdHttp_SendStylesheetPage(zinqEvent event, zinqMsg request,
                                            void *closure) noexcept
{
    stylesheetPage(event, request, closure);
}

// Call this before the interface is made, since createAll walks the list once at set-up. Repeated
// calls add to the list and do not replace it.
void _qzdWeb_AddModulePages(const qzdWebModulePage *pages, size_t count) noexcept
{
    // The limit of 48 holds for all calls together and rows beyond it are not taken.
    // kMaxModulePages also sizes the listener array, so raising it enlarges both.
    for (size_t i = 0; i < count && gModulePageCount < kMaxModulePages; ++i)
        gModulePages[gModulePageCount++] = pages[i];
}
