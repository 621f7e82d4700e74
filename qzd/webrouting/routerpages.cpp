// The routing daemon's administration pages (see routerpages.h). They read the running
// configuration under the routing mutex and change it through the routing configuration's
// operations (qzd/router/config.h), which check, store and log; every outside text shown is
// HTML-encoded.
#include "qzd/webrouting/routerpages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libqz/link/ipq.h"
#include "qzd/router/borderview.h"
#include "qzd/router/config.h"
#include "qzd/router/router.h"
#include "qzd/web/internal.h"

namespace {

using namespace qzdweb;
using qzrd::InstanceConfig;
using qzrd::RoutingConfig;

// Size of the text buffer that apply() keeps on its stack and hands to a configuration operation.
// The handlers pass this same constant on as the buffer's length, so the two have to change
// together.
constexpr size_t kErrorSize = 512;

// The Remove button, the name field and the two add buttons carry $_DISABLED_$, four places in
// all, and routersList makes four set calls to fill them. A control added here with that
// placeholder needs another call there. The blanks inside the two add buttons' values are part of
// the text that is posted.
constexpr const char *kRoutersTemplate =
    "<form method=\"post\" action=\"/remove_routers\">\n<table>\n"
    "<tr><th></th><th>Router</th><th>Local networks</th><th>Neighbors</th><th></th></tr>\n$_ROUTERLIST_$</table>\n"
    "<p><input type=\"submit\" value=\"Remove\" $_DISABLED_$></p>\n</form>\n"
    "<form method=\"post\" action=\"/add_router\">\n<p>Router name <input type=\"text\" name=\"router_name\" $_DISABLED_$> "
    "<input type=\"submit\" name=\"type\" value=\" Add Router \" $_DISABLED_$> "
    "<input type=\"submit\" name=\"type\" value=\" Add Border Router \" $_DISABLED_$></p>\n</form>\n";

// The checkbox is posted as "remove" with the router's name as its value, and removeRoutersPage
// walks the instances of that field. $_ROUTERNAME_$ stands twice, in the link and as its text,
// hence the two calls that fill it.
constexpr const char *kRouterLineTemplate =
    "<tr><td><input type=\"checkbox\" name=\"remove\" value=\"$_REMOVEKEY_$\"></td>"
    "<td><a href=\"/routers?$_ROUTERNAME_$\">$_ROUTERNAME_$</a></td><td>$_NUMLOCALNETS_$</td>"
    "<td>$_NUMNEIGHBORS_$</td><td>$_BORDER_REF_$</td></tr>\n";

constexpr const char *kBorderRefTemplate = "<a href=\"/border_config?$_INSTANCENAME_$\">border policy</a>";

// A browser posts a checkbox just when it is ticked, so memoryLimitPage learns from the presence
// of "memory_limit" whether a limit is wanted. $_HAVE_LIMIT_$ follows the closing quote of an
// attribute directly, which is why routersPage fills it with a text that begins with a blank.
constexpr const char *kRouterParametersTemplate =
    "<form method=\"post\" action=\"/config_mem_limit?$_ROUTERNAME_$\">\n"
    "<p>Per-neighbor buffer limit <input type=\"checkbox\" name=\"memory_limit\"$_HAVE_LIMIT_$> "
    "<input type=\"text\" name=\"limit_value\" value=\"$_LIMIT_VALUE_$\"> KB "
    "<input type=\"submit\" value=\"Apply\"></p>\n</form>\n";

// The neighbor table and the form below it arrive as finished markup: neighborsPage fills the rows
// and the form first and inserts them here last, after the router's name and the two link places.
constexpr const char *kNeighborsTemplate =
    "<p>Router <a href=\"/routers?$_ROUTERLINK_$\">$_ROUTERNAME_$</a></p>\n"
    "<form method=\"post\" action=\"/remove_neighbors?$_ROUTERLINK_$\">\n<table>\n"
    "<tr><th></th><th>Link</th><th>Local host</th><th>Local port</th><th>Neighbor</th><th>Host</th>"
    "<th>Remote port</th><th>Cost</th></tr>\n$_NEIGHBORLIST_$</table>\n"
    "<p><input type=\"submit\" value=\"Remove\"></p>\n</form>\n$_CONFIGURATION_FORM_$";

// The checkbox carries the router as its field name and the neighbor as its value, so a posted
// field is a complete (router, neighbor) pair for removeNeighborsPage. Compression and SSL have no
// column of their own; when they are on, their text follows the cost in the same cell on a new
// line.
constexpr const char *kNeighborLineTemplate =
    "<tr><td><input type=\"checkbox\" name=\"$_ROUTERKEY_$\" value=\"$_REMOVEKEY_$\"></td><td>$_IFID_$</td>"
    "<td>$_LOCALHOST_$</td><td>$_LOCALPORT_$</td><td>$_NEIGHBORNAME_$</td><td>$_HOSTNAME_$</td>"
    "<td>$_REMOTEPORT_$</td><td>$_COST_$$_COMPRESSION_$$_SSL_$</td></tr>\n";

// The part after the colon chooses the form that neighborsPage puts under the table: AA, A, P or
// SA. The first entry is a placeholder because it changes between a link and plain bold text.
constexpr const char *kFormLinks =
    "<p>$_ACCEPTMANY_$ | <a href=\"/neighbors?$_ROUTERLINK_$:A\">Active</a> | "
    "<a href=\"/neighbors?$_ROUTERLINK_$:P\">Passive</a> | "
    "<a href=\"/neighbors?$_ROUTERLINK_$:SA\">Seek Any</a></p>\n";

// The hidden field "any_neighbor" marks the post as coming from this form; anyNeighborPage refuses
// one without it. The preset local host arrives decoded as "<local_host>", which interfaceField
// reads as no particular interface.
constexpr const char *kAcceptAnyForm =
    "<form method=\"post\" action=\"/config_any_neighbor?$_ROUTERLINK_$\">\n"
    "<input type=\"hidden\" name=\"any_neighbor\" value=\"1\">\n"
    "<p>Local host <input type=\"text\" name=\"local_host_name\" value=\"&lt;local_host&gt;\"> "
    "Port <input type=\"text\" name=\"any_port\" value=\"7501\"> Cost <input type=\"text\" name=\"cost\" value=\"1\"> "
    "<input type=\"radio\" name=\"conn_type\" value=\"NORM\" checked> Plain "
    "<input type=\"radio\" name=\"conn_type\" value=\"COMPR\"> Compressed</p>\n"
    "<p><input type=\"submit\" value=\"Accept Any\"></p>\n</form>\n";

// Forms 2 to 4 differ in the submit button and whether TLS can be chosen.
constexpr const char *kNeighborFormHead =
    "<form method=\"post\" action=\"/add_neighbor?$_ROUTERLINK_$\">\n<table>\n"
    "<tr><td>Local host</td><td><input type=\"text\" name=\"local_host_name\" value=\"&lt;local_host&gt;\"></td></tr>\n"
    "<tr><td>Local port</td><td><input type=\"text\" name=\"local_port\"></td></tr>\n"
    "<tr><td>Router</td><td><input type=\"text\" name=\"router_name\" value=\"$_ROUTERNAME_$\" readonly></td></tr>\n"
    "<tr><td>Neighbor name</td><td><input type=\"text\" name=\"neighbor_name\"></td></tr>\n"
    "<tr><td>Host</td><td><input type=\"text\" name=\"host_name\"></td></tr>\n"
    "<tr><td>Remote port</td><td><input type=\"text\" name=\"remote_port\"></td></tr>\n"
    "<tr><td>Cost</td><td><input type=\"text\" name=\"cost\" value=\"1\"></td></tr>\n"
    "<tr><td>Connection</td><td><input type=\"radio\" name=\"conn_type\" value=\"NORM\" checked> Plain "
    "<input type=\"radio\" name=\"conn_type\" value=\"COMPR\"> Compressed";

// Finishes the connection cell and row that kNeighborFormHead leaves open, then adds the
// certificate row. When this fragment is left out, as for seek-any, neighborsPage has to append
// the closing of the cell and row itself.
constexpr const char *kNeighborFormSsl =
    " <input type=\"radio\" name=\"conn_type\" value=\"SSL\"> SSL</td></tr>\n"
    "<tr><td>Peer certificate</td><td><textarea name=\"peer_certificate\" rows=\"8\" cols=\"64\"></textarea></td></tr>\n";

// $_ROUTERLINK_$ stands three times: in the heading's link and in the actions of the two forms.
// localNetworksPage fills it with three calls before it inserts the rows.
constexpr const char *kLocalTemplate =
    "<p>Router <a href=\"/routers?$_ROUTERLINK_$\">$_ROUTERNAME_$</a></p>\n"
    "<form method=\"post\" action=\"/remove_local_networks?$_ROUTERLINK_$\">\n<table>\n"
    "<tr><th></th><th>Name</th><th>Service</th><th>Network</th><th>Cost</th></tr>\n$_LOCALLIST_$</table>\n"
    "<p><input type=\"submit\" value=\"Remove\"></p>\n</form>\n"
    "<form method=\"post\" action=\"/add_local_network?$_ROUTERLINK_$\">\n"
    "<p>Name <input type=\"text\" name=\"network_name\"> Service <input type=\"text\" name=\"service\"> "
    "Network <input type=\"text\" name=\"network\"> Cost <input type=\"text\" name=\"cost\" value=\"1\"> "
    "<input type=\"submit\" value=\"Add\"></p>\n</form>\n";

// As in the neighbor table, the checkbox's field name is the router and its value the local
// network, which is the pair removeLocalNetworksPage passes to the removal.
constexpr const char *kLocalLineTemplate =
    "<tr><td><input type=\"checkbox\" name=\"$_ROUTERKEY_$\" value=\"$_REMOVEKEY_$\"></td><td>$_LOCALNAME_$</td>"
    "<td>$_SERVICE_$</td><td>$_NETWORK_$</td><td>$_COST_$</td></tr>\n";

// The router and network travel twice in the add form: joined in the action's arguments, and apart
// in two hidden fields. addSubjectPage makes the change from the hidden fields and takes the
// arguments for the page it shows afterwards. The button texts, leading blank included, are what
// it compares to tell import from export.
constexpr const char *kSubexTemplate =
    "<p>Router $_ROUTERNAME_$, local network $_LOCALNETWORK_$</p>\n"
    "<form method=\"post\" action=\"/remove_subjects?$_ROUTERANDLAN_$\">\n<table>\n"
    "<tr><th colspan=\"3\">Imported</th></tr>\n$_IMPORTLIST_$<tr><th colspan=\"3\">Exported</th></tr>\n$_EXPORTLIST_$"
    "</table>\n<p><input type=\"submit\" value=\"Remove\"></p>\n</form>\n"
    "<form method=\"post\" action=\"/add_subject?$_ROUTERANDLAN_$\">\n"
    "<input type=\"hidden\" name=\"router\" value=\"$_ROUTERNAME_$\"><input type=\"hidden\" name=\"network\" value=\"$_LOCALNETWORK_$\">\n"
    "<p>Subject <input type=\"text\" name=\"subject\"> Weight <input type=\"text\" name=\"weight\" value=\"10\"> "
    "<input type=\"submit\" name=\"type\" value=\" Import \"> <input type=\"submit\" name=\"type\" value=\" Export \"> "
    "<input type=\"submit\" name=\"type\" value=\" Import and Export \"></p>\n</form>\n";

// $_LISTTYPE_$ becomes the checkbox's field name, "import" here and "export" in the line below,
// and removeSubjectsPage tells the two lists apart by it. A subject present in both lists
// therefore has two independent boxes.
constexpr const char *kSubImportLine =
    "<tr><td><input type=\"checkbox\" name=\"$_LISTTYPE_$\" value=\"$_REMOVEKEY_$\"></td><td>$_SUBJECT_$</td><td>$_WEIGHT_$</td></tr>\n";
constexpr const char *kSubExportLine =
    "<tr><td><input type=\"checkbox\" name=\"$_LISTTYPE_$\" value=\"$_REMOVEKEY_$\"></td><td>$_SUBJECT_$</td><td></td></tr>\n";

constexpr const char *kNeighborsStateTemplate =
    "<table>\n<tr><th>Router</th><th>Neighbor</th><th>Link</th><th>Peak backlog</th></tr>\n$_NEIGHBORLIST_$</table>\n";
constexpr const char *kNeighborsStateLine =
    "<tr><td>$_INSTANCENAME_$</td><td>$_NEIGHBORNAME_$</td><td>$_LINKSTATE_$</td><td>$_PENDINGDATA_$</td></tr>\n";

// The running configuration and its lock; NULL when the router does not run.
RoutingConfig *config(std::recursive_mutex **mutex) { return _qzrd_Config(mutex); }

// Encodes one text by way of a page that is nothing but a placeholder, so pieces of markup joined
// by hand get the same encoding as setText gives. Callers whose result goes into a link's address
// pass false for `nbsp`.
std::string text(const char *t, bool nbsp = true)
{
    Html h("$_T_$");
    h.setText("$_T_$", t, nbsp);
    return h.text();
}

// Ports are kept in network byte order and are swapped here for display: htons(7501) comes out as
// "7501". Zero is the same in both orders, so it can be tested before the swap, and it stands for
// no fixed port.
std::string portText(zinq_ipport16 port) { return port == 0 ? "Any" : std::to_string(ntohs(port)); }

// A 16-bit port field: -1 when absent, empty, not a number or 65535.
int portField(zinqMsg request, const char *name)
{
    // The result is an int so that -1 can stand beside the port numbers. Callers that need a real
    // port test for <= 0, which catches a bad field and a typed 0 alike. The value is in host
    // order, and the callers apply htons.
    const char *v = postField(request, name);
    if (v == nullptr || v[0] == '\0') return -1;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    // The first test refuses trailing characters: "7501x" stops at the x and gives -1. A number
    // too long for strtol comes back as the largest long, which the upper bound then turns away.
    if (*end != '\0' || n < 0 || n >= 65535) return -1;
    return static_cast<int>(n);
}

zinq_u32 numberField(zinqMsg request, const char *name, zinq_u32 fallback)
{
    // The fallback covers a field that is absent or empty. Otherwise the leading digits count:
    // "12abc" gives 12 and "abc" gives 0, and it is left to the configuration operation to judge
    // the value.
    const char *v = postField(request, name);
    if (v == nullptr || v[0] == '\0') return fallback;
    return static_cast<zinq_u32>(strtoul(v, nullptr, 10));
}

const char *interfaceField(zinqMsg request)
{
    // NULL stands for no particular interface. An empty field and the form's untouched preset both
    // lead to it, so the preset text does not reach the configuration as if it were a host name.
    const char *v = postField(request, "local_host_name");
    if (v == nullptr || v[0] == '\0' || strcmp(v, "<local_host>") == 0) return nullptr;
    return v;
}

// A byte count as "<n> <unit>" followed by `suffix`; `failed` when it cannot be written.
std::string bytesText(zinq_u64 bytes, const char *suffix, const char *failed)
{
    char t[64];
    // The buffer is written by the conversion itself, so the status is checked before the text is
    // used; on failure the caller's replacement is returned without the suffix.
    if (_zinq_Bytes2String(bytes, t, sizeof t) != ZINQ_OK) return failed;
    return std::string(t) + suffix;
}

// The part of the arguments before ':' (all of them without one).
std::string argBefore(const std::string &args)
{
    size_t at = args.find(':');
    return at == std::string::npos ? args : args.substr(0, at);
}

// ---- routers ----

void routersList(zinqMsg request)
{
    // The rows are built as text while the routing mutex is held, and the page is sent after it is
    // released, so sending does not hold up the routing side. Without a running router the loop is
    // skipped and the page shows its "No information available" row instead of an error.
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    std::string rows;
    bool border = false;
    if (c != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        // A null result means that no border router is configured. Otherwise this instance decides
        // three things on the page: which row is listed, whether the policy column is filled and
        // whether the controls are disabled.
        const InstanceConfig *b = qzrd::border::borderInstanceOf(*c);
        border = b != nullptr;
        for (const InstanceConfig &inst : c->instances) {
            // With a border router only its instance is listed: its zones' internal instances
            // are its own, and it holds every interface.
            if (b != nullptr && &inst != b) continue;
            Html line(kRouterLineTemplate);
            char locals[160], neighbors[160];
            // The two counts are links, so they are inserted with set, which leaves their markup
            // alone. The name goes into them as it is, relying on the character check that
            // instance names pass when they are added.
            snprintf(locals, sizeof locals, "<a href=\"/local_networks?%s\">&nbsp;&nbsp;%zu&nbsp;&nbsp;</a>",
                     inst.name.c_str(), inst.locals.size());
            // Accepting any neighbor counts as one more, because neighborsPage shows it as a row
            // of its own: three configured neighbors with accept-any on give 4 here and four rows
            // there.
            snprintf(neighbors, sizeof neighbors, "<a href=\"/neighbors?%s:A\">&nbsp;&nbsp;%zu&nbsp;&nbsp;</a>",
                     inst.name.c_str(), inst.neighbors.size() + (inst.acceptAny ? 1 : 0));
            std::string ref;
            if (b != nullptr) {
                // A policy joins two interfaces: seek-any neighbors and accepting any are none.
                if (qzrd::border::policyInterfaces(inst).size() >= 2) {
                    Html r(kBorderRefTemplate);
                    r.setText("$_INSTANCENAME_$", inst.name.c_str());
                    ref = r.text();
                } else {
                    ref = "(border policy)";
                }
            }
            // Instance names are checked by addInstance (letters, digits, '-', '.').
            line.setText("$_REMOVEKEY_$", inst.name.c_str())
                .setText("$_ROUTERNAME_$", inst.name.c_str())
                .setText("$_ROUTERNAME_$", inst.name.c_str())
                .set("$_BORDER_REF_$", ref.c_str())
                .set("$_NUMLOCALNETS_$", locals)
                .set("$_NUMNEIGHBORS_$", neighbors);
            rows += line.text();
        }
    }
    if (rows.empty()) rows = "<tr><td colspan=\"4\">No information available</td></tr>\n";
    // No instance can be added to or removed from a border router.
    const char *disabled = border ? "disabled=\"true\"" : "";
    Html body(kRoutersTemplate);
    body.set("$_ROUTERLIST_$", rows.c_str())
        .set("$_DISABLED_$", disabled)
        .set("$_DISABLED_$", disabled)
        .set("$_DISABLED_$", disabled)
        .set("$_DISABLED_$", disabled);
    sendPage(request, "Routers Configuration", body.text());
}

// Serves two pages under one name. Without arguments it lists the routers; with one, as in
// "routers?r1", it shows the parameters of that router. An unknown name gets the server error
// page.
void routersPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "routers")) return;
    std::string name = sessionArgs(request);
    if (name.empty()) {
        routersList(request);
        return;
    }
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    zinq_u32 limit = 0;
    {
        if (c == nullptr) {
            sendServerError(request);
            return;
        }
        // The lock is held just long enough to find the router and copy its limit. The instance
        // pointer is not used after the block, since another thread may change or remove the
        // instance once the mutex is free.
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        InstanceConfig *inst = c->findInstance(name);
        if (inst == nullptr) {
            sendServerError(request);
            return;
        }
        limit = inst->limitKb;
    }
    Html body(kRouterParametersTemplate);
    // A limit of 0 means none: the box is left unticked and the field shows 0. With 64 the box is
    // ticked and the field shows 64.
    body.setText("$_ROUTERNAME_$", name.c_str())
        .set("$_HAVE_LIMIT_$", limit != 0 ? " checked " : " ")
        .setf("$_LIMIT_VALUE_$", "%u", limit);
    sendPage(request, "Router Parameters Configuration", body.text());
}

