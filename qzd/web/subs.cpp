// The subscription list of a service or one of its groups, 37 subjects a page with "First"
// and "Next", and the daemon manager's map pages.
//
// Cursors: a page that stops after 37 lines remembers how far the walk got, so that "Next"
// goes on from there. The cursor is kept here, on the page thread, as the number of lines the
// walk has listed (and numbered) so far, rather than as a pointer into the list: a subject can
// go away between two pages, and a position never points at freed memory. One cursor per
// service and per group is shared by every browser, as the walk itself is.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/hash.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "libqz/subject/subject.h"
#include "qzd/web/seam.h"
#include "qzd/web/internal.h"

namespace qzdweb {

namespace {

constexpr int kLinesPerPage = 37;

constexpr const char *kSubTemplate =
    "<form name=\"subs\" method=\"post\" action=\"/$_PAGE_$?$_ROUTER_$$_PORT_$\">\n"
    "<h3>$_LOCAL_$Subscription List $_SERVICESPEC_$</h3>\n<p>$_NOTE_$</p>\n"
    "<div class=\"subs\">\n$_SUBS_$</div>\n"
    "<p><input type=\"submit\" name=\"type\" value=\"First\"> "
    "<input type=\"submit\" name=\"type\" id=\"next\" value=\"Next\"></p>\n</form>\n";

constexpr const char *kNotManaged = "<p><b>This Daemon Is Not Managed</b></p>\n";

struct Cursor {
    zinq_u64 key = 0;       // (port << 32) | group, 0 for none
    zinq_u32 listed = 0;    // lines listed by the pages so far
    zinq_u32 numbered = 0;  // of which numbered
    zinq_u64 used = 0;      // the request that used it last, for the replacement
};
constexpr int kCursors = 64;
Cursor gCursors[kCursors];
zinq_u64 gRequests = 0;

Cursor &cursorFor(zinq_u64 key)
{
    Cursor *oldest = &gCursors[0];
    for (Cursor &c : gCursors) {
        if (c.key == key) return c;
        if (c.used < oldest->used) oldest = &c;
    }
    *oldest = Cursor{};
    oldest->key = key;
    return *oldest;
}

// One line of the list: the number (none for 0) and the subject, HTML-encoded.
void addSubjectLine(Html &list, const zinq_u8 *subject, zinq_u32 number, bool bold)
{
    char text[256];
    if (_zinqSubject_ToString(text, sizeof text, subject) == nullptr) return;
    char *encoded = zinqHtmlBuffer_HtmlEncodeEx(text, 2);
    if (encoded == nullptr) {
        _zinq_derror("out of memory displaying subject.");
        return;
    }
    char prefix[64] = "";
    if (number > 0)
        snprintf(prefix, sizeof prefix, "%u.%s", number,
                 number < 10 ? "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" : number < 100 ? "&nbsp;&nbsp;&nbsp;" : "&nbsp;");
    list.add("                    ");
    list.addf(bold ? "<b>%s%s</b><br>\n" : "%s%s<br>\n", prefix, encoded);
    free(encoded);
}

// The walk over one or more entry lists: skips what earlier pages listed, lists up to 37.
struct Walk {
    qzdServiceRec *service;
    zinq_u32 filter;  // client id, 0 for none
    Cursor *cursor;
    Html *list;
    zinq_u32 seen = 0;      // lines this walk would list, from the start
    int listedNow = 0;      // lines listed by this request

    // false once the page is full.
    bool entry(qzdSubscriptionEntryRec *e)
    {
        bool byFilter = false;
        if (filter != 0) {
            zinq_i32 times = 0;
            byFilter = _zinqI32Map_Get(e->clients, static_cast<zinq_i32>(filter), &times) == ZINQ_OK;
        }
        if (!byFilter && !entryHasVisibleHolder(service, e)) return true;
        if (seen++ < cursor->listed) return true;
        if (listedNow == kLinesPerPage) {
            seen--;
            return false;
        }
        const bool numbered = byFilter || filter == 0;
        if (numbered) cursor->numbered++;
        addSubjectLine(*list, e->subject, numbered ? cursor->numbered : 0, byFilter);
        cursor->listed++;
        listedNow++;
        return true;
    }

