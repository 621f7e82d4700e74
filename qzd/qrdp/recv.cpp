// The multicast receive side.
#include "qzd/qrdp/recv.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "qzd/qrdp/seam.h"
#include "zinq/msg.h"

namespace {

// Turns incoming multicast packets into one ordered stream per sender. A packet enters its
// session, findSender picks or makes the sender, windowLogic fills skipped numbers with
// placeholders, and commit delivers what has become deliverable. Gaps are driven by three timers:
// the request timer asks for missing numbers, the monitor timer checks whether repairs come, and
// the lost timer gives up. Handlers and timer callbacks work inside an entered session and hold a
// sender reference while they use it, since a sender can be removed meanwhile.
constexpr zinq_f64 kBackoffRedraw = 60;
constexpr zinq_f64 kFastMonitor = 0.1;
// 2^16 is 65536 seconds, the longest monitor period requestPass can set.
constexpr zinq_u32 kMaxExponent = 16; // monitor periods stop doubling at about 18 hours

// With the top bit set, the low 16 bits tell apart several daemons at one address; otherwise the
// key port is 0. For example 0x80001F90 gives 0x1F90, which is 8080.
zinq_u32 keyPortOf(zinq_u32 instance)
{
    return (instance & 0x80000000u) != 0 ? instance & 0xFFFFu : 0;
}

// The result lies between 0 and maxBackoff - 1 milliseconds: with maxBackoff 250, a random 1234
// gives 234, or 0.234 s. It is shared by the request timers of the session's senders until the
// next draw. maxBackoff must not be 0, which createMulticastRecv sees to.
void drawBackoff(qzdQrdpRecvSessionRec *s)
{
    s->backoffDelay = zinq_f64(gQzdQrdp.env->random() % s->maxBackoff) / 1000.0;
}

void freeRecvSession(qzdQrdpSessionRec *general)
{
    // The cast holds only while the general part is the first member of the receive session.
    auto *s = reinterpret_cast<qzdQrdpRecvSessionRec *>(general);
    _zinqU64Hash_Destroy(s->senders);
    _qzdQrdp_RingFree(&s->load);
}

// How often a session looks for silent senders: every null-broadcast period (scaled in tests).
zinq_f64 expirySweep(zinq_f64 timeScale)
{
    // A scale of 10 makes the sweep ten times as frequent; a scale below 1 counts as 1, so the
    // sweep is never slower than the period.
    return QRDP_NULL_BC_PERIOD / (timeScale >= 1 ? timeScale : 1);
}

void stopTimers(qzdQrdpSenderRec *r)
{
    qzdQrdpSessionRec *g = &r->session->general;
    clear_timer(g, r, QRDP_TIMER_LOST, &r->lostTimer);
    clear_timer(g, r, QRDP_TIMER_REQUEST, &r->requestTimer);
    clear_timer(g, r, QRDP_TIMER_MONITOR, &r->monitorTimer);
}

// Takes a sender out of its session: no timer of it runs again. Session mutex held.
void removeSender(qzdQrdpRecvSessionRec *s, qzdQrdpSenderRec *r)
{
    _zinqU64Hash_Remove(s->senders, _qzdQrdp_Key(r->keyPort, r->sourceId));
    // Code still holding a reference tests this flag before it commits or runs a timer pass.
    r->alive = ZINQ_FALSE;
    stopTimers(r);
    _qzdQrdp_SenderRelease(r);
}

void giveUpGap(qzdQrdpSenderRec *r);

// Senders silent past the reliability time and two null-broadcast periods hold nothing that
// could still be had: they go. Session mutex held.
void forgetSilentSenders(qzdQrdpRecvSessionRec *s)
{
    const zinq_f64 now = gQzdQrdp.env->now();
    // Each scan ends at the first silent sender, and a new iterator starts after the removal, so
    // no iterator is used across a change of the table.
    for (;;) {
        qzdQrdpSenderRec *silent = nullptr;
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(s->senders, &it);
        zinq_u64 key;
        void *value;
        while (silent == nullptr && _zinqU64Hash_Next(&it, &key, &value)) {
            auto *r = static_cast<qzdQrdpSenderRec *>(value);
            if (_qzdSenders_Expired(now, r->lastHeard, s->general.reliability,
                                    QRDP_NULL_BC_PERIOD, gQzdQrdp.settings.timeScale))
                silent = r;
        }
        if (silent == nullptr) return;
        removeSender(s, silent);
    }
}

// Arms the lost timer (reliability time) and the request timer (back-off delay) for a gap;
// false when either cannot be armed (both are then stopped).
bool armGapTimers(qzdQrdpSenderRec *r)
{
    qzdQrdpRecvSessionRec *s = r->session;
    if (_qzdQrdp_TimerStart(r, QRDP_TIMER_LOST, s->general.reliability, &r->lostTimer) !=
        ZINQ_OK) {
        _zinq_derror("unable to set inbc_retransLostTimer: %s.", "timer failure");
        // A request timer without the lost timer would keep asking with nothing to end the wait,
        // so both run or neither does.
        clear_timer(&s->general, r, QRDP_TIMER_REQUEST, &r->requestTimer);
        return false;
    }
    if (_qzdQrdp_TimerStart(r, QRDP_TIMER_REQUEST, s->backoffDelay, &r->requestTimer) !=
        ZINQ_OK) {
        _zinq_derror("unable to set inbc_retransTimer: %s.", "timer failure");
        clear_timer(&s->general, r, QRDP_TIMER_LOST, &r->lostTimer);
        return false;
    }
    return true;
}

// The first placeholder from `from` on that is not lost; 0 when none.
zinq_u32 firstMissing(const qzdQrdpQueueRec *q, zinq_u32 from)
{
    qzdQrdpMessageRec *head = firstMessage(q);
    if (head == nullptr) return 0;
    if (from < head->sequence) from = head->sequence;
    for (zinq_u32 n = from;; n++) {
        qzdQrdpMessageRec *m = findMessage(q, n);
        if (m == nullptr) return 0;
        if (m->buffer == nullptr && (m->flags & QRDP_MSG_LOST) == 0) return n;
        if (n == 0xFFFFFFFFu) return 0;
    }
}

// The counterpart from the tail downwards; giveUpGap uses it to set a new gap end. Lost
// placeholders do not count as missing.
zinq_u32 lastMissing(const qzdQrdpQueueRec *q)
{
    if (q->count == 0) return 0;
    for (zinq_u32 i = q->count; i-- > 0;) {
        qzdQrdpMessageRec *m = q->slots[(q->head + i) & q->mask];
        if (m->buffer == nullptr && (m->flags & QRDP_MSG_LOST) == 0) return m->sequence;
    }
    return 0;
}

// lastCommitted goes in by address, so callers must read it again afterwards, and entries they
// looked up before may have left the queue.
void commit(qzdQrdpSenderRec *r)
{
    qzdQrdpRecvSessionRec *s = r->session;
    _qzdQrdp_Commit(&s->general, r->sourceId, s->group, ZINQ_TRUE, &r->lastCommitted, r->reorder,
                    r->replyPort);
}

// Everything up to `g` that is still missing can no longer be had: its placeholders are lost,
// and what did arrive of those numbers is delivered in order all the same (a received message
// is never thrown away because an older one is gone). Returns how many numbers were lost.
zinq_u32 giveUpThrough(qzdQrdpSenderRec *r, zinq_u32 g)
{
    qzdQrdpQueueRec *q = r->reorder;
    zinq_u32 lost = 0;
    for (zinq_u32 i = 0; i < q->count; i++) {
        qzdQrdpMessageRec *m = q->slots[(q->head + i) & q->mask];
        if (m->sequence > g) break;
        if (m->buffer == nullptr && (m->flags & QRDP_MSG_LOST) == 0) {
            m->flags |= QRDP_MSG_LOST;
            lost++;
        }
    }
    commit(r);
    if (r->lastCommitted >= g) return lost;
    // Left up to g: numbers with no entry at all, and a message whose other fragments are gone.
    lost += g - r->lastCommitted;
    while (qzdQrdpMessageRec *head = firstMessage(q)) {
        if (head->sequence > g) break;
        if ((head->flags & QRDP_MSG_LOST) != 0) lost--; // counted above
        // Removing from the head keeps the remaining numbers consecutive, which the queue's lookup
        // depends on.
        removeMessageAtIndex(q, q->head);
    }
    r->lastCommitted = g;
    return lost;
}

// The gap logic shared by data (end = number - 1) and null broadcasts (end = highest sent).
void windowLogic(qzdQrdpSenderRec *r, zinq_u32 end, zinq_u16 window, zinq_u32 number)
{
    qzdQrdpRecvSessionRec *s = r->session;
    qzdQrdpQueueRec *q = r->reorder;
    zinq_u32 count = 0;
    bool known = _qzdQrdp_WindowCount(window, &count);
    zinq_u64 held = 0; // the oldest number the sender still holds
    // With a count of 500, number 5000 gives 5000 - 500 + 1 = 4501, and number 1200 gives 1001,
    // since 500 + 1000 exceeds it. The 64-bit sum cannot overflow.
    if (known) held = zinq_u64{count} + 1000 > number ? 1001 : zinq_u64{number} - count + 1;
    // A repair or late packet brings an end below what is already known; the range never moves
    // backwards.
    if (end < r->highestSeen) end = r->highestSeen;
    // 0 means the stream has not begun. It begins here without asking for anything older: a first
    // data packet 500 passes end 499, so 500 is the next number to deliver.
    if (r->lastCommitted == 0) {
        r->lastCommitted = r->highestSeen = end;
        return;
    }
    if (r->lastCommitted >= end) {
        r->highestSeen = r->lastCommitted;
        return;
    }
    if (end - r->highestSeen > QRDP_MAX_GAP) {
        // Further on than any gap the sender could be waited for: no repair can fill it, so
        // the stream is taken up anew from here, as after a restart; what was skipped is lost
        // and said so.
        zinq_u32 lost = giveUpThrough(r, end);
        _qzdQrdp_ReportError(&s->general, QRDP_ERR_IN_TIMED_OUT, r->sourceId, r->replyPort,
                             lost);
        stopTimers(r);
        shrinkMessageQueue(q);
        r->highestSeen = r->gapEnd = end;
        // nextExpected beyond gapEnd marks that no gap is open.
        r->nextExpected = r->requestEnd = end + 1;
        r->progress = r->fastMonitoring = ZINQ_FALSE;
        return;
    }
    // What this sender may be waited for: its own bound, and what the session's other senders
    // leave of the session's.
    zinq_u32 cap = QRDP_MAX_GAP;
    // Only a growing range needs the session's share worked out. The other senders' open spans are
    // summed anew each time, so there is no running total to keep in step when a sender goes.
    if (end > r->highestSeen) {
        zinq_u64 others = 0;
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(s->senders, &it);
        zinq_u64 key;
        void *value;
        while (_zinqU64Hash_Next(&it, &key, &value)) {
            auto *other = static_cast<qzdQrdpSenderRec *>(value);
            if (other != r && other->highestSeen > other->lastCommitted)
                others += other->highestSeen - other->lastCommitted;
        }
        zinq_u64 left = others < QRDP_SESSION_SPAN ? QRDP_SESSION_SPAN - others : 0;
        // The cap is lowered only when this sender would exceed what is left. If the others use up
        // the whole span, it becomes 0 and everything up to `end` is given up below.
        if (left < cap && end - r->lastCommitted > left) {
            cap = static_cast<zinq_u32>(left);
            if (!s->spanLogged)
                _zinq_derror("qrdp: senders on port %hu wait for %u numbers; older numbers of "
                             "new gaps are given up.",
                             ntohs(s->general.port), QRDP_SESSION_SPAN);
            s->spanLogged = ZINQ_TRUE;
        } else if (left >= QRDP_MAX_GAP) {
            // The message is armed again only once a full QRDP_MAX_GAP is free, so a session
            // hovering at the limit does not log for every packet.
            s->spanLogged = ZINQ_FALSE;
        }
    }
    if (end > r->highestSeen)
        _qzdQrdp_ReportError(&s->general, QRDP_ERR_GAP, r->sourceId, r->replyPort,
                             end - r->highestSeen);
    zinq_u64 giveUp = 0;
    if (!known) {
        // Without a usable window nobody knows what the sender still holds: a jump of up to
        // largestBlindGap is asked for, a larger one is given up whole.
        if (zinq_u64{end} > zinq_u64{r->highestSeen} + s->largestBlindGap) giveUp = end;
    } else if (held > zinq_u64{r->lastCommitted} + 1 && held != 1) {
        // Numbers below the oldest one still held cannot be repaired. With held 4501 and
        // lastCommitted 4000, everything through 4500 is given up and the wait goes on from 4501.
        giveUp = held - 1;
    }
    // No more placeholders than a sender can be waited for: older numbers count as lost.
    if (end - r->lastCommitted > cap && end - cap > giveUp) giveUp = end - cap;
    // held - 1 can lie beyond `end`; the packet's own number must not be given up with the gap.
    if (giveUp > end) giveUp = end;
    if (giveUp > r->lastCommitted) {
        auto g = static_cast<zinq_u32>(giveUp);
        zinq_u32 lost = giveUpThrough(r, g);
        _qzdQrdp_ReportError(&s->general, QRDP_ERR_IN_TIMED_OUT, r->sourceId, r->replyPort,
                             lost);
        if (r->highestSeen < g) r->highestSeen = g;
        shrinkMessageQueue(q);
        r->progress = r->fastMonitoring = ZINQ_FALSE;
        r->nextExpected = g + 1;
        // The timers belonged to a gap whose front has just gone; they are armed again below for
        // whatever is left of it.
        stopTimers(r);
        if (g >= end) {
            r->requestEnd = r->nextExpected;
            return;
        }
        // Part of an older gap reaches beyond g. Its first number still missing becomes the new
        // start, and the full reliability time begins again.
        if (r->nextExpected <= r->gapEnd) {
            if (zinq_u32 first = firstMissing(q, r->nextExpected); first != 0) {
                r->nextExpected = first;
                if (!armGapTimers(r)) {
                    giveUpGap(r);
                    return;
                }
            }
        }
        // requestEnd equal to nextExpected means that no pass has covered this range yet, so the
        // next one runs to gapEnd.
        r->requestEnd = r->nextExpected;
    }
    if (end <= r->highestSeen) return;
    qzdQrdpMessageRec *tail = lastMessage(q);
    // An empty queue has no tail to follow, so the placeholders then start right after the last
    // committed number.
    zinq_u32 start = tail != nullptr ? tail->sequence + 1 : r->lastCommitted + 1;
    zinq_u32 oldHighest = r->highestSeen;
    r->highestSeen = r->gapEnd = end;
    bool armed = false;
    // With a timer already running, the new numbers only extend gapEnd and are picked up by a
    // later pass over the range.
    if (r->lostTimer == 0 && r->requestTimer == 0 && r->monitorTimer == 0) {
        if (!armGapTimers(r)) {
            // Without timers nobody would ever ask for the gap or give it up: give it up now.
            for (zinq_u32 n = start; n <= end && n >= start; n++) {
                if (save_message(q, nullptr, n) == nullptr) break;
            }
            r->nextExpected = start;
            r->requestEnd = end;
            giveUpGap(r);
            return;
        }
        armed = true;
        r->nextExpected = r->requestEnd = start;
    }
    zinq_u32 placed = 0;
    for (zinq_u32 n = start; n <= end && n >= start; n++) {
        qzdQrdpMessageRec *m = save_message(q, nullptr, n);
        if (m == nullptr) break;
        placed = n;
    }
    if (placed == end) return;
    // Memory ran out part way. Pulling highestSeen back to the last placeholder makes the rest
    // count as a new gap when the next packet arrives.
    if (placed != 0) {
        r->highestSeen = r->gapEnd = placed;
        return;
    }
    // No placeholder was made, so the old state returns. Timers armed just above are stopped too,
    // for they would find nothing to ask for.
    r->highestSeen = oldHighest;
    if (armed) {
        clear_timer(&s->general, r, QRDP_TIMER_LOST, &r->lostTimer);
        clear_timer(&s->general, r, QRDP_TIMER_REQUEST, &r->requestTimer);
        r->nextExpected = r->gapEnd = r->requestEnd;
    }
}

// Gives up what is missing up to the request end (the gap end when the pass has not started),
// then starts over on what remains. Session mutex held.
void giveUpGap(qzdQrdpSenderRec *r)
{
    qzdQrdpRecvSessionRec *s = r->session;
    qzdQrdpQueueRec *q = r->reorder;
    stopTimers(r);
    if (r->requestEnd <= r->nextExpected) r->requestEnd = r->gapEnd;
    zinq_u32 lost = 0;
    for (zinq_u32 n = r->nextExpected; n <= r->requestEnd && n >= r->nextExpected; n++) {
        qzdQrdpMessageRec *m = findMessage(q, n);
        if (m == nullptr) {
            // A number below the head has already left the queue; one without an entry past that
            // point lies beyond the tail.
            if (firstMessage(q) != nullptr && n < firstMessage(q)->sequence) continue;
            break;
        }
        if (m->buffer == nullptr && (m->flags & QRDP_MSG_LOST) == 0) {
            m->flags |= QRDP_MSG_LOST;
            lost++;
        }
        if (n == 0xFFFFFFFFu) break;
    }
    if (lost > 0)
        _qzdQrdp_ReportError(&s->general, QRDP_ERR_IN_NOT_SATISFIED, r->sourceId, r->replyPort,
                             lost);
    r->gapEnd = r->requestEnd;
    r->nextExpected = r->requestEnd + 1;
    if (zinq_u32 first = firstMissing(q, r->nextExpected); first != 0) {
        // Equal values mark a pass not yet started, so the next request covers everything up to
        // the new gapEnd.
        r->nextExpected = r->requestEnd = first;
        r->gapEnd = lastMissing(q);
    }
    r->progress = r->fastMonitoring = ZINQ_FALSE;
    if (r->nextExpected <= r->gapEnd && firstMissing(q, r->nextExpected) != 0) {
        if (!armGapTimers(r)) {
            // Goes no more than one level deeper: requestEnd equals nextExpected, so the nested
            // call takes the range up to the last missing number and leaves nothing to arm timers
            // for.
            giveUpGap(r);
            return;
        }
    }
    if (r->alive) commit(r);
}

// Sends the request built so far to the sender: 24 header bytes and the list.
void sendRequest(qzdQrdpSenderRec *r, zinq_u8 *request, zinq_u32 listLength)
{
    qzdQrdpRecvSessionRec *s = r->session;
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = s->general.sourceId;
    h.instance = s->general.instance;
    qzdNetworkRec *network = s->general.network;
    h.destination = network->keyed ? network->groups[0] : r->replyAddress;
    h.type = QRDP_REQUEST;
    h.window = QRDP_REQUEST_WINDOW;
    h.sequence = listLength;
    _qzdQrdp_EncodeHeader(&h, request, QRDP_CONTROL_SIZE);
    s->general.destination.sin_addr.s_addr = r->replyAddress;
    s->general.destination.sin_port = r->replyPort;
    gQzdQrdp.env->sendTo(s->general.interface, s->general.port, request,
                         QRDP_CONTROL_SIZE + listLength, nullptr, 0, &s->general.destination,
                         ZINQ_FALSE);
    s->general.sendCounter++;
}

// Whether asking `r` for `number` is suppressed: this host asks again for too large a share of
// what it received over the reliability time, and its load is above the receive threshold.
bool suppressRxReq(qzdQrdpSenderRec *r, zinq_u32 number)
{
    const qzdQrdpSettingsRec &settings = gQzdQrdp.settings;
    qzdQrdpRecvSessionRec *s = r->session;
    if (settings.rxcLoss == 0 || s->general.reliability == 0) return false;
    if (r->rxcRequests > s->packetsReceived) {
        r->rxcRequests = 0;
        r->rxcRepeats = 0;
    }
    r->rxcRequests++;
    if (number > r->rxcHighest) r->rxcHighest = number;
    else r->rxcRepeats++;
    if (r->rxcRepeats == 0 ||
        zinq_f64(r->rxcRepeats) / zinq_f64(r->rxcRequests) < settings.rxcRatio)
        return false;
    const qzdQrdpSampleRec *first = _qzdQrdp_RingOldest(&s->load);
    const qzdQrdpSampleRec *last = _qzdQrdp_RingNewest(&s->load);
    if (first == nullptr || last->time - first->time <= 0) return false;
    // The samples hold bytes, so the factor 8 gives bits per second: 1,250,000 bytes in 10 s are
    // 1,000,000 bit/s. A single sample has no time span and was turned away above.
    if (8 * (zinq_f64(last->second) - zinq_f64(first->second)) / (last->time - first->time) <
        settings.rxcRecvThreshold)
        return false;
    // Testing for 0 first keeps the division defined. The requests are this sender's, the packets
    // those of the whole session.
    return s->packetsReceived == 0 ||
           zinq_f64(r->rxcRequests) / zinq_f64(s->packetsReceived) >= settings.rxcLoss;
}

// One request pass over the range; several requests when it lists more than 200 numbers.
void requestPass(qzdQrdpSenderRec *r)
{
    qzdQrdpRecvSessionRec *s = r->session;
    clear_timer(&s->general, r, QRDP_TIMER_REQUEST, &r->requestTimer);
    zinq_u32 rangeEnd;
    // An unfinished range is asked for again with a longer monitor period; a new range starts at
    // exponent 1. With nextExpected 10, requestEnd 20 and gapEnd 30, this pass covers 10 to 20 and
    // leaves 21 to 30 for later.
    if (r->nextExpected < r->requestEnd) {
        rangeEnd = r->requestEnd;
        if (r->backoffExponent < kMaxExponent) r->backoffExponent++;
    } else {
        rangeEnd = r->gapEnd;
        r->backoffExponent = 1;
    }
    zinq_u8 request[QRDP_REQUEST_BUFFER];
    zinq_u32 listLength = 0;
    zinq_u32 added = 0;
    for (zinq_u32 n = r->nextExpected; n <= rangeEnd && n >= r->nextExpected; n++) {
        qzdQrdpMessageRec *m = findMessage(r->reorder, n);
        if (m == nullptr) {
            qzdQrdpMessageRec *head = firstMessage(r->reorder);
            if (head != nullptr && n < head->sequence) continue;
            break;
        }
        // Placeholders given up in the meantime keep their place in the queue but must not be
        // asked for again.
        if (m->buffer != nullptr || (m->flags & QRDP_MSG_LOST) != 0) continue;
        if (suppressRxReq(r, n)) {
            _qzdQrdp_ReportError(&s->general, QRDP_ERR_SUPPRESSED, r->sourceId, r->replyPort, 1);
            if (n == 0xFFFFFFFFu) break;
            continue;
        }
        // A full list is sent only when another number is waiting, so the final request after the
        // loop is never empty.
        if (listLength == QRDP_REQUEST_MAX_LIST) {
            sendRequest(r, request, listLength);
            listLength = 0;
        }
        _qzdQrdp_SetU32(request + QRDP_CONTROL_SIZE + listLength, n);
        listLength += 4;
        added++;
        if (n == 0xFFFFFFFFu) break;
    }
    // Nothing was listed, so there are no repairs to watch for: the monitor is not started and the
    // lost timer is left as it was.
    if (added == 0) return;
    // Cleared before the monitor starts, so that its first tick judges only repairs that came
    // after this pass.
    r->progress = ZINQ_FALSE;
    r->requestEnd = rangeEnd;
    // The period is 2 to the exponent in seconds: 2 s for a first pass, then 4, 8 and so on while
    // the same range is repeated.
    if (_qzdQrdp_TimerStart(r, QRDP_TIMER_MONITOR, std::ldexp(1.0, int(r->backoffExponent)),
                            &r->monitorTimer) != ZINQ_OK)
        _zinq_derror("unable to set inbc_retransMonitorTimer: %s.", "timer failure");
    sendRequest(r, request, listLength);
}

// Repairs since the last tick leave the monitor armed for another look. Without any, control goes
// back to the request timer, whose pass asks again; this cycle goes on until the gap is filled or
// the lost timer fires.
void monitorTick(qzdQrdpSenderRec *r)
{
    if (r->progress) {
        r->progress = ZINQ_FALSE;
        return;
    }
    qzdQrdpRecvSessionRec *s = r->session;
    clear_timer(&s->general, r, QRDP_TIMER_MONITOR, &r->monitorTimer);
    r->fastMonitoring = ZINQ_FALSE;
    if (_qzdQrdp_TimerStart(r, QRDP_TIMER_REQUEST, s->backoffDelay, &r->requestTimer) != ZINQ_OK)
        _zinq_derror("unable to set inbc_retransTimer: %s.", "timer failure");
}

// Finds the receive session of a packet and enters it; NULL when there is none. No lock held.
qzdQrdpRecvSessionRec *enterSession(const qzdIncomingPacketRec *p)
{
    // The daemon mutex covers both the lookup and the entering, so the entry cannot lose its
    // session in between. A caller that gets a session must leave it with _qzdQrdp_CallbackExit.
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    if (gQzdQrdp.env->shuttingDown()) return nullptr;
    qzdQrdpEntryRec *entry = nullptr;
    if (_qzdQrdp_Lookup(p->servicePort, p->multicastDestination, QRDP_RECEIVE, &entry) !=
        ZINQ_OK) {
        _qzdQrdp_DetectPacketErrors(p->servicePort, p->multicastDestination, ZINQ_FALSE,
                                    p->source, p->sourcePort);
        return nullptr;
    }
    qzdQrdpRecvSessionRec *s = entry->receive;
    if (s == nullptr) return nullptr;
    // With reusePort set, packets for groups outside this network can arrive here; only those sent
    // to one of its own groups go on.
    if (gQzdQrdp.settings.reusePort != 0) {
        qzdNetworkRec *network = entry->network;
        bool ours = false;
        for (zinq_u32 i = 0; i < network->groupCount; i++)
            ours = ours || network->groups[i] == p->packetDestination;
        if (!ours) return nullptr;
    }
    return _qzdQrdp_CallbackEnter(&s->general) ? s : nullptr;
}

// A restart notice for the core: a message whose "hostaddr" names the restarted daemon.
bool queueRestartNotice(qzdQrdpRecvSessionRec *s, zinq_ipaddr32 host, zinq_ipport16 oldPort)
{
    zinqMsg notice = nullptr;
    if (zinqMsg_Create(&notice) != ZINQ_OK ||
        zinqMsg_AddIPAddr32Ex(notice, "hostaddr", host, 0) != ZINQ_OK) {
        if (notice != nullptr) zinqMsg_Destroy(notice);
        _zinq_derror("out of memory generating restarted advisory");
        return false;
    }
    _zinqBuffer buffer = _zinqMsg_Buffer(notice);
    zinq_u32 offset = notice->wire_off;
    zinq_u32 length = _qzdQrdp_GetU32(buffer->data + offset);
    // The extra reference keeps the buffer alive once the message is destroyed. Offset and length
    // are read before that for the same reason: they come from the message.
    _zinq_AtomicIncrement(&buffer->refs, &buffer->lock);
    zinqMsg_Destroy(notice);
    gQzdQrdp.env->queueBuffer(s->general.network, buffer, s->general.port, host, s->group,
                              length, offset, ZINQ_TRUE, ZINQ_TRUE, oldPort);
    return true;
}

// The sender of a packet. Only a packet from the address its source id names is taken for that
// sender, so another host of the segment cannot move its numbers, change its reliability or
// reset its stream. A changed instance word is a restart when a data packet brings it: the old
// stream goes and the core hears of the restart. Only data makes a sender, and no more than
// QZD_MAX_SENDERS are kept. Session mutex held; NULL when the packet is to be dropped.
qzdQrdpSenderRec *findSender(qzdQrdpRecvSessionRec *s, const qzdIncomingPacketRec *p,
                             const qzdQrdpHeaderRec &h, bool isData)
{
    // A daemon sends from the address it names: a packet from elsewhere is someone else's,
    // whatever numbers it carries.
    if (p->source != h.sourceId) return nullptr;
    zinq_u32 keyPort = keyPortOf(h.instance);
    zinq_u64 key = _qzdQrdp_Key(static_cast<zinq_ipport16>(keyPort), h.sourceId);
    void *value = nullptr;
    qzdQrdpSenderRec *r = nullptr;
    if (_zinqU64Hash_Get(s->senders, key, &value) == ZINQ_OK)
        r = static_cast<qzdQrdpSenderRec *>(value);
    bool reuse = gQzdQrdp.settings.reusePort != 0;
    // With reusePort on and a key port present, a changed source port counts as a restart too,
    // even if the instance word is the same.
    if (r != nullptr && r->instance == h.instance && (!reuse || keyPort == 0 ||
                                                      r->replyPort == p->sourcePort)) {
        r->lastHeard = gQzdQrdp.env->now();
        return r;
    }
    if (!isData) return nullptr;
    // The limit concerns only senders not yet in the table; a restarted one takes the place of its
    // old entry.
    if (r == nullptr && !_qzdSenders_Admit(&s->senderBound, s->senders->nU, "qrdp"))
        return nullptr;
    if (r != nullptr) {
        // Read before the removal, which may free the record.
        zinq_ipport16 oldPort = r->replyPort;
        removeSender(s, r);
        s->general.restartedPeer = h.sourceId;
        s->general.restartedPeerPort = static_cast<zinq_ipport16>(keyPort);
        // Without the notice the packet is dropped. The old sender is already gone, so a later
        // data packet creates it afresh through the path for unknown senders.
        if (!queueRestartNotice(s, h.sourceId, oldPort)) return nullptr;
    }
    r = static_cast<qzdQrdpSenderRec *>(calloc(1, sizeof(qzdQrdpSenderRec)));
    if (r == nullptr || (r->reorder = initMessageQueue(4, h.sourceId)) == nullptr) {
        free(r);
        _zinq_derror("out of memory allocating host.");
        return nullptr;
    }
    r->instance = h.instance;
    r->session = s;
    r->sourceId = h.sourceId;
    // This reference belongs to the table and is given back by removeSender.
    r->refcount = 1;
    r->alive = ZINQ_TRUE;
    r->keyPort = static_cast<zinq_ipport16>(keyPort);
    // A daemon with a key port is answered at the port it sends from; otherwise requests go to the
    // session's own port.
    r->replyPort = keyPort != 0 ? p->sourcePort : s->general.port;
    r->replyAddress = p->source;
    r->lastHeard = gQzdQrdp.env->now();
    if (_zinqU64Hash_Set(s->senders, key, r) != ZINQ_OK) {
        destroyMessageQueue(r->reorder);
        free(r);
        _zinq_derror("out of memory allocating for host.");
        return nullptr;
    }
    // Every sender keeps its session alive; the last _qzdQrdp_SenderRelease gives this back.
    // Counting only after the table insert means the failures above have nothing to undo.
    s->general.refcount++;
    return r;
}

} // namespace

