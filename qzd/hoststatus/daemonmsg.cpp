// Reading host status advisories and daemon inbox requests.
#include "qzd/hoststatus/daemonmsg.h"

#include <arpa/inet.h>

#include <cstring>

#include "libqz/base/strings.h"
#include "libqz/subject/subject.h"

namespace {

// The decoders below ask for token 6 at the most, so the array of 8 covers every token they read.
constexpr size_t kSubjectText = 256;
constexpr int kMaxTokens = 8;

// The dotted tokens of a subject text (at most kMaxTokens kept, all counted).
struct Tokens {
    char text[kSubjectText];
    // These point into this object's own `text`, so a copy of a Tokens would still refer to the
    // first one's buffer.
    const char *token[kMaxTokens] = {};
    int count = 0;

    explicit Tokens(const char *subject)
    {
        _zinq_strncpy(text, subject != nullptr ? subject : "", sizeof text);
        char *p = text;
        // A dot at the very end adds no token, but one in the middle does: "a.b." counts 2, "a..b"
        // counts 3 with an empty second token.
        while (*p != '\0') {
            if (count < kMaxTokens) token[count] = p;
            count++;
            char *dot = strchr(p, '.');
            if (dot == nullptr) break;
            *dot = '\0';
            p = dot + 1;
        }
    }
    // Token n from 1; "" when absent.
    const char *at(int n) const
    {
        // Both bounds matter: `count` goes on past the size of the array, so a ninth token is
        // counted but reads as "".
        return n >= 1 && n <= count && n <= kMaxTokens ? token[n - 1] : "";
    }
};

// A field of exactly this type; false when absent or of another type.
bool typed(zinqMsg message, const char *name, zinq_u8 type, zinqMsgField *field)
{
    return zinqMsg_GetFieldEx(message, name, field, 0) == ZINQ_OK && field->type == type;
}

// Outcome of reading an optional field: absent, present with the right type, or wrong.
enum class Read { kAbsent, kOk, kWrong };

Read optional(zinqMsg message, const char *name, zinq_u8 type, zinqMsgField *field)
{
    // Every status other than ZINQ_OK counts as absent here, not only a missing field.
    if (zinqMsg_GetFieldEx(message, name, field, 0) != ZINQ_OK) return Read::kAbsent;
    return field->type == type ? Read::kOk : Read::kWrong;
}

// A string field whose text ends within the field.
bool stringField(zinqMsg message, const char *name, const char **text)
{
    zinqMsgField f;
    // The terminator must lie within the field's `size` bytes: "abcd" with its zero has size 5,
    // strnlen gives 4 and it passes; without the zero both are 4 and it is refused. On failure
    // `*text` is left untouched.
    if (!typed(message, name, ZINQMSG_STRING, &f) || f.data.str == nullptr || f.size == 0 ||
        strnlen(f.data.str, f.size) >= f.size)
        return false;
    *text = f.data.str;
    return true;
}

// "ver" to its first blank, " Beta" when it names one; "pre 4.0.0" without it.
void versionText(const char *ver, char *out, size_t size)
{
    if (ver == nullptr) {
        _zinq_strncpy(out, "pre 4.0.0", size);
        return;
    }
    // "4.1.2 Beta 3" gives "4.1.2" and then " Beta"; what follows the word is dropped. `size` must
    // be at least 1, or the cut below would wrap around.
    size_t length = strcspn(ver, " ");
    if (length >= size) length = size - 1;
    memcpy(out, ver, length);
    out[length] = '\0';
    if (strstr(ver, "Beta") != nullptr) _zinq_strcat(out, " Beta", size);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Token n (from 1) of a wire subject already checked with _qzd_WireSubjectFits.
const char *wireToken(const zinq_u8 *subject, int n)
{
    return _zinqSubject_FindToken(subject, n);
}

} // namespace

// Takes exactly eight hex digits and gives the address in network order: "0A000001" becomes
// 10.0.0.1. Malformed text gives 0, the same as "00000000", so callers refuse 0 for both.
extern "C" zinq_ipaddr32 _qzd_HexAddress(const char *text) noexcept
{
    if (text == nullptr || strlen(text) != 8) return 0;
    zinq_u32 value = 0;
    for (int i = 0; i < 8; i++) {
        if (!isHexDigit(text[i])) return 0;
        const char c = text[i];
        // Only hex digits get here, so anything above '9' is a letter; setting bit 0x20 folds it
        // to lower case, and 'B' gives 11.
        const zinq_u32 digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = (value << 4) | digit;
    }
    return htonl(value);
}

// Checks the layout before anything walks it: a big-endian total of two bytes, a token count, then
// per token a length byte, the characters and a zero. "a.bc" takes 3 + 3 + 4 = 10 bytes, with
// token lengths 3 and 4.
extern "C" zinq_bool _qzd_WireSubjectFits(const zinq_u8 *subject, zinq_u32 bytes) noexcept
{
    if (subject == nullptr || bytes < 3) return ZINQ_FALSE;
    const zinq_u32 total = (static_cast<zinq_u32>(subject[0]) << 8) | subject[1];
    if (total < 3 || total > bytes || total > ZINQ_SUBJECT_MAX_TOTAL) return ZINQ_FALSE;
    zinq_u32 at = 3;
    for (zinq_u32 t = 0; t < subject[2]; t++) {
        if (at >= total) return ZINQ_FALSE;
        const zinq_u32 length = subject[at]; // characters + 2
        // A length below 3 would be an empty token. The strnlen test refuses a zero inside the
        // characters, so that comparing tokens as C strings later sees the whole token.
        if (length < 3 || at + length > total || subject[at + length - 1] != 0 ||
            strnlen(reinterpret_cast<const char *>(subject + at + 1), length - 2) != length - 2)
            return ZINQ_FALSE;
        at += length;
    }
    // Bytes left over after the last counted token make the subject invalid too.
    return at == total ? ZINQ_TRUE : ZINQ_FALSE;
}

// Matches token by token, without bounds checks of its own, so both subjects must have passed
// _qzd_WireSubjectFits. "a.*.>" takes "a.b.c" but not "a.b", because ">" needs at least one token
// to stand for.
extern "C" zinq_bool _qzd_FilterTakes(const zinq_u8 *filter, const zinq_u8 *subject) noexcept
{
    const int filterTokens = filter[2], subjectTokens = subject[2];
    for (int n = 1; n <= filterTokens; n++) {
        const char *f = wireToken(filter, n);
        if (f == nullptr) return ZINQ_FALSE;
        if (strcmp(f, ">") == 0) return n <= subjectTokens ? ZINQ_TRUE : ZINQ_FALSE;
        if (n > subjectTokens) return ZINQ_FALSE;
        const char *s = wireToken(subject, n);
        if (s == nullptr) return ZINQ_FALSE;
        if (strcmp(f, "*") != 0 && strcmp(f, s) != 0) return ZINQ_FALSE;
    }
    // The loop ends with the filter's tokens, so this is what keeps "a.b" from taking "a.b.c".
    return filterTokens == subjectTokens ? ZINQ_TRUE : ZINQ_FALSE;
}

// `out` is filled as the fields are read, so after an error it may be half set; use it only on
// ZINQ_OK.
extern "C" zinq_status _qzdHostMessage_Decode(zinqMsg message, qzdHostMessageRec *out) noexcept
{
    *out = {};
    const char *subject = nullptr;
    if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK || subject == nullptr)
        return ZINQ_INVALID_ARG;
    const Tokens tokens(subject);
    if (tokens.count < 6) return ZINQ_INVALID_ARG;
    out->address = _qzd_HexAddress(tokens.at(6));
    // 0 also stands for a malformed token; all ones is the broadcast address, which names no
    // single host.
    if (out->address == 0 || out->address == 0xFFFFFFFFu) return ZINQ_INVALID_ARG;
    const char *kind = tokens.at(5);
    // An unknown word is not an error: the message is still decoded, as QZD_HOST_OTHER.
    out->kind = strcmp(kind, "START") == 0    ? QZD_HOST_START
                : strcmp(kind, "STATUS") == 0 ? QZD_HOST_STATUS
                : strcmp(kind, "STOP") == 0   ? QZD_HOST_STOP
                                              : QZD_HOST_OTHER;

