// The certified transport inside one process: names, accessors, teardown, the certified fields
// of messages and the control vocabulary.
#include <dirent.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "libqz/base/log.h"
#include "libqz/msg/envelope.h"
#include "libqzcm/cm_support.h"
#include "libqzcm/cmproto.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::CmWorld;

// Fixture for the tests that need a certified transport: they create one with the inherited
// make(), publish with send(), and let messages arrive on queue_ with waitFor() and settle().
// Tests that only call helper functions use plain TEST; those among them that build messages call
// zinq_Open and zinq_Close themselves.
class CmTransport : public CmWorld {};

// The ids of this process's threads.
std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    // Linux lists one directory per thread here, named by the thread's id. If it cannot be opened
    // the set stays empty, and the test that compares two such sets then fails for finding no new
    // thread.
    if (DIR *d = opendir("/proc/self/task")) {
        // The entries "." and ".." are skipped by their first character; thread ids are digits.
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// The check refuses only what it can read as an older version. Texts without a numeric major and
// minor part, such as "six.seven", "6" or the empty text, pass as ZINQ_OK.
TEST(CmVersion, RefusesOnlyACoreBelowSixSeven)
{
    struct Case {
        const char *version;
        zinq_status status;
    };
    // "5.9.9" shows that the major number decides first: its minor 9 is above 7, yet it is refused
    // because 5 is below 6.
    constexpr Case kCases[] = {
        {"6.6", ZINQ_VERSION_MISMATCH}, {"5.9.9", ZINQ_VERSION_MISMATCH}, {"6.7", ZINQ_OK},
        {"7.0", ZINQ_OK},  {"8.4.5", ZINQ_OK}, {"six.seven", ZINQ_OK}, {"6", ZINQ_OK},
        {"", ZINQ_OK},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(_zinqcm_CheckCoreVersion(c.version), c.status) << c.version;
    EXPECT_STREQ(zinqcm_Version(), "8.4.5");
}

TEST_F(CmTransport, NamesFollowTheRules)
{
    // Tokens have at most 127 characters.
    const std::string longest = std::string(111, 'N') + "." + std::string(111, 'N');
    // The longest accepted name has 111 + 1 + 111 = 223 characters. This one has 224, while its
    // last token has 112 and so stays under the token limit: the total length alone causes the
    // refusal.
    const std::string tooLong = longest + "N";
    struct Case {
        std::string name;
        zinq_status status;
    };
    // Reserved beginnings count only at the start of the name: "A._QZ" and "X._INBOX.Y" pass, and
    // "QZ.x" passes for lack of the underscore. Wildcards and empty tokens are refused, since the
    // name must itself serve as a plain subject.
    const Case kCases[] = {
        {longest, ZINQ_OK},
        {tooLong, ZINQ_INVALID_ARG},
        {"_QZCM.x", ZINQ_INVALID_ARG},
        {"_QZX", ZINQ_INVALID_ARG},
        {"_INBOXES", ZINQ_INVALID_ARG},
        {"_DIRECTLY", ZINQ_INVALID_ARG},
        {"_LOCALE", ZINQ_INVALID_ARG},
        {"A._QZ", ZINQ_OK},
        {"X._INBOX.Y", ZINQ_OK},
        {"QZ.x", ZINQ_OK},
        {"A.*", ZINQ_INVALID_ARG},
        {"A.>", ZINQ_INVALID_ARG},
        {"", ZINQ_INVALID_ARG},
        {"A..B", ZINQ_INVALID_ARG},
    };
    for (const auto &c : kCases) {
        // Reset for each row, so that a nonzero value after the call means this row created a
        // transport that must be destroyed.
        zinqcmTransport cm = 0;
        EXPECT_EQ(zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, c.name.c_str(), ZINQ_FALSE,
                                         nullptr, ZINQ_FALSE, nullptr),
                  c.status)
            << c.name;
        if (cm != 0) {
            EXPECT_EQ(zinqcmTransport_Destroy(cm), ZINQ_OK);
        }
    }
    zinqcmTransport cm = 0;
    // The name is valid here, so the status can come only from the transport id, which names no
    // transport.
    EXPECT_EQ(zinqcmTransport_Create(&cm, 999999, "A", ZINQ_FALSE, nullptr, ZINQ_FALSE, nullptr),
              ZINQ_INVALID_TRANSPORT);
}

TEST_F(CmTransport, WithoutANameTheNameIsAFreshInbox)
{
    struct Case {
        zinq_bool requestOld;
        const char *ledger;
        zinq_status status;
    };
    // A ledger or a request for old messages needs a name that the caller chose, because an inbox
    // name is new each time. Either one without a name is a conflict of arguments, not an invalid
    // argument.
    constexpr Case kCases[] = {
        {ZINQ_FALSE, "ledger.file", ZINQ_ARG_CONFLICT},
        {ZINQ_TRUE, nullptr, ZINQ_ARG_CONFLICT},
        {ZINQ_FALSE, nullptr, ZINQ_OK},
    };
    std::string first;
    for (const auto &c : kCases) {
        zinqcmTransport cm = 0;
        EXPECT_EQ(zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, nullptr, c.requestOld,
                                         c.ledger, ZINQ_FALSE, nullptr),
                  c.status);
        // The refused rows leave no handle; only the last row goes on to the name.
        if (cm == 0) continue;
        const char *name = nullptr;
        ASSERT_EQ(zinqcmTransport_GetName(cm, &name), ZINQ_OK);
        // rfind with position 0 can match only at the start, so this tests the prefix without
        // searching the rest of the name.
        EXPECT_EQ(std::string(name).rfind("_INBOX.", 0), 0u) << name;
        // Copied into a std::string, so the comparison after the loop does not rely on a pointer
        // obtained from a transport that is destroyed by then.
        first = name;
        zinqcmTransport_Destroy(cm);
    }
    zinqcmTransport other = make(nullptr);
    const char *name = nullptr;
    ASSERT_EQ(zinqcmTransport_GetName(other, &name), ZINQ_OK);
    // The first transport is already gone at this point, so the names must differ even between
    // transports that never existed together.
    EXPECT_NE(first, name);
    zinqcmTransport_Destroy(other);
}

