// The daemon manager's maps and control messages as read by the daemon: the subject map and
// port map readers with their refusals, the look-ups a publish and a subscription make, the
// digest comparison, and the fuzz target's seeds (tests/corpus/qzdm_control/), which are the
// images our manager builds (ZINQ_WRITE_CORPUS=1 writes them anew instead of comparing).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/subject/subject.h"
#include "qzd/qzdmmsg.h"
#include "support/child.h"
#include "support/qzdmmanager.h"
#include "support/seeds.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::QzdmEntry;
using zinqtest::QzdmManager;
using zinqtest::QzdmMap;

// Owns one message for the length of a scope, so an ASSERT that returns from the test early still
// destroys it. It must not be copied, as both copies would destroy the same handle.
struct Msg {
    zinqMsg m = nullptr;
    Msg() { zinqMsg_Create(&m); }
    ~Msg() { zinqMsg_Destroy(m); }
};

// Gives a port in network byte order, the form the context, the digest versions and the port map
// look-up work with. The map descriptions and the "pn" fields take plain host numbers such as 7400
// instead.
zinq_ipport16 port(zinq_u16 p)
{
    return htons(p);
}

// Gives a group in network byte order, as the parsed entries hold it. Pass literal addresses only,
// since inet_addr turns bad text into a value that looks like an address.
zinq_ipaddr32 addr(const char *text)
{
    return inet_addr(text);
}

// The smallest map with a nonzero version that the reader accepts. Its port differs from both
// ports in context(), so a test that changes one thing knows what caused a refusal.
QzdmMap baseMap()
{
    QzdmMap map;
    map.port = 7400;
    map.version = 2;
    map.defaultListen = "239.4.0.1";
    map.systemListen = "239.4.0.2";
    return map;
}

// The two ports of the daemon's own that a map may not claim. The rows below with 7500 and 7600
// depend on these numbers.
qzdmMapContext context()
{
    qzdmMapContext c;
    c.controlPort = port(7500);
    c.reusePort = port(7600);
    return c;
}

// Builds a message with fill and returns the reader's status for it. The message is destroyed on
// return while callers go on reading the map, so a parsed map must not point into the message.
zinq_status parse(const std::function<void(zinqMsg)> &fill, qzdmServiceMapPtr *map,
                  const qzdmMapContext &c = context())
{
    Msg msg;
    fill(msg.m);
    return _qzdm_ParseServiceMap(msg.m, c, map);
}

