// Link state and routes of one router instance.
#include "qzd/router/linkstate.h"

#include <algorithm>
#include <cstdio>
#include <list>

namespace qzrd {

// Keeps a database of links between routers, decides for each incoming copy whether the held
// record or the copy wins, floods what changed and derives shortest-path routes. A received
// message runs through handleLinks, which admits the node names, lets updateLink compare and store
// each record, recomputes routes if a result asks for it, and calls sendLinkState. That call marks
// records pending per row and queues them, and checkLinkSendState then drains the queues in paced
// batches, driven by the timer hook. Node ids index the parallel per-node vectors, so an id may be
// reused only after reclaimNodes finds nothing naming it. FloodMemory separately filters repeated
// or far-travelled flooded messages by id.
int compareFloodedRecords(zinq_u32 s, zinq_u32 s2, zinq_u32 a, zinq_u32 a2)
{
    // The first of each pair is the held record, the second the incoming copy. An age of kMaxAge
    // or more means expired, which changes how the sequence numbers are weighed.
    const bool live = a < kMaxAge, live2 = a2 < kMaxAge;
    if (s > s2) {
        if (live) return 1;
        return live2 ? 2 : 0;
    }
    // A higher incoming number wins only while that copy is live; a newer but expired copy loses
    // to what is held.
    if (s < s2) return live2 ? 2 : 1;
    // At equal numbers expiry beats life: an expired held record wins over a live copy, so a late
    // copy cannot revive a link that has run out.
    if (!live) return live2 ? 1 : 0;
    if (!live2) return 2;
    // Both are live with equal numbers, so the younger one wins only if the ages differ by more
    // than the tolerance. With a held age of 100, an incoming age of 1000 gives 0 and 1001 gives
    // 1.
    if (a + kAgeTolerance < a2) return 1;
    if (a > a2 + kAgeTolerance) return 2;
    return 0;
}

int compareOwnRecord(zinq_u32 s, zinq_u32 s2, bool match, zinq_u32 a, zinq_u32 a2)
{
    // A held number above the incoming one is not reported here; updateLink tests that case itself
    // before calling.
    if (s < s2 || !match) return 2;
    if ((a >= kMaxAge) != (a2 >= kMaxAge)) return 2;
    const zinq_u32 diff = a > a2 ? a - a2 : a2 - a;
    return diff <= kAgeTolerance ? 0 : 2;
}

LinkState::LinkState(std::string ownName, LinkStateHooks hooks)
    : ownName_(std::move(ownName)), hooks_(std::move(hooks))
{
    // The tables are still empty, so this name gets id 0, the id that the route computation and
    // refreshState take to be this router.
    nodeId(ownName_);
    own_[0] = true;
}

int LinkState::nodeId(const std::string &name)
{
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    int id = 0;
    // A reclaimed id has no records in its list and its routes were reset, so only the name and
    // the origin need setting.
    if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
        names_[static_cast<size_t>(id)] = name;
        nodeOrigin_[static_cast<size_t>(id)] = arrival_;
    } else {
        // The per-node vectors grow together; leaving one out would break indexing by id.
        id = static_cast<int>(names_.size());
        names_.push_back(name);
        nodeOrigin_.push_back(arrival_);
        lists_.emplace_back();
        routes_.emplace_back();
        previous_.emplace_back();
    }
    // Only names met while a neighbor row's record is being applied are charged to that row; with
    // arrival_ at -1 nothing is counted.
    if (arrival_ > 0) ++nodesOfRow_[arrival_];
    ids_.emplace(name, id);
    return id;
}

void LinkState::limit(int row, const char *what, size_t count)
{
    // The lookup creates the entry as false, and it stays false when no hook is set. Once it is
    // true, the same row and limit stay silent until reclaimNodes gives an id back and clears the
    // map.
    bool &logged = limitLogged_[{row, what}];
    if (logged || !hooks_.limitReached) return;
    logged = true;
    char line[256];
    snprintf(line, sizeof line, "Neighbor %s reached the limit of %zu %s: its further ones are refused.",
             hooks_.rowName(row).c_str(), count, what);
    hooks_.limitReached(row, line);
}