// Runs a configuration operation under the routing mutex; false (answered) when it failed.
template <typename Op>
bool apply(zinqMsg request, Op op)
{
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    if (c == nullptr) {
        sendServerError(request);
        return false;
    }
    // Starts empty so that an operation which fails without writing a text still gives
    // sendUserError a valid, empty string to go with the status.
    char error[kErrorSize] = "";
    zinq_status s;
    {
        // The lock covers the operation alone. It is released before an error page is sent, and
        // the caller's redirect comes after it as well. `op` gets the buffer as a plain pointer
        // and must know its length as kErrorSize.
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        s = op(*c, error);
    }
    if (s != ZINQ_OK) {
        sendUserError(request, s, error);
        return false;
    }
    return true;
}

// Adds a plain or a border router, depending on which of the form's two submit buttons was
// pressed, and then redirects to the list. A missing name field is answered here; what makes a
// name acceptable is left to addInstance, whose text reaches the user through apply().
void addRouterPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "add_router")) return;
    if (!hasPostData(request)) {
        sendServerError(request);
        return;
    }
    const char *name = postField(request, "router_name");
    if (name == nullptr) {
        sendUserError(request, ZINQ_INVALID_ARG, "Unable to determine router name during addition");
        return;
    }
    const char *type = postField(request, "type");
    // Both buttons share the field name "type", so the value decides, with the blanks around it.
    // An absent or different value adds a plain router.
    zinq_u32 border = type != nullptr && strcmp(type, " Add Border Router ") == 0 ? 1 : 0;
    if (!apply(request, [&](RoutingConfig &c, char *e) { return qzrd::addInstance(c, name, border, e, kErrorSize); }))
        return;
    sendRedirect(request, "routers", true);
}

