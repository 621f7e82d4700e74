// Subject interest: potential sources, trade lists and the per-subject subscription state.
#include "qzd/router/interest.h"

#include <cstdio>

#include "qzd/router/inbox.h"
#include "qzd/router/linkstate.h"

namespace qzrd {

namespace {

// Looks up without inserting: operator[] would leave an empty set behind, and
// SubscriptionEntry::empty() and the count(row) tests take a present row as a row with sources.
bool has(const std::map<int, std::set<int>> &m, int row, int node)
{
    auto it = m.find(row);
    return it != m.end() && it->second.count(node) != 0;
}

// Sets or clears a bit; empty sets leave the map. True when something changed.
bool setBit(std::map<int, std::set<int>> &m, int row, int node, bool on)
{
    if (on) return m[row].insert(node).second;
    auto it = m.find(row);
    if (it == m.end() || it->second.erase(node) == 0) return false;
    if (it->second.empty()) m.erase(it);
    return true;
}

// A node without a recorded weight counts as 0, so once collectTraded has dropped the weights all
// nodes tie and the importer choice falls to the next rule.
zinq_u32 weightOf(const TradedScratch &s, int node)
{
    auto it = s.weights.find(node);
    return it == s.weights.end() ? 0 : it->second;
}

} // namespace

// Compares token by token. ">" needs at least one token in its place, so "a.>" takes "a.b" and
// "a.b.c" but not "a". Wildcards in `subject` are plain tokens here: "a.*" takes "a.>", while
// "a.b" does not take "a.*".
bool subjectMatches(const std::string &pattern, const std::string &subject)
{
    const std::vector<std::string> p = subjectTokens(pattern), s = subjectTokens(subject);
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == ">") return i < s.size();
        if (i >= s.size()) return false;
        if (p[i] != "*" && p[i] != s[i]) return false;
    }
    return p.size() == s.size();
}

bool subjectCovers(const std::string &wide, const std::string &narrow)
{
    const std::vector<std::string> w = subjectTokens(wide), n = subjectTokens(narrow);
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == ">") return i < n.size();
        // A ">" in `narrow` can stand for several tokens, which only a ">" in `wide` at this place
        // or earlier can cover; so "a.*" does not cover "a.>", though subjectMatches says it
        // matches.
        if (i >= n.size() || n[i] == ">") return false;
        if (w[i] != "*" && w[i] != n[i]) return false;
    }
    return w.size() == n.size();
}

// Gathers from every pattern that covers the subject, not only from the closest one. With "a.*" at
// weight 5 and "*.b" at weight 20 from the same node, "a.b" gets weight 20 for it.
TradedScratch collectTraded(const TradedTree &tree, const std::string &subject)
{
    TradedScratch out;
    bool weights = true;
    for (const auto &[pattern, record] : tree) {
        if (!subjectCovers(pattern, subject)) continue;
        // One overlapped pattern voids the weights for this subject, those already gathered and
        // those still to come, but the nodes go on being collected. With "a.b" and "a.>" imported,
        // "a.b" is overlapped and has no weights, while "a.c" is covered by "a.>" alone and keeps
        // them.
        if (record.overlapped) {
            out.weights.clear();
            weights = false;
        }
        out.nodes.insert(record.nodes.begin(), record.nodes.end());
        if (!weights) continue;
        for (const auto &[node, w] : record.weights)
            if (w > out.weights[node]) out.weights[node] = w;
    }
    return out;
}

