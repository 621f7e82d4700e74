// Control messages with a field missing or of the wrong type, one spoilt field per case, sent
// by a scripted peer to both sides of a certified transport: the spoilt message changes nothing
// and is not answered, and the same message with its field intact then takes effect.
#include <cstring>
#include <tuple>

#include "libqzcm/cm_script.h"
#include "libqzcm/cmlsndeliver.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::Receiver;
using zinqtest::Script;

// The one creation number the scripted peer uses throughout: in its data messages, in the "crt" of
// both RAC and RRQ, and in the publisher record that the listener test sets up by hand.
constexpr zinq_u32 kCreation = 777;

// Chooses the function that adds the field. Seqno goes through the library's own _zinqcm_AddSeqno,
// so sequence numbers get the type the library itself gives them.
enum class Kind { U32, Seqno, U64 };
struct Field {
    const char *name;
    Kind kind;
    // Cast down to 32 bits for Kind::U32, so a value given with that kind has to fit there.
    zinq_u64 value;
};
// How the one field is spoilt: left out, or present with another type (a text, or a number
// where a text belongs).
enum class Spoil { Missing, Text, Number };

// One spoilt message. The spoilt field need not be listed in the case's fields: "cmnam", the
// "regid" of a RAC and the "cmret" of a DAT come from the script's own message builders. It must
// be in the finished message, though, because spoil() asserts that it can be removed.
struct FieldCase {
    const char *what;
    const char *code;
    std::vector<Field> fields; // the honest message's fields
    const char *spoilt;        // the field spoilt ("cmnam" included)
    Spoil how;
};

// Uses EXPECT, so one failed addition is reported and the remaining fields are still added.
void addFields(zinqMsg m, const std::vector<Field> &fields)
{
    for (const Field &f : fields) {
        if (f.kind == Kind::Seqno)
            EXPECT_EQ(_zinqcm_AddSeqno(m, f.name, f.value), ZINQ_OK);
        else if (f.kind == Kind::U64)
            EXPECT_EQ(zinqMsg_AddU64Ex(m, f.name, f.value, 0), ZINQ_OK);
        else
            EXPECT_EQ(zinqMsg_AddU32Ex(m, f.name, static_cast<zinq_u32>(f.value), 0), ZINQ_OK);
    }
}

// Spoils the field where it is, in the data or in the envelope.
void spoil(zinqMsg m, const char *name, Spoil how)
{
    zinqMsgField f;
    // Only the status matters here: a field not found in the data is taken to be in the envelope.
    const bool inData = zinqMsg_GetFieldEx(m, name, &f, 0) == ZINQ_OK;
    if (!inData) {
        // The field functions work on the data, so the envelope is turned into data for the change
        // and turned back at the end.
        ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
    }
    // Removal comes first for all three ways of spoiling. A message can hold several fields of one
    // name, so merely adding the wrong type could leave the honest field beside it. For
    // Spoil::Missing this is the whole change.
    ASSERT_EQ(zinqMsg_RemoveFieldEx(m, name, 0), ZINQ_OK) << name;
    if (how == Spoil::Text) {
        // The text still reads as a number, so what is wrong with a numeric field is its type and
        // not an absurd value.
        EXPECT_EQ(zinqMsg_AddStringEx(m, name, "1", 0), ZINQ_OK);
    } else if (how == Spoil::Number) {
        // Serves "cmnam", where a text belongs, and the "regid" of a RAC, where a U32 is the wrong
        // kind of number.
        EXPECT_EQ(zinqMsg_AddU32Ex(m, name, 1, 0), ZINQ_OK);
    }
    if (!inData) {
        ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
    }
}

class CmControlFields : public zinqtest::CmWorld {
protected:
    // What the handlers answered and raised since the last call, and what was delivered.
    struct Effects {
        std::vector<std::string> answers, advisories;
        size_t delivered = 0;
        bool none() const { return answers.empty() && advisories.empty() && delivered == 0; }
    };
    // Reports and resets in one step: it waits for things to settle, copies what was seen, then
    // empties the sources. Each result therefore covers only the time since the previous call, and
    // a call whose result is discarded serves to drain the traffic of the setup. Without a
    // receiver, as on the sender side, delivered is 0.
    Effects effects(Script &script, Receiver *r = nullptr)
    {
        settle();
        Effects e;
        // An ANN is not counted as an answer, so one that happens to arrive cannot make a spoilt
        // message look answered.
        for (const auto &s : script.seen)
            if (s.code != "ANN") e.answers.push_back(s.code);
        for (const auto &a : advisories_) e.advisories.push_back(a.subject);
        e.delivered = r != nullptr ? r->got.size() : 0;
        script.seen.clear();
        advisories_.clear();
        if (r != nullptr) r->got.clear();
        return e;
    }
};

