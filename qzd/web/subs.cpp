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
#include <ctime>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "libqz/base/hash.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "libqz/subject/subject.h"
#include "qzd/web/seam.h"
#include "qzd/web/internal.h"

namespace qzdweb {

namespace {

// Both pagers count against this limit, listPage for lists gathered whole and Walk::entry for
// lists walked in place, so a page is the same size whichever way it is built.
constexpr int kLinesPerPage = 37;

// The form posts back to the address it came from: page name, router part and arguments are put
// into the action, so a press of either button asks for the same list. The value of the pressed
// button arrives as the field "type", which picks the first page or the following one.
constexpr const char *kSubTemplate =
    "<form name=\"subs\" method=\"post\" action=\"/$_PAGE_$?$_ROUTER_$$_PORT_$\">\n"
    "<h3>$_LOCAL_$Subscription List $_SERVICESPEC_$</h3>\n<p>$_NOTE_$</p>\n"
    "<div class=\"subs\">\n$_SUBS_$</div>\n"
    "<p><input type=\"submit\" name=\"type\" value=\"First\"> "
    "<input type=\"submit\" name=\"type\" id=\"next\" value=\"Next\"></p>\n</form>\n";

constexpr const char *kNotManaged = "<p><b>This Daemon Is Not Managed</b></p>\n";

constexpr const char *kServiceMapsTemplate =
    "<table border=\"1\">\n<tr><th>Service</th><th>Last update</th><th>Subjects</th>"
    "<th>Clients</th></tr>\n$_SERVICEMAPS_LIST_$</table>\n";
constexpr const char *kServiceMapsLine =
    "<tr><td>$_PORT_$</td><td>$_LASTUPDATE_$</td><td>$_SUBCOUNT_$</td><td>$_CLIENTCOUNT_$</td></tr>\n";
constexpr const char *kPortMapTemplate =
    "<p>Last update: $_LASTUPDATE_$</p>\n<table border=\"1\">\n<tr><th>Requested port</th>"
    "<th>Effective port</th><th>Clients</th></tr>\n$_PORTMAP_LIST_$</table>\n";
constexpr const char *kPortMapLine =
    "<tr><td>$_ORIGINALPORT_$</td><td>$_EFFECTIVEPORT_$</td><td>$_CLIENTCOUNT_$</td></tr>\n";
constexpr const char *kMapDetailTemplate =
    "<p>Service $_PORT_$, last update $_LASTUPDATE_$, $_CLIENTS_LABEL_$ $_CLIENTCOUNT_$</p>\n"
    "<table border=\"1\">\n<tr><th>Rank</th><th>Subject</th><th>Listen groups</th><th>Clients</th></tr>\n"
    "$_SERVICEMAPS_LIST_$</table>\n";
constexpr const char *kMapDetailLine =
    "<tr><td>$_RANK_$</td><td>$_SUBJECT_$</td><td>$_LISTENGRP_$</td><td>$_CLIENTCOUNT_$</td></tr>\n";

// Local date and time of a map's installation, "%04d-%02d-%02d %02d:%02d:%02d".
void formatUpdate(time_t when, char *out, size_t size)
{
    // tm_year counts from 1900 and tm_mon from 0, hence the additions below: 125 and 0 print as
    // 2025-01. localtime_r fills this local struct instead of the buffer localtime shares between
    // threads.
    struct tm local = {};
    localtime_r(&when, &local);
    snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// The receive networks a mapped port's subscriptions are placed on: the groups of its map and
// the service's own networks, each retained once. Daemon mutex taken here.
std::vector<qzdNetworkRec *> mappedNetworks(zinq_ipport16 port, const qzdmServiceMap &map)
{
    // Starting with 0 makes the lookup below ask for the network of no particular group even when
    // no map entry names it. Entries with listen groups A, A and 0 leave just 0 and A here.
    std::vector<zinq_ipaddr32> groups = {0};
    auto addGroup = [&](zinq_ipaddr32 g) {
        if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    };
    for (const qzdmMapEntry &e : map.entries) addGroup(e.listenGroup);
    // These three entries are held apart from the ranked ones and may each be absent, so presence
    // is tested before the group is read.
    for (const auto *e : {&map.defaultEntry, &map.systemEntry, &map.wildcardEntry})
        if (*e) addGroup((*e)->listenGroup);
    std::vector<qzdNetworkRec *> networks;
    // Held over every lookup and the retain below, so that a network cannot go away between being
    // found and being referenced.
    zinq::MutexLock lock(gQzd.mutex);
    for (zinq_ipaddr32 g : groups) {
        qzdNetworkRec *n = nullptr;
        if (_qzdNetwork_Find(&n, port, g, QZD_NETWORK_RECEIVE) && n != nullptr) {
            // A successful find hands over a reference. Two groups can lead to the same network,
            // and then the extra reference is given back at once, so that the vector holds exactly
            // one for each element.
            if (std::find(networks.begin(), networks.end(), n) == networks.end())
                networks.push_back(n);
            else
                _qzdNetwork_Release(n);
        }
    }
    qzdServiceRec *service = _qzdService_AtPort(port);
    if (service != nullptr && service->pointToPointNetwork != nullptr &&
        std::find(networks.begin(), networks.end(), service->pointToPointNetwork) == networks.end()) {
        // This pointer is read straight from the service and carries no reference of its own. One
        // is taken so that subjectsHeld can release every element alike.
        _qzdNetwork_Retain(service->pointToPointNetwork);
        networks.push_back(service->pointToPointNetwork);
    }
    return networks;
}

// The subjects (text, in walk order, each once) that clients with the given ids hold on the
// networks; the networks are released.
std::vector<std::string> subjectsHeld(std::vector<qzdNetworkRec *> &networks, const std::set<zinq_u32> &ids)
{
    std::vector<std::string> subjects;
    // The set only answers whether a text was met before; the vector keeps the order of the walk.
    // A subject found on two networks stays at the place where it was met first.
    std::set<std::string> seen;
    for (qzdNetworkRec *n : networks) {
        // A network that cannot be entered adds no subjects, but its reference is still released
        // after the block.
        if (_qzdNetwork_CallbackEnter(n)) {
            // The walk goes from the tail back through previous, oldest entry first, the same
            // order as Walk::network uses.
            qzdSubscriptionEntryRec *last = n->entries;
            while (last != nullptr && last->next != nullptr) last = last->next;
            for (qzdSubscriptionEntryRec *e = last; e != nullptr; e = e->previous) {
                // One matching holder is enough, so the inner loop stops at the first. The entry's
                // map has signed ids while the set has unsigned ones, hence the cast before the
                // lookup.
                bool held = false;
                __zinqI32MapIterator it;
                _zinqI32Map_IteratorInit(e->clients, &it);
                zinq_i32 id = 0, times = 0;
                while (!held && _zinqI32Map_Next(&it, &id, &times)) held = ids.count(static_cast<zinq_u32>(id)) != 0;
                char text[256];
                // The order of the tests matters: a text goes into the set only when the entry is
                // held and could be written out. An entry without a matching holder therefore does
                // not suppress the same subject on a later network.
                if (held && _zinqSubject_ToString(text, sizeof text, e->subject) != nullptr &&
                    seen.insert(text).second)
                    subjects.push_back(text);
            }
            _qzdNetwork_CallbackExit(n);
        }
        _qzdNetwork_Release(n);
    }
    // The pointers were released above, so the caller's vector is emptied to keep them from being
    // used or released a second time.
    networks.clear();
    return subjects;
}

// The ids of the service's clients that are not hidden (all its clients but the hidden ones
// when `only` is 0, else just that one when it is such a client).
std::set<zinq_u32> visibleIds(zinq_ipport16 port, zinq_u32 only = 0)
{
    std::set<zinq_u32> ids;
    qzdServiceRec *service = nullptr;
    // A service that cannot be entered gives an empty set, which callers treat as no visible
    // clients.
    if (!_qzdService_CallbackEnter(&service, port, 0)) return ids;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(service->clients, &it);
    zinq_u32 id = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&it, &id, &value)) {
        auto *client = static_cast<qzdClientRec *>(value);
        // The hidden flag is read under the client's own mutex, taken for one client at a time
        // while the service stays entered.
        zinq::MutexLock lock(client->mutex);
        if (!client->hidden && (only == 0 || only == id)) ids.insert(id);
    }
    _qzdService_CallbackExit(service);
    return ids;
}

// With a client filter, lines of other clients are listed without a number, so numbered can lag
// behind listed. After a page of 37 lines with 5 of the client's own, listed is 37 and numbered is
// 5, and the client's next subject gets number 6.
struct Cursor {
    zinq_u64 key = 0;       // (port << 32) | group, 0 for none
    zinq_u32 listed = 0;    // lines listed by the pages so far
    zinq_u32 numbered = 0;  // of which numbered
    zinq_u64 used = 0;      // the request that used it last, for the replacement
};
// A fixed table bounds the memory. When a 65th list is opened, the one used longest ago loses its
// cursor, and "Next" on that list begins at the top again.
constexpr int kCursors = 64;
Cursor gCursors[kCursors];
// A running count that serves as the clock for Cursor::used: the larger value is the more recent
// use. Slots never used stay at 0 and so are taken first.
zinq_u64 gRequests = 0;

// Finds the slot of the key or recycles the least recently used one. The key must not be 0, which
// marks an empty slot. The caller has to stamp used itself, since a fresh slot starts at 0 and
// would otherwise be the next to be replaced. The reference points into the table and is good only
// until another call recycles that slot.
Cursor &cursorFor(zinq_u64 key)
{
    Cursor *oldest = &gCursors[0];
    for (Cursor &c : gCursors) {
        if (c.key == key) return c;
        // The strict comparison keeps the lowest slot on a tie, so empty slots fill from the
        // front.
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
    // No line is added when the text cannot be made. Walk::entry counts the entry in any case, so
    // the cursor still agrees with the position in the walk.
    if (_zinqSubject_ToString(text, sizeof text, subject) == nullptr) return;
    // The encoded copy is allocated for the caller and freed at the end of the function.
    char *encoded = zinqHtmlBuffer_HtmlEncodeEx(text, 2);
    if (encoded == nullptr) {
        _zinq_derror("out of memory displaying subject.");
        return;
    }
    char prefix[64] = "";
    // Padding shrinks by two spaces with each added digit (five, three, then one) to keep the
    // subjects roughly aligned. The longest prefix is a one-digit number, its dot and five
    // entities, 32 characters, well inside the buffer.
    if (number > 0)
        snprintf(prefix, sizeof prefix, "%u.%s", number,
                 number < 10 ? "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" : number < 100 ? "&nbsp;&nbsp;&nbsp;" : "&nbsp;");
    list.add("                    ");
    // The subject goes in as an argument and not as part of the format, so a percent sign in it is
    // printed as it stands.
    list.addf(bold ? "<b>%s%s</b><br>\n" : "%s%s<br>\n", prefix, encoded);
    free(encoded);
}

// One numbered line of a subject already in text form, not bold.
void addTextLine(Html &list, const char *text, zinq_u32 number)
{
    char *encoded = zinqHtmlBuffer_HtmlEncodeEx(text, 2);
    if (encoded == nullptr) {
        _zinq_derror("out of memory displaying subject.");
        return;
    }
    list.add("                    ");
    list.addf("%u.%s%s<br>\n", number,
              number < 10 ? "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" : number < 100 ? "&nbsp;&nbsp;&nbsp;" : "&nbsp;", encoded);
    free(encoded);
}

// The next 37 of a list of subjects gathered whole (numbered, "No subscriptions." when none is
// left), from the cursor of `key`, which "First" (no `next`) starts again.
void listPage(Html &list, zinq_u64 key, bool next, const std::vector<std::string> &subjects)
{
    // Here the cursor is an index into the vector. With 80 subjects the pages show 1 to 37, 38 to
    // 74 and 75 to 80; a further "Next" finds nothing left and says so, and the cursor stays at
    // 80.
    Cursor &cursor = cursorFor(key);
    cursor.used = ++gRequests;
    if (!next) cursor.listed = cursor.numbered = 0;
    int listedNow = 0;
    // If the list has become shorter than the position since the last page, the loop does not run
    // at all and the page reports no subscriptions.
    for (size_t i = cursor.listed; i < subjects.size() && listedNow < kLinesPerPage; ++i, ++listedNow) {
        cursor.numbered++;
        cursor.listed++;
        addTextLine(list, subjects[i].c_str(), cursor.numbered);
    }
    if (listedNow == 0) list.add("No subscriptions.");
}

// The walk over one or more entry lists: skips what earlier pages listed, lists up to 37.
struct Walk {
    // The caller enters the service before the walk and leaves it only afterwards, as each entry
    // is checked against it.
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
            // An entry the filter client holds is listed without asking for other holders;
            // subsPage sets the filter only for a client that passed visibleClientOf.
            byFilter = _zinqI32Map_Get(e->clients, static_cast<zinq_i32>(filter), &times) == ZINQ_OK;
        }
        // Entries without a visible holder are passed over before seen is raised, so neither seen
        // nor the cursor counts them.
        if (!byFilter && !entryHasVisibleHolder(service, e)) return true;
        // Skips what earlier pages showed. With listed at 37, the entries at positions 0 to 36
        // return here and the 38th goes on. From then on seen and listed grow together, so the
        // test lets every later entry through.
        if (seen++ < cursor->listed) return true;
        // The page is found to be full only when one more listable entry turns up. That entry is
        // not shown, so its count in seen is taken back and the next page begins with it.
        if (listedNow == kLinesPerPage) {
            seen--;
            return false;
        }
        // Without a filter each line has a number. With one, only the client's own subjects are
        // numbered and bold, and the others appear plain among them.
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
        // A missing network, or one that cannot be entered, counts as walked through and not as a
        // full page, so the caller goes on to the next network.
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
    // Emptied slots have key 0 and used 0. The request count runs on, which does no harm because
    // only the order of its values matters.
    for (Cursor &c : gCursors) c = Cursor{};
}

// Under the daemon manager, one client's own subscriptions, 37 a page: every subject it holds
// on the networks of its port (its map's groups and its service's own networks), numbered.
void clientSubsPage(zinqMsg request, const char *whole, zinq_ipport16 wirePort, zinq_u32 clientId, bool next)
{
    std::string session, description;
    bool found = false, hasDescription = false;
    zinq_ipport16 clientPort = 0;
    {
        // The table mutex is taken first and the client's mutex inside it, the same order as in
        // portMapPage. The strings are copied while both are held, so the page can be built later
        // without touching the client record.
        zinq::MutexLock table(gQzdClients.mutex);
        void *value = nullptr;
        if (_zinqU32Hash_Get(gQzdClients.ids, clientId, &value) == ZINQ_OK && value != nullptr) {
            auto *client = static_cast<qzdClientRec *>(value);
            zinq::MutexLock lock(client->mutex);
            if (client->valid && !client->hidden && client->service != nullptr) {
                found = true;
                clientPort = client->servicePort;
                if (client->sessionName != nullptr) session = client->sessionName;
                hasDescription = client->description != nullptr;
                if (hasDescription) description = client->description;
            }
        }
    }
    // The client must belong to the port in the address as well as exist; both ports are compared
    // in network byte order.
    if (!found || clientPort != wirePort) return sendNotFound(request);
    std::vector<std::string> subjects;
    try {
        const qzdmServiceMapPtr map = _qzdm_ServiceMap(wirePort);
        std::vector<qzdNetworkRec *> networks;
        if (map) {
            networks = mappedNetworks(wirePort, *map);
        } else {
            // With no map for the port, the service's own two networks are used. They are retained
            // under the daemon mutex because subjectsHeld releases whatever it is given.
            zinq::MutexLock lock(gQzd.mutex);
            if (qzdServiceRec *service = _qzdService_AtPort(wirePort); service != nullptr)
                for (qzdNetworkRec *n : {service->pointToPointNetwork, service->receiveNetwork})
                    if (n != nullptr) {
                        _qzdNetwork_Retain(n);
                        networks.push_back(n);
                    }
        }
        subjects = subjectsHeld(networks, {clientId});
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory displaying subject.");
    }
    Html list;
    // Bit 63 keeps client cursors apart from those of services and groups: a 16-bit port shifted
    // up by 32 stays below bit 48.
    listPage(list, (1ull << 63) | clientId, next, subjects);
    Html note;
    note.add("<b>All</b> subcriptions are for client ").addText(session.empty() ? nullptr : session.c_str());
    if (hasDescription) note.add(" (").addText(description.c_str()).add(")");
    note.add(".");
    Html spec;
    spec.add("[client ");
    if (hasDescription) spec.addText(description.c_str(), false);
    else spec.add("<i>no description</i>");
    spec.add("]");
    Html b(kSubTemplate);
    // The port placeholder receives the whole argument string, client id included, so that "Next"
    // returns to this client's list.
    b.set("$_PAGE_$", "subs").set("$_ROUTER_$", nullptr).setText("$_PORT_$", whole);
    b.set("$_LOCAL_$", nullptr).set("$_SERVICESPEC_$", spec.text()).set("$_NOTE_$", note.text());
    b.set("$_SUBS_$", list.text());
    std::string title = std::string("Subscription List [client ") + (hasDescription ? description : "") + "]";
    sendPage(request, title.c_str(), b.text());
}

// Accepts port, port:client or port:client:group. The client's subjects are marked in the list,
// and a client id of 0 with a group lists that group with nothing marked.
void subsPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "subs", kPublic)) return;
    const char *whole = sessionArgs(request);
    // Parsing moves args forward, while whole keeps the full string for the form's action.
    const char *args = whole;
    zinq_u32 port = 0;
    zinq_u32 clientId = 0;
    in_addr group{};
    bool groupMode = false;
    if (!readPort(args, &port)) return sendNotFound(request);
    if (*args == ':') {
        char *end = nullptr;
        // strtoul reports overflow through errno and does not clear it on success, so an old value
        // would look like a failure.
        errno = 0;
        unsigned long id = strtoul(args + 1, &end, 10);
        // Refuses a missing number, an overflow and anything from 0xFFFFFFFF up, so the cast to 32
        // bits loses nothing.
        if (end == args + 1 || errno != 0 || id >= 0xFFFFFFFFul) return sendNotFound(request);
        clientId = static_cast<zinq_u32>(id);
        args = end;
        if (*args == ':') {
            // inet_pton takes the whole rest of the string as one address, so trailing text is
            // refused here too.
            if (inet_pton(AF_INET, args + 1, &group) != 1) return sendNotFound(request);
            groupMode = true;
        } else if (*args != '\0') {
            return sendNotFound(request);
        }
    } else if (*args != '\0') {
        return sendNotFound(request);
    }
    const zinq_ipport16 wirePort = htons(static_cast<zinq_u16>(port));
    const char *type = postField(request, "type");
    // A request without the field, such as a followed link, counts as "First" and starts the list
    // again.
    const bool next = type != nullptr && strcmp(type, "Next") == 0;
    // Under the daemon manager a client id leads to that client's own list, even when a group was
    // given as well.
    if (gQzd.qzdmOn && clientId != 0) return clientSubsPage(request, whole, wirePort, clientId, next);
    const qzdmServiceMapPtr map = gQzd.qzdmOn ? _qzdm_ServiceMap(wirePort) : nullptr;
    qzdServiceRec *service = nullptr;
    // From here on every way out has to leave the service again.
    if (!_qzdService_CallbackEnter(&service, wirePort, 0)) return sendNotFound(request);

    Html note;
    zinq_u32 filter = 0;
    // An id that is unknown or not visible leaves the filter at 0: the page then shows the plain
    // list with no note about the client.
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
    Html list;
    ++gRequests;
    if (groupMode) {
        qzdNetworkRec *network = nullptr;
        // The service is left before the daemon mutex is taken for the lookup. Nothing keeps it in
        // between, so it is entered afresh by port afterwards, and that can fail.
        _qzdService_CallbackExit(service);
        {
            zinq::MutexLock lock(gQzd.mutex);
            // The exact group is tried first. Failing that, the network found under group 0 is
            // taken, but only if the requested group is among the groups it has joined; otherwise
            // its reference is given back and the page is not found.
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
        // The group is used in the byte order inet_pton stored it in; the key only has to be
        // distinct and is not read back.
        Cursor &cursor = cursorFor((static_cast<zinq_u64>(port) << 32) | group.s_addr);
        cursor.used = gRequests;
        if (!next) cursor.listed = cursor.numbered = 0;
        Walk walk{service, filter, &cursor, &list};
        walk.network(network);
        _qzdNetwork_Release(network);
        if (walk.listedNow == 0) list.add("No subscriptions.");
    } else {
        // The low half of the key is 0 for the service as a whole, which gives it a cursor of its
        // own beside those of its groups.
        Cursor &cursor = cursorFor(static_cast<zinq_u64>(port) << 32);
        cursor.used = gRequests;
        if (!next) cursor.listed = cursor.numbered = 0;
        Walk walk{service, filter, &cursor, &list};
        // One Walk runs over both networks, so seen counts on from the first into the second and a
        // page may span them. The second is not touched once the page is full.
        if (walk.network(service->pointToPointNetwork)) walk.network(service->receiveNetwork);
        if (walk.listedNow == 0) list.add("No subscriptions.");
    }
    _qzdService_CallbackExit(service);

    char spec[64];
    char address[INET_ADDRSTRLEN] = "";
    if (map && groupMode && inet_ntop(AF_INET, &group, address, sizeof address) != nullptr)
        snprintf(spec, sizeof spec, "[service %u MC %s]", port, address);
    else
        snprintf(spec, sizeof spec, "[service %u]", port);
    Html b(kSubTemplate);
    b.set("$_PAGE_$", "subs").set("$_ROUTER_$", nullptr).setText("$_PORT_$", whole);
    b.set("$_LOCAL_$", nullptr).set("$_SERVICESPEC_$", spec).set("$_NOTE_$", note.text());
    b.set("$_SUBS_$", list.text());
    char title[96];
    snprintf(title, sizeof title, "Subscription List %s", spec);
    sendPage(request, title, b.text());
}

