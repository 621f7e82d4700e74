// qzcache's administration pages: the server on HTTP (7581 by default) and HTTPS, the page
// frames, the scheme check, the administrator check, and the pages and forms that show and
// change the cache's state, parameters, subjects and administrator; the XML page exports and
// imports the configuration (xml.cpp).
//
// Threads: every page handler runs on the main thread (the default queue), one request at a
// time, so the page state needs no lock; the subject table, the repository and the
// administrator fields are read and written under gQzcache.lock.
#pragma once

#include <cstddef>

#include "httpserver/htmlbuffer.h"
#include "httpserver/htmltext.h"
#include "zinq/msg.h"
#include "zinq/status.h"

// The administration server attaches to the program through gQzcacheAdmin.
extern const struct qzcacheAdminRec kQzcacheWebAdmin;

namespace qzcacheweb {

// How a page is reached: pages that show state over HTTP, pages that change it over HTTPS
// (each redirected to its scheme unless -https-only or -http-only leaves one alone), pages
// served over either, and forms, applied only over HTTPS (unless -http-only).
enum PageKind { kShowPage = 0, kChangePage = 1, kAnyScheme, kForm };

struct PageRow {
    const char *name;
    PageKind kind;
    bool auth; // behind the administrator check
    void (*handle)(zinqMsg request);
};
inline constexpr size_t kQzcachePageCount = 23;
extern const PageRow kQzcachePages[kQzcachePageCount];

// The reply of an image page.
void replyImage(zinqMsg request, const unsigned char *bytes, zinq_u32 size);

// The page text of the handlers.
using Html = zinq::HtmlText;

// The body in the main frame (menu, date and time), replied as "text/html".
void sendMain(zinqMsg request, const char *subtitle, const char *body);
// The error page: the status text (a blank for 0) and the description, encoded.
void sendError(zinqMsg request, zinq_status status, const char *description);
// A handler's message that ends in "- ", completed with a blank and the status text.
void sendErrorWith(zinqMsg request, zinq_status status, const char *text);
void sendOk(zinqMsg request, const char *text);
void sendNotFound(zinqMsg request);
void sendSecurityUpdated(zinqMsg request);
// The META refresh to `page` on the scheme the request's "qz-meta" names.
void sendRedirect(zinqMsg request, const char *page);
// A field of "post-data"; NULL when it or the post-data is absent.
const char *postField(zinqMsg request, const char *name);
bool hasPostData(zinqMsg request);

// The XML page and its import (xml.cpp).
void xmlPage(zinqMsg request);
void xmlSetPage(zinqMsg request);

// The same steps the forms take, for the import: applied as the forms apply them.
// Connection parameters (absent ones empty); the start's failure message in error.
zinq_status configService(const char *service, const char *network, const char *daemon,
                          char *error, size_t size);
// Fault-tolerance settings from texts as the form posts them.
struct FtInput {
    bool enabled;
    const char *service, *network, *group, *weight, *heartbeat, *activation;
};
zinq_status configFt(const FtInput &input, char *error, size_t size);
// The administrator: an empty name removes it; otherwise the Basic credential of name and
// password, hashed, is stored. Lock not held.
zinq_status setAdministrator(const char *name, const char *password, char *error, size_t size);
// Starts (idle) or stops (running) the cache: the subjects text and 1 without subjects.
zinq_status changeState(bool run, char *error, size_t size);

} // namespace qzcacheweb