// Removes the ticked routers one after the other. A removal that fails does not stop the rest: the
// failure is remembered, the remaining names are still tried, and the server error page is sent at
// the end. Those already removed stay removed.
void removeRoutersPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "remove_routers")) return;
    zinqMsg post = nullptr;
    if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) != ZINQ_OK || post == nullptr) {
        sendServerError(request);
        return;
    }
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    bool failed = c == nullptr;
    zinqMsgField f;
    // Instances of a repeated field are counted from 1, unlike the field indexes in the other
    // removal handlers, which start at 0. The loop ends at the first instance that is not found,
    // so a post with no box ticked goes straight to the redirect.
    for (zinq_u32 i = 1; c != nullptr && zinqMsg_GetFieldInstance(post, "remove", &f, i) == ZINQ_OK; ++i) {
        if (f.type != ZINQMSG_STRING || f.data.str == nullptr || f.data.str[0] == '\0') return noAnswer(request);
        // Taken anew for each name, so the mutex is free between two removals and is not held when
        // the answer is sent.
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        if (qzrd::removeInstance(*c, f.data.str) != ZINQ_OK) failed = true;
    }
    if (failed) {
        sendServerError(request);
        return;
    }
    sendRedirect(request, "routers", true);
}

void memoryLimitPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "config_mem_limit")) return;
    std::string name = sessionArgs(request);
    if (!hasPostData(request) || name.empty()) {
        sendServerError(request);
        return;
    }
    // Without the tick the limit passed on is NULL, whatever the text field holds, and that is how
    // a limit is switched off. With it the text goes on unparsed, so a number that cannot be read
    // is reported by updateMemoryLimit in its own words.
    const char *limit = postField(request, "memory_limit") != nullptr ? postField(request, "limit_value") : nullptr;
    if (!apply(request, [&](RoutingConfig &c, char *e) {
            return qzrd::updateMemoryLimit(c, name.c_str(), limit, e, kErrorSize);
        }))
        return;
    sendRedirect(request, ("routers?" + name).c_str(), true);
}

// ---- neighbors ----

void neighborsPage(zinqEvent, zinqMsg request, void *)
{
    // The arguments are "router:mode", for example "r1:SA". The handler first builds the neighbor
    // table from the configuration joined with the link states, then puts the form for the mode
    // together from fragments, fills it, and inserts both into the page.
    if (!securePage(request, "neighbors")) return;
    std::string args = sessionArgs(request);
    if (args.empty()) {
        sendServerError(request);
        return;
    }
    size_t colon = args.find(':');
    if (colon == std::string::npos) {
        sendNotFound(request);
        return;
    }
    std::string name = args.substr(0, colon), mode = args.substr(colon + 1);
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    if (c == nullptr) {
        sendServerError(request);
        return;
    }
    std::string rows;
    bool acceptAny = false;
    {
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        InstanceConfig *inst = c->findInstance(name);
        if (inst == nullptr) {
            sendServerError(request);
            return;
        }
        acceptAny = inst->acceptAny;
        // Accepting any neighbor is a flag of the instance and not an entry in its neighbor list,
        // so its row is made by hand and comes first. Its key "(Any)" is what removeNeighborsPage
        // looks for to switch the flag off. It has no link of its own, hence the 0.
        if (inst->acceptAny) {
            Html line(kNeighborLineTemplate);
            // Several values here are the c_str() of a temporary string. Those temporaries live
            // until the end of the whole chained statement, so they are valid while set reads
            // them; keeping such a pointer in a variable for a later statement would leave it
            // dangling.
            line.setText("$_ROUTERKEY_$", name.c_str())
                .set("$_REMOVEKEY_$", "(Any)")
                .set("$_IFID_$", "0")
                .set("$_LOCALHOST_$", inst->anySpec ? text(inst->anySpec->c_str()).c_str() : "&lt;local_host&gt;")
                .set("$_LOCALPORT_$", portText(inst->anyPort).c_str())
                .set("$_NEIGHBORNAME_$", "Any")
                .set("$_HOSTNAME_$", "Any")
                .set("$_REMOTEPORT_$", "Any")
                .setf("$_COST_$", "%u", inst->anyCost)
                .set("$_COMPRESSION_$", inst->anyCompression ? "<br>Compression&nbsp;=&nbsp;yes" : "")
                .set("$_SSL_$", "");
            rows += line.text();
        }
        // Fetched once before the loop and then searched for each neighbor. The configuration says
        // which neighbors exist, the states say which link each of them has; a neighbor without a
        // state keeps link 0.
        std::vector<qzrdNeighborStateRec> states = _qzrd_NeighborStates();
        for (const qzrd::NeighborConfig &n : inst->neighbors) {
            int link = 0;
            for (const auto &s : states)
                if (s.instance == name && s.name == n.name) link = s.link;
            std::string host = n.hostSpec ? *n.hostSpec : n.address == qzrd::kUnresolved ? "Any" : "";
            if (host.empty()) {
                char dotted[INET_ADDRSTRLEN];
                in_addr a{n.address};
                inet_ntop(AF_INET, &a, dotted, sizeof dotted);
                host = dotted;
            }
            // A seek-any neighbor is shown as "Any", but its checkbox still carries the name it
            // has in the configuration, since removal works by that name.
            Html line(kNeighborLineTemplate);
            line.setText("$_ROUTERKEY_$", name.c_str())
                .setText("$_REMOVEKEY_$", n.name.c_str())
                .setf("$_IFID_$", "%d", link)
                .set("$_LOCALHOST_$", n.localSpec ? text(n.localSpec->c_str()).c_str() : "&lt;local_host&gt;")
                .set("$_LOCALPORT_$", portText(n.localPort).c_str())
                .set("$_NEIGHBORNAME_$", n.seekAny ? "Any" : text(n.name.c_str()).c_str())
                .set("$_HOSTNAME_$", text(host.c_str()).c_str())
                .set("$_REMOTEPORT_$", portText(n.remotePort).c_str())
                .setf("$_COST_$", "%u", n.cost)
                .set("$_COMPRESSION_$", n.compression ? "<br>Compression&nbsp;=&nbsp;yes" : "")
                .set("$_SSL_$", n.secure ? "<br>SSL&nbsp;=&nbsp;yes" : "");
            rows += line.text();
        }
    }
    if (rows.empty()) rows = "<tr><td colspan=\"8\">No information available</td></tr>\n";
    // The form is joined from fragments before a placeholder is filled, so that the filling code
    // below can treat the modes alike.
    std::string form = kFormLinks;
    if (mode == "AA") {
        form += kAcceptAnyForm;
    } else if (mode == "A" || mode == "P" || mode == "SA") {
        form += kNeighborFormHead;
        if (mode != "SA") form += kNeighborFormSsl;
        else form += "</td></tr>\n";
        // The submit button's name carries the kind of neighbor to addNeighborPage, which tests
        // for the fields "active", "passive" and "any" in turn. The name and that test have to
        // agree.
        const char *button = mode == "A" ? "active" : mode == "P" ? "passive" : "any";
        form += std::string("</table>\n<p><input type=\"submit\" name=\"") + button + "\" value=\"Add\"></p>\n</form>\n";
    } else {
        sendServerError(request);
        return;
    }
    Html f(form.c_str());
    std::string bold = "<b>Accept Any</b>";
    std::string link = "<a href=\"/neighbors?" + text(name.c_str(), false) +
                       ":AA\" title=\"Configure this router to accept any router.\">Accept Any</a>";
    // "Accept Any" is bold text instead of a link when its form is already on display or when the
    // router already accepts any neighbor, so there is nothing further to open.
    f.set("$_ACCEPTMANY_$", mode == "AA" || acceptAny ? bold.c_str() : link.c_str());
    // The assembled form has $_ROUTERLINK_$ four times, three in the link line and one in the
    // form's action, and $_ROUTERNAME_$ once or not at all. Five rounds cover these; the surplus
    // calls find no placeholder left. A fragment with more links would need more rounds.
    for (int i = 0; i < 5; ++i) f.setText("$_ROUTERLINK_$", name.c_str()).setText("$_ROUTERNAME_$", name.c_str());
    Html body(kNeighborsTemplate);
    body.setText("$_ROUTERNAME_$", name.c_str())
        .setText("$_ROUTERLINK_$", name.c_str())
        .setText("$_ROUTERLINK_$", name.c_str())
        .set("$_NEIGHBORLIST_$", rows.c_str())
        .set("$_CONFIGURATION_FORM_$", f.text());
    sendPage(request, "Neighbor Interfaces Configuration", body.text());
}