void _qzdQrdp_SenderRetain(void *sender) noexcept
{
    auto *r = static_cast<qzdQrdpSenderRec *>(sender);
    zinq::MutexLock lock(r->session->general.mutex);
    r->refcount++;
}

// The last release frees the queue and the sender, then drops the sender's hold on the session.
// The session pointer is fetched first because the sender is gone by then.
void _qzdQrdp_SenderRelease(void *sender) noexcept
{
    auto *r = static_cast<qzdQrdpSenderRec *>(sender);
    qzdQrdpRecvSessionRec *s = r->session;
    bool last;
    {
        zinq::MutexLock lock(s->general.mutex);
        last = --r->refcount == 0;
    }
    if (!last) return;
    // Records go before the queue, as destroyMessageQueue frees only the array.
    removeAllMessages(r->reorder);
    destroyMessageQueue(r->reorder);
    free(r);
    _qzdQrdp_Release(&s->general);
}

zinq_status createMulticastRecv(qzdQrdpEntryRec *entry, qzdNetworkRec *network,
                                zinq_ipaddr32 group) noexcept
{
    auto *s = static_cast<qzdQrdpRecvSessionRec *>(calloc(1, sizeof(qzdQrdpRecvSessionRec)));
    if (s == nullptr) return ZINQ_NO_MEMORY;
    if (!createGeneralInfo(&s->general, network, entry->port, entry->localAddress, group,
                           entry->instanceId, freeRecvSession, ZINQ_TRUE)) {
        free(s);
        return ZINQ_NO_MEMORY;
    }
    s->senders = _zinqU64Hash_Create(16);
    if (s->senders == nullptr) {
        // Once createGeneralInfo has succeeded, cleanup goes through the reference count instead
        // of a plain free.
        _qzdQrdp_Release(&s->general);
        return ZINQ_NO_MEMORY;
    }
    s->general.reliability =
        network->service != nullptr ? network->service->reliability.load() : 0;
    s->group = group;
    // A setting that truncates to 0 ms would divide by zero in the draw: 1 ms is the floor.
    zinq_f64 maxMs = gQzdQrdp.settings.maxNakBackoff > 0
                         ? std::floor(gQzdQrdp.settings.maxNakBackoff * 1000)
                         : QRDP_DEFAULT_BACKOFF_MS;
    // A setting of 0.25 s gives 250 ms. The upper limit of 4,000,000,000 still fits 32 bits, where
    // a larger value could not be converted.
    s->maxBackoff = maxMs < 1 ? 1 : maxMs > 4.0e9 ? 4000000000u : static_cast<zinq_u32>(maxMs);
    s->largestBlindGap = QRDP_LARGEST_BLIND_GAP;
    drawBackoff(s);
    {
        zinq::MutexLock lock(s->general.mutex);
        if (_qzdQrdp_TimerStart(&s->general, QRDP_TIMER_BACKOFF, kBackoffRedraw,
                                &s->backoffTimer) != ZINQ_OK)
            _zinq_derror("unable to set resetBackoff timer: %s.", "timer failure");
        if (_qzdQrdp_TimerStart(&s->general, QRDP_TIMER_EXPIRE,
                                expirySweep(gQzdQrdp.settings.timeScale),
                                &s->expireTimer) != ZINQ_OK)
            _zinq_derror("unable to set the sender expiry timer: %s.", "timer failure");
        // A missing back-off or expiry timer is only logged, but a failure here makes the creation
        // fail, since suppressRxReq needs the samples.
        if (gQzdQrdp.settings.rxcLoss != 0 && s->general.reliability != 0) {
            bool armed = false;
            if (!_qzdQrdp_RingResize(&s->load, _qzdQrdp_RingLength(s->general.reliability),
                                     qzdQrdpSampleRec{0, 0, gQzdQrdp.env->now()}))
                _zinq_derror("out of memory dynamically populating rxc sample queue.");
            else if (_qzdQrdp_TimerStart(&s->general, QRDP_TIMER_RXC_RECV, QRDP_RXC_TICK,
                                         &s->rxcTimer) != ZINQ_OK)
                _zinq_derror("unable to set rxc_sample_timer: %s.", "timer failure");
            else
                armed = true;
            if (!armed) {
                s->general.alive = ZINQ_FALSE;
                clear_timer(&s->general, &s->general, QRDP_TIMER_BACKOFF, &s->backoffTimer);
                clear_timer(&s->general, &s->general, QRDP_TIMER_EXPIRE, &s->expireTimer);
            }
        }
    }
    // Released only after the lock's scope has ended, because the release may free the session
    // together with its mutex.
    if (!s->general.alive) {
        _qzdQrdp_Release(&s->general);
        return ZINQ_NO_MEMORY;
    }
    // Published last, so a packet cannot find a session that is only half set up.
    entry->receive = s;
    return ZINQ_OK;
}

