// The XML utilities: what an administrator sees of an exported document, what pasting it back
// gives, and what a posted document may never make the parser do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/xml.h"

namespace ZINQ_TEST_UNIT {

namespace {

// The children of "configuration" a parse handed to the callback (elements only).
std::vector<std::string> gSeen;

zinq_status record(xmlDocPtr, xmlNodePtr node, char *, size_t)
{
    if (node->type != XML_ELEMENT_NODE) return ZINQ_OK;
    std::string line = reinterpret_cast<const char *>(node->name);
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        xmlChar *name = xmlGetProp(c, BAD_CAST "name");
        xmlChar *backlog = xmlGetProp(c, BAD_CAST "maximum-backlog");
        line += std::string(" ") + reinterpret_cast<const char *>(c->name) + "=" +
                (name != nullptr ? reinterpret_cast<const char *>(name) : "") + "/" +
                (backlog != nullptr ? reinterpret_cast<const char *>(backlog) : "");
        xmlFree(name);
        xmlFree(backlog);
    }
    gSeen.push_back(line);
    return ZINQ_OK;
}

struct Parsed {
    zinq_status status;
    std::string error;
};

Parsed parse(const std::string &text)
{
    gSeen.clear();
    char error[512];
    memset(error, 'x', sizeof error);
    zinq_status s = _zinqHttp_XmlParse(text.data(), text.size(), record, error, sizeof error);
    return {s, error};
}

const char *kHeader = "<?xml version=\"1.0\"?>\n"
                      "<!DOCTYPE larkspire SYSTEM \"http://zinq.invalid/dtd/qz\">\n";

std::string routerDoc(const std::string &routers)
{
    return std::string(kHeader) +
           "<larkspire><configuration><security-parameters/><qzrd-parameters>" + routers +
           "</qzrd-parameters></configuration></larkspire>\n";
}

// The text shown in the page for a document whose router carries `value` in "name"... as
// libxml2 dumps it and _zinqXML_Format indents it.
std::string shownWithValue(const std::string &value)
{
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "larkspire");
    xmlDocSetRootElement(doc, root);
    xmlNodePtr config = xmlNewChild(root, nullptr, BAD_CAST "configuration", nullptr);
    xmlNewChild(config, nullptr, BAD_CAST "security-parameters", nullptr);
    xmlNodePtr q = xmlNewChild(config, nullptr, BAD_CAST "qzrd-parameters", nullptr);
    xmlNodePtr r = xmlNewChild(q, nullptr, BAD_CAST "router", nullptr);
    xmlNewProp(r, BAD_CAST "name", BAD_CAST "R1");
    xmlNodePtr l = xmlNewChild(r, nullptr, BAD_CAST "local-network", nullptr);
    xmlNewProp(l, BAD_CAST "name", BAD_CAST value.c_str());
    xmlChar *dump = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &dump, &size);
    xmlFreeDoc(doc);
    char *text = reinterpret_cast<char *>(dump);
    int length = 0;
    EXPECT_EQ(_zinqXML_Format(&text, &length), ZINQ_OK);
    std::string shown(text);
    EXPECT_EQ(size_t(length), shown.size() + 1);
    xmlFree(text);
    return shown;
}

std::string localNameAfterPaste(const std::string &shown)
{
    char error[512] = "";
    xmlDocPtr doc = _zinqXML_Parse(shown.data(), shown.size(), error, sizeof error);
    if (doc == nullptr) return std::string("<parse failed: ") + error + ">";
    xmlNodePtr n = xmlDocGetRootElement(doc);
    for (const char *name : {"configuration", "qzrd-parameters", "router", "local-network"}) {
        n = n->children;
        while (n != nullptr && (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST name) != 0)) n = n->next;
        if (n == nullptr) {
            xmlFreeDoc(doc);
            return "<missing>";
        }
    }
    xmlChar *v = xmlGetProp(n, BAD_CAST "name");
    std::string value = reinterpret_cast<const char *>(v);
    xmlFree(v);
    xmlFreeDoc(doc);
    return value;
}