TEST_F(CmTransport, OnlyOneAsksForOldMessages)
{
    struct Case {
        zinq_bool requestOld;
        zinq_bool flag;
    };
    // Only the exact value 1 is taken as true: 2 is accepted by creation but reads back as
    // ZINQ_FALSE. Code that tested for nonzero would fail the last row.
    constexpr Case kCases[] = {{0, ZINQ_FALSE}, {1, ZINQ_TRUE}, {2, ZINQ_FALSE}};
    for (const auto &c : kCases) {
        zinqcmTransport cm = 0;
        ASSERT_EQ(zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, "OLD", c.requestOld,
                                         nullptr, ZINQ_FALSE, nullptr),
                  ZINQ_OK);
        // 7 is neither boolean, so an accessor that returned ZINQ_OK without writing its result
        // would be noticed.
        zinq_bool flag = 7;
        EXPECT_EQ(zinqcmTransport_GetRequestOld(cm, &flag), ZINQ_OK);
        EXPECT_EQ(flag, c.flag) << c.requestOld;
        zinqcmTransport_Destroy(cm);
    }
}

TEST_F(CmTransport, AccessorsAnswerWithTheirStatuses)
{
    zinqcmTransport cm = make("ACCESS");
    zinqTransport t = 0;
    const char *text = nullptr;
    zinq_bool flag = ZINQ_FALSE;
    EXPECT_EQ(zinqcmTransport_GetTransport(cm, &t), ZINQ_OK);
    EXPECT_EQ(t, ZINQ_ID_PROCESS_TRANSPORT);
    EXPECT_EQ(zinqcmTransport_GetName(cm, &text), ZINQ_OK);
    EXPECT_STREQ(text, "ACCESS");
    struct Case {
        const char *what;
        zinq_status status;
    };
    // The calls run while the table is being filled, in row order, and the loop below only
    // compares the stored statuses. The last two rows pass &cm to creations that must fail; the
    // handle has to survive them unchanged, since the rest of the test still uses it.
    const Case kCases[] = {
        {"relay agent", zinqcmTransport_GetRelayAgent(cm, &text)},
        {"ledger name", zinqcmTransport_GetLedgerName(cm, &text)},
        {"sync ledger", zinqcmTransport_GetSyncLedger(cm, &flag)},
        {"sync", zinqcmTransport_SyncLedger(cm)},
        {"null out", zinqcmTransport_GetTransport(cm, nullptr)},
        {"null name", zinqcmTransport_GetName(cm, nullptr)},
        {"no such transport", zinqcmTransport_GetName(cm + 1000, &text)},
        {"no such sync", zinqcmTransport_SyncLedger(cm + 1000)},
        {"no completion", zinqcmTransport_DestroyEx(cm, nullptr, nullptr)},
        {"destroy no such", zinqcmTransport_Destroy(cm + 1000)},
        {"ledger not to be made", zinqcmTransport_Create(&cm, 10, "L", 0, "/nonexistent/ledger",
                                                         0, nullptr)},
        {"relay agent named outside the name rule",
         zinqcmTransport_Create(&cm, 10, "L", 0, nullptr, 0, "_QZ.RA")},
    };
    // Matched to kCases by position, so a row added to one table needs its partner in the other.
    // Without a ledger or agent the three getters report ZINQ_ARG_CONFLICT, while SyncLedger
    // reports ZINQ_INVALID_ARG.
    const zinq_status kExpected[] = {ZINQ_ARG_CONFLICT, ZINQ_ARG_CONFLICT, ZINQ_ARG_CONFLICT,
                                     ZINQ_INVALID_ARG,  ZINQ_INVALID_ARG,  ZINQ_INVALID_ARG,
                                     ZINQ_INVALID_TRANSPORT, ZINQ_INVALID_TRANSPORT,
                                     ZINQ_INVALID_ARG,  ZINQ_INVALID_ARG,  ZINQ_FILE_NOT_FOUND,
                                     ZINQ_INVALID_ARG};
    for (size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_EQ(kCases[i].status, kExpected[i]) << kCases[i].what;

    struct Done {
        int calls = 0;
        zinqcmTransport handle = 0;
    } done;
    // A lambda without captures converts to the plain function pointer the call takes; its state
    // travels through the closure pointer instead.
    auto complete = [](zinqcmTransport h, void *c) {
        auto *d = static_cast<Done *>(c);
        ++d->calls;
        d->handle = h;
    };
    // The count is checked straight after the call without dispatching or waiting, so the
    // completion must have run by the time DestroyEx returns. The earlier DestroyEx without a
    // completion was refused and must have left the transport alive for this one.
    EXPECT_EQ(zinqcmTransport_DestroyEx(cm, complete, &done), ZINQ_OK);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.handle, cm);
    EXPECT_EQ(zinqcmTransport_GetName(cm, &text), ZINQ_INVALID_TRANSPORT);
    // A handle that is no longer valid gives different statuses: the accessors answer
    // ZINQ_INVALID_TRANSPORT, Destroy answers ZINQ_INVALID_ARG.
    EXPECT_EQ(zinqcmTransport_Destroy(cm), ZINQ_INVALID_ARG);
}