// Clears alive first and then takes every sender out. One still held by a running callback
// survives with its own session reference until that callback lets go. The final release comes
// after the mutex is unlocked.
void _qzdQrdp_DestroyMulticastListen(qzdQrdpRecvSessionRec *s) noexcept
{
    {
        zinq::MutexLock lock(s->general.mutex);
        s->general.alive = ZINQ_FALSE;
        clear_timer(&s->general, &s->general, QRDP_TIMER_BACKOFF, &s->backoffTimer);
        clear_timer(&s->general, &s->general, QRDP_TIMER_RXC_RECV, &s->rxcTimer);
        clear_timer(&s->general, &s->general, QRDP_TIMER_EXPIRE, &s->expireTimer);
        for (;;) {
            __zinqU64HashIterator it;
            _zinqU64Hash_IteratorInit(s->senders, &it);
            zinq_u64 key;
            void *value;
            if (!_zinqU64Hash_Next(&it, &key, &value)) break;
            removeSender(s, static_cast<qzdQrdpSenderRec *>(value));
        }
    }
    _qzdQrdp_Release(&s->general);
}

// `kind` decides what `owner` is: the session for the back-off, sample and expiry timers, a sender
// for the rest. Comparing `id` with the stored timer drops a callback whose timer was cleared or
// replaced while it waited to enter.
void _qzdQrdp_RecvTimer(void *owner, zinq_u32 kind, zinq_u32 id) noexcept
{
    if (kind == QRDP_TIMER_BACKOFF || kind == QRDP_TIMER_RXC_RECV || kind == QRDP_TIMER_EXPIRE) {
        auto *s = static_cast<qzdQrdpRecvSessionRec *>(owner);
        if (!_qzdQrdp_CallbackEnter(&s->general)) return;
        if (kind == QRDP_TIMER_BACKOFF && id == s->backoffTimer) drawBackoff(s);
        if (kind == QRDP_TIMER_EXPIRE && id == s->expireTimer) forgetSilentSenders(s);
        if (kind == QRDP_TIMER_RXC_RECV && id == s->rxcTimer) {
            // A null broadcast may have lowered the reliability time since the last tick, so the
            // ring is fitted to it before a sample is added.
            if (!_qzdQrdp_RingResize(&s->load, _qzdQrdp_RingLength(s->general.reliability),
                                     qzdQrdpSampleRec{s->packetsReceived, s->bytesReceived,
                                                      gQzdQrdp.env->now()}))
                _zinq_derror("out of memory re-sizing RXC sample queue.");
            if (s->general.reliability > 0)
                _qzdQrdp_RingPush(&s->load, {s->packetsReceived, s->bytesReceived,
                                             gQzdQrdp.env->now()});
        }
        _qzdQrdp_CallbackExit(&s->general);
        return;
    }
    auto *r = static_cast<qzdQrdpSenderRec *>(owner);
    qzdQrdpRecvSessionRec *s = r->session;
    if (!_qzdQrdp_CallbackEnter(&s->general)) return;
    if (r->alive) {
        r->refcount++; // the pass may remove the sender
        switch (kind) {
        case QRDP_TIMER_LOST:
            if (id == r->lostTimer) giveUpGap(r);
            break;
        case QRDP_TIMER_MONITOR:
            if (id == r->monitorTimer) monitorTick(r);
            break;
        case QRDP_TIMER_REQUEST:
            if (id == r->requestTimer) requestPass(r);
            break;
        default: break;
        }
        _qzdQrdp_SenderRelease(r);
    }
    _qzdQrdp_CallbackExit(&s->general);
}

