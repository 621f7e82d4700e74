// Reply subjects across networks. Data that leaves a network carries its reply subject as a
// routed inbox, "_INBOX.<host>.ROUTED.<n>.<n tokens of the network>.<reply>", so that a reply
// published on a far network goes to a router there; each router that publishes it into a
// network puts its own host token in front, and the router of the named network gives the
// requester its own reply subject back.
#pragma once

#include <string>
#include <vector>

namespace qzrd {

std::vector<std::string> subjectTokens(const std::string &subject);
bool isInboxOrDirect(const std::string &subject);
// The destination network and the requester's reply subject of a routed inbox ("ROUTED" as
// token 3, or 4 after a "U<port>" token); false for anything else.
bool parseRoutedInbox(const std::string &subject, std::string *destination, std::string *reply);
// A requester's reply subject is used only when it is an inbox or direct subject of whole
// tokens without wildcards and at most 255 characters.
bool validReply(const std::string &reply);
// The reply subject of data leaving network `network` (this router's host token `host`).
std::string wrapReply(const std::string &host, const std::string &network, const std::string &reply);
// The reply subject of data entering network `network`: a routed inbox for another network gets
// `host`, one for this network is unwrapped ("" when what it holds is no valid reply subject).
std::string rewriteReply(const std::string &host, const std::string &network,
                         const std::string &reply);

} // namespace qzrd
