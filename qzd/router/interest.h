// Subject interest of one router instance, traded hop by hop toward the sources of the data.
//
// A source is a node of the routing graph: the pseudo-node of the local network where data
// enters routing. Potential sources say which subjects each source exports (flooded like link
// state, "psrc"); the routers of one local network trade their import and export lists
// ("tlst"). Per subject an entry holds who wants data from which source (the network's own
// clients, the other routers of a shared network through "lsub", neighbors through "rsub") and
// through which row this router has itself subscribed; for every (subject, source) it
// subscribes through the first hop of its route to the source whenever somebody needs the
// data, and decides per local network whether it is the router that imports that source's
// data there. Changes leave per row in paced batches, so that a subscribe cancelled before its
// batch went sends nothing.
//
// Pure logic, like the link state: rows, routes, timers and the sending are the caller's
// (`InterestHooks`, `SourceHooks`). The router calls everything under its routing mutex.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qzd/router/protocol.h"
#include "zinq/types.h"

namespace qzrd {

// Whether a subject with wildcards ("*" one token, ">" the rest) takes a subject (which may
// hold wildcards itself, matched literally).
bool subjectMatches(const std::string &pattern, const std::string &subject);
// Whether every subject that `narrow` takes is also taken by `wide`.
bool subjectCovers(const std::string &wide, const std::string &narrow);

inline constexpr zinq_u32 kDefaultImportWeight = 10;
// The most subjects a neighbor may ask of this router; beyond it its subscriptions are refused.
inline constexpr size_t kMaxNeighborSubjects = 100000;
inline constexpr int kStateChangeBudget = 8192;
inline constexpr double kStateChangeRefill = 0.02;
inline constexpr size_t kStateChangeMessageSize = 1300;
inline constexpr int kEntriesPerBatch = 10;
// The most entries one step of a whole-table recomputation visits.
inline constexpr int kRecomputeStep = 200;

// One traded subject: the nodes that trade it and, for imports, their weights.
struct TradedSubject {
    std::set<int> nodes;
    std::map<int, zinq_u32> weights;
    bool overlapped = false;
};
using TradedTree = std::map<std::string, TradedSubject>;

// What a tree says about one subject: the nodes whose patterns cover it, and the highest
// weight per node (no weights once an overlapped pattern was met).
struct TradedScratch {
    std::set<int> nodes;
    std::map<int, zinq_u32> weights;
};
TradedScratch collectTraded(const TradedTree &tree, const std::string &subject);
// Replaces what `node` trades in `tree` by `subjects` (weights for imports); true on a change.
bool applySubjectList(TradedTree &tree, int node,
                      const std::vector<std::pair<std::string, zinq_u32>> &subjects, bool import);

// ---- potential sources ----

struct SourceState {
    zinq_u32 seqno = 0;
    zinq_u32 stamp = 0;
    bool valid = false;
    bool changed = false;
    std::set<int> pending; // rows
};

struct SourceHooks {
    std::function<zinq_u32()> clock;
    std::function<int(const std::string &name)> nodeId;
    std::function<std::string(int node)> nodeName;
    std::function<bool(int node)> isOwn;
    std::function<int()> highestRow;
    std::function<bool(int row)> rowUp;
    std::function<void(int row, const Psrc &message)> send;
    std::function<void(double seconds)> armTimer; // the send cycle again after this
    std::function<void()> identityPending;
};

class PotentialSources {
public:
    explicit PotentialSources(SourceHooks hooks) : hooks_(std::move(hooks)) {}

    // The designated router's announcement of its network: `node` exports `subjects`.
    void announce(int node, const std::set<std::string> &subjects);
    void withdraw(int node);
    // A received "psrc" (the parser's steps); true when the subjects of some source changed.
    bool handle(int row, const Psrc &message);
    void send(int target, int except, int mode);
    void cycle(); // the send timer
    // Refresh of the own records and expiry of the others (every 1800 s); true when subjects
    // were removed.
    bool refresh(const std::set<int> &ownSources);
    void owePsrcDump(int row) { owed_.insert(row); }
    // Marks the nodes whose records are valid or wait to be sent; idle records are forgotten.
    void markHeld(std::vector<bool> &held)
    {
        for (auto it = records_.begin(); it != records_.end();) {
            const SourceState &r = it->second;
            if (!r.valid && r.pending.empty() && !r.changed) {
                it = records_.erase(it);
                continue;
            }
            if (it->first >= 0 && static_cast<size_t>(it->first) < held.size())
                held[static_cast<size_t>(it->first)] = true;
            ++it;
        }
    }

    const TradedTree &list() const { return list_; }
    const std::map<int, SourceState> &records() const { return records_; }
    std::vector<std::string> subjectsOf(int node) const;
    // The "psrc:" display: "Potential Sources:", then per valid record its line and subjects.
    std::vector<std::string> display() const;

private:
    void setSubjects(int node, const std::set<std::string> &subjects);
    bool sameSubjects(int node, const std::vector<std::string> &subjects) const;
    zinq_u32 age(const SourceState &r) const { return hooks_.clock() - r.stamp; }