void handle_mcdata_pkt(const qzdIncomingPacketRec *p) noexcept
{
    qzdQrdpHeaderRec h;
    _qzdQrdp_DecodeHeader(p->buffer->data, QRDP_HEADER_SIZE, &h);
    qzdQrdpRecvSessionRec *s = enterSession(p);
    if (s == nullptr) return;
    qzdQrdpSenderRec *r = findSender(s, p, h, true);
    if (r == nullptr) {
        _qzdQrdp_CallbackExit(&s->general);
        return;
    }
    r->refcount++;
    // Must come before the packet is stored: with highestSeen 20, packet 24 first gets
    // placeholders 21 to 23. Otherwise the queue would refuse 24, as it does not follow the tail.
    windowLogic(r, h.sequence - 1, h.window, h.sequence);
    r->replyAddress = p->source;
    if (r->keyPort != 0) r->replyPort = p->sourcePort;
    zinq_u32 n = h.sequence;
    // A number at or below lastCommitted was already delivered or given up; it is neither stored
    // nor counted.
    if (n > r->lastCommitted) {
        s->packetsReceived++;
        s->bytesReceived += p->length;
        qzdQrdpMessageRec *m =
            make_data_packet(p->buffer->data, p->buffer, QRDP_HEADER_SIZE, h.fragmentLength);
        // The queue now owns the record or it has been freed, as with a duplicate, so `m` must not
        // be used after this.
        if (m != nullptr) save_message(r->reorder, m, n);
        if (n > r->highestSeen) {
            r->highestSeen = n;
        } else if (r->requestTimer != 0 || r->monitorTimer != 0) {
            // A repair.
            zinq_u32 rangeEnd = r->nextExpected > r->requestEnd ? r->gapEnd : r->requestEnd;
            if (n >= r->nextExpected && n <= rangeEnd) {
                // The first repair shows that the sender is answering: the pending request is
                // stopped and the monitor looks every 0.1 s, now over the whole gap.
                if (!r->fastMonitoring) {
                    r->fastMonitoring = ZINQ_TRUE;
                    clear_timer(&s->general, r, QRDP_TIMER_REQUEST, &r->requestTimer);
                    r->requestEnd = r->gapEnd;
                    if (_qzdQrdp_TimerStart(r, QRDP_TIMER_MONITOR, kFastMonitor,
                                            &r->monitorTimer) != ZINQ_OK)
                        _zinq_derror("unable to set inbc_retransMonitorTimer: %s.",
                                     "timer failure");
                }
                r->progress = ZINQ_TRUE;
                // The next pass raises or sets this to 1, so after progress the monitor starts
                // again at 2 s.
                r->backoffExponent = 0;
            }
            if (n == r->nextExpected) {
                zinq_u32 next = firstMissing(r->reorder, n + 1);
                // With gapEnd 23, the arrival of 21 while 22 is already there moves nextExpected
                // to 23; when nothing is missing up to gapEnd it becomes 24.
                r->nextExpected = next != 0 && next <= r->gapEnd ? next : r->gapEnd + 1;
                // Everything asked for is in. Either the gap is closed and no timer is left, or a
                // later part remains and gets timers and a back-off of its own.
                if (r->nextExpected > r->requestEnd) {
                    clear_timer(&s->general, r, QRDP_TIMER_MONITOR, &r->monitorTimer);
                    clear_timer(&s->general, r, QRDP_TIMER_LOST, &r->lostTimer);
                    r->progress = r->fastMonitoring = ZINQ_FALSE;
                    if (r->nextExpected > r->gapEnd) {
                        clear_timer(&s->general, r, QRDP_TIMER_REQUEST, &r->requestTimer);
                    } else {
                        r->requestEnd = r->nextExpected;
                        if (!armGapTimers(r)) giveUpGap(r);
                    }
                }
            }
        }
        if (r->alive) commit(r);
    }
    _qzdQrdp_SenderRelease(r);
    _qzdQrdp_CallbackExit(&s->general);
}

