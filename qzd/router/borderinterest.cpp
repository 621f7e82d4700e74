// A zone's own interest and what the zone is offered (borderinterest.h). Routing mutex held
// throughout.
#include "qzd/router/borderinterest.h"

#include <algorithm>

#include "qzd/router/border.h"
#include "qzd/router/bordertables.h"
#include "qzd/router/routerint.h"

namespace qzrd::border {

namespace {

// Splits at every dot and keeps empty tokens: "a..b" gives three tokens and an empty subject gives
// one empty token, so the result is never empty.
std::vector<std::string> tokens(const std::string &subject)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t dot = subject.find('.', from);
        out.push_back(subject.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        if (dot == std::string::npos) return out;
        from = dot + 1;
    }
}

// The zone's interest in `subject` into (or out of) its entry, under its local key.
void recordLocal(BorderRec &bd, ZoneRec *z, bool add, const std::string &subject, zinq_u32 value, bool check)
{
    BorderSubscriptionRec *e = findBorderSubscription(bd, subject, add);
    if (e == nullptr) return;
    // The scheduled check is handed a pointer into the entry, so the entry must not be freed on
    // that path. Every other case, including a change recorded with check false, goes to the
    // freeing test, which keeps an entry that is still used.
    if (recordZoneInterest(bd, e->received, add, z->localKey, z->own, value, true, subject) != 0 && check)
        scheduleSubscriptionCheck(bd.sweeps, &e->sweep, 1, now(bd));
    else
        freeSubscriptionIfUnused(bd, e);
}

} // namespace

bool borderDataSubject(const std::string &subject)
{
    const std::vector<std::string> t = tokens(subject);
    // Whole tokens are compared, so "_QZRD.BD.1.3" matches and "_QZRD.BD.10" does not, as it would
    // with a plain prefix test.
    return t.size() > 2 && t[0] == "_QZRD" && t[1] == "BD" && t[2] == "1";
}

std::string zoneInboxSubject(const std::string &zoneName)
{
    // The number is the count of tokens in the zone name, needed because a name may hold dots
    // itself: "ABC" gives "_INBOX.1.BROUTED.1.ABC.>" and "a.b" gives "_INBOX.1.BROUTED.2.a.b.>".
    return "_INBOX.1.BROUTED." + std::to_string(tokens(zoneName).size()) + "." + zoneName + ".>";
}

bool noteLocalInterest(BorderRec &bd, ZoneRec *z, const std::string &holder, bool add, const std::string &subject)
{
    // Stops are refused here as well as starts, so once a zone is going down its holders stay as
    // they are.
    if (z == nullptr || z->own == nullptr || z->goingDown || borderDataSubject(subject)) return false;
    ZoneInterestState &s = z->interest;
    if (add) {
        auto it = s.holders.find(subject);
        // A repeated start from the same holder ends before the bound is tested, so it neither
        // counts twice nor sets off the log line.
        if (it != s.holders.end() && it->second.count(holder) != 0) return false;
        // held counts pairs of subject and holder, not subjects: one subject with two holders uses
        // up two. The flag keeps a full zone from logging every further start.
        if (s.held >= kMaxLocalInterestPerZone) {
            if (!s.boundLogged)
                logLine(bd.instance, "%s:%d: %s.", __FILE__, __LINE__,
                        ("zone " + z->name + " holds the most local interest it may; more is dropped").c_str());
            s.boundLogged = true;
            return false;
        }
        if (it == s.holders.end()) it = s.holders.emplace(subject, std::set<std::string>{}).first;
        it->second.insert(holder);
        ++s.held;
        // A second holder was counted with the first.
        if (it->second.size() > 1) return false;
    } else {
        auto it = s.holders.find(subject);
        // A stop without a matching start ends here, which keeps held equal to the number of pairs
        // and the unsigned counter from wrapping below zero.
        if (it == s.holders.end() || it->second.erase(holder) == 0) return false;
        --s.held;
        // Interest remains while another holder has it.
        if (!it->second.empty()) return false;
        // The subject goes with its last holder, so every key in the map has a holder.
        // withdrawZoneInterest and restoreZoneInterest rely on this, as they take each key as
        // standing interest without looking at its holders.
        s.holders.erase(it);
    }
    recordLocal(bd, z, add, subject, 0, true);
    return true;
}

void setZoneInboxInterest(BorderRec &bd, ZoneRec *z, bool add)
{
    if (z == nullptr || z->own == nullptr) return;
    recordLocal(bd, z, add, zoneInboxSubject(z->name), 1, false);
}

// Call this while the zone still has its old name and local key, since both are read here to find
// what to withdraw. The holders are only read, so after the rename restoreZoneInterest can record
// the same subjects again.
void withdrawZoneInterest(BorderRec &bd, ZoneRec *z)
{
    setZoneInboxInterest(bd, z, false);
    for (const auto &[subject, holders] : z->interest.holders) recordLocal(bd, z, false, subject, 0, true);
}

