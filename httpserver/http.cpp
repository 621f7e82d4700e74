// The HTTP server: listen sockets, connections, and the road of one request from its bytes to
// a message on transport 10 and from the page handler's reply back to the socket.
#include "httpserver/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/dpa.h"
#include "libqz/base/log.h"
#include "libqz/base/parse.h"
#include "libqz/link/tcpsocket.h"
#include "libqz/runtime/objid.h"
#include "zinq/dispatcher.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

const char *const libzinqhttp_version = "8.4.5";

namespace {

// Holds a whole subject, prefix included. requestComplete and zinqHttp_CreateListener check
// lengths against it before formatting, so that a long page name is refused instead of cut.
constexpr zinq_u32 kSubjectSize = 256;
constexpr zinq_u32 kNameSize = 64;
// Bytes read at most per read callback once a body is expected: the buffer grows with what
// arrives, never to the announced length at once.
constexpr zinq_u32 kBodyChunk = 65536;
constexpr const char *kErrorPage = "_error.404";

struct Connection;

// One listen socket and what it is known as.
struct Listener {
    _zinqTcpSocket socket; // none when no spec named it
    char name[kNameSize];
    zinq_ipaddr32 address; // network order
    zinq_ipport16 port;    // network order
};

struct Server {
    // The object calls take the Server pointer itself as the object, so this has to remain the
    // first field.
    _zinqObjectIdRec header; // destroy callback destroyServer
    Listener http, https;
    // Set by zinqHttp_Start under the object lock; read by destroyServer after the last
    // reference.
    zinqDispatcher dispatcher;
    zinqQueue queue; // "HTTP"
    // server queue thread only (and destroyServer once the thread has ended)
    _zinqDpa connections;
    zinq_u64 accepted;  // connections accepted so far: the next one's sequence
    zinq_u64 bodyBytes; // the connections' bodyHeld added up
    // The port is filled in once and "%s" is left for the page: port 8080 gives "_HTTP.8080.%s".
    // The stored length, 13 here, counts the "%s" too, which makes the length checks two
    // characters stricter than the subject needs.
    char subjectFormat[32]; // "_HTTP.<port>.%s"
    zinq_u32 subjectFormatLength;
};

// Every field: server queue thread only.
struct Connection {
    _zinqTcpSocket socket;
    Server *server; // borrowed, outlives the connection
    zinqEvent timer;
    // Set from publish until respond has the answer; roomInAll does not close a connection that is
    // waiting for one.
    zinqEvent reply;
    zinq_bool secure;
    zinqMsg message; // the request, later the detached reply being written
    _zinqSocketVector vector;
    char *buffer;
    zinq_u32 capacity;
    zinq_u32 used;
    // 0 while the header is still being read; readRequest chooses between header and body by it.
    zinq_u32 expected; // header length + content length once a POST body is awaited
    zinq_u32 bodyHeld; // capacity beyond the header buffer, counted in server->bodyBytes
    zinq_u64 sequence; // order of acceptance: the oldest is the lowest
    _zinqHttpRequestHeadRec head; // page: only until the subject is made (the buffer moves)
    bool pageValid;
    char subject[kSubjectSize];
};

void logPeer(const Connection *c, const char *text)
{
    char peer[32];
    _zinqConvert_IPADDR32ToDotStrBuf(ntohl(c->socket->connectAddress), peer, sizeof peer);
    _zinq_derror("%s from %s:%u", text, peer, ntohs(c->socket->connectPort));
}

// Takes a connection in any state, since calloc left the unset fields at zero. The connection is
// gone on return, so the handlers return right after this call or make it their last step.
void destroyConnection(Connection *c)
{
    _zinqDpa_Remove(c->server->connections, c);
    // Gives the body memory back to the server's total, which is how roomInAll gains room by
    // closing others.
    c->server->bodyBytes -= c->bodyHeld;
    if (c->socket != nullptr) _zinqTcpSocket_Destroy(c->socket);
    if (c->timer != 0) zinqEvent_DestroyEx(c->timer, nullptr);
    if (c->reply != 0) zinqEvent_DestroyEx(c->reply, nullptr);
    if (c->message != nullptr) zinqMsg_Destroy(c->message);
    if (c->vector != nullptr) _zinqSocketVector_Destroy(c->vector);
    free(c->buffer);
    free(c);
}

// Serves both the request and the response time limit; the connection closes without an answer
// being sent.
void connectionTimeout(zinqEvent, zinqMsg, void *closure)
{
    destroyConnection(static_cast<Connection *>(closure));
}

bool startTimer(Connection *c, double seconds)
{
    if (c->timer != 0) zinqEvent_DestroyEx(c->timer, nullptr);
    // Cleared before the new timer is made, so that destroyConnection does not destroy the old one
    // a second time if that fails.
    c->timer = 0;
    return zinqEvent_CreateTimer(&c->timer, c->server->queue, connectionTimeout, seconds, c) ==
           ZINQ_OK;
}

// respond calls this once directly. If the socket does not take everything, the write callback is
// armed, once, and calls it again until the vector is empty.
void writeResponse(_zinqTcpSocket socket, void *closure)
{
    auto *c = static_cast<Connection *>(closure);
    zinq_u32 sent = 0;
    _zinqTcpSocketError e = _zinqTcpSocket_Sendv(socket, c->vector, &sent);
    if (e != ZINQTCPSOCKET_OK && e != ZINQTCPSOCKET_WOULDBLOCK) {
        destroyConnection(c);
        return;
    }
    _zinqSocketVector_RemoveBytes(c->vector, sent);
    if (c->vector->nB == 0) {
        destroyConnection(c);
        return;
    }
    if (c->socket->writeCallback == nullptr &&
        _zinqTcpSocket_SetWriteAvailable(c->socket, writeResponse, c) != ZINQ_OK)
        destroyConnection(c);
}

// The reply listener: the page handler's answer becomes the response.
void respond(zinqEvent, zinqMsg reply, void *closure)
{
    auto *c = static_cast<Connection *>(closure);
    // One answer per request: the listener goes first, and setting the field to 0 keeps
    // destroyConnection from destroying it again.
    zinqEvent_DestroyEx(c->reply, nullptr);
    c->reply = 0;
    const void *data = nullptr;
    zinq_u32 size = 0;
    const char *type = nullptr, *auth = nullptr, *realm = nullptr;
    // "data" with a "content-type" makes a 200 response, "auth-type" with "realm" makes a 401
    // challenge, and anything else closes the connection. The challenge fields are looked at only
    // when the first pair is incomplete.
    bool ok = zinqMsg_GetOpaqueEx(reply, "data", &data, &size, 0) == ZINQ_OK &&
              zinqMsg_GetStringEx(reply, "content-type", &type, 0) == ZINQ_OK && type != nullptr;
    bool challenge = !ok && zinqMsg_GetStringEx(reply, "auth-type", &auth, 0) == ZINQ_OK &&
                     zinqMsg_GetStringEx(reply, "realm", &realm, 0) == ZINQ_OK &&
                     auth != nullptr && realm != nullptr;
    // The pointers fetched above lead into the reply, so it must live until the response is
    // written. Detaching it lets the connection keep it; destroyConnection destroys it.
    if ((!ok && !challenge) || zinqMsg_Detach(reply) != ZINQ_OK) {
        destroyConnection(c);
        return;
    }
    c->message = reply;
    int n;
    // snprintf returns the length it needs even when the text does not fit. If it needs 9000
    // characters and the buffer is smaller, the buffer grows to 9001 bytes and the second turn
    // fits.
    for (;;) {
        if (ok) {
            const char *modified =
                strstr(type, "text") != nullptr ? "" : "Last-Modified: Sat, 1 Jan 2000 00:00:01 GMT\r\n";
            n = snprintf(c->buffer, c->capacity,
                         "HTTP/1.0 200 OK\r\nServer: QLX/Larkspire HTTP Server %s\r\n%s"
                         "Content-Length: %d\r\nContent-Type: %s\r\nConnection: close\r\n"
                         "X-Frame-Options: deny\r\n\r\n",
                         libzinqhttp_version, modified, static_cast<int>(size), type);
        } else {
            n = snprintf(c->buffer, c->capacity,
                         "HTTP/1.0 401 Authorization Required\r\nServer: QLX/Larkspire HTTP "
                         "Server %s\r\nWWW-Authenticate: %s realm=\"%s\"\r\nContent-Type: "
                         "text/html\r\nConnection: close\r\nX-Frame-Options: deny\r\n\r\n",
                         libzinqhttp_version, auth, realm);
        }
        if (n < 0) {
            destroyConnection(c);
            return;
        }
        if (static_cast<zinq_u32>(n) < c->capacity) break;
        auto *bigger = static_cast<char *>(realloc(c->buffer, static_cast<size_t>(n) + 1));
        if (bigger == nullptr) {
            destroyConnection(c);
            return;
        }
        c->buffer = bigger;
        c->capacity = static_cast<zinq_u32>(n) + 1;
    }
    // Header first, then data: the order on the wire. Empty data adds no part. The fresh timer
    // gives the writing its own time, apart from what the handler used.
    if (!_zinqSocketVector_Add(c->vector, c->buffer, static_cast<zinq_u32>(n)) ||
        (ok && size > 0 && !_zinqSocketVector_Add(c->vector, data, size)) ||
        !startTimer(c, ZINQHTTP_RESPONSE_SECONDS)) {
        destroyConnection(c);
        return;
    }
    writeResponse(c->socket, c);
}

// Whether the peer is on this host: a loopback address, or the address it connected to (a
// connection between two addresses of one host leaves from the address it goes to).
bool peerIsLocal(const Connection *c)
{
    const zinq_ipaddr32 peer = c->socket->connectAddress;
    if ((ntohl(peer) >> 24) == 127) return true;
    sockaddr_in own{};
    socklen_t length = sizeof own;
    return getsockname(c->socket->socket, reinterpret_cast<sockaddr *>(&own), &length) == 0 &&
           own.sin_family == AF_INET && own.sin_addr.s_addr == peer;
}

// The request goes to its page, or to "_error.404"; nobody there closes the connection.
void publish(Connection *c)
{
    zinqMsg meta = nullptr;
    char inbox[kSubjectSize];
    char peer[32];
    _zinqConvert_IPADDR32ToDotStrBuf(ntohl(c->socket->connectAddress), peer, sizeof peer);
    bool built = zinqMsg_Create(&meta) == ZINQ_OK &&
                 zinqMsg_AddBoolEx(meta, "ssl", c->secure, 0) == ZINQ_OK &&
                 zinqMsg_AddStringEx(meta, "peer", peer, 0) == ZINQ_OK &&
                 zinqMsg_AddBoolEx(meta, "local", peerIsLocal(c) ? ZINQ_TRUE : ZINQ_FALSE, 0) ==
                     ZINQ_OK &&
                 zinqMsg_AddMsgEx(c->message, "qz-meta", meta, 0) == ZINQ_OK;
    if (meta != nullptr) zinqMsg_Destroy(meta);
    if (!built) {
        destroyConnection(c);
        return;
    }
    // The inbox listener must exist before the request is sent, or a quick answer would find
    // nobody.
    if (zinqTransport_CreateInbox(ZINQ_ID_PROCESS_TRANSPORT, inbox, sizeof inbox) != ZINQ_OK ||
        zinqEvent_CreateListener(&c->reply, c->server->queue, respond,
                                 ZINQ_ID_PROCESS_TRANSPORT, inbox, c) != ZINQ_OK) {
        logPeer(c, "Unable to process http request");
        destroyConnection(c);
        return;
    }
    // Interest in the subject is how the server knows that a page exists; zinqHttp_CreateListener
    // creates it. A name that _zinqHttp_IsPageName refused is not looked up and goes to the error
    // page.
    bool found = c->pageValid &&
                 zinqTransport_HasInterest(ZINQ_ID_PROCESS_TRANSPORT, c->subject);
    if (!found) {
        snprintf(c->subject, sizeof c->subject, c->server->subjectFormat, kErrorPage);
        found = zinqTransport_HasInterest(ZINQ_ID_PROCESS_TRANSPORT, c->subject);
    }
    if (!found || zinqMsg_SetSendSubject(c->message, c->subject) != ZINQ_OK ||
        zinqMsg_SetReplySubject(c->message, inbox) != ZINQ_OK) {
        destroyConnection(c);
        return;
    }
    // The handler has the response time: a request it leaves unanswered (or answers without
    // usable fields, which closes at once) holds its connection no longer than that.
    if (!startTimer(c, ZINQHTTP_RESPONSE_SECONDS)) {
        destroyConnection(c);
        return;
    }
    zinq_status s = zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, c->message);
    // The request is destroyed once sent, which frees the field for the reply that respond stores
    // there.
    zinqMsg_Destroy(c->message);
    c->message = nullptr;
    if (s != ZINQ_OK) destroyConnection(c);
}