bool applySubjectList(TradedTree &tree, int node,
                      const std::vector<std::pair<std::string, zinq_u32>> &subjects, bool import)
{
    // The map removes duplicates; for a subject listed twice the last weight counts.
    std::map<std::string, zinq_u32> seen;
    for (const auto &[subject, weight] : subjects) seen[subject] = weight;
    bool changed = false;
    // Takes the node out of the subjects it no longer lists and drops records nobody trades any
    // more. An empty list therefore removes the node from the whole tree.
    for (auto it = tree.begin(); it != tree.end();) {
        auto s = seen.find(it->first);
        if (s == seen.end() && it->second.nodes.erase(node) != 0) {
            it->second.weights.erase(node);
            changed = true;
        }
        if (it->second.nodes.empty())
            it = tree.erase(it);
        else
            ++it;
    }
    for (const auto &[subject, weight] : seen) {
        TradedSubject &t = tree[subject];
        if (t.nodes.insert(node).second) changed = true;
        if (import) {
            auto w = t.weights.find(node);
            if (w == t.weights.end() || w->second != weight) changed = true;
            t.weights[node] = weight;
        }
    }
    // Adding or dropping one pattern can change the overlap of others, so the flag is worked out
    // again for the whole tree, comparing each pattern with every other. A pattern always matches
    // itself, hence more than one match means an overlap.
    if (import)
        for (auto &[pattern, record] : tree) {
            int matching = 0;
            for (const auto &[other, unused] : tree)
                if (subjectMatches(other, pattern)) ++matching;
            record.overlapped = matching > 1;
        }
    return changed;
}

// ---- potential sources ----

void PotentialSources::setSubjects(int node, const std::set<std::string> &subjects)
{
    // Only this node's share is replaced; a subject stays in the list while another node still
    // exports it.
    for (auto it = list_.begin(); it != list_.end();) {
        if (subjects.count(it->first) == 0) it->second.nodes.erase(node);
        if (it->second.nodes.empty())
            it = list_.erase(it);
        else
            ++it;
    }
    for (const auto &s : subjects) list_[s].nodes.insert(node);
}

std::vector<std::string> PotentialSources::subjectsOf(int node) const
{
    std::vector<std::string> out;
    for (const auto &[subject, t] : list_)
        if (t.nodes.count(node) != 0) out.push_back(subject);
    return out;
}

bool PotentialSources::sameSubjects(int node, const std::vector<std::string> &subjects) const
{
    const std::vector<std::string> held = subjectsOf(node);
    return std::set<std::string>(subjects.begin(), subjects.end()) ==
           std::set<std::string>(held.begin(), held.end());
}

// Raises the sequence number and restarts the age so that the new record replaces the one held
// elsewhere. Nothing is sent here: `changed` makes the next send() with mode 0 pick it up.
void PotentialSources::announce(int node, const std::set<std::string> &subjects)
{
    setSubjects(node, subjects);
    SourceState &r = records_[node];
    ++r.seqno;
    r.stamp = hooks_.clock();
    r.changed = true;
    r.valid = true;
}

// The record stays valid with no subjects. An invalid one would be skipped by send(), and the
// other routers would keep the old subjects.
void PotentialSources::withdraw(int node)
{
    announce(node, {});
}

// Merges the records of a message one by one, then sends once at the end. Unknown names are
// skipped, own networks are defended and the others are taken when newer. The result concerns only
// changed subjects, so a mere refresh is flooded without causing a recomputation.
bool PotentialSources::handle(int row, const Psrc &m)
{
    bool flood = false, sendBack = false, interest = false;
    const zinq_u32 now = hooks_.clock();
    for (const auto &src : m.sources) {
        const int node = hooks_.nodeId(src.name);
        if (node <= 0) continue;
        SourceState &r = records_[node];
        const zinq_u32 held = r.valid ? now - r.stamp : 0;
        if (hooks_.isOwn(node)) {
            // Someone holds a record of our own network that ours does not beat. Ours jumps one
            // past its number, e.g. 41 received gives 42, and goes out on all rows, the sender's
            // included.
            auto bump = [&] {
                hooks_.identityPending();
                r.valid = true;
                r.seqno = src.seqno + 1;
                r.stamp = now;
                r.changed = true;
                sendBack = flood = true;
            };
            if (!r.valid) {
                // The sender is behind: our record goes out again unchanged, without a new number.
                bump();
            } else if (src.seqno < r.seqno) {
                r.changed = true;
                sendBack = true;
            } else if (compareOwnRecord(r.seqno, src.seqno, sameSubjects(node, src.subjects), held,
                                        src.age) == 2) {
                bump();
            }
            continue;
        }
        bool take = false;
        // With nothing valid to compare against, only the age decides, so an expired record cannot
        // bring a source back.
        if (!r.valid) {
            take = src.age < kMaxAge;
        } else {
            const int c = compareFloodedRecords(r.seqno, src.seqno, held, src.age);
            take = c == 2;
            // Ours is the newer one, so it is marked for sending and the sender gets it too.
            if (c == 1) {
                r.changed = true;
                sendBack = true;
            }
        }
        if (!take) continue;
        r.changed = true;
        r.seqno = src.seqno;
        // Keeps the age the record arrived with plus one: age 10 at clock 1000 gives stamp 989,
        // which reads as age 11. Restarting from zero would let a record of a vanished source
        // circulate without expiring.
        r.stamp = now - src.age - 1;
        // Must come before setSubjects and before `valid` is set, as it compares with what was
        // held until now.
        if (!r.valid || !sameSubjects(node, src.subjects)) interest = true;
        setSubjects(node, std::set<std::string>(src.subjects.begin(), src.subjects.end()));
        r.valid = true;
        flood = true;
    }
    // A message of type 1, or a dump noted by owePsrcDump, is answered with all valid records to
    // this row alone.
    if (m.stype == 1 || owed_.erase(row) != 0) send(row, -1, 2);
    // The row that delivered the news is normally left out. When something must also go back to it
    // no row is excepted, since one send covers both.
    if (flood)
        send(-1, sendBack ? -1 : row, 0);
    else if (sendBack)
        send(-1, -1, 0);
    return interest;
}

