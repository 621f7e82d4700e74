// The web server through a raw socket: the exact response bytes, the request as the page
// handler sees it, the limits on what a client may send, and the timers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/http.h"
#include "libqz/link/link_support.h"
#include "support/rawhttp.h"
#include "zinq/dispatcher.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace ZINQ_TEST_UNIT {

namespace {

using linktest::LogCapture;
using linktest::MovedClock;
using linktest::waitUntil;
using zinqtest::RawHttp;

// What a page handler saw: the request's STRING fields, its post-data pairs and its subject.
struct Seen {
    // The flag ssl starts as true, so a request that arrives without a readable "ssl" field fails
    // the tests that expect false.
    std::string subject;
    std::map<std::string, std::string> fields, post;
    bool hasPost = false, ssl = true;
};

std::string str(const char *text) { return text != nullptr ? text : ""; }

// Copies the STRING fields and skips other types. When a name occurs more than once, the last
// value wins.
void collect(zinqMsg m, std::map<std::string, std::string> *out)
{
    zinq_u32 n = 0;
    zinqMsg_GetNumFields(m, &n);
    for (zinq_u32 i = 0; i < n; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(m, &f, i) == ZINQ_OK && f.type == ZINQMSG_STRING)
            (*out)[str(f.name)] = str(f.data.str);
    }
}

// A page reply with `data` as the body (every byte of it) and the content type.
std::function<void(zinqMsg)> answerWith(std::string data, const char *type)
{
    // The body is captured by value because the reply is built later, on the page thread. The type
    // is captured as a pointer, so it must outlive the page; the callers pass literals.
    return [data, type](zinqMsg r) {
        zinqMsg_AddOpaqueEx(r, "data", data.data(), static_cast<zinq_u32>(data.size()), 0);
        zinqMsg_AddStringEx(r, "content-type", type, 0);
    };
}