TEST_F(CmTransport, EachTransportHasOneControlThreadOnItsPrivateQueue)
{
    // Counted by id: a thread of an earlier test may still be ending on a loaded machine.
    const std::set<std::string> before = threadIds();
    zinqcmTransport cm = make("THREADED");
    std::vector<std::string> made;
    // Only ids missing from the first set count as new, so a thread that ends between the two
    // readings does not disturb the result, as a comparison of totals would.
    for (const std::string &id : threadIds())
        if (before.count(id) == 0) made.push_back(id);
    // Must stop the test on failure, because made.front() below needs an element.
    ASSERT_EQ(made.size(), 1u);
    {
        CmRecord rec(cm);
        EXPECT_NE(rec->cmQueue, 0u);
        EXPECT_NE(rec->cmQueue, ZINQ_ID_DEFAULT_QUEUE);
        zinqQueue queue = 0;
        // The control inbox listener has to sit on the transport's own queue. On the default
        // queue, control messages would wait until the application dispatched it.
        EXPECT_EQ(zinqEvent_GetQueue(rec->inboxId, &queue), ZINQ_OK);
        EXPECT_EQ(queue, rec->cmQueue);
    }
    EXPECT_EQ(zinqcmTransport_Destroy(cm), ZINQ_OK);
    // Read immediately after Destroy returns: the control thread must have ended by then, not
    // merely have been told to end.
    EXPECT_EQ(threadIds().count(made.front()), 0u);
}

// A name whose goodbye subject cannot be sent is accepted, and creation says so once.
TEST_F(CmTransport, ANameTooLongToAnnounceIsLoggedOnce)
{
    char *text = nullptr;
    size_t size = 0;
    // The stream collects the log in memory. Its buffer pointer and size are reliable only after a
    // flush or close, and the buffer must be freed by the caller, which is why the text is read
    // after fclose and then freed.
    FILE *log = open_memstream(&text, &size);
    ASSERT_NE(log, nullptr);
    FILE *before = _zinq_GetDerrorOut();
    _zinq_SetDerrorOut(log);
    // n characters in t tokens fit while n + t <= 177.
    const std::string fits = std::string(100, 'F') + "." + std::string(74, 'F');
    // Here 100 + 1 + 75 = 176 characters and 2 tokens make 178, one over the limit. The name above
    // has 175 characters and 2 tokens, exactly 177.
    const std::string tooLong = std::string(100, 'T') + "." + std::string(75, 'T');
    ASSERT_EQ(fits.size(), 175u);
    EXPECT_TRUE(_zinqcm_NameCanBeAnnounced(fits.c_str()));
    EXPECT_FALSE(_zinqcm_NameCanBeAnnounced(tooLong.c_str()));
    zinqcmTransport quiet = make(fits.c_str());
    zinqcmTransport loud = make(tooLong.c_str());
    // The previous output is put back before the stream is closed, so that later log lines do not
    // go to a closed FILE.
    _zinq_SetDerrorOut(before);
    fclose(log);
    const std::string lines = text != nullptr ? text : "";
    free(text);
    EXPECT_EQ(lines.find(fits), std::string::npos) << lines;
    const size_t at = lines.find("too long to be announced");
    EXPECT_NE(at, std::string::npos) << lines;
    // The second search starts one past the first hit and must find nothing. If there was no first
    // hit, npos + 1 wraps to 0 and the whole text is searched again, which is harmless.
    EXPECT_EQ(lines.find("too long to be announced", at + 1), std::string::npos) << lines;
    EXPECT_NE(lines.find(tooLong), std::string::npos);
    zinqcmTransport_Destroy(quiet);
    zinqcmTransport_Destroy(loud);
}

