// Publishing from clients: one batch of a client's envelopes, dispatched by "mtype", and the
// hand-over of what it published to the network distribution.
#include "qzd/clients/publish.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/msg/envelope.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/msg/msgdata.h"
#include "libqz/msg/msgfield.h"
#include "libqz/base/parse.h"
#include "libqz/subject/subject.h"
#include "qzd/clients/peeruser.h"
#include "qzd/clients/session.h"
#include "qzd/core/daemon.h"
#include "qzd/core/features.h"
#include "qzd/core/logtext.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/managed.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"
#include "qzd/distribution/subscribe.h"

namespace {

using qzdcore::tokenIs;

// What one batch did to the client, for the work at its end.
struct BatchState {
    zinq_bool reliabilityChanged = ZINQ_FALSE;
    bool refused = false; // a first init was refused: the rest of the batch is not read
};

// ---- the envelope's routing fields ----

// The line of a corrupt routing field, by its name; the others' lines say the message is
// unreadable.
struct CorruptLine {
    const char *field;
    const char *line;
};
constexpr CorruptLine kCorruptLines[] = {
    {"return", "corrupt reply subject found during envelope processing."},
    {"sub", "corrupt message subject found during envelope processing."},
    {"cid", "corrupt comm id found during envelope processing."},
    {"data", "corrupt application data found during envelope processing."},
};

// Reads the routing fields with the library's reader (libqz/msg/envelope.h), into the
// message's offsets; `known`: a subject of the batch found valid before, or NULL. False for a
// corrupt envelope, logged at most once an interval for the client (a message without a type
// is refused and logged by the caller).
bool readRouting(qzdClientRec *client, zinqMsg message, const zinq_u8 *known)
{
    message->type_off = message->reply_off = message->subj_off = message->did_off = 0;
    _zinqMsgRoutingRec routing;
    if (_zinqMsg_ReadRoutingAfter(message, known, &routing) != ZINQ_OK) {
        const char *line = "Invalid msg received from client!";
        for (const CorruptLine &c : kCorruptLines)
            if (routing.corrupt != nullptr && strcmp(routing.corrupt, c.field) == 0) line = c.line;
        _qzdClient_CorruptEnvelope(client, line);
        return false;
    }
    message->type_off = routing.type_off;
    message->reply_off = routing.reply_off;
    message->subj_off = routing.subj_off;
    message->did_off = routing.did_off;
    return true;
}

const char *messageType(zinqMsg message)
{
    return message->type_off != 0
               ? reinterpret_cast<const char *>(zinq::msgImage(message) + message->type_off)
               : nullptr;
}

// ---- publishing ----

// Logs a refused subject with its text when it can be printed.
void logSubject(const char *withText, const char *withoutText, const zinq_u8 *subject)
{
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (_zinqSubject_ToString(text, sizeof text, subject) != nullptr)
        _zinq_derror(withText, zinq::LogText(text).c_str());
    else
        _zinq_derror("%s", withoutText);
}

// Whether the client's connection comes from the daemon's own user, found out once. Client
// mutex held.
bool isDaemonUser(qzdClientRec *client)
{
    if (!client->daemonUserKnown) {
        client->daemonUser = client->link != nullptr ? _qzdPeer_IsDaemonUser(client->link) : ZINQ_FALSE;
        client->daemonUserKnown = ZINQ_TRUE;
    }
    return client->daemonUser != ZINQ_FALSE;
}

// A "D" or "A" message into the client's multicast or point-to-point list. Client mutex held.
void publishClientMessage(qzdClientRec *client, zinqMsg message)
{
    const zinq_u8 *subject = message->subj_off != 0 ? zinq::msgImage(message) + message->subj_off
                                                    : _zinqMsg_GetSubjectLight(message);
    if (subject == nullptr) {
        _zinq_derror("failed to distribute subject-less message.");
        return;
    }
    // Every first token with a meaning here begins with '_', '*' or '>': an ordinary subject
    // is told by one byte, not by a comparison per name.
    const char *first = _zinqSubject_FindToken(subject, 1);
    const bool reserved = first != nullptr && (first[0] == '_' || first[0] == '*' || first[0] == '>');
    auto firstIs = [&](const char *token) { return reserved && strcmp(first, token) == 0; };
    const bool inbox = firstIs("_INBOX");
    if (!client->inDaemon && !inbox && gQzdFeatures.secureClients) {
        char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (_zinqSubject_ToString(text, sizeof text, subject) == nullptr ||
            !_qzdSecurity_SubjectIsPublishable(text)) {
            logSubject("Security: unable to send message with not permitted subject [%s].",
                       "Security: unable to send message with not permitted subject.", subject);
            return;
        }
    }
    if (!gQzd.leadWc && (firstIs("*") || firstIs(">"))) return;
    // Routing protocol and routed data on a network come only from the routing daemons' own
    // transports: an application that publishes there could otherwise speak for a router. A
    // router that reaches the network through this daemon is a hidden client of the daemon's
    // own user.
    const bool router = client->inDaemon || (client->hidden && isDaemonUser(client));
    if (!router && !inbox &&
        (firstIs("_QZRD") || (firstIs("_QZ") && tokenIs(subject, 2, "QZRD")))) {
        logSubject("Refused a message on the routers' subject [%s] from a client.",
                   "Refused a message on the routers' subjects from a client.", subject);
        return;
    }

    _zinqDpa list = client->multicastOut;
    zinq_ipaddr32 destination = client->serviceDestination;
    zinq_bool localOnly = ZINQ_FALSE;
    zinq_ipport16 dstPort = 0;
    if (inbox || firstIs("_DIRECT")) {
        const char *host = _zinqSubject_FindToken(subject, 2);
        destination = host != nullptr ? _zinq_HexStringToIPAddr(host) : 0;
        if (destination == 0 || destination == 0xFFFFFFFFu) {
            logSubject("unable to send message with bad subject [%s].",
                       "unable to send message with bad subject.", subject);
            return;
        }
        dstPort = client->servicePort;
        const char *third = _zinqSubject_FindToken(subject, 3);
        if (third != nullptr && strlen(third) > 1 && third[0] == 'U' &&
            !_zinq_HexStringToIPPort(third + 1, &dstPort)) {
            _zinq_derror("unable to send message with bad _INBOX subject.");
            return;
        }
        if (inbox && subject[2] == 3 && third != nullptr && strcmp(third, "DAEMON") == 0 &&
            message->did_off != 0)
            dstPort = htons(_zinq_get_u16(zinq::msgImage(message) + message->did_off));
        list = client->pointToPointOut;
    } else {
        localOnly = firstIs("_LOCAL") ? ZINQ_TRUE : ZINQ_FALSE;
    }

    _zinqMsg_Retain(message);
    if (!zinq::dpaAdd(list, message)) {
        _zinqMsg_Release(message);
        _zinq_derror("out of memory adding outbound message.");
        return;
    }
    message->port = client->servicePort;
    message->source = client->serviceAddress;
    message->destination = destination;
    message->localOnly = localOnly;
    message->dstPort = dstPort;
    message->srcPort = gQzd.reusePort;
    client->active = ZINQ_TRUE;
}

// ---- dispatch by "mtype" ----

using Handler = void (*)(qzdClientRec *client, zinqMsg message, BatchState &batch);

void onPublish(qzdClientRec *client, zinqMsg message, BatchState &)
{
    publishClientMessage(client, message);
}

void onListen(qzdClientRec *client, zinqMsg message, BatchState &)
{
    onListenMessage(client, message, ZINQ_TRUE);
}

void onCancel(qzdClientRec *client, zinqMsg message, BatchState &)
{
    onListenMessage(client, message, ZINQ_FALSE);
}

void onInit(qzdClientRec *client, zinqMsg message, BatchState &batch)
{
    if (initClient(client, message) == 0) batch.refused = true;
}

void onSettings(qzdClientRec *client, zinqMsg message, BatchState &batch)
{
    configureClient(client, message, &batch.reliabilityChanged);
}

// By the first character of "mtype".
struct MessageType {
    char letter;
    Handler handle;
};
constexpr MessageType kMessageTypes[] = {
    {'D', onPublish},  // data
    {'A', onPublish},  // advisory
    {'L', onListen},   // listen
    {'C', onCancel},   // cancel
    {'I', onInit},     // init, first and second
    {'S', onSettings}, // settings
};

// Hands one of the client's outbound lists to the network distribution; the list is empty
// afterwards. No lock held.
void distributeOutbound(qzdClientRec *client, _zinqDpa list, bool multicast)
{
    if (list->nU == 0) return;
    if (multicast && gQzd.qzdmOn && _qzdManaged_IsMapped(client->servicePort)) {
        _qzdManaged_ClientData(client, list);
        return;
    }
    qzdServiceRec *service = client->service;
    if (service != nullptr && _qzdService_CallbackEnter(&service, 0, 0)) {
        qzdNetworkRec *network = multicast ? service->sendNetwork : service->pointToPointNetwork;
        _qzdNetwork_Distribute(network, ZINQ_FALSE, list, nullptr,
                               multicast ? ZINQ_TRUE : ZINQ_FALSE, ZINQ_TRUE, ZINQ_TRUE, ZINQ_FALSE,
                               ZINQ_TRUE);
        _qzdService_CallbackExit(service);
    }
    _qzd_ReleaseMessagesEx(list, ZINQ_TRUE);
}

// ---- frames routed without a message ----

// The frames of [offset, length) of `buf`, each a message over it, read and published as any
// batch. What the frame road does not route itself comes here, in its order.
void publishAsMessages(_zinqIPQ queue, qzdClientRec *client, _zinqBuffer buf, zinq_u32 offset,
                       zinq_u32 length)
{
    _zinqDpa messages = _zinqDpa_Create(32);
    if (messages == nullptr) {
        _zinq_derror("out of memory adding outbound message.");
        return;
    }
    for (zinq_u32 pos = offset; pos < length;) {
        const zinq_u32 size = _zinq_get_u32(buf->data + pos);
        zinqMsg m = nullptr;
        if (size != ZINQ_IPQ_HEADER_SIZE) {
            if (_zinqMsg_CreateFromBuffer(&m, buf, pos) != ZINQ_OK || !zinq::dpaAdd(messages, m)) {
                if (m != nullptr) _zinqMsg_Release(m);
                _zinq_derror("out of memory adding outbound message.");
                break;
            }
        }
        pos += size;
    }
    onClientDataEx(queue, messages, client, ZINQ_TRUE);
    _zinqDpa_Destroy(messages);
}

// Whether the client's data frames may be routed as frames: what publishClientMessage and
// the distribution decide per message is then the same for every ordinary subject (no
// security check, no managed service, no wire, no trace). *run gets the publisher's part.
bool routesFrames(qzdClientRec *client, qzdFrameRun *run)
{
    if (gQzdFeatures.secureClients || _qzd_DebugBit(QZD_DEBUG_RELIABILITY)) return false;
    zinq::MutexLock lock(client->mutex);
    qzdServiceRec *service = client->service;
    if (!client->valid || client->inDaemon || client->sessionName == nullptr ||
        service == nullptr || (gQzd.multicast && !service->loopback) ||
        (gQzd.qzdmOn && _qzdManaged_IsMapped(client->servicePort)))
        return false;
    run->source = client->serviceAddress;
    run->destination = client->serviceDestination;
    run->clientId = client->clientId;
    client->refCount++;
    return true;
}

// A run to the service's send network. FALSE when it needs messages.
bool distributeRun(qzdClientRec *client, const qzdFrameRun *run)
{
    bool wasActive = true;
    {
        zinq::MutexLock lock(client->mutex);
        wasActive = client->active != ZINQ_FALSE;
        client->active = ZINQ_TRUE;
    }
    if (!wasActive) _qzdService_UpdateReliability(client->service);
    qzdServiceRec *service = client->service;
    if (service == nullptr || !_qzdService_CallbackEnter(&service, 0, 0)) return true;
    const zinq_bool done = _qzdNetwork_DistributeFrames(service->sendNetwork, run);
    _qzdService_CallbackExit(service);
    return done != ZINQ_FALSE;
}

} // namespace