// Marks records as pending per row; cycle() does the sending. A `target` of 0 or more means that
// row alone, otherwise all rows that are up but `except`. Mode 0 takes the changed records and
// clears their flag; any other mode takes all valid records and is remembered for the row.
void PotentialSources::send(int target, int except, int mode)
{
    const int highest = hooks_.highestRow();
    auto rows = [&](const std::function<void(int)> &f) {
        if (target >= 0) {
            f(target);
            return;
        }
        for (int r = 1; r <= highest; ++r)
            if (r != except && hooks_.rowUp(r)) f(r);
    };
    if (mode != 0) rows([&](int r) { mode_[r] = mode; });
    for (auto &entry : records_) {
        SourceState &rec = entry.second;
        if (!rec.valid) continue;
        if (mode == 0) {
            if (!rec.changed) continue;
            rec.changed = false;
        }
        rows([&rec](int r) { rec.pending.insert(r); });
    }
    // While the pacing timer runs the records just wait; several changes to one source then leave
    // as one record with its latest state.
    if (!armed_) cycle();
}

// Builds each record from its state at this moment, packs the records per row and sends. Called by
// send() directly when no timer is armed, and by the timer.
void PotentialSources::cycle()
{
    armed_ = false;
    const zinq_u32 now = hooks_.clock();
    // Per row its messages, each kept below the batch limit.
    std::map<int, std::vector<Psrc>> out;
    std::map<int, size_t> sizes;
    bool any = false;
    for (auto &[node, rec] : records_) {
        if (rec.pending.empty()) continue;
        SourceRecord wire;
        wire.name = hooks_.nodeName(node);
        wire.seqno = rec.seqno;
        wire.age = now - rec.stamp;
        wire.subjects = subjectsOf(node);
        size_t size = wire.name.size() + 48;
        for (const auto &s : wire.subjects) size += s.size() + 12;
        for (int row : rec.pending) {
            if (!hooks_.rowUp(row)) continue;
            std::vector<Psrc> &messages = out[row];
            // The size is an estimate. A single record above the limit is not split: it gets a
            // message of its own.
            if (messages.empty() || sizes[row] + size > kBatchLimit) {
                messages.emplace_back();
                sizes[row] = 0;
            }
            messages.back().sources.push_back(wire);
            sizes[row] += size;
            any = true;
        }
        rec.pending.clear();
    }
    // A row with a mode gets a message even when there are no records for it, so that a request or
    // a dump is always answered or closed.
    for (const auto &[row, mode] : mode_)
        if (hooks_.rowUp(row)) out[row];
    for (auto &[row, messages] : out) {
        const int mode = mode_.count(row) != 0 ? mode_[row] : 0;
        if (messages.empty()) messages.emplace_back();
        for (size_t i = 0; i < messages.size(); ++i) {
            const bool last = i + 1 == messages.size();
            // The last message carries the mode itself and those before it the mode plus 2: a dump
            // (mode 2) in three messages has types 4, 4, 2.
            messages[i].stype = static_cast<zinq_u8>(mode == 0 ? 0 : last ? mode : mode + 2);
            hooks_.send(row, messages[i]);
        }
    }
    mode_.clear();
    // Armed only if records went out. The timer then calls cycle() again, and a round without
    // records ends the pacing.
    if (any) {
        armed_ = true;
        hooks_.armTimer(kSendPacing);
    }
}

