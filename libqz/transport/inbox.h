// Inboxes: the private subjects of one transport, which carry replies and other point-to-point
// traffic. A NETWORK transport's inboxes are "_INBOX", the tokens of its session name and a
// decimal number; the intra-process transport's are "_INBOX" and a number. Daemon inboxes
// (third token "DAEMON", or "ROUTED" as third or fourth token) belong to daemons and routers.
//
// The helpers here read wire subjects (libqz/subject/subject.h) and take no lock.
#pragma once

#include "zinq/status.h"
#include "zinq/types.h"

#define ZINQ_INBOX_TOKEN "_INBOX"

ZINQ_EXTERN_C_BEGIN

// The first token is "_INBOX".
zinq_bool _zinqInbox_IsInbox(const zinq_u8 *subject) noexcept;
// The third token is "DAEMON" or "ROUTED", or the fourth is "ROUTED".
zinq_bool _zinqInbox_IsDaemonInbox(const zinq_u8 *subject) noexcept;
// An inbox listen that a reconnecting link announces again: third token "DAEMON", "ROUTED" or
// "BROUTED".
zinq_bool _zinqInbox_IsAnnounced(const zinq_u8 *subject) noexcept;
// For an inbox of the "P" session form ("_INBOX.<8 hex address>.P<4 hex port>...."): the
// peer's point-to-point engine, address and port in host order. False when any part does not
// parse.
zinq_bool _zinqInbox_PeerOf(const zinq_u8 *subject, zinq_u32 *address, zinq_u16 *port) noexcept;

// The inbox rules of a listener subject, by transport kind (0 intra-process, 1 NETWORK, 2
// virtual circuit). On a NETWORK transport an inbox has at least 3 tokens and is a daemon
// inbox or begins with the transport's prefix; on the intra-process transport it has exactly
// 2 tokens; on a circuit it begins with the prefix. Wildcards only with allowWildcards.
// 20 for a violation; *isInbox tells whether the subject is an inbox.
zinq_status _zinqInbox_CheckListener(zinq_u32 kind, const zinq_u8 *subject, const char *text,
                                     const char *prefix, zinq_bool allowWildcards,
                                     zinq_bool *isInbox) noexcept;

// prefix then the number in decimal; 70, with the buffer untouched, when it does not fit
// with its NUL.
zinq_status _zinqInbox_Format(char *buffer, zinq_u32 limit, const char *prefix,
                              zinq_u64 number) noexcept;

ZINQ_EXTERN_C_END
