// The daemon's administration web interface: the HTTP server of the daemon, the page queue
// and its one dispatcher thread, the page frame and the pages each program carries.
//
// Threads: _qzdHttp_Create and _qzdHttp_Destroy run on start-up and shutdown (the daemon
// mutex not held); every page handler runs on the page dispatcher thread, one request at a
// time, so the template buffers need no lock.
#pragma once

#include <cstddef>

#include "zinq/events.h"
#include "zinq/msg.h"
#include "zinq/status.h"

// The web interface records the programs register in their feature record, one per kind of
// program: each creates the page set, menu, titles and headings of its kind (the record is the
// daemon core's, qzd/web/seam.h).
struct qzdHttpOpsRec;
extern const qzdHttpOpsRec kQzdWebOps;
extern const qzdHttpOpsRec kQzrdWebOps;
extern const qzdHttpOpsRec kQzsdWebOps;
extern const qzdHttpOpsRec kQzsrdWebOps;

// A page a module of the program brings: registered after the build's own pages.
struct qzdWebModulePage {
    const char *name;
    zinqEventCallback handler;
};

ZINQ_EXTERN_C_BEGIN

// Creates the server on -http (default 7580, a port the system picks when 7580 is taken) and,
// in the programs with the certificate holder, on -https (default: a port the system picks)
// with the certificate the holder assigns to HTTPS; registers the pages and starts it; logs "Http interface - <url>" ("Https interface - <url>"). 1 for
// -http-only with -https-only; the server's status when it cannot be made. Re-creates the
// kind of interface made last.
zinq_status _qzdHttp_Create(void) noexcept;
// Safe on a partly created interface; 0.
zinq_status _qzdHttp_Destroy(void) noexcept;
// A reply carrying `length` bytes as "data" and the content type.
void _qzdHttp_Reply(zinqMsg request, const void *bytes, zinq_u32 length,
                    const char *contentType) noexcept;
void _qzdHttp_SendNotFound(zinqEvent event, zinqMsg request, void *closure) noexcept;
void _qzdHttp_SendServerError(zinqEvent event, zinqMsg request, void *closure) noexcept;
void _qzdHttp_SendMainPage(zinqEvent event, zinqMsg request, void *closure) noexcept;
void _qzdHttp_SendStylesheetPage(zinqEvent event, zinqMsg request, void *closure) noexcept;
// The URL the server gives for HTTP; empty before the interface exists.
const char *_qzdHttp_GetHttpUrl(void) noexcept;

// Adds the module's pages (at most 48 in all); called by the program's file before the
// interface is made.
void _qzdWeb_AddModulePages(const struct qzdWebModulePage *pages, size_t count) noexcept;

ZINQ_EXTERN_C_END