// ---- the listener side: what a publisher sends -----------------------------------------------

// The publisher record and its peer as they stand.
using PubState = std::tuple<bool, int, zinq_u64, zinq_u64, zinq_u64, zinq_u64, zinq_u32, zinq_u32,
                            bool, zinq_u32, zinq_u32, bool>;

// Takes a snapshot that can be compared with ==. If the publisher record is gone the numbers are
// zero, but the peer's presence is still reported, so a record or a peer appearing or vanishing
// counts as a change too.
PubState pubState(zinqcmTransport cm)
{
    CmRecord rec(cm);
    _zinqcmPub pub = zinqtest::publisherOf(rec.get(), "A.B", "SCRIPT");
    _zinqcmPeer peer = _zinqcmPeer_FindByName(rec.get(), "SCRIPT");
    if (pub == nullptr) return {false, 0, 0, 0, 0, 0, 0, 0, peer != nullptr, 0, 0, false};
    return {true,
            pub->state,
            pub->seqno,
            pub->ackSeqno,
            pub->nakSeqno,
            pub->lastAvailableSeqno,
            pub->creation,
            pub->incarnation,
            peer != nullptr,
            peer != nullptr ? peer->creation : 0,
            peer != nullptr ? peer->incarnation : 0,
            peer != nullptr && peer->willAllowRegistration};
}

// Adds the starting state to a case. In the table the inner braces fill the FieldCase base and the
// value after them is the state.
struct ListenerSideCase : FieldCase {
    _zinqcmPubState state; // the publisher record's state, at position 10 (0 while registering)
};

// "cmnam" and "regid" are not listed because script.control() supplies them.
const std::vector<Field> kAccept = {{"seql", Kind::Seqno, 1},   {"seqh", Kind::Seqno, 3},
                                    {"crt", Kind::U32, kCreation}, {"inc", Kind::U32, 2},
                                    {"resum", Kind::U32, 0}};

// Each state is one in which the intact message has something to do. A RAC needs a record still
// registering. The DUN range 11 to 20 fits a record standing at position 10 with nakSeqno 20,
// which is what the test sets up for cpsNAKPending.
const ListenerSideCase kListenerSideCases[] = {
    {{"RAC without seql", "RAC", kAccept, "seql", Spoil::Missing}, cpsRegistering},
    {{"RAC with seql as text", "RAC", kAccept, "seql", Spoil::Text}, cpsRegistering},
    {{"RAC with seqh as text", "RAC", kAccept, "seqh", Spoil::Text}, cpsRegistering},
    {{"RAC with crt as text", "RAC", kAccept, "crt", Spoil::Text}, cpsRegistering},
    {{"RAC with inc as text", "RAC", kAccept, "inc", Spoil::Text}, cpsRegistering},
    {{"RAC with resum as text", "RAC", kAccept, "resum", Spoil::Text}, cpsRegistering},
    {{"RAC without cmnam", "RAC", kAccept, "cmnam", Spoil::Missing}, cpsRegistering},
    // Only an answer that echoes the request's number is one.
    {{"RAC without regid", "RAC", kAccept, "regid", Spoil::Missing}, cpsRegistering},
    {{"RAC with regid as a U32", "RAC", kAccept, "regid", Spoil::Number}, cpsRegistering},
    {{"CAN with cmalwd as text", "CAN", {{"cmalwd", Kind::U32, 1}}, "cmalwd", Spoil::Text},
     cpsInSync},
    {{"CAN with cmnam as a number", "CAN", {{"cmalwd", Kind::U32, 1}}, "cmnam", Spoil::Number},
     cpsInSync},
    {{"RAK without seql", "RAK", {{"seql", Kind::Seqno, 10}}, "seql", Spoil::Missing},
     cpsInSync},
    {{"RAK with seql as text", "RAK", {{"seql", Kind::Seqno, 10}}, "seql", Spoil::Text},
     cpsInSync},
    {{"DUN without seql", "DUN", {{"seql", Kind::Seqno, 11}, {"seqh", Kind::Seqno, 20}}, "seql",
      Spoil::Missing},
     cpsNAKPending},
    {{"DUN with seqh as text", "DUN", {{"seql", Kind::Seqno, 11}, {"seqh", Kind::Seqno, 20}},
      "seqh", Spoil::Text},
     cpsNAKPending},
    {{"RUN with cmnam as a number", "RUN", {}, "cmnam", Spoil::Number}, cpsInSync},
    {{"SUN without cmnam", "SUN", {}, "cmnam", Spoil::Missing}, cpsInSync},
    {{"INV with cmnam as a number", "INV", {}, "cmnam", Spoil::Number}, cpsInSync},
    {{"DAT point to point with cmret as text", "DAT", {}, "cmret", Spoil::Text}, cpsInSync},
    {{"DAT point to point without cmnam", "DAT", {}, "cmnam", Spoil::Missing}, cpsInSync},
};