// With the whole body held: the pairs become "post-data".
void finishPost(Connection *c)
{
    const char *type = nullptr;
    zinqMsg pairs = nullptr;
    // With a header of 200 bytes and a content length of 50, expected is 250: the body starts at
    // 200 and buffer[250] becomes the zero byte, cutting off anything beyond. It lies inside the
    // buffer because expected <= used < capacity here.
    zinq_u32 bodyLength = c->expected - c->head.headerLength;
    c->buffer[c->expected] = '\0';
    // A POST without a content type, or with a body that does not parse, closes the connection and
    // reaches no handler.
    bool ok = zinqMsg_GetStringEx(c->message, "content-type", &type, 0) == ZINQ_OK &&
              zinqMsg_Create(&pairs) == ZINQ_OK &&
              _zinqHttp_ParseBody(type, c->buffer + c->head.headerLength, bodyLength, pairs) ==
                  ZINQ_OK &&
              zinqMsg_AddMsgEx(c->message, "post-data", pairs, 0) == ZINQ_OK;
    if (pairs != nullptr) zinqMsg_Destroy(pairs);
    if (!ok) {
        destroyConnection(c);
        return;
    }
    publish(c);
}

void readRequest(_zinqTcpSocket socket, void *closure);

// A complete head: parse it; a POST then waits for its body.
void requestComplete(Connection *c)
{
    // The length test comes after parsing, which sets head.page, and before the snprintf below,
    // which would cut a long subject.
    if (zinqMsg_Create(&c->message) != ZINQ_OK ||
        _zinqHttp_ParseRequest(c->buffer, c->used, c->message, &c->head) != ZINQ_OK ||
        strlen(c->head.page) + c->server->subjectFormatLength >= kSubjectSize) {
        destroyConnection(c);
        return;
    }
    snprintf(c->subject, sizeof c->subject, c->server->subjectFormat, c->head.page);
    c->pageValid = _zinqHttp_IsPageName(c->head.page);
    c->head.page = nullptr;
    if (!c->head.post) {
        // Reading stops first, so that readRequest does not run for a connection whose request is
        // already on its way.
        _zinqTcpSocket_ClearReadAvailableEx(c->socket, nullptr);
        publish(c);
        return;
    }
    zinq_u32 length = 0;
    if (_zinqHttp_ContentLength(c->message, &length) != ZINQ_OK) {
        logPeer(c, "Insufficient memory at server");
        destroyConnection(c);
        return;
    }
    // Body bytes that came along with the header are already counted in used. A content length of
    // 0 makes the test below true at once.
    c->expected = c->head.headerLength + length;
    if (c->used >= c->expected) {
        _zinqTcpSocket_ClearReadAvailableEx(c->socket, nullptr);
        finishPost(c);
    }
    // Otherwise readRequest, still armed, goes on reading the body.
}