// Own records get a new number and a fresh age so that others do not expire them; records of
// others that reached kMaxAge lose their subjects and become invalid.
bool PotentialSources::refresh(const std::set<int> &ownSources)
{
    const zinq_u32 now = hooks_.clock();
    for (int node : ownSources) {
        SourceState &r = records_[node];
        if (!r.valid) continue;
        ++r.seqno;
        r.stamp = now;
        r.changed = true;
    }
    std::vector<int> expired;
    for (auto &[node, r] : records_)
        if (r.valid && ownSources.count(node) == 0 && now - r.stamp >= kMaxAge) {
            r.changed = true;
            expired.push_back(node);
        }
    // Must come before the expired records are made invalid, because send() skips invalid ones.
    send(-1, -1, 0);
    for (int node : expired) {
        setSubjects(node, {});
        records_[node].valid = false;
    }
    return !expired.empty();
}

std::vector<std::string> PotentialSources::display() const
{
    std::vector<std::string> lines = {"Potential Sources:"};
    const zinq_u32 now = hooks_.clock();
    for (const auto &[node, r] : records_) {
        if (!r.valid) continue;
        char line[300];
        snprintf(line, sizeof line, "%s: seqno = %d, age = %d.", hooks_.nodeName(node).c_str(),
                 static_cast<int>(r.seqno), static_cast<int>(now - r.stamp));
        lines.push_back(line);
        for (const auto &s : subjectsOf(node)) lines.push_back("\t\t" + s);
    }
    return lines;
}

// ---- subscriptions ----

bool SubscriptionEntry::empty() const
{
    // Entries that only wait for a cancel to leave are not empty: sendStateChanges reads the
    // sources of the cancel from here.
    return received.empty() && localRows.empty() && localRouters.empty() && upstream.empty() &&
           pendingSubscribe.empty() && pendingCancel.empty();
}

void Interest::local(const std::string &subject, bool start, int row)
{
    auto it = entries_.find(subject);
    if (it == entries_.end()) {
        if (!start) return;
        it = create(subject);
    }
    // A repeated start or stop changes nothing and skips the costly recompute.
    if ((it->second.localRows.count(row) != 0) == start) {
        release(subject);
        return;
    }
    if (start)
        it->second.localRows.insert(row);
    else
        it->second.localRows.erase(row);
    recompute(subject);
}

void Interest::localRouter(const std::string &subject, bool start, int row, int router, int source)
{
    auto it = entries_.find(subject);
    if (it == entries_.end()) {
        if (!start) return;
        it = create(subject);
    }
    auto &slots = it->second.localRouters;
    const auto key = std::make_pair(row, router);
    const bool held = slots.count(key) != 0 && slots[key].count(source) != 0;
    // Tracked per source: one router may want several sources of a subject, and its slot goes with
    // the last of them.
    if (held == start) {
        release(subject);
        return;
    }
    if (start) {
        slots[key].insert(source);
    } else {
        slots[key].erase(source);
        if (slots[key].empty()) slots.erase(key);
    }
    recompute(subject);
}

