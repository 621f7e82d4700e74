// What the pages and the XML configuration read of border routing (see borderview.h).
#include "qzd/router/borderview.h"

#include <algorithm>

#include "qzd/router/routerint.h"

namespace qzrd::border {

// Searches a configuration, a rule set or a snapshot by name or row and answers null or false when
// nothing matches. The snapshot is filled under the routing mutex from the running router's
// interfaces and then belongs to the caller, so its lookups need no lock. The pointers they return
// lead into the snapshot's own vector and go stale when it is filled again.
InstanceConfig *borderInstanceOf(RoutingConfig &c)
{
    for (InstanceConfig &i : c.instances)
        if (i.borderLevel != 0) return &i;
    return nullptr;
}

const ExportRules *exportRulesOf(RoutingConfig &c)
{
    return c.apply.exportRules ? c.apply.exportRules() : nullptr;
}

std::vector<std::string> policyInterfaces(const InstanceConfig &b)
{
    std::vector<std::string> names;
    for (const NeighborConfig &n : b.neighbors)
        if (!n.seekAny) names.push_back(n.name);
    for (const LocalConfig &l : b.locals) names.push_back(l.name);
    return names;
}

bool findRule(const ExportRules &rules, const std::string &from, const std::string &to,
              const std::string &subject, bool *localOnly)
{
    bool found = false;
    rules.forEach(from, [&](const ExportRule &r) {
        if (found || r.subject != subject) return;
        for (size_t i = 0; i < r.to.size(); ++i) {
            if (r.to[i] != to) continue;
            found = true;
            // A flag list shorter than the destination list counts as not local-only for the rest.
            // Without a match the caller's value stays as it was.
            if (localOnly != nullptr) *localOnly = i < r.localOnly.size() && r.localOnly[i];
        }
    });
    return found;
}

} // namespace qzrd::border

using namespace qzrd;

const qzrdBorderInterfaceRec *qzrdBorderViewRec::byTable(const std::string &table) const
{
    for (const qzrdBorderInterfaceRec &i : interfaces)
        if (i.table == table) return &i;
    return nullptr;
}

const qzrdBorderInterfaceRec *qzrdBorderViewRec::byBorderRow(int row) const
{
    // Row 0 marks an interface without a neighbor row, such as a local network, so asking for it
    // must match nothing.
    for (const qzrdBorderInterfaceRec &i : interfaces)
        if (row > 0 && i.borderRow == row) return &i;
    return nullptr;
}

bool _qzrd_BorderView(qzrdBorderViewRec *out) noexcept
{
    // On false, `out` is left untouched.
    if (publishedRouter() == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    if (!gBorderIsPresent || !gRouter->border) return false;
    const BorderRec &b = *gRouter->border;
    out->instance = b.instance;
    out->interfaces.clear();
    auto it = gRouter->instances.find(b.instance);
    Instance *border = it != gRouter->instances.end() ? it->second.get() : nullptr;
    for (const auto &[name, table] : b.interfaces) {
        qzrdBorderInterfaceRec i;
        i.name = name;
        i.table = table;
        if (border != nullptr)
            if (const Row *r = border->findNeighbor(name); r != nullptr && !r->local) i.borderRow = r->index;
        out->interfaces.push_back(std::move(i));
    }
    return true;
}