int LinkState::admitNode(const std::string &name, int row)
{
    const int known = findNode(name);
    // A known name is accepted even when a limit is reached, and a row of 0 or less bypasses the
    // limits.
    if (known >= 0 || row <= 0) return known >= 0 ? known : nodeId(name);
    if (liveNodes() >= kMaxNodes) {
        limit(row, "nodes in all", kMaxNodes);
        return -1;
    }
    if (nodesOfRow_[row] >= kMaxNodesPerNeighbor) {
        limit(row, "new nodes", kMaxNodesPerNeighbor);
        return -1;
    }
    // nodeId charges a new name to arrival_, so the row is put there for the call and the former
    // value restored afterwards.
    const int saved = arrival_;
    arrival_ = row;
    const int id = nodeId(name);
    arrival_ = saved;
    return id;
}

size_t LinkState::reclaimNodes()
{
    std::vector<bool> named(names_.size(), false);
    for (const auto &list : lists_)
        for (const auto &r : list) {
            named[static_cast<size_t>(r->start)] = true;
            named[static_cast<size_t>(r->end)] = true;
        }
    // Queued records may already have left the lists, but the send cycle still reads their names
    // by id, so their nodes must keep those ids.
    for (const auto &r : current_) named[static_cast<size_t>(r->start)] = named[static_cast<size_t>(r->end)] = true;
    for (const auto &r : next_) named[static_cast<size_t>(r->start)] = named[static_cast<size_t>(r->end)] = true;
    if (hooks_.markNodesInUse) hooks_.markNodesInUse(named);
    std::vector<bool> isFree(names_.size(), false);
    for (int id : free_) isFree[static_cast<size_t>(id)] = true;
    size_t given = 0;
    // Starts at 1 because id 0 is this router. The other own nodes are passed over through own_,
    // and ids already free are skipped so that none enters free_ twice.
    for (size_t id = 1; id < names_.size(); ++id) {
        if (named[id] || isFree[id] || own_.count(static_cast<int>(id)) != 0) continue;
        ids_.erase(names_[id]);
        names_[id].clear();
        routes_[id] = Route{};
        previous_[id] = Route{};
        // Hands the place back to the row that first named the node, so that row can bring new
        // names again.
        if (const int origin = nodeOrigin_[id]; origin > 0 && nodesOfRow_[origin] > 0)
            --nodesOfRow_[origin];
        nodeOrigin_[id] = -1;
        free_.push_back(static_cast<int>(id));
        ++given;
    }
    // There is room again, so a limit reached later is worth a new log line.
    if (given != 0) limitLogged_.clear();
    return given;
}

void LinkState::forgetRecord(const LinkStateRecord &r)
{
    // Must run once for each record leaving the lists, or the limits in updateLink would go on
    // counting it. The tests against zero keep the unsigned counters from wrapping.
    if (recordCount_ > 0) --recordCount_;
    if (r.origin > 0 && recordsOfRow_[r.origin] > 0) --recordsOfRow_[r.origin];
}

std::vector<const LinkStateRecord *> LinkState::recordsOf(int node) const
{
    std::vector<const LinkStateRecord *> out;
    if (node < 0 || node >= static_cast<int>(lists_.size())) return out;
    // The pointers are borrowed from the lists and do not keep the records alive, so they must not
    // be kept across a refreshState that may drop records.
    for (const auto &r : lists_[node]) out.push_back(r.get());
    return out;
}

// Moves the record at `found` to its place for newCost; `insertion` is the first record whose
// cost is at least newCost, taken before the move.
void LinkState::place(std::vector<RecordPtr> &list, size_t found, size_t insertion,
                      zinq_u32 newCost)
{
    // The record moves toward the end. Erasing it shifts the later ones down by one, so the place
    // is searched again from `found` instead of using `insertion`. With costs 10, 20, 30 and the
    // first changing to 25, the list becomes 20, 30 and the record goes in at index 1.
    if (found < insertion) {
        RecordPtr r = list[found];
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(found));
        size_t j = found;
        while (j < list.size() && list[j]->cost < newCost) ++j;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(j), r);
    } else if (found > insertion && newCost < list[found - 1]->cost) {
        // Moving toward the front, `insertion` lies before the erased position and stays valid.
        // The caller writes the new cost only after this, so the comparisons here must use newCost
        // and not the record's own cost.
        RecordPtr r = list[found];
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(found));
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(insertion), r);
    }
}