// The cap counts subjects, not sources: a further source for a subject the row already has is
// accepted even at the limit. Stops are never refused.
bool Interest::neighbor(const std::string &subject, bool start, int source, int row)
{
    auto it = entries_.find(subject);
    if (it == entries_.end()) {
        if (!start) return true;
        // Checked before create() so that a refused subject leaves no entry behind.
        if (subjectsOf(row) >= kMaxNeighborSubjects) return false;
        it = create(subject);
    }
    SubscriptionEntry &e = it->second;
    const bool had = e.received.count(row) != 0;
    if (start && !had && subjectsOf(row) >= kMaxNeighborSubjects) {
        release(subject);
        return false;
    }
    setBit(e.received, row, source, start);
    const bool now = e.received.count(row) != 0;
    // Adding the largest size_t wraps around to minus one: 5 becomes 4. The count moves only when
    // the row's first source comes or its last one goes.
    if (had != now) perRow_[row] += now ? 1 : static_cast<size_t>(-1);
    recompute(subject);
    return true;
}

size_t Interest::subjectsOf(int row) const
{
    auto it = perRow_.find(row);
    return it == perRow_.end() ? 0 : it->second;
}

// Settles one subject for all sources: decides on which local networks this router imports, brings
// `received` in line, then moves the upstream subscription to the current first hop. It ends with
// release(), so callers must not use an iterator or reference to the entry afterwards.
void Interest::recompute(const std::string &subject)
{
    auto it = entries_.find(subject);
    if (it == entries_.end()) return;
    SubscriptionEntry &e = it->second;
    const bool localAny = !e.localRows.empty() || !e.localRouters.empty();
    const int highest = hooks_.highestRow();
    TradedScratch potential;
    std::map<int, TradedScratch> imports;
    // Without local listeners or local routers there is no importer to choose, so the trade trees
    // are not searched and every local row loses its `received` bits below.
    if (localAny) {
        potential = collectTraded(sources_.list(), subject);
        for (int i = 1; i <= highest; ++i)
            if (hooks_.rowInUse(i) && hooks_.rowIsLocal(i))
                imports[i] = collectTraded(imports_[i], subject);
    }
    // Keeps perRow_ in step for neighbor rows; local rows do not count against the cap.
    auto setReceived = [&](int row, int f, bool on) {
        const bool had = e.received.count(row) != 0;
        setBit(e.received, row, f, on);
        const bool now = e.received.count(row) != 0;
        if (had != now && !hooks_.rowIsLocal(row))
            perRow_[row] += now ? 1 : static_cast<size_t>(-1);
    };
    const int nodes = hooks_.nodeCount();
    for (int f = 1; f < nodes; ++f) {
        int route = hooks_.firstHop(f);
        if (route < 1) route = -1;
        std::set<int> importer;
        for (const auto &[i, scratch] : imports) {
            // The network is itself this source: its data is already there and must not be
            // imported into it.
            if (hooks_.pseudoNode(i) == f) continue;
            const int own = hooks_.ownLname(i);
            const bool we = scratch.nodes.count(own) != 0;
            bool someone = we, better = false, betterImports = false, otherWants = false;
            const zinq_u32 ourCost = hooks_.cost(f), ourWeight = weightOf(scratch, own);
            // Routers of older versions decide by other rules: with one of 6.x on the network
            // an equal cost goes to the greater address; before 7.6 equal weights do too.
            const int classes = hooks_.versionClasses ? hooks_.versionClasses(i) : 0;
            // The lower cost wins whatever the weights are. At equal cost 10, without older
            // routers, a peer of weight 20 beats our 10; at equal weights `isBetter` decides.
            for (const LocalPeer &v : hooks_.peers(i, f)) {
                const bool imports = scratch.nodes.count(v.lname) != 0;
                someone = someone || imports;
                auto slot = e.localRouters.find({i, v.lname});
                if (slot != e.localRouters.end() && slot->second.count(f) != 0) otherWants = true;
                const zinq_u32 weight = weightOf(scratch, v.lname);
                bool vBetter = v.cost < ourCost;
                if (v.cost == ourCost) {
                    if ((classes & kVersion6) != 0)
                        vBetter = v.hasGreaterAddress;
                    else
                        vBetter = weight > ourWeight ||
                                  (weight == ourWeight &&
                                   ((classes & kOlderThan76) != 0 ? v.hasGreaterAddress : v.isBetter));
                }
                better = better || vBetter;
                betterImports = betterImports || (vBetter && imports);
            }
            // Clients on this network listen, the source exports the subject and at least one
            // router here, we or a peer, imports it.
            const bool wantedHere = potential.nodes.count(f) != 0 && e.localRows.count(i) != 0 && someone;
            // A router that asked us for this source is served unless some peer is better placed;
            // neither the export nor the import lists are asked in this case.
            if (otherWants && !better)
                importer.insert(i);
            else if (wantedHere && ((classes & kVersion6) != 0 ? we && !betterImports : !better))
                importer.insert(i);
        }
        int subscribed = -1;
        bool needed = false;
        for (int i = 1; i <= highest; ++i) {
            if (!hooks_.rowInUse(i)) {
                setBit(e.pendingSubscribe, i, f, false);
                setBit(e.pendingCancel, i, f, false);
            }
            if (has(e.upstream, i, f)) subscribed = i;
            const bool isImporter = importer.count(i) != 0;
            if (has(e.received, i, f)) {
                // A local row is marked only as long as we are its importer, whereas a neighbor's
                // wish stands until it cancels or its row goes down.
                if (hooks_.rowIsLocal(i)) {
                    if (isImporter)
                        needed = true;
                    else
                        setReceived(i, f, false);
                } else if (hooks_.rowInUse(i) && hooks_.rowUp(i)) {
                    needed = true;
                } else {
                    setReceived(i, f, false);
                }
            } else if (isImporter) {
                setReceived(i, f, true);
                needed = true;
            }
        }
        // Already subscribed through the right row: nothing to send. This makes repeated
        // recomputation harmless.
        if (subscribed >= 0 && subscribed == route && needed) continue;
        // Either nobody needs the source or its route moved. With the subscription on row 2 and
        // the route now on row 3, row 2 gets a cancel and, if still needed, row 3 a subscribe. A
        // row that is down gets no cancel, but the state is cleared all the same.
        if (subscribed >= 0) {
            if (hooks_.rowUp(subscribed)) queue(false, e, subject, f, subscribed);
            setBit(e.upstream, subscribed, f, false);
        }
        // Without a route nothing is subscribed; the need stays in `received`, and a later
        // recompute with a route acts on it.
        if (needed && route != -1 && route != subscribed) {
            queue(true, e, subject, f, route);
            setBit(e.upstream, route, f, true);
        }
    }
    release(subject);
}