// ---- Certified fields of messages ------------------------------------------------------------

TEST_F(CmTransport, AReceivedCertifiedMessageTellsSenderSequenceAndLimit)
{
    zinqcmTransport cm = make("SENDER");
    // The starting values differ from the expected ones, so a getter that left its result
    // untouched would show up in the comparisons.
    struct Got {
        std::string sender;
        zinq_u64 seq = 0;
        zinq_f64 limit = -1;
        std::string x;
        int count = 0;
    } got;
    // The texts are copied because they are read from a message that the test does not keep after
    // the callback. The count is raised last, so a count of 1 means the other members are filled.
    auto onData = [](zinqEvent, zinqMsg m, void *c) {
        auto *g = static_cast<Got *>(c);
        const char *s = nullptr;
        EXPECT_EQ(zinqMsg_GetCMSender(m, &s), ZINQ_OK);
        g->sender = s != nullptr ? s : "";
        EXPECT_EQ(zinqMsg_GetCMSequence(m, &g->seq), ZINQ_OK);
        EXPECT_EQ(zinqMsg_GetCMTimeLimit(m, &g->limit), ZINQ_OK);
        const char *x = nullptr;
        EXPECT_EQ(zinqMsg_GetStringEx(m, "x", &x, 0), ZINQ_OK);
        g->x = x != nullptr ? x : "";
        ++g->count;
    };
    zinqEvent listener = 0;
    // This is an ordinary listener on the process transport, not a certified one: the certified
    // fields travel with the message and can be read by whoever receives it.
    ASSERT_EQ(zinqEvent_CreateListener(&listener, queue_, onData, ZINQ_ID_PROCESS_TRANSPORT,
                                       "CM.FIELDS", &got),
              ZINQ_OK);
    EXPECT_EQ(send(cm, "CM.FIELDS", 7.5), 1u);
    ASSERT_TRUE(waitFor([&] { return got.count == 1; }));
    EXPECT_EQ(got.sender, "SENDER");
    EXPECT_EQ(got.seq, 1u);
    // The limit was sent as 7.5 and arrives as 7, because limits are carried in whole seconds with
    // the fraction cut off.
    EXPECT_EQ(got.limit, 7.0);
    EXPECT_EQ(got.x, "v");
    // The listener goes before got leaves scope, since its callback writes through that pointer.
    zinqEvent_DestroyEx(listener, nullptr);
    zinqcmTransport_Destroy(cm);
}

TEST_F(CmTransport, AnOrdinaryMessageIsNotCertified)
{
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "PLAIN"), ZINQ_OK);
    const char *name = nullptr;
    zinq_u64 seq = 0;
    zinq_f64 limit = 0;
    // A missing certified field is ZINQ_NOT_FOUND, which lets a receiver tell ordinary messages
    // from certified ones. A null message and a null result pointer have statuses of their own.
    EXPECT_EQ(zinqMsg_GetCMSender(m, &name), ZINQ_NOT_FOUND);
    EXPECT_EQ(zinqMsg_GetCMSequence(m, &seq), ZINQ_NOT_FOUND);
    EXPECT_EQ(zinqMsg_GetCMTimeLimit(m, &limit), ZINQ_NOT_FOUND);
    EXPECT_EQ(zinqMsg_GetCMSender(nullptr, &name), ZINQ_INVALID_MSG);
    EXPECT_EQ(zinqMsg_GetCMSender(m, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqMsg_SetCMTimeLimit(nullptr, 1), ZINQ_INVALID_MSG);
    zinqMsg_Destroy(m);
}