namespace {

// Runs `work` on the known sender of a control packet (null broadcast or reject), inside the
// session, with the sender held and its reply address updated.
void withKnownSender(const qzdIncomingPacketRec *p,
                     void (*work)(qzdQrdpSenderRec *r, const qzdIncomingPacketRec *p,
                                  const qzdQrdpHeaderRec &h))
{
    qzdQrdpHeaderRec h;
    _qzdQrdp_DecodeHeader(p->buffer->data, QRDP_CONTROL_SIZE, &h);
    qzdQrdpRecvSessionRec *s = enterSession(p);
    if (s == nullptr) return;
    if (qzdQrdpSenderRec *r = findSender(s, p, h, false); r != nullptr) {
        r->refcount++;
        r->replyAddress = p->source;
        work(r, p, h);
        _qzdQrdp_SenderRelease(r);
    }
    _qzdQrdp_CallbackExit(&s->general);
}

} // namespace

void handle_nullbc_pkt(const qzdIncomingPacketRec *p) noexcept
{
    withKnownSender(p, [](qzdQrdpSenderRec *r, const qzdIncomingPacketRec *p, const qzdQrdpHeaderRec &h) {
        // A sender's lower reliability time is taken: waiting longer than it holds is useless.
        // Only a known sender's own null broadcast says so.
        if (p->length >= QRDP_HEADER_SIZE) {
            // The value follows directly after the control header, hence the length check. It
            // applies to the whole session, can only lower the time, and the test for > 0 also
            // rejects a NaN.
            zinq_f64 reliability = _zinq_get_f64(p->buffer->data + 24);
            if (reliability > 0 && reliability < r->session->general.reliability)
                r->session->general.reliability = reliability;
        }
        // The number here is the highest already sent, so it belongs to the gap itself; a data
        // packet passes its number minus one.
        windowLogic(r, h.sequence, h.window, h.sequence);
        if (r->alive) commit(r);
    });
}