// Each row spoils one thing in a good map. The status tells the kinds of refusal apart:
// ZINQ_INVALID_MSG for the map's own port, version or groups, ZINQ_NOT_PERMITTED for a port the
// daemon uses itself, ZINQ_INVALID_ARG for a bad entry.
TEST(QzdmMaps, SubjectMapReaderRefusals)
{
    // A row's change edits the description before the message is built; extra then adds raw fields
    // that a description cannot express, such as an "sm" that is a string.
    struct Case {
        const char *what;
        std::function<void(QzdmMap &)> change;
        std::function<void(zinqMsg)> extra;
        zinq_status expected;
    } const cases[] = {
        {"a good map", [](QzdmMap &) {}, {}, ZINQ_OK},
        {"port 0", [](QzdmMap &m) { m.port = 0; }, {}, ZINQ_INVALID_MSG},
        {"the control service's port", [](QzdmMap &m) { m.port = 7500; }, {}, ZINQ_NOT_PERMITTED},
        {"the -reuse-port inbox port", [](QzdmMap &m) { m.port = 7600; }, {}, ZINQ_NOT_PERMITTED},
        {"no default group", [](QzdmMap &m) { m.defaultListen.clear(); }, {}, ZINQ_INVALID_MSG},
        {"no system group", [](QzdmMap &m) { m.systemListen.clear(); }, {}, ZINQ_INVALID_MSG},
        {"a group that is no address", [](QzdmMap &m) { m.systemListen = "x.y"; }, {},
         ZINQ_INVALID_MSG},
        {"no groups at version 0", [](QzdmMap &m) {
             // The reset drops the groups that version 2 must have, which shows that version 0 is
             // accepted without them. The port has to be set again because 0 is refused at the top
             // of this table.
             m = QzdmMap{};
             m.port = 7400;
             m.version = 0;
         }, {}, ZINQ_OK},
        {"an entry without subject", [](QzdmMap &m) { m.entries = {{"", "239.4.1.1", "", 1}}; },
         {}, ZINQ_INVALID_ARG},
        {"an entry that is no subject", [](QzdmMap &m) { m.entries = {{"a..b", "239.4.1.1", "", 1}}; },
         {}, ZINQ_INVALID_ARG},
        {"an entry without listen group", [](QzdmMap &m) { m.entries = {{"a.b", "", "", 1}}; }, {},
         ZINQ_INVALID_ARG},
        {"a negative rank", [](QzdmMap &m) { m.entries = {{"a.b", "239.4.1.1", "", -1}}; }, {},
         ZINQ_INVALID_ARG},
        {"entries of another type", [](QzdmMap &) {},
         [](zinqMsg m) { zinqMsg_AddStringEx(m, "sm", "a.b", 0); }, ZINQ_INVALID_ARG},
    };
    for (const Case &c : cases) {
        QzdmMap map = baseMap();
        c.change(map);
        // Declared inside the loop so that a map from an earlier row cannot pass for the result of
        // this one.
        qzdmServiceMapPtr parsed;
        EXPECT_EQ(parse([&](zinqMsg m) {
                      QzdmManager::addMapFields(m, map);
                      // Most rows leave extra empty, and calling an empty std::function throws.
                      if (c.extra) c.extra(m);
                  },
                      &parsed),
                  c.expected)
            << c.what;
        // A refused message must leave no map behind, not even a partly filled one.
        EXPECT_EQ(parsed != nullptr, c.expected == ZINQ_OK) << c.what;
    }
    // Without "pn" or "v" at all.
    qzdmServiceMapPtr parsed;
    EXPECT_EQ(parse([](zinqMsg m) { zinqMsg_AddU32Ex(m, "v", 1, 0); }, &parsed), ZINQ_INVALID_MSG);
    EXPECT_EQ(parse([](zinqMsg m) { zinqMsg_AddU16Ex(m, "pn", 7400, 0); }, &parsed),
              ZINQ_INVALID_MSG);
    // A port of another type than a number.
    EXPECT_EQ(parse([](zinqMsg m) {
                  // The text would read as a good port and the version is present, so only the
                  // field's type can cause the refusal.
                  zinqMsg_AddStringEx(m, "pn", "7400", 0);
                  zinqMsg_AddU32Ex(m, "v", 1, 0);
              },
                  &parsed),
              ZINQ_INVALID_MSG);
}

TEST(QzdmMaps, SystemAndDuplicateEntriesAreSkippedAndGroupsReversed)
{
    QzdmMap map = baseMap();
    // Only the system entry and the first a.b get a send group, so one map covers both entries
    // that can be reversed and entries that cannot.
    map.systemSend = "239.4.0.3";
    // Four entries go in and two come out. The second a.b has rank 0 and another group, so finding
    // rank 1 and the groups of the first shows that the earlier duplicate wins.
    map.entries = {{"a.b", "239.4.1.1", "239.4.1.2", 1},
                   {"_QZ.X", "239.4.1.3", "", 0},
                   {"a.b", "239.4.1.4", "", 0},
                   {"c.>", "239.4.1.5", "", 0}};
    for (bool reverse : {false, true}) {
        qzdmMapContext c = context();
        c.reverseAsym = reverse;
        qzdmServiceMapPtr parsed;
        // These are ASSERTs because the lines after them dereference the map and index its
        // entries.
        ASSERT_EQ(parse([&](zinqMsg m) { QzdmManager::addMapFields(m, map); }, &parsed, c), ZINQ_OK);
        ASSERT_EQ(parsed->entries.size(), 2u);
        EXPECT_EQ(parsed->entries[0].text, "a.b");
        EXPECT_EQ(parsed->entries[0].rank, 1);
        EXPECT_EQ(parsed->entries[1].text, "c.>");
        // With -qzdm-reverse-asym the daemon listens on the send group and sends to the listen
        // group, wherever a send group is given.
        const auto &sys = *parsed->systemEntry;
        EXPECT_EQ(sys.listenGroup, addr(reverse ? "239.4.0.3" : "239.4.0.2"));
        EXPECT_EQ(sys.sendGroup, addr(reverse ? "239.4.0.2" : "239.4.0.3"));
        EXPECT_EQ(parsed->entries[0].listenGroup, addr(reverse ? "239.4.1.2" : "239.4.1.1"));
        // No send group: the listen group for both.
        EXPECT_EQ(parsed->defaultEntry->sendGroup, addr("239.4.0.1"));
        EXPECT_EQ(parsed->entries[1].sendGroup, addr("239.4.1.5"));
        // baseMap() names no wildcard group, and the reader then makes no wildcard entry.
        EXPECT_FALSE(parsed->wildcardEntry);
    }
}