TEST_F(CmTransport, TheOwnTimeLimitIsWholeSecondsInTheEnvelope)
{
    struct Case {
        double set;
        zinq_status status;
        zinq_u32 stored;
    };
    // The largest limit is the most a U32 holds, not a value wrapped around.
    constexpr Case kCases[] = {
        {2.9, ZINQ_OK, 2}, {0, ZINQ_OK, 0}, {-0.5, ZINQ_INVALID_ARG, 0},
        {4294967295.0, ZINQ_OK, 4294967295u}, {1e12, ZINQ_OK, 4294967295u},
    };
    // The fraction is cut, not rounded: 2.9 is stored as 2. The sign is judged before the cut, or
    // -0.5 would become a valid 0. Zero is stored as a real field, and 1e12 is held at 4294967295.
    for (const auto &c : kCases) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "x", "v", 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetCMTimeLimit(m, c.set), c.status) << c.set;
        if (c.status == ZINQ_OK) {
            zinqMsg envelope = nullptr;
            ASSERT_EQ(zinqMsg_GetEnvelope(m, &envelope), ZINQ_OK);
            // The limit is looked up in the envelope as a raw field, so that its place and its U32
            // type are tested and not only what the getter makes of it.
            zinqMsgField f;
            ASSERT_EQ(zinqMsg_GetFieldEx(envelope, "uttl", &f, 0), ZINQ_OK);
            EXPECT_EQ(f.type, ZINQMSG_U32);
            EXPECT_EQ(f.data.u32, c.stored) << c.set;
            zinq_f64 back = -1;
            EXPECT_EQ(zinqMsg_GetCMTimeLimit(m, &back), ZINQ_OK);
            EXPECT_EQ(back, static_cast<double>(c.stored));
            // The application still sees its own fields only.
            EXPECT_EQ(zinqMsg_GetFieldEx(m, "uttl", &f, 0), ZINQ_NOT_FOUND);
            EXPECT_EQ(zinqMsg_GetFieldEx(m, "x", &f, 0), ZINQ_OK);
        }
        zinqMsg_Destroy(m);
    }
}

TEST_F(CmTransport, TheOwnLimitIsReadBeforeTheSentOne)
{
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A"), ZINQ_OK);
    // From here until the conversion back, the Add calls write to the envelope and not to the
    // application's data.
    ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(m, "cmttl", 9, 0), ZINQ_OK);
    // With 9 in "cmttl" and 4 in "uttl" the getter must answer 4. "cmttl" is added first, so
    // taking whichever field comes first would give 9.
    ASSERT_EQ(zinqMsg_AddU32Ex(m, "uttl", 4, 0), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
    zinq_f64 limit = 0;
    EXPECT_EQ(zinqMsg_GetCMTimeLimit(m, &limit), ZINQ_OK);
    EXPECT_EQ(limit, 4.0);
    zinqMsg_Destroy(m);
}

// ---- The vocabulary --------------------------------------------------------------------------

TEST(CmVocabulary, CodesInTheirRowOrderCaseSensitive)
{
    const char *kOrder[] = {"UNK", "ANN", "SAM", "ANR", "RRQ", "RAC", "CAN", "RUN",
                            "INV", "RDS", "ACC", "ACK", "NAK", "RAK", "DAT", "DAP",
                            "DUN", "SUN", "CON", "DCN", "STT", "LSN", "CLS"};
    // The values do not follow the rows: RAC in row 5 has value 10, and INV in row 8 has value 9.
    // Using a type as an index into MapProtoMsg would therefore give the wrong code.
    const zinq_u32 kValues[] = {0, 1, 2, 3, 4, 10, 11, 12, 9, 5, 6, 7,
                                8, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    for (size_t i = 0; i < std::size(kOrder); ++i) {
        EXPECT_STREQ(MapProtoMsg[i].code, kOrder[i]);
        EXPECT_EQ(MapProtoMsg[i].type, kValues[i]) << kOrder[i];
        EXPECT_EQ(_zinqcmMsgTypeString_GetType(kOrder[i]), kValues[i]);
        EXPECT_STREQ(_zinqcmMsgType_Map(static_cast<_zinqcmMsgType>(kValues[i])), kOrder[i]);
    }
    // The whole code must match: "AN" is too short, "ANNX" too long and "ann" in the wrong case,
    // and each one maps to pmtUnknown.
    for (const char *unknown : {"XYZ", "ann", "AN", "ANNX", ""})
        EXPECT_EQ(_zinqcmMsgTypeString_GetType(unknown), pmtUnknown) << unknown;
}

TEST(CmVocabulary, SequenceNumbersTakeTheWidthTheyNeed)
{
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    struct Case {
        zinq_u64 value;
        zinq_u8 type;
    };
    // The width changes exactly at 2^32: 4294967295 is the last value in a U32 field, and
    // 4294967296 the first to need a U64 one.
    constexpr Case kCases[] = {{1, ZINQMSG_U32},
                               {4294967295ull, ZINQMSG_U32},
                               {4294967296ull, ZINQMSG_U64},
                               {1ull << 40, ZINQMSG_U64}};
    for (const auto &c : kCases) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(_zinqcm_AddSeqno(m, "seql", c.value), ZINQ_OK);
        zinqMsgField f;
        ASSERT_EQ(zinqMsg_GetFieldEx(m, "seql", &f, 0), ZINQ_OK);
        EXPECT_EQ(f.type, c.type) << c.value;
        zinq_u64 back = 0;
        EXPECT_EQ(_zinqcm_ReadSeqno(m, "seql", &back), ZINQ_OK);
        EXPECT_EQ(back, c.value);
        // Rewritten with a value beyond 32 bits, a U32 field becomes a U64 one.
        ASSERT_EQ(_zinqcm_UpdateSeqno(m, "seql", c.value + 4294967296ull), ZINQ_OK);
        ASSERT_EQ(zinqMsg_GetFieldEx(m, "seql", &f, 0), ZINQ_OK);
        EXPECT_EQ(f.type, ZINQMSG_U64);
        EXPECT_EQ(_zinqcm_ReadSeqno(m, "seql", &back), ZINQ_OK);
        EXPECT_EQ(back, c.value + 4294967296ull);
        zinqMsg_Destroy(m);
    }
    EXPECT_EQ(_zinqcm_AddSeqno(nullptr, "seql", 1), ZINQ_INVALID_MSG);
    zinq_Close();
}