// The caller supplies the complete list of subjects, and this function shows one page of it in the
// form that subsPage uses as well.
void sendLocalSubscriptions(zinqMsg request, const char *router, int link, const std::vector<std::string> &subjects)
{
    const char *type = postField(request, "type");
    const bool next = type != nullptr && strcmp(type, "Next") == 0;
    // One cursor per local network, shared by every browser as the others are.
    const zinq_u64 key = (1ull << 62) | ((std::hash<std::string>{}(router) & 0x3FFFFFFFFFFFull) << 16) |
                         static_cast<zinq_u16>(link);
    Html list;
    // In the key, bit 62 marks local networks, the masked hash lies below it from bit 16 up, and
    // the low 16 bits hold the link. The hash needs to be stable only while the process runs, as
    // the cursors live no longer than that.
    listPage(list, key, next, subjects);
    Html spec;
    spec.add("[router ").addText(router, false).addf(", service %d]", link);
    // The router and a colon come before the link in the form's action, so a router named east
    // with link 3 posts back with the arguments east:3.
    Html routerArg;
    routerArg.addText(router, false).add(":");
    Html b(kSubTemplate);
    b.set("$_PAGE_$", "local_subs").set("$_ROUTER_$", routerArg.text()).setf("$_PORT_$", "%d", link);
    b.set("$_LOCAL_$", "Local ").set("$_SERVICESPEC_$", spec.text()).set("$_NOTE_$", nullptr);
    b.set("$_SUBS_$", list.text());
    std::string title = std::string("Local Subscription List [router ") + router + ", service " +
                        std::to_string(link) + "]";
    sendPage(request, title.c_str(), b.text());
}

