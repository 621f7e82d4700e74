// The pages of what the daemon is doing: general information, services, one service, one
// group, hosts, clients, one client, the recent log, and the profiling switches. Each reads the
// daemon's records afresh under their owners' locks (qzd/core/daemon.h gives the order); every text
// that came from outside (client names, descriptions, subjects, paths) is HTML-encoded.
#include <arpa/inet.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libqz/base/clock.h"
#include "libqz/base/dpa.h"
#include "libqz/base/hash.h"
#include "libqz/base/log.h"
#include "libqz/base/parse.h"
#include "libqz/base/pool.h"
#include "libqz/base/thread.h"
#include "libqz/link/ipq.h"
#include "qzd/web/seam.h"
#include "qzd/web/internal.h"

namespace qzdweb {

namespace {

// Each "$_NAME_$" marker in these templates is filled by a call of Html::set, setText or setf,
// which replaces the first occurrence only. A marker nobody fills would go out as raw text, so
// each path through a page handler has to fill them all. $_ROUTENAMES_LINE_$ and
// $_STOREFILE_LINE_$ stand for whole table rows, not cells, because those rows exist in some
// builds only.
constexpr const char *kInformationTemplate =
    "<table class=\"info\">\n"
    "<tr><td>Component</td><td>$_COMPONENT_$</td></tr>\n"
    "<tr><td>Version</td><td>$_VERSION_$</td></tr>\n"
    "<tr><td>Host name</td><td>$_HOSTNAME_$</td></tr>\n"
    "<tr><td>User name</td><td>$_USERNAME_$</td></tr>\n"
    "<tr><td>IP address</td><td>$_IPADDR_$</td></tr>\n"
    "<tr><td>Client port</td><td>$_PORT_$</td></tr>\n"
    "<tr><td>Local socket</td><td>$_IPC_PATHNAME_$</td></tr>\n"
    "<tr><td>Services</td><td>$_NUMSERVICES_$</td></tr>\n"
    "$_ROUTENAMES_LINE_$$_STOREFILE_LINE_$"
    "<tr><td>Process id</td><td>$_PID_$</td></tr>\n"
    "<tr><td>Managed</td><td>$_ISMANAGED_$</td></tr>\n"
    "<tr><td>Control channel</td><td>$_CONTROLCHAN_$</td></tr>\n"
    "<tr><td>Inbox port</td><td>$_COMMID_$</td></tr>\n"
    "</table>\n";

// $_SERVICELIST_$ takes the finished rows made from kServiceLineTemplate, or the single "No
// information available" row when no service could be shown.
constexpr const char *kServiceTemplate =
    "<table>\n<tr><th>Service</th><th>Network</th><th>Hosts</th><th>Clients</th></tr>\n"
    "$_SERVICELIST_$</table>\n";

constexpr const char *kServiceLineTemplate =
    "<tr><td>$_PORTREF_$</td><td>$_IPADDR_$</td><td>$_HOSTCOUNT_$</td>"
    "<td>$_CLIENTCOUNT_$</td></tr>\n";

// Shared by the service page and the group page, and filled by fillStatistics only. A new row
// needs its marker filled in both the PGM branch and the general branch there.
constexpr const char *kStatisticsTemplate =
    "<table>\n<tr><th></th><th>Inbound</th><th>Outbound</th></tr>\n"
    "<tr><td>Messages per second</td><td>$_INMSGRATE_$</td><td>$_OUTMSGRATE_$</td></tr>\n"
    "<tr><td>Bytes per second</td><td>$_INBYTESRATE_$</td><td>$_OUTBYTESRATE_$</td></tr>\n"
    "<tr><td>Packets per second</td><td>$_INPKTSRATE_$</td><td>$_OUTPKTSRATE_$</td></tr>\n"
    "<tr><td>Messages</td><td>$_INMSGS_$</td><td>$_OUTMSGS_$</td></tr>\n"
    "<tr><td>Bytes</td><td>$_INBYTES_$</td><td>$_OUTBYTES_$</td></tr>\n"
    "<tr><td>Packets</td><td>$_INPKTS_$</td><td>$_OUTPKTS_$</td></tr>\n"
    "<tr><td>Packets missed</td><td>$_MISSED_$</td><td></td></tr>\n"
    "<tr><td>Multicast packets lost</td><td>$_LOSTBC_$</td><td>$_REJECTS_$</td></tr>\n"
    "<tr><td>Point-to-point packets lost</td><td>$_LOSTPTP_$</td><td>$_UNREACHABLE_$</td></tr>\n"
    "<tr><td>Retransmissions</td><td></td><td>$_RETRANS_$</td></tr>\n"
    "<tr><td>Requests suppressed</td><td>$_SUPPRESSED_$</td><td>$_SHEDS_$</td></tr>\n"
    "<tr><td>Bad packets</td><td>$_BADPKTS_$</td><td>$_BADRETREQ_$</td></tr>\n"
    "</table>\n";

// The three links carry the same port but have differently numbered markers, since a set call
// replaces only one occurrence. $_STATISTICS_$ takes the whole table that fillStatistics builds,
// and $_ALERTS_$ the text of addAlerts.
constexpr const char *kServiceDetailTemplate =
    "<table class=\"info\">\n"
    "<tr><td>Port</td><td>$_PORT_$</td></tr>\n"
    "<tr><td>Network</td><td>$_IPADDR_$</td></tr>\n"
    "<tr><td>Reliability</td><td>$_RELIABILITY_$ seconds</td></tr>\n"
    "<tr><td>Created</td><td>$_CREATION_$</td></tr>\n"
    "<tr><td><a href=\"/clients?$_SESSARGS1_$\">Clients</a></td><td>$_CLIENTCOUNT_$</td></tr>\n"
    "<tr><td><a href=\"/hosts?$_SESSARGS2_$\">Hosts</a></td><td>$_HOSTCOUNT_$</td></tr>\n"
    "<tr><td><a href=\"/subs?$_SESSARGS3_$\">Subscriptions</a></td><td>$_SUBCOUNT_$</td></tr>\n"
    "<tr><td>Communication id</td><td>$_COMMID_$</td></tr>\n"
    "</table>\n<h3>Statistics</h3>\n$_STATISTICS_$<h3>Alerts</h3>\n<p>$_ALERTS_$</p>\n";

// $_SUBS_$ is the label of the last row: a link to the subscription list when the group has
// subscriptions, plain text when it has none.
constexpr const char *kGroupDetailTemplate =
    "<table class=\"info\">\n"
    "<tr><td>Port</td><td>$_PORT_$</td></tr>\n"
    "<tr><td>Group</td><td>$_IPADDR_$</td></tr>\n"
    "<tr><td>Clients</td><td>$_CLIENTCOUNT_$</td></tr>\n"
    "<tr><td>$_SUBS_$</td><td>$_SUBCOUNT_$</td></tr>\n"
    "</table>\n<h3>Statistics</h3>\n$_STATISTICS_$";

constexpr const char *kHostTemplate =
    "<h3>Hosts of $_SERVICESPEC_$</h3>\n<table>\n<tr><th>Host</th><th>Address</th>"
    "<th>Version</th><th>Up</th></tr>\n$_HOSTLIST_$</table>\n";

constexpr const char *kHostLineTemplate =
    "<tr><td>$_HOSTNAME_$</td><td>$_IPLINK_$</td><td>$_VERSION_$</td><td>$_UPTIME_$</td></tr>\n";

constexpr const char *kClientTemplate =
    "<h3>Clients of $_SERVICESPEC_$</h3>\n<table>\n<tr><th>Description</th><th>User</th>"
    "<th>Service</th><th>Session</th></tr>\n$_CLIENTLIST_$</table>\n";

constexpr const char *kClientLineTemplate =
    "<tr><td>$_DESCRIPTION_$</td><td>$_USERID_$</td><td>$_PORT_$</td><td>$_IDREF_$</td></tr>\n";

// $_PORT_$ and $_CLIENTID_$ occur twice here, in the first rows and again in the subscriptions
// link, so clientDetailPage has to fill each of them twice.
constexpr const char *kClientDetailTemplate =
    "<table class=\"info\">\n"
    "<tr><td>Service</td><td>$_PORT_$</td></tr>\n"
    "<tr><td>Client id</td><td>$_CLIENTID_$</td></tr>\n"
    "<tr><td>Description</td><td>$_DESCRIPTION_$</td></tr>\n"
    "<tr><td>User</td><td>$_USERID_$</td></tr>\n"
    "<tr><td>Service asked for</td><td>$_OPORT_$</td></tr>\n"
    "<tr><td>Address</td><td>$_IPADDR_$</td></tr>\n"
    "<tr><td>Port</td><td>$_IPPORT_$</td></tr>\n"
    "<tr><td>Process id</td><td>$_PID_$</td></tr>\n"
    "<tr><td>Session name</td><td>$_CLIENTNAME_$</td></tr>\n"
    "<tr><td>Library version</td><td>$_VERSION_$</td></tr>\n"
    "<tr><td><a href=\"/subs?$_PORT_$:$_CLIENTID_$\">Subscriptions</a></td>"
    "<td>$_SUBCOUNT_$</td></tr>\n</table>\n";

constexpr const char *kCurrentLogTemplate =
    "<textarea readonly rows=\"30\" cols=\"110\">$_CURRENT_LOG_$</textarea>\n";

// The box names "funcs" and "mem" are the field names setProfilingPage looks up in the posted
// form; they have to change together.
constexpr const char *kProfilingTemplate =
    "<form name=\"profiling\" method=\"post\" action=\"/set_profiling\">\n"
    "<p><input type=\"checkbox\" name=\"funcs\" id=\"funcs\" $_PROFILE_FUNCS_$> "
    "<label for=\"funcs\">Profile the dispatching of every callback</label></p>\n"
    "<p><input type=\"checkbox\" name=\"mem\" id=\"mem\" $_PROFILE_MEM_$> "
    "<label for=\"mem\">Report the memory in use</label></p>\n"
    "<p><input type=\"submit\" id=\"apply\" value=\"Apply\"></p>\n</form>\n"
    "<p>Enabled profiles are written to the log every five seconds.</p>\n";

// QRDP alert texts by error kind, and whether they are written in red.
struct AlertText {
    const char *text;
    bool red;
};
// The position in this table is the alert kind, and for engines other than PGM fillStatistics uses
// the same numbers as indexes into the counters (7 is "Inbound data packets missed." in both).
// Putting an entry in the middle would shift the texts away from their kinds and from the
// counters, so new kinds go at the end.
constexpr AlertText kAlerts[] = {
    {"Corrupt message detected.", true},
    {"Rejected retransmission requests from remote daemon.", false},
    {"Inbound data loss, sequence falls outside window.", true},
    {"Inbound data loss has occurred.", true},
    {"Outbound point to point data loss has occurred.", false},
    {"Inbound point to point data loss has occurred.", true},
    {"Outbound retransmission sent.", false},
    {"Inbound data packets missed.", false},
    {"Detected a remote daemon restart.", false},
    {"Ignored retransmission request due to excessive loss.", false},
    {"Suppressed retransmission request due to excessive loss.", false},
    {"Multicast destination address missing from QRDP packet.", false},
    {"Multicast destination unexpectedly present in QRDP packet.", false},
    {"Multicast destination address missing from retransmission request packet.", false},
    {"Multicast destination unexpectedly present in retransmission request packet.", false},
};

// The PGM engine's five alert types.
constexpr AlertText kPgmAlerts[] = {
    {"Inbound data loss has occurred.", true},
    {"Inbound data packets missed.", false},
    {"Outbound retransmission sent.", false},
    {"Outbound point to point data loss has occurred.", true},
    {"Inbound point to point data loss has occurred.", true},
};

// The engine's name decides how alert kinds are numbered. addAlerts and fillStatistics both ask
// here, so the texts and the error counters follow the same numbering.
bool pgmEngine() { return strcmp(gQzdEngine.name, "PGM") == 0; }

// Alerts younger than this are bold; at most this many are shown.
constexpr zinq_i64 kFreshAlertSeconds = 300;
constexpr int kAlertsShown = 50;

// Takes the address in network byte order, as in_addr holds it, and returns `out`, so the result
// lives only as long as the caller's buffer. A buffer too small for the text yields "?" instead of
// an unset string.
const char *dotted(zinq_ipaddr32 networkOrder, char *out, size_t size)
{
    in_addr a{};
    a.s_addr = networkOrder;
    if (inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(size)) == nullptr) snprintf(out, size, "?");
    return out;
}

// The statistics of one service or group into its template.
void fillStatistics(Html &page, const zinq_u64 *counters, const zinq_f64 *rates)
{
    // The table is filled completely in its own buffer and pasted into the page at the end, so its
    // markers cannot be mixed up with the page's own.
    Html stats(kStatisticsTemplate);
    // Rates are printed with one decimal, so 12.34 shows as "12.3"; counts are printed as whole
    // 64-bit numbers.
    auto rate = [&](const char *marker, int index) { stats.setf(marker, "%.01f", rates[index]); };
    auto count = [&](const char *marker, zinq_u64 value) { stats.setf(marker, "%" PRIu64, value); };
    rate("$_INMSGRATE_$", QZD_RATE_MESSAGES_RECEIVED);
    rate("$_OUTMSGRATE_$", QZD_RATE_MESSAGES_SENT);
    rate("$_INBYTESRATE_$", QZD_RATE_BYTES_RECEIVED);
    rate("$_OUTBYTESRATE_$", QZD_RATE_BYTES_SENT);
    rate("$_INPKTSRATE_$", QZD_RATE_PACKETS_RECEIVED);
    rate("$_OUTPKTSRATE_$", QZD_RATE_PACKETS_SENT);
    count("$_INMSGS_$", counters[QZD_STAT_MESSAGES_RECEIVED]);
    count("$_OUTMSGS_$", counters[QZD_STAT_MESSAGES_SENT]);
    count("$_INBYTES_$", counters[QZD_STAT_BYTES_RECEIVED]);
    count("$_OUTBYTES_$", counters[QZD_STAT_BYTES_SENT]);
    count("$_INPKTS_$", counters[QZD_STAT_PACKETS_RECEIVED]);
    count("$_OUTPKTS_$", counters[QZD_STAT_PACKETS_SENT]);
    // The first counters mean different things under the two numberings: index 2 is a
    // retransmission sent for PGM, but loss outside the sequence window for the other engines. The
    // branch therefore returns before the general mapping below can read them.
    if (pgmEngine()) {
        // The PGM engine's kinds are its five alert types; it keeps no other error counts.
        count("$_LOSTBC_$", counters[0]);
        count("$_MISSED_$", counters[1]);
        count("$_RETRANS_$", counters[2]);
        count("$_UNREACHABLE_$", counters[3]);
        count("$_LOSTPTP_$", counters[4]);
        // These five have no PGM counter, yet their markers must still be replaced or they would
        // appear as raw text in the table.
        for (const char *none : {"$_REJECTS_$", "$_SHEDS_$", "$_SUPPRESSED_$", "$_BADPKTS_$", "$_BADRETREQ_$"})
            stats.set(none, "0");
        page.set("$_STATISTICS_$", stats.text());
        return;
    }
    // The error kinds are the alert types above.
    count("$_MISSED_$", counters[7]);
    // Two kinds make up this figure: packets falling outside the sequence window (2) and plain
    // inbound loss (3). With 4 of the first and 3 of the second the cell shows 7.
    count("$_LOSTBC_$", counters[2] + counters[3]);
    count("$_REJECTS_$", counters[1]);
    count("$_LOSTPTP_$", counters[5]);
    count("$_UNREACHABLE_$", counters[4]);
    count("$_RETRANS_$", counters[6]);
    count("$_SUPPRESSED_$", counters[10]);
    count("$_SHEDS_$", counters[9]);
    count("$_BADPKTS_$", counters[0]);
    // Retransmission requests with a missing multicast address (13) and with an unexpected one
    // (14) are added into one figure. Kinds 8, 11 and 12 have alert texts but no cell in this
    // table.
    count("$_BADRETREQ_$", counters[13] + counters[14]);
    page.set("$_STATISTICS_$", stats.text());
}

// The alerts of a service, newest first. Service entered.
void addAlerts(Html &out, qzdServiceRec *service)
{
    // The alerts sit in a ring that may not exist yet, so a null ring and an empty one both read
    // "none".
    _zinqDpq alerts = service->stats.alerts;
    if (alerts == nullptr || alerts->nU == 0) {
        out.add("<center>none</center>");
        return;
    }
    const zinq_i64 now = nowSeconds();
    int shown = 0;
    // Entries are stored oldest first from `head`, so counting the index down gives the newest
    // first. The mask wraps the position round the ring: with head 6, mask 7 and three alerts the
    // slots visited are 0, 7 and 6. The loop ends at the oldest alert or after kAlertsShown of
    // them, whichever comes first.
    for (zinq_u32 i = alerts->nU; i-- > 0 && shown < kAlertsShown; ++shown) {
        auto *alert = static_cast<qzdServiceAlertRec *>(alerts->a[(alerts->head + i) & alerts->wMask]);
        // The limit is exclusive: an alert 299 seconds old is bold, one of 300 seconds is not.
        const bool fresh = now - alert->time < kFreshAlertSeconds;
        const AlertText *table = pgmEngine() ? kPgmAlerts : kAlerts;
        const size_t types = pgmEngine() ? sizeof kPgmAlerts / sizeof kPgmAlerts[0]
                                         : sizeof kAlerts / sizeof kAlerts[0];
        // The kind is checked against the size of the table in use, 5 entries for PGM and 15
        // otherwise, so an unknown kind gets a fixed text instead of reading past the end.
        const AlertText text = alert->kind < types ? table[alert->kind]
                                                   : AlertText{"Invalid alert type.", false};
        _zinqLocalTimeValueRec t{};
        time_t when = static_cast<time_t>(alert->time);
        _zinq_GetLocalTime(&when, &t);
        out.add("<font color=#000000>");
        if (fresh) out.add("<b>");
        out.addf("%02d:%02d:%02d : ", t.hour, t.minute, t.second);
        if (text.red) out.add("<font color=#A00000>");
        out.add(text.text);
        if (text.red) out.add("</font>");
        if (alert->hosts != nullptr && alert->hosts->nU > 0) {
            out.add(" (");
            for (zinq_u32 h = 0; h < alert->hosts->nU; ++h) {
                char address[32];
                auto host = static_cast<zinq_ipaddr32>(reinterpret_cast<uintptr_t>(alert->hosts->a[h]));
                out.addf("%s%s", h > 0 ? ", " : "", dotted(host, address, sizeof address));
            }
            out.add(")");
        }
        if (fresh) out.add("</b>");
        out.add("</font><br>\n");
    }
}

} // namespace

