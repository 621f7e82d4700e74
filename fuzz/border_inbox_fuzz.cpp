// Reply subjects as border routing rewrites them when a message crosses into a zone. The input
// is four lines, the zone entered, the BR name of its next hop toward the source zone, the
// source zone, then the field's value as a message from a peer may carry it. Whatever they
// hold, a rewritten or unwrapped value is a subject of the inbox forms, a zone name read from a
// BROUTED inbox has the tokens it was counted by, and in a message the field ends up either as
// it was or as the rewritten value. Neither rewriting nor unwrapping makes a protocol inbox of a
// value that leads to none: the data path looks for one only in what comes in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/subject/subject.h"
#include "qzd/router/border.h"
#include "qzd/router/borderdata.h"
#include "qzd/router/borderproto.h"
#include "qzd/router/inbox.h"

namespace {

std::string line(const std::string &in, size_t *at)
{
    const size_t end = in.find('\n', *at);
    std::string out = in.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
    *at = end == std::string::npos ? in.size() : end + 1;
    return out;
}

std::string nextHopOf(void *context, const qzrd::ZoneRec &, const std::string &)
{
    return *static_cast<const std::string *>(context);
}

std::string subjectText(zinqMsg m, const char *field)
{
    const zinq_u8 *wire = nullptr;
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (zinqMsg_GetSubjectEx(m, field, &wire, 0) != ZINQ_OK || wire == nullptr ||
        _zinqSubject_ToString(text, sizeof text, wire) == nullptr)
        return "";
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace qzrd::border;
    if (size > 4096) return 0;
    const std::string in(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    const std::string zone = line(in, &at), nextHop = line(in, &at), source = line(in, &at);
    const std::string value = in.substr(at);

    std::string name;
    const int n = broutedZoneName(value, &name);
    if (n < 0 || (n > 0 && (name.size() >= value.size() || static_cast<int>(qzrd::subjectTokens(name).size()) != n)))
        __builtin_trap();

    std::string rewritten;
    const InboxRewrite r = rewriteInbox(value, zone, nextHop, source, &rewritten);
    if (r == InboxRewrite::Rewritten && (!isSubject(rewritten) || rewritten.rfind("_INBOX.1.", 0) != 0))
        __builtin_trap();
    if (r != InboxRewrite::Rewritten && !rewritten.empty()) __builtin_trap();

    std::string unwrapped;
    if (unwrapBrouted(value, zone, &unwrapped) &&
        (!isSubject(unwrapped) || unwrapped.rfind("_INBOX.1.", 0) != 0 || unwrapped.size() >= value.size()))
        __builtin_trap();
    // The names put in come from the router's own records, never "BPROTO" tokens.
    const bool clean = (zone + "\n" + nextHop + "\n" + source).find("BPROTO") == std::string::npos;
    if (clean && !wrapsProtocolInbox(value) &&
        ((r == InboxRewrite::Rewritten && wrapsProtocolInbox(rewritten)) || wrapsProtocolInbox(unwrapped)))
        __builtin_trap();

    // The same in a message: as a subject field when it is one, and as the reply string.
    qzrd::BorderRec b;
    b.instance = "fuzz";
    std::string hop = nextHop;
    b.data.interest.context = &hop;
    b.data.interest.nextHop = nextHopOf;
    qzrd::ZoneRec z;
    z.name = zone;
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return 0;
    if (_zinqMsg_ConvertDataToEnvelope(m) == ZINQ_OK && value.find('\0') == std::string::npos) {
        const bool subject = isSubject(value) && zinqMsg_AddStringAsSubjectEx(m, "cmret", value.c_str(), 0) == ZINQ_OK;
        const bool reply = zinqMsg_AddStringEx(m, "return", value.c_str(), 0) == ZINQ_OK;
        if (subject) {
            rewriteInboxForZone(b, m, "cmret", false, z, source);
            const std::string after = subjectText(m, "cmret");
            if (after != value && after != rewritten) __builtin_trap();
            if (zinqMsg_UpdateStringAsSubjectEx(m, "cmret", value.c_str(), 0) == ZINQ_OK) {
                unwrapBroutedInbox(m, "cmret", z);
                const std::string back = subjectText(m, "cmret");
                if (back != value && back != unwrapped) __builtin_trap();
            }
        }
        if (reply) {
            rewriteInboxForZone(b, m, "return", true, z, source);
            const char *text = nullptr;
            if (zinqMsg_GetStringEx(m, "return", &text, 0) == ZINQ_OK && text != nullptr && text != value &&
                text != rewritten)
                __builtin_trap();
        }
    }
    zinqMsg_Destroy(m);
    return 0;
}