void handle_retrans_rej_pkt(const qzdIncomingPacketRec *p) noexcept
{
    // The sender no longer has anything up to this number. Placeholders up to it are marked lost,
    // and the commit then delivers what was waiting behind them. Later request passes skip these
    // entries by their flag.
    withKnownSender(p, [](qzdQrdpSenderRec *r, const qzdIncomingPacketRec *, const qzdQrdpHeaderRec &h) {
        zinq_u32 lost = 0;
        qzdQrdpQueueRec *q = r->reorder;
        for (zinq_u32 i = 0; i < q->count; i++) {
            qzdQrdpMessageRec *m = q->slots[(q->head + i) & q->mask];
            if (m->sequence > h.sequence) break;
            if (m->buffer == nullptr && (m->flags & QRDP_MSG_LOST) == 0) {
                m->flags |= QRDP_MSG_LOST;
                lost++;
            }
        }
        if (lost == 0) return;
        _qzdQrdp_ReportError(&r->session->general, QRDP_ERR_IN_NOT_SATISFIED, r->sourceId,
                             r->replyPort, lost);
        commit(r);
    });
}

extern "C" void _qzdQrdp_UpdateRecvReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept
{
    _qzdQrdp_UpdateReliability(QRDP_RECEIVE, port, seconds,
                               "out of memory updating receive reliability.",
                               "out of memory updating receive reliability (2).");
}