// Makes `growth` more body bytes fit in the server's bound by closing the oldest other
// connections still reading a body; false when they are not enough.
bool roomInAll(Connection *c, zinq_u64 growth)
{
    Server *server = c->server;
    // Each turn closes one connection, and destroyConnection takes it out of the array and lowers
    // bodyBytes by what it held. So the loop ends with enough room or with no candidate left, and
    // each scan starts anew.
    while (server->bodyBytes + growth > ZINQHTTP_BODY_TOTAL_LIMIT) {
        Connection *oldest = nullptr;
        for (zinq_u32 i = 0; i < server->connections->nU; ++i) {
            auto *other = static_cast<Connection *>(server->connections->a[i]);
            // Only connections with an incomplete body and memory beyond the header buffer
            // qualify: closing others would free nothing that is counted, or lose a request
            // already handed on.
            if (other != c && other->bodyHeld > 0 && other->reply == 0 &&
                other->used < other->expected && (oldest == nullptr || other->sequence < oldest->sequence))
                oldest = other;
        }
        if (oldest == nullptr) return false;
        logPeer(oldest, "Insufficient memory at server");
        destroyConnection(oldest);
    }
    return true;
}

// Room for `more` bytes and the terminator, within the connection's and the server's bounds.
bool makeRoom(Connection *c, zinq_u32 more)
{
    zinq_u32 capacity = _zinqHttp_GrowCapacity(c->capacity, c->used, more, c->expected);
    if (capacity == 0) return false;
    if (capacity == c->capacity) return true;
    // The header buffer that a connection starts with is not charged. At twice that size, half of
    // the capacity counts as held.
    const zinq_u32 held = capacity > ZINQHTTP_HEADER_LIMIT + 1 ? capacity - (ZINQHTTP_HEADER_LIMIT + 1) : 0;
    // Room in the total is made before the reallocation, and the total is raised only after it has
    // succeeded, so a failure keeps the count and the buffer in step.
    if (held > c->bodyHeld && !roomInAll(c, held - c->bodyHeld)) return false;
    auto *bigger = static_cast<char *>(realloc(c->buffer, capacity));
    if (bigger == nullptr) return false;
    c->buffer = bigger;
    c->capacity = capacity;
    c->server->bodyBytes += static_cast<zinq_u64>(held) - c->bodyHeld;
    c->bodyHeld = held;
    return true;
}

