// Reply subjects across networks: wrapping, re-hosting and unwrapping routed inboxes.
#include "qzd/router/inbox.h"

#include <cstdlib>

namespace qzrd {

// Parses and builds routed inboxes, the reply subjects that carry a destination network and the
// original reply inside them. The functions split a subject into tokens at the dots and work on
// token positions. wrapReply builds the form that parseRoutedInbox takes apart, and rewriteReply
// uses the parser to decide between unwrapping and changing the host.
std::vector<std::string> subjectTokens(const std::string &subject)
{
    std::vector<std::string> tokens;
    for (size_t at = 0;;) {
        const size_t dot = subject.find('.', at);
        // Empty tokens are kept: "a..b" gives three tokens and an empty subject gives one.
        tokens.push_back(subject.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return tokens;
}

bool isInboxOrDirect(const std::string &subject)
{
    return subject.rfind("_INBOX.", 0) == 0 || subject.rfind("_DIRECT.", 0) == 0;
}

// _INBOX.R.ROUTED.2.net.a._INBOX.H.1 gives destination net.a and reply _INBOX.H.1. The outputs are
// set only on success.
bool parseRoutedInbox(const std::string &subject, std::string *destination, std::string *reply)
{
    if (subject.size() > 255) return false;
    const std::vector<std::string> t = subjectTokens(subject);
    size_t at = 2;
    // One extra token starting with U may stand between the host and ROUTED, which moves all later
    // positions by one.
    if (t.size() > 3 && t[2] != "ROUTED" && !t[2].empty() && t[2][0] == 'U') at = 3;
    if (t.size() < at + 3 || t[0] != "_INBOX" || t[at] != "ROUTED") return false;
    const std::string &count = t[at + 1];
    if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const size_t n = static_cast<size_t>(atoi(count.c_str()));
    // After the n name tokens at least two tokens must remain for the reply. Three digits at most
    // keep atoi in range.
    if (n == 0 || t.size() < at + 2 + n + 2) return false;
    std::string d, r;
    for (size_t i = 0; i < n; ++i) {
        if (t[at + 2 + i].empty()) return false; // a network name has no empty token
        d += (i != 0 ? "." : "") + t[at + 2 + i];
    }
    for (size_t i = at + 2 + n; i < t.size(); ++i) r += (i != at + 2 + n ? "." : "") + t[i];
    *destination = d;
    *reply = r;
    return true;
}

bool validReply(const std::string &reply)
{
    if (reply.size() > 255 || !isInboxOrDirect(reply)) return false;
    const std::vector<std::string> t = subjectTokens(reply);
    if (t.size() < 3) return false;
    // A reply is a subject to send to, so wildcards and empty tokens are refused.
    for (const auto &token : t)
        if (token.empty() || token == "*" || token == ">") return false;
    return true;
}

std::string wrapReply(const std::string &host, const std::string &network, const std::string &reply)
{
    if (!isInboxOrDirect(reply)) return reply;
    std::string d, r;
    // Already routed, so it is not wrapped a second time.
    if (parseRoutedInbox(reply, &d, &r)) return reply;
    if (host.size() + network.size() + reply.size() + 24 > 254) return reply;
    return "_INBOX." + host + ".ROUTED." + std::to_string(subjectTokens(network).size()) + "." +
           network + "." + reply;
}

std::string rewriteReply(const std::string &host, const std::string &network,
                         const std::string &reply)
{
    std::string d, r;
    if (!parseRoutedInbox(reply, &d, &r)) return reply;
    if (d == network) return validReply(r) ? r : std::string();
    const size_t routed = reply.find(".ROUTED.");
    if (routed == std::string::npos) return std::string();
    // Cutting at ".ROUTED." also drops a U token after the old host.
    return "_INBOX." + host + reply.substr(routed);
}

} // namespace qzrd