// One handler serves three kinds of neighbor. The fields are read first and in the same way for
// each kind, then the name of the submit button selects a branch that checks what that kind needs
// and passes fixed values for what it does not use. A refused field ends the handler before the
// configuration is touched.
void addNeighborPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "add_neighbor")) return;
    if (!hasPostData(request)) {
        sendServerError(request);
        return;
    }
    std::string router = sessionArgs(request);
    if (router.empty()) {
        sendUserError(request, ZINQ_INVALID_ARG, "Adding a neighbor requires a router name.");
        return;
    }
    const char *name = postField(request, "neighbor_name");
    const char *host = postField(request, "host_name");
    // A browser posts an untouched text field as an empty string. Turning it into NULL lets the
    // branches below treat empty and absent as one case.
    if (name != nullptr && name[0] == '\0') name = nullptr;
    if (host != nullptr && host[0] == '\0') host = nullptr;
    const char *local = interfaceField(request);
    int remotePort = portField(request, "remote_port"), localPort = portField(request, "local_port");
    zinq_u32 cost = numberField(request, "cost", 1);
    const char *type = postField(request, "conn_type");
    bool secure = type != nullptr && strcmp(type, "SSL") == 0;
    bool compression = type != nullptr && strcmp(type, "COMPR") == 0;
    const char *pem = postField(request, "peer_certificate");
    bool hasPem = pem != nullptr && pem[0] != '\0';
    auto refuse = [&](const char *why) { sendUserError(request, ZINQ_INVALID_ARG, why); };
    // The certificate and the SSL choice must come together: choosing SSL without a certificate is
    // refused, and so is a certificate pasted in with another connection type. Active and passive
    // use this check; the seek-any form has neither field and its branch skips it.
    auto certificateOk = [&] {
        if (secure && !hasPem) {
            refuse("To enable SSL, a valid peer certificate in PEM format must be supplied.");
            return false;
        }
        if (!secure && hasPem) {
            refuse("To enable SSL, you must check the SSL checkbox.");
            return false;
        }
        return true;
    };
    bool ok = true;
    // An active neighbor is one this router connects to, so it needs the name, the host and both
    // ports. The port tests use <= 0 because portField gives -1 for unusable text and 0 for a
    // typed zero.
    if (postField(request, "active") != nullptr) {
        if (name == nullptr) return refuse("Adding an active neighbor requires neighbor name.");
        if (host == nullptr) return refuse("Adding an active neighbor requires host name or IP address.");
        if (localPort <= 0) return refuse("Adding an active neighbor requires a non-zero local port.");
        if (remotePort <= 0) return refuse("Adding an active neighbor requires a non-zero remote port.");
        if (!certificateOk()) return;
        ok = apply(request, [&](RoutingConfig &c, char *e) {
            return qzrd::addNeighbor(c, router.c_str(), name, host, htons(zinq_u16(remotePort)), local,
                                     htons(zinq_u16(localPort)), cost, secure, hasPem ? pem : nullptr,
                                     compression, ZINQ_TRUE, e, kErrorSize);
        });
    } else if (postField(request, "passive") != nullptr) {
        // A passive neighbor is waited for, so no host or remote port is required, and NULL and 0
        // are passed in their place even if the user typed something there.
        if (name == nullptr) return refuse("Adding a passive neighbor requires neighbor name.");
        if (localPort <= 0) return refuse("Adding a passive neighbor requires a non-zero local port.");
        if (!certificateOk()) return;
        ok = apply(request, [&](RoutingConfig &c, char *e) {
            return qzrd::addNeighbor(c, router.c_str(), name, nullptr, 0, local, htons(zinq_u16(localPort)), cost,
                                     secure, hasPem ? pem : nullptr, compression, ZINQ_TRUE, e, kErrorSize);
        });
    } else if (postField(request, "any") != nullptr) {
        // Here the name is what is unknown: it is passed as NULL, and the host and remote port are
        // required instead. The connection is added without TLS.
        if (host == nullptr) return refuse("Adding a seek-any-name neighbor requires host name or IP address.");
        if (remotePort <= 0) return refuse("Adding a seek-any-name neighbor requires a non-zero remote port.");
        ok = apply(request, [&](RoutingConfig &c, char *e) {
            return qzrd::addNeighbor(c, router.c_str(), nullptr, host, htons(zinq_u16(remotePort)), nullptr, 0,
                                     cost, 0, nullptr, compression, ZINQ_TRUE, e, kErrorSize);
        });
    }
    // When apply() failed it has already sent the error page, so a second answer must not follow.
    // A post that names none of the three buttons changes nothing and simply returns to the list.
    if (ok) sendRedirect(request, ("neighbors?" + router + ":A").c_str(), true);
}

// Lets a router accept neighbors it has no entry for. The local port is compulsory; the interface
// and the cost have defaults, no particular interface and 1. The result appears as the "(Any)" row
// of the page redirected to.
void anyNeighborPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "config_any_neighbor")) return;
    std::string router = sessionArgs(request);
    if (!hasPostData(request) || router.empty()) {
        sendServerError(request);
        return;
    }
    if (postField(request, "any_neighbor") == nullptr) {
        sendUserError(request, ZINQ_NOT_FOUND, "");
        return;
    }
    int port = portField(request, "any_port");
    if (port <= 0) {
        sendUserError(request, ZINQ_INVALID_ARG, "Enabling any neighbor to connect requires a non-zero local port.");
        return;
    }
    const char *type = postField(request, "conn_type");
    zinq_u32 compression = type != nullptr && strcmp(type, "COMPR") == 0 ? 1 : 0;
    zinq_u32 cost = numberField(request, "cost", 1);
    const char *local = interfaceField(request);
    if (!apply(request, [&](RoutingConfig &c, char *e) {
            return qzrd::enableAnyNeighbor(c, router.c_str(), local, htons(zinq_u16(port)), cost, compression, e,
                                           kErrorSize);
        }))
        return;
    sendRedirect(request, ("neighbors?" + router + ":A").c_str(), true);
}

// Removes the ticked rows and returns to the list whatever the outcome. A removal that fails is
// not reported, but the neighbor is still in the table then. The router for the redirect comes
// from the arguments, while the one for a removal comes from the field itself.
void removeNeighborsPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "remove_neighbors")) return;
    // Takes the arguments with or without a mode: "r1" and "r1:A" both give "r1".
    std::string router = argBefore(sessionArgs(request));
    zinqMsg post = nullptr;
    if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) != ZINQ_OK || post == nullptr) {
        sendServerError(request);
        return;
    }
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    zinqMsgField f;
    // Walks the posted fields by index because their names are router names and not a fixed word.
    // A field that is empty or not a string ends the handler on the spot; removals made for
    // earlier fields stand.
    for (zinq_u32 i = 0; c != nullptr && zinqMsg_GetFieldByIndex(post, &f, i) == ZINQ_OK; ++i) {
        if (f.type != ZINQMSG_STRING || f.data.str == nullptr || f.data.str[0] == '\0') return noAnswer(request);
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        // This key belongs to the accept-any row, which is no entry in the neighbor list, so the
        // flag of the router in the arguments is cleared instead of searching for a neighbor of
        // that name.
        if (strcmp(f.data.str, "(Any)") == 0) {
            (void)qzrd::disableAnyNeighbor(*c, router.c_str());
        } else {
            (void)qzrd::removeNeighbor(*c, f.name, f.data.str);
        }
    }
    sendRedirect(request, ("neighbors?" + router + ":A").c_str(), true);
}

// ---- local networks ----

void localNetworksPage(zinqEvent, zinqMsg request, void *)
{
    // Lists the local networks of one router with a link from each to its subject lists. Unlike
    // the routers page there is no form of this page without a name, so empty arguments are
    // answered with the server error page, as an unknown router is.
    if (!securePage(request, "local_networks")) return;
    std::string name = sessionArgs(request);
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    if (name.empty() || c == nullptr) {
        sendServerError(request);
        return;
    }
    std::string rows;
    {
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        InstanceConfig *inst = c->findInstance(name);
        if (inst == nullptr) {
            sendServerError(request);
            return;
        }
        for (const qzrd::LocalConfig &l : inst->locals) {
            // The names are encoded by hand here because they become part of a link, and the link
            // is inserted with set, which takes markup as it is. The result has the form
            // "router:network", the arguments splitArgs takes apart.
            std::string n = text(name.c_str(), false), ln = text(l.name.c_str(), false);
            std::string link = "<a href=\"/subjects_exchange?" + n + ":" + ln +
                               "\" title=\"Click here to configure subject gating for this local network.\">" + ln + "</a>";
            Html line(kLocalLineTemplate);
            // Service and network are optional. One that is absent and one that is set but empty
            // look the same in the table: a non-breaking blank keeps the cell from being empty.
            line.setText("$_ROUTERKEY_$", name.c_str())
                .setText("$_REMOVEKEY_$", l.name.c_str())
                .set("$_LOCALNAME_$", link.c_str())
                .set("$_SERVICE_$", l.service && !l.service->empty() ? text(l.service->c_str()).c_str() : "&nbsp;")
                .set("$_NETWORK_$", l.network && !l.network->empty() ? text(l.network->c_str()).c_str() : "&nbsp;")
                .setf("$_COST_$", "%u", l.cost);
            rows += line.text();
        }
    }
    if (rows.empty()) rows = "<tr><td colspan=\"6\">No information available</td></tr>\n";
    Html body(kLocalTemplate);
    body.setText("$_ROUTERNAME_$", name.c_str())
        .setText("$_ROUTERLINK_$", name.c_str())
        .setText("$_ROUTERLINK_$", name.c_str())
        .setText("$_ROUTERLINK_$", name.c_str())
        .set("$_LOCALLIST_$", rows.c_str());
    sendPage(request, "Local Network Interfaces Configuration", body.text());
}

// Passes the posted values on to addLocal. An empty service or network becomes NULL, that is, not
// given, while a missing name becomes an empty string, which leaves the verdict on it to the
// operation.
void addLocalNetworkPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "add_local_network")) return;
    std::string router = sessionArgs(request);
    if (!hasPostData(request) || router.empty()) {
        sendServerError(request);
        return;
    }
    const char *name = postField(request, "network_name");
    const char *service = postField(request, "service");
    const char *network = postField(request, "network");
    if (service != nullptr && service[0] == '\0') service = nullptr;
    if (network != nullptr && network[0] == '\0') network = nullptr;
    zinq_u32 cost = numberField(request, "cost", 1);
    if (!apply(request, [&](RoutingConfig &c, char *e) {
            return qzrd::addLocal(c, router.c_str(), name != nullptr ? name : "", service, network, 0, cost,
                                  ZINQ_TRUE, e, kErrorSize);
        }))
        return;
    sendRedirect(request, ("local_networks?" + router).c_str(), true);
}

