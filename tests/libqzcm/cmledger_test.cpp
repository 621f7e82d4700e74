// The ledger inside one process: the records as laid out in the file, the identity it keeps,
// the restore's passes over files made record by record (duplicates, damage, large numbers),
// the writes as state changes, upkeep, and the review of the sender side.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "libqzcm/cm_support.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmledger_support.h"
#include "libqzcm/cmlsnpub.h"
#include "libqzcm/cmsendack.h"
#include "libqz/base/file.h"
#include "support/child.h"
#include "support/corpus.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' count of the bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace ZINQ_TEST_UNIT {

namespace {

size_t liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

using zinqtest::CmRecord;
using zinqtest::LedgerRecord;
using zinqtest::LedgerWriter;
using zinqtest::ofType;
using zinqtest::readLedger;

class CmLedger : public zinqtest::CmWorld {
protected:
    // A certified transport with a ledger; 0 and the status in *status when creation fails.
    zinqcmTransport open(const char *name, const std::string &path, zinq_status *status = nullptr,
                         bool requestOld = false)
    {
        zinqcmTransport cm = 0;
        const zinq_status s =
            zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, name, requestOld, path.c_str(),
                                   ZINQ_FALSE, nullptr);
        if (status != nullptr)
            *status = s;
        else
            EXPECT_EQ(s, ZINQ_OK) << name;
        if (s == ZINQ_OK) made_.push_back(cm);
        return cm;
    }
    void close(zinqcmTransport cm)
    {
        EXPECT_EQ(zinqcmTransport_Destroy(cm), ZINQ_OK);
        made_.erase(std::remove(made_.begin(), made_.end(), cm), made_.end());
    }
    static zinq_u32 incarnation(zinqcmTransport cm) { return CmRecord(cm)->incarnation; }
    // The certified listener record of a subject, or NULL.
    static _zinqcmSub listenerRecord(const CmRecord &rec, const char *subject)
    {
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (_zinqSubject_InitFromString(wire, sizeof wire, subject) < 0) return nullptr;
        return _zinqcm_FindSubscription(rec.get(), wire);
    }
    static zinq_u32 creation(zinqcmTransport cm) { return CmRecord(cm)->creation; }
    // The record `id` as the transport's open ledger holds it (the file is locked while open).
    static LedgerRecord openRecord(const CmRecord &rec, zinq_u64 id)
    {
        zinq_u32 size = 0;
        EXPECT_EQ(_zinqDr_DescribeId(rec->ledger, id, &size, nullptr), ZINQ_OK) << id;
        std::vector<zinq_u8> data(size);
        EXPECT_EQ(_zinqDr_Get(rec->ledger, id, data.data(), size), ZINQ_OK) << id;
        zinqMsg m = _zinqcmLedger_MessageOf(data.data(), size);
        if (m == nullptr) return LedgerRecord{};
        const LedgerRecord r = zinqtest::decodeLedgerRecord(id, 0, m);
        zinqMsg_Destroy(m);
        return r;
    }

    // The review of `subject` as lines "<subject> <msgs> <bytes> <last> [<name>=<confirmed>]...".
    static std::vector<std::string> review(zinqcmTransport cm, const char *subject,
                                           zinq_status expect = ZINQ_OK)
    {
        std::vector<std::string> lines;
        auto each = [](zinqcmTransport, const char *s, zinqMsg summary, void *c) -> void * {
            const LedgerRecord r = zinqtest::decodeLedgerRecord(0, 0, summary);
            std::string line = std::string(s) + " " + r.text("total_msgs") + " " +
                               r.text("total_size") + " " + r.text("seqno_last_sent");
            zinq_u32 count = 0;
            zinqMsg_GetNumFields(summary, &count);
            for (zinq_u32 i = 0; i < count; ++i) {
                zinqMsgField f;
                if (zinqMsg_GetFieldByIndex(summary, &f, i) != ZINQ_OK || f.type != ZINQMSG_MSG)
                    continue;
                const LedgerRecord l = zinqtest::decodeLedgerRecord(0, 0, f.data.msg);
                line += " " + l.text("name") + "=" + l.text("last_confirmed");
            }
            static_cast<std::vector<std::string> *>(c)->push_back(line);
            return nullptr;
        };
        EXPECT_EQ(zinqcmTransport_ReviewLedger(cm, each, subject, &lines), expect) << subject;
        return lines;
    }

    zinqtest::TempDir dir_;
    std::string path_ = dir_.file("ledger");
};

// A new ledger gives incarnation 1 and a fresh creation; each restart keeps the creation and
// counts up; another certified name, a header with another magic, or records without a header
// are refused and leave no transport.
TEST_F(CmLedger, TheLedgerKeepsTheIdentityAndBelongsToOneName)
{
    zinqcmTransport cm = open("PUB", path_);
    EXPECT_EQ(incarnation(cm), 1u);
    const zinq_u32 first = creation(cm);
    EXPECT_GT(first, 1700000000u);
    const char *name = nullptr;
    EXPECT_EQ(zinqcmTransport_GetLedgerName(cm, &name), ZINQ_OK);
    EXPECT_EQ(std::string(name), path_);
    zinq_bool sync = ZINQ_TRUE;
    EXPECT_EQ(zinqcmTransport_GetSyncLedger(cm, &sync), ZINQ_OK);
    EXPECT_EQ(sync, ZINQ_FALSE);
    EXPECT_EQ(zinqcmTransport_SyncLedger(cm), ZINQ_OK);
    close(cm);
    for (zinq_u32 restart = 2; restart <= 3; ++restart) {
        cm = open("PUB", path_);
        EXPECT_EQ(incarnation(cm), restart);
        EXPECT_EQ(creation(cm), first);
        close(cm);
    }
    const auto headers = ofType(readLedger(path_), 1);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].names, (std::vector<std::string>{"magic", "sname", "creat", "incar"}));
    EXPECT_EQ(headers[0].text("magic"), std::to_string(0xe314159eu));
    EXPECT_EQ(headers[0].typeOf("magic"), static_cast<zinq_u32>(ZINQMSG_U32));
    EXPECT_EQ(headers[0].text("sname"), "PUB");
    EXPECT_EQ(headers[0].text("creat"), std::to_string(first));
    EXPECT_EQ(headers[0].text("incar"), "3");

    zinq_status s = ZINQ_OK;
    EXPECT_EQ(open("OTHER", path_, &s), 0u);
    EXPECT_EQ(s, ZINQ_NOT_FILE_OWNER);

    struct Case {
        const char *what;
        void (*make)(LedgerWriter &);
    };
    const Case kCases[] = {
        {"another magic", [](LedgerWriter &w) { w.header("PUB", 0xe314159fu); }},
        {"no header",
         [](LedgerWriter &w) {
             zinqMsg m = LedgerWriter::message();
             LedgerWriter::subject(m, "subject", "A.B");
             zinqMsg_AddU32Ex(m, "nextsn", 2, 0);
             zinqMsg_AddU32Ex(m, "seqno_begin", 1, 0);
             w.add(3, m);
         }},
        {"a header without magic",
         [](LedgerWriter &w) {
             zinqMsg m = LedgerWriter::message();
             zinqMsg_AddStringEx(m, "sname", "PUB", 0);
             w.add(1, m);
         }},
    };
    for (const auto &c : kCases) {
        const std::string path = dir_.file(std::string("bad-") + c.what);
        {
            LedgerWriter w(path);
            c.make(w);
        }
        EXPECT_EQ(open("PUB", path, &s), 0u) << c.what;
        EXPECT_EQ(s, ZINQ_VERSION_MISMATCH) << c.what;
    }
}

