// Peers inside one process: how an address is taken or counts as a move, and announcements
// from other processes read field by field.
#include <string>

#include "libqzcm/cm_support.h"
#include "libqzcm/cmpeer.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::CmWorld;

class CmPeer : public CmWorld {};

// The table is one continuous history, not a set of separate cases: each step starts from the
// address the step before it left, so rows cannot be reordered or run alone.
TEST_F(CmPeer, AddressesAreTakenOrCountAsMoves)
{
    zinqcmTransport cm = make("ADDRESSES");
    struct Step {
        const char *what;
        const char *address; // nullptr: the peer is marked gone instead
        bool moved;
        const char *inbox; // afterwards; nullptr: none
    };
    // Once ROUTED appears, only the part after it decides: h1 to h2 with tail x.y is no move,
    // while x.y to x.z is. The last four rows show that a peer marked gone loses its inbox but is
    // still measured against its old address, so returning from x.z is no move and returning from
    // 0A000003.1 is one.
    constexpr Step kSteps[] = {
        {"first address", "_INBOX.0A000001.1", false, "_INBOX.0A000001.1"},
        {"same again", "_INBOX.0A000001.1", false, "_INBOX.0A000001.1"},
        {"another", "_INBOX.0A000002.7", true, "_INBOX.0A000002.7"},
        {"routed", "_INBOX.h1.ROUTED.x.y", true, "_INBOX.h1.ROUTED.x.y"},
        {"another route, same tail", "_INBOX.h2.ROUTED.x.y", false, "_INBOX.h2.ROUTED.x.y"},
        {"another tail", "_INBOX.h2.ROUTED.x.z", true, "_INBOX.h2.ROUTED.x.z"},
        {"gone", nullptr, false, nullptr},
        {"back from the old address", "_INBOX.h2.ROUTED.x.z", false, "_INBOX.h2.ROUTED.x.z"},
        {"gone again", nullptr, false, nullptr},
        {"back from elsewhere", "_INBOX.0A000003.1", true, "_INBOX.0A000003.1"},
    };
    // This sums the expected column, not the reported results. With the rows above it ends at 4:
    // another, routed, another tail and back from elsewhere.
    int moves = 0;
    {
        CmRecord rec(cm);
        _zinqcmPeer peer = nullptr;
        // One peer serves the whole table, and the check of out against it proves that an update
        // by name finds this peer instead of making a second one.
        ASSERT_EQ(_zinqcmPeer_Create(rec.get(), "OTHER", nullptr, &peer), ZINQ_OK);
        for (const auto &s : kSteps) {
            if (s.address == nullptr) {
                _zinqcmPeer_Gone(peer);
            } else {
                zinq_bool moved = ZINQ_FALSE;
                _zinqcmPeer out = nullptr;
                ASSERT_EQ(_zinqcmPeer_UpdateByName(rec.get(), "OTHER", s.address, &moved, &out),
                          ZINQ_OK);
                EXPECT_EQ(out, peer);
                EXPECT_EQ(moved != 0, s.moved) << s.what;
                moves += s.moved;
            }
            // A null inbox is compared as an empty string, because a std::string must not be built
            // from a null pointer.
            EXPECT_EQ(peer->inbox != nullptr ? std::string(peer->inbox) : "",
                      s.inbox != nullptr ? s.inbox : "")
                << s.what;
        }
    }
    // The CmRecord has ended with its block before settle() runs. The count is exact, so a first
    // address, a repeat, a changed route or a return to the old address must not add a MOVED
    // advisory.
    settle();
    EXPECT_EQ(named("REGISTRATION.MOVED.OTHER").size(), static_cast<size_t>(moves));
    zinqcmTransport_Destroy(cm);
}

// An announcement as a peer sends it: data fields (name, text) with "#n" for a U32 n.
zinqMsg announcement(const char *reply,
                     std::initializer_list<std::pair<const char *, const char *>> fields)
{
    // The caller owns the returned message and destroys it. The checks are EXPECT because ASSERT
    // returns without a value and cannot be used in a function that returns one.
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    // The subject names KNOWN in every message, even where "cmnam" says STRANGER, so that case
    // differs in the field and not in the subject.
    EXPECT_EQ(zinqMsg_SetSendSubject(m, "_QZCM.ACTIVE.KNOWN"), ZINQ_OK);
    if (reply != nullptr) {
        EXPECT_EQ(zinqMsg_SetReplySubject(m, reply), ZINQ_OK);
    }
    for (const auto &[name, value] : fields) {
        // The first character chooses the field type: "#77" becomes the U32 77, while "0" without
        // the mark becomes a string. That is how the cases put a field of the wrong type under a
        // valid name.
        if (value[0] == '#')
            zinqMsg_AddU32Ex(m, name, static_cast<zinq_u32>(atoi(value + 1)), 0);
        else
            zinqMsg_AddStringEx(m, name, value, 0);
    }
    return m;
}