// The counterpart of removeNeighborsPage for local networks: the field's name is the router, its
// value the network, and the outcome of a removal shows in the list that follows and not in a
// message.
void removeLocalNetworksPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "remove_local_networks")) return;
    std::string router = sessionArgs(request);
    zinqMsg post = nullptr;
    if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) != ZINQ_OK || post == nullptr) {
        sendServerError(request);
        return;
    }
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    zinqMsgField f;
    for (zinq_u32 i = 0; c != nullptr && zinqMsg_GetFieldByIndex(post, &f, i) == ZINQ_OK; ++i) {
        if (f.type != ZINQMSG_STRING || f.data.str == nullptr || f.data.str[0] == '\0') return noAnswer(request);
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        (void)qzrd::removeLocal(*c, f.name, f.data.str);
    }
    sendRedirect(request, ("local_networks?" + router).c_str(), true);
}

// ---- subject gating ----

void subjectsExchange(zinqMsg request, const std::string &router, const std::string &network)
{
    // Builds the page of one local network's subject lists. Besides its own URL, addSubjectPage
    // and removeSubjectsPage call it directly after a change, so it reads the configuration afresh
    // and shows the result without a redirect.
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    std::string imports, exports;
    {
        if (c == nullptr) {
            sendServerError(request);
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        InstanceConfig *inst = c->findInstance(router);
        // A router that does not exist and a network that does not exist on it end in the same
        // null pointer and the same answer. The pointer is used inside the locked block alone.
        qzrd::LocalConfig *l = inst != nullptr ? inst->findLocal(network) : nullptr;
        if (l == nullptr) {
            sendServerError(request);
            return;
        }
        for (const auto &i : l->imports) {
            Html line(kSubImportLine);
            line.set("$_LISTTYPE_$", "import").setText("$_REMOVEKEY_$", i.subject.c_str())
                .setText("$_SUBJECT_$", i.subject.c_str(), true).setf("$_WEIGHT_$", "%u", i.weight);
            imports += line.text();
        }
        for (const auto &x : l->exports) {
            Html line(kSubExportLine);
            line.set("$_LISTTYPE_$", "export").setText("$_REMOVEKEY_$", x.c_str()).setText("$_SUBJECT_$", x.c_str(), true);
            exports += line.text();
        }
    }
    if (imports.empty()) imports = "<tr><td colspan=\"3\">No information available</td></tr>\n";
    if (exports.empty()) exports = "<tr><td colspan=\"3\">No information available</td></tr>\n";
    // The same "router:network" form that the links on the local networks page use, so the actions
    // of both forms on this page lead back to splitArgs.
    std::string both = router + ":" + network;
    Html body(kSubexTemplate);
    // The heading, the two form actions and the hidden fields repeat the same three placeholders,
    // so each of these is filled twice. The lists go in between as finished rows.
    body.setText("$_ROUTERNAME_$", router.c_str())
        .setText("$_LOCALNETWORK_$", network.c_str())
        .setText("$_ROUTERANDLAN_$", both.c_str())
        .set("$_IMPORTLIST_$", imports.c_str())
        .set("$_EXPORTLIST_$", exports.c_str())
        .setText("$_ROUTERANDLAN_$", both.c_str())
        .setText("$_ROUTERNAME_$", router.c_str())
        .setText("$_LOCALNETWORK_$", network.c_str());
    sendPage(request, "Subject Configuration", body.text());
}

// Splits "router:network" at the first colon, so a further colon stays with the network:
// "r1:lan:2" gives "r1" and "lan:2". When it returns false it has already answered, with the
// server error page for no arguments and with not-found for a missing colon, and the caller must
// just return.
bool splitArgs(zinqMsg request, std::string *router, std::string *network)
{
    std::string args = sessionArgs(request);
    if (args.empty()) {
        sendServerError(request);
        return false;
    }
    size_t colon = args.find(':');
    if (colon == std::string::npos) {
        sendNotFound(request);
        return false;
    }
    *router = args.substr(0, colon);
    *network = args.substr(colon + 1);
    return true;
}

void subjectsExchangePage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "subjects_exchange")) return;
    std::string router, network;
    if (!splitArgs(request, &router, &network)) return;
    subjectsExchange(request, router, network);
}

// Adds a subject to the import list, the export list or both. These are two separate operations:
// if the import is accepted and the export then refused, the import stays and the user sees the
// error for the export.
void addSubjectPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "add_subject")) return;
    const char *subject = postField(request, "subject");
    const char *router = postField(request, "router");
    const char *network = postField(request, "network");
    if (!hasPostData(request) || subject == nullptr || router == nullptr || network == nullptr) {
        sendServerError(request);
        return;
    }
    zinq_u32 weight = numberField(request, "weight", 10);
    const char *type = postField(request, "type");
    // Both directions are the default, which holds when no button text was posted at all.
    bool import = true, exportToo = true;
    if (type != nullptr) {
        // A text that begins with "Add for" is accepted too: skipping those seven characters turns
        // "Add for Import" into " Import", with the leading blank the tests below expect.
        if (strncmp(type, "Add for", 7) == 0) type += 7;
        // The longest text has to be tested first, because " Import and Export" also begins with "
        // Import" and would otherwise lose its export half. Comparing prefixes ignores the blank
        // at the end of the button texts. The branch is empty since both flags are already set.
        if (strncmp(type, " Import and Export", 18) == 0) {
        } else if (strncmp(type, " Import", 7) == 0) {
            exportToo = false;
        } else if (strncmp(type, " Export", 7) == 0) {
            import = false;
        } else {
            sendServerError(request);
            return;
        }
    }
    if (import && !apply(request, [&](RoutingConfig &c, char *e) {
            return qzrd::addLocalImportSubject(c, router, network, subject, weight, e, kErrorSize);
        }))
        return;
    if (exportToo && !apply(request, [&](RoutingConfig &c, char *e) {
            return qzrd::addLocalExportSubject(c, router, network, subject, e, kErrorSize);
        }))
        return;
    // The page is chosen by the URL's arguments, while the change above went to the router and
    // network in the hidden fields; the form fills both from the same pair. The split comes last,
    // so arguments it rejects do not undo the change.
    std::string r, n;
    if (!splitArgs(request, &r, &n)) return;
    subjectsExchange(request, r, n);
}

// Removes the ticked subjects from the two lists, each in its own locked operation. The first one
// that fails ends the handler with an error page, and the ones before it remain removed.
void removeSubjectsPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "remove_subjects")) return;
    std::string router, network;
    if (!splitArgs(request, &router, &network)) return;
    zinqMsg post = nullptr;
    if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) != ZINQ_OK || post == nullptr) {
        sendServerError(request);
        return;
    }
    zinqMsgField f;
    for (zinq_u32 i = 0; zinqMsg_GetFieldByIndex(post, &f, i) == ZINQ_OK; ++i) {
        // Fields that are not texts, and those under other names, are passed over here instead of
        // ending the request, so a field that is no checkbox of the two lists does no harm to the
        // removal.
        if (f.type != ZINQMSG_STRING || f.data.str == nullptr) continue;
        bool import = strcmp(f.name, "import") == 0;
        if (!import && strcmp(f.name, "export") != 0) continue;
        std::string subject = f.data.str;
        if (!apply(request, [&](RoutingConfig &c, char *e) {
                zinq_status s = qzrd::removeLocalSubject(c, router.c_str(), network.c_str(), subject.c_str(),
                                                         import ? ZINQ_TRUE : ZINQ_FALSE, e, kErrorSize);
                // Drops the operation's own text, so that apply() answers a failed removal with
                // the status and an empty message.
                e[0] = '\0';
                return s;
            }))
            return;
    }
    subjectsExchange(request, router, network);
}

// ---- border policy ----

constexpr const char *kBorderConfigTemplate =
    "<form method=\"post\" action=\"/border_config?$_INSTANCENAME_$\">\n"
    "<p>Data sourced behind <select name=\"exporter\">\n$_EXPORTER_LIST_$</select> may go to "
    "<select name=\"importer\">\n$_IMPORTER_LIST_$</select> <input type=\"submit\" name=\"show\" value=\"Show\"></p>\n"
    "<p>Subjects allowed from $_EXPORTER_$ to $_IMPORTER_$:</p>\n<table>\n"
    "<tr><th></th><th>Subject</th><th>Only data that has not crossed a border yet</th></tr>\n$_SUBJECT_LIST_$"
    "</table>\n<p><input type=\"submit\" name=\"remove\" value=\"Remove\"></p>\n"
    "<p>Subject <input type=\"text\" name=\"add_subject\"> <input type=\"checkbox\" name=\"local_only\" value=\"1\"> "
    "only data that has not crossed a border yet <input type=\"submit\" name=\"add\" value=\"Add\"></p>\n</form>\n";
// The name stands twice, as the value that is posted and as the text that is shown.
// borderConfigPage fills one copy for the exporter list and one for the importer list, which
// differ in the entry marked as selected.
constexpr const char *kNeighborSelectLine = "<option $_SELECTED_$ value=\"$_NEIGHBORNAME_$\">$_NEIGHBORNAME_$</option>\n";
// The box in the last column displays the rule's setting and is disabled, so it is not posted.
// Changing the setting takes place through the add form's own checkbox.
constexpr const char *kBorderSubjectLine =
    "<tr><td><input type=\"checkbox\" name=\"remove_subject\" value=\"$_REMOVEKEY_$\"></td><td>$_SUBJECT_$</td>"
    "<td><input type=\"checkbox\" disabled $_CHECKED_$></td></tr>\n";
constexpr const char *kNoBorderSubjects = "<tr><td colspan=\"3\">No allowed subjects</td></tr>\n";