    zinqMsgField f;
    switch (optional(message, "cid", ZINQMSG_U16, &f)) {
    case Read::kWrong: return ZINQ_INVALID_ARG;
    case Read::kOk:
        out->hasCid = ZINQ_TRUE;
        // This field is a plain number in host order and is swapped to network order here, unlike
        // the port fields below, which are stored as they come.
        out->cid = htons(f.data.u16);
        break;
    case Read::kAbsent: break;
    }
    switch (optional(message, "up", ZINQMSG_U32, &f)) {
    case Read::kWrong: return ZINQ_INVALID_ARG;
    case Read::kOk:
        out->hasUp = ZINQ_TRUE;
        out->up = f.data.u32;
        break;
    case Read::kAbsent: break;
    }
    const char *ver = nullptr;
    // An absent "ver" leaves `ver` NULL, which versionText turns into its "pre" text; one of
    // another type or without a terminator fails the message.
    if (const Read r = optional(message, "ver", ZINQMSG_STRING, &f);
        r == Read::kWrong || (r == Read::kOk && !stringField(message, "ver", &ver)))
        return ZINQ_INVALID_ARG;
    versionText(ver, out->version, sizeof out->version);

    struct AddressField {
        const char *name;
        zinq_u8 type;
        // `type` selects both the accepted field type and the cast of this pointer, so each row's
        // type must agree with its destination.
        void *value;
    };
    const AddressField addresses[] = {
        {"httpaddr", ZINQMSG_IPADDR32, &out->httpAddress},
        {"httpport", ZINQMSG_IPPORT16, &out->httpPort},
        {"hsaddr", ZINQMSG_IPADDR32, &out->httpsAddress},
        {"hsport", ZINQMSG_IPPORT16, &out->httpsPort},
    };
    for (const AddressField &a : addresses) {
        const Read r = optional(message, a.name, a.type, &f);
        if (r == Read::kWrong) return ZINQ_INVALID_ARG;
        // An absent address or port keeps the 0 set at the start.
        if (r != Read::kOk) continue;
        if (a.type == ZINQMSG_IPADDR32)
            *static_cast<zinq_ipaddr32 *>(a.value) = f.data.ipaddr32;
        else
            *static_cast<zinq_ipport16 *>(a.value) = f.data.ipport16;
    }
    // Presence alone decides for these two; neither type nor value is looked at, so a field
    // holding 0 still counts as true.
    out->select = zinqMsg_GetFieldEx(message, "slct", &f, 0) == ZINQ_OK ? ZINQ_TRUE : ZINQ_FALSE;
    out->routed = zinqMsg_GetFieldEx(message, "ro", &f, 0) == ZINQ_OK ? ZINQ_TRUE : ZINQ_FALSE;
    return ZINQ_OK;
}

