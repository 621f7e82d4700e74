// Export rules of a border router: data on a subject (wildcards allowed) sourced in the zone
// behind one interface (the "from" interface) may go into the zone behind another (a "to"
// interface), or only while it has not crossed a border yet (a local-only destination). With no
// rule nothing crosses. The paths read the rules when they propagate a zone's sources into the
// other zones; the configuration operations and the store's record keep them.
//
// Under the routing mutex, like the rest of border routing.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

namespace qzrd {
struct RoutingConfig;
struct InstanceConfig;
}

namespace qzrd::border {

// The store record of one rule: every destination of one subject of one "from" interface.
inline constexpr zinq_u32 kExportRuleRecord = 1004;

// One rule: a subject pattern of one "from" interface and the interfaces it opens.
struct ExportRule {
    std::string subject;            // the pattern as configured
    std::vector<std::string> to;    // destinations in the order added, no duplicates
    std::vector<bool> localOnly;    // beside `to`: only data that has not crossed a border yet
    zinq_u64 recordId = 0;          // its store record; 0 while it has none

    // The index of a destination, or -1.
    int indexOf(const std::string &name) const;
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

    // Every rule, by "from" name and then subject.
    void forEachRule(const std::function<void(const std::string &from, const ExportRule &)> &fn) const;
    // The rule of `subject` (its text as configured) from `from`, or none.
    ExportRule *find(const std::string &from, const std::string &subject);
    // Found, or made without destinations and with `recordId`.
    ExportRule &findOrMake(const std::string &from, const std::string &subject, zinq_u64 recordId);
    // Adds a destination at the end: false (nothing changes) when it is there already.
    bool addDestination(ExportRule &rule, const std::string &to, bool localOnly);
    // Takes a destination out, the last one moving into its place with its local-only mark;
    // false when it is not there. `wasLocalOnly` gets the mark it had.
    bool removeDestination(ExportRule &rule, const std::string &to, bool *wasLocalOnly);
    // Frees the rule once it has no destination, and its "from" name once that has no rule.
    void dropIfEmpty(const std::string &from, const std::string &subject);
    bool empty() const { return rules_.empty(); }

private:
    // "from" interface name to its rules by subject text.
    std::map<std::string, std::map<std::string, ExportRule>> rules_;
};

// The operations on the rules of the border instance `inst`, whose table is `rules`. The
// rule's store record 1004 is rewritten (deleted with its last destination) while the store is
// open; refusals go to the caller's buffer (err may be NULL), changes to the configuration log.
//
// Adds (from, to, subject): 0; 3 when the store is open (not replaying) and from or to is no
// neighbor or local network of the instance; 20 bad subject; 91 the destination is there already
// (nothing written); else the store's status, the rule left as it was before.
zinq_status addOneBorderExportSubject(RoutingConfig &c, InstanceConfig &inst, ExportRules &rules,
                                      const char *from, const char *to, const char *subject,
                                      bool localOnly, zinq_u64 recordId, char *err,
                                      size_t errSize);
// Removes (from, to, subject): 0; 20; 35 no such destination; else the store's status, the
// destination back in the rule.
zinq_status removeOneBorderExportSubject(RoutingConfig &c, InstanceConfig &inst,
                                         ExportRules &rules, const char *from, const char *to,
                                         const char *subject, char *err, size_t errSize);
// Removes every rule from `name` and every destination `name` of other interfaces' rules: 0, or
// the first status other than 35 met on the way.
zinq_status removeBorderExport(RoutingConfig &c, InstanceConfig &inst, ExportRules &rules,
                               const std::string &name);
// The default exports of an interface added as a border one: "_INBOX.>" from it to every other
// neighbor and local network of the instance and back; a rule there already counts as made.
zinq_status addBorderInboxExports(RoutingConfig &c, InstanceConfig &inst, ExportRules &rules,
                                  const std::string &name, char *err, size_t errSize);
// Writes, rewrites or (without destinations) deletes the rule's record 1004; 0 without a store.
zinq_status writeExportRuleRecord(RoutingConfig &c, const InstanceConfig &inst,
                                  const std::string &subject, const std::string &from,
                                  ExportRule &rule);
// A record 1004 read back at start (the store withheld): every destination it names is added
// with the record's id. 35 without "inst", "esubj" or "nnam"; a destination without a usable
// name is logged and skipped; otherwise the first failure of an add.
zinq_status replayExportRuleRecord(RoutingConfig &c, zinq_u64 id, zinqMsg record);

} // namespace qzrd::border