// The records of a sender with one named listener and three unconfirmed messages (no time
// limit, 60 s, the longest a send carries), as the file holds them; with the ledger no stored
// copy stays in memory; after a restart the same state, each expiry to the second.
TEST_F(CmLedger, SenderStateIsWrittenAsItChangesAndRestored)
{
    zinqcmTransport cm = open("PUB", path_);
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.B"), ZINQ_OK);
    send(cm, "A.B");
    send(cm, "A.B", 60);
    // The longest limit a send can carry: it expires beyond 2^32 seconds.
    send(cm, "A.B", 4294967295.0);
    // Each message's expiry in seconds, as the sender keeps it.
    auto expiries = [](zinqcmTransport t) {
        std::vector<zinq_i64> out;
        CmRecord rec(t);
        _zinqcmSendSubject ss = rec.sendSubject("A.B");
        for (zinq_u64 n = 1; ss != nullptr && n <= 3; ++n)
            if (_zinqcmSentMsg m = msgList_Get(ss, n); m != nullptr)
                out.push_back(m->expiration.sec);
        return out;
    };
    const std::vector<zinq_i64> expiry = expiries(cm);
    ASSERT_EQ(expiry.size(), 3u);
    EXPECT_GT(expiry[2], zinq_i64{1} << 32);
    {
        CmRecord rec(cm);
        _zinqcmSendSubject ss = rec.sendSubject("A.B");
        ASSERT_NE(ss, nullptr);
        for (zinq_u64 n = 1; n <= 3; ++n) {
            ASSERT_NE(msgList_Get(ss, n), nullptr);
            EXPECT_EQ(msgList_Get(ss, n)->msg, nullptr) << n;
        }
    }
    const auto before = review(cm, "A.B");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].substr(0, 6), "A.B 3 ");
    EXPECT_NE(before[0].find(" 3 LSN=0"), std::string::npos) << before[0];
    close(cm);

    const auto all = readLedger(path_);
    const auto peers = ofType(all, 2);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].names,
              (std::vector<std::string>{"psname", "pcontact", "pinvite", "creat", "incar"}));
    EXPECT_EQ(peers[0].text("psname"), "LSN");
    EXPECT_EQ(peers[0].typeOf("pcontact"), static_cast<zinq_u32>(ZINQMSG_BOOL));
    const auto subjects = ofType(all, 3);
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_EQ(subjects[0].names, (std::vector<std::string>{"subject", "nextsn", "seqno_begin"}));
    EXPECT_EQ(subjects[0].typeOf("subject"), static_cast<zinq_u32>(ZINQMSG_SUBJECT));
    EXPECT_EQ(subjects[0].text("subject"), "A.B");
    // The subject's record follows "nextsn" only while nothing is stored; the stored messages
    // carry their numbers themselves.
    EXPECT_EQ(subjects[0].text("seqno_begin"), "1");
    const auto listeners = ofType(all, 6);
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].names, (std::vector<std::string>{"subnam", "subject", "lastsn"}));
    EXPECT_EQ(listeners[0].text("subnam"), "LSN");
    EXPECT_EQ(listeners[0].typeOf("lastsn"), static_cast<zinq_u32>(ZINQMSG_U64));
    const auto stored = ofType(all, 5);
    ASSERT_EQ(stored.size(), 3u);
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].text("sub"), "A.B");
        EXPECT_EQ(stored[i].text("cmtyp"), "DAT");
        EXPECT_EQ(stored[i].text("cmnam"), "PUB");
        EXPECT_EQ(stored[i].text("seql"), std::to_string(i + 1));
        EXPECT_EQ(stored[i].typeOf("expir"), static_cast<zinq_u32>(ZINQMSG_DATETIME));
        EXPECT_TRUE(stored[i].has("data"));
        EXPECT_EQ(stored[i].text("expir"), std::to_string(expiry[i]));
        // The envelope as sent, "expir" behind its last field.
        ASSERT_GE(stored[i].names.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(stored[i].names.end() - 2, stored[i].names.end()),
                  (std::vector<std::string>{"data", "expir"}));
    }
    EXPECT_EQ(stored[0].text("expir"), "0");
    EXPECT_GT(std::stoll(stored[1].text("expir")), 1700000000LL);

    cm = open("PUB", path_);
    EXPECT_EQ(review(cm, "A.B"), before);
    EXPECT_EQ(expiries(cm), expiry);
    // The next number follows on; without a restart nothing was lost.
    EXPECT_EQ(send(cm, "A.B"), 4u);
    EXPECT_TRUE(named("DELIVERY.FAILED").empty());
}

// Destroying the certified transport leaves its stored messages in the file and raises no
// DELIVERY.FAILED for them; without a ledger it does.
TEST_F(CmLedger, DestroyKeepsStoredMessagesWithoutFailures)
{
    zinqcmTransport cm = open("PUB", path_);
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.B"), ZINQ_OK);
    send(cm, "A.B");
    send(cm, "A.B");
    close(cm);
    settle();
    EXPECT_TRUE(named("DELIVERY.FAILED").empty());
    EXPECT_EQ(ofType(readLedger(path_), 5).size(), 2u);
    // The same without a ledger, for contrast.
    zinqcmTransport plain = make("PLAIN");
    ASSERT_EQ(zinqcmTransport_AddListener(plain, "LSN", "A.C"), ZINQ_OK);
    send(plain, "A.C");
    zinqcmTransport_Destroy(plain);
    made_.pop_back();
    EXPECT_TRUE(waitFor([&] { return named("DELIVERY.FAILED").size() == 1; }));
}