// ---- shared with the subscription pages ----

zinq_u32 visibleClientCount(qzdServiceRec *service)
{
    // The total cannot be taken from the table's size, because hidden clients are in the table
    // too. Each client's mutex is held just long enough to read its `hidden` flag, one client at a
    // time.
    zinq_u32 count = 0;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(service->clients, &it);
    zinq_u32 id = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&it, &id, &value)) {
        auto *client = static_cast<qzdClientRec *>(value);
        zinq::MutexLock lock(client->mutex);
        if (!client->hidden) count++;
    }
    return count;
}

bool visibleClientOf(qzdServiceRec *service, zinq_u32 clientId)
{
    void *value = nullptr;
    // An id that is not in the service's table counts as not visible, so a caller may pass an id
    // whose client has already gone.
    if (_zinqU32Hash_Get(service->clients, clientId, &value) != ZINQ_OK || value == nullptr)
        return false;
    auto *client = static_cast<qzdClientRec *>(value);
    zinq::MutexLock lock(client->mutex);
    return !client->hidden;
}

bool entryHasVisibleHolder(qzdServiceRec *service, qzdSubscriptionEntryRec *entry)
{
    __zinqI32MapIterator it;
    // The entry maps client ids to a number of times. Only the ids matter here; they are signed in
    // this map and are cast back to the unsigned form the client table uses. The walk stops at the
    // first visible holder.
    _zinqI32Map_IteratorInit(entry->clients, &it);
    zinq_i32 id = 0, times = 0;
    while (_zinqI32Map_Next(&it, &id, &times))
        if (visibleClientOf(service, static_cast<zinq_u32>(id))) return true;
    return false;
}