// The sources wait in the entry, while the row's list holds only the subject names; both must
// agree for sendStateChanges to find the work.
void Interest::queue(bool subscribe, SubscriptionEntry &e, const std::string &subject, int source,
                     int row)
{
    if (!hooks_.rowInUse(row)) return;
    auto &same = subscribe ? e.pendingSubscribe : e.pendingCancel;
    auto &opposite = subscribe ? e.pendingCancel : e.pendingSubscribe;
    if (has(same, row, source)) return;
    RowSend &rs = rowSend_[row];
    if (setBit(opposite, row, source, false)) {
        // The two cancel out: nothing goes.
        if (opposite.count(row) == 0) (subscribe ? rs.cancels : rs.subscribes).erase(subject);
        return;
    }
    setBit(same, row, source, true);
    (subscribe ? rs.subscribes : rs.cancels).insert(subject);
    schedule(row);
}

// One timer per row at a time. With budget left the batch goes at once; with the budget spent it
// is refilled in full and the batch waits for kStateChangeRefill, so any overdraft is not carried
// over.
void Interest::schedule(int row)
{
    RowSend &rs = rowSend_[row];
    if (rs.armed) return;
    rs.armed = true;
    if (rs.budget <= 0) {
        rs.budget = kStateChangeBudget;
        hooks_.armTimer(row, kStateChangeRefill);
    } else {
        hooks_.armTimer(row, 0);
    }
}