// A file made record by record: two peer records of one name keep the newer one (the other
// deleted from the file); records without their required fields, with fields of another type,
// of an unknown type, or whose message claims more than the record holds, are skipped; numbers
// above 4294967295 survive; the pending confirmations are recounted from the listeners'
// positions; stored messages below "seqno_begin" (left by lazy deletes) go again without an
// advisory. The skipped records of types the ledger writes leave the file; one of a type it
// never writes stays.
TEST_F(CmLedger, RestoreResolvesDuplicatesAndSkipsWhatItCannotRead)
{
    constexpr zinq_u64 kBase = 5000000000ULL;
    zinq_u64 olderPeer = 0, newerPeer = 0, unknownId = 0;
    std::set<zinq_u64> skipped;
    {
        LedgerWriter w(path_);
        w.header("PUB");
        auto peer = [&](zinq_u32 creation) {
            zinqMsg m = LedgerWriter::message();
            zinqMsg_AddStringEx(m, "psname", "LSN", 0);
            zinqMsg_AddBoolEx(m, "pcontact", ZINQ_FALSE, 0);
            zinqMsg_AddBoolEx(m, "pinvite", ZINQ_FALSE, 0);
            zinqMsg_AddU32Ex(m, "creat", creation, 0);
            zinqMsg_AddU32Ex(m, "incar", 1, 0);
            return w.add(2, m);
        };
        olderPeer = peer(111);
        newerPeer = peer(222);
        zinqMsg ss = LedgerWriter::message();
        LedgerWriter::subject(ss, "subject", "A.B");
        zinqMsg_AddU64Ex(ss, "nextsn", kBase + 10, 0);
        zinqMsg_AddU64Ex(ss, "seqno_begin", kBase + 2, 0);
        w.add(3, ss);
        zinqMsg sl = LedgerWriter::message();
        zinqMsg_AddStringEx(sl, "subnam", "LSN", 0);
        LedgerWriter::subject(sl, "subject", "A.B");
        zinqMsg_AddU64Ex(sl, "lastsn", kBase + 4, 0);
        w.add(6, sl);
        // Stored messages kBase+1 (below seqno_begin) .. kBase+8.
        for (zinq_u64 n = kBase + 1; n <= kBase + 8; ++n) {
            zinqMsg data = LedgerWriter::message();
            zinqMsg_AddStringEx(data, "x", "v", 0);
            zinqMsg m = LedgerWriter::message();
            LedgerWriter::subject(m, "sub", "A.B");
            zinqMsg_AddStringEx(m, "cmtyp", "DAT", 0);
            zinqMsg_AddStringEx(m, "cmnam", "PUB", 0);
            zinqMsg_AddU64Ex(m, "seql", n, 0);
            zinqMsgDateTime none{0, 0};
            zinqMsg_AddDateTimeEx(m, "expir", &none, 0);
            zinqMsg_AddMsgEx(m, "data", data, 0);
            zinqMsg_Destroy(data);
            w.add(5, m);
        }
        // Unreadable or incomplete records.
        zinqMsg noNext = LedgerWriter::message();
        LedgerWriter::subject(noNext, "subject", "A.C");
        zinqMsg_AddU32Ex(noNext, "seqno_begin", 1, 0);
        skipped.insert(w.add(3, noNext));
        zinqMsg wrongType = LedgerWriter::message();
        zinqMsg_AddU32Ex(wrongType, "psname", 7, 0);
        skipped.insert(w.add(2, wrongType));
        zinqMsg unknown = LedgerWriter::message();
        zinqMsg_AddStringEx(unknown, "psname", "GHOST", 0);
        unknownId = w.add(77, unknown);
        zinqMsg big = LedgerWriter::message();
        zinqMsg_AddStringEx(big, "psname", "LIAR", 0);
        const void *bytes = nullptr;
        zinq_u32 size = 0;
        zinqMsg_GetByteSize(big, &size);
        zinqMsg_GetAsBytes(big, &bytes);
        std::vector<zinq_u8> claim(static_cast<const zinq_u8 *>(bytes),
                                   static_cast<const zinq_u8 *>(bytes) + size);
        claim[3] = static_cast<zinq_u8>(claim[3] + 16); // claims 16 bytes more than it has
        skipped.insert(w.raw(2, claim.data(), size));
        zinqMsg_Destroy(big);
    }
    zinqcmTransport cm = open("PUB", path_);
    EXPECT_EQ(incarnation(cm), 4u);
    EXPECT_EQ(creation(cm), 1000u);
    {
        CmRecord rec(cm);
        _zinqcmPeer peer = _zinqcmPeer_FindByName(rec.get(), "LSN");
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(peer->creation, 222u);
        EXPECT_EQ(peer->ledgerId, newerPeer);
        EXPECT_EQ(_zinqcmPeer_FindByName(rec.get(), "GHOST"), nullptr);
        EXPECT_EQ(_zinqcmPeer_FindByName(rec.get(), "LIAR"), nullptr);
        EXPECT_EQ(rec.sendSubject("A.C"), nullptr);
        _zinqcmSendSubject ss = rec.sendSubject("A.B");
        ASSERT_NE(ss, nullptr);
        EXPECT_EQ(ss->seqno, kBase + 10);
        // kBase+1 below seqno_begin and kBase+2..4 confirmed are gone; 5..8 wait for LSN.
        EXPECT_EQ(ss->firstOutstanding, kBase + 5);
        EXPECT_EQ(ss->lastOutstanding, kBase + 8);
        for (zinq_u64 n = kBase + 5; n <= kBase + 8; ++n)
            EXPECT_EQ(msgList_Get(ss, n)->acksPending, 1u) << n;
    }
    EXPECT_EQ(review(cm, "A.B"),
              (std::vector<std::string>{"A.B 4 " + std::to_string(CmRecord(cm).sendSubject("A.B")
                                                                       ->activeBytes) +
                                        " " + std::to_string(kBase + 9) + " LSN=" +
                                        std::to_string(kBase + 4)}));
    settle();
    std::vector<std::string> completed;
    for (const auto &a : named("DELIVERY.COMPLETE")) completed.push_back(a.field("seqno"));
    EXPECT_EQ(completed, (std::vector<std::string>{std::to_string(kBase + 2),
                                                   std::to_string(kBase + 3),
                                                   std::to_string(kBase + 4)}));
    EXPECT_TRUE(named("DELIVERY.FAILED").empty());
    EXPECT_EQ(send(cm, "A.B"), kBase + 10);
    close(cm);

    const auto peers = ofType(readLedger(path_), 2);
    std::vector<zinq_u64> lsn;
    for (const auto &p : peers)
        if (p.text("psname") == "LSN") lsn.push_back(p.id);
    EXPECT_EQ(lsn, (std::vector<zinq_u64>{newerPeer}));
    EXPECT_NE(olderPeer, newerPeer);
    const auto subjects = ofType(readLedger(path_), 3);
    ASSERT_FALSE(subjects.empty());
    EXPECT_EQ(subjects[0].typeOf("nextsn"), static_cast<zinq_u32>(ZINQMSG_U64));
    bool unknownKept = false;
    for (const auto &r : readLedger(path_)) {
        EXPECT_EQ(skipped.count(r.id), 0u) << "skipped record " << r.id << " of type " << r.type;
        unknownKept = unknownKept || r.id == unknownId;
    }
    EXPECT_TRUE(unknownKept);
}

// Stored messages whose numbers lie far apart (a damaged or hostile file: 1 and 2^40 above it)
// are restored, counted and released in time bounded by how many there are, not by the span
// between their numbers.
TEST_F(CmLedger, StoredNumbersFarApartAreRestoredAndReleasedWithoutWalkingTheGap)
{
    constexpr zinq_u64 kBase = 1000, kFar = kBase + (1ULL << 40);
    {
        LedgerWriter w(path_);
        w.header("PUB");
        zinqMsg ss = LedgerWriter::message();
        LedgerWriter::subject(ss, "subject", "A.B");
        zinqMsg_AddU64Ex(ss, "nextsn", kFar + 1, 0);
        zinqMsg_AddU64Ex(ss, "seqno_begin", kBase + 1, 0);
        w.add(3, ss);
        zinqMsg sl = LedgerWriter::message();
        zinqMsg_AddStringEx(sl, "subnam", "LSN", 0);
        LedgerWriter::subject(sl, "subject", "A.B");
        zinqMsg_AddU64Ex(sl, "lastsn", kBase, 0);
        w.add(6, sl);
        for (zinq_u64 n : {kBase + 1, kBase + 2, kFar}) {
            zinqMsg data = LedgerWriter::message();
            zinqMsg_AddStringEx(data, "x", "v", 0);
            zinqMsg m = LedgerWriter::message();
            LedgerWriter::subject(m, "sub", "A.B");
            zinqMsg_AddStringEx(m, "cmtyp", "DAT", 0);
            zinqMsg_AddStringEx(m, "cmnam", "PUB", 0);
            zinqMsg_AddU64Ex(m, "seql", n, 0);
            zinqMsgDateTime none{0, 0};
            zinqMsg_AddDateTimeEx(m, "expir", &none, 0);
            zinqMsg_AddMsgEx(m, "data", data, 0);
            zinqMsg_Destroy(data);
            w.add(5, m);
        }
    }
    zinqcmTransport cm = open("PUB", path_);
    ASSERT_NE(cm, 0u);
    {
        CmRecord rec(cm);
        _zinqcmSendSubject ss = rec.sendSubject("A.B");
        ASSERT_NE(ss, nullptr);
        EXPECT_EQ(ss->firstOutstanding, kBase + 1);
        EXPECT_EQ(ss->lastOutstanding, kFar);
        for (zinq_u64 n : {kBase + 1, kBase + 2, kFar}) {
            ASSERT_NE(msgList_Get(ss, n), nullptr) << n;
            EXPECT_EQ(msgList_Get(ss, n)->acksPending, 1u) << n;
        }
    }
    // Releasing the lowest two moves the lower bound across the gap to the far one.
    EXPECT_EQ(zinqcmTransport_ExpireMessages(cm, "A.B", kBase + 2), ZINQ_OK);
    {
        CmRecord rec(cm);
        _zinqcmSendSubject ss = rec.sendSubject("A.B");
        ASSERT_NE(ss, nullptr);
        EXPECT_EQ(ss->firstOutstanding, kFar);
        EXPECT_EQ(ss->lastOutstanding, kFar);
        EXPECT_EQ(msgList_Count(ss), 1u);
    }
    close(cm);
}