// Pairs read "requested:effective". Two requested ports may share one effective port, as 7001 and
// 7003 do with 7002, but one requested port may not appear twice. 70000 fails because a port has
// 16 bits and ends at 65535.
TEST(QzdmMaps, PortMapReader)
{
    struct Case {
        std::vector<std::string> pairs;
        zinq_u32 version;
        zinq_status expected;
    } const cases[] = {
        {{"7001:7002", "7003:7002"}, 3, ZINQ_OK},
        {{"7001:7002"}, 0, ZINQ_OK}, // version 0: the empty map
        {{"7001"}, 1, ZINQ_INVALID_ARG},
        {{"7001:x"}, 1, ZINQ_INVALID_ARG},
        {{"7001:7002:7003"}, 1, ZINQ_INVALID_ARG},
        {{"70000:7002"}, 1, ZINQ_INVALID_ARG},
        {{"7001:7002", "7001:7004"}, 1, ZINQ_NOT_PERMITTED},
        {{"7500:7002"}, 1, ZINQ_NOT_PERMITTED},
        {{"7600:7002"}, 1, ZINQ_NOT_PERMITTED},
        {{"7001:7600"}, 1, ZINQ_NOT_PERMITTED},
    };
    for (const Case &c : cases) {
        Msg msg;
        QzdmManager::addPortMapFields(msg.m, c.version, c.pairs);
        qzdmPortMap map;
        EXPECT_EQ(_qzdm_ParsePortMap(msg.m, context(), &map), c.expected) << c.pairs[0];
        // A refusal leaves the map empty at version 0. The row with 7001 twice matters most here:
        // its first pair is good, yet it must not stay in the map.
        if (c.expected != ZINQ_OK) {
            EXPECT_EQ(map.version, 0u);
            EXPECT_TRUE(map.ports.empty());
        }
    }
    Msg msg;
    QzdmManager::addPortMapFields(msg.m, 3, {"7001:7002"});
    qzdmPortMap map;
    ASSERT_EQ(_qzdm_ParsePortMap(msg.m, context(), &map), ZINQ_OK);
    EXPECT_EQ(map.version, 3u);
    EXPECT_EQ(_qzdm_PortMapLookup(map, port(7001)), port(7002));
    // The look-up goes one way only. 7002 is just an effective port here, so it has no mapping of
    // its own and the answer is 0.
    EXPECT_EQ(_qzdm_PortMapLookup(map, port(7002)), 0);
}

// Turns a subject's text into the encoded form the look-ups take. The callers use data() of the
// temporary, which lives until the end of the full expression and so outlasts the call it is
// passed to.
std::vector<zinq_u8> wire(const char *text)
{
    std::vector<zinq_u8> w(ZINQ_SUBJECT_MAX_TOTAL + 1);
    EXPECT_GT(_zinqSubject_InitFromString(w.data(), static_cast<int>(w.size()), text), 0) << text;
    return w;
}

// The texts of the entries a subscription lands on ("default", "system", "wildcard" for those).
std::vector<std::string> names(const std::vector<const qzdmMapEntry *> &list)
{
    // The three special entries are told apart by ranks -1, -2 and -3. They cannot be mistaken for
    // entries from a manager, whose negative ranks the reader refuses.
    std::vector<std::string> out;
    for (const qzdmMapEntry *e : list)
        out.push_back(e->rank == -1 ? "default" : e->rank == -2 ? "system"
                                  : e->rank == -3 ? "wildcard" : e->text);
    return out;
}

