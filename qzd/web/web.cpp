// The plain daemon's administration web interface: set-up and tear-down, the page frame, the
// shared replies and the general information page.
#include "qzd/web/web.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "httpserver/htmlbuffer.h"
#include "httpserver/http.h"
#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "libqz/base/parse.h"
#include "qzd/daemon.h"
#include "zinq/dispatcher.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace {

// ---- templates; their wording is ours, the markers are what the handlers fill ----

constexpr const char *kMainTemplate =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"$_REFRESH_$>\n"
    "<title>QLX/QZ [qzd-$_HOSTNAME_$] $_SUBTITLE_$</title>\n"
    "<link rel=\"stylesheet\" href=\"/stylesheet.css\"></head>\n<body>\n"
    "<div class=\"head\"><h1>$_HOSTNAME_$</h1>"
    "<p>Communications Daemon $_VERSION_$</p><p>$_DATENOW_$ $_TIMENOW_$</p></div>\n"
    "<div class=\"menu\">\n<p class=\"group\">State:</p>\n"
    "<a href=\"/index.html\">General Information</a><br>\n<a href=\"/clients\">Clients</a><br>\n"
    "<a href=\"/services\">Services</a><br>\n$_ISMANAGED_$"
    "<p class=\"group\">Miscellaneous:</p>\n$_LOGOUT_LINK_$"
    "<a href=\"/current_log\">Current Log</a><br>\n<a href=\"/copyright\">Copyright</a><br>\n"
    "<a href=\"https://zinq.example.org/\">zinq</a>\n</div>\n"
    "<div class=\"body\"><h2>$_SUBTITLE_$</h2>\n$_BODY_$</div>\n</body></html>\n";

constexpr const char *kTitleTemplate =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
    "<title>QLX/QZ [qzd-$_HOSTNAME_$] $_SUBTITLE_$</title>\n"
    "<link rel=\"stylesheet\" href=\"/stylesheet.css\"></head>\n<body>\n"
    "<div class=\"head\"><h1>$_HOSTNAME_$</h1><p>Communications Daemon $_VERSION_$</p></div>\n"
    "<div class=\"body\"><h2>$_SUBTITLE_$</h2>\n$_BODY_$</div>\n</body></html>\n";

constexpr const char *kNotFound =
    "<p><b>Error 404: File Not Found</b></p>\n"
    "<p>The requested information was not found on this server.</p>\n";

constexpr const char *kServerError =
    "<p><b>Server error</b></p>\n"
    "<p>The server encountered an internal error and was unable to continue.</p>\n";

constexpr const char *kInformationTemplate =
    "<table class=\"info\">\n"
    "<tr><td>Component</td><td>qzd</td></tr>\n"
    "<tr><td>Version</td><td>$_VERSION_$</td></tr>\n"
    "<tr><td>Host name</td><td>$_HOSTNAME_$</td></tr>\n"
    "<tr><td>User name</td><td>$_USERNAME_$</td></tr>\n"
    "<tr><td>IP address</td><td>$_IPADDR_$</td></tr>\n"
    "<tr><td>Client port</td><td>$_PORT_$</td></tr>\n"
    "<tr><td>Local socket</td><td>$_IPC_PATHNAME_$</td></tr>\n"
    "<tr><td>Process id</td><td>$_PID_$</td></tr>\n"
    "</table>\n";

constexpr const char *kStylesheet =
    "body { font-family: sans-serif; margin: 0; }\n"
    ".head { background: #203040; color: white; padding: 0.5em 1em; }\n"
    ".head h1 { margin: 0; font-size: 1.4em; }\n"
    ".menu { float: left; width: 13em; padding: 1em; }\n"
    ".menu .group { font-weight: bold; margin: 0.8em 0 0.2em 0; }\n"
    ".body { margin-left: 15em; padding: 1em; }\n"
    "table.info td { padding: 0.2em 1em 0.2em 0; }\n";

// ---- the interface state: start-up and shutdown write it; page handlers read it ----

struct Page {
    const char *name;
    zinqEventCallback handler;
};

// The pages of the plain daemon, registered in this order.
constexpr Page kPages[] = {
    {"index.html", _qzdHttp_SendMainPage},
    {"stylesheet.css", _qzdHttp_SendStylesheetPage},
    {"_error.404", _qzdHttp_SendNotFound},
};
constexpr size_t kPageCount = sizeof kPages / sizeof kPages[0];

struct WebState {
    zinqHttp server = 0;
    zinqQueue pageQueue = 0;
    zinqDispatcher pageDispatcher = 0;
    zinqEvent listeners[kPageCount] = {};
    char httpUrl[128] = {};
    // page dispatcher thread only
    zinqHtmlBuffer frame = nullptr, title = nullptr, information = nullptr;
};
WebState gWeb;