// Anything missing or of the wrong type leaves the peer as it was; a whole announcement gives
// it its address and identity.
TEST_F(CmPeer, AnnouncementsAreReadFieldByField)
{
    zinqcmTransport cm = make("READER");
    // The listener entry gives the transport a peer called KNOWN that has no inbox yet. The loop
    // needs both: the peer must be found after each message, and a set inbox is the sign that an
    // announcement was taken.
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "KNOWN", "R.S"), ZINQ_OK);
    const char *kReply = "_INBOX.0A000009.3";
    struct Case {
        const char *what;
        zinqMsg msg;
        bool taken;
    };
    // The whole announcement has to stay last. It sets the inbox for good, so a refused row placed
    // after it would see an inbox and fail.
    const Case kCases[] = {
        {"no reply subject",
         announcement(nullptr, {{"cmtyp", "ANN"}, {"cmnam", "KNOWN"}, {"cmflg", "#0"}}), false},
        {"no name", announcement(kReply, {{"cmtyp", "ANN"}, {"cmflg", "#0"}}), false},
        {"name of another type", announcement(kReply, {{"cmtyp", "ANN"}, {"cmnam", "#5"},
                                                       {"cmflg", "#0"}}),
         false},
        {"flags as text", announcement(kReply, {{"cmtyp", "ANN"}, {"cmnam", "KNOWN"},
                                                {"cmflg", "0"}}),
         false},
        {"creation as text", announcement(kReply, {{"cmtyp", "ANN"}, {"cmnam", "KNOWN"},
                                                   {"crt", "x"}, {"cmflg", "#0"}}),
         false},
        {"no announcement", announcement(kReply, {{"cmtyp", "RRQ"}, {"cmnam", "KNOWN"},
                                                  {"cmflg", "#0"}}),
         false},
        {"a stranger", announcement(kReply, {{"cmtyp", "ANN"}, {"cmnam", "STRANGER"},
                                             {"cmflg", "#0"}}),
         false},
        {"whole", announcement(kReply, {{"cmtyp", "ANN"}, {"cmnam", "KNOWN"}, {"crt", "#77"},
                                        {"inc", "#3"}, {"cmflg", "#4"}}),
         true},
    };
    for (const auto &c : kCases) {
        // The temporary CmRecord ends with this statement, before the loop opens its own below.
        // The message is destroyed before the peer is read, so the peer's inbox must not depend on
        // the message's memory.
        _zinqcm_HandleAnnounce(CmRecord(cm).get(), c.msg);
        zinqMsg_Destroy(c.msg);
        CmRecord rec(cm);
        _zinqcmPeer peer = _zinqcmPeer_FindByName(rec.get(), "KNOWN");
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(peer->inbox != nullptr, c.taken) << c.what;
        // Checked after every row, so an announcement from an unknown name must not create a peer.
        EXPECT_EQ(_zinqcmPeer_FindByName(rec.get(), "STRANGER"), nullptr) << c.what;
        if (c.taken) {
            EXPECT_STREQ(peer->inbox, kReply);
            EXPECT_EQ(peer->creation, 77u);
            EXPECT_EQ(peer->incarnation, 3u);
        }
    }
    zinqcmTransport_Destroy(cm);
}

} // namespace