void readRequest(_zinqTcpSocket socket, void *closure)
{
    auto *c = static_cast<Connection *>(closure);
    zinq_u32 want;
    if (c->expected == 0) {
        // One byte stays free for the terminator. The result is never 0, because a full buffer
        // without a header end closes the connection below.
        want = c->capacity - 1 - c->used;
    } else {
        // Never asks for more than the announced body. With 100000 bytes missing, this call reads
        // at most 65536 and leaves at least 34464 to later ones.
        want = c->expected - c->used;
        if (want > kBodyChunk) want = kBodyChunk;
        if (!makeRoom(c, want)) {
            logPeer(c, "Insufficient memory at server");
            destroyConnection(c);
            return;
        }
    }
    zinq_u32 got = 0;
    _zinqTcpSocketError e = _zinqTcpSocket_Recv(socket, c->buffer + c->used, want, &got);
    if (e == ZINQTCPSOCKET_WOULDBLOCK) return;
    if (e != ZINQTCPSOCKET_OK) {
        destroyConnection(c);
        return;
    }
    c->used += got;
    c->buffer[c->used] = '\0';
    if (c->expected != 0) {
        if (c->used >= c->expected) {
            _zinqTcpSocket_ClearReadAvailableEx(c->socket, nullptr);
            finishPost(c);
        }
        return;
    }
    // A blank line made of bare line feeds ends the header as well as the standard one. The whole
    // buffer is searched each time, since the mark may be split between two reads.
    if (memmem(c->buffer, c->used, "\r\n\r\n", 4) != nullptr ||
        memmem(c->buffer, c->used, "\n\n", 2) != nullptr) {
        requestComplete(c);
        return;
    }
    // Tested after the search for the header end, so a header that exactly fills the buffer still
    // goes through.
    if (c->used + 1 >= c->capacity) {
        logPeer(c, "Unable to complete read of http request.");
        destroyConnection(c);
    }
}