int LinkState::updateLink(int start, int end, int kind, zinq_u32 s2, zinq_u32 cost,
                          zinq_u32 stamp, int row)
{
    const zinq_u32 now = hooks_.clock();
    const zinq_u32 a2 = now - stamp;
    auto &list = lists_[start];
    size_t insertion = list.size(), found = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
        // Finds in one pass the first record costing at least as much as the new cost and the
        // record for `end`, if there is one.
        if (insertion == list.size() && list[i]->cost >= cost) insertion = i;
        if (list[i]->end == end) {
            found = i;
            break;
        }
    }
    // The search stopped at the found record before meeting a cost high enough, so it goes on
    // behind it. If none turns up, `insertion` stays at the list's size, meaning the end.
    if (found != list.size() && insertion == list.size())
        for (size_t i = found + 1; i < list.size(); ++i)
            if (list[i]->cost >= cost) {
                insertion = i;
                break;
            }
    bool routeEffect = false;
    zinq_u32 oldCost = kInfiniteCost;
    LinkStateRecord *r = nullptr;
    if (found != list.size()) {
        r = list[found].get();
        const zinq_u32 a = now - r->stamp;
        oldCost = r->cost;
        switch (kind) {
        case kOwnFromNeighbor:
            // The link is ours, so a neighbor's copy never replaces the held record. An older or
            // differing copy makes the held one go out again.
            if (s2 < r->seqno || compareOwnRecord(r->seqno, s2, r->cost == cost, a, a2) == 2) {
                if (s2 >= r->seqno) {
                    // Going one above the claimed number makes our record win at the other
                    // routers: held 5 against a claim of 7 becomes 8. With a lower claim the held
                    // number already wins and stays.
                    r->seqno = s2 + 1;
                    r->stamp = now;
                    if (hooks_.identityPending) hooks_.identityPending();
                }
                r->changed = true;
                return kHeldWins;
            }
            return kNoChange;
        case kFromNeighbor:
            switch (compareFloodedRecords(r->seqno, s2, a, a2)) {
            case 0: return kNoChange;
            // Marking the record changed puts it into the next flood, which carries the winning
            // version back to the sender.
            case 1: r->changed = true; return kHeldWins;
            default: routeEffect = a > kMaxAge; break;
            }
            break;
        case kOwnChange: s2 = r->seqno + 1; break;
        // Only the cost changes: the held number and stamp are kept, so the record neither counts
        // as newer nor gets younger.
        case kCostOnly:
            s2 = r->seqno;
            stamp = r->stamp;
            break;
        default: return kNoChange;
        }
        place(list, found, insertion, cost);
    } else {
        // An unknown link that has already expired is not worth a record.
        if (a2 >= kMaxAge) return kNoChange;
        // A neighbor's copy that would be a new record counts against its limits.
        if (arrival_ > 0 && kind == kFromNeighbor) {
            if (recordCount_ >= kMaxRecords) {
                limit(arrival_, "link records in all", kMaxRecords);
                return kNoChange;
            }
            if (recordsOfRow_[arrival_] >= kMaxRecordsPerNeighbor) {
                limit(arrival_, "link records", kMaxRecordsPerNeighbor);
                return kNoChange;
            }
        }
        auto fresh = std::make_shared<LinkStateRecord>();
        fresh->start = start;
        fresh->end = end;
        // Only records made by a neighbor's copy carry that row as origin; the others count in the
        // total but against no row.
        fresh->origin = kind == kFromNeighbor ? arrival_ : -1;
        ++recordCount_;
        if (fresh->origin > 0) ++recordsOfRow_[fresh->origin];
        r = fresh.get();
        if (kind == kOwnFromNeighbor) {
            // A claim on a link of ours that does not exist: announce it down, newer.
            if (hooks_.identityPending) hooks_.identityPending();
            fresh->seqno = s2 + 1;
            fresh->cost = kInfiniteCost;
            fresh->stamp = now;
            fresh->changed = true;
            size_t j = 0;
            while (j < list.size() && list[j]->cost < kInfiniteCost) ++j;
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(j), fresh);
            return kHeldWins;
        }
        if (kind == kCostOnly) {
            s2 = 0;
            stamp = 0;
        }
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(insertion), fresh);
    }
    // A row of -1 leaves the held first-hop row as it is, which is what handleLinks and
    // refreshState pass.
    if (row != -1) r->row = row;
    r->changed = true;
    r->seqno = s2;
    r->stamp = stamp;
    r->cost = cost;
    // A new record starts from an old cost of kInfiniteCost, so one that arrives already down is
    // stored and flooded without a route computation.
    return cost != oldCost || routeEffect ? kRoutesAffected : kStored;
}

