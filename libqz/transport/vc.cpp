// Virtual circuits: creation of both sides, the handshake, numbered data, heartbeats and bye,
// the monitor and the end. See libqz/transport/vc.h.
#include "libqz/transport/vc.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "libqz/base/byteorder.h"
#include "libqz/base/clock.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/subject/subject.h"
#include "libqz/transport/inbox.h"
#include "zinq/events.h"

namespace {

using TransportRef = zinq::ObjectRef<__zinqTransport>;

// Inboxes of a circuit are formatted into this many bytes.
constexpr zinq_u32 kInboxSize = 256;
// The circuit's own inbox prefix: its data inbox and ".V".
constexpr size_t kPrefixLimit = 64;
// The version a circuit announces.
constexpr zinq_i32 kVersionMajor = 8;
constexpr zinq_i32 kVersionMinor = 4;

// A circuit message under construction: a plain message whose fields stand in envelope order
// ("sub" first, "data" last), sealed into an envelope that the send passes on whole.
class CircuitMsg {
public:
    CircuitMsg() noexcept { status_ = zinqMsg_Create(&msg_); }
    ~CircuitMsg()
    {
        if (msg_ != nullptr) zinqMsg_Destroy(msg_);
    }
    CircuitMsg(const CircuitMsg &) = delete;
    CircuitMsg &operator=(const CircuitMsg &) = delete;

    template <typename F>
    CircuitMsg &add(F op) noexcept
    {
        if (status_ == ZINQ_OK) status_ = op(msg_);
        return *this;
    }
    CircuitMsg &subject(const char *name, const char *text) noexcept
    {
        return add([&](zinqMsg m) { return zinqMsg_AddStringAsSubjectEx(m, name, text, 0); });
    }
    CircuitMsg &text(const char *name, const char *value) noexcept
    {
        return add([&](zinqMsg m) { return zinqMsg_AddStringEx(m, name, value, 0); });
    }
    CircuitMsg &kind(const char *vct) noexcept { return text("mtype", "D").text("vct", vct); }
    CircuitMsg &version() noexcept
    {
        return add([](zinqMsg m) { return zinqMsg_AddI32Ex(m, "vmaj", kVersionMajor, 0); })
            .add([](zinqMsg m) { return zinqMsg_AddI32Ex(m, "vmin", kVersionMinor, 0); });
    }
    CircuitMsg &sequence(zinq_u64 number) noexcept
    {
        return add([number](zinqMsg m) { return zinqMsg_AddU64Ex(m, "vcq", number, 0); });
    }
    // Seals the envelope and sends it on the parent.
    zinq_status send(zinqTransport parent) noexcept
    {
        add([](zinqMsg m) { return _zinqMsg_ConvertEnvelopeToData(m); });
        add([](zinqMsg m) { return _zinqMsg_PreserveEnvelopeOnSend(m); });
        add([parent](zinqMsg m) { return zinqTransport_Send(parent, m); });
        return status_;
    }

private:
    zinqMsg msg_ = nullptr;
    zinq_status status_ = ZINQ_OK;
};

// The whole envelope of a received message, viewed through a shell of its own.
class Received {
public:
    explicit Received(zinqMsg message) noexcept
    {
        if (_zinqMsg_CopyShell(&msg_, message) != ZINQ_OK) msg_ = nullptr;
        if (msg_ != nullptr && _zinqMsg_ConvertDataToEnvelope(msg_) != ZINQ_OK) {
            _zinqMsg_Release(msg_);
            msg_ = nullptr;
        }
    }
    ~Received()
    {
        if (msg_ != nullptr) _zinqMsg_Release(msg_);
    }
    Received(const Received &) = delete;
    Received &operator=(const Received &) = delete;

