// Inbox subjects. See libqz/inbox.h.
#include "libqz/inbox.h"

#include <cstdio>
#include <cstring>

#include "libqz/parse.h"
#include "libqz/subject.h"

namespace {

bool tokenIs(const zinq_u8 *subject, int n, const char *text)
{
    // Tokens are compared whole and with case, which relies on each one ending in NUL inside the
    // encoded subject. A subject with too few tokens gives NULL and so false.
    const char *t = _zinqSubject_FindToken(subject, n);
    return t != nullptr && strcmp(t, text) == 0;
}

int tokenCount(const zinq_u8 *subject)
{
    // The encoded subject carries its token count in the third byte, so at least three bytes must
    // be readable.
    return subject[2];
}

} // namespace

extern "C" zinq_bool _zinqInbox_IsInbox(const zinq_u8 *subject) noexcept
{
    return tokenIs(subject, 1, ZINQ_INBOX_TOKEN) ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqInbox_IsDaemonInbox(const zinq_u8 *subject) noexcept
{
    // The first token is not looked at, so callers that need a true inbox check that separately,
    // as CheckListener does.
    return tokenIs(subject, 3, "DAEMON") || tokenIs(subject, 3, "ROUTED") ||
                   tokenIs(subject, 4, "ROUTED")
               ? ZINQ_TRUE
               : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqInbox_IsAnnounced(const zinq_u8 *subject) noexcept
{
    // Unlike the daemon test above, this accepts BROUTED as third token and ignores ROUTED as
    // fourth.
    return tokenIs(subject, 3, "DAEMON") || tokenIs(subject, 3, "ROUTED") ||
                   tokenIs(subject, 3, "BROUTED")
               ? ZINQ_TRUE
               : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqInbox_PeerOf(const zinq_u8 *subject, zinq_u32 *address,
                                       zinq_u16 *port) noexcept
{
    if (!_zinqInbox_IsInbox(subject)) return ZINQ_FALSE;
    const char *hexip = _zinqSubject_FindToken(subject, 2);
    const char *peer = _zinqSubject_FindToken(subject, 3);
    // The third token must be a P with at least one character behind it, the form that
    // _zinqLink_FormSessionName writes when there is a peering port.
    if (hexip == nullptr || peer == nullptr || strlen(peer) < 2 || peer[0] != 'P')
        return ZINQ_FALSE;
    unsigned int p = 0;
    // Reads at most four hex digits, so the value fits 16 bits: P1F40 gives port 8000. The outputs
    // are set only after the address has parsed too.
    if (sscanf(peer + 1, "%04x", &p) != 1) return ZINQ_FALSE;
    unsigned long a = 0;
    if (sscanf(hexip, "%8lx", &a) != 1) return ZINQ_FALSE;
    *address = static_cast<zinq_u32>(a);
    *port = static_cast<zinq_u16>(p);
    return ZINQ_TRUE;
}

extern "C" zinq_status _zinqInbox_CheckListener(zinq_u32 kind, const zinq_u8 *subject,
                                                const char *text, const char *prefix,
                                                zinq_bool allowWildcards,
                                                zinq_bool *isInbox) noexcept
{
    enum : zinq_u32 { kProcess = 0, kNetwork = 1, kCircuit = 2 };
    *isInbox = _zinqInbox_IsInbox(subject);
    if (!*isInbox) return ZINQ_OK;
    // The prefix is matched against the readable text, while the token checks use the encoded
    // subject; both must describe the same subject.
    const bool ownPrefix = strncmp(text, prefix, strlen(prefix)) == 0;
    // A kind other than the three known ones stays valid here and is subject only to the wildcard
    // check.
    bool valid = true;
    if (kind == kNetwork)
        valid = tokenCount(subject) >= 3 && (_zinqInbox_IsDaemonInbox(subject) || ownPrefix);
    else if (kind == kProcess)
        valid = tokenCount(subject) == 2;
    else if (kind == kCircuit)
        valid = ownPrefix;
    // Wildcards can only turn a valid inbox down; allowing them never rescues one that broke its
    // kind's rule.
    if (valid && !allowWildcards && _zinqSubject_HasWildCards(subject)) valid = false;
    return valid ? ZINQ_OK : ZINQ_INVALID_SUBJECT;
}

extern "C" zinq_status _zinqInbox_Format(char *buffer, zinq_u32 limit, const char *prefix,
                                         zinq_u64 number) noexcept
{
    // A prefix of at most 63 characters and 20 digits; the caller's buffer is written only
    // when the whole inbox fits.
    char inbox[128];
    const int n = snprintf(inbox, sizeof inbox, "%s%llu", prefix,
                           static_cast<unsigned long long>(number));
    // snprintf answers the full length without the NUL, hence >= and not >: with a limit of 24, 23
    // characters fit and 24 are refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof inbox || static_cast<zinq_u32>(n) >= limit)
        return ZINQ_INSUFFICIENT_BUFFER;
    memcpy(buffer, inbox, static_cast<size_t>(n) + 1);
    return ZINQ_OK;
}