void LinkState::handleLinks(int row, const Links &links)
{
    bool sendBack = false, flood = false, recompute = false;
    const zinq_u32 now = hooks_.clock();
    // While this is set, new nodes and records are charged to the row. It must be reset after the
    // loop, or later local changes would be charged to it too.
    arrival_ = row;
    for (const auto &l : links.links) {
        // Names beyond the limits make no node: the record is refused.
        const int start = admitNode(l.start, row);
        const int end = start >= 0 ? admitNode(l.end, row) : -1;
        if (start < 0 || end < 0) continue;
        // Only the start node decides whose record it is, since each direction of a link is
        // announced by its own start.
        const int kind = isOwn(start) ? kOwnFromNeighbor : kFromNeighbor;
        // A cost above the range a link can have is a link that is down.
        const zinq_u32 cost = l.cost > kInfiniteCost ? kInfiniteCost : l.cost;
        // An age beyond the stamp's range is a record long expired.
        const zinq_u32 age = l.age < now ? l.age : now - 1;
        // The stamp turns the sender's age into our clock and adds one second: at clock 5000 an
        // age of 10 gives stamp 4989, so the record counts as 11 seconds old. The limit on the age
        // above keeps the subtraction from wrapping.
        switch (updateLink(start, end, kind, l.seqno, cost, now - 1 - age, -1)) {
        case kHeldWins: sendBack = true; break;
        case kStored: flood = true; break;
        case kRoutesAffected: flood = recompute = true; break;
        default: break;
        }
    }
    arrival_ = -1;
    if (recompute) computeRoutes();
    // A message of type 1 asks for the whole database, which is answered to that row alone with
    // mode 2.
    if (links.stype == 1) sendLinkState(row, -1, 2);
    // A held record that wins goes back at once, to the arrival row too.
    if (flood || sendBack) sendLinkState(-1, sendBack ? -1 : row, 0);
}

bool LinkState::setPending(LinkStateRecord &r, int row)
{
    // Rows are indexes, so the vector grows on demand. pendingCount must equal the number of set
    // entries, because the send cycle uses it to see whether a record has anything left to send.
    if (static_cast<int>(r.pending.size()) <= row) r.pending.resize(static_cast<size_t>(row) + 1);
    if (r.pending[static_cast<size_t>(row)]) return false;
    r.pending[static_cast<size_t>(row)] = true;
    ++r.pendingCount;
    return true;
}

void LinkState::queueRecord(const RecordPtr &r)
{
    r->queued = true;
    // A record already sent in this generation waits in next_ for the following one, so a link
    // that keeps changing goes out at most once per generation. New records have generation 0 and
    // the counter starts at 1, so they go into current_.
    if (r->generation >= generation_)
        next_.push_back(r);
    else
        current_.push_back(r);
}