// Publisher records of a listener: with requestOld each publisher resumes at "lastsn", its
// confirmations above it kept, "pubupd" an I32; "ackmap" holds only keys above "lastsn" (those
// at or below are dropped from the map as it is written): an empty array when the map held only
// such keys, absent when the map was empty.
// Without requestOld nothing of the listener side survives, in memory or in the file.
TEST_F(CmLedger, ListenerSideResumesOnlyWithRequestOld)
{
    auto make = [&](const std::string &path) {
        LedgerWriter w(path);
        w.header("LSN");
        zinqMsg m = LedgerWriter::message();
        zinqMsg_AddStringEx(m, "pubnam", "PUB", 0);
        LedgerWriter::subject(m, "subject", "A.B");
        zinqMsg_AddU64Ex(m, "lastsn", 4294967300ULL, 0);
        zinqMsg_AddU32Ex(m, "creat", 1234, 0);
        zinqMsg_AddU32Ex(m, "incar", 2, 0);
        zinqMsg_AddI32Ex(m, "pubupd", -5, 0);
        const zinq_u64 acks[] = {4294967299ULL, 4294967302ULL};
        zinqMsg_AddU64ArrayEx(m, "ackmap", acks, 2, 0);
        w.add(9, m);
    };
    make(path_);
    zinqcmTransport cm = open("LSN", path_, nullptr, true);
    {
        CmRecord rec(cm);
        _zinqcmSub sub = listenerRecord(rec, "A.B");
        ASSERT_NE(sub, nullptr);
        EXPECT_TRUE(sub->listenPending);
        _zinqcmPub pub = _zinqcmSub_FindPublisher(sub, "PUB");
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(pub->ackSeqno, 4294967300ULL);
        EXPECT_EQ(pub->seqno, 4294967300ULL);
        EXPECT_EQ(pub->creation, 1234u);
        EXPECT_EQ(pub->updateTime, -5);
        EXPECT_EQ(pub->ackMap->nU, 1u);
        // Every key at or below the position: written as an empty "ackmap", the map emptied.
        ASSERT_EQ(_zinqU64Hash_Set(pub->ackMap, 3, pub), ZINQ_OK);
        ASSERT_EQ(_zinqU64Hash_Remove(pub->ackMap, 4294967302ULL), ZINQ_OK);
        ASSERT_EQ(_zinqcmPub_WriteRecord(pub), ZINQ_OK);
        EXPECT_EQ(pub->ackMap->nU, 0u);
    }
    close(cm);
    auto pubs = ofType(readLedger(path_), 9);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].names, (std::vector<std::string>{"pubnam", "subject", "lastsn", "creat",
                                                       "incar", "pubupd", "ackmap"}));
    EXPECT_EQ(pubs[0].typeOf("ackmap"), static_cast<zinq_u32>(ZINQMSG_U64ARRAY));
    EXPECT_EQ(pubs[0].text("ackmap"), "[]");
    EXPECT_EQ(pubs[0].typeOf("pubupd"), static_cast<zinq_u32>(ZINQMSG_I32));
    EXPECT_EQ(pubs[0].text("pubupd"), "-5");
    EXPECT_EQ(pubs[0].text("lastsn"), "4294967300");
    // Read back as an empty map; creation's rewrite of the empty map leaves "ackmap" out.
    cm = open("LSN", path_, nullptr, true);
    {
        CmRecord rec(cm);
        _zinqcmPub pub = _zinqcmSub_FindPublisher(listenerRecord(rec, "A.B"), "PUB");
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(pub->ackSeqno, 4294967300ULL);
        EXPECT_EQ(pub->ackMap->nU, 0u);
    }
    close(cm);
    pubs = ofType(readLedger(path_), 9);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].names, (std::vector<std::string>{"pubnam", "subject", "lastsn", "creat",
                                                       "incar", "pubupd"}));
    // A key above the position is written as it is (creation's rewrite of the restored one).
    make(path_);
    close(open("LSN", path_, nullptr, true));
    pubs = ofType(readLedger(path_), 9);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].text("ackmap"), "[4294967302]");

    const std::string fresh = dir_.file("fresh");
    make(fresh);
    cm = open("LSN", fresh);
    {
        CmRecord rec(cm);
        EXPECT_EQ(listenerRecord(rec, "A.B"), nullptr);
    }
    close(cm);
    EXPECT_TRUE(ofType(readLedger(fresh), 9).empty());
}

// Publishers restored with a position were accepted once: more of them than the bound of
// publishers merely heard of (64) all come back.
TEST_F(CmLedger, EveryRestoredPublisherWithAPositionComesBack)
{
    constexpr int kPublishers = 70;
    {
        LedgerWriter w(path_);
        w.header("LSN");
        for (int i = 0; i < kPublishers; ++i) {
            zinqMsg m = LedgerWriter::message();
            zinqMsg_AddStringEx(m, "pubnam", ("PUB" + std::to_string(i)).c_str(), 0);
            LedgerWriter::subject(m, "subject", "A.B");
            zinqMsg_AddU32Ex(m, "lastsn", 7, 0);
            zinqMsg_AddU32Ex(m, "creat", 1, 0);
            zinqMsg_AddU32Ex(m, "incar", 1, 0);
            zinqMsg_AddI32Ex(m, "pubupd", 0, 0);
            w.add(9, m);
        }
    }
    zinqcmTransport cm = open("LSN", path_, nullptr, true);
    {
        CmRecord rec(cm);
        _zinqcmSub sub = listenerRecord(rec, "A.B");
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->cpSet->nU, static_cast<zinq_u32>(kPublishers));
    }
    close(cm);
    EXPECT_EQ(ofType(readLedger(path_), 9).size(), static_cast<size_t>(kPublishers));
}

// A refusal of a listener's registrations is kept in its peer record and holds after a
// restart; allowing it again clears it.
TEST_F(CmLedger, ARefusedListenerStaysRefusedAfterARestart)
{
    zinqcmTransport cm = open("PUB", path_);
    ASSERT_EQ(zinqcmTransport_DisallowListener(cm, "LSN"), ZINQ_OK);
    close(cm);
    cm = open("PUB", path_);
    EXPECT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.B"), ZINQ_NOT_PERMITTED);
    ASSERT_EQ(zinqcmTransport_AllowListener(cm, "LSN"), ZINQ_OK);
    close(cm);
    cm = open("PUB", path_);
    EXPECT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.B"), ZINQ_OK);
    close(cm);
    for (const auto &p : ofType(readLedger(path_), 2)) EXPECT_FALSE(p.has("pdisal"));
}

// A peer's record holds its inbox ("paddr") only while the inbox is known: not for a listener
// named before it was heard of, its inbox once it registers, and not after its goodbye.
TEST_F(CmLedger, APeerRecordHoldsTheAddressOnlyWhileItIsKnown)
{
    zinqcmTransport pub = open("PUB", path_);
    ASSERT_EQ(zinqcmTransport_AddListener(pub, "LSN", "A.B"), ZINQ_OK);
    auto peerRecord = [&] {
        CmRecord rec(pub);
        _zinqcmPeer peer = _zinqcmPeer_FindByName(rec.get(), "LSN");
        EXPECT_NE(peer, nullptr);
        return peer != nullptr ? openRecord(rec, peer->ledgerId) : LedgerRecord{};
    };
    LedgerRecord r = peerRecord();
    EXPECT_EQ(r.text("psname"), "LSN");
    EXPECT_FALSE(r.has("paddr"));

    zinqcmTransport lsn = make("LSN");
    const std::string inbox = CmRecord(lsn)->inbox;
    zinqcmEvent listener = 0;
    auto onMsg = [](zinqcmEvent, zinqMsg, void *) {};
    ASSERT_EQ(zinqcmEvent_CreateListener(&listener, queue_, onMsg, lsn, "A.B", nullptr), ZINQ_OK);
    send(pub, "A.B");
    auto inboxKnown = [&] {
        CmRecord rec(pub);
        return _zinqcmPeer_FindByName(rec.get(), "LSN")->inbox != nullptr;
    };
    ASSERT_TRUE(waitFor(inboxKnown));
    r = peerRecord();
    EXPECT_EQ(r.text("paddr"), inbox);
    EXPECT_EQ(r.typeOf("paddr"), static_cast<zinq_u32>(ZINQMSG_STRING));
    EXPECT_EQ(r.text("pcontact"), "1");

    // LSN goes, with the goodbye its ordinary transport sends as it ends.
    zinqcmEvent_DestroyEx(listener, ZINQ_FALSE, nullptr);
    EXPECT_EQ(zinqcmTransport_Destroy(lsn), ZINQ_OK);
    made_.erase(std::remove(made_.begin(), made_.end(), lsn), made_.end());
    zinqMsg goodbye = nullptr;
    ASSERT_EQ(zinqMsg_Create(&goodbye), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(goodbye, "_QZCM.NOT_ACTIVE.LSN"), ZINQ_OK);
    EXPECT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, goodbye), ZINQ_OK);
    zinqMsg_Destroy(goodbye);
    ASSERT_TRUE(waitFor([&] { return !inboxKnown(); }));
    r = peerRecord();
    EXPECT_EQ(r.text("psname"), "LSN");
    EXPECT_FALSE(r.has("paddr")) << r.text("paddr");
}

