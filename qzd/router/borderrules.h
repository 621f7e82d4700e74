// Export rules of a border router: data on a subject (wildcards allowed) sourced in the zone
// behind one interface (the "from" interface) may go into the zone behind another (a "to"
// interface), or only while it has not crossed a border yet (a local-only destination). With no
// rule nothing crosses. The paths read the rules when they propagate a zone's sources into the
// other zones; the configuration operations and the store's record keep them.
//
// Under the routing mutex, like the rest of border routing.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zinq/types.h"

namespace qzrd::border {

// One rule: a subject pattern of one "from" interface and the interfaces it opens.
struct ExportRule {
    std::string subject;            // the pattern as configured
    std::vector<std::string> to;    // destinations in the order added, no duplicates
    std::vector<bool> localOnly;    // beside `to`: only data that has not crossed a border yet
    zinq_u64 recordId = 0;          // its store record; 0 while it has none
};

// The rules by "from" interface name; a name with no rule left is not kept.
class ExportRules {
public:
    // Every rule whose source is the interface `from`, in the order of their subjects.
    void forEach(const std::string &from, const std::function<void(const ExportRule &)> &fn) const
    {
        const auto it = rules_.find(from);
        if (it == rules_.end()) return;
        for (const auto &[subject, rule] : it->second) fn(rule);
    }

private:
    // "from" interface name to its rules by subject text.
    std::map<std::string, std::map<std::string, ExportRule>> rules_;
};

} // namespace qzrd::border