    zinqMsg get() const noexcept { return msg_; }
    const char *text(const char *name) const noexcept
    {
        const char *value = nullptr;
        if (msg_ == nullptr || zinqMsg_GetStringEx(msg_, name, &value, 0) != ZINQ_OK) return nullptr;
        return value;
    }
    bool has(const char *name) const noexcept
    {
        zinqMsgField field;
        return msg_ != nullptr && zinqMsg_GetFieldEx(msg_, name, &field, 0) == ZINQ_OK;
    }

private:
    zinqMsg msg_ = nullptr;
};

// A subject field that may be used as a destination: a valid subject of at most 255 bytes
// without wildcards, as text into `out`. A peer could otherwise aim the circuit's traffic at
// every inbox that matches a pattern.
bool destinationField(zinqMsg message, const char *name, char *out, size_t size)
{
    const zinq_u8 *wire = nullptr;
    if (zinqMsg_GetSubjectEx(message, name, &wire, 0) != ZINQ_OK || wire == nullptr) return false;
    if (!_zinqSubject_IsValidSubject(wire) || _zinq_get_u16(wire) > ZINQ_SUBJECT_MAX_TOTAL ||
        _zinqSubject_HasWildCards(wire))
        return false;
    return _zinqSubject_ToString(out, static_cast<int>(size), wire) != nullptr && out[0] != '\0';
}

// The same rule for a text that is to be used as a destination.
bool destinationText(const char *text)
{
    if (text == nullptr) return false;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    return _zinqSubject_InitFromString(wire, sizeof wire, text) > 3 &&
           !_zinqSubject_HasWildCards(wire);
}

void setState(_zinqTransport c, zinq_i32 state)
{
    c->vcState = state;
    _zinqCondition_Broadcast(&c->vcStateConditional);
}

void destroyEvent(zinqEvent &event)
{
    if (event != 0) zinqEvent_DestroyEx(event, nullptr);
    event = 0;
}

// A heartbeat or bye with the next number. Circuit locked.
zinq_status sendControl(_zinqTransport c, const char *vct)
{
    CircuitMsg m;
    return m.subject("sub", c->vcRemoteInbox).kind(vct).sequence(++c->vcSendSeq).send(c->vcParent);
}

// The circuit's data inbox: the subject of its data listener. Circuit locked.
const char *dataInbox(_zinqTransport c)
{
    const char *subject = nullptr;
    if (zinqEvent_GetListenerSubject(c->vcControlEvent, &subject) != ZINQ_OK) return nullptr;
    return subject;
}

void onData(zinqEvent, zinqMsg message, void *closure);
void onMonitor(zinqEvent, zinqMsg, void *closure);
void onUnreachable(zinqEvent, zinqMsg, void *closure);

// The monitor period, 10 s; tests of the silence and heartbeat times shorten it with a factor in
// ZINQ_TEST_VC_TIME_SCALE (0.001 to 1; anything else leaves the period as it is).
zinq_f64 monitorSeconds()
{
    const char *text = getenv("ZINQ_TEST_VC_TIME_SCALE");
    if (text == nullptr) return ZINQ_VC_MONITOR_SECONDS;
    char *end = nullptr;
    const double scale = strtod(text, &end);
    if (end == text || *end != '\0' || !(scale >= 0.001 && scale <= 1.0))
        return ZINQ_VC_MONITOR_SECONDS;
    return ZINQ_VC_MONITOR_SECONDS * scale;
}

// Becomes connected with the peer's data inbox. Circuit locked.
void becomeConnected(_zinqTransport c, const char *remote)
{
    char *copy = strdup(remote);
    if (copy == nullptr) return; // stays pending
    destroyEvent(c->vcCompleteEvent);
    free(c->vcRemoteInbox);
    c->vcRemoteInbox = copy;
    void *closure = zinq::idClosure(c->obj.id);
    if (zinqEvent_CreateTimer(&c->vcMonitorEvent, ZINQ_ID_EVM_TIMER_QUEUE, onMonitor,
                              monitorSeconds(), closure) != ZINQ_OK)
        c->vcMonitorEvent = 0;
    // The part of the peer's inbox that names its transport: its daemon reports that
    // transport unreachable when it goes.
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (_zinqSubject_InitFromString(wire, sizeof wire, remote) > 0 && wire[2] > 2) {
        const char *third = _zinqSubject_FindToken(wire, 3);
        if (third != nullptr && strcmp(third, "ROUTED") != 0) {
            std::string subject = "_QZ.INFO.SYSTEM.UNREACHABLE.TRANSPORT";
            for (int i = 2; i < wire[2]; ++i) subject.append(".").append(_zinqSubject_FindToken(wire, i));
            if (zinqEvent_CreateListener(&c->vcUnreachableEvent, ZINQ_ID_WORK_QUEUE,
                                         onUnreachable, c->vcParent, subject.c_str(),
                                         closure) != ZINQ_OK)
                c->vcUnreachableEvent = 0;
        }
    }
    setState(c, ZINQ_VCTRANSPORT_CONNECTED);
    zinqTransport_SendAdvisory(c->obj.id, "INFO", "SYSTEM", "VC.CONNECTED", nullptr);
}

// Looks the circuit of a callback up, locked; false when it is gone or being destroyed.
bool lookUp(TransportRef &c, void *closure)
{
    return c.get(zinq::closureId(closure), ZINQ_OBJTYPE_TRANSPORT, true) == ZINQ_OK &&
           c->type == ZINQ_TRANSPORT_VC && !c->destroyPending;
}

// The connect or accept message checked against what a side expects: the kind, "cmret" as
// a destination (and, for a connect, "return" too). Sets the peer's pre-8.2 mode.
bool handshakeFits(_zinqTransport c, const Received &r, const char *vct, char *cmret,
                   bool needReturn)
{
    const char *kind = r.text("vct");
    if (r.get() == nullptr || kind == nullptr || strcmp(kind, vct) != 0) return false;
    if (needReturn && !destinationText(r.text("return"))) return false;
    if (!destinationField(r.get(), "cmret", cmret, kInboxSize)) return false;
    c->vcPre82Mode = !r.has("vmaj") && !r.has("vmin");
    return true;
}

// The accepting side's handshake listener: a connect message.
void onConnectMessage(zinqEvent, zinqMsg message, void *closure)
{
    TransportRef c;
    if (!lookUp(c, closure) || c->vcState != ZINQ_VCTRANSPORT_PENDING) return;
    Received r(message);
    char cmret[kInboxSize];
    if (!handshakeFits(c.get(), r, "vctc", cmret, true)) return;
    // The accept goes to the connecting side's handshake inbox; a failed one leaves the
    // circuit pending for a later connect.
    const char *data = dataInbox(c.get());
    CircuitMsg accept;
    if (data != nullptr && accept.subject("sub", r.text("return"))
            .kind("vcta")
            .subject("cmret", data)
            .version()
            .send(c->vcParent) == ZINQ_OK)
        becomeConnected(c.get(), cmret);
}

// The connecting side's handshake listener: the accept message.
void onAcceptMessage(zinqEvent, zinqMsg message, void *closure)
{
    TransportRef c;
    if (!lookUp(c, closure) || c->vcState != ZINQ_VCTRANSPORT_PENDING) return;
    Received r(message);
    char cmret[kInboxSize];
    if (handshakeFits(c.get(), r, "vcta", cmret, false)) becomeConnected(c.get(), cmret);
}

// A user message carried in a data message, rebuilt for the circuit's own listeners; NULL
// when anything is missing or cannot be made.
zinqMsg unwrap(_zinqTransport c, const Received &r)
{
    char subject[kInboxSize];
    if (!destinationField(r.get(), "vcs", subject, sizeof subject)) return nullptr;
    const char *reply = r.text(c->vcPre82Mode ? "return" : "vcr");
    zinqMsg view = nullptr;
    if (_zinqMsg_CopyShell(&view, r.get()) != ZINQ_OK) return nullptr;
    zinqMsg user = nullptr;
    zinq_status s = _zinqMsg_ConvertEnvelopeToData(view);
    if (s == ZINQ_OK) s = zinqMsg_CreateCopy(view, &user);
    _zinqMsg_Release(view);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(user, subject);
    if (s == ZINQ_OK && reply != nullptr) s = zinqMsg_SetReplySubject(user, reply);
    if (s != ZINQ_OK) {
        if (user != nullptr) zinqMsg_Destroy(user);
        return nullptr;
    }
    return user;
}

// The data inbox's listener: every message of the peer, in the order sent.
void onData(zinqEvent, zinqMsg message, void *closure)
{
    TransportRef c;
    if (!lookUp(c, closure) || c->vcState != ZINQ_VCTRANSPORT_CONNECTED) return;
    Received r(message);
    const char *kind = r.text("vct");
    zinq_u64 number = 0;
    if (kind == nullptr || zinqMsg_GetU64Ex(r.get(), "vcq", &number, 0) != ZINQ_OK) {
        _zinqTransport_VcDisconnect(c.get(), "invalid message");
        return;
    }
    if (number != ++c->vcRecvSeq) {
        // The bye that follows skips a number, so the peer sees the gap too.
        ++c->vcSendSeq;
        _zinqTransport_VcDisconnect(c.get(), "data loss");
        return;
    }
    c->vcRecvAge = 0;
    if (strcmp(kind, "vctd") == 0) {
        zinqMsg user = unwrap(c.get(), r);
        if (user == nullptr) {
            _zinqTransport_VcDisconnect(c.get(), "invalid message");
            return;
        }
        zinqTransport_Distribute(c->obj.id, user);
    } else if (strcmp(kind, "vctb") == 0) {
        c->vcState = ZINQ_VCTRANSPORT_DISCONNECTED; // no bye back
        _zinqTransport_VcDisconnect(c.get(), nullptr);
    } else if (strcmp(kind, "vcth") != 0) {
        _zinqTransport_VcDisconnect(c.get(), "invalid message");
    }
}

void onMonitor(zinqEvent, zinqMsg, void *closure)
{
    TransportRef c;
    if (!lookUp(c, closure) || c->vcState != ZINQ_VCTRANSPORT_CONNECTED) return;
    if (++c->vcRecvAge > ZINQ_VC_TIMEOUT_TICKS) {
        _zinqTransport_VcDisconnect(c.get(), "remote timeout");
        return;
    }
    if (++c->vcSendAge > ZINQ_VC_HEARTBEAT_TICKS && sendControl(c.get(), "vcth") == ZINQ_OK)
        c->vcSendAge = 0;
}

void onUnreachable(zinqEvent, zinqMsg, void *closure)
{
    TransportRef c;
    if (!lookUp(c, closure)) return;
    c->vcState = ZINQ_VCTRANSPORT_DISCONNECTED;
    _zinqTransport_VcDisconnect(c.get(), nullptr);
}

// A circuit on the parent with its data and handshake inboxes and their listeners; returned
// locked with one reference of the caller's. A failure leaves nothing behind.
zinq_status createCommonVc(zinqTransport parent, zinqEventCallback handshake, TransportRef &out,
                           char *handshakeInbox)
{
    _zinqTransport made = nullptr;
    if (zinq_status s = _zinqTransport_MakeCircuit(parent, &made); s != ZINQ_OK) return s;
    _zinqObjectId_Retain(made);
    out.adopt(made, true);
    void *closure = zinq::idClosure(made->obj.id);
    char data[kInboxSize];
    zinq_status s = zinqTransport_CreateInbox(parent, data, sizeof data);
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&made->vcControlEvent, ZINQ_ID_WORK_QUEUE, onData, parent,
                                     data, closure);
    if (s == ZINQ_OK) {
        _zinq_snprintf(made->inboxPrefix, kPrefixLimit, "%s.V", data);
        made->inboxPrefixLen = static_cast<zinq_u32>(strlen(made->inboxPrefix));
        s = zinqTransport_CreateInbox(parent, handshakeInbox, kInboxSize);
    }
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&made->vcCompleteEvent, ZINQ_ID_WORK_QUEUE, handshake,
                                     parent, handshakeInbox, closure);
    if (s != ZINQ_OK) {
        const zinqTransport id = made->obj.id;
        out.release();
        zinqTransport_Destroy(id);
    }
    return s;
}

} // namespace