void Interest::sendStateChanges(int row)
{
    auto found = rowSend_.find(row);
    // forgetRow may have removed the row while its timer was still running.
    if (found == rowSend_.end()) return;
    RowSend &rs = found->second;
    rs.armed = false;
    const int pseudo = hooks_.rowIsLocal(row) ? hooks_.pseudoNode(row) : -1;
    for (int done = 0; done < kEntriesPerBatch && rs.budget > 0; ++done) {
        // Subscribes go before cancels, so cancels wait while subscribes remain.
        const bool subscribe = !rs.subscribes.empty();
        if (!subscribe && rs.cancels.empty()) break;
        std::set<std::string> &list = subscribe ? rs.subscribes : rs.cancels;
        const std::string subject = *list.begin();
        list.erase(list.begin());
        auto it = entries_.find(subject);
        if (it == entries_.end()) continue;
        auto &pending = subscribe ? it->second.pendingSubscribe : it->second.pendingCancel;
        auto p = pending.find(row);
        if (p == pending.end()) continue;
        std::vector<int> sources;
        size_t size = 0;
        bool advisory = false;
        auto flush = [&] {
            if (!sources.empty()) hooks_.send(row, subscribe, subject, sources);
            sources.clear();
            size = 0;
        };
        // Loops over a copy because sent sources are erased from the set on the way.
        for (int f : std::set<int>(p->second)) {
            if (rs.budget <= 0) break;
            // A listen advisory (the network itself is the source) names one source alone.
            const bool adv = f == pseudo;
            if (!sources.empty() && adv != advisory) flush();
            advisory = adv;
            // The first source of a message also bears the subject: with 10 characters of subject
            // and node names of 12, the first costs 10 + 48 + 12 + 8 = 78 and the next 20.
            const size_t growth = (sources.empty() ? subject.size() + 48 : 0) + hooks_.nodeName(f).size() + 8;
            sources.push_back(f);
            size += growth;
            rs.budget -= static_cast<int>(growth);
            // Tested after adding, so a message can exceed the size by its last source.
            if (adv || size > kStateChangeMessageSize) flush();
            p->second.erase(f);
        }
        flush();
        if (p->second.empty())
            pending.erase(p);
        else
            list.insert(subject);
        release(subject);
    }
    if (!rs.subscribes.empty() || !rs.cancels.empty()) schedule(row);
}

// Entries are made here and removed through erase() alone, which keeps wild_ in step with
// entries_. forwardRows relies on it: its at() throws for a pattern without an entry.
std::map<std::string, SubscriptionEntry>::iterator Interest::create(const std::string &subject)
{
    for (const auto &t : subjectTokens(subject))
        if (t == "*" || t == ">") {
            wild_.insert(subject);
            break;
        }
    return entries_.emplace(subject, SubscriptionEntry{}).first;
}

std::map<std::string, SubscriptionEntry>::iterator
Interest::erase(std::map<std::string, SubscriptionEntry>::iterator it)
{
    wild_.erase(it->first);
    return entries_.erase(it);
}

void Interest::release(const std::string &subject)
{
    auto it = entries_.find(subject);
    if (it != entries_.end() && it->second.empty()) erase(it);
}

// Only sets the start; the work is done by step(). Called during a run it begins again from the
// first entry, since those already visited were decided on the old state.
void Interest::updateAll()
{
    recomputing_ = true;
    cursorStart_ = true;
}

void Interest::step()
{
    if (!recomputing_) return;
    // The cursor is a subject, not an iterator, as entries may come and go between steps;
    // lower_bound continues at the next one still there.
    auto it = cursorStart_ ? entries_.begin() : entries_.lower_bound(cursor_);
    cursorStart_ = false;
    for (int n = 0; n < kRecomputeStep && it != entries_.end(); ++n) {
        const std::string subject = it->first;
        ++it;
        // Noted before recompute, which may release the current entry.
        const std::string next = it == entries_.end() ? std::string() : it->first;
        const bool atEnd = it == entries_.end();
        recompute(subject);
        it = atEnd ? entries_.end() : entries_.lower_bound(next);
    }
    if (it == entries_.end()) {
        recomputing_ = false;
        return;
    }
    cursor_ = it->first;
}