// A text field from outside is read only when it ends inside its field: a name without its NUL
// as the message's last field would otherwise be read past the end of the message.
TEST(CmVocabulary, TextsMustEndInsideTheirField)
{
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    struct Case {
        const char *what;
        const char *bytes;
        zinq_u32 size;
        zinq_status status;
    };
    // Size 9 leaves out the literal's own NUL. In the last row the four bytes are P, U, NUL and B:
    // finding some NUL is not enough, it has to be the field's last byte.
    const Case kCases[] = {{"terminated", "PUB", 4, ZINQ_OK},
                           {"no NUL", "PUBLISHER", 9, ZINQ_CORRUPT_MSG},
                           {"NUL inside", "PU\0B", 4, ZINQ_CORRUPT_MSG}};
    for (const auto &c : kCases) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        // The field is filled by hand because its size must be set apart from its text, which
        // zinqMsg_AddStringEx offers no way to do.
        zinqMsgField f{};
        f.name = "cmnam";
        f.type = ZINQMSG_STRING;
        f.size = c.size;
        f.count = 1;
        f.data.str = c.bytes;
        ASSERT_EQ(zinqMsg_AddField(m, &f), ZINQ_OK) << c.what;
        const char *name = nullptr;
        EXPECT_EQ(_zinqcm_ReadString(m, "cmnam", &name), c.status) << c.what;
        // The text is compared only on success; after a refusal there is no name to look at.
        if (c.status == ZINQ_OK) {
            EXPECT_STREQ(name, c.bytes);
        }
        zinqMsg_Destroy(m);
    }
    zinq_Close();
}