extern "C" int _qzd_HasSession(zinq_ipport16 port, zinq_ipaddr32 group, zinq_ipaddr32 sender,
                               zinq_ipport16 senderPort, zinq_bool service) noexcept
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    if (gQzdQrdp.env->shuttingDown()) return 0;
    qzdQrdpEntryRec *entry = nullptr;
    if (_qzdQrdp_Lookup(port, service ? group : 0, QRDP_RECEIVE, &entry) != ZINQ_OK ||
        entry->receive == nullptr)
        return 0;
    qzdQrdpRecvSessionRec *s = entry->receive;
    // For a non-service lookup the group was not part of the search, so it is compared here.
    if (s->group != group || !_qzdQrdp_CallbackEnter(&s->general)) return 0;
    void *value = nullptr;
    // senderPort is matched against the key port, which is 0 for a sender whose instance word has
    // its top bit clear.
    int found = _zinqU64Hash_Get(s->senders, _qzdQrdp_Key(senderPort, sender), &value) == ZINQ_OK;
    _qzdQrdp_CallbackExit(&s->general);
    return found;
}

// Adds up the table sizes, so a daemon heard in two sessions counts twice.
extern "C" zinq_u32 _qzd_MulticastTxSources(zinq_ipport16 port) noexcept
{
    zinq_u32 total = 0;
    _qzdQrdp_ForEachSession(
        QRDP_RECEIVE, port, ZINQ_FALSE,
        [](qzdQrdpSessionRec *session, void *count) {
            *static_cast<zinq_u32 *>(count) +=
                reinterpret_cast<qzdQrdpRecvSessionRec *>(session)->senders->nU;
        },
        &total);
    return total;
}

// Adds up the payload bytes of packets waiting in the reorder queues. Placeholders count as
// nothing, and the records themselves and the rest of their buffers are not included.
extern "C" void _qzd_MulticastReceiveMemory(zinq_u64 *bytes) noexcept
{
    *bytes = 0;
    _qzdQrdp_ForEachSession(
        QRDP_RECEIVE, 0, ZINQ_TRUE,
        [](qzdQrdpSessionRec *session, void *total) {
            __zinqU64HashIterator it;
            _zinqU64Hash_IteratorInit(reinterpret_cast<qzdQrdpRecvSessionRec *>(session)->senders,
                                      &it);
            zinq_u64 key;
            void *sender;
            while (_zinqU64Hash_Next(&it, &key, &sender))
                *static_cast<zinq_u64 *>(total) +=
                    static_cast<qzdQrdpSenderRec *>(sender)->reorder->bytes;
        },
        bytes);
}