// Counts subscription entries, not holders: an entry held by three visible clients adds one, and
// one held by hidden clients alone adds nothing. The point-to-point and the receive network are
// walked in turn.
zinq_u32 subscriptionCount(qzdServiceRec *service)
{
    zinq_u32 count = 0;
    for (qzdNetworkRec *network : {service->pointToPointNetwork, service->receiveNetwork}) {
        // A network that is absent or cannot be entered adds nothing. The entry list is walked
        // only between this enter and the exit below, and a `continue` taken here must not reach
        // that exit.
        if (network == nullptr || !_qzdNetwork_CallbackEnter(network)) continue;
        for (qzdSubscriptionEntryRec *e = network->entries; e != nullptr; e = e->next)
            if (entryHasVisibleHolder(service, e)) count++;
        _qzdNetwork_CallbackExit(network);
    }
    return count;
}

bool readPort(const char *&text, zinq_u32 *port)
{
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look bad.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (end == text || errno != 0 || value <= 0 || value > 65535) return false;
    *port = static_cast<zinq_u32>(value);
    text = end;
    return true;
}

// ---- the pages ----

void mainPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "index.html", kPublic)) return;
    Html b(kInformationTemplate);
    char address[32];
    {
        // The daemon mutex covers everything read from gQzd, the listeners and the service table.
        // Its scope ends before sendPage, so the reply is not sent with the daemon locked.
        zinq::MutexLock lock(gQzd.mutex);
        b.set("$_COMPONENT_$", gBuild->component)
            .set("$_VERSION_$", versionText())
            .setText("$_HOSTNAME_$", gQzd.hostName, true)
            .setText("$_USERNAME_$", gQzd.userName, true)
            .set("$_IPADDR_$", dotted(gQzd.hostAddress, address, sizeof address));
        // The listener's port is kept in network byte order, and 0 means there is no TCP listener.
        if (gQzdListeners.tcp.port != 0)
            b.setf("$_PORT_$", "%u", ntohs(gQzdListeners.tcp.port));
        else
            b.set("$_PORT_$", "N/A");
        if (gQzdListeners.local.listenSocket != nullptr)
            b.setText("$_IPC_PATHNAME_$", gQzdListeners.local.localPath, true);
        else
            b.set("$_IPC_PATHNAME_$", "N/A");
        // Found by walking the table, so it counts every entry. servicesPage skips services that
        // are not active and can therefore list fewer.
        zinq_u32 services = 0;
        if (gQzdNetworks.services != nullptr) {
            __zinqU32HashIterator it;
            _zinqU32Hash_IteratorInit(gQzdNetworks.services, &it);
            zinq_u32 key = 0;
            void *value = nullptr;
            while (_zinqU32Hash_Next(&it, &key, &value)) services++;
        }
        b.setf("$_NUMSERVICES_$", "%u", services);
        b.set("$_ROUTENAMES_LINE_$", gBuild->routing
                                         ? "<tr><td>Routing names</td><td>0</td></tr>\n"
                                         : nullptr);
        if (gBuild->logins) {
            // The row is a template of its own so that the path alone is HTML-encoded, while the
            // row's tags go into the page as they are.
            Html line("<tr><td>Store file</td><td>$_STOREFILE_$</td></tr>\n");
            const char *path = gQzd.storeName != nullptr ? gQzd.storeName : "";
            char shortened[80];
            // A long path keeps its end, the part that tells files apart. A path of 100 characters
            // becomes "..." and its last 60, 63 characters in all, which fits the buffer; one of
            // 64 characters is shown whole.
            if (strlen(path) >= 65) {
                snprintf(shortened, sizeof shortened, "...%s", path + strlen(path) - 60);
                path = shortened;
            }
            line.setText("$_STOREFILE_$", path, true);
            b.set("$_STOREFILE_LINE_$", line.text());
        } else {
            b.set("$_STOREFILE_LINE_$", nullptr);
        }
        b.setf("$_PID_$", "%d", gQzd.processId);
    }
    // The daemon manager's record comes with the manager's own module.
    b.set("$_ISMANAGED_$", "<!-- managed -->no<!-- /managed -->")
        .set("$_CONTROLCHAN_$", "disabled")
        .set("$_COMMID_$", "N/A");
    sendPage(request, "General Information", b.text());
}

void servicesPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "services", kPublic)) return;
    // The page is built in two passes. The first collects the active services under the daemon
    // mutex and retains each one; the second enters them one by one after the mutex has been
    // released. So no service is entered while the daemon is locked, and none can vanish between
    // the passes.
    _zinqDpa services = _zinqDpa_Create(8);
    if (services == nullptr) {
        _zinq_derror("out of memory generating services page.");
        sendNotFound(request);
        return;
    }
    {
        zinq::MutexLock lock(gQzd.mutex);
        if (gQzdNetworks.services != nullptr) {
            __zinqU32HashIterator it;
            _zinqU32Hash_IteratorInit(gQzdNetworks.services, &it);
            zinq_u32 key = 0;
            void *value = nullptr;
            while (_zinqU32Hash_Next(&it, &key, &value)) {
                auto *service = static_cast<qzdServiceRec *>(value);
                if (!service->active.load()) continue;
                // The service is retained only after it was added, so the array holds exactly the
                // references the second pass releases. When memory runs out, the page goes on with
                // the services gathered so far.
                if (!_zinqDpa_Add(services, service)) {
                    _zinq_derror("out of memory generating services page (2).");
                    break;
                }
                _qzdService_Retain(service);
            }
        }
    }
    Html list;
    int rows = 0;
    for (zinq_u32 i = services->nU; i-- > 0;) {
        auto *service = static_cast<qzdServiceRec *>(services->a[i]);
        // A service that cannot be entered any more gets no row. It still has to be released
        // below, because its reference was taken in the first pass.
        if (_qzdService_CallbackEnter(&service, 0, 0)) {
            const unsigned port = ntohs(service->port);
            Html line(kServiceLineTemplate);
            line.setf("$_HOSTCOUNT_$", "%u", _qzdService_HostCount(service)).setf("$_CLIENTCOUNT_$", "%u", visibleClientCount(service));
            line.setf("$_PORTREF_$", "<a href=/service_detail?%u>%u</a>", port, port);
            // The text is allocated by the call and freed here. Without both networks, or without
            // memory, the row is still written with an empty network cell.
            char *spec = service->sendNetwork != nullptr && service->receiveNetwork != nullptr
                             ? _qzdNetwork_BuildNetworkSpec(service->sendNetwork, service->receiveNetwork)
                             : nullptr;
            if (spec == nullptr) _zinq_derror("out of memory generating services page (3).");
            line.setText("$_IPADDR_$", spec != nullptr ? spec : "");
            free(spec);
            list.add(line.text());
            rows++;
            _qzdService_CallbackExit(service);
        }
        // The reference is released through the array's own pointer, because
        // _qzdService_CallbackEnter is given the address of the local one and may write to it.
        _qzdService_Release(static_cast<qzdServiceRec *>(services->a[i]));
    }
    _zinqDpa_Destroy(services);
    if (rows == 0) addNoInformationRow(list, 5);
    Html b(kServiceTemplate);
    b.set("$_SERVICELIST_$", list.text());
    sendPage(request, "Services", b.text());
}

