// The relay agent client inside one process: the announcements that carry "ranam" read with
// their types checked, and the relay fuzz target's seeds, which are what the library and an
// agent write.
#include <string>
#include <utility>
#include <vector>

#include "libqz/msg/envelope.h"
#include "libqzcm/cm_support.h"
#include "libqzcm/cmproto.h"
#include "libqzcm/cmrelay.h"
#include "support/corpus.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::CmWorld;

class CmRelayClient : public CmWorld {
protected:
    zinqcmTransport relayed(const char *name)
    {
        zinqcmTransport cm = 0;
        EXPECT_EQ(zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, name, ZINQ_FALSE, nullptr,
                                         ZINQ_FALSE, "SEED.RA"),
                  ZINQ_OK);
        made_.push_back(cm);
        return cm;
    }
};

// An announcement on the transport's own name by its agent ("ranam"): ignored with the
// transport's identity, a collision with another; a "ranam" of another type spoils the whole
// announcement (no collision either), as does a creation of another type.
TEST_F(CmRelayClient, AnnouncementsForTheTransportAreReadWithTheirTypes)
{
    zinqcmTransport cm = relayed("SEED.SELF");
    zinq_u32 crt = 0, inc = 0;
    {
        CmRecord rec(cm);
        crt = rec->creation;
        inc = rec->incarnation;
    }
    struct Case {
        const char *what;
        std::function<void(zinqMsg)> fields;
        bool collision;
    };
    const Case kCases[] = {
        {"its agent, its identity",
         [&](zinqMsg m) {
             zinqMsg_AddStringEx(m, "ranam", "SEED.RA", 0);
             zinqMsg_AddU32Ex(m, "crt", crt, 0);
             zinqMsg_AddU32Ex(m, "inc", inc, 0);
         },
         false},
        {"ranam as a number",
         [&](zinqMsg m) {
             zinqMsg_AddU32Ex(m, "ranam", 7, 0);
             zinqMsg_AddU32Ex(m, "crt", crt, 0);
         },
         false},
        {"creation as text",
         [&](zinqMsg m) {
             zinqMsg_AddStringEx(m, "ranam", "SEED.RA", 0);
             zinqMsg_AddStringEx(m, "crt", "x", 0);
         },
         false},
        {"its agent, another incarnation",
         [&](zinqMsg m) {
             zinqMsg_AddStringEx(m, "ranam", "SEED.RA", 0);
             zinqMsg_AddU32Ex(m, "crt", crt, 0);
             zinqMsg_AddU32Ex(m, "inc", inc + 1, 0);
         },
         true},
        {"another agent",
         [&](zinqMsg m) {
             zinqMsg_AddStringEx(m, "ranam", "OTHER.RA", 0);
             zinqMsg_AddU32Ex(m, "crt", crt, 0);
             zinqMsg_AddU32Ex(m, "inc", inc, 0);
         },
         true},
    };
    for (const auto &c : kCases) {
        const size_t before = named("REGISTRATION.COLLISION").size();
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "_QZCM.ACTIVE.SEED.SELF"), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(m, "_INBOX.7F000001.AGENT.1"), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "cmtyp", "ANN", 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "cmnam", "SEED.SELF", 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU32Ex(m, "cmflg", 0, 0), ZINQ_OK);
        c.fields(m);
        _zinqcm_HandleAnnounce(CmRecord(cm).get(), m);
        zinqMsg_Destroy(m);
        settle();
        EXPECT_EQ(named("REGISTRATION.COLLISION").size(), before + (c.collision ? 1 : 0)) << c.what;
    }
}

// A flood of announcements: the agent's own from ever new addresses (broadcast), and others
// for ever new names "by" the agent. The transport keeps one address of its agent (the last),
// makes no peers, and answers each new address with one search; then it still sends.
TEST_F(CmRelayClient, AFloodOfAnnouncementsKeepsOneAddressAndMakesNoPeers)
{
    zinqcmTransport cm = relayed("FLOOD.SELF");
    const zinq_u32 peersBefore = CmRecord(cm)->peers->nU;
    for (int i = 0; i < 2000; ++i) {
        const std::string reply = "_INBOX.7F000001.AGENT." + std::to_string(i);
        const std::string name = i % 2 == 0 ? "SEED.RA" : "STRANGER." + std::to_string(i);
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, ("_QZCM.ACTIVE." + name).c_str()), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(m, reply.c_str()), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "cmtyp", "ANN", 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "cmnam", name.c_str(), 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU32Ex(m, "cmflg", 0, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "ranam", "SEED.RA", 0), ZINQ_OK);
        _zinqcm_HandleAnnounce(CmRecord(cm).get(), m);
        zinqMsg_Destroy(m);
    }
    {
        CmRecord rec(cm);
        EXPECT_EQ(rec->peers->nU, peersBefore);
        ASSERT_NE(rec->raAddress, nullptr);
        EXPECT_STREQ(rec->raAddress, "_INBOX.7F000001.AGENT.1998");
    }
    EXPECT_EQ(send(cm, "AFTER.FLOOD"), 1u);
}

