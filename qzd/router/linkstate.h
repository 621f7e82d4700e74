// Link state and routes of one router instance: the database of links flooded by every router,
// the comparison of a held record with an incoming copy, the paced and batched sending of
// changed records to the neighbor rows, refresh and expiry, the flood memory of identity
// messages, and the shortest-path route computation with its tie rules.
//
// Pure logic: the clock, the timer and the sending are the caller's (`LinkStateHooks`), so that
// the tests run it with a fake clock. The router calls everything under its routing mutex.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qzd/router/protocol.h"
#include "zinq/types.h"

namespace qzrd {

inline constexpr zinq_u32 kInfiniteCost = 1000;
inline constexpr zinq_u32 kMaxAge = 3600;
inline constexpr zinq_u32 kAgeTolerance = 900;
inline constexpr zinq_u32 kRefreshInterval = 1800;
inline constexpr zinq_u32 kFloodMemory = 86400;
inline constexpr zinq_u32 kBatchLimit = 3999;
inline constexpr double kSendPacing = 0.5;
inline constexpr double kBatchPacing = 0.001;
inline constexpr zinq_u8 kMaxFloodHop = 63;

// What the neighbors can make this router hold: the nodes their records name first and the
// records they bring, per neighbor row and in all. Over a limit the neighbor's excess is
// refused (one log line each time a limit is reached) and its other records still count.
inline constexpr size_t kMaxNodesPerNeighbor = 4096;
inline constexpr size_t kMaxNodes = 16384;
inline constexpr size_t kMaxRecordsPerNeighbor = 8192;
inline constexpr size_t kMaxRecords = 32768;
// The flood memory keeps at most this many ids; the oldest is forgotten first.
inline constexpr size_t kMaxFloodIds = 65536;

// Costs add up without wrapping: a sum that does not fit is the largest cost.
inline zinq_u32 addCosts(zinq_u32 a, zinq_u32 b)
{
    const zinq_u64 sum = zinq_u64{a} + b;
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<zinq_u32>(sum);
}

// 0 nothing to do, 1 the held record wins, 2 take the incoming copy.
int compareFloodedRecords(zinq_u32 heldSeq, zinq_u32 inSeq, zinq_u32 heldAge, zinq_u32 inAge);
// 0 the copy is this router's own record, 2 someone announces in this router's name.
int compareOwnRecord(zinq_u32 heldSeq, zinq_u32 inSeq, bool match, zinq_u32 heldAge,
                     zinq_u32 inAge);

// Kinds of updateLink.
enum LinkUpdateKind { kFromNeighbor = 0, kOwnChange = 1, kCostOnly = 2, kOwnFromNeighbor = 3 };
// Results of updateLink.
enum LinkUpdateResult { kNoChange = 0, kHeldWins = 1, kRoutesAffected = 2, kStored = 3 };

struct Route {
    int hop = -1; // first-hop row; -1 none, -2 not through this router
    zinq_u32 cost = kInfiniteCost;
    bool operator==(const Route &) const = default;
};

struct LinkStateHooks {
    std::function<zinq_u32()> clock;                        // daemon clock, seconds
    std::function<void(double seconds)> armSendTimer;       // the send cycle again after this
    std::function<void(int row, const Links &)> send;       // a "links" message to an up row
    std::function<bool(int row)> rowUp;                     // state 3
    std::function<bool(int row)> rowIsLocal;                // a local-network row
    std::function<int()> highestRow;
    std::function<std::string(int row)> rowName;
    std::function<void()> identityPending;                  // announce our names ("f_id")
    // Sets the entries of the nodes that something besides the link-state database names (a
    // row, a local router, a potential source, a subscription): such nodes keep their ids.
    std::function<void(std::vector<bool> &inUse)> markNodesInUse;
    // A limit of what neighbors may make this router hold was reached (the line to log).
    std::function<void(int row, const std::string &line)> limitReached;
};

struct LinkStateRecord {
    int start = 0;
    int end = 0;
    zinq_u32 seqno = 0;
    zinq_u32 stamp = 0;
    zinq_u32 cost = kInfiniteCost;
    int row = -1;
    std::vector<bool> pending; // per row
    zinq_u32 pendingCount = 0;
    zinq_u64 generation = 0;
    bool changed = false;
    bool queued = false;
    bool inList = true;
    int origin = -1; // the neighbor row whose copy made the record; -1 this router's own
};

class LinkState {
public:
    explicit LinkState(std::string ownName, LinkStateHooks hooks);