TEST_F(CmTransport, ControlFieldsSitInTheDataAndSubjectsInTheEnvelope)
{
    zinqcmTransport cm = make("PLACED");
    CmRecord rec(cm);
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    // The control message takes its subject in wire form, not as text; a negative result would
    // mean that "A.B" could not be converted.
    ASSERT_GE(_zinqSubject_InitFromString(wire, sizeof wire, "A.B"), 0);
    for (bool publisher : {true, false}) {
        zinqMsg m = nullptr;
        ASSERT_EQ(_zinqcm_BuildControlMessage(rec.get(), pmtRegCancel, "PLACED", "_INBOX.X.1", wire,
                                              rec->inbox, publisher, &m),
                  ZINQ_OK);
        // The flag chooses which subject field goes into the envelope: "cmssub" for a publisher,
        // "cmlsub" for a listener. The other must be absent, so a receiver can tell from the
        // field's name which side is addressed.
        const char *in = publisher ? "cmssub" : "cmlsub";
        const char *out = publisher ? "cmlsub" : "cmssub";
        zinqMsgField f;
        const char *code = nullptr;
        EXPECT_EQ(zinqMsg_GetStringEx(m, "cmtyp", &code, 0), ZINQ_OK);
        EXPECT_STREQ(code, "CAN");
        EXPECT_EQ(zinqMsg_GetFieldEx(m, "cmnam", &f, 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_GetFieldEx(m, "cmsub", &f, 0), ZINQ_OK);
        EXPECT_EQ(f.type, ZINQMSG_SUBJECT);
        EXPECT_EQ(zinqMsg_GetFieldEx(m, in, &f, 0), ZINQ_NOT_FOUND);
        zinqMsg envelope = nullptr;
        ASSERT_EQ(zinqMsg_GetEnvelope(m, &envelope), ZINQ_OK);
        EXPECT_EQ(zinqMsg_GetFieldEx(envelope, in, &f, 0), ZINQ_OK) << in;
        EXPECT_EQ(f.type, ZINQMSG_SUBJECT);
        EXPECT_EQ(zinqMsg_GetFieldEx(envelope, out, &f, 0), ZINQ_NOT_FOUND);
        // The code belongs to the data only. The classifier looks at the envelope first, so a
        // second copy there would take precedence.
        EXPECT_EQ(zinqMsg_GetFieldEx(envelope, "cmtyp", &f, 0), ZINQ_NOT_FOUND);
        zinqMsg_Destroy(m);
    }
}

// A message as the control inbox receives it: envelope and data fields given as (name, text)
// pairs, a text "#n" standing for a U32 n and "@s" for the subject s.
zinqMsg arrived(std::initializer_list<std::pair<const char *, const char *>> envelope,
                std::initializer_list<std::pair<const char *, const char *>> data)
{
    zinqMsg m = nullptr;
    // EXPECT and not ASSERT throughout, because the fatal googletest macros can be used only in
    // functions returning void. The caller owns the returned message.
    EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    // Writes to whichever part of the message is current, so the same helper serves for the data
    // before the conversion and for the envelope after it.
    auto add = [m](const char *name, const char *value) {
        if (value[0] == '#')
            zinqMsg_AddU32Ex(m, name, static_cast<zinq_u32>(atoi(value + 1)), 0);
        else if (value[0] == '@')
            zinqMsg_AddStringAsSubjectEx(m, name, value + 1, 0);
        else
            zinqMsg_AddStringEx(m, name, value, 0);
    };
    for (const auto &[name, value] : data) add(name, value);
    EXPECT_EQ(zinqMsg_SetSendSubject(m, "_INBOX.7F000001.1"), ZINQ_OK);
    EXPECT_EQ(zinqMsg_SetReplySubject(m, "_INBOX.0A000002.9"), ZINQ_OK);
    EXPECT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
    for (const auto &[name, value] : envelope) add(name, value);
    EXPECT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
    // As it comes off the wire.
    const void *bytes = nullptr;
    // The bytes are obtained from m, so the second message is built from them before m is
    // destroyed.
    EXPECT_EQ(zinqMsg_GetAsEnvelopeBytes(m, &bytes), ZINQ_OK);
    zinqMsg wire = nullptr;
    EXPECT_EQ(zinqMsg_CreateFromBytes(&wire, bytes), ZINQ_OK);
    zinqMsg_Destroy(m);
    EXPECT_EQ(_zinqMsg_ConvertEnvelopeToData(wire), ZINQ_OK);
    return wire;
}

TEST_F(CmTransport, TheClassifierPrefersTheEnvelopesCode)
{
    struct Case {
        const char *what;
        zinqMsg msg;
        _zinqcmMsgClass kind;
        _zinqcmMsgType type;
    };
    // An envelope code settles the matter even when it is unusable: with the number 1 there and a
    // valid "ANN" in the data, the message is dropped. Without any code, "cmssub" makes a message
    // reliable only if its type is subject; the same text as a string does not count.
    const Case kCases[] = {
        {"both", arrived({{"cmtyp", "RRQ"}}, {{"cmtyp", "INV"}}), ZINQCM_CLASS_CONTROL,
         pmtRegRequest},
        {"data only", arrived({}, {{"cmtyp", "ANN"}}), ZINQCM_CLASS_CONTROL, pmtAnnounce},
        {"no code, cmssub", arrived({{"cmssub", "@A.B"}}, {{"x", "v"}}), ZINQCM_CLASS_RELIABLE,
         pmtUnknown},
        {"no code", arrived({}, {{"x", "v"}}), ZINQCM_CLASS_DROP, pmtUnknown},
        {"unknown code", arrived({}, {{"cmtyp", "XYZ"}}), ZINQCM_CLASS_DROP, pmtUnknown},
        {"lower case", arrived({{"cmtyp", "ann"}}, {}), ZINQCM_CLASS_DROP, pmtUnknown},
        {"numeric code", arrived({{"cmtyp", "#1"}}, {{"cmtyp", "ANN"}}), ZINQCM_CLASS_DROP,
         pmtUnknown},
        {"cmssub no subject", arrived({{"cmssub", "A.B"}}, {}), ZINQCM_CLASS_DROP, pmtUnknown},
    };
    for (const auto &c : kCases) {
        _zinqcmMsgType type = pmtUnknown;
        EXPECT_EQ(_zinqcm_Classify(c.msg, &type), c.kind) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        // The table's messages were created while it was filled, and each is released here after
        // its own check.
        zinqMsg_Destroy(c.msg);
    }
}

// A plain message from a certified sender reaches the process on "_QZCM.RELIABLE.<cmssub>".
TEST_F(CmTransport, AMessageWithoutCodeButWithItsSubjectIsRepublishedInTheProcess)
{
    zinqcmTransport cm = make("RELIABLE");
    int got = 0;
    auto onReliable = [](zinqEvent, zinqMsg, void *c) { ++*static_cast<int *>(c); };
    zinqEvent listener = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&listener, queue_, onReliable, ZINQ_ID_PROCESS_TRANSPORT,
                                       "_QZCM.RELIABLE.A.B", &got),
              ZINQ_OK);
    std::string inbox;
    {
        CmRecord rec(cm);
        inbox = rec->inbox;
    }
    // The message without "cmssub" goes first and must be dropped; only the second may reach the
    // listener.
    for (bool withSubject : {false, true}) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, inbox.c_str()), ZINQ_OK);
        if (withSubject) {
            ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
            ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(m, "cmssub", "A.B", 0), ZINQ_OK);
            ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
            _zinqMsg_ClearEnvelopeCheck(m);
        }
        ASSERT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    EXPECT_TRUE(waitFor([&] { return got == 1; }));
    // waitFor stops at the first message. Settling afterwards gives a wrongly republished second
    // one the chance to arrive and raise the count to 2.
    settle();
    EXPECT_EQ(got, 1);
    zinqEvent_DestroyEx(listener, nullptr);
    zinqcmTransport_Destroy(cm);
}