extern "C" void onClientFrames(_zinqIPQ queue, _zinqBuffer buf, zinq_u32 length,
                               void *arg) noexcept
{
    auto *client = static_cast<qzdClientRec *>(arg);
    qzdFrameRun run{};
    if (!routesFrames(client, &run)) {
        publishAsMessages(queue, client, buf, 0, length);
        return;
    }
    run.buf = buf;
    zinq_u32 pos = 0;
    zinq_u32 rest = length; // where the frames that need messages begin
    while (pos < length) {
        const zinq_u8 *image = buf->data + pos;
        const zinq_u32 size = _zinq_get_u32(image);
        _zinqMsgRoutingRec routing;
        zinq_bool same = ZINQ_FALSE; // the subject of the run
        const bool plain =
            size != ZINQ_IPQ_HEADER_SIZE &&
            _zinqMsg_ReadPlainImage(image, size, run.subject, &routing, &same) != ZINQ_FALSE;
        // A run goes on while the frames lie back to back with the same subject.
        if (plain && run.count != 0 && same) {
            run.size += size;
            ++run.count;
            pos += size;
            continue;
        }
        if (run.count != 0 && !distributeRun(client, &run)) {
            rest = run.offset;
            break;
        }
        run.count = 0;
        if (size == ZINQ_IPQ_HEADER_SIZE) {
            pos += size;
            continue;
        }
        const zinq_u8 *subject = plain ? image + routing.subj_off : nullptr;
        const char *first = subject != nullptr ? _zinqSubject_FindToken(subject, 1) : nullptr;
        if (first == nullptr || first[0] == '_' || first[0] == '*' || first[0] == '>') {
            rest = pos;
            break;
        }
        run.offset = pos;
        run.size = size;
        run.count = 1;
        run.subject = subject;
        pos += size;
    }
    if (run.count != 0 && rest == length && !distributeRun(client, &run)) rest = run.offset;
    if (rest < length) publishAsMessages(queue, client, buf, rest, length);
    _qzdClient_Release(client);
}