// Every case gets its own transport and runs in two halves from the same record: the spoilt
// message must leave no trace, then the intact one must leave some. The second half shows that the
// first was not passed merely because the message would have been ignored anyway.
TEST_F(CmControlFields, AtTheListenerASpoiltFieldChangesNothing)
{
    int n = 0;
    for (const auto &c : kListenerSideCases) {
        SCOPED_TRACE(c.what);
        zinqcmTransport lsn = make(("LSN." + std::to_string(++n)).c_str());
        std::string inbox;
        {
            CmRecord rec(lsn);
            inbox = rec->inbox;
        }
        Script script(queue_, "SCRIPT");
        Receiver r;
        zinqcmEvent ev = 0;
        ASSERT_EQ(zinqcmEvent_CreateListener(&ev, queue_, Receiver::onMessage, lsn, "A.B", &r),
                  ZINQ_OK);
        // Data from a publisher not yet known makes the listener ask for registration. Once the
        // RRQ is seen, the publisher record and its peer exist and can be edited below.
        Script::post(script.data("A.B", 1, kCreation));
        ASSERT_TRUE(script.waitFor("RRQ"));
        {
            CmRecord rec(lsn);
            _zinqcmPub pub = zinqtest::publisherOf(rec.get(), "A.B", "SCRIPT");
            ASSERT_NE(pub, nullptr);
            // Whatever is still held from message 1 is dropped and its dispatch stopped, so that
            // it cannot be delivered later and be counted as an effect of the tested message.
            _zinqcmGreenRoom_Clear(pub);
            stopGreenRoomDispatch(pub);
            pub->state = c.state;
            // A registering record starts at position 0 with creation 0. The others stand at 10
            // with the script's creation, so that, for instance, the DAT case's message 11 is the
            // next in order.
            const zinq_u64 at = c.state == cpsRegistering ? 0 : 10;
            pub->seqno = pub->ackSeqno = at;
            pub->nakSeqno = c.state == cpsNAKPending ? 20 : 0;
            pub->creation = c.state == cpsRegistering ? 0 : kCreation;
            // Past registration the timer has no business here: if it fired, a repeated RRQ would
            // show up among the answers.
            if (c.state != cpsRegistering) _zinqcmPubEvent_Destroy(pub, &pub->registrationTimer);
            // An invitation has something to change.
            pub->peer->willAllowRegistration = strcmp(c.code, "INV") != 0;
        }
        // Builds the honest message afresh on each call, so the spoilt message and the intact one
        // differ only in the spoilt field.
        auto build = [&] {
            if (strcmp(c.code, "DAT") != 0) {
                zinqMsg m = script.control(c.code, "A.B", true, inbox);
                addFields(m, c.fields);
                return m;
            }
            // Data resent point to point: readdressed to the control inbox, the subject it was
            // published on in "cmssub".
            zinqMsg m = script.data("A.B", 11, kCreation);
            EXPECT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
            EXPECT_EQ(zinqMsg_AddStringAsSubjectEx(m, "cmssub", "A.B", 0), ZINQ_OK);
            EXPECT_EQ(zinqMsg_AddStringAsSubjectEx(m, "cmsub", "A.B", 0), ZINQ_OK);
            // Updated rather than added, since the message already has its "sub" from
            // script.data().
            EXPECT_EQ(zinqMsg_UpdateStringAsSubjectEx(m, "sub", inbox.c_str(), 0), ZINQ_OK);
            EXPECT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
            return m;
        };
        (void)effects(script, &r);
        // Taken after the effects() call above has let the setup settle, so late changes from the
        // setup are not blamed on the spoilt message.
        const PubState before = pubState(lsn);

        zinqMsg bad = build();
        spoil(bad, c.spoilt, c.how);
        Script::post(bad);
        // Seeing no effect proves something only once the transport has got as far as the message,
        // hence the barrier before looking.
        script.barrier(("LSN." + std::to_string(n)).c_str());
        const Effects spoilt = effects(script, &r);
        EXPECT_TRUE(spoilt.none()) << ::testing::PrintToString(spoilt.answers)
                                   << ::testing::PrintToString(spoilt.advisories);
        EXPECT_EQ(pubState(lsn), before);

        // The same message intact is acted upon.
        Script::post(build());
        script.barrier(("LSN." + std::to_string(n)).c_str());
        const Effects honest = effects(script, &r);
        // Either sign is enough, because some messages are answered or deliver something while
        // others only change the record.
        EXPECT_TRUE(!honest.none() || pubState(lsn) != before);

        EXPECT_EQ(zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr), ZINQ_OK);
        EXPECT_EQ(zinqcmTransport_Destroy(lsn), ZINQ_OK);
        // The transport has just been destroyed, so it must also leave the fixture's list, where
        // it is the last one made.
        made_.pop_back();
        settle();
        advisories_.clear();
    }
}