    SourceHooks hooks_;
    TradedTree list_;
    std::map<int, SourceState> records_;
    std::map<int, int> mode_;
    std::set<int> owed_;
    bool armed_ = false;
};

// ---- subscriptions ----

// Another router of a local network, as the importer decision needs it.
struct LocalPeer {
    int lname = -1;   // node id of its identity on the network
    zinq_u32 cost = 1000; // its route cost to the source in question (filled per source)
    bool hasGreaterAddress = false;
    bool isBetter = false;
};

struct InterestHooks {
    std::function<int()> highestRow;
    std::function<int()> nodeCount;
    std::function<bool(int row)> rowInUse;
    std::function<bool(int row)> rowUp;
    std::function<bool(int row)> rowIsLocal;
    std::function<int(int node)> firstHop;      // -1: no route
    std::function<zinq_u32(int node)> cost;     // this router's route cost
    std::function<int(int row)> pseudoNode;     // -1: none
    std::function<int(int row)> ownLname;
    // The other routers of a local row that are not excluded, with their costs to `source`.
    std::function<std::vector<LocalPeer>(int row, int source)> peers;
    std::function<void(int row, double seconds)> armTimer;
    // One "rsub"/"rcan" (neighbor rows) or "lsub"/"lcan"/listen (local rows) worth of sources.
    std::function<void(int row, bool subscribe, const std::string &subject,
                       const std::vector<int> &sources)>
        send;
    std::function<std::string(int node)> nodeName;
    // The version classes of a local row's routers (kOlderThan76, kVersion6).
    std::function<int(int row)> versionClasses;
};

// Version classes of the routers of a local network, as the importer decision reads them.
inline constexpr int kOlderThan76 = 1; // some router older than 7.6
inline constexpr int kVersion6 = 2;    // some router of version 6.0 to 6.6

// The state of one subject.
struct SubscriptionEntry {
    std::map<int, std::set<int>> received;  // row -> sources wanted out on that row
    std::set<int> localRows;                // local rows whose own clients listen
    std::map<std::pair<int, int>, std::set<int>> localRouters; // (row, router lname) -> sources
    std::map<int, std::set<int>> upstream;  // row -> sources subscribed through it
    std::map<int, std::set<int>> pendingSubscribe, pendingCancel;
    bool empty() const;
};

class Interest {
public:
    Interest(InterestHooks hooks, const PotentialSources &sources)
        : hooks_(std::move(hooks)), sources_(sources)
    {
    }

    // The network's own clients (row) start or stop listening.
    void local(const std::string &subject, bool start, int row);
    // Another router of the local row wants (or no longer wants) `source`.
    void localRouter(const std::string &subject, bool start, int row, int router, int source);
    // A neighbor's "rsub"/"rcan" item. False when refused (the neighbor's cap).
    bool neighbor(const std::string &subject, bool start, int source, int row);

    // Everything again, a step at a time (after route, source and trade changes).
    void updateAll();
    bool stepPending() const { return recomputing_; }
    void step();
    // The row is gone or down: what it asked and what waits for it goes; for a local row also
    // what its clients and routers wanted.
    void forgetRow(int row);

    // The row's send timer.
    void sendStateChanges(int row);

    // Trade lists of a local row.
    bool applyTradeList(int row, int node, const TradeList &list);
    const TradedTree &imports(int row) const;
    const TradedTree &exports(int row) const;
    // What a router of a local row trades there goes (it left the network).
    void forgetTrader(int row, int node);
    // One entry's part of a router change on a local row: what the routers `nodes` asked of
    // us for the subject goes, and the subject is recomputed.
    void forgetLocalRoutersIn(const std::string &subject, int row, const std::vector<int> &nodes);
    // One entry's part of a "sreq" on a row: a subscribe goes out again through the row for
    // every source reached through it that some row wants.
    void resubscribe(const std::string &subject, int row);
    // Raised whenever a trade list changes, for caches of what the lists decide.
    zinq_u64 tradeGeneration() const { return tradeGeneration_; }

    // The rows a message from `incoming` for `source` goes out on.
    std::set<int> forwardRows(const std::string &subject, int incoming, int source) const;
    bool anyEntryMatches(const std::string &subject) const;

    const std::map<std::string, SubscriptionEntry> &entries() const { return entries_; }
    size_t subjectsOf(int row) const;

private:
    void recompute(const std::string &subject);
    void queue(bool subscribe, SubscriptionEntry &e, const std::string &subject, int source, int row);
    void schedule(int row);
    void release(const std::string &subject);
    std::map<std::string, SubscriptionEntry>::iterator create(const std::string &subject);
    std::map<std::string, SubscriptionEntry>::iterator
    erase(std::map<std::string, SubscriptionEntry>::iterator it);

    InterestHooks hooks_;
    const PotentialSources &sources_;
    std::map<std::string, SubscriptionEntry> entries_;
    std::set<std::string> wild_; // the entries whose subjects hold wildcards
    zinq_u64 tradeGeneration_ = 1;
    std::map<int, TradedTree> imports_, exports_;
    struct RowSend {
        std::set<std::string> subscribes, cancels;
        int budget = kStateChangeBudget;
        bool armed = false;
    };
    std::map<int, RowSend> rowSend_;
    std::map<int, size_t> perRow_; // subjects a neighbor row asked for
    bool recomputing_ = false;
    std::string cursor_;
    bool cursorStart_ = true;
};

} // namespace qzrd