    // Walks the network's entries, oldest first. false once the page is full.
    bool network(qzdNetworkRec *n)
    {
        if (n == nullptr || !_qzdNetwork_CallbackEnter(n)) return true;
        qzdSubscriptionEntryRec *last = n->entries;
        while (last != nullptr && last->next != nullptr) last = last->next;
        bool more = true;
        for (qzdSubscriptionEntryRec *e = last; e != nullptr && more; e = e->previous)
            more = entry(e);
        _qzdNetwork_CallbackExit(n);
        return more;
    }
};

} // namespace

void resetCursors()
{
    for (Cursor &c : gCursors) c = Cursor{};
}

void subsPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "subs", kPublic)) return;
    const char *whole = sessionArgs(request);
    const char *args = whole;
    zinq_u32 port = 0;
    zinq_u32 clientId = 0;
    in_addr group{};
    bool groupMode = false;
    if (!readPort(args, &port)) return sendNotFound(request);
    if (*args == ':') {
        char *end = nullptr;
        errno = 0;
        unsigned long id = strtoul(args + 1, &end, 10);
        if (end == args + 1 || errno != 0 || id >= 0xFFFFFFFFul) return sendNotFound(request);
        clientId = static_cast<zinq_u32>(id);
        args = end;
        if (*args == ':') {
            if (inet_pton(AF_INET, args + 1, &group) != 1) return sendNotFound(request);
            groupMode = true;
        } else if (*args != '\0') {
            return sendNotFound(request);
        }
    } else if (*args != '\0') {
        return sendNotFound(request);
    }
    const zinq_ipport16 wirePort = htons(static_cast<zinq_u16>(port));
    qzdServiceRec *service = nullptr;
    if (!_qzdService_CallbackEnter(&service, wirePort, 0)) return sendNotFound(request);

    Html note;
    zinq_u32 filter = 0;
    if (clientId != 0 && visibleClientOf(service, clientId)) {
        void *value = nullptr;
        _zinqU32Hash_Get(service->clients, clientId, &value);
        auto *client = static_cast<qzdClientRec *>(value);
        zinq::MutexLock lock(client->mutex);
        filter = clientId;
        note.add("Subscriptions by client ").addText(client->sessionName);
        if (client->description != nullptr) note.add(" (").addText(client->description).add(")");
        note.add(" in <b>bold</b>.");
    }
    const char *type = postField(request, "type");
    const bool next = type != nullptr && strcmp(type, "Next") == 0;
    Html list;
    ++gRequests;
    if (groupMode) {
        qzdNetworkRec *network = nullptr;
        _qzdService_CallbackExit(service);
        {
            zinq::MutexLock lock(gQzd.mutex);
            if (!_qzdNetwork_Find(&network, wirePort, group.s_addr, QZD_NETWORK_RECEIVE) &&
                _qzdNetwork_Find(&network, wirePort, 0, QZD_NETWORK_RECEIVE)) {
                bool member = false;
                for (zinq_u32 i = 0; i < network->groupCount; ++i)
                    member = member || network->groups[i] == group.s_addr;
                if (!member) {
                    _qzdNetwork_Release(network);
                    network = nullptr;
                }
            }
        }
        if (network == nullptr) return sendNotFound(request);
        service = nullptr;
        if (!_qzdService_CallbackEnter(&service, wirePort, 0)) {
            _qzdNetwork_Release(network);
            return sendNotFound(request);
        }
        Cursor &cursor = cursorFor((static_cast<zinq_u64>(port) << 32) | group.s_addr);
        cursor.used = gRequests;
        if (!next) cursor.listed = cursor.numbered = 0;
        Walk walk{service, filter, &cursor, &list};
        walk.network(network);
        _qzdNetwork_Release(network);
        if (walk.listedNow == 0) list.add("No subscriptions.");
    } else {
        Cursor &cursor = cursorFor(static_cast<zinq_u64>(port) << 32);
        cursor.used = gRequests;
        if (!next) cursor.listed = cursor.numbered = 0;
        Walk walk{service, filter, &cursor, &list};
        if (walk.network(service->pointToPointNetwork)) walk.network(service->receiveNetwork);
        if (walk.listedNow == 0) list.add("No subscriptions.");
    }
    _qzdService_CallbackExit(service);

    char spec[64];
    snprintf(spec, sizeof spec, "[service %u]", port);
    Html b(kSubTemplate);
    b.set("$_PAGE_$", "subs").set("$_ROUTER_$", nullptr).setText("$_PORT_$", whole);
    b.set("$_LOCAL_$", nullptr).set("$_SERVICESPEC_$", spec).set("$_NOTE_$", note.text());
    b.set("$_SUBS_$", list.text());
    char title[96];
    snprintf(title, sizeof title, "Subscription List %s", spec);
    sendPage(request, title, b.text());
}

// The daemon manager's maps come with the manager's module; until then the daemon is never
// managed.
void serviceMapsPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "subjectmaps", kPublic)) return;
    sendPage(request, "Service Maps", kNotManaged);
}

void portMapPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "portmap", kPublic)) return;
    sendPage(request, "Port Maps", kNotManaged);
}

void serviceMapDetailPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "subjectmap_detail", kPublic)) return;
    sendNotFound(request);
}

} // namespace qzdweb