void acceptConnection(_zinqTcpSocket listenSocket, void *closure)
{
    auto *server = static_cast<Server *>(closure);
    _zinqTcpSocket socket = nullptr;
    if (_zinqTcpSocket_Accept(listenSocket, &socket, server->queue) != ZINQTCPSOCKET_OK ||
        socket == nullptr)
        return;
    auto *c = static_cast<Connection *>(calloc(1, sizeof(Connection)));
    char *buffer = static_cast<char *>(calloc(1, ZINQHTTP_HEADER_LIMIT + 1));
    _zinqSocketVector vector = _zinqSocketVector_Create(2);
    // Adding to the array comes last in the test, so on this path c is not in it and can simply be
    // freed.
    if (c == nullptr || buffer == nullptr || vector == nullptr ||
        !_zinqDpa_Add(server->connections, c)) {
        _zinq_derror("Out of memory accepting http connection");
        free(c);
        free(buffer);
        if (vector != nullptr) _zinqSocketVector_Destroy(vector);
        _zinqTcpSocket_Destroy(socket);
        return;
    }
    c->socket = socket;
    c->server = server;
    c->sequence = server->accepted++;
    c->secure = listenSocket == server->https.socket ? ZINQ_TRUE : ZINQ_FALSE;
    c->buffer = buffer;
    c->capacity = ZINQHTTP_HEADER_LIMIT + 1;
    c->vector = vector;
    if (_zinqTcpSocket_SetReadAvailable(socket, readRequest, c) != ZINQ_OK) {
        logPeer(c, "Unable to complete read of http request");
        destroyConnection(c);
        return;
    }
    // Covers header and body together: reads do not restart it, so a client that sends a byte now
    // and then is still closed after ZINQHTTP_REQUEST_SECONDS.
    if (!startTimer(c, ZINQHTTP_REQUEST_SECONDS)) destroyConnection(c);
}

// The host's own address: its name's address, else loopback.
zinq_ipaddr32 ownAddress()
{
    char host[256];
    zinq_ipaddr32 address = htonl(INADDR_LOOPBACK);
    addrinfo hints{}, *found = nullptr;
    // Asking for IPv4 only is what makes the sockaddr_in cast below valid. If the look-up fails,
    // the loopback address set above stays.
    hints.ai_family = AF_INET;
    if (gethostname(host, sizeof host) == 0 && getaddrinfo(host, nullptr, &hints, &found) == 0) {
        if (found != nullptr)
            address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(found);
    }
    return address;
}

// The reverse look-up of the address, else its dotted form.
void nameOf(zinq_ipaddr32 address, char *name, zinq_u32 size)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    // NI_NAMEREQD makes the look-up fail instead of returning digits, and a name too long for the
    // buffer fails as well; both cases then use the dotted form.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, name, size, nullptr, 0,
                    NI_NAMEREQD) != 0)
        _zinqConvert_IPADDR32ToDotStrBuf(ntohl(address), name, size);
}