void LinkState::sendLinkState(int target, int except, int mode)
{
    const int highest = hooks_.highestRow();
    // Modes 1 and 2 send every record and are remembered per row as the message type to use; mode
    // 0 sends only the records marked changed.
    if (mode == 1 || mode == 2) {
        if (target != -1) {
            sendMode_[target] = mode;
        } else {
            for (int row = 1; row <= highest; ++row)
                if (row != except && hooks_.rowUp(row)) sendMode_[row] = mode;
        }
    }
    for (auto &list : lists_)
        for (const auto &r : list) {
            if (mode == 0) {
                if (!r->changed) continue;
                // Cleared once the rows are marked, so the next flood does not repeat the record.
                r->changed = false;
            }
            const bool hadPending = r->pendingCount != 0;
            if (target != -1) {
                setPending(*r, target);
            } else {
                for (int row = 1; row <= highest; ++row)
                    if (row != except && hooks_.rowUp(row)) setPending(*r, row);
            }
            // A record already queued only gains more pending rows; queuing it twice would put it
            // through the cycle twice.
            if (!r->queued && !hadPending && r->pendingCount != 0) queueRecord(r);
        }
    // With no timer running the first batch leaves at once. Otherwise the armed timer will pick up
    // what was queued.
    if (!timerArmed_) checkLinkSendState();
}

void LinkState::checkLinkSendState()
{
    timerArmed_ = false;
    // A dump that a row asked for ends with a message of its type even when nothing is queued.
    bool owed = false;
    for (const auto &[row, mode] : sendMode_) owed |= mode != 0;
    // Nothing is left to send, so the timer stays unarmed and the next sendLinkState starts the
    // cycle again. With the queues empty no expired record holds a node any longer, so a due
    // reclaim can finish here.
    if (current_.empty() && next_.empty() && !owed) {
        if (reclaimDue_) {
            reclaimDue_ = false;
            reclaimNodes();
        }
        return;
    }
    const int highest = hooks_.highestRow();
    std::map<int, Links> outgoing;
    zinq_u32 total = 0;
    bool full = false;
    const zinq_u32 now = hooks_.clock();
    while (!current_.empty() && !full) {
        RecordPtr r = current_.back();
        current_.pop_back();
        r->queued = false;
        // The values are read when sending and not when queuing, so a record that changed several
        // times while waiting leaves once, with its latest state.
        if (r->pendingCount == 0) continue;
        LinkRecord rec{names_[r->start], names_[r->end], r->seqno, now - r->stamp, r->cost};
        // Encoded size of the sub-message as a field: its image and the field's framing.
        const zinq_u32 size = static_cast<zinq_u32>(rec.start.size() + rec.end.size() + 2) + 56;
        for (int row = 1; row <= highest && r->pendingCount != 0; ++row) {
            if (static_cast<int>(r->pending.size()) <= row || !r->pending[static_cast<size_t>(row)])
                continue;
            r->pending[static_cast<size_t>(row)] = false;
            --r->pendingCount;
            auto [it, made] = outgoing.try_emplace(row);
            if (made) it->second.stype = static_cast<zinq_u8>(sendMode_[row]);
            it->second.links.push_back(rec);
            // Counts the copies for all rows together. With names of 10 and 12 characters a copy
            // counts 10 + 12 + 2 + 56 = 80, so the 50th brings the total to 4000 and passes the
            // limit of 3999.
            total += size;
        }
        r->generation = generation_;
        // Tested only after the record went to all its rows, so a batch may exceed the limit by
        // the copies of its last record.
        if (total > kBatchLimit) full = true;
    }
    for (int row = 1; row <= highest; ++row) {
        auto it = outgoing.find(row);
        if (it != outgoing.end()) {
            // An unfinished dump leaves as type 3 or 4 and sendMode_ is kept, so the batch that
            // empties the queue still closes it with type 1 or 2.
            if (full) {
                if (it->second.stype == 1) it->second.stype = 3;
                if (it->second.stype == 2) it->second.stype = 4;
            } else {
                sendMode_[row] = 0;
            }
            // The pending marks are already cleared, so a row that has gone down meanwhile simply
            // misses this message.
            if (hooks_.rowUp(row)) hooks_.send(row, it->second);
        } else if (sendMode_[row] != 0 && !full) {
            Links empty;
            empty.stype = static_cast<zinq_u8>(sendMode_[row]);
            sendMode_[row] = 0;
            if (hooks_.rowUp(row)) hooks_.send(row, empty);
        }
    }
    timerArmed_ = true;
    // More may be waiting in current_, so the next batch follows after the short pause and the
    // generation stays the same.
    if (full) {
        hooks_.armSendTimer(kBatchPacing);
        return;
    }
    // current_ is empty here, so the waiting records become the new queue. Raising the generation
    // lets records sent in the last one go straight into current_ again.
    current_.swap(next_);
    next_.clear();
    ++generation_;
    hooks_.armSendTimer(kSendPacing);
}

