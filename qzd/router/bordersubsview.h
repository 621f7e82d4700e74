// The border part of the subscription display ("sub:" of the state display): what each border
// subscription entry received, imports, sent and subscribed in the internal instances.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qzrd {
struct BorderRec;
} // namespace qzrd

namespace qzrd::border {

// The header and, for every entry whose subject can match `subject` (or be matched by it), a
// line per received subscription, best importer, sent subscription and subscribed instance.
// `instanceKnown` says whether an internal instance's table name still names one; one that does
// not gets a line of its own before it, and is written anyway.
std::vector<std::string> displaySubscriptions(const BorderRec &bd, const std::string &subject,
                                              const std::function<bool(const std::string &)> &instanceKnown);

} // namespace qzrd::border