zinq_status openListener(Server *server, Listener *l, zinq_u32 plugin, zinq_ipaddr32 address,
                         zinq_ipport16 port, zinq_bool ephemeralOk)
{
    // After a later failure the socket stays in l->socket and destroyServer closes it; a failed
    // creation clears the field, so there is nothing to close.
    if (_zinqTcpSocket_CreateListen(&l->socket, plugin, server->queue, ZINQ_FALSE) !=
        ZINQTCPSOCKET_OK) {
        l->socket = nullptr;
        return ZINQ_SOCKET_LIMIT;
    }
    if (_zinqTcpSocket_BindInet(l->socket, address, port, ephemeralOk) != ZINQTCPSOCKET_OK)
        return ZINQ_NOT_PERMITTED;
    if (_zinqTcpSocket_Listen(l->socket) != ZINQTCPSOCKET_OK) return ZINQ_OS_ERROR;
    // The callback can run only once zinqHttp_Start has made the dispatcher, so the fields below
    // are complete before a connection is accepted.
    if (zinq_status s = _zinqTcpSocket_SetReadAvailable(l->socket, acceptConnection, server);
        s != ZINQ_OK)
        return s;
    // Address 0 stands for all interfaces and is no use in a URL, so the host's own address is
    // recorded. The port comes from the bound socket, since it can differ from the requested one
    // when an ephemeral port is allowed.
    l->address = address != 0 ? address : ownAddress();
    l->port = l->socket->boundPort;
    nameOf(l->address, l->name, sizeof l->name);
    return ZINQ_OK;
}

// The last reference: the thread first, so that no callback runs while the rest goes.
void destroyServer(void *object)
{
    auto *server = static_cast<Server *>(object);
    if (server->dispatcher != 0) zinqDispatcher_Destroy(server->dispatcher);
    if (server->connections != nullptr) {
        // destroyConnection removes its entry from the array, so taking the first one again and
        // again empties it.
        while (server->connections->nU > 0)
            destroyConnection(static_cast<Connection *>(server->connections->a[0]));
        _zinqDpa_Destroy(server->connections);
    }
    for (Listener *l : {&server->http, &server->https})
        if (l->socket != nullptr) _zinqTcpSocket_Destroy(l->socket);
    // The queue goes after the connections and sockets, whose timers, listeners and callbacks were
    // created on it.
    if (server->queue != 0) zinqQueue_DestroyEx(server->queue, nullptr, nullptr);
    free(server);
}

// The server with one reference for the caller; ZINQ_INVALID_ARG for a bad id.
Server *lookUp(zinqHttp id)
{
    void *object = nullptr;
    if (_zinqObjectId_GetEx(id, ZINQ_OBJTYPE_HTTP, &object, ZINQ_TRUE, ZINQ_FALSE) != ZINQ_OK)
        return nullptr;
    return static_cast<Server *>(object);
}

// Holds a reference for the length of a scope, so that zinqHttp_Destroy on another thread cannot
// free the server meanwhile. `s` is NULL for a bad id and must be tested before use.
struct ServerRef {
    Server *s;
    explicit ServerRef(zinqHttp id) : s(lookUp(id)) {}
    ~ServerRef()
    {
        if (s != nullptr) _zinqObjectId_ReleaseEx(s, ZINQ_TRUE);
    }
};

zinq_status copyName(zinqHttp id, bool https, char *buffer, zinq_u32 size)
{
    ServerRef ref(id);
    if (ref.s == nullptr || buffer == nullptr) return ZINQ_INVALID_ARG;
    const Listener &l = https ? ref.s->https : ref.s->http;
    if (l.socket == nullptr) return ZINQ_NOT_FOUND;
    if (strlen(l.name) + 1 > size) return ZINQ_INSUFFICIENT_BUFFER;
    memcpy(buffer, l.name, strlen(l.name) + 1);
    return ZINQ_OK;
}

zinq_status copyUrl(zinqHttp id, bool https, char *buffer, zinq_u32 size)
{
    ServerRef ref(id);
    if (ref.s == nullptr || buffer == nullptr) return ZINQ_INVALID_ARG;
    const Listener &l = https ? ref.s->https : ref.s->http;
    if (l.socket == nullptr) return ZINQ_NOT_FOUND;
    if (size < strlen(l.name) + (https ? 16 : 15)) return ZINQ_INSUFFICIENT_BUFFER;
    snprintf(buffer, size, https ? "https://%s:%u/" : "http://%s:%u/", l.name, ntohs(l.port));
    return ZINQ_OK;
}

// The member pointer picks the field, so address and port share one body. Both come out in network
// order, as Listener keeps them.
template <typename T>
zinq_status copyField(zinqHttp id, bool https, T Listener::*field, T *out)
{
    ServerRef ref(id);
    if (ref.s == nullptr || out == nullptr) return ZINQ_INVALID_ARG;
    const Listener &l = https ? ref.s->https : ref.s->http;
    if (l.socket == nullptr) return ZINQ_NOT_FOUND;
    *out = l.*field;
    return ZINQ_OK;
}

} // namespace