void restoreZoneInterest(BorderRec &bd, ZoneRec *z)
{
    setZoneInboxInterest(bd, z, true);
    for (const auto &[subject, holders] : z->interest.holders) recordLocal(bd, z, true, subject, 0, true);
}

void updateUnicastNextHops(BorderRec &bd, const BorderSubscriptionRec &e)
{
    std::string named;
    if (broutedZoneName(e.subject, &named) == 0) return;
    // The old hop is erased in all zones first, so a zone whose asking peers have all gone ends up
    // with no hop instead of a stale one.
    for (const auto &[name, z] : bd.zonesByName)
        if (z != nullptr) z->interest.unicastNextHop.erase(named);
    for (const auto &[key, peers] : e.received) {
        auto zk = bd.zonesByName.find(key);
        if (zk == bd.zonesByName.end() || zk->second == nullptr) continue;
        ZoneRec *z = zk->second;
        for (const auto &[peer, value] : peers) {
            // Only a live peer of this very zone can carry its unicasts. This router's own record
            // stands among the peers when the zone itself asked, and must not become its own next
            // hop.
            if (peer == nullptr || peer->down || peer->zone != z || peer == z->own) continue;
            z->interest.unicastNextHop[named] = peer->name;
            if (_qzd_DebugBit(8))
                logLine(bd.instance, "In zone %s local unicasts to zone %s go through %s.", z->name.c_str(),
                        named.c_str(), peer->name.c_str());
            break;
        }
    }
}

std::string unicastNextHop(const ZoneRec &z, const std::string &zone)
{
    auto it = z.interest.unicastNextHop.find(zone);
    return it == z.interest.unicastNextHop.end() ? std::string() : it->second;
}

bool zoneExportWanted(BorderRec &bd, ZoneRec *y, const std::string &subject, bool offered, bool *decided)
{
    *decided = false;
    // Undecided is not the same as unwanted: _qzrdBorder_UpdateZoneExport then leaves the export
    // list alone. The dot in the second test keeps a subject such as "_INBOXES" out of this rule.
    if (subject == "_INBOX" || subject.rfind("_INBOX.", 0) == 0) return false;
    *decided = true;
    bool wanted = false;
    for (const BestRoute &r : sourcesAt(y->paths.table, subject)) {
        // Through a BR of the zone itself: that BR offers it, if anybody.
        if (r.peer == nullptr || r.peer->zone == y) continue;
        if (findBetterImporter(bd, y, r, subject, true)) continue;
        // Only a new offer waits. A subject already on the export list skips the test, so it is
        // not taken off merely because the zone is waiting for peers.
        if (!offered && waitsForPeers(bd, y, r.source, subject, true)) continue;
        wanted = true;
        // With debug item 7 the remaining sources are examined too. The answer cannot change by
        // that, as wanted is never set back to false.
        if (!_qzd_DebugBit(7)) break;
    }
    return wanted;
}

} // namespace qzrd::border