// ---- the sender side: what a listener sends --------------------------------------------------

// The send listener and its peer as they stand, with what is stored.
using ListenerState = std::tuple<bool, zinq_u64, zinq_u64, zinq_u64, bool, zinq_u32, zinq_u32,
                                 zinq_u32, zinq_u32>;

// The stored count and the number of peers are read first and returned even when there is no send
// listener, so a message that drops the listener or adds a peer is noticed as well.
ListenerState listenerState(zinqcmTransport cm)
{
    CmRecord rec(cm);
    const zinq_u32 stored = rec.stored("S.T"), peers = rec->peers->nU;
    _zinqcmSendSubject ss = rec.sendSubject("S.T");
    _zinqcmSendListener sl =
        ss != nullptr ? _zinqcmSendSubject_FindSendListener(ss, "SCRIPT") : nullptr;
    if (sl == nullptr) return {false, 0, 0, 0, false, 0, 0, stored, peers};
    return {true,
            sl->seqno,
            sl->nakSeqno,
            sl->hiNakSeqno,
            sl->removed,
            sl->peer != nullptr ? sl->peer->creation : 0,
            sl->peer != nullptr ? sl->peer->incarnation : 0,
            stored,
            peers};
}

const std::vector<Field> kRequest = {{"cmflg", Kind::U32, 4},
                                     {"lcrt", Kind::U32, 9},
                                     {"linc", Kind::U32, 3},
                                     {"crt", Kind::U32, kCreation},
                                     {"inc", Kind::U32, 2},
                                     {"regid", Kind::U64, 77}};
// "lcrt" and "linc" repeat the values of kRequest, with which the script registers before every
// case. Position 2 confirms two of the five messages sent.
const std::vector<Field> kAck = {
    {"seql", Kind::Seqno, 2}, {"lcrt", Kind::U32, 9}, {"linc", Kind::U32, 3}};
// Asks for message 3 alone, which is among the five sent.
const std::vector<Field> kNak = {{"seql", Kind::Seqno, 3}, {"seqh", Kind::Seqno, 3}};