// Every value of a posted field; false (answered) when a field of that name is not a text.
bool postedTexts(zinqMsg request, const char *name, std::vector<std::string> *out)
{
    zinqMsg post = nullptr;
    // A request without posted data is no error but simply has no values, so the first display of
    // the border page passes through here with an empty result.
    if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) != ZINQ_OK || post == nullptr) return true;
    zinqMsgField f;
    for (zinq_u32 i = 1; zinqMsg_GetFieldInstance(post, name, &f, i) == ZINQ_OK; ++i) {
        if (f.type != ZINQMSG_STRING || f.data.str == nullptr) {
            sendUserError(request, ZINQ_CORRUPT_MSG, "");
            return false;
        }
        out->push_back(f.data.str);
    }
    return true;
}

// The one value of a field that may be posted once: none when absent; false (answered) when it
// was posted more than once.
bool postedOnce(zinqMsg request, const char *name, std::optional<std::string> *out)
{
    std::vector<std::string> values;
    if (!postedTexts(request, name, &values)) return false;
    if (values.size() > 1) {
        char why[128];
        snprintf(why, sizeof why, "The field '%s' was posted more than once.", name);
        sendUserError(request, ZINQ_INVALID_ARG, why);
        return false;
    }
    // Without a posted value *out is left as it was. Callers pass an empty optional, so they can
    // tell a field that was not posted from one that was posted empty.
    if (!values.empty()) *out = values.front();
    return true;
}

// Shows the policy for one pair of interfaces and changes it on the way. The order matters: find
// the border router, settle on a valid pair, carry out a removal or an addition, then read the
// rules again for display. A show, a change and the first visit therefore all end in the same
// page-building code.
void borderConfigPage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "border_config")) return;
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    std::string router;
    std::vector<std::string> names;
    if (c != nullptr) {
        // The router's name and its interface names are copied, so the later steps can use them
        // without holding the mutex. An empty `router` afterwards covers both cases of no border
        // policy: no running router, and one without a border instance.
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        if (const InstanceConfig *b = qzrd::border::borderInstanceOf(*c); b != nullptr) {
            router = b->name;
            names = qzrd::border::policyInterfaces(*b);
        }
    }
    if (router.empty()) {
        sendUserError(request, ZINQ_INVALID_ARG, "Border routing is not enabled.");
        return;
    }
    if (sessionArgs(request)[0] == '\0') {
        sendServerError(request);
        return;
    }
    std::optional<std::string> exporter, importer, subject;
    if (!postedOnce(request, "exporter", &exporter) || !postedOnce(request, "importer", &importer)) return;
    // Nothing is posted on the first visit, so the first two interfaces are preselected: with "a",
    // "b" and "c" the page opens on data from a to b. With a single interface the importer stays
    // unset, and the message about two interfaces follows.
    if (!exporter && !names.empty()) exporter = names[0];
    if (!importer && names.size() > 1) importer = names[1];
    if (!exporter || !importer) {
        sendUserError(request, ZINQ_INVALID_ARG,
                      "Border Routing configuration requires at least two neighbors/local networks.");
        return;
    }
    // A posted interface must be one of the selects' (the routing operation says the same of an
    // add or a removal; a show is refused alike).
    for (const std::string *name : {&*exporter, &*importer}) {
        if (std::find(names.begin(), names.end(), *name) != names.end()) continue;
        char why[kErrorSize];
        // The interface name comes from the post and can have any length; the precision of 100
        // keeps the whole sentence within the buffer.
        snprintf(why, sizeof why, "Attempting to configure policy for unknown interface '%.100s'.", name->c_str());
        sendUserError(request, ZINQ_INVALID_ARG, why);
        return;
    }
    // Both kinds of change go through this one operation on the chosen pair. A false return means
    // that the error page has been sent, so the callers leave the handler at once.
    auto change = [&](const std::string &s, bool add, bool localOnly) {
        return apply(request, [&](RoutingConfig &rc, char *e) {
            return qzrd::addOrRemoveBorderExportSubject(rc, router.c_str(), exporter->c_str(), importer->c_str(),
                                                        s.c_str(), add ? ZINQ_TRUE : ZINQ_FALSE,
                                                        localOnly ? ZINQ_TRUE : ZINQ_FALSE, 0, e, kErrorSize);
        });
    };
    if (hasPostData(request) && postField(request, "remove") != nullptr) {
        std::vector<std::string> subjects;
        if (!postedTexts(request, "remove_subject", &subjects)) return;
        // The whole selection is checked before the first removal, so an empty entry is refused
        // with the policy unchanged.
        for (const std::string &s : subjects) {
            if (s.empty()) {
                sendUserError(request, ZINQ_CORRUPT_MSG, "");
                return;
            }
        }
        // A subject posted twice would be gone at its second removal and fail there. Sorting first
        // is necessary because unique drops neighbouring duplicates alone.
        std::sort(subjects.begin(), subjects.end());
        subjects.erase(std::unique(subjects.begin(), subjects.end()), subjects.end());
        // A subject that is no rule is refused by the operation before anything is removed.
        {
            std::lock_guard<std::recursive_mutex> lock(*mutex);
            const qzrd::border::ExportRules *rules = qzrd::border::exportRulesOf(*c);
            // Brings the subjects that have no rule for this pair to the front. With rules for a
            // and b and a post of a, b and x, x is tried first, its removal is refused, and a and
            // b are left in place. Where there are no rules at all, the order stays as it is and
            // the first subject is refused.
            std::stable_partition(subjects.begin(), subjects.end(), [&](const std::string &s) {
                return rules == nullptr || !qzrd::border::findRule(*rules, *exporter, *importer, s, nullptr);
            });
        }
        for (const std::string &s : subjects)
            if (!change(s, false, false)) return;
    } else if (hasPostData(request) && postField(request, "add") != nullptr) {
        if (!postedOnce(request, "add_subject", &subject)) return;
        if (!subject) {
            sendUserError(request, ZINQ_NOT_FOUND, "");
            return;
        }
        // The setting is carried by the checkbox being posted at all, so its value is not looked
        // at.
        if (!change(*subject, true, postField(request, "local_only") != nullptr)) return;
    }
    std::string exporters, importers, rows;
    for (const std::string &n : names) {
        Html e(kNeighborSelectLine), i(kNeighborSelectLine);
        e.set("$_SELECTED_$", n == *exporter ? "selected" : "").setText("$_NEIGHBORNAME_$", n.c_str())
            .setText("$_NEIGHBORNAME_$", n.c_str());
        i.set("$_SELECTED_$", n == *importer ? "selected" : "").setText("$_NEIGHBORNAME_$", n.c_str())
            .setText("$_NEIGHBORNAME_$", n.c_str());
        exporters += e.text();
        importers += i.text();
    }
    {
        // The rules are fetched again under the lock and not kept from the removal step, because
        // the operations above may have changed them in the meantime.
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        if (const qzrd::border::ExportRules *rules = qzrd::border::exportRulesOf(*c); rules != nullptr) {
            // Goes through the exporter's rules for whichever importer they serve, and keeps those
            // that findRule also finds for the chosen importer. That second lookup supplies the
            // setting for the pair on display as well.
            rules->forEach(*exporter, [&](const qzrd::border::ExportRule &r) {
                bool localOnly = false;
                if (!qzrd::border::findRule(*rules, *exporter, *importer, r.subject, &localOnly)) return;
                Html line(kBorderSubjectLine);
                line.setText("$_REMOVEKEY_$", r.subject.c_str())
                    .setText("$_SUBJECT_$", r.subject.c_str(), true)
                    .set("$_CHECKED_$", localOnly ? "checked" : "");
                rows += line.text();
            });
        }
    }
    if (rows.empty()) rows = kNoBorderSubjects;
    Html body(kBorderConfigTemplate);
    body.setText("$_INSTANCENAME_$", router.c_str())
        .set("$_EXPORTER_LIST_$", exporters.c_str())
        .set("$_IMPORTER_LIST_$", importers.c_str())
        .setText("$_EXPORTER_$", exporter->c_str(), true)
        .setText("$_IMPORTER_$", importer->c_str(), true)
        .set("$_SUBJECT_LIST_$", rows.c_str());
    sendPage(request, "Border Selection", body.text());
}

// ---- state ----

void neighborsStatePage(zinqEvent, zinqMsg request, void *)
{
    // Both this list and the local networks list pass the same gate with kPublic, whereas the
    // configuration pages and the page of a single connection start with securePage.
    if (!schemeSwitch(request, "neighbors_state", kPublic)) return;
    std::string rows;
    // A border router's neighbors are connected in the internal instances of their interfaces:
    // each is shown as the border instance's row that defines it.
    qzrdBorderViewRec border;
    const bool isBorder = _qzrd_BorderView(&border);
    for (const qzrdNeighborStateRec &s : _qzrd_NeighborStates()) {
        // The page is about live connections to other routers, so rows without a connection and
        // those marked local are left out. A configured neighbor that is down does appear on the
        // configuration page.
        if (!s.connected || s.local) continue;
        std::string instance = s.instance;
        int row = s.link;
        if (isBorder) {
            // When the row belongs to an internal instance, the router name and row number are
            // replaced by those of the border instance. A borderRow of 0 means the interface is
            // not a neighbor, so the row is dropped. Instances that byTable does not know are
            // shown unchanged.
            if (const qzrdBorderInterfaceRec *i = border.byTable(s.instance); i != nullptr) {
                if (i->borderRow == 0) continue;
                instance = border.instance;
                row = i->borderRow;
            }
        }
        std::string inst = text(instance.c_str(), false);
        char link[512];
        // The link carries the translated pair, for example "gw:3". connectionOf and
        // resetConnectionStatePage translate it back to the internal instance, so the three places
        // have to follow the same rule.
        snprintf(link, sizeof link, "<a href=\"/router_connection_state?%s:%d\">%s[%d]</a>", inst.c_str(), row,
                 inst.c_str(), row);
        Html line(kNeighborsStateLine);
        line.setText("$_INSTANCENAME_$", instance.c_str())
            .setText("$_NEIGHBORNAME_$", s.name.c_str(), true)
            .set("$_LINKSTATE_$", link)
            .set("$_PENDINGDATA_$", ("<a>" + bytesText(s.counters.peakBacklog, "Bytes", "N/A") + "</a>").c_str());
        rows += line.text();
    }
    if (rows.empty()) rows = "<tr><td colspan=\"4\">No connected neighbor</td></tr>\n";
    Html body(kNeighborsStateTemplate);
    body.set("$_NEIGHBORLIST_$", rows.c_str());
    sendPage(request, "Connected Neighbors", body.text());
}