extern "C" zinq_status zinqTransport_CreateAcceptVc(zinqTransport *circuit,
                                                    const char **connectSubject,
                                                    zinqTransport parent) noexcept
{
    if (circuit == nullptr || connectSubject == nullptr) return ZINQ_INVALID_ARG;
    TransportRef c;
    char handshake[kInboxSize];
    if (zinq_status s = createCommonVc(parent, onConnectMessage, c, handshake); s != ZINQ_OK)
        return s;
    c->vcConnectSubject = strdup(handshake);
    if (c->vcConnectSubject == nullptr) {
        const zinqTransport id = c->obj.id;
        c.release();
        zinqTransport_Destroy(id);
        return ZINQ_NO_MEMORY;
    }
    *connectSubject = c->vcConnectSubject;
    *circuit = c->obj.id;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_CreateConnectVc(zinqTransport *circuit,
                                                     const char *connectSubject,
                                                     zinqTransport parent) noexcept
{
    if (circuit == nullptr) return ZINQ_INVALID_ARG;
    if (!destinationText(connectSubject)) return ZINQ_INVALID_SUBJECT;
    TransportRef c;
    char handshake[kInboxSize];
    if (zinq_status s = createCommonVc(parent, onAcceptMessage, c, handshake); s != ZINQ_OK)
        return s;
    CircuitMsg connect;
    const char *data = dataInbox(c.get());
    zinq_status s = data == nullptr ? ZINQ_INVALID_SUBJECT
                                    : connect.subject("sub", connectSubject)
                        .text("return", handshake)
                        .kind("vctc")
                        .subject("cmret", data)
                        .version()
                        .send(parent);
    const zinqTransport id = c->obj.id;
    if (s != ZINQ_OK) {
        c.release();
        zinqTransport_Destroy(id);
        return s;
    }
    *circuit = id;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_WaitForVcConnection(zinqTransport circuit,
                                                         zinq_f64 timeout) noexcept
{
    TransportRef c;
    if (c.get(circuit, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if (c->type != ZINQ_TRANSPORT_VC) return ZINQ_INVALID_TRANSPORT;
    zinq_f64 deadline = 0;
    _zinq_GetCurrentTimeAsDouble(&deadline);
    deadline += timeout;
    zinq_status waited = ZINQ_OK;
    while (!c->destroyPending && c->vcState == ZINQ_VCTRANSPORT_PENDING && waited == ZINQ_OK) {
        if (timeout < 0) {
            waited = _zinqObjectId_Wait(c.get(), &c->vcStateConditional);
            continue;
        }
        zinq_f64 now = 0;
        _zinq_GetCurrentTimeAsDouble(&now);
        if (now >= deadline) {
            waited = ZINQ_TIMEOUT;
            break;
        }
        waited = _zinqObjectId_TimedWait(c.get(), &c->vcStateConditional, deadline - now);
        if (waited == ZINQ_TIMEOUT || waited == ZINQ_INTR) waited = ZINQ_OK; // the loop decides
    }
    if (c->destroyPending) return ZINQ_INVALID_TRANSPORT;
    if (c->vcState == ZINQ_VCTRANSPORT_CONNECTED) return ZINQ_OK;
    if (c->vcState == ZINQ_VCTRANSPORT_DISCONNECTED) return ZINQ_VC_NOT_CONNECTED;
    return waited != ZINQ_OK ? waited : ZINQ_TIMEOUT;
}

extern "C" zinq_status _zinqTransport_VcSend(_zinqTransport c, zinqMsg message) noexcept
{
    if (c->vcState != ZINQ_VCTRANSPORT_CONNECTED) return ZINQ_VC_NOT_CONNECTED;
    const char *subject = nullptr;
    if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK || subject == nullptr)
        return ZINQ_INVALID_SUBJECT;
    const char *reply = nullptr;
    if (zinqMsg_GetReplySubject(message, &reply) != ZINQ_OK) reply = nullptr;
    CircuitMsg m;
    m.subject("sub", c->vcRemoteInbox);
    if (reply != nullptr) m.text(c->vcPre82Mode ? "return" : "vcr", reply);
    return m.kind("vctd")
        .sequence(++c->vcSendSeq)
        .subject("vcs", subject)
        .add([message](zinqMsg out) { return zinqMsg_AddMsgEx(out, "data", message, 0); })
        .send(c->vcParent);
}

extern "C" void _zinqTransport_VcDisconnect(_zinqTransport c, const char *reason) noexcept
{
    destroyEvent(c->vcMonitorEvent);
    destroyEvent(c->vcUnreachableEvent);
    if (c->vcState == ZINQ_VCTRANSPORT_CONNECTED) sendControl(c, "vctb");
    if (c->destroyPending) {
        destroyEvent(c->vcControlEvent);
        destroyEvent(c->vcCompleteEvent);
    } else {
        zinqTransport_SendAdvisory(c->obj.id, reason != nullptr ? "ERROR" : "INFO", "SYSTEM",
                                   "VC.DISCONNECTED", reason);
    }
    setState(c, ZINQ_VCTRANSPORT_DISCONNECTED);
}