    // Node ids: 0 is this router; others in order of first use, reclaimed ones first.
    int nodeId(const std::string &name);
    // The id of a name a neighbor row's record brings: a new one only within the row's and the
    // router's node limits; -1 when refused.
    int admitNode(const std::string &name, int row);
    // Gives back the ids of nodes that no record names and nothing else uses (markNodesInUse); the
    // number given back.
    size_t reclaimNodes();
    size_t liveNodes() const { return names_.size() - free_.size(); }
    size_t recordCount() const { return recordCount_; }
    // The id of a name already known, -1 otherwise (names from data never make nodes).
    int findNode(const std::string &name) const
    {
        auto it = ids_.find(name);
        return it == ids_.end() ? -1 : it->second;
    }
    const std::string &nodeName(int id) const { return names_[static_cast<size_t>(id)]; }
    int nodeCount() const { return static_cast<int>(names_.size()); }
    void addOwnNode(int id) { own_[id] = true; }
    bool isOwn(int id) const { return own_.count(id) != 0; }

    int updateLink(int start, int end, int kind, zinq_u32 seqno, zinq_u32 cost, zinq_u32 stamp,
                   int row);
    // The records starting at a node, in list order (ascending cost).
    std::vector<const LinkStateRecord *> recordsOf(int node) const;

    // Applies a received "links" message from a row (the parser's steps).
    void handleLinks(int row, const Links &links);

    void sendLinkState(int target, int except, int mode);
    void checkLinkSendState(); // the send cycle and timer callback
    bool timerArmed() const { return timerArmed_; }

    // Refresh and expiry (every 1800 s); true when routes changed.
    bool refreshState();

    bool computeRoutes();
    bool computeRoutesForOneNode(int root, std::vector<Route> *current,
                                 std::vector<Route> *previous) const;
    // The routes this router would have without the links `skipped` (start, end) in either
    // direction; its own routes are left as they are.
    std::vector<Route> routesWithout(const std::vector<std::pair<int, int>> &skipped) const;
    const std::vector<Route> &routes() const { return routes_; }
    // The debug table "0: Routing Table for ..." with one line per node sorted by name.
    std::vector<std::string> routingTable(int root, const std::vector<Route> &routes) const;

private:
    using RecordPtr = std::shared_ptr<LinkStateRecord>;
    bool computeRoutesSkipping(int root, std::vector<Route> *current, std::vector<Route> *previous,
                               const std::vector<std::pair<int, int>> &skipped) const;
    zinq_u32 age(const LinkStateRecord &r) const { return hooks_.clock() - r.stamp; }
    void place(std::vector<RecordPtr> &list, size_t found, size_t insertion, zinq_u32 newCost);
    void queueRecord(const RecordPtr &r);
    bool setPending(LinkStateRecord &r, int row);
    void forgetRecord(const LinkStateRecord &r);
    void limit(int row, const char *what, size_t count);

    std::string ownName_;
    LinkStateHooks hooks_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, int> ids_;
    std::map<int, bool> own_;
    std::vector<int> free_;                // reclaimed ids, reused last first
    std::vector<int> nodeOrigin_;          // per node: the row that named it first; -1 ours
    std::map<int, size_t> nodesOfRow_;     // nodes each neighbor row named first, still held
    std::map<int, size_t> recordsOfRow_;   // records each neighbor row's copies made, still held
    size_t recordCount_ = 0;
    int arrival_ = -1;                     // the row whose "links" is being applied
    bool reclaimDue_ = false;              // records were removed: reclaim once the queues drain
    std::map<std::pair<int, std::string>, bool> limitLogged_; // (row, limit) logged; cleared at reclaim
    std::vector<std::vector<RecordPtr>> lists_;
    std::vector<Route> routes_, previous_;
    // Send state.
    std::vector<RecordPtr> current_, next_; // taken and added at the back ("head")
    zinq_u64 generation_ = 1;
    std::map<int, int> sendMode_;
    bool timerArmed_ = false;
};

// The memory of flooded messages: the hop limit and the rids seen in the last day.
class FloodMemory {
public:
    // `limit`: the most ids kept (lowered only by tests).
    explicit FloodMemory(size_t limit = kMaxFloodIds) : limit_(limit > 0 ? limit : 1) {}
    // True when the message is new and must be handled and forwarded with hop + 1.
    bool accept(zinq_u8 hop, zinq_u32 rid, zinq_u32 now);
    // The purge (every 86400 s): the discard line when there were discards, else "".
    std::string purge(zinq_u32 now);
    zinq_u32 discards() const { return discards_; }
    size_t remembered() const { return seen_.size(); }

private:
    std::unordered_map<zinq_u32, zinq_u32> seen_;
    std::deque<zinq_u32> order_; // arrival order; at most limit_
    size_t limit_;
    zinq_u32 discards_ = 0;
};

} // namespace qzrd