TEST(QzdmMaps, LookUps)
{
    QzdmMap m = baseMap();
    m.wildListen = "239.4.0.9";
    // The ranks differ from the order of the list on purpose: look-ups go by rising rank, so x.*
    // (0) comes before a.b (1) and a.> (2). x.y at rank 5 stays hidden behind x.*, which already
    // holds it, and no row below expects it.
    m.entries = {{"a.>", "239.4.2.1", "", 2}, {"a.b", "239.4.2.2", "", 1}, {"x.*", "239.4.2.3", "", 0},
                 {"x.y", "239.4.2.4", "", 5}};
    qzdmServiceMapPtr map;
    ASSERT_EQ(parse([&](zinqMsg msg) { QzdmManager::addMapFields(msg, m); }, &map), ZINQ_OK);
    using V = std::vector<std::string>;
    // The lists are compared in order as well as in content. For "a.*", a.b at rank 1 holds only
    // part of the subject, so the search goes on to a.> at rank 2, which holds all of it; the
    // default entry is then not needed and the wildcard entry ends the list.
    struct Case {
        const char *subject;
        V list;
    } const lists[] = {
        // The rank-1 entry only, then the wildcard entry.
        {"a.b", {"a.b", "wildcard"}},
        {"a.c", {"a.>", "wildcard"}},
        {"q.r", {"default", "wildcard"}},
        {"_X.r", {"system", "wildcard"}},
        {"_QZ.r", {"system", "wildcard"}},
        // A wildcard subscription takes entries until one holds the whole subject.
        {"a.*", {"a.b", "a.>", "wildcard"}},
        {">", {"x.*", "a.b", "a.>", "default", "system", "wildcard"}},
        {"*.b", {"x.*", "a.b", "default", "system", "wildcard"}},
    };
    for (const Case &c : lists) EXPECT_EQ(names(_qzdm_MapList(*map, wire(c.subject).data())), c.list) << c.subject;

    // A publish gets exactly one entry: the lowest rank that matches, or else the system entry for
    // "_X.y" and the default entry for "q". The wildcard entry is not among the answers although
    // this map has one.
    struct First {
        const char *subject;
        const char *entry;
    } const firsts[] = {{"a.b", "a.b"}, {"a.c", "a.>"}, {"x.y", "x.*"}, {"q", "default"},
                        {"_X.y", "system"}};
    for (const First &f : firsts) {
        const qzdmMapEntry *e = _qzdm_FirstMapEntry(*map, wire(f.subject).data());
        ASSERT_NE(e, nullptr) << f.subject;
        EXPECT_EQ(names({e}), V{f.entry}) << f.subject;
    }
}

TEST(QzdmMaps, DigestComparison)
{
    // What the daemon holds: two subject maps, and port map version 3 as passed to the check
    // below. The result is 1 for up to date, 0 for a difference, and a negated status for text
    // that cannot be read.
    const std::vector<qzdmMapVersion> maps = {{port(7400), 2}, {port(7401), 5}};
    // The two flags keep a field that is absent apart from one that is empty or 0. An older
    // subject map version in the digest still counts as up to date, but a port map version must be
    // equal: 0 against our 3 is a difference.
    struct Case {
        std::vector<std::string> ssd;
        bool withSsd;
        zinq_u32 pmd;
        bool withPmd;
        int expected;
    } const cases[] = {
        {{"7400:2", "7401:5"}, true, 3, true, 1},
        {{"7400:1", "7401:5"}, true, 3, true, 1}, // an older version than ours: up to date
        {{"7400:3", "7401:5"}, true, 3, true, 0},
        {{"7400:2"}, true, 3, true, 0},
        {{"7400:2", "7402:5"}, true, 3, true, 0},
        {{"7400:2", "7401:5"}, true, 4, true, 0},
        {{"7400:2", "7401:5"}, true, 0, true, 0},
        {{"7400:2", "7401:5"}, true, 0, false, 0},
        {{}, false, 3, true, 0},
        {{"7400", "7401:5"}, true, 3, true, -static_cast<int>(ZINQ_INVALID_ARG)},
        {{"7400:2", "7401:5", "junk"}, true, 3, true, 0}, // a difference was found first
    };
    for (const Case &c : cases) {
        Msg msg;
        std::vector<const char *> texts;
        // Only pointers are collected; the strings stay in the row, which outlives the message
        // call.
        for (const auto &t : c.ssd) texts.push_back(t.c_str());
        if (c.withSsd) zinqMsg_AddStringArrayEx(msg.m, "ssd", texts.data(), static_cast<zinq_u32>(texts.size()), 0);
        if (c.withPmd) zinqMsg_AddU32Ex(msg.m, "pmd", c.pmd, 0);
        EXPECT_EQ(_qzdm_CheckDigest(msg.m, maps, 3, false), c.expected)
            << (c.ssd.empty() ? "" : c.ssd[0]) << " " << c.pmd;
    }
    // No maps and no port map: a digest without either matches.
    Msg empty;
    EXPECT_EQ(_qzdm_CheckDigest(empty.m, {}, 0, true), 1);
}