namespace qzrd {

static Instance *firstOf(const ZoneRec *z)
{
    return z == nullptr || z->instances.empty() ? nullptr : instanceOf(z->instances.front());
}

zinq_status _qzrdBorder_SetZoneNetworkSubject(Instance &inst, const std::string &subject, bool import, bool remove)
{
    if (inst.highestRow() < 1 || !inst.rows[1].local) return ZINQ_NOT_FOUND;
    LocalNet &l = *inst.rows[1].local;
    TradeList &t = l.ownTrade;
    bool changed = false;
    if (import) {
        auto it = std::find_if(t.imports.begin(), t.imports.end(), [&](const auto &i) { return i.subject == subject; });
        if (remove && it != t.imports.end()) {
            t.imports.erase(it);
            changed = true;
        } else if (!remove && it == t.imports.end()) {
            t.imports.push_back({subject, kDefaultImportWeight});
            changed = true;
        }
    } else {
        auto it = std::find(t.exports.begin(), t.exports.end(), subject);
        if (remove && it != t.exports.end()) {
            t.exports.erase(it);
            changed = true;
        } else if (!remove && it == t.exports.end()) {
            t.exports.push_back(subject);
            changed = true;
        }
    }
    // Adding what is listed or removing what is not ends here, so repeated calls, such as those of
    // _qzrdBorder_RefreshExports, cause no announcement and no wake-up.
    if (!changed) return ZINQ_OK;
    if (!inst.interest->applyTradeList(1, inst.ls->nodeId(l.lname), t)) return ZINQ_OK;
    announceLocalPotentialSource(inst, 1);
    inst.interest->updateAll();
    if (l.pseudoNode >= 0) sendMyTradeList(inst, 1, 0);
    wakeLoop();
    return ZINQ_OK;
}

static void setZoneNetworkSubject(Instance &inst, const std::string &subject, bool import, bool remove)
{
    if (const zinq_status s = _qzrdBorder_SetZoneNetworkSubject(inst, subject, import, remove); s != ZINQ_OK)
        logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
}

void _qzrdBorder_UpdateZoneExport(ZoneRec *z, const std::string &subject)
{
    Instance *first = firstOf(z);
    if (first == nullptr || z->goingDown) return;
    bool decided = false;
    const bool offered = first->highestRow() >= 1 && first->rows[1].local &&
                         std::count(first->rows[1].local->ownTrade.exports.begin(),
                                    first->rows[1].local->ownTrade.exports.end(), subject) != 0;
    const bool wanted = border::zoneExportWanted(bd(), z, subject, offered, &decided);
    // An unwanted subject is removed and a wanted one added; either call does nothing when the
    // list already agrees.
    if (decided) setZoneNetworkSubject(*first, subject, false, !wanted);
}

void _qzrdBorder_RefreshExports()
{
    if (!gBorderIsPresent) return;
    std::vector<ZoneRec *> zones;
    for (const auto &[guid, z] : bd().zonesByGuid)
        if (z != nullptr && !z->goingDown) zones.push_back(z);
    for (ZoneRec *z : zones) {
        Instance *first = firstOf(z);
        if (first == nullptr || first->highestRow() < 1 || !first->rows[1].local) continue;
        // The names are collected first because _qzrdBorder_UpdateZoneExport may erase from the
        // very export list this loop walks, which would invalidate its iterators.
        std::vector<std::string> gone;
        // The prefix test spares the "_QZRD.BD.1.>" export that _qzrdBorder_ZoneMade puts on the
        // list itself, without a routing table entry to back it.
        for (const std::string &s : first->rows[1].local->ownTrade.exports)
            if (s.rfind("_QZRD.BD", 0) != 0 && z->paths.table.subjects.count(s) == 0) gone.push_back(s);
        for (const std::string &s : gone) _qzrdBorder_UpdateZoneExport(z, s);
        std::vector<std::string> listed;
        for (const auto &[subject, sources] : z->paths.table.subjects) listed.push_back(subject);
        for (const std::string &s : listed) _qzrdBorder_UpdateZoneExport(z, s);
    }
}

void _qzrdBorder_ZoneMade(ZoneRec *z)
{
    if (Instance *first = firstOf(z)) {
        setZoneNetworkSubject(*first, ">", true, false);
        setZoneNetworkSubject(*first, "_QZRD.BD.1.>", false, false);
    }
    border::setZoneInboxInterest(bd(), z, true);
}

// A subject from outside, checked before it is held: a subject with tokens and no wildcard
// where none belongs is left to the subject parser.
static bool readSubject(const char *text, std::string *out)
{
    if (text == nullptr || !border::isSubject(text)) return false;
    *out = text;
    return true;
}

void _qzrdBorder_HandleListenAdvisory(Instance &inst, zinqMsg m, bool start)
{
    ZoneRec *z = zoneOf(inst);
    if (z == nullptr) {
        logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, "listen advisory of an instance without a zone");
        return;
    }
    const char *sub = nullptr;
    if (zinqMsg_GetStringEx(m, "sub", &sub, 0) != ZINQ_OK || sub == nullptr) return;
    std::string subject;
    if (!readSubject(sub, &subject)) {
        logLine(inst.name, "%s:%d: listen advisory with a bad subject skipped: %s.", __FILE__, __LINE__,
                esc(sub).c_str());
        return;
    }
    // The suffix makes listen advisories and relayed subscriptions separate holders. If an
    // instance holds a subject both ways, a stop of one leaves the other, and the zone's interest
    // stands until both are gone.
    border::noteLocalInterest(bd(), z, inst.key + "/listen", start, subject);
}

void _qzrdBorder_NoteRelayedSubscription(Instance &a, Instance &j, const ProtocolMessage &pm)
{
    ZoneRec *z = zoneOf(j);
    // Only the zone's first instance records, the same one whose export list is kept, so a message
    // heard by several instances of the zone is handled once.
    if (z == nullptr || z->instances.empty() || z->instances.front() != j.key) return;
    if (j.highestRow() < 1 || !j.rows[1].local || j.rows[1].local->pseudoNode < 0) return;
    const std::string network = j.ls->nodeName(j.rows[1].local->pseudoNode);
    if (std::find(pm.subscription.sources.begin(), pm.subscription.sources.end(), network) ==
        pm.subscription.sources.end())
        return;
    // Every kind other than Lsub counts as a stop, so the caller must pass only "lsub" and "lcan"
    // messages.
    const bool start = pm.subscription.kind == Kind::Lsub;
    for (const std::string &s : pm.subscription.subjects) {
        std::string subject;
        // c_str() ends at the first NUL, so "a\0b" would be checked and held as "a"; the search in
        // the full string refuses it. A bad subject is skipped alone and the others still count.
        if (!readSubject(s.c_str(), &subject) || s.find('\0') != std::string::npos) {
            logLine(j.name, "%s:%d: relayed subscription with a bad subject skipped: %s.", __FILE__, __LINE__,
                    esc(s).c_str());
            continue;
        }
        border::noteLocalInterest(bd(), z, a.key + "/lsub", start, subject);
    }
}

} // namespace qzrd