struct BufferSlot {
    zinqHtmlBuffer WebState::*buffer;
    const char *const *templateText;
};
constexpr BufferSlot kBuffers[] = {
    {&WebState::frame, &kMainTemplate},
    {&WebState::title, &kTitleTemplate},
    {&WebState::information, &kInformationTemplate},
};

const char *versionText() { return zinq_Version(); }

// "%04d-%02d-%02d" and "%02d:%02d:%02d" of the present second.
void dateAndTime(char *date, char *time)
{
    _zinq_GetCurrentLocalTimeStr2(date, 12, time, 12);
}

void replyWith(zinqMsg request, zinqHtmlBuffer b)
{
    _qzdHttp_Reply(request, b->text, b->length, "text/html");
}

// The reduced frame (no menu) around a fixed body.
void sendTitled(zinqMsg request, const char *subtitle, const char *body)
{
    zinqHtmlBuffer b = gWeb.title;
    zinqHtmlBuffer_Reset(b);
    zinqHtmlBuffer_ReplaceEx(b, "$_SUBTITLE_$", subtitle, ZINQHTML_TEXT);
    zinqHtmlBuffer_Replace(b, "$_VERSION_$", versionText());
    zinqHtmlBuffer_ReplaceEx(b, "$_HOSTNAME_$", gQzd.hostName, ZINQHTML_TEXT);
    zinqHtmlBuffer_ReplaceEx(b, "$_HOSTNAME_$", gQzd.hostName, ZINQHTML_TEXT);
    zinqHtmlBuffer_ReplaceEx(b, "$_SUBTITLE_$", subtitle, ZINQHTML_TEXT);
    zinqHtmlBuffer_Replace(b, "$_BODY_$", body);
    replyWith(request, b);
}

void destroyBuffers()
{
    for (const auto &slot : kBuffers) {
        if (gWeb.*slot.buffer != nullptr) zinqHtmlBuffer_Destroy(gWeb.*slot.buffer);
        gWeb.*slot.buffer = nullptr;
    }
}

zinq_status createAll()
{
    if (zinq_status s = zinqQueue_Create(&gWeb.pageQueue); s != ZINQ_OK) return s;
    if (zinq_status s = zinqDispatcher_CreateEx(&gWeb.pageDispatcher, gWeb.pageQueue, -1);
        s != ZINQ_OK)
        return s;
    for (const auto &slot : kBuffers) {
        if (zinqHtmlBuffer_Create(&(gWeb.*slot.buffer), *slot.templateText) != ZINQ_OK) {
            _zinq_derror("Cannot allocate memory");
            return ZINQ_NO_MEMORY;
        }
    }
    for (size_t i = 0; i < kPageCount; ++i)
        zinqHttp_CreateListener(gWeb.server, &gWeb.listeners[i], gWeb.pageQueue,
                                kPages[i].handler, kPages[i].name, nullptr);
    return zinqHttp_Start(gWeb.server);
}

zinq_status create()
{
    if (gQzd.httpOnly && gQzd.httpsOnly) {
        _zinq_derror("Conflict: -http-only and -https-only are mutually exclusive.");
        return static_cast<zinq_status>(1);
    }
    // The plain daemon has no HTTPS: with -https-only nothing is left to listen on.
    const char *httpSpec = gQzd.httpsOnly ? nullptr : gQzd.httpSpec != nullptr ? gQzd.httpSpec : "7580";
    zinq_bool ephemeralOk = gQzd.httpSpec == nullptr ? ZINQ_TRUE : ZINQ_FALSE;
    if (zinq_status s = zinqHttp_Create(&gWeb.server, httpSpec, nullptr, ephemeralOk);
        s != ZINQ_OK) {
        gWeb.server = 0;
        _zinq_derror("Unable to create http/https admin interface: %d (%s)", s,
                     zinqStatus_GetText(s));
        return s;
    }
    zinqHttp_GetHttpUrl(gWeb.server, gWeb.httpUrl, sizeof gWeb.httpUrl);
    if (zinq_status s = createAll(); s != ZINQ_OK) {
        _qzdHttp_Destroy();
        return s;
    }
    _zinq_derror("Http interface - %s", gWeb.httpUrl);
    return ZINQ_OK;
}

} // namespace

const qzdHttpOpsRec kQzdWebOps = {
    _qzdHttp_Create,  // create
    _qzdHttp_Destroy, // destroy
    nullptr,          // setProfiling: the profiling page is not built yet
};

extern "C" zinq_status _qzdHttp_Create(void) noexcept { return create(); }

extern "C" zinq_status _qzdHttp_Destroy(void) noexcept
{
    // The server first: no request reaches the pages after it.
    if (gWeb.server != 0) zinqHttp_Destroy(gWeb.server);
    gWeb.server = 0;
    for (zinqEvent &e : gWeb.listeners) {
        if (e != 0) zinqEvent_DestroyEx(e, nullptr);
        e = 0;
    }
    // Joins the page thread: the buffers are free to go after it.
    if (gWeb.pageDispatcher != 0) zinqDispatcher_Destroy(gWeb.pageDispatcher);
    gWeb.pageDispatcher = 0;
    if (gWeb.pageQueue != 0) zinqQueue_DestroyEx(gWeb.pageQueue, nullptr, nullptr);
    gWeb.pageQueue = 0;
    destroyBuffers();
    gWeb.httpUrl[0] = '\0';
    return ZINQ_OK;
}

