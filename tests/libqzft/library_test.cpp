// The library itself: its version, what libzinqft.so exports and takes from the process, the
// argument checks of members and monitors, getters, weights, destroys, the trace lines and
// the test time scale. Members here live on the intra-process transport: no daemon is needed.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "libqz/runtime/runtime_support.h"
#include "libqzft/group.h"
#include "libqzft/member.h"
#include "support/child.h"
#include "libqzft/ftkit.h"
#include "zinq/ft.h"
#include "zinq/zinq.h"

#ifndef ZINQFT_LIBRARY_PATH
#error "ZINQFT_LIBRARY_PATH must name the built libzinqft.so"
#endif

namespace ZINQ_TEST_UNIT {

namespace {

using fttest::withMember;
using zinqtest::OpenLibrary;

// The trace test spells this id out as a literal 10 in the Create lines it expects, so those texts
// depend on this value.
constexpr zinqTransport kProcess = ZINQ_ID_PROCESS_TRANSPORT;

// The two callbacks do nothing, but a real function is needed because Create answers
// ZINQ_INVALID_CALLBACK to a null one. The trace test also prints their addresses and looks for
// them in the trace.
void ignoreMember(zinqftMember, const char *, zinqftAction, void *) {}
void ignoreMonitor(zinqftMonitor, const char *, zinq_u32, void *) {}

// Runs the command through the shell and returns what it wrote to standard output. A pipe that
// can't be opened gives an empty string, and the command's exit status is dropped, so a caller has
// to check for something that must be present in the text.
std::string run(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return "";
    std::string out = zinqtest::readStream(p);
    pclose(p);
    return out;
}

TEST(FtLibrary, Version)
{
    // The version is held in several places that have to move together: the function, the string
    // and the separate numbers. The string carries three parts, 8.4.5; the build number 6 shows
    // only in its own variable. The test that loads the library with dlopen compares with the same
    // text.
    EXPECT_STREQ(zinqft_Version(), "8.4.5");
    EXPECT_STREQ(libzinqft_version, "8.4.5");
    EXPECT_EQ(libzinqft_version_major, 8);
    EXPECT_EQ(libzinqft_version_minor, 4);
    EXPECT_EQ(libzinqft_version_update, 5);
    EXPECT_EQ(libzinqft_version_build, 6);
}

// libzinqft.so names no core library among what it needs and exports only its public names
// and the three operations on other members' records.
TEST(FtLibrary, ExportsOnlyItsApiAndNeedsNoCore)
{
    // Compared as a whole set, so a symbol newly exported by accident fails the test just as a
    // missing one does. A new public function has to be added here.
    const std::set<std::string> expected = {
        "zinqft_Version", "libzinqft_version", "libzinqft_version_major",
        "libzinqft_version_minor", "libzinqft_version_update", "libzinqft_version_build",
        "zinqftMember_Create", "zinqftMember_DestroyEx", "zinqftMember_Destroy",
        "zinqftMember_GetQueue", "zinqftMember_GetTransport", "zinqftMember_GetGroupName",
        "zinqftMember_GetWeight", "zinqftMember_SetWeight", "zinqftMonitor_Create",
        "zinqftMonitor_DestroyEx", "zinqftMonitor_Destroy", "zinqftMonitor_GetQueue",
        "zinqftMonitor_GetTransport", "zinqftMonitor_GetGroupName",
        "_zinqftRemoteMember_Release", "_zinqftRemote_Retain", "_zinqftRemote_Release",
    };
    std::set<std::string> exported;
    // With -D nm reads the dynamic symbol table, and --defined-only leaves out the symbols the
    // library merely imports, such as those it takes from the core.
    const std::string symbols = run(std::string("nm -D --defined-only ") + ZINQFT_LIBRARY_PATH);
    char name[512];
    char kind = 0;
    // Walks the text line by line without copying it. Empty output gives no iteration, and a last
    // line without a newline ends the loop through the break.
    for (const char *line = symbols.c_str(); *line != '\0';) {
        // A line such as "0000000000001a20 T zinqft_Version" has its address skipped, then yields
        // the kind 'T' and the name. The skipped field isn't counted by sscanf, hence 2. Kind 'A'
        // marks an absolute symbol, which is no function or variable of the interface. The width
        // 511 leaves room for the terminator in the 512 byte buffer.
        if (sscanf(line, "%*s %c %511s", &kind, name) == 2 && kind != 'A') exported.insert(name);
        const char *next = strchr(line, '\n');
        if (next == nullptr) break;
        line = next + 1;
    }
    EXPECT_EQ(exported, expected);
    const std::string dynamic = run(std::string("readelf -d ") + ZINQFT_LIBRARY_PATH);
    // Shows that readelf really listed the dynamic section. Without this, the next check would
    // pass on empty output.
    EXPECT_NE(dynamic.find("NEEDED"), std::string::npos);
    // The dot matters: "libzinq." matches libzinq.so but not the library's own name, libzinqft.so,
    // which may stand in the same listing.
    EXPECT_EQ(dynamic.find("libzinq."), std::string::npos) << dynamic;
}

// Loaded beside libzinq.so, it takes the core's operations from it.
TEST(FtLibrary, ResolvesTheCoreFromTheProcess)
{
    // The core goes first and with RTLD_GLOBAL, so that its symbols are open to libraries loaded
    // after it. RTLD_NOW binds functions at load, so one that can't be resolved fails in dlopen,
    // where dlerror explains it, and not at a later call.
    void *core = dlopen(ZINQ_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(core, nullptr) << dlerror();
    void *ft = dlopen(ZINQFT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(ft, nullptr) << dlerror();
    // dlsym returns an untyped pointer, so the compiler can't compare this cast, or the Create
    // type below, with the real declarations. A change of signature in the header has to be
    // repeated here by hand.
    auto version = reinterpret_cast<const char *(*)(void)>(dlsym(ft, "zinqft_Version"));
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), "8.4.5");
    using Create = zinq_status (*)(zinqftMember *, zinqQueue, zinqftMemberCallback, zinqTransport,
                                   const char *, zinq_u16, zinq_u16, zinq_f64, zinq_f64, zinq_f64,
                                   void *);
    auto create = reinterpret_cast<Create>(dlsym(ft, "zinqftMember_Create"));
    ASSERT_NE(create, nullptr);
    zinqftMember m = 0;
    // The core of libzinq.so is not open: its queue 1 does not exist there.
    EXPECT_EQ(create(&m, 1, ignoreMember, kProcess, "G", 1, 1, 0.2, 0.6, 1.5, nullptr),
              ZINQ_INVALID_QUEUE);
    // Internal names are absent from the export list checked above, so looking them up by handle
    // finds nothing.
    EXPECT_EQ(dlsym(ft, "_zinqft_MemberName"), nullptr);
    EXPECT_EQ(dlsym(ft, "_zinqftMember_Disable"), nullptr);
}

// Gives each test an open library and a queue of its own to create members and monitors on.
class FtApi : public OpenLibrary {
protected:
    void SetUp() override
    {
        // The base class goes first because a queue can only be created once the library is open.
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may rely on the
        // queue.
        OpenLibrary::SetUp();
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    }
    zinqQueue queue = 0;
};

// The checks in their order: each case also breaks every later check, so that the first one
// is the one answered.
TEST_F(FtApi, MemberCreateChecksInOrder)
{
    // Ids that this test hasn't created, passed where a case wants a queue or transport that
    // doesn't exist.
    constexpr zinqQueue kNoQueue = 4242;
    constexpr zinqTransport kNoTransport = 4343;
    // One call of Create: hb, pend and act are the heartbeat, preparation and activation intervals
    // in seconds, and the flags swap a good argument for a null or unknown one. The weight isn't
    // varied.
    struct Case {
        const char *what;
        bool nullMember;
        const char *group;
        zinq_u16 goal;
        double hb, pend, act;
        bool nullCallback;
        bool badQueue, badTransport;
        zinq_status expected;
    };
    // Rows with a bad pointer, group, goal or sign answer ZINQ_INVALID_ARG although the callback
    // is null too, so those checks precede the callback's. The "no callback" row has heartbeat 2
    // above activation 1.5, so comparing the intervals comes later still. That comparison wants
    // the heartbeat strictly below the activation, and the preparation either 0 or strictly
    // between them: 0.2, 0.6, 1.5 passes, 0.2, 0.2, 1.5 doesn't. Queue and then transport come
    // last.
    const Case kCases[] = {
        {"no member pointer", true, "G", 1, 0.2, 0.6, 1.5, true, true, true, ZINQ_INVALID_ARG},
        {"no group", false, nullptr, 1, 0.2, 0.6, 1.5, true, true, true, ZINQ_INVALID_ARG},
        {"empty group", false, "", 1, 0.2, 0.6, 1.5, true, true, true, ZINQ_INVALID_ARG},
        {"heartbeat 0", false, "G", 1, 0, 0.6, 1.5, true, true, true, ZINQ_INVALID_ARG},
        {"goal 0", false, "G", 0, 0.2, 0.6, 1.5, true, true, true, ZINQ_INVALID_ARG},
        {"activation 0", false, "G", 1, 0.2, 0.6, 0, true, true, true, ZINQ_INVALID_ARG},
        {"heartbeat negative", false, "G", 1, -0.2, 0.6, 1.5, true, true, true, ZINQ_INVALID_ARG},
        {"preparation negative", false, "G", 1, 0.2, -0.6, 1.5, true, true, true,
         ZINQ_INVALID_ARG},
        {"activation negative", false, "G", 1, 0.2, 0.6, -1.5, true, true, true,
         ZINQ_INVALID_ARG},
        {"no callback", false, "G", 1, 2, 0.6, 1.5, true, true, true, ZINQ_INVALID_CALLBACK},
        {"heartbeat above activation", false, "G", 1, 2, 0.6, 1.5, false, true, true,
         ZINQ_INVALID_ARG},
        {"heartbeat equal to activation", false, "G", 1, 1.5, 0, 1.5, false, true, true,
         ZINQ_INVALID_ARG},
        {"preparation equal to heartbeat", false, "G", 1, 0.2, 0.2, 1.5, false, true, true,
         ZINQ_INVALID_ARG},
        {"preparation equal to activation", false, "G", 1, 0.2, 1.5, 1.5, false, true, true,
         ZINQ_INVALID_ARG},
        {"preparation below heartbeat", false, "G", 1, 0.2, 0.1, 1.5, false, true, true,
         ZINQ_INVALID_ARG},
        {"no queue", false, "G", 1, 0.2, 0.6, 1.5, false, true, true, ZINQ_INVALID_QUEUE},
        {"no preparation, no queue", false, "G", 1, 0.2, 0, 1.5, false, true, true,
         ZINQ_INVALID_QUEUE},
        {"no transport", false, "G", 1, 0.2, 0.6, 1.5, false, false, true,
         ZINQ_INVALID_TRANSPORT},
        {"all valid", false, "G", 1, 0.2, 0.6, 1.5, false, false, false, ZINQ_OK},
    };
    for (const Case &c : kCases) {
        zinqftMember m = 0;
        const zinq_status s =
            zinqftMember_Create(c.nullMember ? nullptr : &m, c.badQueue ? kNoQueue : queue,
                                c.nullCallback ? nullptr : ignoreMember,
                                c.badTransport ? kNoTransport : kProcess, c.group, 1, c.goal,
                                c.hb, c.pend, c.act, nullptr);
        EXPECT_EQ(s, c.expected) << c.what;
        // Only a successful Create leaves a member behind, and it is destroyed before the next use
        // of group "G".
        if (s == ZINQ_OK) {
            EXPECT_EQ(zinqftMember_Destroy(m), ZINQ_OK);
        }
    }
    // Here the ids exist but belong to another kind of object. They get the same answers as
    // unknown ids, so a lookup has to check the kind as well as the presence.
    zinqftMember m = 0;
    EXPECT_EQ(zinqftMember_Create(&m, kProcess, ignoreMember, kProcess, "G", 1, 1, 0.2, 0.6, 1.5,
                                  nullptr),
              ZINQ_INVALID_QUEUE)
        << "a transport's id is no queue";
    EXPECT_EQ(zinqftMember_Create(&m, queue, ignoreMember, queue, "G", 1, 1, 0.2, 0.6, 1.5,
                                  nullptr),
              ZINQ_INVALID_TRANSPORT)
        << "a queue's id is no transport";
}

TEST_F(FtApi, MemberGettersWeightAndDestroy)
{
    // Reads back what Create was given, then tries bad arguments, then changes the weight, and
    // destroys last because the closing checks need an id that has just become invalid.
    zinqftMember m = 0;
    int closure = 0;
    ASSERT_EQ(zinqftMember_Create(&m, queue, ignoreMember, kProcess, "GETTERS", 7, 1, 0.2, 0.6,
                                  1.5, &closure),
              ZINQ_OK);
    zinqQueue q = 0;
    zinqTransport t = 0;
    const char *group = nullptr;
    zinq_u16 weight = 0;
    EXPECT_EQ(zinqftMember_GetQueue(m, &q), ZINQ_OK);
    EXPECT_EQ(q, queue);
    EXPECT_EQ(zinqftMember_GetTransport(m, &t), ZINQ_OK);
    EXPECT_EQ(t, kProcess);
    EXPECT_EQ(zinqftMember_GetGroupName(m, &group), ZINQ_OK);
    EXPECT_STREQ(group, "GETTERS");
    EXPECT_EQ(zinqftMember_GetWeight(m, &weight), ZINQ_OK);
    EXPECT_EQ(weight, 7);

    struct Case {
        const char *what;
        zinqftMember id;
        bool nullOut;
    };
    // In the first row the member is valid and only the output pointer is wrong; in the other two
    // the pointer is good and only the id is wrong. Each failure thus has a single cause.
    const Case kCases[] = {
        {"null out", m, true}, {"no member", 4242, false}, {"a queue's id", queue, false},
    };
    for (const Case &c : kCases) {
        EXPECT_EQ(zinqftMember_GetQueue(c.id, c.nullOut ? nullptr : &q), ZINQ_INVALID_ARG) << c.what;
        EXPECT_EQ(zinqftMember_GetTransport(c.id, c.nullOut ? nullptr : &t), ZINQ_INVALID_ARG)
            << c.what;
        EXPECT_EQ(zinqftMember_GetGroupName(c.id, c.nullOut ? nullptr : &group), ZINQ_INVALID_ARG)
            << c.what;
        EXPECT_EQ(zinqftMember_GetWeight(c.id, c.nullOut ? nullptr : &weight), ZINQ_INVALID_ARG)
            << c.what;
    }
    EXPECT_EQ(zinqftMember_SetWeight(4242, 3), ZINQ_INVALID_ARG);
    // Setting the weight already held, 7, is accepted and isn't an error. The change to 9 is read
    // back without dispatching the queue in between.
    EXPECT_EQ(zinqftMember_SetWeight(m, 7), ZINQ_OK);
    EXPECT_EQ(zinqftMember_SetWeight(m, 9), ZINQ_OK);
    EXPECT_EQ(zinqftMember_GetWeight(m, &weight), ZINQ_OK);
    EXPECT_EQ(weight, 9) << "held at once";

    EXPECT_EQ(zinqftMember_Destroy(m), ZINQ_OK);
    // Once destroyed, the id no longer names a member. A second destroy, a getter and a setter all
    // answer ZINQ_INVALID_ARG.
    EXPECT_EQ(zinqftMember_Destroy(m), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqftMember_DestroyEx(m, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqftMember_GetWeight(m, &weight), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqftMember_SetWeight(m, 1), ZINQ_INVALID_ARG);
}

TEST_F(FtApi, MonitorCreateChecksGettersAndDestroy)
{
    constexpr zinqQueue kNoQueue = 4242;
    constexpr zinqTransport kNoTransport = 4343;
    struct Case {
        const char *what;
        bool nullMonitor;
        const char *group;
        double lost;
        bool nullCallback, badQueue, badTransport;
        zinq_status expected;
    };
    // Built like the member's table: a row that fails one check also fails the later ones, so the
    // answer shows which came first. The last row shows that a lost interval of 0 is valid, while
    // -1 is refused; a member's heartbeat, by contrast, may not be 0.
    const Case kCases[] = {
        {"no monitor pointer", true, "G", 1, true, true, true, ZINQ_INVALID_ARG},
        {"no group", false, nullptr, 1, true, true, true, ZINQ_INVALID_ARG},
        {"empty group", false, "", 1, true, true, true, ZINQ_INVALID_ARG},
        {"negative interval", false, "G", -1, true, true, true, ZINQ_INVALID_ARG},
        {"no callback", false, "G", 1, true, true, true, ZINQ_INVALID_CALLBACK},
        {"no queue", false, "G", 1, false, true, true, ZINQ_INVALID_QUEUE},
        {"no transport", false, "G", 1, false, false, true, ZINQ_INVALID_TRANSPORT},
        {"interval 0", false, "G", 0, false, false, false, ZINQ_OK},
    };
    for (const Case &c : kCases) {
        zinqftMonitor mon = 0;
        const zinq_status s = zinqftMonitor_Create(
            c.nullMonitor ? nullptr : &mon, c.badQueue ? kNoQueue : queue,
            c.nullCallback ? nullptr : ignoreMonitor, c.badTransport ? kNoTransport : kProcess,
            c.group, c.lost, nullptr);
        EXPECT_EQ(s, c.expected) << c.what;
        if (s == ZINQ_OK) {
            EXPECT_EQ(zinqftMonitor_Destroy(mon), ZINQ_OK);
        }
    }
    zinqftMonitor mon = 0;
    ASSERT_EQ(zinqftMonitor_Create(&mon, queue, ignoreMonitor, kProcess, "WATCHED", 1, nullptr),
              ZINQ_OK);
    zinqQueue q = 0;
    zinqTransport t = 0;
    const char *group = nullptr;
    EXPECT_EQ(zinqftMonitor_GetQueue(mon, &q), ZINQ_OK);
    EXPECT_EQ(q, queue);
    EXPECT_EQ(zinqftMonitor_GetTransport(mon, &t), ZINQ_OK);
    EXPECT_EQ(t, kProcess);
    EXPECT_EQ(zinqftMonitor_GetGroupName(mon, &group), ZINQ_OK);
    EXPECT_STREQ(group, "WATCHED");
    // The three kinds of bad argument are spread over the getters: a null output, an unknown id,
    // and the id of a queue.
    EXPECT_EQ(zinqftMonitor_GetQueue(mon, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqftMonitor_GetTransport(4242, &t), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqftMonitor_GetGroupName(queue, &group), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqftMonitor_Destroy(mon), ZINQ_OK);
    EXPECT_EQ(zinqftMonitor_Destroy(mon), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqftMonitor_GetQueue(mon, &q), ZINQ_INVALID_ARG);
}

// Each operation's trace line, written when the FT module is on.
TEST(FtTraceChild, EveryOperationTraces)
{
    // Runs in a process of its own, started by FtTrace below with the tracing variables in its
    // environment. Ids and function addresses are known only in here, so the child prints the
    // lines it expects, marked EXPECT, and the parent compares them with the trace file.
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqftMember m = 0;
    ASSERT_EQ(zinqftMember_Create(&m, queue, ignoreMember, kProcess, "TRACED", 3, 1, 0.25, 0.5, 1.5,
                                  nullptr),
              ZINQ_OK);
    zinqQueue q = 0;
    zinqTransport t = 0;
    const char *group = nullptr;
    zinq_u16 weight = 0;
    // Results are ignored on purpose: the calls are made for their trace lines, and the getters
    // are checked elsewhere.
    zinqftMember_GetQueue(m, &q);
    zinqftMember_GetTransport(m, &t);
    zinqftMember_GetGroupName(m, &group);
    zinqftMember_GetWeight(m, &weight);
    zinqftMember_SetWeight(m, 4);
    // Leaves two lines, Destroy and DestroyEx with a null callback, and both are expected below.
    // The monitor is ended through DestroyEx directly and so is expected to leave just that one.
    zinqftMember_Destroy(m);
    zinqftMonitor mon = 0;
    ASSERT_EQ(zinqftMonitor_Create(&mon, queue, ignoreMonitor, kProcess, "TRACED", 2.5, nullptr),
              ZINQ_OK);
    zinqftMonitor_GetQueue(mon, &q);
    zinqftMonitor_GetTransport(mon, &t);
    zinqftMonitor_GetGroupName(mon, &group);
    zinqftMonitor_DestroyEx(mon, nullptr);
    zinqft_Version();
    char pointer[32];
    // The buffer is filled again with the monitor's callback further down, so the member's Create
    // line has to be printed before that.
    snprintf(pointer, sizeof pointer, "%p", reinterpret_cast<void *>(ignoreMember));
    const std::string member = std::to_string(m), monitor = std::to_string(mon);
    const std::string queueText = std::to_string(queue);
    // The expected lines, for the parent to find in the trace.
    printf("EXPECT zinqftMember_Create(%s, %s, %s, 10, \"TRACED\", 3, 1, 0.250000, 0.500000, "
           "1.500000, (nil))\n",
           member.c_str(), queueText.c_str(), pointer);
    // The line stops after "0x" because the parent searches for it as a piece of the trace: an
    // output pointer matches whatever its address.
    for (const char *op : {"GetQueue", "GetTransport", "GetGroupName", "GetWeight"})
        printf("EXPECT zinqftMember_%s(%s, 0x\n", op, member.c_str());
    printf("EXPECT zinqftMember_SetWeight(%s, 4)\n", member.c_str());
    printf("EXPECT zinqftMember_Destroy(%s)\n", member.c_str());
    printf("EXPECT zinqftMember_DestroyEx(%s, (nil))\n", member.c_str());
    snprintf(pointer, sizeof pointer, "%p", reinterpret_cast<void *>(ignoreMonitor));
    printf("EXPECT zinqftMonitor_Create(%s, %s, %s, 10, \"TRACED\", 2.500000, (nil))\n",
           monitor.c_str(), queueText.c_str(), pointer);
    for (const char *op : {"GetQueue", "GetTransport", "GetGroupName"})
        printf("EXPECT zinqftMonitor_%s(%s, 0x\n", op, monitor.c_str());
    printf("EXPECT zinqftMonitor_DestroyEx(%s, (nil))\n", monitor.c_str());
    printf("EXPECT zinqft_Version()\n");
    zinq_Close();
}

TEST(FtTrace, EveryOperationTraces)
{
    zinqtest::TempDir dir;
    const std::string file = dir.file("trace");
    // The module list holds FT alone, which the last check of this test relies on.
    const zinqtest::ChildResult child = zinqtest::runChildTest(
        "FtTraceChild.EveryOperationTraces", dir,
        {{"_QZ_TRACING_MODULES", "FT"}, {"_QZ_TRACING_FILE", file.c_str()}});
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    const std::string trace = zinqtest::readFile(file);
    size_t expected = 0;
    // Cuts out the text between the marker, 7 characters long, and the newline. For "EXPECT
    // zinqft_Version()" at position 0 the newline is at 23, so 16 characters are taken from
    // position 7. The blank in the marker keeps names like EXPECT_EQ in GoogleTest's own output
    // from matching.
    for (size_t at = child.out.find("EXPECT "); at != std::string::npos;
         at = child.out.find("EXPECT ", at + 1)) {
        const size_t end = child.out.find('\n', at);
        const std::string line = child.out.substr(at + 7, end - at - 7);
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
        ++expected;
    }
    // Without the count, a child that printed nothing would pass the loop. The 14 are eight lines
    // for the member, five for the monitor and one for the version.
    EXPECT_EQ(expected, 14u) << child.out;
    // Operations of other modules are not traced under FT.
    EXPECT_EQ(trace.find("zinqQueue_Create"), std::string::npos);
}

// ZINQ_TEST_FT_TIME_SCALE scales the timers a member arms, not the intervals it sends.
TEST(FtTimeScaleChild, ScalesArmedTimersOnly)
{
    ZINQ_CHILD_ONLY();
    // The parent has to set this variable for each run, since atof needs a string to read.
    const double scale = atof(getenv("FT_EXPECTED_SCALE"));
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    {
        // The inner block makes the listener go out of scope before zinq_Close, while the library
        // is still open.
        fttest::WireLog wire;
        // Listening starts before the member is created, so that its START message can't be
        // missed.
        wire.listen(kProcess, "_QZFT.START.SCALED");
        zinqftMember m = 0;
        ASSERT_EQ(zinqftMember_Create(&m, queue, ignoreMember, kProcess, "SCALED", 1, 1, 3, 4, 10,
                                      nullptr),
                  ZINQ_OK);
        zinq_f64 prep = 0, end = 0;
        // The intervals of armed timers aren't available through the public calls, so they are
        // read from the member's record.
        ASSERT_TRUE(withMember(m, [&](__zinqftMember &r) {
            zinqEvent_GetTimerInterval(r.initPrepTimer, &prep);
            zinqEvent_GetTimerInterval(r.initEndTimer, &end);
        }));
        // With a scale of 0.125 the timers are armed for 0.5 and 1.25 seconds instead of 4 and 10.
        EXPECT_DOUBLE_EQ(prep, 4 * scale);
        EXPECT_DOUBLE_EQ(end, 10 * scale);
        ASSERT_TRUE(wire.await("_QZFT.START.SCALED"));
        // The front exists only because the wait above succeeded; the assertion ends the test
        // otherwise.
        const fttest::Heard start = wire.heard().front();
        // The message carries milliseconds, and unscaled: 3 seconds stay 3000 under every scale,
        // so other members see the intervals that were configured.
        EXPECT_EQ(start.u32("HB_INTERVAL"), 3000u);
        EXPECT_EQ(start.u32("PEND_INTERVAL"), 4000u);
        EXPECT_EQ(start.u32("ACT_INTERVAL"), 10000u);
        EXPECT_EQ(zinqftMember_Destroy(m), ZINQ_OK);
    }
    zinq_Close();
}

TEST(FtTimeScale, ScalesArmedTimersOnly)
{
    struct Case {
        const char *variable; // NULL: unset
        const char *expected;
    };
    // A negative scale is ignored and acts like an unset one, giving 1. The value 0.125 is a power
    // of two, so the products the child compares are exact.
    constexpr Case kCases[] = {{nullptr, "1"}, {"0.125", "0.125"}, {"-2", "1"}};
    for (const Case &c : kCases) {
        zinqtest::TempDir dir;
        const zinqtest::ChildResult child = zinqtest::runChildTest(
            "FtTimeScaleChild.ScalesArmedTimersOnly", dir,
            {{"ZINQ_TEST_FT_TIME_SCALE", c.variable}, {"FT_EXPECTED_SCALE", c.expected}});
        EXPECT_EQ(child.exitCode, 0) << (c.variable ? c.variable : "unset") << child.out << child.err;
        // An exit code of 0 isn't enough: GoogleTest also returns it when the filter matches no
        // test or the test is skipped. The OK line shows that the child test ran and passed.
        EXPECT_NE(child.out.find("[       OK ]"), std::string::npos) << child.out;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