// The library, a server on an ephemeral loopback port, and a page queue with its own thread.
class HttpServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, which is read back into port_ for the clients.
        // No request is served until a test calls start, so pages can be added first.
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
        ASSERT_EQ(zinqHttp_Create(&server_, "127.0.0.1:0", nullptr, ZINQ_TRUE), ZINQ_OK);
        ASSERT_EQ(zinqHttp_GetHttpPort(server_, &port_), ZINQ_OK);
        ASSERT_EQ(zinqQueue_Create(&pages_), ZINQ_OK);
    }
    void TearDown() override
    {
        // The dispatcher goes first, before the listeners and the queue it serves. Its handle is
        // still 0 in a test that did not call start.
        if (pageThread_ != 0) zinqDispatcher_Destroy(pageThread_);
        for (zinqEvent e : listeners_) zinqEvent_DestroyEx(e, nullptr);
        zinqHttp_Destroy(server_);
        zinqQueue_DestroyEx(pages_, nullptr, nullptr);
        zinq_Close();
    }

    // A page whose handler records the request and answers with `reply`'s fields.
    struct Page {
        // Serves as the closure of a listener, leading from the static callback back to the
        // fixture and to the reply to give.
        HttpServer *test;
        std::function<void(zinqMsg)> reply;
    };
    void addPage(const char *name, std::function<void(zinqMsg)> reply)
    {
        // Each page is allocated on its own, because its address is given to the listener and must
        // not move when the vector grows.
        pagesMade_.push_back(std::make_unique<Page>(Page{this, std::move(reply)}));
        zinqEvent e = 0;
        ASSERT_EQ(zinqHttp_CreateListener(server_, &e, pages_, onPage, name,
                                          pagesMade_.back().get()),
                  ZINQ_OK);
        listeners_.push_back(e);
    }
    void addTextPage(const char *name, const std::string &body)
    {
        // The terminator is part of the data, so the client receives it as the last byte of the
        // body.
        addPage(name, answerWith(body + std::string(1, '\0'), "text/html"));
    }
    void start()
    {
        ASSERT_EQ(zinqHttp_Start(server_), ZINQ_OK);
        ASSERT_EQ(zinqDispatcher_CreateEx(&pageThread_, pages_, -1), ZINQ_OK);
    }
    // Runs on the page thread. It copies what the tests look at out of the request, stores it
    // under the mutex and then answers.
    static void onPage(zinqEvent, zinqMsg request, void *closure)
    {
        auto *page = static_cast<Page *>(closure);
        Seen s;
        const char *subject = nullptr;
        zinqMsg_GetSendSubject(request, &subject);
        s.subject = str(subject);
        collect(request, &s.fields);
        zinqMsg post = nullptr;
        if (zinqMsg_GetMsgEx(request, "post-data", &post, 0) == ZINQ_OK) {
            // Set as soon as the request has a "post-data" message, even an empty one; this
            // separates an empty body from no body.
            s.hasPost = true;
            collect(post, &s.post);
        }
        zinqMsg meta = nullptr;
        zinq_bool ssl = ZINQ_TRUE;
        if (zinqMsg_GetMsgEx(request, "qz-meta", &meta, 0) == ZINQ_OK &&
            zinqMsg_GetBoolEx(meta, "ssl", &ssl, 0) == ZINQ_OK)
            s.ssl = ssl != ZINQ_FALSE;
        {
            std::lock_guard<std::mutex> lock(page->test->mutex_);
            // Stored before the reply is sent, so a test that has received its response finds the
            // request in seen().
            page->test->seen_.push_back(s);
        }
        if (!page->reply) return; // a handler that never answers
        zinqMsg reply = nullptr;
        zinqMsg_Create(&reply);
        page->reply(reply);
        zinqTransport_SendReply(ZINQ_ID_PROCESS_TRANSPORT, reply, request);
        zinqMsg_Destroy(reply);
    }
    std::vector<Seen> seen()
    {
        // Returns a copy, since the page thread may append while the test is reading.
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::string subjectOf(const char *page) const
    {
        // The port is kept in network byte order and converted here. Port 8080 and page a.html
        // give "_HTTP.8080.a.html".
        return "_HTTP." + std::to_string(ntohs(port_)) + "." + page;
    }

    zinqHttp server_ = 0;
    zinq_ipport16 port_ = 0;
    zinqQueue pages_ = 0;
    zinqDispatcher pageThread_ = 0;
    std::vector<zinqEvent> listeners_;
    std::vector<std::unique_ptr<Page>> pagesMade_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

const std::string kServer = std::string("Server: QLX/Larkspire HTTP Server ") + "8.4.5\r\n";

TEST_F(HttpServer, ResponsesCarryTheExactStatusLinesAndHeaders)
{
    struct Case {
        const char *page;
        std::function<void(zinqMsg)> reply;
        std::string expected;
    };
    // The bytes show three differences between the answers: the body length counts the NUL of the
    // text page, the image gets a Last-Modified line, and the challenge has no Content-Length.
    const Case cases[] = {
        {"text.html", answerWith(std::string("hi", 3), "text/html"),
         "HTTP/1.0 200 OK\r\n" + kServer +
             "Content-Length: 3\r\nContent-Type: text/html\r\nConnection: close\r\n"
             "X-Frame-Options: deny\r\n\r\nhi" + std::string(1, '\0')},
        {"logo.jpg", answerWith("\xff\xd8", "image/jpeg"),
         "HTTP/1.0 200 OK\r\n" + kServer +
             "Last-Modified: Sat, 1 Jan 2000 00:00:01 GMT\r\nContent-Length: 2\r\n"
             "Content-Type: image/jpeg\r\nConnection: close\r\nX-Frame-Options: deny\r\n\r\n"
             "\xff\xd8"},
        {"secret.html",
         [](zinqMsg r) {
             zinqMsg_AddStringEx(r, "auth-type", "Basic", 0);
             zinqMsg_AddStringEx(r, "realm", "QZ Daemon Administration", 0);
         },
         "HTTP/1.0 401 Authorization Required\r\n" + kServer +
             "WWW-Authenticate: Basic realm=\"QZ Daemon Administration\"\r\n"
             "Content-Type: text/html\r\nConnection: close\r\nX-Frame-Options: deny\r\n\r\n"},
        // Neither a body with its type nor a challenge: closed unanswered.
        {"broken.html", [](zinqMsg r) { zinqMsg_AddOpaqueEx(r, "data", "x", 1, 0); }, ""},
    };
    for (const auto &c : cases) addPage(c.page, c.reply);
    start();
    for (const auto &c : cases) {
        // The server closes the connection after its answer, so each case needs a client of its
        // own.
        RawHttp client(port_);
        client.send(std::string("GET /") + c.page + " HTTP/1.0\r\n\r\n");
        bool closed = false;
        EXPECT_EQ(client.response(&closed), c.expected) << c.page;
        EXPECT_TRUE(closed) << c.page;
    }
}

TEST_F(HttpServer, RequestsReachTheirPageAsMessages)
{
    struct Case {
        const char *name;
        std::string request;
        std::string subject; // page name
        std::map<std::string, std::string> fields;
        bool hasPost;
        std::map<std::string, std::string> post;
    };
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // In the form case, "n%41me" decodes to "nAme", "a+b%21" to "a b!", and the pair without a
    // name is dropped. In the text case nothing is decoded, so "%41+ " arrives as sent, with its
    // trailing blank. The announced lengths 26 and 13 are the exact byte counts.
    const Case cases[] = {
        {"root is the index page", "GET / HTTP/1.0\r\n\r\n", "index.html",
         {{"method", "GET"}, {"version", "HTTP/1.0"}}, false, {}},
        {"slashes become dots, arguments follow '?'", "GET /a/b.html?x=1 HTTP/1.1\r\n\r\n",
         "a.b.html", {{"method", "GET"}, {"session-args", "x=1"}, {"version", "HTTP/1.1"}},
         false, {}},
        {"names lower-cased, trailing blanks kept",
         "GET /a.html HTTP/1.0\r\nX-Thing:   v a  \r\nHost: h\r\n\r\n", "a.html",
         {{"x-thing", "v a  "}, {"host", "h"}}, false, {}},
        {"line feeds alone end lines", "GET /a.html HTTP/1.0\nHost: h\n\n", "a.html",
         {{"host", "h"}}, false, {}},
        {"empty form body", "POST /a.html HTTP/1.0\r\n" + form + "Content-Length: 0\r\n\r\n",
         "a.html", {{"method", "POST"}}, true, {}},
        {"empty text body",
         "POST /a.html HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
         "a.html", {{"method", "POST"}}, true, {}},
        {"form pairs decoded",
         "POST /a.html HTTP/1.0\r\n" + form + "Content-Length: 26\r\n\r\nn%41me=a+b%21&empty=&=skip",
         "a.html", {}, true, {{"nAme", "a b!"}, {"empty", ""}}},
        {"text pairs by line, a trailing separator ends the list",
         "POST /a.html HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\na=1\nb=%41+ \n\n",
         "a.html", {}, true, {{"a", "1"}, {"b", "%41+ "}}},
    };
    addTextPage("index.html", "i");
    addTextPage("a.b.html", "ab");
    addTextPage("a.html", "a");
    start();
    for (const auto &c : cases) {
        // The count from before the request shows that it reached a handler exactly once.
        size_t before = seen().size();
        RawHttp client(port_);
        client.send(c.request);
        std::string response = client.response();
        EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.name << ": " << response;
        auto all = seen();
        ASSERT_EQ(all.size(), before + 1) << c.name;
        Seen &s = all.back();
        EXPECT_EQ(s.subject, subjectOf(c.subject.c_str())) << c.name;
        // Fields are checked one by one, so extra ones are allowed; a missing one reads as empty
        // and fails. The post pairs below are compared as a whole.
        for (const auto &[k, v] : c.fields) EXPECT_EQ(s.fields[k], v) << c.name << " " << k;
        EXPECT_EQ(s.hasPost, c.hasPost) << c.name;
        EXPECT_EQ(s.post, c.post) << c.name;
        EXPECT_FALSE(s.ssl) << c.name;
    }
}

TEST_F(HttpServer, APostBodyInSeveralReadsIsAnsweredOnceComplete)
{
    addTextPage("big.html", "done");
    start();
    // The body is 300002 bytes. Ten go out with the headers, and the remaining 299992 follow in
    // five sends of at most 70000.
    std::string value(300000, 'v');
    std::string body = "k=" + value;
    RawHttp client(port_);
    client.send("POST /big.html HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
    // Nothing is answered while the body is short.
    bool closed = true;
    // The flag closed starts as true, so finding it false shows that the call set it and the
    // connection is still open.
    EXPECT_EQ(client.response(&closed, 0.3), "");
    EXPECT_FALSE(closed);
    for (size_t at = 10; at < body.size(); at += 70000) client.send(body.substr(at, 70000));
    EXPECT_NE(client.response().find("done"), std::string::npos);
    auto all = seen();
    ASSERT_EQ(all.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of 300000 characters.
    EXPECT_TRUE(all[0].post["k"] == value) << all[0].post["k"].size();
}

TEST_F(HttpServer, MalformedOrRefusedRequestsAreClosedUnanswered)
{
    struct Case {
        const char *name;
        std::string request;
        const char *logLine; // nullptr: a silent close
    };
    // The last length is 2^32 + 3. Cut to 32 bits it would be 3, exactly the size of the body
    // sent, and the request would pass as valid; the log line shows that it is refused as too
    // large.
    const Case cases[] = {
        {"another method", "PUT /a.html HTTP/1.0\r\n\r\n", nullptr},
        {"no version", "GET /a.html\r\n\r\n", nullptr},
        {"content type with a parameter",
         "POST /a.html HTTP/1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 3\r\n\r\na=1",
         nullptr},
        {"no content type", "POST /a.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1", nullptr},
        {"header line without a colon", "GET /a.html HTTP/1.0\r\nbroken\r\n\r\n", nullptr},
        {"page name too long", "GET /" + std::string(300, 'p') + " HTTP/1.0\r\n\r\n", nullptr},
        {"headers beyond 8192 bytes",
         "GET /a.html HTTP/1.0\r\nX: " + std::string(9000, 'h') + "\r\n\r\n",
         "Unable to complete read of http request. from 127.0.0.1:"},
        {"body above the limit",
         "POST /a.html HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(ZINQHTTP_BODY_LIMIT + 1) + "\r\n\r\na=1",
         "Insufficient memory at server from 127.0.0.1:"},
        {"a length past 32 bits",
         "POST /a.html HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: "
         "4294967299\r\n\r\na=1",
         "Insufficient memory at server from 127.0.0.1:"},
    };
    addTextPage("a.html", "a");
    start();
    for (const auto &c : cases) {
        // A new capture for each case, because two of them expect the same line and an earlier one
        // must not satisfy a later check.
        LogCapture log;
        RawHttp client(port_);
        client.send(c.request);
        bool closed = false;
        EXPECT_EQ(client.response(&closed), "") << c.name;
        EXPECT_TRUE(closed) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.name << ": " << log.text().substr(0, 300);
        }
    }
    // The page a.html exists and most of the requests name it, so an empty list proves they were
    // stopped before the handler.
    EXPECT_TRUE(seen().empty());
}

TEST_F(HttpServer, UnknownAndHostilePagesGoToTheNotFoundPage)
{
    // Registered so that near misses such as "/a.html." and "/%2e%2e/a.html" have a real page they
    // could wrongly reach.
    addTextPage("a.html", "a");
    addTextPage("_error.404", "not found");
    start();
    // "/?x=1" belongs here because the root stands for index.html, which this test does not add.
    for (const char *url : {"/nothing.html", "/?x=1", "/../../etc/passwd", "/*", "/>", "/a..html",
                            "/a.html.", "/%2e%2e/a.html", "/_HTTP.other"}) {
        RawHttp client(port_);
        client.send(std::string("GET ") + url + " HTTP/1.0\r\n\r\n");
        EXPECT_NE(client.response().find("not found"), std::string::npos) << url;
        // The subject shows that the error page's own handler was called, not that some other page
        // produced the text.
        EXPECT_EQ(seen().back().subject, subjectOf("_error.404")) << url;
    }
}

// With no "_error.404" page to fall back on, the connection ends without a byte of response; no
// clock is moved to bring this about.
TEST_F(HttpServer, WithoutANotFoundPageAnUnknownPageClosesAtOnce)
{
    addTextPage("a.html", "a");
    start();
    RawHttp client(port_);
    client.send("GET /nothing.html HTTP/1.0\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(client.response(&closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(HttpServer, AnIdleConnectionIsClosedAfterTwentySeconds)
{
    MovedClock clock;
    addTextPage("a.html", "a");
    start();
    RawHttp client(port_);
    // The blank line that ends the headers is left out, so the server keeps waiting for the rest
    // of the request.
    client.send("GET /a.html HTTP/1.0\r\n"); // never finished
    bool closed = true;
    EXPECT_EQ(client.response(&closed, 0.2), "");
    EXPECT_FALSE(closed) << "closed before its time";
    // Moving the clock one second past the limit ends the wait without the test sleeping that
    // long.
    clock.move(ZINQHTTP_REQUEST_SECONDS + 1);
    EXPECT_EQ(client.response(&closed), "");
    EXPECT_TRUE(closed);
}

// A request its handler never answers is closed when the response time is over; one answered
// with a reply that has no usable fields is closed at once, without a response.
TEST_F(HttpServer, AnUnansweredRequestIsClosedByTheResponseTimer)
{
    MovedClock clock;
    // With a null reply function, onPage records the request and returns without sending anything.
    addPage("quiet.html", nullptr);
    addPage("empty.html", [](zinqMsg) {});
    start();
    RawHttp empty(port_);
    empty.send("GET /empty.html HTTP/1.0\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(empty.response(&closed, 10), "");
    EXPECT_TRUE(closed);
    RawHttp quiet(port_);
    quiet.send("GET /quiet.html HTTP/1.0\r\n\r\n");
    // Two entries mean that the quiet request has reached its handler too. Only then may the clock
    // move, or the connection could be closed while the request is still being read and the
    // response time would go untested.
    ASSERT_TRUE(waitUntil([&] { return seen().size() == 2; }));
    EXPECT_EQ(quiet.response(&closed, 0.2), "");
    EXPECT_FALSE(closed) << "closed before its time";
    clock.move(ZINQHTTP_RESPONSE_SECONDS + 1);
    EXPECT_EQ(quiet.response(&closed), "");
    EXPECT_TRUE(closed);
}

// Bodies being read are bounded in all, not only per connection: six clients that each send
// nearly the largest body leave the server holding four of them; the oldest two are closed,
// each with a log line.
TEST_F(HttpServer, BodiesBeingReadAreBoundedInAll)
{
    addTextPage("a.html", "a");
    start();
    LogCapture log;
    std::vector<std::unique_ptr<RawHttp>> clients;
    // Two characters and LIMIT - 3 more make LIMIT - 1 bytes, one short of the announced length,
    // so each body stays unfinished and its memory stays in use.
    const std::string body = "a=" + std::string(ZINQHTTP_BODY_LIMIT - 3, 'b');
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawHttp>(port_));
        clients.back()->send("POST /a.html HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(ZINQHTTP_BODY_LIMIT) + "\r\n\r\n" + body);
    }
    bool closed = false;
    // The first two clients connected first, so theirs are the bodies given up to make room.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(clients[i]->response(&closed, 10), "") << i;
        EXPECT_TRUE(closed) << "connection " << i << " is still held";
    }
    // The newest connection must still be open and unanswered, as its body lacks one byte.
    EXPECT_EQ(clients[5]->response(&closed, 0.2), "");
    EXPECT_FALSE(closed) << "the newest body was refused";
    auto refusals = [&] {
        const std::string text = log.text(), line = "Insufficient memory at server from 127.0.0.1:";
        int n = 0;
        // Counts the occurrences of the line, because exactly one for each closed client is
        // expected.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    // The log line may show up a little later than the close that the client sees, so the count is
    // waited for.
    EXPECT_TRUE(waitUntil([&] { return refusals() == 2; })) << log.text().substr(0, 500);
    // The newest completes and is answered.
    clients[5]->send("b");
    EXPECT_NE(clients[5]->response().find("200 OK"), std::string::npos);
    // Of the six requests, only the completed one reached the page.
    EXPECT_EQ(seen().size(), 1u);
}

// A POST announcing a large body gets buffer room as its bytes come, never the announced
// length at once.
TEST(HttpBody, TheBufferGrowsWithTheBytesThatArrive)
{
    constexpr zinq_u32 kHead = 8193, kFour = ZINQHTTP_BODY_LIMIT;
    // Used is what the buffer holds, more is what is about to be added, and expected is the full
    // size of the request, here mostly 100 bytes of headers plus the body. Grown is the capacity
    // wanted back, where 0 means refusal.
    struct Case {
        zinq_u32 capacity, used, more, expected, grown;
    };
    // The need is used + more + 1. The first row needs 100 + 65536 + 1 = 65637, more than twice
    // 8193, so it gets exactly that. The third needs 21001, and doubling 20000 to 40000 covers it.
    // The fifth would double to 6000000 but stops at the whole request plus one. The last would
    // hold 300 bytes of a 150 byte request and is refused.
    const Case cases[] = {
        {kHead, 100, 65536, 100 + kFour, 65637},                           // at least the need
        {kHead, 100, 1000, 100 + kFour, kHead},                            // fits already
        {20000, 19000, 2000, 100 + kFour, 40000},                          // doubles
        {kHead, 100, 50, 150, kHead},                                      // a small body fits
        {3000000, 2999000, 65536, 100 + kFour, 100 + kFour + 1},           // capped at the need
        {kHead, 100, 200, 150, 0},                                         // beyond the request
    };
    for (const auto &c : cases)
        EXPECT_EQ(_zinqHttp_GrowCapacity(c.capacity, c.used, c.more, c.expected), c.grown)
            << c.capacity << " " << c.used << " " << c.more;
}

TEST_F(HttpServer, ASecondStartIsRefused)
{
    start();
    EXPECT_EQ(zinqHttp_Start(server_), ZINQ_ALREADY_EXISTS);
    // A handle that belongs to no server is an invalid argument, which is kept apart from a server
    // already started.
    EXPECT_EQ(zinqHttp_Start(server_ + 1000), ZINQ_INVALID_ARG);
}

TEST_F(HttpServer, GettersNameTheBoundSocket)
{
    char url[128];
    // The server is not started here: the socket is bound when the server is created, so its
    // address can already be asked for.
    ASSERT_EQ(zinqHttp_GetHttpUrl(server_, url, sizeof url), ZINQ_OK);
    char name[64];
    ASSERT_EQ(zinqHttp_GetHttpName(server_, name, sizeof name), ZINQ_OK);
    EXPECT_EQ(std::string(url),
              "http://" + std::string(name) + ":" + std::to_string(ntohs(port_)) + "/");
    // With a port of five digits the URL takes 7 + name + 1 + 5 + 1 characters and a terminator,
    // the name's length plus 15. The size given is one byte less.
    EXPECT_EQ(zinqHttp_GetHttpUrl(server_, url, static_cast<zinq_u32>(strlen(name) + 14)),
              ZINQ_INSUFFICIENT_BUFFER);
    // SetUp passes null for the second address, so this server has no HTTPS socket to name.
    EXPECT_EQ(zinqHttp_GetHttpsUrl(server_, url, sizeof url), ZINQ_NOT_FOUND);
    zinq_ipaddr32 address = 0;
    EXPECT_EQ(zinqHttp_GetHttpAddr(server_, &address), ZINQ_OK);
    // The address comes back in network byte order, like the port.
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    zinqHttp other = 0;
    // A server needs at least one address; two nulls are refused, and so is a text that can't be
    // read as one.
    EXPECT_EQ(zinqHttp_Create(&other, nullptr, nullptr, ZINQ_TRUE), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqHttp_Create(&other, "no such service", nullptr, ZINQ_TRUE), ZINQ_INVALID_ARG);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