TEST(XmlText, ShownValuesPasteBackUnchanged)
{
    const char *values[] = {"plain",         "say \"hi\"",        "a<b>c",     "fish & chips",
                            "back\\slash",   "end\\",             "it's",       "&amp; literal",
                            "\\\"both\\\"", "<tag attr=\"v\">", "&#65;"};
    for (const char *value : values) {
        std::string shown = shownWithValue(value);
        EXPECT_EQ(localNameAfterPaste(shown), value) << shown;
    }
    // A quote inside a value is shown behind a backslash, a bare ampersand and angle brackets as
    // themselves.
    std::string shown = shownWithValue("say \"hi\" & <go>");
    EXPECT_NE(shown.find("name=\"say \\\"hi\\\" & <go>\""), std::string::npos) << shown;
}

TEST(XmlText, TheDumpIsIndentedTwoBlanksALevel)
{
    char *text = static_cast<char *>(xmlMalloc(200));
    strcpy(text, "<?xml version=\"1.0\"?>\n<a><b x=\"1\"/><c><d/></c></a>\n");
    int length = 0;
    ASSERT_EQ(_zinqXML_Format(&text, &length), ZINQ_OK);
    EXPECT_STREQ(text, "<?xml version=\"1.0\"?>\n<a>\n  <b x=\"1\"/>\n  <c>\n    <d/>\n  </c>\n</a>\n");
    EXPECT_EQ(length, int(strlen(text)) + 1);
    xmlFree(text);
    EXPECT_EQ(_zinqXML_Format(nullptr, &length), ZINQ_INVALID_ARG);
    // An empty text stays empty.
    text = static_cast<char *>(xmlMalloc(1));
    text[0] = '\0';
    ASSERT_EQ(_zinqXML_Format(&text, &length), ZINQ_OK);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(length, 1);
    xmlFree(text);
}

TEST(XmlText, ConvertEscapesOnlyInsideValues)
{
    struct Case {
        const char *in;
        zinq_status status;
        const char *out;
    } cases[] = {
        {"<a v=\"x<y\"/>", ZINQ_OK, "<a v=\"x&#60;y\"/>"},
        {"<a v=\"x&y&#65;\"/>", ZINQ_OK, "<a v=\"x&#38;y&#65;\"/>"},
        {"<a v=\"q\\\"q\"/>", ZINQ_OK, "<a v=\"q&#34;q\"/>"},
        {"<a>x & y</a>", ZINQ_OK, "<a>x & y</a>"},
        {"<a v=\"x\\", ZINQ_INVALID_ARG, nullptr},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        EXPECT_EQ(_zinqXML_Convert(c.in, strlen(c.in), &out), c.status) << c.in;
        if (c.out != nullptr && out != nullptr) {
            EXPECT_STREQ(out, c.out);
        }
        free(out);
    }
    // Outside quotes a bare ampersand or angle bracket is still a parse error.
    Parsed p = parse(routerDoc("<router name=\"R1\"/>") + "<x & y>");
    EXPECT_EQ(p.status, ZINQ_INVALID_ARG);
    EXPECT_EQ(p.error, "XML document parse failed.");
    char *html = nullptr;
    ASSERT_EQ(_zinqXML_ToHtml("<a>b</a>", 8, &html), ZINQ_OK);
    EXPECT_STREQ(html, "&lt;a&gt;<br>b&lt;/a&gt;<br>");
    free(html);
}

TEST(XmlParse, ALongDocumentFedInPiecesReachesTheCallbackWhole)
{
    // Router names and backlogs cross the 1024-byte chunk boundaries at every offset.
    std::string routers;
    std::vector<std::string> expected;
    std::string line = "qzrd-parameters";
    for (int i = 0; i < 120; ++i) {
        std::string name = "R" + std::to_string(i) + std::string(size_t(i % 17), 'n');
        routers += "<router name=\"" + name + "\" maximum-backlog=\"" + std::to_string(i) + "\"/>";
        line += " router=" + name + "/" + std::to_string(i);
    }
    std::string doc = routerDoc(routers);
    ASSERT_GT(doc.size(), 3000u);
    Parsed p = parse(doc);
    ASSERT_EQ(p.status, ZINQ_OK) << p.error;
    ASSERT_EQ(gSeen.size(), 2u);
    EXPECT_EQ(gSeen[0], "security-parameters");
    EXPECT_EQ(gSeen[1], line);
}