// The local networks of every router instance: the other routers found on each and the
// number of subjects the network's clients listen to.
constexpr const char *kLocalStateTemplate =
    "<table>\n<tr><th>Router</th><th>Local network</th><th>Service</th><th>Network</th>"
    "<th>Other routers</th><th>Subjects</th></tr>\n$_LOCALNETWORKLIST_$</table>\n";
// The cell for the other routers holds a table of its own, which is built first and inserted as
// finished rows. When it has none, a row saying so takes their place.
constexpr const char *kLocalStateLine =
    "<tr><td>$_INSTANCENAME_$</td><td>$_LOCALNAME_$</td><td>$_SERVICE_$</td><td>$_NETWORK_$</td>"
    "<td><table>\n$_LOCALNEIGHBORSLIST_$</table></td><td>$_COUNT_$</td></tr>\n";
constexpr const char *kLocalNeighborLine =
    "<tr><td>$_HOSTNAME_$</td><td>$_IPADDR_$</td><td>$_VERSION_$</td></tr>\n";

// A found router's name, a link to the administration listener it announced when it did.
std::string localRouterName(const qzrdLocalRouterStateRec &r)
{
    const std::string name = text(r.name.c_str(), false);
    const bool http = !r.httpHost.empty() && r.httpPort != 0;
    if (!http && (r.httpsHost.empty() || r.httpsPort == 0)) return name;
    // The host text is encoded too: it came in a hello.
    const std::string host = text((http ? r.httpHost : r.httpsHost).c_str(), false);
    return std::string("<a href=") + (http ? "http" : "https") + "://" + host + ":" +
           std::to_string(ntohs(http ? r.httpPort : r.httpsPort)) + "/>" + name + "</a>";
}

// Version 6 with a minor number under 7 is summed up as "pre-6.7" without its details; others are
// written in full, so 6.7.2 gives "6.7.2" and 5.9.1 gives "5.9.1".
std::string localRouterVersion(const qzrdLocalRouterStateRec &r)
{
    if (r.vmaj == 6 && r.vmin < 7) return "pre-6.7";
    return std::to_string(r.vmaj) + "." + std::to_string(r.vmin) + "." + std::to_string(r.vupd);
}

// Joins the state of the local networks with the border view. On an ordinary router the states are
// shown as they come; on a border router the rows of the internal instances are filtered and
// relabelled first, so that the user sees the networks as they were configured.
void localNetworksStatePage(zinqEvent, zinqMsg request, void *)
{
    if (!schemeSwitch(request, "local_networks_state", kPublic)) return;
    std::string rows;
    // A border router's local networks are row 2 of their interfaces' internal instances, whose
    // row 1 is the instance's own link to the border router: shown under the border instance,
    // with the service and network it was configured with.
    qzrdBorderViewRec border;
    const bool isBorder = _qzrd_BorderView(&border);
    // Each state is taken by value because the border branch rewrites its instance, service and
    // network for display. The instance it really belongs to is saved before that.
    for (qzrdLocalNetworkStateRec l : _qzrd_LocalNetworkStates()) {
        // Its subscription list is that of the instance that holds the row.
        const std::string holder = l.instance;
        if (isBorder) {
            if (const qzrdBorderInterfaceRec *i = border.byTable(l.instance); i != nullptr) {
                // Two kinds of internal row are dropped: those of interfaces that are neighbors,
                // recognised by a border row other than 0, and those with a name different from
                // the interface's, which is how the link to the border router is left out.
                if (i->borderRow != 0 || l.name != i->name) continue;
                l.instance = border.instance;
                std::recursive_mutex *mutex = nullptr;
                if (RoutingConfig *c = config(&mutex); c != nullptr) {
                    // Service and network come from the border instance's configuration and are
                    // read under the routing mutex. A setting that is absent becomes an empty
                    // text, which the table shows as a blank; if the network is not found there,
                    // the values from the state stay.
                    std::lock_guard<std::recursive_mutex> lock(*mutex);
                    InstanceConfig *b = c->findInstance(border.instance);
                    if (const qzrd::LocalConfig *lc = b != nullptr ? b->findLocal(l.name) : nullptr) {
                        l.service = lc->service.value_or("");
                        l.network = lc->network.value_or("");
                    }
                }
            }
        }
        std::string others;
        for (const qzrdLocalRouterStateRec &r : l.routers) {
            // Begins as an empty string, so an address that cannot be converted leaves an empty
            // cell instead of undefined bytes.
            char address[INET_ADDRSTRLEN] = "";
            in_addr a{};
            a.s_addr = r.address;
            inet_ntop(AF_INET, &a, address, sizeof address);
            Html line(kLocalNeighborLine);
            line.set("$_HOSTNAME_$", localRouterName(r).c_str())
                .set("$_IPADDR_$", address)
                .set("$_VERSION_$", localRouterVersion(r).c_str());
            others += line.text();
        }
        if (others.empty()) others = "<tr><td colspan=\"3\">No information available</td></tr>\n";
        Html line(kLocalStateLine);
        // The subject count links to the instance saved in `holder`, not to the name in the first
        // column: on a border router the subscriptions are found under the internal instance, and
        // the border instance's name would not lead localSubsPage to them.
        line.setText("$_INSTANCENAME_$", l.instance.c_str())
            .setText("$_LOCALNAME_$", l.name.c_str(), true)
            .set("$_SERVICE_$", !l.service.empty() ? text(l.service.c_str()).c_str() : "&nbsp;")
            .set("$_NETWORK_$", !l.network.empty() ? text(l.network.c_str()).c_str() : "&nbsp;")
            .set("$_LOCALNEIGHBORSLIST_$", others.c_str())
            .set("$_COUNT_$", ("<a href=\"/local_subs?" + text(holder.c_str(), false) + ":" + std::to_string(l.link) +
                               "\">" + std::to_string(l.subjects) + "</a>")
                                  .c_str());
        rows += line.text();
    }
    if (rows.empty()) rows = "<tr><td colspan=\"6\">No local network</td></tr>\n";
    Html body(kLocalStateTemplate);
    body.set("$_LOCALNETWORKLIST_$", rows.c_str());
    sendPage(request, "Local Networks", body.text());
}

// One neighbor connection and its traffic.
constexpr const char *kConnectionTemplate =
    "<table>\n<tr><td>Router</td><td>$_ROUTER_$</td></tr>\n<tr><td>Neighbor</td><td>$_NEIGHBOR_$</td></tr>\n"
    "<tr><td>Link</td><td>$_IFID_$</td></tr>\n<tr><td>Local port</td><td>$_LPORT_$</td></tr>\n"
    "<tr><td>Remote port</td><td>$_RPORT_$</td></tr>\n<tr><td>Cost</td><td>$_COST_$</td></tr>\n"
    "<tr><td>SSL</td><td>$_SSLCONN_$</td></tr>\n<tr><td>Compression</td><td>$_COMPRESSION_$</td></tr>\n"
    "<tr><td>Backlog limit</td><td>$_BLLIMIT_$</td></tr>\n"
    "<tr><th></th><th>In</th><th>Out</th></tr>\n"
    "<tr><td>Messages</td><td>$_INMSG_$</td><td>$_OUTMSG_$</td></tr>\n"
    "<tr><td>Bytes</td><td>$_INBYTES_$</td><td>$_OUTBYTES_$</td></tr>\n"
    "<tr><td>Bytes per second</td><td>$_INRATE_$</td><td>$_OUTRATE_$</td></tr>\n"
    "<tr><td>Compressed bytes</td><td>$_INCOMPR_$</td><td>$_OUTCOMPR_$</td></tr>\n"
    "<tr><td>Compression ratio</td><td>$_INCOMPRRATIO_$</td><td>$_OUTCOMPRRATIO_$</td></tr>\n"
    "<tr><td>Total bytes</td><td>$_TIN_$</td><td>$_TOUT_$</td></tr>\n"
    "<tr><td>Peak backlog</td><td>$_PEAKBL_$</td><td></td></tr>\n"
    "<tr><td>Backlog</td><td>$_BACKLOG_$</td><td></td></tr>\n"
    "<tr><td>Reconnects</td><td>$_RECONNECT_$</td><td></td></tr>\n"
    "</table>\n<p>Compression statistics are not available over TLS connections, where the TLS library "
    "compresses.</p>\n"
    "<form method=\"post\" action=\"/reset_router_connection_state?$_ROUTER_$:$_IFID_$\">\n"
    "<p><input type=\"submit\" value=\"Reset\"></p>\n</form>\n";

