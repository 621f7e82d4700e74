// Border paths: what the border routers (BRs) of the zones tell each other about what lies
// beyond them. A GUID path says which BR identities (GUIDs) are reached over which chain of BRs;
// every zone's designated BR originates one. A name path says that a subject can be sourced in a
// zone (its first hop) and lists the zones the announcement crossed; the DR originates one per
// subject that a node of its zone, not a BR, exports, and one for "_INBOX.>".
//
// The content of a path lives once in an interning table (PathInfo, shared by reference count);
// every path received from a peer or originated here is a PathEntry, kept in a list of its type
// ordered by hop count (the sweeps' list of all paths) with a 256-slot index of the last entry of
// each length, in a hash by (source BR, content), and, for GUID paths, in the chain of its
// origin, best first. What goes to each peer waits in per-peer queues of withdrawals and
// announcements; the set of what the peer was last told keeps the queues from repeating
// themselves. The zone routing tables that name paths are installed into are bordertables.h.
//
// Everything runs under the routing mutex. The functions take the border record they work on,
// so that tests build one of their own with synthetic zones and peers.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "qzd/router/borderrules.h"
#include "qzd/router/bordersweep.h"
#include "zinq/msg.h"
#include "zinq/types.h"

namespace qzrd {

struct BorderRec;
struct BorderRouterRec;
struct ZoneRec;

namespace border {

enum PathType : int { kNamePath = 0, kGuidPath = 1 };
inline constexpr int kPathTypes = 2;
// The priority of every path this router originates.
inline constexpr zinq_u32 kOriginPriority = 10;
// Wire flag of a withdrawal; never stored.
inline constexpr zinq_u32 kWithdrawalFlag = 1;
// Credits per peer: path messages outstanding before a "fcack" (per type).
inline constexpr zinq_u32 kPathCredit = 64;
// Announcements wait this long after the last withdrawal sent (seconds).
inline constexpr double kAnnounceHold = 30;
// Debug item of every path change.
inline constexpr unsigned kDebugPaths = 8;
// The hops one path may have.
inline constexpr size_t kMaxHopsPerPath = 256;
// What the paths of one peer may make this router hold, and the paths of all peers together
// (bytes, as pathEntryBytes and hopListBytes count them); past either, further announcements
// are dropped, withdrawals still taken.
inline constexpr size_t kMaxPathBytesPerPeer = 64u << 20;
inline constexpr size_t kMaxPathBytesInAll = 256u << 20;

// The hops of a path, shared: a copy of a content shares its list, and the interner gives every
// content of the same hops one list, so that the many paths an "npth" brings, one per subject,
// hold its hops once. Writing through it (push_back, a non-const element) copies a shared list
// first.
class HopList {
public:
    using List = std::vector<std::string>;
    HopList() = default;
    HopList(List list) : shared_(std::make_shared<Shared>(std::move(list))) {}
    HopList(std::initializer_list<std::string> list) : shared_(std::make_shared<Shared>(List(list))) {}