extern "C" zinq_u32 _zinqHttp_GrowCapacity(zinq_u32 capacity, zinq_u32 used, zinq_u32 more,
                                           zinq_u32 expected) noexcept
{
    // With capacity 1000, 900 used and 200 more, need is 1101. If 5000 are expected the result is
    // 2000, twice the old capacity; if 1500 are expected it is clipped to 1501.
    zinq_u64 need = static_cast<zinq_u64>(used) + more + 1;
    zinq_u64 limit = static_cast<zinq_u64>(expected) + 1;
    // 0 can stand for a refusal because need is at least 1.
    if (need > limit || limit > UINT32_MAX) return 0;
    if (need <= capacity) return capacity;
    zinq_u64 grown = static_cast<zinq_u64>(capacity) * 2;
    if (grown < need) grown = need;
    if (grown > limit) grown = limit;
    return static_cast<zinq_u32>(grown);
}

extern "C" zinq_status zinqHttp_Create(zinqHttp *out, const char *httpSpec, const char *httpsSpec,
                                       zinq_bool ephemeralOk) noexcept
{
    if (out == nullptr || (httpSpec == nullptr && httpsSpec == nullptr)) return ZINQ_INVALID_ARG;
    zinq_ipaddr32 httpAddress = 0, httpsAddress = 0;
    zinq_ipport16 httpPort = 0, httpsPort = 0;
    if (httpSpec != nullptr && !_zinq_DecodePortSpec(httpSpec, &httpAddress, &httpPort, "tcp"))
        return ZINQ_INVALID_ARG;
    if (httpsSpec != nullptr &&
        !_zinq_DecodePortSpec(httpsSpec, &httpsAddress, &httpsPort, "tcp"))
        return ZINQ_INVALID_ARG;
    if (httpsSpec != nullptr && httpSpec != nullptr && strchr(httpsSpec, ':') == nullptr)
        httpsAddress = httpAddress;

    auto *server = static_cast<Server *>(malloc(sizeof(Server)));
    if (server == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqObjectId_CreateInBuffer(server, sizeof *server, ZINQ_OBJTYPE_HTTP, destroyServer) !=
        ZINQ_OK) {
        free(server);
        return ZINQ_NO_MEMORY;
    }
    zinq_status s = ZINQ_OK;
    server->connections = _zinqDpa_Create(4);
    if (server->connections == nullptr || zinqQueue_Create(&server->queue) != ZINQ_OK ||
        zinqQueue_SetName(server->queue, "HTTP") != ZINQ_OK)
        s = ZINQ_NO_MEMORY;
    if (s == ZINQ_OK && httpSpec != nullptr)
        s = openListener(server, &server->http, ZINQTCPSOCKET_NONE, httpAddress, httpPort,
                         ephemeralOk);
    if (s == ZINQ_OK && httpsSpec != nullptr) {
        s = openListener(server, &server->https, ZINQTCPSOCKET_SSL_WEB, httpsAddress, httpsPort,
                         ephemeralOk);
        if (s == ZINQ_OK && server->http.socket != nullptr &&
            server->http.address == server->https.address)
            memcpy(server->https.name, server->http.name, sizeof server->https.name);
    }
    zinqId id = 0;
    if (s == ZINQ_OK) {
        // Requests from both listeners go out under one port number, the HTTP one if there is one,
        // so a page needs a single listener for both.
        zinq_ipport16 port = server->http.socket != nullptr ? server->http.port : server->https.port;
        int n = snprintf(server->subjectFormat, sizeof server->subjectFormat, "_HTTP.%u.%%s",
                         ntohs(port));
        server->subjectFormatLength = static_cast<zinq_u32>(n);
        // The id is set last, so that no other call can reach a half-built server.
        s = _zinqObjectId_Set(server, &id) == ZINQ_OK ? ZINQ_OK : ZINQ_NO_MEMORY;
    }
    if (s != ZINQ_OK) {
        // Releasing the only reference runs destroyServer, which tests each part and so also
        // clears up a server that got only some of them.
        _zinqObjectId_ReleaseEx(server, ZINQ_FALSE);
        return s;
    }
    *out = id;
    return ZINQ_OK;
}

extern "C" zinq_status zinqHttp_DecodeHostName(const char *httpSpec, char *httpName, zinq_u32 httpSize,
                                               const char *httpsSpec, char *httpsName,
                                               zinq_u32 httpsSize) noexcept
{
    if (httpSpec == nullptr && httpsSpec == nullptr) return ZINQ_INVALID_ARG;
    zinq_ipaddr32 httpAddress = 0, httpsAddress = 0;
    zinq_ipport16 port = 0;
    if (httpSpec != nullptr && !_zinq_DecodePortSpec(httpSpec, &httpAddress, &port, "tcp"))
        return ZINQ_INVALID_ARG;
    if (httpsSpec != nullptr && !_zinq_DecodePortSpec(httpsSpec, &httpsAddress, &port, "tcp"))
        return ZINQ_INVALID_ARG;
    // The same rules as zinqHttp_Create: an HTTPS spec without an address takes the HTTP one's.
    if (httpsSpec != nullptr && httpSpec != nullptr && strchr(httpsSpec, ':') == nullptr)
        httpsAddress = httpAddress;
    // The names come from the same helpers as in openListener, but no socket is opened. Without an
    // output buffer the look-up is skipped.
    if (httpSpec != nullptr && httpName != nullptr && httpSize > 0)
        nameOf(httpAddress != 0 ? httpAddress : ownAddress(), httpName, httpSize);
    if (httpsSpec != nullptr && httpsName != nullptr && httpsSize > 0)
        nameOf(httpsAddress != 0 ? httpsAddress : ownAddress(), httpsName, httpsSize);
    return ZINQ_OK;
}

