// What the administration pages and the XML configuration read of border routing: the border
// instance of a configuration with the interface names its policies join and its export rules,
// and the running border router's interfaces with their internal instances.
#pragma once

#include <string>
#include <vector>

#include "qzd/router/borderrules.h"
#include "qzd/router/config.h"

namespace qzrd::border {

// The instance of border level 1 of a configuration; none without one.
InstanceConfig *borderInstanceOf(RoutingConfig &c);
// The border instance's export rules, as the configuration's owner keeps them; none without.
const ExportRules *exportRulesOf(RoutingConfig &c);

// The interfaces a policy may name, in the order the pages and the export list them: the
// border instance's neighbors but seek-any ones, then its local networks.
std::vector<std::string> policyInterfaces(const InstanceConfig &b);

// Whether `subject` is a destination of `from`'s rules toward `to`, and whether it is a
// local-only one there.
bool findRule(const ExportRules &rules, const std::string &from, const std::string &to,
              const std::string &subject, bool *localOnly);

} // namespace qzrd::border

// One interface of the running border router.
struct qzrdBorderInterfaceRec {
    std::string name;  // the neighbor's or local network's name
    std::string table; // its internal instance's table name
    int borderRow = 0; // the border instance's row of the neighbor; 0 for a local network
};

struct qzrdBorderViewRec {
    std::string instance; // the border instance's name
    std::vector<qzrdBorderInterfaceRec> interfaces;

    const qzrdBorderInterfaceRec *byTable(const std::string &table) const;
    const qzrdBorderInterfaceRec *byBorderRow(int row) const;
};

// The running border router's interfaces; false when no border router runs. Takes the routing
// mutex.
bool _qzrd_BorderView(qzrdBorderViewRec *out) noexcept;