TEST(QzdmMaps, ControlEnvelopeIsTypeChecked)
{
    // "pmc" must be a whole number that fits eight bits, and "ui" a string that is not empty. Cut
    // to eight bits, 300 would become 44 and -1 would become 255, so the range has to be checked
    // before narrowing. The first row has no "uk", which shows it is optional.
    struct Case {
        std::function<void(zinqMsg)> fill;
        zinq_status expected;
    } const cases[] = {
        {[](zinqMsg m) { zinqMsg_AddU8Ex(m, "pmc", 7, 0); zinqMsg_AddStringEx(m, "ui", "m", 0); }, ZINQ_OK},
        {[](zinqMsg m) { zinqMsg_AddU8Ex(m, "pmc", 7, 0); }, ZINQ_INVALID_ARG},
        {[](zinqMsg m) { zinqMsg_AddStringEx(m, "ui", "m", 0); }, ZINQ_INVALID_ARG},
        {[](zinqMsg m) { zinqMsg_AddU8Ex(m, "pmc", 7, 0); zinqMsg_AddStringEx(m, "ui", "", 0); }, ZINQ_INVALID_ARG},
        {[](zinqMsg m) { zinqMsg_AddI32Ex(m, "pmc", 300, 0); zinqMsg_AddStringEx(m, "ui", "m", 0); }, ZINQ_INVALID_ARG},
        {[](zinqMsg m) { zinqMsg_AddI32Ex(m, "pmc", -1, 0); zinqMsg_AddStringEx(m, "ui", "m", 0); }, ZINQ_INVALID_ARG},
        {[](zinqMsg m) { zinqMsg_AddF64Ex(m, "pmc", 7, 0); zinqMsg_AddStringEx(m, "ui", "m", 0); }, ZINQ_INVALID_ARG},
        {[](zinqMsg m) { zinqMsg_AddU8Ex(m, "pmc", 7, 0); zinqMsg_AddU32Ex(m, "ui", 1, 0); }, ZINQ_INVALID_ARG},
        {[](zinqMsg m) {
             // Both required fields are good here, so the refusal comes from "uk" being a string:
             // an optional field is still checked for its type when it is present.
             zinqMsg_AddU8Ex(m, "pmc", 7, 0);
             zinqMsg_AddStringEx(m, "ui", "m", 0);
             zinqMsg_AddStringEx(m, "uk", "1", 0);
         }, ZINQ_INVALID_ARG},
    };
    // The rows have no names, so the index identifies the one that failed.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        Msg msg;
        cases[i].fill(msg.m);
        qzdmControl c;
        EXPECT_EQ(_qzdm_ReadControl(msg.m, &c), cases[i].expected) << i;
    }
    // Settings: whole milliseconds above 0; anything else leaves the value alone.
    Msg msg, ro;
    // Only this value is usable: 250 ms becomes 0.25 s. The negative number, the string and the 0
    // that follow leave their defaults of 20, 2 and 20 s in place, and the reader still returns
    // true.
    zinqMsg_AddU32Ex(ro.m, "atti", 250, 0);
    zinqMsg_AddI32Ex(ro.m, "uti", -5, 0);
    zinqMsg_AddStringEx(ro.m, "utbo", "7", 0);
    zinqMsg_AddU32Ex(ro.m, "it", 0, 0);
    zinqMsg_AddMsgEx(msg.m, "ro", ro.m, 0);
    qzdmSettings s;
    EXPECT_TRUE(_qzdm_ReadSettings(msg.m, &s));
    EXPECT_DOUBLE_EQ(s.activeTransports, 0.25);
    EXPECT_DOUBLE_EQ(s.update, 20.0);
    EXPECT_DOUBLE_EQ(s.backOff, 2.0);
    EXPECT_DOUBLE_EQ(s.incident, 20.0);
    EXPECT_STREQ(_qzdm_StateName(10), "update-ready");
    // A number without a state name gives a fixed text rather than a null pointer.
    EXPECT_STREQ(_qzdm_StateName(99), "undef");
}

// ---- the fuzz target's seeds ----