    const List &list() const { return shared_ ? shared_->list : none(); }
    operator const List &() const { return list(); }
    size_t size() const { return list().size(); }
    bool empty() const { return list().empty(); }
    const std::string &front() const { return list().front(); }
    const std::string &back() const { return list().back(); }
    List::const_iterator begin() const { return list().begin(); }
    List::const_iterator end() const { return list().end(); }
    const std::string &operator[](size_t i) const { return list()[i]; }
    std::string &operator[](size_t i) { return own()[i]; }
    void push_back(std::string hop) { own().push_back(std::move(hop)); }
    bool operator==(const HopList &o) const { return shared_ == o.shared_ || list() == o.list(); }
    // The list it shares (null when empty): contents of one list compare by it.
    const void *identity() const { return shared_.get(); }
    // The sum of the key hashes of the hops, worked out once per list.
    zinq_u32 hash() const;

private:
    struct Shared {
        explicit Shared(List l) : list(std::move(l)) {}
        List list;
        zinq_u32 hash = 0;
        bool hashed = false;
    };
    static const List &none()
    {
        static const List empty;
        return empty;
    }
    List &own()
    {
        if (!shared_) shared_ = std::make_shared<Shared>(List());
        else if (shared_.use_count() > 1) shared_ = std::make_shared<Shared>(shared_->list);
        shared_->hashed = false;
        return shared_->list;
    }
    std::shared_ptr<Shared> shared_;
};

// The content of a path (identity: everything but the context).
struct PathContent {
    HopList hops;                       // zone names (name paths) or GUID texts (GUID paths)
    std::optional<std::string> subject; // name paths
    std::optional<std::string> guid;    // name paths: the origin GUID text
    std::optional<std::string> name;    // GUID paths: the origin's zone name
    zinq_u32 priority = 0;
    zinq_u32 flags = 0;
    std::optional<std::string> context;
};

struct PathInfo {
    zinq_u32 hash = 0;
    PathContent c;
    zinq_u32 refs = 0;
};

// The sum of the key hashes of the texts present, the priority, the flags and every hop.
zinq_u32 pathHash(const PathContent &c);

// The bytes a hop list holds (its texts and their places), and what a path entry holds beside
// its hops: the entry, its content record and the records the checks make of it (a route in a
// zone table, an extended content, queue items), a measured round figure, and its texts.
size_t hopListBytes(const HopList &hops);
size_t pathEntryBytes(const PathContent &c);

// One record per distinct content; the records of one hop list share it.
class PathInterner {
public:
    PathInterner() = default;
    PathInterner(const PathInterner &) = delete;
    PathInterner &operator=(const PathInterner &) = delete;
    ~PathInterner();
    // The record of that content with one more reference (a new one with 1); `exclude` is never
    // the one returned.
    PathInfo *intern(const PathContent &c, const PathInfo *exclude = nullptr);
    static void retain(PathInfo *p) { ++p->refs; }
    // The last reference frees the record.
    void release(PathInfo *p);
    size_t size() const { return count_; }
    // The records' distinct hop lists, and the list a record of these hops would share (its
    // identity), or null when no record has them.
    size_t hopLists() const { return hopCount_; }
    const void *sharedHops(const HopList &hops) const;

private:
    struct SharedHops {
        HopList hops;
        size_t records = 0; // the records that share it
    };
    SharedHops *findHops(const HopList &hops, zinq_u32 hash) const;
    std::unordered_map<zinq_u32, std::vector<PathInfo *>> table_;
    // Hash of the hops to the lists of those hops, each entered by its first record and gone
    // with its last.
    mutable std::unordered_map<zinq_u32, std::vector<SharedHops>> hops_;
    size_t count_ = 0, hopCount_ = 0;
};

enum PathState : zinq_u8 { kPathNew = 0, kPathActive = 1, kPathDown = 2 };

// A route a name path put into a zone's table: the zone by GUID (it may be gone by the time the
// route is taken out), the information installed (one reference) and its causing subject.
struct InstalledRoute {
    std::string zone;
    PathInfo *info = nullptr;
    std::string dueTo;
};

struct PathEntry {
    SweepEntry sweep; // the list of all paths of its type and the check queue; owner: this
    PathEntry *chainPrev = nullptr, *chainNext = nullptr; // GUID paths: the chain of its origin
    PathInfo *info = nullptr;                             // one reference
    zinq_u32 refs = 1;
    BorderRouterRec *source = nullptr; // the peer, or the zone's own record for originated paths
    size_t charged = 0;                // its own bytes counted against its peer (pathEntryBytes)
    std::optional<std::string> cachedZone; // name paths: the zone name appended when installed
    PathState state = kPathNew;
    PathType type = kNamePath;
    // Name paths: the routes installed in zone tables, and the one in its peer's own table.
    std::vector<InstalledRoute> installed;
    PathInfo *peerRoute = nullptr; // one reference
};

// A queue of path contents: FIFO order and a map into it; each item holds one reference.
struct PathQueue {
    std::list<PathInfo *> order;
    std::unordered_map<PathInfo *, std::list<PathInfo *>::iterator> items;
    bool empty() const { return order.empty(); }
};

// ---- zone routing tables (bordertables.h works on them) ----

struct RouteEntry {
    RouteEntry *next = nullptr; // the chain of one source and subject, best first
    PathInfo *info = nullptr;   // one reference
    BorderRouterRec *peer = nullptr;
    std::string dueTo; // the subject that caused it
    bool local = false; // a peer's own table: never announced
};

struct RouteSource {
    std::string name;
    std::map<std::string, RouteEntry *> chains; // subject to the chain's head
};

struct RouteTable {
    std::map<std::string, std::unique_ptr<RouteSource>> sources;
    // Subject to the sources that hold a route for it.
    std::map<std::string, std::set<RouteSource *>> subjects;
    RouteTable() = default;
    RouteTable(const RouteTable &) = delete;
    RouteTable &operator=(const RouteTable &) = delete;
    ~RouteTable(); // frees its routes without touching their information (the interner does)
};

// A BR's part: what it sent us and what we send it. In every BorderRouterRec.
struct PeerPaths {
    struct Send {
        PathQueue withdrawals, announcements;
        std::set<PathInfo *> sent; // each with one reference
        double timerAt = 0;        // the held sender's timer; 0 off
        zinq_u32 tokensUsed = 0;
    } send[kPathTypes];
    zinq_u32 entries = 0; // path entries naming it as their source: its record stays
    // What its entries make us hold: each entry's bytes, and each distinct hop list once (with
    // the list one hop longer that the zone tables make of it), by the list's identity.
    size_t bytes = 0;
    std::unordered_map<const void *, zinq_u32> hopUses;
    bool boundLogged = false;
    RouteTable table; // the routes of the name paths received from it
};

// A zone's part. In every ZoneRec.
struct ZonePaths {
    RouteTable table;
    double exportCheckAt = 0; // the DR's next look at what the zone sources; 0 off
    std::vector<std::string> sourced; // what it found the last time
};

// What the paths ask of the router around them.
struct PathHooks {
    double (*now)() = nullptr; // seconds that never jump
    // Hands the data fields of a path message to the peer (it is not sent when the peer is down).
    void (*send)(BorderRouterRec *peer, zinqMsg data) = nullptr;
    // The subjects of the zone's potential-source list that a node other than a BR exports.
    std::vector<std::string> (*sourcedSubjects)(ZoneRec *zone) = nullptr;
    // The zone's export decision for a subject whose best route changed.
    void (*updateZoneExport)(ZoneRec *zone, const std::string &subject) = nullptr;
    // A zone's GUID path carries this zone's name with a greater origin: it takes a new one.
    void (*renameZone)(ZoneRec *zone) = nullptr;
    // The export rules of a "from" interface; none: the border record's own (tests put theirs).
    void (*forEachRule)(const BorderRec &bd, const std::string &from,
                        const std::function<void(const ExportRule &)> &fn) = nullptr;
};

// The border record's part.
struct PathTables {
    PathHooks hooks;
    PathInterner interner;
    // Per type: the last entry of each hop count (n + 1 hops in slot n; 0 or 256 and more: 255).
    std::array<std::array<PathEntry *, 256>, kPathTypes> lengthIndex{};
    // Per type: (source, information) to the entries with that pair.
    std::map<std::pair<BorderRouterRec *, PathInfo *>, std::vector<PathEntry *>> pairs[kPathTypes];
    // Origin GUID text to the head of its chain.
    std::map<std::string, PathEntry *> origins;
    std::set<BorderRouterRec *> sending[kPathTypes]; // peers with paths to send
    // What the peers' paths hold together (their PeerPaths::bytes), and the bounds in force.
    size_t bytes = 0;
    size_t peerBound = kMaxPathBytesPerPeer, totalBound = kMaxPathBytesInAll;
    bool totalBoundLogged = false;
    double lastWithdrawal = 0;
    // One name path check: intersection subject to the zones served for it.
    std::map<std::string, std::set<ZoneRec *>> scratch;
    bool headChanged = false;          // a zone table's best route changed during a check
    std::set<std::string> changedZones; // and the zones (by GUID) whose tables changed
    PathTables() = default;
    PathTables(const PathTables &) = delete;
    PathTables &operator=(const PathTables &) = delete;
    ~PathTables();
};

// ---- paths ----

// A received or originated path (code 4 npth, 5 gpth; 1 to 3 originated).
void updatePath(BorderRec &bd, bool add, PathType type, BorderRouterRec *source, const PathContent &c, int code);
// Unlinks the entry from its lists and drops the reference they held.
void removePathEntry(BorderRec &bd, PathEntry *e);
// Frees the entry once nothing holds it.
void freePathEntryIfUnused(BorderRec &bd, PathEntry *e);
void checkGuidPath(BorderRec &bd, PathEntry *e);
void queuePathForPeers(BorderRec &bd, PathInfo *info, ZoneRec *zone, bool announce, PathType type);
void originateGuidPath(BorderRec &bd, ZoneRec *z, bool add);
void originateNamePaths(BorderRec &bd, ZoneRec *z, bool add);
// The chain of an origin, best first.
std::vector<PathEntry *> guidChain(const BorderRec &bd, const std::string &origin);

// ---- sending ----

// The path message of a content (its data fields).
zinq_status buildPathMessage(PathType type, const PathInfo &p, bool withdrawal, zinqMsg *out);
// The batch sender of one type for one peer; `now` from the hooks.
void sendSomePaths(BorderRec &bd, BorderRouterRec *peer, PathType type);
// A "fcack" of a path kind ("npth"/"gpth") gives tokens back and resumes the sender.
void pathCreditReturned(BorderRec &bd, BorderRouterRec *peer, PathType type, zinq_u32 tokens);
// The held senders whose time came; the earliest time one is due, or `next`.
void runPathSenders(BorderRec &bd, double now);
double nextPathSender(const BorderRec &bd, double next);

// ---- intake ----

// A received path message's contents, as checked: hops, subjects, names and GUIDs are those this
// router takes; *why says what was dropped (and the message is then still acknowledged).
struct ReceivedPaths {
    bool add = true;
    PathContent content;                // hops, guid or name, flags, priority, context
    std::vector<std::string> subjects;  // "npth": one path per subject
};
bool readPathMessage(PathType type, zinqMsg data, ReceivedPaths *out, std::string *why);
// The usable subjects among the unnamed subject fields of `list`, as texts; for each field that
// is not one, `why` gets `bad` when it is still empty.
void readSubjectList(zinqMsg list, std::vector<std::string> *subjects, std::string *why, const char *bad);
// A checked "npth"/"gpth" from a peer of a zone: the bounds, the loop test of GUID paths, the
// rename of a zone whose name a greater origin claims, then updatePath.
void receivePaths(BorderRec &bd, BorderRouterRec *peer, PathType type, const ReceivedPaths &r);

// Everything that names the peer goes, before its record is freed.
void dropPeerPaths(BorderRec &bd, BorderRouterRec *peer);
// A zone that goes down: every path that came from its BRs or was originated in it, and every
// route of its table, go at once (the zone record is freed with its BRs).
void dropZonePaths(BorderRec &bd, ZoneRec *z);

// With debug item 8: a path change ("Inserting"/"Removing"), the zone form when a zone table is
// involved (its causing subject and, when propagated, the export rule's subject).
void logPathChange(const BorderRec &bd, const char *verb, PathType type, const PathInfo &p, const std::string &from,
                   const ZoneRec *zone, const std::string *dueTo, const std::string *rule, int code);

// ---- display ----

// "r:npth:" / "r:gpth:": one line per path entry of the type.
std::vector<std::string> displayPaths(const BorderRec &bd, PathType type);

} // namespace border
} // namespace qzrd