// The neighbor row named by "router:link"; answered (false) when there is none to show.
bool connectionOf(zinqMsg request, qzrdNeighborStateRec *out, zinq_u32 *limitKb)
{
    // Turns "router:link" into one connected neighbor's state. It checks the router in the
    // configuration, translates the row if that router is the border instance, searches the
    // states, and hands the entry back under the router and link the user asked for.
    std::string args = sessionArgs(request);
    size_t colon = args.find(':');
    if (args.empty() || colon == std::string::npos) {
        sendNotFound(request);
        return false;
    }
    std::string router = args.substr(0, colon);
    char *end = nullptr;
    long link = strtol(args.c_str() + colon + 1, &end, 10);
    std::recursive_mutex *mutex = nullptr;
    RoutingConfig *c = config(&mutex);
    if (c == nullptr) {
        sendNotFound(request);
        return false;
    }
    {
        // The buffer limit belongs to the instance named in the URL, so it is read before any
        // translation; on a border router the page shows the border instance's limit and not that
        // of the internal one.
        std::lock_guard<std::recursive_mutex> lock(*mutex);
        InstanceConfig *inst = c->findInstance(router);
        if (inst == nullptr) {
            sendNotFound(request);
            return false;
        }
        *limitKb = inst->limitKb;
    }
    // On a border router the row names a neighbor whose connection its interface's internal
    // instance holds, in row 2.
    std::string instance = router;
    // The cast comes before the range check, but the value is used just in the search below, and
    // both branches in between send a number that does not fit an int, or has characters after it,
    // to an error page first.
    int row = static_cast<int>(link);
    qzrdBorderViewRec border;
    if (_qzrd_BorderView(&border) && border.instance == router) {
        // The row number is looked up in the border view if the text was a whole positive number;
        // a malformed number and an unknown row both give a null pointer and the same not-found
        // answer. For "gw:3" the search then runs over row 2 of the interface's internal instance.
        const qzrdBorderInterfaceRec *i = *end == '\0' && link > 0 && link <= INT32_MAX
                                              ? border.byBorderRow(static_cast<int>(link))
                                              : nullptr;
        if (i == nullptr) {
            sendNotFound(request);
            return false;
        }
        instance = i->table;
        row = 2;
    } else if (*end != '\0' || link < 0 || link > INT32_MAX) {
        sendServerError(request);
        return false;
    }
    for (const qzrdNeighborStateRec &s : _qzrd_NeighborStates()) {
        // The same filter as on the list page: a connection that has closed since the list was
        // loaded is not found here, and the server error page is sent.
        if (s.instance == instance && s.link == row && s.connected && !s.local) {
            *out = s;
            // Puts the router and link from the request back in place of the internal ones, so the
            // page and its Reset form go on naming the row the user knows.
            out->instance = router;
            out->link = static_cast<int>(link);
            return true;
        }
    }
    sendServerError(request);
    return false;
}

void connectionStatePage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "router_connection_state")) return;
    qzrdNeighborStateRec s;
    zinq_u32 limit = 0;
    if (!connectionOf(request, &s, &limit)) return;
    Html body(kConnectionTemplate);
    // The router and the link are each filled a second time at the end of the next chain: the
    // first pair is for the table, the second for the action of the Reset form. A buffer limit of
    // 0 is shown as "Disabled".
    body.setText("$_ROUTER_$", s.instance.c_str())
        .setText("$_NEIGHBOR_$", s.name.c_str(), true)
        .setf("$_IFID_$", "%d", s.link)
        .set("$_LPORT_$", s.localPort != 0 ? std::to_string(ntohs(s.localPort)).c_str() : "Not applicable")
        .set("$_RPORT_$", s.remotePort != 0 ? std::to_string(ntohs(s.remotePort)).c_str() : "Not applicable")
        .setf("$_COST_$", "%u", s.cost)
        .set("$_SSLCONN_$", s.secure ? "YES" : "")
        .set("$_COMPRESSION_$", s.compression ? "YES" : "")
        .set("$_BLLIMIT_$", limit != 0 ? (std::to_string(limit) + " K").c_str() : "Disabled");
    const qzrdLinkCountersRec &n = s.counters;
    body.setf("$_INMSG_$", "%" PRIu64, n.msgsIn)
        .setf("$_OUTMSG_$", "%" PRIu64, n.msgsOut)
        .setf("$_INBYTES_$", "%" PRIu64, n.bytesIn)
        .setf("$_OUTBYTES_$", "%" PRIu64, n.bytesOut)
        .setf("$_INRATE_$", "%" PRIu64, n.rateIn)
        .setf("$_OUTRATE_$", "%" PRIu64, n.rateOut);
    // Over TLS the TLS library compresses, out of sight of these counts.
    auto ratio = [](zinq_u64 compressed, zinq_u64 bytes) {
        char t[32];
        // With no bytes counted yet the divisor is 1, which avoids a division by zero and shows
        // 0.000. Otherwise 500 compressed bytes of 1000 give 0.500, so a smaller number means
        // better compression.
        snprintf(t, sizeof t, "%0.3f", static_cast<double>(compressed) / static_cast<double>(bytes == 0 ? 1 : bytes));
        return std::string(t);
    };
    // The first connection is not a reconnect, so one is taken off the number of connections: 3
    // connections show 2 reconnects. The test for more than zero keeps the subtraction from going
    // below zero.
    body.set("$_INCOMPR_$", s.secure ? "N/A" : std::to_string(n.comprIn).c_str())
        .set("$_OUTCOMPR_$", s.secure ? "N/A" : std::to_string(n.comprOut).c_str())
        .set("$_INCOMPRRATIO_$", s.secure ? "N/A" : ratio(n.comprIn, n.bytesIn).c_str())
        .set("$_OUTCOMPRRATIO_$", s.secure ? "N/A" : ratio(n.comprOut, n.bytesOut).c_str())
        .set("$_TIN_$", bytesText(n.totalIn, "", "N/A").c_str())
        .set("$_TOUT_$", bytesText(n.totalOut, "", "N/A").c_str())
        .set("$_PEAKBL_$", bytesText(n.peakBacklog, "", "N/A").c_str())
        .set("$_BACKLOG_$", bytesText(s.backlog, "", "N/A").c_str())
        .setf("$_RECONNECT_$", "%u", s.connections > 0 ? s.connections - 1 : 0)
        .setText("$_ROUTER_$", s.instance.c_str())
        .setf("$_IFID_$", "%d", s.link);
    sendPage(request, "Neighbor Connection Statistics", body.text(), 20);
}

// Clears the counters of one connection and returns to its page. It translates a border router's
// row in the same way as connectionOf but looks no state up itself; whether the row exists is
// learned from the status of _qzrd_ResetNeighborStats.
void resetConnectionStatePage(zinqEvent, zinqMsg request, void *)
{
    if (!securePage(request, "reset_router_connection_state")) return;
    std::string args = sessionArgs(request);
    size_t colon = args.find(':');
    if (args.empty() || colon == std::string::npos) {
        sendNotFound(request);
        return;
    }
    char *end = nullptr;
    long link = strtol(args.c_str() + colon + 1, &end, 10);
    std::string instance = args.substr(0, colon);
    qzrdBorderViewRec border;
    if (_qzrd_BorderView(&border) && border.instance == instance) {
        const qzrdBorderInterfaceRec *i = *end == '\0' && link > 0 && link <= INT32_MAX
                                              ? border.byBorderRow(static_cast<int>(link))
                                              : nullptr;
        if (i == nullptr) {
            sendNotFound(request);
            return;
        }
        instance = i->table;
        // Replaced after the number from the URL has been checked and looked up. The test below
        // then applies to both kinds of router, and for this one it passes, since the value is 2
        // and the text was already found to be a whole number.
        link = 2;
    }
    // The tests are evaluated from left to right, so the reset is called just for a number that
    // was read completely and fits an int.
    if (*end != '\0' || link < 0 || link > INT32_MAX ||
        _qzrd_ResetNeighborStats(instance, static_cast<int>(link)) != ZINQ_OK) {
        sendServerError(request);
        return;
    }
    // Goes back with the arguments as they were posted and not with the translated instance, which
    // connectionOf would have to be able to find under its border name.
    sendRedirect(request, ("router_connection_state?" + std::string(sessionArgs(request))).c_str(), true);
}

// One local network's subscriptions ("local_subs?<router>:<link>", linked from the local
// networks page).
void localSubsPage(zinqEvent, zinqMsg request, void *)
{
    if (!schemeSwitch(request, "local_subs", kPublic)) return;
    const std::string args = sessionArgs(request);
    if (args.empty()) {
        sendServerError(request);
        return;
    }
    // Split at the last colon here, so the instance part may contain one itself; the number after
    // it cannot. The other pages of this kind split at the first.
    const size_t colon = args.rfind(':');
    char *end = nullptr;
    const long link = colon != std::string::npos ? strtol(args.c_str() + colon + 1, &end, 10) : 0;
    std::vector<std::string> subjects;
    // The order of the tests matters: without a colon `end` is still null, and the first test
    // keeps it from being read. The second catches "r1:", where there are no digits to read. The
    // subjects are fetched last, once the link is known to lie between 1 and 65535.
    if (colon == std::string::npos || colon + 1 == args.size() || *end != '\0' || link < 1 || link > 65535 ||
        !_qzrd_LocalNetworkSubjects(args.substr(0, colon), static_cast<int>(link), &subjects)) {
        sendNotFound(request);
        return;
    }
    sendLocalSubscriptions(request, args.substr(0, colon).c_str(), static_cast<int>(link), subjects);
}

} // namespace

// The names are the URL paths that the forms, links and redirects above spell out, and each
// handler passes the same name to its own gate, so renaming a page means changing all of these.
// The array has a fixed length: an entry too many does not compile, while one too few would leave
// an empty entry at the end, so the count has to change with the list.
const qzdWebModulePage kQzdRoutingPages[kQzdRoutingPageCount] = {
    {"routers", guardedPage<routersPage>},
    {"add_router", guardedPage<addRouterPage>},
    {"remove_routers", guardedPage<removeRoutersPage>},
    {"config_mem_limit", guardedPage<memoryLimitPage>},
    {"neighbors", guardedPage<neighborsPage>},
    {"add_neighbor", guardedPage<addNeighborPage>},
    {"config_any_neighbor", guardedPage<anyNeighborPage>},
    {"remove_neighbors", guardedPage<removeNeighborsPage>},
    {"local_networks", guardedPage<localNetworksPage>},
    {"add_local_network", guardedPage<addLocalNetworkPage>},
    {"remove_local_networks", guardedPage<removeLocalNetworksPage>},
    {"subjects_exchange", guardedPage<subjectsExchangePage>},
    {"border_config", guardedPage<borderConfigPage>},
    {"add_subject", guardedPage<addSubjectPage>},
    {"remove_subjects", guardedPage<removeSubjectsPage>},
    {"neighbors_state", guardedPage<neighborsStatePage>},
    {"local_networks_state", guardedPage<localNetworksStatePage>},
    {"router_connection_state", guardedPage<connectionStatePage>},
    {"reset_router_connection_state", guardedPage<resetConnectionStatePage>},
    {"local_subs", guardedPage<localSubsPage>},
};