// The RRQ cases send a second request, after the one that registered the script, so the intact one
// has to show its effect on a listener already known.
const FieldCase kSenderSideCases[] = {
    {"RRQ without cmflg", "RRQ", kRequest, "cmflg", Spoil::Missing},
    {"RRQ with cmflg as text", "RRQ", kRequest, "cmflg", Spoil::Text},
    {"RRQ with lcrt as text", "RRQ", kRequest, "lcrt", Spoil::Text},
    {"RRQ with linc as text", "RRQ", kRequest, "linc", Spoil::Text},
    {"RRQ with crt as text", "RRQ", kRequest, "crt", Spoil::Text},
    {"RRQ with inc as text", "RRQ", kRequest, "inc", Spoil::Text},
    {"RRQ with cmnam as a number", "RRQ", kRequest, "cmnam", Spoil::Number},
    {"RRQ with regid as text", "RRQ", kRequest, "regid", Spoil::Text},
    {"ACK without seql", "ACK", kAck, "seql", Spoil::Missing},
    {"ACK with seql as text", "ACK", kAck, "seql", Spoil::Text},
    {"ACK with lcrt as text", "ACK", kAck, "lcrt", Spoil::Text},
    {"ACK with linc as text", "ACK", kAck, "linc", Spoil::Text},
    {"NAK without seqh", "NAK", kNak, "seqh", Spoil::Missing},
    {"NAK with seql as text", "NAK", kNak, "seql", Spoil::Text},
    {"ACC with msgaccsize as text", "ACC", {{"msgaccsize", Kind::U32, 100000}}, "msgaccsize",
     Spoil::Text},
    {"RDS without cmnam", "RDS", {}, "cmnam", Spoil::Missing},
    {"RDS with cmnam as a number", "RDS", {}, "cmnam", Spoil::Number},
};

TEST_F(CmControlFields, AtTheSenderASpoiltFieldChangesNothing)
{
    int n = 0;
    for (const auto &c : kSenderSideCases) {
        SCOPED_TRACE(c.what);
        const std::string name = "SND." + std::to_string(++n);
        zinqcmTransport snd = make(name.c_str());
        std::string inbox;
        {
            CmRecord rec(snd);
            inbox = rec->inbox;
        }
        // Naming SCRIPT in advance makes the transport keep the five messages for it before it has
        // registered, which gives the ACK and NAK cases something to act on.
        ASSERT_EQ(zinqcmTransport_AddListener(snd, "SCRIPT", "S.T"), ZINQ_OK);
        for (int i = 0; i < 5; ++i) send(snd, "S.T");
        // The listener registers first, asking for what it missed.
        Script script(queue_, "SCRIPT");
        zinqMsg request = script.control("RRQ", "S.T", false, inbox);
        addFields(request, kRequest);
        Script::post(request);
        // Waiting for the RAC makes sure the registration has been handled before the baseline is
        // taken.
        ASSERT_TRUE(script.waitFor("RAC"));
        if (strcmp(c.code, "ACC") == 0) {
            // Resends 3 and 4 are asked for, the first of them sent.
            CmRecord rec(snd);
            _zinqcmSendListener sl =
                _zinqcmSendSubject_FindSendListener(rec.sendSubject("S.T"), "SCRIPT");
            ASSERT_NE(sl, nullptr);
            // Set by hand because no NAK goes before the ACC in this case, and an acceptance needs
            // resends under way to have an effect.
            sl->nakSeqno = 3;
            sl->hiNakSeqno = 5;
        }
        (void)effects(script);
        const ListenerState before = listenerState(snd);

        zinqMsg bad = script.control(c.code, "S.T", false, inbox);
        addFields(bad, c.fields);
        spoil(bad, c.spoilt, c.how);
        Script::post(bad);
        script.barrier(name);
        const Effects spoilt = effects(script);
        EXPECT_TRUE(spoilt.none()) << ::testing::PrintToString(spoilt.answers)
                                   << ::testing::PrintToString(spoilt.advisories);
        EXPECT_EQ(listenerState(snd), before);

        // Built from scratch like the spoilt one, with the same code and fields but without the
        // call to spoil().
        zinqMsg good = script.control(c.code, "S.T", false, inbox);
        addFields(good, c.fields);
        Script::post(good);
        script.barrier(name);
        const Effects honest = effects(script);
        EXPECT_TRUE(!honest.none() || listenerState(snd) != before);

        EXPECT_EQ(zinqcmTransport_Destroy(snd), ZINQ_OK);
        made_.pop_back();
        // Lets the advisories raised by the destruction arrive before they are cleared, so none is
        // carried into the next case.
        settle();
        advisories_.clear();
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