extern "C" zinq_status zinqHttp_Start(zinqHttp id) noexcept
{
    ServerRef ref(id);
    if (ref.s == nullptr) return ZINQ_INVALID_ARG;
    if (ref.s->dispatcher != 0) return ZINQ_ALREADY_EXISTS;
    // The sockets have been listening since zinqHttp_Create, but nothing served the queue; the
    // dispatcher's thread now runs the socket, timer and reply callbacks.
    zinq_status s = zinqDispatcher_CreateEx(&ref.s->dispatcher, ref.s->queue, -1);
    // destroyServer takes a non-zero dispatcher as one to destroy, and a later zinqHttp_Start
    // takes it as already running.
    if (s != ZINQ_OK) ref.s->dispatcher = 0;
    return s;
}

extern "C" zinq_status zinqHttp_Destroy(zinqHttp id) noexcept
{
    void *object = nullptr;
    if (_zinqObjectId_GetEx(id, ZINQ_OBJTYPE_HTTP, &object, ZINQ_FALSE, ZINQ_TRUE) != ZINQ_OK)
        return ZINQ_INVALID_ARG;
    // Gives up the reference that zinqHttp_Create made. A call that still holds a ServerRef keeps
    // the server until it ends, and destroyServer runs then.
    _zinqObjectId_ReleaseEx(object, ZINQ_FALSE);
    return ZINQ_OK;
}

extern "C" zinq_status zinqHttp_CreateListener(zinqHttp id, zinqEvent *event, zinqQueue queue,
                                               zinqEventCallback callback, const char *page,
                                               void *closure) noexcept
{
    if (page == nullptr || event == nullptr) return ZINQ_INVALID_ARG;
    char subject[kSubjectSize];
    {
        // The reference is needed only to build the subject. The listener belongs to the caller
        // and runs on the caller's queue; destroyServer does not destroy it.
        ServerRef ref(id);
        if (ref.s == nullptr) return ZINQ_NOT_FOUND;
        if (strlen(page) + ref.s->subjectFormatLength >= kSubjectSize)
            return ZINQ_INSUFFICIENT_BUFFER;
        snprintf(subject, sizeof subject, ref.s->subjectFormat, page);
    }
    return zinqEvent_CreateListener(event, queue, callback, ZINQ_ID_PROCESS_TRANSPORT, subject,
                                    closure);
}

extern "C" zinq_status zinqHttp_GetHttpUrl(zinqHttp id, char *buffer, zinq_u32 size) noexcept
{
    return copyUrl(id, false, buffer, size);
}
extern "C" zinq_status zinqHttp_GetHttpsUrl(zinqHttp id, char *buffer, zinq_u32 size) noexcept
{
    return copyUrl(id, true, buffer, size);
}
extern "C" zinq_status zinqHttp_GetHttpName(zinqHttp id, char *buffer, zinq_u32 size) noexcept
{
    return copyName(id, false, buffer, size);
}
extern "C" zinq_status zinqHttp_GetHttpsName(zinqHttp id, char *buffer, zinq_u32 size) noexcept
{
    return copyName(id, true, buffer, size);
}
extern "C" zinq_status zinqHttp_GetHttpAddr(zinqHttp id, zinq_ipaddr32 *address) noexcept
{
    return copyField(id, false, &Listener::address, address);
}
extern "C" zinq_status zinqHttp_GetHttpsAddr(zinqHttp id, zinq_ipaddr32 *address) noexcept
{
    return copyField(id, true, &Listener::address, address);
}
// When an ephemeral port was allowed, this tells the caller which port was really bound; ntohs
// turns it into the usual number.
extern "C" zinq_status zinqHttp_GetHttpPort(zinqHttp id, zinq_ipport16 *port) noexcept
{
    return copyField(id, false, &Listener::port, port);
}
extern "C" zinq_status zinqHttp_GetHttpsPort(zinqHttp id, zinq_ipport16 *port) noexcept
{
    return copyField(id, true, &Listener::port, port);
}