TEST(CmVocabulary, TheCollidingInboxGivesItsAddressWhenItHasOne)
{
    struct Case {
        const char *reply;
        bool found;
        zinq_u32 address;
    };
    // The last "_INBOX" token counts, so the third row gives 0A000002 and not the 1 after the
    // earlier one. Eight hexadecimal digits are read, highest first, and what follows them is
    // ignored, as in the last row. "Z1" is not hexadecimal and "NOINBOX" is another token.
    constexpr Case kCases[] = {
        {"_INBOX.7F000001.P1F40.2", true, 0x7F000001},
        {"_INBOX.C0A80105.9", true, 0xC0A80105},
        {"X._INBOX.1._INBOX.0A000002.4", true, 0x0A000002},
        {"_INBOX.Z1.4", false, 0},
        {"_INBOX", false, 0},
        {"NOINBOX.7F000001", false, 0},
        {"_INBOX.7F0000011234", true, 0x7F000001},
    };
    for (const auto &c : kCases) {
        zinq_u32 address = 0;
        EXPECT_EQ(_zinqcm_InboxAddress(c.reply, &address) != 0, c.found) << c.reply;
        if (c.found) {
            EXPECT_EQ(address, c.address) << c.reply;
        }
    }
}

} // namespace

namespace {

// The relay agent calls' statuses: a handle that names no certified transport, a transport
// without an agent; with one, creation has connected (the incarnation counts the connection)
// and the agent's peer is known by name without an address.
TEST_F(CmTransport, RelayAgentCallsCheckTheirTransport)
{
    zinqcmTransport plain = make("PLAIN");
    zinqcmTransport relayed = 0;
    ASSERT_EQ(zinqcmTransport_Create(&relayed, ZINQ_ID_PROCESS_TRANSPORT, "RELAYED", ZINQ_FALSE,
                                     nullptr, ZINQ_FALSE, "AGENT"),
              ZINQ_OK);
    // This transport was not created through make(), so it is entered in the fixture's list by
    // hand; the test itself does not destroy it.
    made_.push_back(relayed);
    struct Case {
        const char *what;
        zinq_status status, expected;
    };
    // A transport without an agent answers these calls with ZINQ_INVALID_ARG, unlike
    // GetRelayAgent, which reports ZINQ_ARG_CONFLICT for the same state.
    const Case kCases[] = {
        {"connect, no such transport", zinqcmTransport_ConnectToRelayAgent(relayed + 1000),
         ZINQ_INVALID_TRANSPORT},
        {"disconnect, no such transport", zinqcmTransport_DisconnectFromRelayAgent(relayed + 1000),
         ZINQ_INVALID_TRANSPORT},
        {"connect without agent", zinqcmTransport_ConnectToRelayAgent(plain), ZINQ_INVALID_ARG},
        {"disconnect without agent", zinqcmTransport_DisconnectFromRelayAgent(plain),
         ZINQ_INVALID_ARG},
    };
    for (const auto &c : kCases) EXPECT_EQ(c.status, c.expected) << c.what;
    const char *agent = nullptr;
    EXPECT_EQ(zinqcmTransport_GetRelayAgent(relayed, &agent), ZINQ_OK);
    EXPECT_STREQ(agent, "AGENT");
    {
        CmRecord rec(relayed);
        EXPECT_EQ(rec->incarnation, 2u) << "1 without ledger, raised by creation's connection";
        EXPECT_FALSE(rec->raConnected) << "nobody answered for the agent";
        EXPECT_EQ(rec->announceRequestId, 0u) << "the agent answers searches for the name";
        // Must stop the test on failure, because the next line reads through this pointer.
        ASSERT_NE(rec->ra, nullptr);
        EXPECT_EQ(rec->ra->inbox, nullptr);
    }
    // Not connected: a second Connect is a new attempt with a new incarnation.
    EXPECT_EQ(zinqcmTransport_ConnectToRelayAgent(relayed), ZINQ_OK);
    // The temporary record lasts only for this statement. The incarnation goes from 2 to 3
    // although no agent ever answered: the attempt is counted, not its success.
    EXPECT_EQ(CmRecord(relayed)->incarnation, 3u);
    EXPECT_EQ(zinqcmTransport_DisconnectFromRelayAgent(relayed), ZINQ_OK);
    // Disconnecting twice is accepted, so a caller need not know whether a connection is still up.
    EXPECT_EQ(zinqcmTransport_DisconnectFromRelayAgent(relayed), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