// With nobody registered a send changes only the subject's record (its next number), and no
// message record is written; release deletes message records lazily.
TEST_F(CmLedger, WithoutListenersOnlyTheNextNumberIsWritten)
{
    zinqcmTransport cm = open("PUB", path_);
    for (int i = 0; i < 5; ++i) send(cm, "A.B");
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.C"), ZINQ_OK);
    send(cm, "A.C");
    send(cm, "A.C");
    ASSERT_EQ(zinqcmTransport_ExpireMessages(cm, "A.C", 2), ZINQ_OK);
    close(cm);
    const auto all = readLedger(path_);
    // No record of A.B was written. The two of A.C were released lazily: read without the
    // restore, they come back unless their blocks were written over since, and the next start
    // deletes them for good.
    EXPECT_LE(ofType(all, 5).size(), 2u);
    std::map<std::string, std::string> next, begin;
    for (const auto &r : ofType(all, 3)) {
        next[r.text("subject")] = r.text("nextsn");
        begin[r.text("subject")] = r.text("seqno_begin");
    }
    EXPECT_EQ(next["A.B"], "6");
    EXPECT_EQ(next["A.C"], "3");
    EXPECT_EQ(begin["A.C"], "3");
    // The listener's position moved with the FAILED release of what it had not confirmed.
    for (const auto &r : ofType(all, 6)) EXPECT_EQ(r.text("lastsn"), "2");
    close(open("PUB", path_));
    EXPECT_TRUE(ofType(readLedger(path_), 5).empty());
}

// A confirmation from a listener without a ledger is written at once; from a listener with a
// ledger of its own it is only marked, and written by the flush or by the review timer (which
// looks only at subjects that still store messages: a second listener that never confirms keeps
// them stored).
TEST_F(CmLedger, ConfirmationsAreWrittenAtOnceOrLazilyByTheListenersLedger)
{
    zinqtest::MovedClock clock;
    enum Writer { AT_ONCE, FLUSH, REVIEW };
    struct Case {
        const char *what;
        bool listenerLedger;
        Writer writer;
    };
    const Case kCases[] = {
        {"listener without ledger", false, AT_ONCE},
        {"listener with ledger, then the flush", true, FLUSH},
        {"listener with ledger, then the review", true, REVIEW},
    };
    int run = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(++run);
        zinqcmTransport pub = open("PUB", dir_.file("p" + tag));
        zinqcmTransport lsn = c.listenerLedger ? open("LSN", dir_.file("l" + tag)) : make("LSN");
        if (c.writer == REVIEW) {
            ASSERT_EQ(zinqcmTransport_AddListener(pub, "NOBODY", "A.B"), ZINQ_OK);
        }
        zinqcmEvent listener = 0;
        std::atomic<int> got{0};
        auto onMsg = [](zinqcmEvent, zinqMsg, void *count) {
            ++*static_cast<std::atomic<int> *>(count);
        };
        ASSERT_EQ(zinqcmEvent_CreateListener(&listener, queue_, onMsg, lsn, "A.B", &got), ZINQ_OK);
        auto listenerOf = [](const CmRecord &rec) -> _zinqcmSendListener {
            _zinqcmSendSubject ss = rec.sendSubject("A.B");
            return ss != nullptr ? _zinqcmSendSubject_FindSendListener(ss, "LSN") : nullptr;
        };
        // The listener hears of the publisher with its first message and registers.
        send(pub, "A.B");
        ASSERT_TRUE(waitFor([&] { return listenerOf(CmRecord(pub)) != nullptr; }));
        send(pub, "A.B");
        send(pub, "A.B");
        ASSERT_TRUE(waitFor([&] { return got.load() == 3; }));
        ASSERT_TRUE(waitFor([&] { return listenerOf(CmRecord(pub))->seqno == 3; }));
        auto lastsn = [&] {
            CmRecord rec(pub);
            return openRecord(rec, listenerOf(rec)->ledgerId).text("lastsn");
        };
        EXPECT_EQ(lastsn(), c.listenerLedger ? "1" : "3");
        if (c.writer == FLUSH) {
            CmRecord rec(pub);
            _zinqcm_FlushPeriodic(rec.get());
        } else if (c.writer == REVIEW) {
            ASSERT_EQ(CmRecord(pub).stored("A.B"), 3u);
            clock.move(ZINQCM_REVIEW_INTERVAL + 1);
            _zinqEvm_KickTimerThread();
            EXPECT_TRUE(waitFor([&] { return lastsn() == "3"; })) << lastsn();
        }
        EXPECT_EQ(lastsn(), "3");
        zinqcmEvent_DestroyEx(listener, ZINQ_TRUE, nullptr);
        close(lsn);
        close(pub);
    }
}

// The review: statuses, a wildcard over two subjects, a non-NULL return that stops, a subject
// without listeners, destruction from inside the callback; all without a ledger as well.
TEST_F(CmLedger, TheReviewSummarizesEachMatchingSubject)
{
    zinqcmTransport cm = make("PUB");
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "L1", "R.A"), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "L2", "R.A"), ZINQ_OK);
    send(cm, "R.A");
    send(cm, "R.B");
    auto ignore = [](zinqcmTransport, const char *, zinqMsg, void *) -> void * { return nullptr; };
    struct Case {
        zinqcmTransport cm;
        zinqcmReviewCallback cb;
        const char *subject;
        zinq_status status;
    };
    const Case kCases[] = {
        {cm, ignore, nullptr, ZINQ_INVALID_ARG},
        {cm, nullptr, "R.A", ZINQ_INVALID_ARG},
        {cm + 1000, ignore, "R.A", ZINQ_INVALID_TRANSPORT},
        {cm, ignore, "R..A", ZINQ_INVALID_SUBJECT},
        {cm, ignore, "NONE", ZINQ_OK},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(zinqcmTransport_ReviewLedger(c.cm, c.cb, c.subject, nullptr), c.status)
            << (c.subject ? c.subject : "<NULL>");
    auto lines = review(cm, "R.>");
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 6), "R.A 1 ");
    EXPECT_NE(lines[0].find(" 1 L1=0 L2=0"), std::string::npos) << lines[0];
    // Nobody waits for R.B: released at once, nothing stored, no listener.
    EXPECT_EQ(lines[1], "R.B 0 0 1");
    int calls = 0;
    auto stop = [](zinqcmTransport, const char *, zinqMsg, void *c) -> void * {
        ++*static_cast<int *>(c);
        return c;
    };
    EXPECT_EQ(zinqcmTransport_ReviewLedger(cm, stop, "R.>", &calls), ZINQ_OK);
    EXPECT_EQ(calls, 1);
    auto destroy = [](zinqcmTransport t, const char *, zinqMsg, void *) -> void * {
        zinqcmTransport_Destroy(t);
        return nullptr;
    };
    EXPECT_EQ(zinqcmTransport_ReviewLedger(cm, destroy, "R.>", nullptr), ZINQ_INVALID_TRANSPORT);
    made_.clear();
}

