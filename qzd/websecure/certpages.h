// The certificate holder's pages, served by the daemons' web interface and by qzcache's: the
// same page code reaches the frame and the checks of the program that serves it through four
// hooks, which the program sets before its server makes the pages' listeners.
//
// Threads: the pages run on the serving program's page thread, one request at a time.
#pragma once

#include "zinq/events.h"
#include "zinq/msg.h"
#include "zinq/status.h"

struct qzdCertPageHooksRec {
    // The scheme check: true when it has answered the request (moved it to HTTPS, or refused
    // it); the page then does nothing more.
    bool (*eightBallRedirect)(zinqMsg request, const char *page);
    // The administrator check: true when the request may go on; otherwise it has been answered.
    bool (*checkAuth)(zinqMsg request);
    // The error page: the status text and the description (outside text, encoded).
    void (*sendError)(zinqMsg request, zinq_status status, const char *description);
    // A page body in the program's main frame.
    void (*sendMainBuffer)(zinqMsg request, const char *body);
};

// The serving program's hooks; no page answers while they are unset.
extern const qzdCertPageHooksRec *gQzdCertPageHooks;

// The pages, by their names: "certificates", "certificate_from_file", "certificate_from_text",
// "assemble".
void _zinqCerthold_ManagePage(zinqEvent event, zinqMsg request, void *closure) noexcept;
void _zinqCerthold_FromFilePage(zinqEvent event, zinqMsg request, void *closure) noexcept;
void _zinqCerthold_FromTextPage(zinqEvent event, zinqMsg request, void *closure) noexcept;
void _zinqCerthold_AssemblePage(zinqEvent event, zinqMsg request, void *closure) noexcept;