void serviceDetailPage(zinqEvent event, zinqMsg request, void *closure) noexcept
{
    if (!schemeSwitch(request, "service_detail", kPublic)) return;
    const char *args = sessionArgs(request);
    zinq_u32 port = 0;
    qzdServiceRec *service = nullptr;
    // The order matters: readPort has to succeed before the port is narrowed to 16 bits and looked
    // up. With a null service the enter call finds the record by port and fills the pointer in. A
    // missing, malformed or unknown port shows the list of services instead of an error.
    if (!readPort(args, &port) ||
        !_qzdService_CallbackEnter(&service, htons(static_cast<zinq_u16>(port)), 0)) {
        servicesPage(event, request, closure);
        return;
    }
    Html b(kServiceDetailTemplate);
    b.setf("$_SESSARGS1_$", "%u", port).setf("$_SESSARGS2_$", "%u", port).setf("$_SESSARGS3_$", "%u", port);
    b.setf("$_PORT_$", "%u", port);
    char *spec = service->sendNetwork != nullptr && service->receiveNetwork != nullptr
                     ? _qzdNetwork_BuildNetworkSpec(service->sendNetwork, service->receiveNetwork)
                     : nullptr;
    char address[32];
    // Without a network description the address of the service's interface is shown. `address` is
    // declared outside the call because dotted returns a pointer into it.
    b.setText("$_IPADDR_$", spec != nullptr ? spec : dotted(service->interface, address, sizeof address));
    free(spec);
    b.setf("$_RELIABILITY_$", "%d", static_cast<int>(service->reliability.load()));
    _zinqLocalTimeValueRec t{};
    time_t created = static_cast<time_t>(service->created);
    _zinq_GetLocalTime(&created, &t);
    b.setf("$_CREATION_$", "%04d-%02d-%02d  (%02d:%02d:%02d)", t.year, t.month, t.day, t.hour,
           t.minute, t.second);
    b.setf("$_CLIENTCOUNT_$", "%u", visibleClientCount(service));
    b.setf("$_HOSTCOUNT_$", "%u", _qzdService_HostCount(service));
    b.setf("$_SUBCOUNT_$", "%u", subscriptionCount(service));
    b.setText("$_COMMID_$", service->name != nullptr ? service->name->text : "");
    // The statistics and alerts are read while the service is still entered, as addAlerts
    // requires; everything taken from the record has to stay above the exit below.
    fillStatistics(b, service->stats.counters, service->stats.rates);
    Html alerts;
    addAlerts(alerts, service);
    b.set("$_ALERTS_$", alerts.text());
    _qzdService_CallbackExit(service);
    char title[64];
    snprintf(title, sizeof title, "Service Information [%u]", port);
    // The browser reloads this page every 10 seconds, so the rates and alerts keep up with the
    // service.
    sendPage(request, title, b.text(), 10);
}

void groupDetailPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "group_detail", kPublic)) return;
    const char *args = sessionArgs(request);
    zinq_u32 port = 0;
    in_addr group{};
    if (!readPort(args, &port) || *args != ':' || inet_pton(AF_INET, args + 1, &group) != 1) {
        sendNotFound(request);
        return;
    }
    const zinq_ipport16 wirePort = htons(static_cast<zinq_u16>(port));
    zinq_u32 clients = 0, subscriptions = 0;
    qzdNetworkRec *network = nullptr;
    {
        zinq::MutexLock lock(gQzd.mutex);
        // A mapped service keys its networks by group; any other has one receive network for
        // all its groups.
        if (!_qzdNetwork_Find(&network, wirePort, group.s_addr, QZD_NETWORK_RECEIVE) &&
            _qzdNetwork_Find(&network, wirePort, 0, QZD_NETWORK_RECEIVE)) {
            // The shared receive network serves several groups, so finding it does not prove that
            // this group is in use. When the group is not in its list, the reference is given back
            // and the pointer cleared, and the page goes out with zero clients and subscriptions.
            bool member = false;
            for (zinq_u32 i = 0; i < network->groupCount; ++i)
                member = member || network->groups[i] == group.s_addr;
            if (!member) {
                _qzdNetwork_Release(network);
                network = nullptr;
            }
        }
    }
    if (network != nullptr) {
        // The network was found under the daemon mutex but is entered only after that has been
        // released; the reference keeps it alive in between. It is released whether or not the
        // enter succeeds.
        if (_qzdNetwork_CallbackEnter(network)) {
            __zinqI32MapIterator it;
            _zinqI32Map_IteratorInit(network->clientSubscriptions, &it);
            zinq_i32 id = 0, count = 0;
            // The map gives each client's number of subscriptions. With {5: 2, 9: 3} the page
            // shows 2 clients and 5 subscriptions.
            while (_zinqI32Map_Next(&it, &id, &count)) {
                clients++;
                subscriptions += static_cast<zinq_u32>(count);
            }
            _qzdNetwork_CallbackExit(network);
        }
        _qzdNetwork_Release(network);
    }
    char groupText[32];
    dotted(group.s_addr, groupText, sizeof groupText);
    Html b(kGroupDetailTemplate);
    if (subscriptions > 0)
        b.setf("$_SUBS_$", "<a href=/subs?%u:0:%s>subscriptions:</a>", port, groupText);
    else
        b.set("$_SUBS_$", "subscriptions:");
    b.setf("$_PORT_$", "%u", port).set("$_IPADDR_$", groupText);
    b.setf("$_CLIENTCOUNT_$", "%u", clients).setf("$_SUBCOUNT_$", "%u", subscriptions);
    // Per-group counters are kept with the daemon manager only.
    zinq_u64 counters[QZD_STAT_COUNT] = {};
    zinq_f64 rates[QZD_RATE_COUNT] = {};
    qzdServiceRec *service = nullptr;
    if (_qzdService_CallbackEnter(&service, wirePort, 0)) {
        // The counters are copied in one piece under the statistics mutex and formatted after it
        // is released. If the service cannot be entered or has no record for this group, the zeros
        // set above are shown.
        _zinqMutex_Lock(service->stats.mutex);
        if (qzdNetworkStatsRec *n = _qzdServiceStats_Network(&service->stats, group.s_addr))
            memcpy(counters, n->counters, sizeof counters);
        _zinqMutex_Unlock(service->stats.mutex);
        _qzdService_CallbackExit(service);
    }
    fillStatistics(b, counters, rates);
    char title[80];
    snprintf(title, sizeof title, "Group Information [%u MC %s]", port, groupText);
    sendPage(request, title, b.text(), 10);
}

// One row of the hosts page: the host's name and address, each a link to the host's own
// service page when it announced where its pages answer. Service lock held.
void addHostLine(Html &list, const qzdHostRec *host, const char *serviceArgument, zinq_i64 now)
{
    // HTTP wins when a host announced both listeners; HTTPS is used only when there is no HTTP
    // port. With neither, `link` stays empty and the cells hold plain text.
    const bool http = host->httpPort != 0, https = !http && host->httpsPort != 0;
    char link[160] = "";
    if (http || https) {
        char linkAddress[32];
        // The record keeps addresses and ports in network byte order, while this conversion
        // expects host order, hence the ntohl here and the ntohs for the port.
        _zinqConvert_IPADDR32ToDotStrBuf(ntohl(http ? host->httpAddress : host->httpsAddress),
                                         linkAddress, sizeof linkAddress);
        snprintf(link, sizeof link, "<a href=%s://%s:%u/service_detail?%s>", http ? "http" : "https",
                 linkAddress, ntohs(http ? host->httpPort : host->httpsPort), serviceArgument);
    }
    char address[32];
    _zinqConvert_IPADDR32ToDotStrBuf(ntohl(host->address), address, sizeof address);
    const char *name = host->hostName[0] != '\0' ? host->hostName : "[unresolved]";
    Html nameCell, addressCell;
    // The link tags are added as they stand and only the name is encoded. The closing tag depends
    // on the same `link`, so it never appears without an opening one.
    nameCell.add(link).addText(name, false).add(link[0] != '\0' ? "</a>" : "");
    addressCell.add(link).add(address).add(link[0] != '\0' ? "</a>" : "");
    // A host with no start time, or one that lies ahead of this clock, shows 00:00:00 instead of a
    // negative time. Hours are not folded into days: 90061 seconds reads "25:01:01".
    zinq_i64 up = host->upSince != 0 && now > host->upSince ? now - host->upSince : 0;
    Html line(kHostLineTemplate);
    line.set("$_HOSTNAME_$", nameCell.text())
        .set("$_IPLINK_$", addressCell.text())
        .setText("$_VERSION_$", host->version)
        .setf("$_UPTIME_$", "%02lld:%02lld:%02lld", static_cast<long long>(up / 3600),
              static_cast<long long>(up / 60 % 60), static_cast<long long>(up % 60));
    list.add(line.text());
}

void hostsPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "hosts", kPublic)) return;
    const char *args = sessionArgs(request);
    zinq_u32 port = 0;
    qzdServiceRec *service = nullptr;
    if (!readPort(args, &port) ||
        !_qzdService_CallbackEnter(&service, htons(static_cast<zinq_u16>(port)), 0)) {
        sendNotFound(request);
        return;
    }
    // "port:address": the group the service page was shown for; only a dotted address is taken.
    char group[32] = "";
    in_addr groupAddress{};
    // An address that does not parse is ignored and the page is shown for the whole service. The
    // length check keeps overlong text out, and the parsed address is written out again, so
    // `group` never holds the request's own characters.
    if (args[0] == ':' && strlen(args + 1) < sizeof group &&
        inet_pton(AF_INET, args + 1, &groupAddress) == 1)
        _zinqConvert_IPADDR32ToDotStrBuf(ntohl(groupAddress.s_addr), group, sizeof group);
    char spec[64], serviceArgument[48];
    // The group changes the heading and the argument of the hosts' links, not the rows: all hosts
    // of the service are listed either way.
    if (group[0] != '\0') {
        snprintf(spec, sizeof spec, "[service %u MC %s]", port, group);
        snprintf(serviceArgument, sizeof serviceArgument, "%u:%s", port, group);
    } else {
        snprintf(spec, sizeof spec, "[service %u]", port);
        snprintf(serviceArgument, sizeof serviceArgument, "%u", port);
    }
    Html list;
    // Read once, so that all rows are measured against the same moment.
    const zinq_i64 now = nowSeconds();
    if (service->hosts != nullptr) {
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(service->hosts, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (_zinqU64Hash_Next(&it, &key, &value))
            addHostLine(list, static_cast<const qzdHostRec *>(value), serviceArgument, now);
    }
    _qzdService_CallbackExit(service);
    if (list.text()[0] == '\0') addNoInformationRow(list, 4);
    Html b(kHostTemplate);
    // `spec` may go in without encoding because it is made of a number and a rewritten address
    // only.
    b.set("$_SERVICESPEC_$", spec).set("$_HOSTLIST_$", list.text());
    char title[80];
    snprintf(title, sizeof title, "Host List %s", spec);
    sendPage(request, title, b.text());
}

void clientsPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "clients", kPublic)) return;
    const char *args = sessionArgs(request);
    zinq_u32 port = 0;
    char spec[64] = "[All Services]";
    if (args[0] != '\0') {
        // The service is entered and left at once, just to learn whether it exists: an unknown
        // port gets the not-found page, not an empty list. Without arguments `port` stays 0, which
        // the filter below takes as all services.
        qzdServiceRec *service = nullptr;
        if (!readPort(args, &port) ||
            !_qzdService_CallbackEnter(&service, htons(static_cast<zinq_u16>(port)), 0)) {
            sendNotFound(request);
            return;
        }
        _qzdService_CallbackExit(service);
        snprintf(spec, sizeof spec, "[service %u]", port);
    }
    Html list;
    int rows = 0;
    {
        // The table mutex is held until the last row is written. That keeps the unretained
        // pointers in `clients` valid, and each client's own mutex is taken inside it, never the
        // other way round.
        zinq::MutexLock tableLock(gQzdClients.mutex);
        // In the order of the client ids: the order the clients came.
        _zinqDpa clients = _zinqDpa_Create(16);
        if (clients != nullptr && gQzdClients.ids != nullptr) {
            __zinqU32HashIterator it;
            _zinqU32Hash_IteratorInit(gQzdClients.ids, &it);
            zinq_u32 id = 0;
            void *value = nullptr;
            while (_zinqU32Hash_Next(&it, &id, &value))
                if (value != nullptr && !_zinqDpa_Add(clients, value)) break;
            // The ids are compared, not subtracted, because the difference of two unsigned 32-bit
            // ids, such as 4000000000 and 1, does not fit the int that qsort expects.
            qsort(clients->a, clients->nU, sizeof(void *), [](const void *a, const void *b) {
                zinq_u32 x = (*static_cast<qzdClientRec *const *>(a))->clientId;
                zinq_u32 y = (*static_cast<qzdClientRec *const *>(b))->clientId;
                return x < y ? -1 : x > y ? 1 : 0;
            });
        }
        for (zinq_u32 i = 0; clients != nullptr && i < clients->nU; ++i) {
            auto *client = static_cast<qzdClientRec *>(clients->a[i]);
            zinq::MutexLock lock(client->mutex);
            // Records without a session name or a service are passed over along with the invalid
            // and hidden ones, so the code below can use both the name and the port.
            if (!client->valid || client->hidden || client->sessionName == nullptr ||
                client->service == nullptr)
                continue;
            if (port != 0 && ntohs(client->servicePort) != port) continue;
            Html line(kClientLineTemplate);
            // addText writes "<i>none</i>" for a client without a description. The result is
            // already HTML, so it goes into the row with set; setText would encode it a second
            // time.
            Html description;
            description.addText(client->description);
            line.set("$_DESCRIPTION_$", description.text());
            line.setText("$_USERID_$", client->userName, true);
            line.setf("$_PORT_$", "%u", ntohs(client->servicePort));
            Html idref;
            // The link's argument is "port:id", the form clientDetailPage parses.
            idref.addf("<a href=/client_detail?%u:%u>", ntohs(client->servicePort), client->clientId);
            idref.addText(client->sessionName).add("</a>");
            line.set("$_IDREF_$", idref.text());
            list.add(line.text());
            rows++;
        }
        if (clients != nullptr) _zinqDpa_Destroy(clients);
    }
    if (rows == 0) addNoInformationRow(list, 4);
    Html b(kClientTemplate);
    b.set("$_SERVICESPEC_$", spec).set("$_CLIENTLIST_$", list.text());
    char title[80];
    snprintf(title, sizeof title, "Clients %s", spec);
    sendPage(request, title, b.text());
}

void clientDetailPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "client_detail", kPublic)) return;
    const char *args = sessionArgs(request);
    zinq_u32 port = 0;
    char *end = nullptr;
    if (!readPort(args, &port) || *args != ':') {
        sendNotFound(request);
        return;
    }
    unsigned long id = strtoul(args + 1, &end, 10);
    // Zero is not accepted as an id. The upper bound protects the cast to 32 bits below: where
    // long has 64 bits, 4294967297 would otherwise be cut down to client 1.
    if (end == args + 1 || id == 0 || id > 0xFFFFFFFFul) {
        sendNotFound(request);
        return;
    }
    qzdClientRec *client = nullptr;
    {
        zinq::MutexLock tableLock(gQzdClients.mutex);
        void *value = nullptr;
        if (gQzdClients.ids != nullptr &&
            _zinqU32Hash_Get(gQzdClients.ids, static_cast<zinq_u32>(id), &value) == ZINQ_OK &&
            value != nullptr) {
            client = static_cast<qzdClientRec *>(value);
            // The reference is taken while the table mutex still guards the record. After that the
            // table can be unlocked, and the client stays alive until the release below even if it
            // disconnects.
            _qzdClient_Retain(client);
        }
    }
    if (client == nullptr) {
        sendNotFound(request);
        return;
    }
    Html b(kClientDetailTemplate);
    bool found = false;
    {
        zinq::MutexLock lock(client->mutex);
        // Checked under the client's own mutex, because the client may have closed since it was
        // looked up. A hidden client is answered as not found, just like an id that does not
        // exist.
        if (client->valid && client->sessionName != nullptr && !client->hidden) {
            found = true;
            b.setf("$_PORT_$", "%u", port).setf("$_CLIENTID_$", "%lu", id);
            b.setText("$_DESCRIPTION_$", client->description, true)
                .setText("$_USERID_$", client->userName, true)
                .setf("$_OPORT_$", "%u", ntohs(client->requestedPort));
            _zinqTcpSocket socket = client->link != nullptr ? _zinqIPQ_GetSocket(client->link) : nullptr;
            if (socket == nullptr) {
                b.set("$_IPADDR_$", "unknown").set("$_IPPORT_$", "unknown");
            } else if (socket->isLocal) {
                b.set("$_IPADDR_$", "127.0.0.1").set("$_IPPORT_$", "IPC");
            } else {
                char address[32];
                b.set("$_IPADDR_$", dotted(socket->connectAddress, address, sizeof address))
                    .setf("$_IPPORT_$", "%u", ntohs(socket->connectPort));
            }
            if (client->pid != 0)
                b.setf("$_PID_$", "%d", client->pid);
            else
                b.set("$_PID_$", "unknown");
            b.setText("$_CLIENTNAME_$", client->sessionName, true);
            b.setf("$_VERSION_$", "%d.%d.%d", client->versionMajor, client->versionMinor,
                   client->versionUpdate);
            // The second filling of these two markers. The first went to the table rows, this one
            // to the subscriptions link further down in the template.
            b.setf("$_PORT_$", "%u", port).setf("$_CLIENTID_$", "%lu", id);
            b.setf("$_SUBCOUNT_$", "%u", client->subscriptionCount);
        }
    }
    // Comes after the lock's scope has closed: this may be the last reference, and the mutex is
    // part of the record.
    _qzdClient_Release(client);
    if (!found) {
        sendNotFound(request);
        return;
    }
    Html detail("<h3>$_TOPIC_$</h3>\n$_DETAIL_$");
    detail.set("$_TOPIC_$", "Client Information").set("$_DETAIL_$", b.text());
    sendPage(request, "Client Information", detail.text());
}

void currentLogPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!schemeSwitch(request, "current_log", kPublic)) return;
    char *log = static_cast<char *>(malloc(4097));
    // Both failures share one exit; free does nothing on a null pointer, so the failed allocation
    // needs no branch of its own.
    if (log == nullptr || _zinq_GetCurrentLog(log, 4097) != ZINQ_OK) {
        free(log);
        sendServerError(request);
        return;
    }
    Html b(kCurrentLogTemplate);
    // The encoding matters here in particular: a "</textarea>" inside a log line would otherwise
    // end the box and turn the rest of the log into page markup.
    b.setText("$_CURRENT_LOG_$", log, true);
    free(log);
    sendPage(request, "Current Log", b.text());
}

void dumpPoolsPage(zinqEvent event, zinqMsg request, void *closure) noexcept
{
    // The secure check comes before the dump, so a request that fails it changes nothing. The
    // reply is made by currentLogPage, which runs its own scheme switch as well.
    if (!securePage(request, "dump_pools")) return;
    _zinqPool_DumpAll();
    currentLogPage(event, request, closure);
}

void profilingPage(zinqEvent, zinqMsg request, void *) noexcept
{
    if (!securePage(request, "profiling")) return;
    // "r:" and a command: the routing state written to the log.
    if (const char *r = strstr(sessionArgs(request), "r:"); r != nullptr)
        _qzdRouting_DisplayState(r + 2);
    // Loaded once, so that both boxes show the same state of the flags.
    const zinq_u32 flags = gQzdProfile.load();
    Html b(kProfilingTemplate);
    b.set("$_PROFILE_FUNCS_$", (flags & QZD_PROFILE_DISPATCH) != 0 ? "checked" : nullptr)
        .set("$_PROFILE_MEM_$", (flags & QZD_PROFILE_MEMORY) != 0 ? "checked" : nullptr);
    sendPage(request, "Profiling Configuration", b.text());
}

void setProfilingPage(zinqEvent event, zinqMsg request, void *closure) noexcept
{
    if (!securePage(request, "set_profiling")) return;
    // Has to come before the fields are read: a missing field means "off" below, so a request
    // without a form would otherwise switch both profiles off.
    if (!hasPostData(request)) {
        sendServerError(request);
        return;
    }
    // Browsers leave an unticked box out of the form, so the presence of the field is the setting
    // and its value is not looked at. Each atomic operation changes its own bit and leaves the
    // other flags alone.
    if (postField(request, "funcs") != nullptr) {
        gQzdProfile.fetch_or(QZD_PROFILE_DISPATCH);
    } else {
        gQzdProfile.fetch_and(~static_cast<zinq_u32>(QZD_PROFILE_DISPATCH));
        // Switching the dispatch profile off also resets the profiles, which the memory switch
        // below does not do.
        _qzd_ResetProfiles();
    }
    if (postField(request, "mem") != nullptr)
        gQzdProfile.fetch_or(QZD_PROFILE_MEMORY);
    else
        gQzdProfile.fetch_and(~static_cast<zinq_u32>(QZD_PROFILE_MEMORY));
    // The reply is the configuration page, which reads the flags again and so shows the new
    // setting. No other reply may be sent before this call.
    profilingPage(event, request, closure);
}

} // namespace qzdweb
