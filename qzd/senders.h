// What one receive session of an engine keeps of the remote senders it hears: the one policy of
// both engines (QRDP senders, PGM receiver sessions), so that packets from any host of the
// segment cannot make a daemon hold more than a bounded number of senders, nor keep a sender
// that has fallen silent.
//
// - At most QZD_MAX_SENDERS senders at once; a new one beyond that is refused and its packets
//   dropped, with one log line each time the bound is reached (not one per packet).
// - A sender silent for the reliability time and two of its announcement periods (null
//   broadcasts, ambient SPMs) is forgotten: it no longer holds anything the receiver could
//   still be given, and an honest sender that speaks again is taken up as a new stream.
//
// The functions are inline and lock-free: the engine calls them under its own session lock.
#pragma once

#include "libqz/base/log.h"
#include "zinq/types.h"

// Senders (PGM: receiver sessions) one engine session table keeps at once.
#define QZD_MAX_SENDERS 1024u

// The bound's state: whether the refusal has been logged since the count last fell below it.
typedef struct qzdSenderBoundRec {
    zinq_bool refusedLogged;
} qzdSenderBoundRec;

// Whether one more sender may be kept beside `held`. A refusal logs once, naming the engine
// ("qrdp", "pgm"); the log is re-armed once the count is below the bound again.
inline bool _qzdSenders_Admit(qzdSenderBoundRec *bound, zinq_u32 held, const char *engine) noexcept
{
    if (held < QZD_MAX_SENDERS) {
        bound->refusedLogged = ZINQ_FALSE;
        return true;
    }
    if (!bound->refusedLogged)
        _zinq_derror("%s: %u senders already; packets of further senders are dropped.", engine,
                     QZD_MAX_SENDERS);
    bound->refusedLogged = ZINQ_TRUE;
    return false;
}

// Seconds a sender may stay silent before it is forgotten: its reliability time and two of its
// announcement periods, divided by the daemon's test time scale (1 outside tests).
inline zinq_f64 _qzdSenders_SilenceLimit(zinq_f64 reliability, zinq_f64 announcePeriod,
                                         zinq_f64 timeScale) noexcept
{
    if (!(timeScale >= 1)) timeScale = 1;
    return (reliability + 2 * announcePeriod) / timeScale;
}

// Whether a sender last heard at `lastHeard` (seconds) is to be forgotten at `now`.
inline bool _qzdSenders_Expired(zinq_f64 now, zinq_f64 lastHeard, zinq_f64 reliability,
                                zinq_f64 announcePeriod, zinq_f64 timeScale) noexcept
{
    return now - lastHeard > _qzdSenders_SilenceLimit(reliability, announcePeriod, timeScale);
}
