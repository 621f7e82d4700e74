// The border part of the subscription display (bordersubsview.h).
#include "qzd/router/bordersubsview.h"

#include <algorithm>
#include <cstdio>

#include "qzd/router/border.h"
#include "qzd/router/config.h"
#include "qzd/router/interest.h"

namespace qzrd::border {

namespace {

// The peers of one zone key, by name: the tables are keyed by record address.
std::vector<const BorderRouterRec *> byName(const std::map<BorderRouterRec *, zinq_u32> &peers)
{
    // Null keys are left out here, so callers can dereference each pointer they get back. An empty
    // map gives an empty list and therefore no lines.
    std::vector<const BorderRouterRec *> out;
    for (const auto &[peer, value] : peers)
        if (peer != nullptr) out.push_back(peer);
    // Ordering by name keeps the output from following record addresses, which may differ between
    // runs. Peers with equal names may come out in either order.
    std::sort(out.begin(), out.end(),
              [](const BorderRouterRec *a, const BorderRouterRec *b) { return a->name < b->name; });
    return out;
}

} // namespace

// Works in one pass over the entries, in the text order of their subjects, and formats each
// table's lines at once. The header line is pushed first, so the result is never empty, even when
// no entry matches.
std::vector<std::string> displaySubscriptions(const BorderRec &bd, const std::string &subject,
                                              const std::function<bool(const std::string &)> &instanceKnown)
{
    std::vector<std::string> out;
    out.push_back("Subscription State for " + subject + ":");
    for (const auto &[key, e] : bd.subs.entries) {
        // Either side may be the pattern, so the match is tried both ways round and an entry is
        // skipped only when both fail.
        if (!subjectMatches(key, subject) && !subjectMatches(subject, key)) continue;
        const char *s = e->subject.c_str();
        for (const auto &[zone, peers] : e->received)
            for (const BorderRouterRec *peer : byName(peers))
                out.push_back(formatText("1: Subject [%s]: received subscription for %s from %s.", s, zone.c_str(),
                                     peer->name.c_str()));
        for (const auto &[source, zones] : e->importer)
            for (const BorderRouterRec *own : byName(zones)) {
                // An own record without a zone is shown under its own name.
                const std::string into = own->zone != nullptr ? own->zone->name : own->name;
                out.push_back(formatText("1: Subject [%s]: best importer in %s from %s.", s, into.c_str(), source.c_str()));
            }
        for (const auto &[source, peers] : e->sent)
            for (const BorderRouterRec *peer : byName(peers))
                out.push_back(formatText("1: Subject [%s]: sent subscription for %s through %s.", s, source.c_str(),
                                     peer->name.c_str()));
        for (const std::string &instance : e->instances) {
            // There is no skip here: an unknown instance yields two lines, this one and the
            // regular one below.
            if (!instanceKnown(instance))
                out.push_back(formatText("%s:%d: %s.", __FILE__, __LINE__, ("unknown instance " + instance).c_str()));
            out.push_back(formatText("1: Subject [%s]: sent subscription to instance %s.", s, instance.c_str()));
        }
    }
    return out;
}

} // namespace qzrd::border