extern "C" void onClientData(_zinqIPQ queue, _zinqDpa messages, void *client) noexcept
{
    onClientDataEx(queue, messages, static_cast<qzdClientRec *>(client), ZINQ_TRUE);
}

extern "C" int onClientDataEx(_zinqIPQ, _zinqDpa messages, qzdClientRec *client,
                              zinq_bool release) noexcept
{
    BatchState batch;
    bool wasActive = false;
    {
        zinq::MutexLock lock(client->mutex);
        if (!client->valid) {
            if (release) _qzd_ReleaseMessagesEx(messages, ZINQ_TRUE);
            return 0;
        }
        client->refCount++;
        wasActive = client->active;
        // The subject of the last message published from the batch: the batch keeps its
        // image, and publishing changes no image.
        const zinq_u8 *known = nullptr;
        for (zinq_u32 i = 0; i < messages->nU && !batch.refused; i++) {
            auto *message = static_cast<zinqMsg>(messages->a[i]);
            if (message == nullptr || !readRouting(client, message, known)) continue;
            const char *type = messageType(message);
            if (type == nullptr) {
                _qzdClient_CorruptEnvelope(client, "Invalid msg received from client!");
                continue;
            }
            if (client->sessionName == nullptr && type[0] != 'I') {
                _qzdClient_CorruptEnvelope(
                    client, "Invalid msg from client prior to initialization completion.");
                continue;
            }
            _qzdClient_Trace(client, "from", message);
            message->clientId = client->clientId;
            const MessageType *handler = nullptr;
            for (const MessageType &t : kMessageTypes)
                if (t.letter == type[0]) handler = &t;
            if (handler == nullptr) {
                char line[128];
                snprintf(line, sizeof line, "received unexpected message type %.64s", type);
                _qzdClient_CorruptEnvelope(client, line);
                continue;
            }
            handler->handle(client, message, batch);
            if (handler->handle == onPublish && message->subj_off != 0)
                known = zinq::msgImage(message) + message->subj_off;
        }
    }
    if (release) _qzd_ReleaseMessagesEx(messages, ZINQ_TRUE);
    if (batch.reliabilityChanged || (!wasActive && client->active))
        _qzdService_UpdateReliability(client->service);
    distributeOutbound(client, client->multicastOut, true);
    distributeOutbound(client, client->pointToPointOut, false);
    _qzdClient_Release(client);
    return 0;
}