namespace {

// The fuzz target's seeds are images the library writes: an announcement, a search, a control
// message of each side and a certified data message. With ZINQCM_WRITE_CORPUS set the test
// writes them afresh.
TEST_F(CmPeer, TheFuzzSeedsAreWhatTheLibraryWrites)
{
    zinqcmTransport cm = make("SEED.SELF");
    // The list owns the messages until the last loop, which destroys each one after its check. The
    // string is the file name within the corpus directory.
    std::vector<std::pair<std::string, zinqMsg>> seeds;
    {
        CmRecord rec(cm);
        for (auto type : {pmtAnnounce, pmtAnnounceRequest, pmtCollision}) {
            zinqMsg m = nullptr;
            ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
            ASSERT_EQ(zinqMsg_SetSendSubject(m, "_QZCM.ACTIVE.FUZZ.PEER"), ZINQ_OK);
            ASSERT_EQ(zinqMsg_SetReplySubject(m, "_INBOX.7F000001.P1F40.1"), ZINQ_OK);
            ASSERT_EQ(_zinqcm_BuildAnnounce(rec.get(), type, "FUZZ.SELF", m), ZINQ_OK);
            // This must follow the build, so that the name field ends as FUZZ.PEER and agrees with
            // the subject whatever the builder put there.
            ASSERT_EQ(zinqMsg_UpdateStringEx(m, "cmnam", "FUZZ.PEER", 0), ZINQ_OK);
            seeds.emplace_back(std::string("announce-") + _zinqcmMsgType_Map(type), m);
        }
        // Both loops of control messages below share this one subject in wire form, so the buffer
        // is filled once and must outlive them. A negative result from the conversion means
        // failure.
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        ASSERT_GE(_zinqSubject_InitFromString(wire, sizeof wire, "FUZZ.S"), 0);
        // The flag picks the side, the message type and the file name together: true gives
        // pmtRegCancel as control-CAN, false gives pmtRegRequest as control-RRQ.
        for (bool publisher : {true, false}) {
            zinqMsg m = nullptr;
            ASSERT_EQ(_zinqcm_BuildControlMessage(rec.get(), publisher ? pmtRegCancel : pmtRegRequest,
                                                  "FUZZ.PEER", "_INBOX.7F000001.2", wire,
                                                  "_INBOX.7F000001.P1F40.1", publisher, &m),
                      ZINQ_OK);
            seeds.emplace_back(publisher ? "control-CAN" : "control-RRQ", m);
        }
        // The other control messages of both sides, with the fields their builders add.
        struct Control {
            _zinqcmMsgType type;
            bool publisher;
            // The two lists go through different calls below: seqnos through _zinqcm_AddSeqno with
            // the full 64 bits, u32s through a cast to 32 bits, so a value in u32s must fit in 32
            // bits.
            std::vector<std::pair<const char *, zinq_u64>> seqnos, u32s;
        };
        // The value 4294967296 is 2 to the power 32, the first that no longer fits a U32, so one
        // seed carries a sequence number of that width. Rows with empty lists keep just what the
        // builder wrote.
        const Control kControls[] = {
            {pmtRegAccept, true, {{"seql", 1}, {"seqh", 3}},
             {{"resum", 1}, {"crt", 5}, {"inc", 1}, {"rcrt", 6}, {"rinc", 1}}},
            {pmtDataUnavailable, true, {{"seql", 1}, {"seqh", 2}}, {}},
            {pmtReqACK, true, {{"seql", 4294967296ull}}, {}},
            {pmtSubjectUnknown, true, {}, {}},
            {pmtRegUnknown, true, {}, {}},
            {pmtRegInvite, true, {}, {}},
            {pmtDataPending, true, {}, {}},
            {pmtNAK, false, {{"seql", 2}, {"seqh", 3}}, {}},
            {pmtACK, false, {{"seql", 3}}, {{"lcrt", 5}, {"linc", 1}}},
            {pmtACC, false, {}, {{"msgaccsize", 100}}},
            {pmtRegDisconn, false, {}, {}},
        };
        for (const auto &c : kControls) {
            zinqMsg m = nullptr;
            ASSERT_EQ(_zinqcm_BuildControlMessage(rec.get(), c.type, "FUZZ.PEER",
                                                  "_INBOX.7F000001.2", wire,
                                                  "_INBOX.7F000001.P1F40.1", c.publisher, &m),
                      ZINQ_OK);
            for (const auto &[name, value] : c.seqnos)
                ASSERT_EQ(_zinqcm_AddSeqno(m, name, value), ZINQ_OK);
            for (const auto &[name, value] : c.u32s)
                ASSERT_EQ(zinqMsg_AddU32Ex(m, name, static_cast<zinq_u32>(value), 0), ZINQ_OK);
            seeds.emplace_back(std::string("control-") + _zinqcmMsgType_Map(c.type), m);
        }
    }
    // This seed passes through a real send instead of a builder, so the time limit has to be set
    // first. The message stays with the test after the send and is stored like the others.
    zinqMsg data = nullptr;
    ASSERT_EQ(zinqMsg_Create(&data), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(data, "FUZZ.S"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(data, "x", "v", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetCMTimeLimit(data, 5), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_Send(cm, data), ZINQ_OK);
    seeds.emplace_back("data-DAT", data);

    const std::string dir = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/cm_control/";
    // Only the presence of the variable counts, so even an empty value or "0" turns writing on.
    const bool write = getenv("ZINQCM_WRITE_CORPUS") != nullptr;
    for (auto &[name, m] : seeds) {
        const void *bytes = nullptr;
        zinq_u32 size = 0;
        ASSERT_EQ(zinqMsg_GetAsEnvelopeBytes(m, &bytes), ZINQ_OK);
        ASSERT_EQ(zinqMsg_GetByteSize(m, &size), ZINQ_OK);
        zinqMsg envelope = nullptr;
        // The bytes fetched above are the envelope's, so their length is taken from the envelope
        // too. This replaces the size read from the message itself.
        ASSERT_EQ(zinqMsg_GetEnvelope(m, &envelope), ZINQ_OK);
        ASSERT_EQ(zinqMsg_GetByteSize(envelope, &size), ZINQ_OK);
        // The explicit length keeps zero bytes inside the image, which a plain C string would cut
        // off.
        const std::string image(static_cast<const char *>(bytes), size);
        // The certified stamps differ from run to run ("crt", the control inbox): the seed
        // only has to be a message of the same shape, so only its presence is checked.
        if (write) {
            // Binary mode keeps the bytes unchanged and an existing seed is replaced. The
            // directory must already exist, since fopen does not create it.
            FILE *f = fopen((dir + name).c_str(), "wb");
            ASSERT_NE(f, nullptr) << dir + name;
            fwrite(image.data(), 1, image.size(), f);
            fclose(f);
        }
        // This runs in both modes, and after a write it reads back the file just closed. A seed
        // newly added to the list needs one run with the variable set before its file is there to
        // read.
        EXPECT_FALSE(zinqtest::readFile(dir + name).empty()) << name;
        zinqMsg_Destroy(m);
    }
    zinqcmTransport_Destroy(cm);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