// Sends no cancels through the row. With its upstream bits gone, the recomputation started at the
// end subscribes again through the new routes.
void Interest::forgetRow(int row)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        SubscriptionEntry &e = it->second;
        e.received.erase(row);
        e.upstream.erase(row);
        e.pendingSubscribe.erase(row);
        e.pendingCancel.erase(row);
        e.localRows.erase(row);
        std::erase_if(e.localRouters, [row](const auto &kv) { return kv.first.first == row; });
        if (e.empty())
            it = erase(it);
        else
            ++it;
    }
    rowSend_.erase(row);
    perRow_.erase(row);
    imports_.erase(row);
    exports_.erase(row);
    ++tradeGeneration_;
    updateAll();
}

// Raises the generation and reports the change but starts no recomputation, unlike forgetTrader.
// Both lists are applied before the results are joined, since a direct || would skip the imports
// after a change in the exports.
bool Interest::applyTradeList(int row, int node, const TradeList &list)
{
    std::vector<std::pair<std::string, zinq_u32>> ex, im;
    for (const auto &s : list.exports) ex.emplace_back(s, 0);
    for (const auto &i : list.imports) im.emplace_back(i.subject, i.weight);
    const bool a = applySubjectList(exports_[row], node, ex, false);
    const bool b = applySubjectList(imports_[row], node, im, true);
    if (a || b) ++tradeGeneration_;
    return a || b;
}

const TradedTree &Interest::imports(int row) const
{
    // A shared empty tree, so that the returned reference is valid for unknown rows as well.
    static const TradedTree none;
    auto it = imports_.find(row);
    return it == imports_.end() ? none : it->second;
}

const TradedTree &Interest::exports(int row) const
{
    static const TradedTree none;
    auto it = exports_.find(row);
    return it == exports_.end() ? none : it->second;
}

void Interest::forgetTrader(int row, int node)
{
    applySubjectList(exports_[row], node, {}, false);
    applySubjectList(imports_[row], node, {}, true);
    ++tradeGeneration_;
    updateAll();
}

// Removes all the named routers first and recomputes once.
void Interest::forgetLocalRoutersIn(const std::string &subject, int row, const std::vector<int> &nodes)
{
    auto it = entries_.find(subject);
    if (it == entries_.end()) return;
    for (int node : nodes) it->second.localRouters.erase({row, node});
    recompute(subject);
}

// Queues the subscribes directly: recompute would send nothing, because `upstream` already shows
// these sources as subscribed.
void Interest::resubscribe(const std::string &subject, int row)
{
    auto it = entries_.find(subject);
    if (it == entries_.end()) return;
    SubscriptionEntry &e = it->second;
    const int pseudo = hooks_.pseudoNode(row);
    std::set<int> wanted;
    for (const auto &[r, sources] : e.received) wanted.insert(sources.begin(), sources.end());
    for (int f : wanted)
        if (f != pseudo && hooks_.firstHop(f) == row) queue(true, e, subject, f, row);
}

// Joins the exact entry and all matching wildcard entries; the set names each row once. If "a.b"
// is wanted on row 2 and "a.*" on row 3 for the same source, a message on "a.b" from row 1 goes to
// 2 and 3. It never returns to the row it came from, and with fewer than two rows there is nowhere
// to go.
std::set<int> Interest::forwardRows(const std::string &subject, int incoming, int source) const
{
    std::set<int> rows;
    const int highest = hooks_.highestRow();
    if (highest < 2) return rows;
    auto take = [&](const SubscriptionEntry &e) {
        for (const auto &[row, sources] : e.received)
            if (row != incoming && sources.count(source) != 0 && hooks_.rowUp(row)) rows.insert(row);
    };
    // The entry of the subject itself, then those with wildcards that take it.
    if (auto it = entries_.find(subject); it != entries_.end()) take(it->second);
    for (const auto &pattern : wild_)
        if (pattern != subject && subjectMatches(pattern, subject)) take(entries_.at(pattern));
    return rows;
}

// Asks only whether an entry exists, whatever its sources or rows; an entry kept for a pending
// cancel counts too.
bool Interest::anyEntryMatches(const std::string &subject) const
{
    if (entries_.count(subject) != 0) return true;
    for (const auto &pattern : wild_)
        if (subjectMatches(pattern, subject)) return true;
    return false;
}

} // namespace qzrd