extern "C" const char *_qzdHttp_GetHttpUrl(void) noexcept { return gWeb.httpUrl; }

extern "C" void _qzdHttp_Reply(zinqMsg request, const void *bytes, zinq_u32 length,
                               const char *contentType) noexcept
{
    zinqMsg reply = nullptr;
    if (zinqMsg_Create(&reply) != ZINQ_OK) return;
    if (zinqMsg_AddOpaqueEx(reply, "data", bytes, length, 0) == ZINQ_OK &&
        zinqMsg_AddStringEx(reply, "content-type", contentType, 0) == ZINQ_OK)
        zinqTransport_SendReply(ZINQ_ID_PROCESS_TRANSPORT, reply, request);
    zinqMsg_Destroy(reply);
}

extern "C" zinq_status _qzdHttp_MainBuffer(const char *subtitle, const char *body) noexcept
{
    char date[12], time[12];
    dateAndTime(date, time);
    zinqHtmlBuffer b = gWeb.frame;
    zinqHtmlBuffer_Reset(b);
    zinqHtmlBuffer_ReplaceEx(b, "$_HOSTNAME_$", gQzd.hostName, ZINQHTML_TEXT);
    zinqHtmlBuffer_ReplaceEx(b, "$_SUBTITLE_$", subtitle, ZINQHTML_TEXT);
    zinqHtmlBuffer_Replace(b, "$_VERSION_$", versionText());
    zinqHtmlBuffer_ReplaceEx(b, "$_HOSTNAME_$", gQzd.hostName, ZINQHTML_TEXT);
    zinqHtmlBuffer_ReplaceEx(b, "$_SUBTITLE_$", subtitle, ZINQHTML_TEXT);
    zinqHtmlBuffer_Replace(b, "$_BODY_$", body);
    zinqHtmlBuffer_Replace(b, "$_DATENOW_$", date);
    zinqHtmlBuffer_Replace(b, "$_TIMENOW_$", time);
    // The daemon-manager block comes with the subject-map pages.
    zinqHtmlBuffer_Replace(b, "$_ISMANAGED_$", "<br>\n");
    // The plain daemon has no administrators: no logout link.
    zinqHtmlBuffer_Replace(b, "$_LOGOUT_LINK_$", nullptr);
    return ZINQ_OK;
}

extern "C" void _qzdHttp_SendNotFound(zinqEvent, zinqMsg request, void *) noexcept
{
    sendTitled(request, "Not Found", kNotFound);
}

extern "C" void _qzdHttp_SendServerError(zinqEvent, zinqMsg request, void *) noexcept
{
    sendTitled(request, "Server Error", kServerError);
}

extern "C" void _qzdHttp_SendStylesheetPage(zinqEvent, zinqMsg request, void *) noexcept
{
    _qzdHttp_Reply(request, kStylesheet, static_cast<zinq_u32>(strlen(kStylesheet) + 1),
                   "text/css");
}

extern "C" void _qzdHttp_SendMainPage(zinqEvent, zinqMsg request, void *) noexcept
{
    char address[32], port[8], pid[16];
    _zinqConvert_IPADDR32ToDotStrBuf(ntohl(gQzd.hostAddress), address, sizeof address);
    snprintf(port, sizeof port, "%u", ntohs(gQzd.tcpLink.port));
    snprintf(pid, sizeof pid, "%d", gQzd.processId);
    zinqHtmlBuffer b = gWeb.information;
    zinqHtmlBuffer_Reset(b);
    zinqHtmlBuffer_Replace(b, "$_VERSION_$", versionText());
    zinqHtmlBuffer_ReplaceEx(b, "$_HOSTNAME_$", gQzd.hostName, ZINQHTML_TEXT);
    zinqHtmlBuffer_ReplaceEx(b, "$_USERNAME_$", gQzd.userName, ZINQHTML_TEXT);
    zinqHtmlBuffer_Replace(b, "$_IPADDR_$", address);
    zinqHtmlBuffer_Replace(b, "$_PORT_$", port);
    zinqHtmlBuffer_ReplaceEx(b, "$_IPC_PATHNAME_$", gQzd.localLink.localPath, ZINQHTML_TEXT);
    zinqHtmlBuffer_Replace(b, "$_PID_$", pid);
    _qzdHttp_MainBuffer("General Information", b->text);
    zinqHtmlBuffer_Replace(gWeb.frame, "$_REFRESH_$", nullptr);
    replyWith(request, gWeb.frame);
}