TEST(XmlParse, NothingToConfigureAndTheValidatorsMessage)
{
    Parsed p = parse(std::string(kHeader) + "<larkspire url=\"http://h/\"/>");
    EXPECT_EQ(p.status, ZINQ_INVALID_ARG);
    EXPECT_EQ(p.error, "Nothing to configure.");

    struct Case {
        std::string doc;
        const char *inMessage;
    } invalid[] = {
        {routerDoc("<bogus/>"), "bogus"},
        {routerDoc("<router/>"), "name"},
        {routerDoc("<router name=\"R1\"><neighbor type=\"SIDEWAYS\"/></router>"), "SIDEWAYS"},
        {std::string(kHeader) + "<larkspire><configuration/></larkspire>", "configuration"},
    };
    for (const auto &c : invalid) {
        p = parse(c.doc);
        EXPECT_EQ(p.status, ZINQ_INVALID_ARG) << c.doc;
        EXPECT_NE(p.error.find(c.inMessage), std::string::npos) << p.error;
        EXPECT_TRUE(gSeen.empty()) << "an invalid document reached the callback";
    }
}

// A listening socket that no one should ever connect to.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 8);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    bool contacted() const
    {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) close(c);
        return c >= 0;
    }
};

TEST(XmlParse, HostileDocumentsNeverReachOutsideAndChangeNothing)
{
    Listener web;
    std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/dtd/qz";
    char dtdPath[] = "/tmp/zinq-xml-dtd-XXXXXX";
    int fd = mkstemp(dtdPath);
    ASSERT_GE(fd, 0);
    // Were this grammar read, the router would gain a default backlog.
    std::string outside = "<!ATTLIST router maximum-backlog CDATA \"777\">\n"
                          "<!ENTITY leak \"LEAKED\">\n";
    ASSERT_EQ(write(fd, outside.data(), outside.size()), ssize_t(outside.size()));
    close(fd);
    const std::string body = "<larkspire><configuration><security-parameters/><qzrd-parameters>"
                             "<router name=\"R1\"/></qzrd-parameters></configuration></larkspire>";
    for (const std::string &system : {url, std::string("file://") + dtdPath, std::string(dtdPath)}) {
        Parsed p = parse("<?xml version=\"1.0\"?>\n<!DOCTYPE larkspire SYSTEM \"" + system + "\">\n" + body);
        ASSERT_EQ(p.status, ZINQ_OK) << p.error;
        ASSERT_EQ(gSeen.size(), 2u);
        EXPECT_EQ(gSeen[1], "qzrd-parameters router=R1/") << system;
    }
    struct Case {
        std::string doc;
        const char *message;
    } refused[] = {
        // External entities, of a file and of the network.
        {"<!DOCTYPE larkspire [<!ENTITY x SYSTEM \"/etc/passwd\">]>"
         "<larkspire><configuration><security-parameters/><qzrd-parameters>"
         "<router name=\"R1\" maximum-backlog=\"&x;\"/></qzrd-parameters></configuration></larkspire>",
         "XML document declares entities, which are not accepted."},
        {"<!DOCTYPE larkspire [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]>" + body,
         nullptr},
        // Entities that grow without bound.
        {"<!DOCTYPE larkspire [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
         "<larkspire><configuration><security-parameters/><qzrd-parameters>"
         "<router name=\"R1\" maximum-backlog=\"&c;\"/></qzrd-parameters></configuration></larkspire>",
         "XML document declares entities, which are not accepted."},
        {std::string(kHeader) + "<larkspire>" + std::string(4u * 1024 * 1024, ' ') + "</larkspire>",
         "XML document too large."},
    };
    for (const auto &c : refused) {
        Parsed p = parse(c.doc);
        EXPECT_EQ(p.status, ZINQ_INVALID_ARG) << c.doc.substr(0, 80);
        if (c.message != nullptr) {
            EXPECT_EQ(p.error, c.message);
        }
        EXPECT_TRUE(gSeen.empty());
    }
    // Nesting far deeper than the grammar allows.
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<router>";
    Parsed p = parse(std::string(kHeader) + "<larkspire><configuration>" + deep);
    EXPECT_EQ(p.status, ZINQ_INVALID_ARG);
    std::string inner;
    for (int i = 0; i < 40; ++i) inner = "<local-network name=\"n\">" + inner + "</local-network>";
    p = parse(routerDoc("<router name=\"R1\">" + inner + "</router>"));
    EXPECT_EQ(p.status, ZINQ_INVALID_ARG);
    EXPECT_EQ(p.error, "XML document nested too deeply.");
    EXPECT_TRUE(gSeen.empty());
    EXPECT_FALSE(web.contacted());
    unlink(dtdPath);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