// The relay fuzz target's seeds: the agent's announcements (broadcast, direct, and for the
// transport with "ranam"), its goodbye, its confirmation of the CON, and what it forwards
// (certified data with "cmssub", a message without certification). The stamps differ from run
// to run (creation, inboxes), so only the seeds' presence is checked.
TEST_F(CmRelayClient, TheRelayFuzzSeedsAreWhatTheTransportAndItsAgentWrite)
{
    zinqcmTransport cm = relayed("FUZZ.SELF");
    std::vector<std::pair<std::string, zinqMsg>> seeds;
    auto announce = [&](const char *name, const char *subject, const char *as, const char *ranam) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(m, "_INBOX.7F000001.AGENT.1"), ZINQ_OK);
        {
            CmRecord rec(cm);
            ASSERT_EQ(_zinqcm_BuildAnnounce(rec.get(), pmtAnnounce, nullptr, m), ZINQ_OK);
        }
        ASSERT_EQ(zinqMsg_UpdateStringEx(m, "cmnam", as, 0), ZINQ_OK);
        if (ranam != nullptr) {
            ASSERT_EQ(zinqMsg_AddStringEx(m, "ranam", ranam, 0), ZINQ_OK);
        }
        seeds.emplace_back(name, m);
    };
    announce("announce-broadcast", "_QZCM.ACTIVE.FUZZ.RA", "FUZZ.RA", nullptr);
    announce("announce-direct", "_INBOX.7F000001.SELF.1", "FUZZ.RA", nullptr);
    announce("announce-ranam", "_QZCM.ACTIVE.FUZZ.SELF", "FUZZ.SELF", "FUZZ.RA");
    zinqMsg bye = nullptr;
    ASSERT_EQ(zinqMsg_Create(&bye), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(bye, "_QZCM.NOT_ACTIVE.FUZZ.RA"), ZINQ_OK);
    seeds.emplace_back("goodbye", bye);
    {
        CmRecord rec(cm);
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        ASSERT_GE(_zinqSubject_InitFromString(wire, sizeof wire, ZINQCM_RA_STATE_SUBJECT), 0);
        zinqMsg ack = nullptr;
        ASSERT_EQ(_zinqcm_BuildControlMessage(rec.get(), pmtACK, "FUZZ.RA", rec->inbox, wire,
                                              "_INBOX.7F000001.AGENT.1", ZINQ_FALSE, &ack),
                  ZINQ_OK);
        ASSERT_EQ(_zinqcm_AddSeqno(ack, "seql", 1), ZINQ_OK);
        seeds.emplace_back("control-ACK-CON", ack);
    }
    // Forwarded data: a certified message as the transport stamps it, readdressed with the
    // subject it was published on in "cmssub"; and the same without its certified fields.
    for (bool certified : {true, false}) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "FUZZ.S"), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "x", "v", 0), ZINQ_OK);
        if (certified) {
            ASSERT_EQ(zinqcmTransport_Send(cm, m), ZINQ_OK);
        }
        ASSERT_EQ(_zinqMsg_PrepareEnvelope(m), ZINQ_OK);
        ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        ASSERT_GE(_zinqSubject_InitFromString(wire, sizeof wire, "FUZZ.S"), 0);
        ASSERT_EQ(zinqMsg_AddSubjectEx(m, "cmssub", wire, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_UpdateStringAsSubjectEx(m, "sub", "_INBOX.7F000001.SELF.1", 0), ZINQ_OK);
        ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
        seeds.emplace_back(certified ? "forward-DAT" : "forward-reliable", m);
    }
    for (auto &[name, m] : seeds) {
        zinqMsg envelope = nullptr;
        ASSERT_EQ(zinqMsg_GetEnvelope(m, &envelope), ZINQ_OK) << name;
        const void *bytes = nullptr;
        zinq_u32 size = 0;
        ASSERT_EQ(zinqMsg_GetAsBytes(envelope, &bytes), ZINQ_OK) << name;
        ASSERT_EQ(zinqMsg_GetByteSize(envelope, &size), ZINQ_OK) << name;
        const auto *p = static_cast<const unsigned char *>(bytes);
        EXPECT_FALSE(zinqtest::seed("cm_relay", name, std::vector<unsigned char>(p, p + size))
                         .empty())
            << name;
        zinqMsg_Destroy(envelope);
        zinqMsg_Destroy(m);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