// Under the daemon manager (-qzdm), the manager's maps; otherwise the daemon is not managed.
void serviceMapsPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "subjectmaps", kPublic)) return;
    if (!gQzd.qzdmOn) return sendPage(request, "Service Maps", kNotManaged);
    Html rows;
    try {
        for (const qzdmMapsView::Service &m : _qzdm_MapsView().services) {
            const unsigned port = ntohs(m.map->port);
            char updated[64];
            formatUpdate(m.updated, updated, sizeof updated);
            zinq_u32 clients = 0;
            qzdServiceRec *service = nullptr;
            // A mapped service that is not open at present keeps a client count of 0 and still
            // gets its row.
            if (_qzdService_CallbackEnter(&service, m.map->port, 0)) {
                clients = visibleClientCount(service);
                _qzdService_CallbackExit(service);
            }
            // With no visible client there is nothing to count, so the walk over the networks is
            // saved. The service has been left by now, and mappedSubscriptionCount enters it again
            // by itself.
            const zinq_u32 subjects = clients != 0 ? mappedSubscriptionCount(m.map->port) : 0;
            Html line(kServiceMapsLine);
            line.setf("$_PORT_$", "<a href=/subjectmap_detail?%u>%u</a>", port, port)
                .set("$_LASTUPDATE_$", updated)
                .setf("$_SUBCOUNT_$", "%u", subjects)
                .setf("$_CLIENTCOUNT_$", "%u", clients);
            rows.add(line.text());
        }
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory generating service maps page.");
    }
    // A length of at most 1 is taken to mean that no row was added.
    if (rows.length() <= 1) addNoInformationRow(rows, 5);
    Html b(kServiceMapsTemplate);
    b.set("$_SERVICEMAPS_LIST_$", rows.text());
    sendPage(request, "Service Maps", b.text());
}

void portMapPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "portmap", kPublic)) return;
    if (!gQzd.qzdmOn) return sendPage(request, "Port Maps", kNotManaged);
    Html rows;
    // Stays in place of a time unless the port map has entries.
    char updated[64] = "disabled";
    try {
        const qzdmMapsView view = _qzdm_MapsView();
        if (!view.portMap.ports.empty()) formatUpdate(view.portMapUpdated, updated, sizeof updated);
        for (const auto &[requested, effective] : view.portMap.ports) {
            bool mapped = false;
            // The effective port becomes a link only if some service map covers it, because the
            // detail page answers not found for a port without a map.
            for (const qzdmMapsView::Service &m : view.services) mapped = mapped || m.map->port == effective;
            // The clients that asked for the requested port.
            zinq_u32 clients = 0;
            {
                zinq::MutexLock table(gQzdClients.mutex);
                __zinqU32HashIterator it;
                _zinqU32Hash_IteratorInit(gQzdClients.ids, &it);
                zinq_u32 id = 0;
                void *value = nullptr;
                while (_zinqU32Hash_Next(&it, &id, &value)) {
                    auto *client = static_cast<qzdClientRec *>(value);
                    zinq::MutexLock lock(client->mutex);
                    // Matches the port the client asked for and not its servicePort, so each row
                    // counts the requests for its own port.
                    if (client->valid && client->requestedPort == requested) clients++;
                }
            }
            Html line(kPortMapLine);
            line.setf("$_ORIGINALPORT_$", "%u", ntohs(requested)).setf("$_CLIENTCOUNT_$", "%u", clients);
            if (mapped)
                line.setf("$_EFFECTIVEPORT_$", "<a href=/subjectmap_detail?%u>%u</a>", ntohs(effective), ntohs(effective));
            else
                line.setf("$_EFFECTIVEPORT_$", "%u", ntohs(effective));
            rows.add(line.text());
        }
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory generating port map page.");
    }
    if (rows.length() <= 1) {
        // If memory ran out before the first row was complete, a time may already stand here; it
        // is replaced so that an empty table is not shown with an update time.
        snprintf(updated, sizeof updated, "disabled");
        addNoInformationRow(rows, 4);
    }
    Html b(kPortMapTemplate);
    b.set("$_LASTUPDATE_$", updated).set("$_PORTMAP_LIST_$", rows.text());
    sendPage(request, "Port Maps", b.text());
}

void serviceMapDetailPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "subjectmap_detail", kPublic)) return;
    const char *args = sessionArgs(request);
    zinq_u32 port = 0;
    // Without the daemon manager this page is not found, whereas the two overview pages say that
    // the daemon is not managed.
    if (!gQzd.qzdmOn || !readPort(args, &port) || *args != '\0') return sendNotFound(request);
    const zinq_ipport16 wirePort = htons(static_cast<zinq_u16>(port));
    // The entry pointers collected further down point into this map, so it has to stay in scope
    // until the rows are written.
    qzdmServiceMapPtr map;
    time_t when = 0;
    try {
        for (const qzdmMapsView::Service &m : _qzdm_MapsView().services)
            if (m.map->port == wirePort) {
                map = m.map;
                when = m.updated;
            }
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory generating subject map entry.");
    }
    if (!map) return sendNotFound(request);
    zinq_u32 clients = 0;
    qzdServiceRec *service = nullptr;
    if (_qzdService_CallbackEnter(&service, wirePort, 0)) {
        clients = visibleClientCount(service);
        _qzdService_CallbackExit(service);
    }
    char updated[64];
    formatUpdate(when, updated, sizeof updated);
    Html rows;
    // The entries from the lowest rank up, then the user groups' and the system groups' defaults.
    std::vector<const qzdmMapEntry *> entries;
    for (const qzdmMapEntry &e : map->entries) entries.push_back(&e);
    // Sorting pointers leaves the map itself untouched. Entries of equal rank keep the map's
    // order: ranks 20, 10, 10 become 10, 10, 20 with the two tens as they were.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const qzdmMapEntry *a, const qzdmMapEntry *b) { return a->rank < b->rank; });
    // The defaults are added after the sort because their ranks are -1 and -2, which would
    // otherwise bring them to the top.
    if (map->defaultEntry) entries.push_back(&*map->defaultEntry);
    if (map->systemEntry) entries.push_back(&*map->systemEntry);
    for (const qzdmMapEntry *e : entries) {
        char first[INET_ADDRSTRLEN] = "", second[INET_ADDRSTRLEN] = "";
        in_addr a{};
        a.s_addr = e->listenGroup;
        inet_ntop(AF_INET, &a, first, sizeof first);
        a.s_addr = e->sendGroup;
        inet_ntop(AF_INET, &a, second, sizeof second);
        Html groups;
        groups.addf("<a href=/group_detail?%u:%s>%s</a>", port, first, first);
        // The send group gets a second link only when it is set and differs from the listen group.
        if (e->sendGroup != 0 && e->sendGroup != e->listenGroup)
            groups.addf(";<a href=/group_detail?%u:%s>%s</a>", port, second, second);
        // The clients subscribed on the network of the entry's listen group.
        zinq_u32 subscribed = 0;
        qzdNetworkRec *network = nullptr;
        {
            // The mutex covers just the lookup; the reference it yields keeps the network usable
            // until the release below.
            zinq::MutexLock lock(gQzd.mutex);
            if (!_qzdNetwork_Find(&network, wirePort, e->listenGroup, QZD_NETWORK_RECEIVE)) network = nullptr;
        }
        if (network != nullptr) {
            // A set counts each client once however many subjects it holds: a client with three
            // entries on this network adds 1.
            std::set<zinq_i32> holders;
            if (_qzdNetwork_CallbackEnter(network)) {
                for (qzdSubscriptionEntryRec *s = network->entries; s != nullptr; s = s->next) {
                    __zinqI32MapIterator it;
                    _zinqI32Map_IteratorInit(s->clients, &it);
                    zinq_i32 id = 0, times = 0;
                    while (_zinqI32Map_Next(&it, &id, &times)) holders.insert(id);
                }
                _qzdNetwork_CallbackExit(network);
            }
            _qzdNetwork_Release(network);
            subscribed = static_cast<zinq_u32>(holders.size());
        }
        Html line(kMapDetailLine);
        if (e->rank == -1) line.set("$_RANK_$", "&nbsp").set("$_SUBJECT_$", "<i>Default User Groups</i>");
        else if (e->rank == -2) line.set("$_RANK_$", "&nbsp").set("$_SUBJECT_$", "<i>Default System Groups</i>");
        else line.setf("$_RANK_$", "%d", e->rank).setText("$_SUBJECT_$", e->text.c_str());
        line.set("$_LISTENGRP_$", groups.text()).setf("$_CLIENTCOUNT_$", "%u", subscribed);
        rows.add(line.text());
    }
    Html b(kMapDetailTemplate);
    b.setf("$_PORT_$", "%u", port).set("$_LASTUPDATE_$", updated).setf("$_CLIENTCOUNT_$", "%u", clients);
    if (clients > 0) b.setf("$_CLIENTS_LABEL_$", "<a href=/clients?%u>clients:</a>", port);
    else b.set("$_CLIENTS_LABEL_$", "clients:");
    b.set("$_SERVICEMAPS_LIST_$", rows.text());
    char title[64];
    snprintf(title, sizeof title, "Subject Map for Service %u", port);
    sendPage(request, title, b.text());
}

// Counts the distinct subjects that clients which are not hidden hold on the networks of the
// port's map. A port without a map gives 0, and so does running out of memory.
zinq_u32 mappedSubscriptionCount(zinq_ipport16 port)
{
    const qzdmServiceMapPtr map = _qzdm_ServiceMap(port);
    if (!map) return 0;
    try {
        // visibleIds has left the service again before mappedNetworks takes the daemon mutex. An
        // empty set still goes through subjectsHeld, which finds no holders but releases the
        // networks.
        const std::set<zinq_u32> ids = visibleIds(port);
        std::vector<qzdNetworkRec *> networks = mappedNetworks(port, *map);
        return static_cast<zinq_u32>(subjectsHeld(networks, ids).size());
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory counting subscriptions");
        return 0;
    }
}

} // namespace qzdweb