// Upkeep: released messages that a start finds again (lazy deletes) are deleted for good; the
// truncation timer (300 to 399 s) fires and re-arms itself; the sync call's statuses. The clock
// stands still but for the test's moves, so that 299 s are 299 s after the timer was set.
TEST_F(CmLedger, CreationCompactsAndTheTruncationTimerRuns)
{
    zinqtest::FrozenClock clock;
    zinqcmTransport cm = open("PUB", path_);
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.B"), ZINQ_OK);
    for (int i = 0; i < 300; ++i) send(cm, "A.B");
    ASSERT_EQ(zinqcmTransport_ExpireMessages(cm, "A.B", 300), ZINQ_OK);
    close(cm);
    // Released lazily, the records come back when the file is read again; the start deletes
    // them for good, without a second advisory.
    EXPECT_EQ(ofType(readLedger(path_), 5).size(), 300u);
    settle();
    const size_t failed = named("DELIVERY.FAILED").size();
    cm = open("PUB", path_);
    EXPECT_EQ(CmRecord(cm).stored("A.B"), 0u);
    close(cm);
    EXPECT_TRUE(ofType(readLedger(path_), 5).empty());
    settle();
    EXPECT_EQ(named("DELIVERY.FAILED").size(), failed);
    cm = open("PUB", path_);
    zinqEvent timer = CmRecord(cm)->truncId;
    ASSERT_NE(timer, 0u);
    for (int round = 0; round < 2; ++round) {
        clock.move(299);
        _zinqEvm_KickTimerThread();
        EXPECT_FALSE(waitFor([&] { return CmRecord(cm)->truncId != timer; }, 1))
            << round << ": ran before 300 s";
        clock.move(101);
        _zinqEvm_KickTimerThread();
        ASSERT_TRUE(waitFor([&] { return CmRecord(cm)->truncId != timer; })) << round;
        timer = CmRecord(cm)->truncId;
        ASSERT_NE(timer, 0u);
    }

    zinqcmTransport plain = make("PLAIN");
    EXPECT_EQ(zinqcmTransport_SyncLedger(plain), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqcmTransport_SyncLedger(plain + 1000), ZINQ_INVALID_TRANSPORT);
    const char *name = nullptr;
    EXPECT_EQ(zinqcmTransport_GetLedgerName(plain, &name), ZINQ_ARG_CONFLICT);
}

// The ledger's upkeep gives back the space of released messages, at the next start and by the
// periodic upkeep: a ledger through which many messages went ends near the size of one through
// which a single message went.
TEST_F(CmLedger, UpkeepShrinksTheLedgerToWhatItHolds)
{
    zinqtest::MovedClock clock;
    enum How { CONFIRMED, EXPIRED };
    enum When { AT_START, PERIODIC };
    struct Case {
        const char *what;
        How how;
        When when;
    };
    const Case cases[] = {
        {"confirmed, then restarted", CONFIRMED, AT_START},
        {"confirmed, then the periodic upkeep", CONFIRMED, PERIODIC},
        {"released lazily by expiry, then restarted", EXPIRED, AT_START},
    };
    auto size = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1L;
    };
    std::atomic<int> got{0};
    auto onMsg = [](zinqcmEvent, zinqMsg, void *c) { ++*static_cast<std::atomic<int> *>(c); };
    int ledgers = 0;
    // The ledger's size after `n` messages went through it and the upkeep ran; its largest
    // size before in *grown.
    auto run = [&](const Case &c, int n, long *grown) -> long {
        // A publisher of its own for each ledger: the listener takes each for a new one.
        const std::string name = "PUB" + std::to_string(++ledgers);
        const std::string path = dir_.file(name);
        zinqcmTransport pub = open(name.c_str(), path);
        if (pub == 0) return -1;
        // A listener of its own for each ledger, made after the clock last moved.
        zinqcmTransport lsn = make(("LSN" + std::to_string(ledgers)).c_str());
        zinqcmEvent listener = 0;
        EXPECT_EQ(zinqcmEvent_CreateListener(&listener, queue_, onMsg, lsn, "A.B", &got),
                  ZINQ_OK);
        struct Done {
            zinqcmEvent listener;
            ~Done() { zinqcmEvent_DestroyEx(listener, ZINQ_TRUE, nullptr); }
        } done{listener};
        if (c.how == EXPIRED) {
            // Registered, but nobody listens: the messages wait until they expire.
            EXPECT_EQ(zinqcmTransport_AddListener(pub, "NOBODY", "E.F"), ZINQ_OK);
            for (int i = 0; i < n; ++i) send(pub, "E.F");
            EXPECT_EQ(zinqcmTransport_ExpireMessages(pub, "E.F", static_cast<zinq_u64>(n)),
                      ZINQ_OK);
            EXPECT_EQ(CmRecord(pub).stored("E.F"), 0u);
        } else {
            // The listener hears of the publisher with its first message and registers.
            got = 0;
            send(pub, "A.B");
            EXPECT_TRUE(waitFor([&] {
                CmRecord rec(pub);
                _zinqcmSendSubject ss = rec.sendSubject("A.B");
                return ss != nullptr && ss->registeredSet->nU == 1;
            }));
            for (int i = 1; i < n; ++i) send(pub, "A.B");
            EXPECT_TRUE(waitFor([&] { return CmRecord(pub).stored("A.B") == 0; }, 60))
                << CmRecord(pub).stored("A.B") << " of " << n << " unconfirmed";
            EXPECT_TRUE(waitFor([&] { return got.load() == n; }, 60));
        }
        *grown = size(path);
        if (c.when == AT_START) {
            close(pub);
            pub = open(name.c_str(), path);
            if (pub == 0) return -1;
            const long after = size(path);
            close(pub);
            return after;
        }
        // The periodic upkeep comes 300 to 399 seconds after the start.
        const zinqEvent timer = CmRecord(pub)->truncId;
        clock.move(400);
        _zinqEvm_KickTimerThread();
        EXPECT_TRUE(waitFor([&] { return CmRecord(pub)->truncId != timer; }));
        // The upkeep replaces the timer and gives the space back inside one hold of the
        // transport's lock, which the wait takes to read the timer: it is done by now.
        const long after = size(path);
        close(pub);
        return after;
    };
    constexpr int kMany = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long grownOne = 0, grownMany = 0;
        const long one = run(c, 1, &grownOne);
        const long many = run(c, kMany, &grownMany);
        ASSERT_GT(one, 0);
        // Without giving the space back the file stays near its largest size.
        EXPECT_GT(grownMany, 20 * one) << "the messages never took much room";
        EXPECT_LE(many, one + 1024) << "grown to " << grownMany;
    }
}