// Session, reply subject and filters are kept as pointers obtained from the message, not copied,
// so use them while the message is unchanged and alive.
extern "C" zinq_status _qzdDaemonRequest_Decode(zinqMsg message, const char *inbox,
                                                qzdDaemonRequestRec *out) noexcept
{
    out->kind = QZD_REQUEST_NONE;
    out->replySubject = nullptr;
    out->replyHost = 0;
    out->session = nullptr;
    // Entries of `filters` from `filterCount` on are never set here.
    out->filterCount = 0;
    const char *subject = nullptr;
    if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK || subject == nullptr ||
        strcmp(subject, inbox) != 0)
        return ZINQ_INVALID_ARG;
    const char *op = nullptr;
    if (!stringField(message, "op", &op)) return ZINQ_INVALID_ARG;
    if (strcmp(op, "status") == 0) {
        out->kind = QZD_REQUEST_STATUS;
        return ZINQ_OK;
    }
    // An unknown operation is ZINQ_OK with QZD_REQUEST_NONE, while a missing or malformed "op" is
    // an error.
    if (strcmp(op, "get") != 0) return ZINQ_OK;
    const char *what = nullptr;
    if (!stringField(message, "what", &what)) return ZINQ_INVALID_ARG;
    const qzdRequestKind kind = strcmp(what, "sessions") == 0        ? QZD_REQUEST_SESSIONS
                                : strcmp(what, "subscriptions") == 0 ? QZD_REQUEST_SUBSCRIPTIONS
                                : strcmp(what, "host-list") == 0     ? QZD_REQUEST_HOSTS
                                                                     : QZD_REQUEST_NONE;
    // Decided before the reply subject is read, so an unknown "what" succeeds even without one.
    if (kind == QZD_REQUEST_NONE) return ZINQ_OK;

    const char *reply = nullptr;
    if (zinqMsg_GetReplySubject(message, &reply) != ZINQ_OK || reply == nullptr)
        return ZINQ_INVALID_ARG;
    const Tokens replyTokens(reply);
    // The second token of the reply subject carries the requester's address: "X.0A000001.Y" gives
    // 10.0.0.1.
    const zinq_ipaddr32 host = _qzd_HexAddress(replyTokens.at(2));
    if (host == 0 || host == 0xFFFFFFFFu) return ZINQ_INVALID_ARG;

    if (kind == QZD_REQUEST_SUBSCRIPTIONS) {
        zinqMsgField f;
        switch (optional(message, "session", ZINQMSG_STRING, &f)) {
        case Read::kWrong: return ZINQ_INVALID_ARG;
        case Read::kOk:
            if (!stringField(message, "session", &out->session)) return ZINQ_INVALID_ARG;
            break;
        case Read::kAbsent: break;
        }
        // "locl" is read and has no effect.
        if (optional(message, "locl", ZINQMSG_U8, &f) == Read::kWrong) return ZINQ_INVALID_ARG;
        zinq_u32 count = 0;
        if (zinqMsg_GetNumFields(message, &count) != ZINQ_OK) return ZINQ_INVALID_ARG;
        for (zinq_u32 i = 0; i < count; i++) {
            if (zinqMsg_GetFieldByIndex(message, &f, i) != ZINQ_OK) return ZINQ_INVALID_ARG;
            // Filters are the fields without a name; named ones such as "op" and "what" are passed
            // over.
            if (f.name != nullptr && f.name[0] != '\0') continue;
            if (f.type != ZINQMSG_SUBJECT) return ZINQ_CORRUPT_MSG;
            const auto *wire = static_cast<const zinq_u8 *>(f.data.buf);
            // Checked before it is stored, since matching trusts the layout. One filter too many
            // refuses the whole request instead of dropping the excess.
            if (!_qzd_WireSubjectFits(wire, f.size) || out->filterCount >= QZD_REQUEST_MAX_FILTERS)
                return ZINQ_CORRUPT_MSG;
            out->filters[out->filterCount++] = wire;
        }
    }
    // Set last, so a "get" that fails on the way still reads as QZD_REQUEST_NONE, even if some
    // filters were already stored.
    out->kind = kind;
    out->replySubject = reply;
    out->replyHost = host;
    return ZINQ_OK;
}