TEST(QzdmMaps, FuzzSeedsAreTheImagesOurManagerBuilds)
{
    QzdmMap map = baseMap();
    map.wildListen = "239.4.0.9";
    map.entries = {{"a.>", "239.4.2.1", "239.4.2.5", 2}, {"a.b", "239.4.2.2", "", 1}};
    // The name is both the file name in the corpus and what selects the "pmc" value below, so
    // renaming a seed can change its image too.
    struct Seed {
        const char *name;
        std::function<void(zinqMsg)> fill;
    } const seeds[] = {
        {"status", [&](zinqMsg m) {
             zinqMsg s = nullptr;
             zinqMsg_Create(&s);
             QzdmManager::addMapFields(s, map);
             zinqMsg_AddMsgEx(m, "s", s, 0);
             // The nested message is destroyed before the outer one is turned into bytes, so this
             // relies on the add having taken what it needs.
             zinqMsg_Destroy(s);
             zinqMsg pm = nullptr;
             zinqMsg_Create(&pm);
             QzdmManager::addPortMapFields(pm, 2, {"7001:7002"});
             zinqMsg_AddMsgEx(m, "pm", pm, 0);
             zinqMsg_Destroy(pm);
             QzdmManager::addSettings(m, 500, 20000, 2000);
         }},
        {"digest", [](zinqMsg m) {
             const char *ssd[] = {"7400:2"};
             zinqMsg_AddStringArrayEx(m, "ssd", ssd, 1, 0);
             zinqMsg_AddU32Ex(m, "pmd", 2, 0);
         }},
        {"update_map", [&](zinqMsg m) {
             zinqMsg_AddU8Ex(m, "ut", 2, 0);
             zinqMsg_AddU32Ex(m, "uk", 7, 0);
             QzdmManager::addMapFields(m, map);
         }},
        {"update_portmap", [](zinqMsg m) {
             zinqMsg_AddU8Ex(m, "ut", 1, 0);
             zinqMsg_AddU32Ex(m, "uk", 8, 0);
             QzdmManager::addPortMapFields(m, 3, {"7001:7002", "7003:7004"});
         }},
        {"move", [](zinqMsg m) {
             zinqMsg_AddU8Ex(m, "ut", 6, 0);
             zinqMsg_AddU32Ex(m, "uk", 9, 0);
             zinqMsg entries[2] = {
                 QzdmManager::goMessage(7400, "239.4.2.1", "10.0.0.1", true, 0),
                 QzdmManager::goMessage(7400, "239.4.0.1", "10.0.0.2", false, 0)};
             // The list carries one "aglv" for all its entries, added below, so the copy in each
             // entry is removed.
             for (zinqMsg e : entries) zinqMsg_RemoveFieldEx(e, "aglv", 0);
             zinqMsg agl = nullptr;
             zinqMsg_Create(&agl);
             zinqMsg_AddU32Ex(agl, "aglv", 4, 0);
             // The field identifier here is the port the entries belong to, 7400, where the other
             // fields use 0.
             zinqMsg_AddMsgArrayEx(agl, "pn", entries, 2, 7400);
             zinqMsg_AddMsgEx(m, "agl", agl, 0);
             // The entries must live until the array is built from them, and agl until it is added
             // to m, so all three go last.
             for (zinqMsg x : {entries[0], entries[1], agl}) zinqMsg_Destroy(x);
         }},
        {"go", [](zinqMsg m) {
             // These fields sit directly in the envelope, while the move seed nests its entries in
             // a list.
             zinqMsg_AddU16Ex(m, "pn", 7400, 0);
             zinqMsg_AddIPAddr32Ex(m, "g", inet_addr("239.4.2.1"), 0);
             zinqMsg_AddIPAddr32Ex(m, "sid", inet_addr("10.0.0.1"), 0);
             zinqMsg_AddBoolEx(m, "m", ZINQ_TRUE, 0);
             zinqMsg_AddU16Ex(m, "cid", 0, 0);
             zinqMsg_AddU32Ex(m, "aglv", 4, 0);
         }},
    };
    const std::string root = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/qzdm_control/";
    for (const Seed &seed : seeds) {
        Msg m;
        // The subjects and the sender's name are fixed texts, because anything that varied from
        // run to run would make the image differ from the stored one.
        zinqMsg_SetSendSubject(m.m, "_INBOX.daemon.1");
        zinqMsg_SetReplySubject(m.m, "_INBOX.manager.1");
        zinqMsg_AddU8Ex(m.m, "pv", 1, 0);
        zinqMsg_AddStringEx(m.m, "ui", "manager-1", 0);
        // The digest seed gets 3, the status seed 5 and the other four 7. The common fields go in
        // before the seed's own; changing the order of the additions can change the image.
        zinqMsg_AddU8Ex(m.m, "pmc", std::string(seed.name) == "digest" ? 3 : std::string(seed.name) == "status" ? 5 : 7, 0);
        seed.fill(m.m);
        zinqtest::expectSeed(root + seed.name, zinqtest::envelopeBytes(m.m));
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