// A process killed at any change of the ledger during the start's restore and compaction leaves
// a ledger that the next start restores with every stored message.
TEST_F(CmLedger, AKillDuringTheCompactionLeavesALedgerThatRestores)
{
    const std::string pristine = dir_.file("pristine");
    std::vector<std::string> expected;
    {
        zinqcmTransport pub = open("PUB", pristine);
        ASSERT_EQ(zinqcmTransport_AddListener(pub, "LSN", "A.B"), ZINQ_OK);
        for (int i = 0; i < 60; ++i) send(pub, "A.B");
        // Confirmed and released ones leave room for the compaction to take back.
        ASSERT_EQ(zinqcmTransport_ExpireMessages(pub, "A.B", 20), ZINQ_OK);
        expected = review(pub, "A.B");
        ASSERT_EQ(expected.size(), 1u);
        close(pub);
    }
    const std::string bytes = zinqtest::readFile(pristine);
    ASSERT_FALSE(bytes.empty());
    const zinq_u32 pristineIncarnation = [&] {
        for (const LedgerRecord &r : ofType(readLedger(pristine), 1))
            return static_cast<zinq_u32>(std::stoul(r.text("incar")));
        return 0u;
    }();
    bool survived = false;
    int kills = 0;
    // Every other change, to keep the test quick (each kill costs the start of a child process);
    // the record file's own test kills a compaction at every change.
    for (int killAt = 1; !survived; killAt += 2) {
        ASSERT_LT(killAt, 200) << "the start never completed";
        {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        const std::string at = std::to_string(killAt);
        zinqtest::TempDir childDir;
        const zinqtest::ChildResult child =
            zinqtest::runChildTest("CmLedger.ChildStartsAndIsKilledAtAChangeOfTheLedger",
                                   childDir, {{"ZINQ_TEST_LEDGER", path_.c_str()},
                                              {"ZINQ_TEST_KILL_AT", at.c_str()}});
        survived = child.exitCode == 0;
        if (!survived) {
            ASSERT_EQ(child.exitCode, -1) << child.out << child.err;
            ++kills;
        }
        SCOPED_TRACE("killed at change " + at);
        zinq_status s = ZINQ_OK;
        zinqcmTransport pub = open("PUB", path_, &s);
        ASSERT_EQ(s, ZINQ_OK);
        EXPECT_EQ(review(pub, "A.B"), expected);
        EXPECT_GE(incarnation(pub), pristineIncarnation + 1);
        close(pub);
        EXPECT_NE(access((path_ + ".compact").c_str(), F_OK), 0) << "left behind";
    }
    EXPECT_GT(kills, 5) << "the kills landed inside the start";
}

// The child of the test above: installs an observer of file changes that kills the process at
// the chosen one, and starts a transport with the ledger.
std::atomic<int> gChangesLeft{0};

TEST_F(CmLedger, ChildStartsAndIsKilledAtAChangeOfTheLedger)
{
    ZINQ_CHILD_ONLY();
    const char *path = getenv("ZINQ_TEST_LEDGER");
    const char *at = getenv("ZINQ_TEST_KILL_AT");
    ASSERT_NE(path, nullptr);
    ASSERT_NE(at, nullptr);
    gChangesLeft = atoi(at);
    _zinqFile_SetObserver([](_zinqFileHandle, int, zinq_u64, const void *, size_t) {
        if (gChangesLeft.fetch_sub(1) == 1) raise(SIGKILL);
    });
    zinqcmTransport pub = open("PUB", path);
    _zinqFile_SetObserver(nullptr);
    ASSERT_NE(pub, 0u);
}

// A ledger write that fails (the file system is full) fails the send with its status, raises
// nothing, and the next message gets the same number.
TEST_F(CmLedger, AFailedLedgerWriteFailsTheSendAndTheNumberIsGivenAgain)
{
    const std::string small = dir_.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k"), 0) << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    zinqcmTransport cm = open("PUB", small + "/ledger");
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.B"), ZINQ_OK);
    // Whatever space is left goes to a filler file.
    const std::string filler = small + "/filler";
    {
        FILE *f = fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'f');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
        }
        fclose(f);
    }
    const std::string payload(16384, 'p');
    auto sendBig = [&](zinq_u64 *seq) {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_SetSendSubject(m, "A.B");
        zinqMsg_AddStringEx(m, "x", payload.c_str(), 0);
        const zinq_status s = zinqcmTransport_Send(cm, m);
        *seq = 0;
        zinqMsg_GetCMSequence(m, seq);
        zinqMsg_Destroy(m);
        return s;
    };
    zinq_u64 seq = 0, lastOk = 0;
    zinq_status s = ZINQ_OK;
    for (int i = 0; i < 64 && (s = sendBig(&seq)) == ZINQ_OK; ++i) lastOk = seq;
    ASSERT_NE(s, ZINQ_OK);
    EXPECT_NE(s, ZINQ_NO_MEMORY);
    EXPECT_EQ(CmRecord(cm).stored("A.B"), lastOk);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_EQ(sendBig(&seq), ZINQ_OK);
    EXPECT_EQ(seq, lastOk + 1);
    settle();
    EXPECT_TRUE(named("DELIVERY").empty());
    close(cm);
}

// With a ledger the stored copies are not held in memory: the heap in use grows by far less
// than the messages' bytes over many unconfirmed messages. (The heap's live bytes rather than
// the resident size, which a sanitizer's quarantine of freed blocks inflates.)
TEST_F(CmLedger, StoredCopiesStayInTheFileNotInMemory)
{
    auto resident = [] { return static_cast<long>(liveHeapBytes()); };
    constexpr size_t kPayload = 1024;
    zinqcmTransport cm = open("PUB", path_);
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.B"), ZINQ_OK);
    const std::string payload(kPayload, 'p');
    auto burst = [&](int n) {
        for (int i = 0; i < n; ++i) {
            zinqMsg m = nullptr;
            zinqMsg_Create(&m);
            zinqMsg_SetSendSubject(m, "A.B");
            zinqMsg_AddStringEx(m, "x", payload.c_str(), 0);
            ASSERT_EQ(zinqcmTransport_Send(cm, m), ZINQ_OK);
            zinqMsg_Destroy(m);
        }
    };
    // A long stream of unconfirmed messages: slow for a unit test (10-50 s under the
    // sanitizers on a loaded machine, nearly all of it the ledger's own writes), but memory
    // that grows per message shows only over many of them.
    constexpr int kWarm = 2000, kMore = 100000;
    burst(kWarm);
    const long before = resident();
    burst(kMore);
    const long grown = resident() - before;
    EXPECT_EQ(CmRecord(cm).stored("A.B"), static_cast<zinq_u32>(kWarm + kMore));
    // Copies in memory would take kMore * 1 KiB; what each stored message keeps in memory (its
    // number, record id, size and expiry in the sender's list) is under a quarter of that.
    EXPECT_LT(grown, static_cast<long>(kMore * kPayload) / 4) << grown;
}