bool LinkState::refreshState()
{
    const zinq_u32 now = hooks_.clock();
    // Collected first because updateLink works on the same list and may move records in it. Links
    // that are down are left out, so they are not renewed and age until they expire.
    std::vector<std::pair<int, zinq_u32>> own;
    for (const auto &r : lists_[0])
        if (r->cost != kInfiniteCost) own.emplace_back(r->end, r->cost);
    for (const auto &[end, cost] : own) updateLink(0, end, kOwnChange, 0, cost, now, -1);
    sendLinkState(-1, -1, 0);
    bool expired = false;
    for (auto &list : lists_)
        for (const auto &r : list)
            if (now - r->stamp > kMaxAge - 1) {
                // Expired records are flooded once more before they leave the lists, which tells
                // the neighbors about the expiry. The queues share ownership, so a record still
                // waiting to be sent outlives its removal.
                r->changed = true;
                expired = true;
            }
    if (!expired) return false;
    sendLinkState(-1, -1, 0);
    for (auto &list : lists_)
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const RecordPtr &r) {
                                      if (now - r->stamp <= kMaxAge - 1) return false;
                                      r->inList = false;
                                      forgetRecord(*r);
                                      return true;
                                  }),
                   list.end());
    const bool changed = computeRoutes();
    // The expired copies leave with the next cycles; their nodes go once nothing holds them.
    reclaimDue_ = true;
    // Frees at once the nodes that nothing names any more; those held by queued records wait for
    // reclaimDue_.
    reclaimNodes();
    return changed;
}

bool LinkState::computeRoutes()
{
    return computeRoutesForOneNode(0, &routes_, &previous_);
}

namespace {

struct Candidate {
    int node;
    zinq_u32 cost;
    int hop;
};

} // namespace

bool LinkState::computeRoutesForOneNode(int root, std::vector<Route> *current,
                                        std::vector<Route> *previous) const
{
    return computeRoutesSkipping(root, current, previous, {});
}

std::vector<Route> LinkState::routesWithout(const std::vector<std::pair<int, int>> &skipped) const
{
    // Starts from a copy of the present routes because the computation prefers the previous hop
    // among equal paths. This way only the skipped links cause differences, not a tie decided
    // another way.
    std::vector<Route> current = routes_, previous;
    computeRoutesSkipping(0, &current, &previous, skipped);
    return current;
}

bool LinkState::computeRoutesSkipping(int root, std::vector<Route> *current, std::vector<Route> *previous,
                                      const std::vector<std::pair<int, int>> &skipped) const
{
    const zinq_u32 now = hooks_.clock();
    const size_t n = names_.size();
    current->resize(n);
    *previous = *current;
    previous->resize(n);
    std::fill(current->begin(), current->end(), Route{});
    std::vector<bool> visited(n, false);
    // A link counts only if it is not down, is younger than kMaxAge and is not skipped in either
    // direction.
    auto live = [&](const LinkStateRecord &r) {
        if (r.cost == kInfiniteCost || now - r.stamp > kMaxAge - 1) return false;
        return std::none_of(skipped.begin(), skipped.end(), [&](const std::pair<int, int> &s) {
            return (s.first == r.start && s.second == r.end) || (s.first == r.end && s.second == r.start);
        });
    };
    // A link is used only when the far end also announces it back, so one side alone cannot draw
    // traffic to itself.
    auto reverseLive = [&](int from, int to) {
        for (const auto &r : lists_[static_cast<size_t>(from)])
            if (r->end == to) return live(*r);
        return false;
    };
    std::list<Candidate> candidates;
    // From another root the hop stays -2 until the path passes node 0, where the row of the link
    // taken replaces it. So a hop above 0 tells which row that root's traffic would leave this
    // router by.
    candidates.push_back({root, 0, root == 0 ? 0 : -2});
    while (!candidates.empty()) {
        const Candidate c = candidates.front();
        candidates.pop_front();
        const size_t b = static_cast<size_t>(c.node);
        if (visited[b]) {
            // A second path of equal cost takes over only if it uses the hop of the previous
            // computation, which keeps routes from flipping between equal paths.
            if (c.cost == (*current)[b].cost && c.hop == (*previous)[b].hop) (*current)[b].hop = c.hop;
            continue;
        }
        for (const auto &r : lists_[b]) {
            if (!live(*r) || visited[static_cast<size_t>(r->end)] || !reverseLive(r->end, c.node))
                continue;
            Candidate next{r->end, addCosts(c.cost, r->cost), c.node == 0 ? r->row : c.hop};
            const bool behind = root == 0 && next.hop > 0 && hooks_.rowIsLocal &&
                                hooks_.rowIsLocal(next.hop);
            auto it = candidates.begin();
            // Keeps the candidates in ascending cost, so the first is always the cheapest. A new
            // one goes before its equals, but behind them if its first hop is a local row: at
            // equal cost 20, a path through a non-local row is taken before one through a local
            // row.
            while (it != candidates.end() &&
                   (it->cost < next.cost || (behind && it->cost == next.cost)))
                ++it;
            candidates.insert(it, next);
        }
        (*current)[b] = {c.hop, c.cost};
        visited[b] = true;
    }
    // Nodes that were not reached keep the default route, so losing a node counts as a change too.
    return *current != *previous;
}

std::vector<std::string> LinkState::routingTable(int root, const std::vector<Route> &routes) const
{
    std::vector<std::string> lines;
    char line[512];
    if (root == 0)
        snprintf(line, sizeof line, "0: Routing Table for %s:", ownName_.c_str());
    else
        snprintf(line, sizeof line, "0: Routing Table for %s by %s:", names_[static_cast<size_t>(root)].c_str(),
                 ownName_.c_str());
    lines.push_back(line);
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(routes.size()); ++i) order.push_back(i);
    // Sorts ids and not names, so each line can still look up its route. `routes` must not be
    // longer than the name table.
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return names_[static_cast<size_t>(a)] < names_[static_cast<size_t>(b)]; });
    for (int i : order) {
        const Route &r = routes[static_cast<size_t>(i)];
        // Both -1 and -2 print as unknown, and hop 0 is this router itself.
        const std::string through = r.hop < 0    ? std::string("unknown")
                                    : r.hop == 0 ? ownName_
                                                 : hooks_.rowName(r.hop);
        snprintf(line, sizeof line, "%30s: through %-30s:\tcost = %u.",
                 names_[static_cast<size_t>(i)].c_str(), through.c_str(), r.cost);
        lines.push_back(line);
    }
    return lines;
}

bool FloodMemory::accept(zinq_u8 hop, zinq_u32 rid, zinq_u32 now)
{
    // A hop of 63 still passes and 64 is dropped. The discard is counted for the line that purge
    // returns, and the id is not remembered.
    if (hop > kMaxFloodHop) {
        ++discards_;
        return false;
    }
    // A repeat does not renew the stored time, so order_ stays sorted by time, which purge relies
    // on.
    if (seen_.count(rid) != 0) return false;
    // Bounded whatever a peer floods: the oldest id is forgotten first.
    while (order_.size() >= limit_) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    seen_.emplace(rid, now);
    order_.push_back(rid);
    return true;
}

std::string FloodMemory::purge(zinq_u32 now)
{
    std::string line;
    if (discards_ != 0) {
        char text[128];
        snprintf(text, sizeof text, "%u flood discards in past %u secs.", discards_, kFloodMemory);
        line = text;
        discards_ = 0;
    }
    while (!order_.empty()) {
        auto it = seen_.find(order_.front());
        // Ids are in arrival order, so the first one young enough ends the purge. An id seen at
        // 1000 is kept at 87399 and dropped at 87400.
        if (it != seen_.end() && now - it->second <= kFloodMemory - 1) break;
        if (it != seen_.end()) seen_.erase(it);
        order_.pop_front();
    }
    return line;
}

} // namespace qzrd