// A damaged file: cut short at every length, or with a byte of one stored message changed. The
// restore never crashes; it refuses the file or restores every record that was whole.
TEST_F(CmLedger, ADamagedFileIsRefusedOrRestoredWithoutLosingWhatWasWhole)
{
    {
        zinqcmTransport cm = open("PUB", path_);
        ASSERT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.B"), ZINQ_OK);
        for (int i = 1; i <= 6; ++i) {
            zinqMsg m = nullptr;
            zinqMsg_Create(&m);
            zinqMsg_SetSendSubject(m, "A.B");
            zinqMsg_AddStringEx(m, "x", ("payload-" + std::to_string(i)).c_str(), 0);
            ASSERT_EQ(zinqcmTransport_Send(cm, m), ZINQ_OK);
            zinqMsg_Destroy(m);
        }
        close(cm);
    }
    std::string image;
    {
        std::ifstream in(path_, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto stored = [&](const std::string &path, zinq_status *s) {
        std::vector<zinq_u64> seqs;
        zinqcmTransport cm = open("PUB", path, s);
        if (cm == 0) return seqs;
        CmRecord rec(cm);
        if (_zinqcmSendSubject ss = rec.sendSubject("A.B"); ss != nullptr)
            for (zinq_u64 n = 1; n <= 6; ++n)
                if (msgList_Get(ss, n) != nullptr) seqs.push_back(n);
        return seqs;
    };
    const std::string copy = dir_.file("copy");
    auto write = [&](const std::string &bytes) {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    // Every cut: refused, or a prefix of the messages (none beyond the cut).
    for (size_t cut = 0; cut < image.size(); cut += 127) {
        write(image.substr(0, cut));
        zinq_status s = ZINQ_OK;
        const auto seqs = stored(copy, &s);
        for (zinqcmTransport cm : made_) zinqcmTransport_Destroy(cm);
        made_.clear();
        for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1) << "cut " << cut;
    }
    // One message's bytes changed: that one is lost, all others are there.
    for (int victim = 1; victim <= 6; ++victim) {
        std::string bytes = image;
        const size_t at = bytes.find("payload-" + std::to_string(victim));
        ASSERT_NE(at, std::string::npos);
        bytes[at] = 'Q';
        write(bytes);
        zinq_status s = ZINQ_OK;
        const auto seqs = stored(copy, &s);
        EXPECT_EQ(s, ZINQ_OK) << victim;
        std::vector<zinq_u64> expect;
        for (zinq_u64 n = 1; n <= 6; ++n)
            if (n != static_cast<zinq_u64>(victim)) expect.push_back(n);
        EXPECT_EQ(seqs, expect) << victim;
        for (zinqcmTransport cm : made_) zinqcmTransport_Destroy(cm);
        made_.clear();
    }
}

// The fuzz target's seeds: the records of a ledger our code wrote (every type), each as
// type, size and bytes.
TEST_F(CmLedger, FuzzSeedsAreLedgersThisLibraryWrites)
{
    zinqcmTransport pub = open("PUB", path_, nullptr, true);
    ASSERT_EQ(zinqcmTransport_AddListener(pub, "LSN", "A.B"), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_DisallowListener(pub, "BAD"), ZINQ_OK);
    send(pub, "A.B", 30);
    send(pub, "A.B");
    zinqcmTransport lsn = make("LSN");
    zinqcmEvent listener = 0;
    auto onMsg = [](zinqcmEvent, zinqMsg, void *) {};
    ASSERT_EQ(zinqcmEvent_CreateListener(&listener, queue_, onMsg, pub, "A.>", nullptr), ZINQ_OK);
    send(lsn, "A.X");
    ASSERT_TRUE(waitFor([&] {
        CmRecord rec(pub);
        _zinqcmSub sub = listenerRecord(rec, "A.X");
        return sub != nullptr && _zinqcmSub_FindPublisher(sub, "LSN") != nullptr;
    }));
    zinqcmEvent_DestroyEx(listener, ZINQ_FALSE, nullptr);
    close(pub);
    std::vector<unsigned char> seed;
    std::set<zinq_u32> types;
    {
        const auto records = readLedger(path_);
        _zinqDr dr = nullptr;
        ASSERT_EQ(_zinqDr_Open(&dr, path_.c_str(), 0), ZINQ_OK);
        for (const auto &r : records) {
            zinq_u32 size = 0;
            ASSERT_EQ(_zinqDr_DescribeId(dr, r.id, &size, nullptr), ZINQ_OK);
            std::vector<unsigned char> data(size);
            ASSERT_EQ(_zinqDr_Get(dr, r.id, data.data(), size), ZINQ_OK);
            for (zinq_u32 word : {r.type, size})
                for (int shift = 24; shift >= 0; shift -= 8)
                    seed.push_back(static_cast<unsigned char>(word >> shift));
            seed.insert(seed.end(), data.begin(), data.end());
            types.insert(r.type);
        }
        _zinqDr_Close(dr);
    }
    EXPECT_EQ(types, (std::set<zinq_u32>{1, 2, 3, 5, 6, 9}));
    const std::string path = zinqtest::seedPath("cm_ledger", "sender-and-listener");
    if (zinqtest::writingCorpus()) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(seed.data(), 1, seed.size(), f);
        fclose(f);
    }
    // Times and inboxes differ from run to run: the committed seed must hold the same types.
    const std::string have = zinqtest::readFile(path);
    ASSERT_FALSE(have.empty()) << path;
    std::set<zinq_u32> seen;
    for (size_t at = 0; at + 8 <= have.size();) {
        auto word = [&](size_t o) {
            return (zinq_u32{static_cast<unsigned char>(have[o])} << 24) |
                   (zinq_u32{static_cast<unsigned char>(have[o + 1])} << 16) |
                   (zinq_u32{static_cast<unsigned char>(have[o + 2])} << 8) |
                   static_cast<unsigned char>(have[o + 3]);
        };
        seen.insert(word(at));
        at += 8 + word(at + 4);
    }
    EXPECT_EQ(seen, types);
}

} // namespace

namespace {

// The descriptor through which the process holds a file open, or -1.
int descriptorOf(const std::string &path)
{
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (path == target) return fd;
    }
    return -1;
}

// What `write` returns while the file at `path` (held open by this process) is on a device
// with no room: its descriptor then leads to /dev/full, and back to the file afterwards.
template <typename Write>
zinq_status onAFullDevice(const std::string &path, Write write)
{
    const int fd = descriptorOf(path);
    EXPECT_GE(fd, 0);
    const int saved = dup(fd);
    const int full = ::open("/dev/full", O_WRONLY);
    EXPECT_GE(full, 0);
    EXPECT_EQ(dup2(full, fd), fd);
    const zinq_status s = write();
    EXPECT_EQ(dup2(saved, fd), fd);
    ::close(saved);
    ::close(full);
    return s;
}

// The open flags of the process's descriptor `fd` (the "flags:" line of its fdinfo), or -1.
long openFlagsOf(int fd)
{
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (in >> key)
        if (key == "flags:") {
            std::string octal;
            in >> octal;
            return std::stol(octal, nullptr, 8);
        }
    return -1;
}

// A ledger created with syncLedger is written through to the device: its file is open with
// O_DSYNC, also after the compaction of every start has put a new file in its place, and over
// a restart; without syncLedger it is not.
TEST_F(CmLedger, ASyncedLedgerIsOpenForWritesThatReachTheDevice)
{
    for (zinq_bool sync : {ZINQ_FALSE, ZINQ_TRUE}) {
        SCOPED_TRACE(sync ? "synced" : "not synced");
        const std::string path = dir_.file(sync ? "synced" : "plain");
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            zinqcmTransport cm = 0;
            ASSERT_EQ(zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, "PUB", ZINQ_FALSE,
                                             path.c_str(), sync, nullptr),
                      ZINQ_OK);
            made_.push_back(cm);
            zinq_bool got = !sync;
            EXPECT_EQ(zinqcmTransport_GetSyncLedger(cm, &got), ZINQ_OK);
            EXPECT_EQ(got, sync);
            const int fd = descriptorOf(path);
            ASSERT_GE(fd, 0);
            const long flags = openFlagsOf(fd);
            ASSERT_GE(flags, 0);
            EXPECT_EQ((flags & O_DSYNC) != 0, sync != ZINQ_FALSE) << std::oct << flags;
            close(cm);
        }
    }
}

// Expiring by hand writes the subject's record before the last stored message goes: when the
// device refuses that write, the call says so, the message stays, and a later call releases it.
TEST_F(CmLedger, ExpiringByHandSaysWhenTheLedgerCouldNotBeWritten)
{
    zinqcmTransport cm = open("PUB", path_);
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "LSN", "A.B"), ZINQ_OK);
    for (int i = 0; i < 3; ++i) send(cm, "A.B");
    EXPECT_EQ(onAFullDevice(path_, [cm] { return zinqcmTransport_ExpireMessages(cm, "A.B", 3); }),
              ZINQ_IO_FAILED);
    EXPECT_EQ(CmRecord(cm).stored("A.B"), 1u);
    EXPECT_EQ(zinqcmTransport_ExpireMessages(cm, "A.B", 3), ZINQ_OK);
    EXPECT_EQ(CmRecord(cm).stored("A.B"), 0u);
    settle();
    EXPECT_EQ(named("DELIVERY.FAILED.A.B").size(), 3u);
    close(cm);
}

// With a relay agent each connection is a new incarnation written to the ledger's header
// first: when that write fails, Connect says so and the incarnation stays. An invitation made
// while the agent is away is kept in the peer's record ("pinvite") for the agent's return.
TEST_F(CmLedger, ConnectionsToTheRelayAgentAreIncarnationsOfTheLedger)
{
    zinqcmTransport cm = 0;
    ASSERT_EQ(zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, "PUB", ZINQ_FALSE,
                                     path_.c_str(), ZINQ_FALSE, "AGENT"),
              ZINQ_OK);
    made_.push_back(cm);
    const zinq_u32 created = incarnation(cm);
    EXPECT_EQ(created, 2u) << "the first run, connected once";

    EXPECT_EQ(onAFullDevice(path_, [cm] { return zinqcmTransport_ConnectToRelayAgent(cm); }),
              ZINQ_IO_FAILED);
    EXPECT_EQ(incarnation(cm), created);
    EXPECT_EQ(zinqcmTransport_ConnectToRelayAgent(cm), ZINQ_OK);
    EXPECT_EQ(incarnation(cm), created + 1);

    ASSERT_EQ(zinqcmTransport_DisallowListener(cm, "LSN"), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_AllowListener(cm, "LSN"), ZINQ_OK);
    close(cm);
    const auto all = readLedger(path_);
    const auto headers = ofType(all, 1);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].text("incar"), std::to_string(created + 1));
    const auto peers = ofType(all, 2);
    bool invited = false;
    for (const auto &p : peers)
        if (p.text("psname") == "LSN") invited = p.text("pinvite") == "1";
    EXPECT_TRUE(invited);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
