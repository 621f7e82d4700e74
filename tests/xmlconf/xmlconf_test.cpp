// The XML configuration export and import inside the test process: the security store on a
// store file of its own and a routing configuration of the test's own, each exported, checked
// against the grammar by xmllint, imported back without change, edited, imported, and read back
// after a restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpserver/xml.h"
#include "libqz/store/recfile.h"
#include "qzd/core/daemon.h"
#include "qzd/core/users.h"
#include "qzd/router/borderrules.h"
#include "qzd/router/config.h"
#include "qzd/secure/sd.h"
#include "qzd/xmlconf/xmlconf.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Fetches the configuration as the daemon would export it. The text comes in a buffer the caller
// owns: it is copied into a string, then handed back through _zinqXML_Free. A failed export is
// reported with its message and leaves an empty string. The checks are EXPECT and not ASSERT
// because gtest's fatal checks work only in functions that return void.
std::string exported()
{
    char *text = nullptr;
    int length = 0;
    char error[512] = "";
    EXPECT_EQ(_zinqXML_GetQzrdConfig(&text, &length, error, sizeof error), ZINQ_OK) << error;
    std::string doc = text != nullptr ? text : "";
    // The length counts the terminating NUL: a document of 10 characters reports 11.
    EXPECT_EQ(size_t(length), doc.size() + 1);
    _zinqXML_Free(text);
    return doc;
}

// What one import answered. The message is the empty string when the import wrote none, which some
// cases below expect together with a refusal.
struct Imported {
    zinq_status status;
    std::string error;
};

// Imports a document and hands back the outcome without judging it, since many tests want a
// refusal. The size passed leaves the NUL out, unlike the length an export reports.
Imported import(const std::string &doc)
{
    char error[512] = "";
    zinq_status s = _zinqXML_QzrdConfig(doc.data(), doc.size(), error, sizeof error);
    return {s, error};
}

// xmllint's verdict on the document against the built-in grammar, network off.
void expectValid(const zinqtest::TempDir &dir, const std::string &doc)
{
    // Both files go into the test's own directory and are closed before xmllint starts; text still
    // in a stdio buffer would be missing from what it reads.
    std::string dtd = dir.file("qz.dtd"), file = dir.file("config.xml");
    FILE *f = fopen(dtd.c_str(), "w");
    fputs(qz_dtd, f);
    fclose(f);
    f = fopen(file.c_str(), "w");
    fputs(doc.c_str(), f);
    fclose(f);
    // The first run collects what xmllint has to say. The grep drops its lines about the external
    // grammar that it may not load with the network off, and the DOCTYPE line and caret it prints
    // with them. What is left is a real complaint and fails the test with the document shown.
    std::string command = "xmllint --nonet --noout --dtdvalid '" + dtd + "' '" + file +
                          "' 2>&1 | grep -v 'network entity\\|failed to load external\\|DOCTYPE\\|\\^'";
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
    EXPECT_EQ(out, "") << doc;
    // A second run for the exit status: the pipeline above ends in grep, so its own status says
    // nothing about xmllint's. Here 0 means that the document is valid.
    EXPECT_EQ(system(("xmllint --nonet --noout --dtdvalid '" + dtd + "' '" + file + "' 2>/dev/null").c_str()), 0);
}

// Replaces the first occurrence only. A text that is not there fails the test, because the
// document would otherwise go on unedited and the case would check nothing; it is then returned as
// it was.
std::string replaceOnce(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// ---- the secure daemon's part ----

class SecureXml : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Chooses which part of the configuration is exported and imported. The variable is global
        // to the process, so TearDown empties it before another fixture sets its own.
        gQzdXmlParts = kQzdXmlSecurePart;
        ASSERT_EQ(open(), ZINQ_OK);
    }
    void TearDown() override
    {
        sd_Shutdown();
        sd_Destroy();
        gQzdXmlParts = {};
    }
    // Opens the store at the same path each time and starts the service on it. The first call
    // creates the file, and the one from restart() finds what the test has written. When the store
    // cannot be opened, its status is returned and sd_Start is not reached.
    zinq_status open()
    {
        if (zinq_status s = _zinqDr_Open(&gQzd.store, dir_.file("secure.db").c_str(), ZINQDR_CREATE | ZINQDR_SYNC);
            s != ZINQ_OK)
            return s;
        return sd_Start();
    }
    // Stops the service and starts it on the same file, so that what a test sees afterwards was
    // read from the store and not left in memory. A failed ASSERT in here returns from restart()
    // only; the calling test goes on.
    void restart()
    {
        sd_Shutdown();
        sd_Destroy();
        ASSERT_EQ(open(), ZINQ_OK);
    }
    // The raw content of the store file. Equal bytes before and after an import show that nothing
    // was rewritten, which is stricter than comparing the settings.
    std::string bytes() const { return zinqtest::readFile(dir_.file("secure.db")); }
    // The configuration the secure tests edit: two users, a pair with a network and one without,
    // the first of them the default. In sdSubject_Add, 1 stands for publishing and 2 for
    // subscribing: A.> is added under both and exports as yes and yes, B.* only under 2 and
    // exports as publish="no" subscribe="yes". The exact strings in the tests depend on these
    // values.
    void configure()
    {
        char e[512];
        ASSERT_EQ(sd_AddUser("alice", "alicepw", e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(sd_AddUser("bob", "bobpw", e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(sdNetworkService_AddWithSpec(";239.1.1.1", "7500", ZINQ_TRUE, e, sizeof e), ZINQ_OK);
        ASSERT_EQ(sdNetworkService_AddWithSpec("", "7600", ZINQ_TRUE, e, sizeof e), ZINQ_OK);
        ASSERT_EQ(sd_SetDefaultNetworkService(";239.1.1.1", "7500", e, sizeof e), ZINQ_OK);
        ASSERT_EQ(sdSubject_Add(1, "A.>", ZINQ_TRUE, e, sizeof e), ZINQ_OK);
        ASSERT_EQ(sdSubject_Add(2, "A.>", ZINQ_TRUE, e, sizeof e), ZINQ_OK);
        ASSERT_EQ(sdSubject_Add(2, "B.*", ZINQ_TRUE, e, sizeof e), ZINQ_OK);
    }
    bool hasUser(const char *name)
    {
        _sdUserRec *u = nullptr;
        return _sdUser_Get(&u, name) == ZINQ_OK;
    }

    // Holds the store and the files expectValid writes. As a member it outlives restart() and
    // TearDown, so the path stays valid for the whole test.
    zinqtest::TempDir dir_;
};

TEST_F(SecureXml, AnExportValidatesAndImportingItChangesNothing)
{
    configure();
    std::string doc = exported();
    expectValid(dir_, doc);
    // These strings fix the attribute order as well as the values. A pair without a network leaves
    // network-specification out, and default appears only on the pair that is the default.
    for (const char *line : {"<network-service-pair network-specification=\";239.1.1.1\" service-port=\"7500\" default=\"yes\"/>",
                             "<network-service-pair service-port=\"7600\"/>",
                             "<subject-authorization publish=\"yes\" subject=\"A.>\" subscribe=\"yes\"/>",
                             "<subject-authorization publish=\"no\" subject=\"B.*\" subscribe=\"yes\"/>",
                             "<user username=\"alice\"/>", "<user username=\"bob\"/>"}) {
        EXPECT_NE(doc.find(line), std::string::npos) << line << "\n" << doc;
    }
    // No password leaves the daemon.
    EXPECT_EQ(doc.find("password"), std::string::npos);
    EXPECT_EQ(doc.find("alicepw"), std::string::npos);

    // Taken after the export, so the comparison covers the import alone.
    std::string before = bytes();
    Imported r = import(doc);
    ASSERT_EQ(r.status, ZINQ_OK) << r.error;
    EXPECT_EQ(bytes(), before);
    // The document gives alice no password. Such an element leaves the stored one in force, so her
    // old password must still be accepted.
    EXPECT_TRUE(sd_UserIsAuthorized("alice", "alicepw", nullptr));
}

TEST_F(SecureXml, AnEditedDocumentTakesEffectAndSurvivesARestart)
{
    configure();
    std::string doc = exported();
    // What a document leaves out is removed: without her element bob is gone, and changing port
    // 7600 to 7700 takes away one pair and adds another.
    doc = replaceOnce(doc, "<user username=\"bob\"/>", "");
    doc = replaceOnce(doc, "service-port=\"7600\"", "service-port=\"7700\"");
    // Carol's attribute reads carol\"pw in the document and must arrive as carol"pw: the reader
    // takes a backslash before a quote as an escape. Standard XML has no such escape and would end
    // the value there, so xmllint could not accept this document.
    doc = replaceOnce(doc, "<user username=\"alice\"/>",
                      "<user username=\"alice\"/><subject-authorization publish=\"yes\" subject=\"C.x\" subscribe=\"no\"/>"
                      "<user username=\"carol\" password=\"carol\\\"pw\"/>");
    Imported r = import(doc);
    ASSERT_EQ(r.status, ZINQ_OK) << r.error;
    // The same checks run twice: pass 0 on the running service, which is then restarted, and pass
    // 1 on what came back from the store. A setting that was applied but not saved fails only in
    // the second.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "after the import" : "after a restart");
        EXPECT_FALSE(hasUser("bob"));
        EXPECT_TRUE(sd_UserIsAuthorized("alice", "alicepw", nullptr));
        EXPECT_TRUE(sd_UserIsAuthorized("carol", "carol\"pw", nullptr));
        // A null network asks for the pair stored without one, here the edited 7700; the pair with
        // a network is asked for by both of its parts.
        EXPECT_TRUE(sdNetworkService_isAuthorized(nullptr, "7700"));
        EXPECT_FALSE(sdNetworkService_isAuthorized(nullptr, "7600"));
        EXPECT_TRUE(sdNetworkService_isAuthorized(";239.1.1.1", "7500"));
        EXPECT_TRUE(sdSubject_IsPublishable("C.x"));
        EXPECT_FALSE(sdSubject_IsSubscribable("C.x"));
        // B.one falls under B.*, which allows subscribing only, the reverse of C.x above. Together
        // they show that the two rights are kept apart.
        EXPECT_TRUE(sdSubject_IsSubscribable("B.one"));
        EXPECT_FALSE(sdSubject_IsPublishable("B.one"));
        if (pass == 0) restart();
    }
}

TEST_F(SecureXml, RefusedDocumentsSayWhyAndAnInvalidOneChangesNothing)
{
    configure();
    std::string doc = exported();
    std::string before = bytes();
    // The message also chooses the check: null means a refusal by the grammar, whose text need
    // only mention the attribute; an empty string means that the import succeeds; anything else
    // must match exactly.
    struct Case {
        std::string doc;
        const char *error;
    } cases[] = {
        {replaceOnce(doc, "service-port=\"7600\"", "service-port=\"76/00\""),
         "'/' is not allowed as part of a network or service specification."},
        {replaceOnce(doc, "service-port=\"7600\"", "service-port=\"" + std::string(1100, '7') + "\""),
         "Your network/service pair is too long."},
        // Breaks the grammar after an edit that would remove bob: nothing happens.
        {replaceOnce(replaceOnce(doc, "<user username=\"bob\"/>", ""), "<user username=\"alice\"/>",
                     "<user/>"),
         nullptr},
        {replaceOnce(doc, "<secure-daemon-parameters>", "<secure-daemon-parameters><!-- -->"), ""},
    };
    // The documents are imported one after another into the same store. That works because each
    // must leave it byte for byte as it was, the accepted one too, since it adds only an XML
    // comment.
    for (const auto &c : cases) {
        Imported r = import(c.doc);
        if (c.error == nullptr) {
            EXPECT_EQ(r.status, ZINQ_INVALID_ARG);
            EXPECT_NE(r.error.find("username"), std::string::npos) << r.error;
        } else if (c.error[0] == '\0') {
            EXPECT_EQ(r.status, ZINQ_OK) << r.error;
        } else {
            EXPECT_EQ(r.status, ZINQ_INVALID_ARG);
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_EQ(bytes(), before);
        EXPECT_TRUE(hasUser("bob"));
    }
}

TEST_F(SecureXml, AdministratorsNeedAPasswordAndCertificateSlotsAreChecked)
{
    // No configure() here: with an empty store the export holds <security-parameters/> as a single
    // tag, which the lambda below replaces with a filled element. The ASSERT stops the test if
    // that tag is missing, as no case could then be built.
    std::string doc = exported();
    ASSERT_NE(doc.find("<security-parameters/>"), std::string::npos) << doc;
    auto with = [&](const std::string &security) {
        return replaceOnce(doc, "<security-parameters/>", "<security-parameters>" + security + "</security-parameters>");
    };
    // The name a234567890abcdefg has 17 characters, one more than the 16 allowed. The certificate
    // without PEM data is refused with no message at all, so its expected text is empty.
    struct Case {
        std::string security;
        zinq_status status;
        const char *error;
    } cases[] = {
        {"<administrator username=\"root\" password=\"\"/>", ZINQ_INVALID_ARG, "Missing password for user 'root'"},
        {"<administrator username=\"a234567890abcdefg\" password=\"x\"/>", ZINQ_INVALID_ARG,
         "User 'a234567890abcdefg'. Invalid username and/or password, a valid username or password consists of up "
         "to 16 alphanumeric characters."},
        {"<certificate index=\"5\"><PEM-data>x</PEM-data></certificate>", ZINQ_INVALID_ARG, "Invalid certificate index"},
        {"<certificate index=\"1\"/>", ZINQ_INVALID_ARG, ""},
    };
    for (const auto &c : cases) {
        // After each refusal the table of administrators must still be empty: a bad entry may not
        // leave a half-made user behind.
        Imported r = import(with(c.security));
        EXPECT_EQ(r.status, c.status) << c.security;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(gQzdUsers.count, 0u);
    }
    // The first administrators arrive with their passwords: the import says the credentials
    // changed, and neither password is kept as given. The passwords are long: a short one
    // (alphanumeric, as an administrator's must be) turns up by chance in the stored hashes,
    // which are written in an alphabet that holds it.
    Imported r = import(with("<administrator username=\"root\" password=\"Rootpw4Xq7Kd9\"/>"
                             "<administrator username=\"ops\" password=\"Opspw8Zt2Mv5\"/>"));
    // Here this status stands for an import that took effect, not for a failure: the two users are
    // in the table right after it.
    EXPECT_EQ(r.status, ZINQ_USERPASS_MISMATCH) << r.error;
    // Fatal because the next line reads the first entry of the table.
    ASSERT_EQ(gQzdUsers.count, 2u);
    EXPECT_STREQ(gQzdUsers.names[0], "root");
    for (const char *secret : {"Rootpw4Xq7Kd9", "Opspw8Zt2Mv5"})
        EXPECT_EQ(bytes().find(secret), std::string::npos) << secret;
    const char *user = nullptr;
    // The argument is name and password joined by a colon, in base64, as HTTP basic authentication
    // sends them. It is accepted only if the password from the document can be verified against
    // what was stored.
    EXPECT_EQ(_qzd_GetConfigUser(&user, "cm9vdDpSb290cHc0WHE3S2Q5"), ZINQ_OK); // root:Rootpw4Xq7Kd9
    // Nobody is logged in to the pages: the export names no administrator.
    EXPECT_EQ(exported().find("administrator"), std::string::npos);
    char e[256];
    // The table is global to the process and the loop above expects it empty, so both
    // administrators are taken out again.
    EXPECT_EQ(_qzd_RemoveConfigUser("ops", e, sizeof e), ZINQ_OK);
    EXPECT_EQ(_qzd_RemoveConfigUser("root", e, sizeof e), ZINQ_OK);
}

// ---- the routing part ----

class RoutingXml : public ::testing::Test {
protected:
    // The fixture of the running test. target() is static and takes no arguments, so this pointer
    // is its only way to the configuration.
    static RoutingXml *current;
    // Asks the fixture at each call instead of keeping a pointer: restart() replaces config_ with
    // a new object, and the next export or import must work on that one.
    static qzdXmlRoutingTarget target() { return {current->config_.get(), &current->mutex_}; }

    void SetUp() override
    {
        // Set before target is registered, because target() dereferences it.
        current = this;
        gQzdXmlParts = kQzdXmlRoutingPart;
        gQzdXmlRoutingTarget = target;
        open();
    }
    void TearDown() override
    {
        close();
        gQzdXmlParts = {};
        current = nullptr;
    }
    // Opens the store and builds an empty configuration on it; nothing stored is read here, that
    // is restart()'s task. The hooks that would act on a change to neighbors or local networks
    // only write it down in the fixture, so the tests can tell what an import touched without a
    // real router.
    void open()
    {
        ASSERT_EQ(_zinqDr_Open(&store_, dir_.file("store").c_str(), ZINQDR_CREATE), ZINQ_OK);
        config_ = std::make_unique<qzrd::RoutingConfig>();
        config_->store = store_;
        rules_ = std::make_unique<qzrd::border::ExportRules>();
        // The rules stay owned by the fixture. The lambda looks rules_ up at each call, so it
        // gives the object that belongs to the present configuration.
        config_->apply.exportRules = [this] { return rules_.get(); };
        // Only the text is kept; the first argument is dropped.
        config_->logs.configLog = [this](const std::string &, const std::string &text) {
            configLog_.push_back(text);
        };
        // Answers ZINQ_OK so that the addition goes through. An interface that is changed shows up
        // as a "-" entry followed by a "+" entry.
        config_->apply.neighborAdded = [this](qzrd::InstanceConfig &, qzrd::NeighborConfig &n) {
            events_.push_back("+neighbor " + n.name);
            return ZINQ_OK;
        };
        config_->apply.neighborRemoved = [this](qzrd::InstanceConfig &, qzrd::NeighborConfig &n) {
            events_.push_back("-neighbor " + n.name);
        };
        config_->apply.localAdded = [this](qzrd::InstanceConfig &, qzrd::LocalConfig &l) {
            events_.push_back("+local " + l.name);
            return ZINQ_OK;
        };
        config_->apply.localRemoved = [this](qzrd::InstanceConfig &, qzrd::LocalConfig &l) {
            events_.push_back("-local " + l.name);
        };
    }
    // Clears the pointer after closing, so that a second call, or one after an open that failed,
    // does not close a store twice.
    void close()
    {
        if (store_ != nullptr) _zinqDr_Close(store_);
        store_ = nullptr;
    }
    // Starts over from the file: a new store handle, a new configuration, then a replay of the
    // stored records into it. The recorded events and log lines are not cleared, so a test
    // compares them before the restart or empties them afterwards.
    void restart()
    {
        close();
        open();
        // Without a store the replay has nowhere to write, so reading the records back cannot add
        // them a second time. The store is put back afterwards for the changes that follow.
        config_->store = nullptr;
        ASSERT_EQ(qzrd::replay(*config_, store_), ZINQ_OK);
        config_->store = store_;
    }
    std::string bytes() const { return zinqtest::readFile(dir_.file("store")); }
    // The plain configuration: R1 with a neighbor of each kind, a local network with its subjects,
    // and R9 with nothing in it. Ports are passed in network byte order and exported as ordinary
    // numbers.
    void configure()
    {
        char e[512] = "";
        qzrd::RoutingConfig &c = *config_;
        ASSERT_EQ(qzrd::addInstance(c, "R1", 0, e, sizeof e), ZINQ_OK) << e;
        // An address with a remote port makes this neighbor ACTIVE in the export, with cost 2. R3
        // below has neither and becomes PASSIVE; its last number before the error buffer turns
        // compression on.
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R2", "127.0.0.1", htons(7001), nullptr, htons(7000), 2, 0, nullptr, 0, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R3", nullptr, 0, nullptr, htons(7002), 1, 0, nullptr, 1, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::enableAnyNeighbor(c, "R1", nullptr, htons(7003), 4, 0, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::addLocal(c, "R1", "lan", "7500", ";239.1.1.1", 0, 3, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::addLocalImportSubject(c, "R1", "lan", "A.>", 10, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::addLocalImportSubject(c, "R1", "lan", "B.>", 20, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::addLocalExportSubject(c, "R1", "lan", "C.>", e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::updateMemoryLimit(c, "R1", "100", e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::addInstance(c, "R9", 0, e, sizeof e), ZINQ_OK) << e;
        // Building the configuration ran the hooks too. Their entries are dropped so that events_
        // shows only what the import under test does.
        events_.clear();
    }
    // A border router "hub": an active neighbor RA, a passive one RB and a local network LAN.
    void configureBorder()
    {
        char e[512] = "";
        qzrd::RoutingConfig &c = *config_;
        // The 1 makes this a border router, where configure() passes 0 for plain ones. It is
        // exported as <border-router>.
        ASSERT_EQ(qzrd::addInstance(c, "hub", 1, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::addNeighbor(c, "hub", "RA", "127.0.0.1", htons(7001), nullptr, htons(7000), 1, 0, nullptr, 0, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::addNeighbor(c, "hub", "RB", nullptr, 0, nullptr, htons(7002), 1, 0, nullptr, 0, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::addLocal(c, "hub", "LAN", "7500", ";239.1.1.1", 0, 1, e, sizeof e), ZINQ_OK) << e;
        ASSERT_EQ(qzrd::updateMemoryLimit(c, "hub", "100", e, sizeof e), ZINQ_OK) << e;
        // Its rules: x.> from RA into RB (local-only there) and LAN, y.* from LAN into RA, the
        // inboxes from RB into LAN.
        struct {
            // One row is one subject allowed from one interface into another. localOnly is what
            // the document writes as first-border="yes".
            const char *from, *to, *subject;
            bool localOnly;
        } rules[] = {{"RA", "RB", "x.>", true}, {"RA", "LAN", "x.>", false}, {"LAN", "RA", "y.*", false},
                     {"RB", "LAN", "_INBOX.>", false}};
        for (const auto &r : rules) {
            ASSERT_EQ(qzrd::addOrRemoveBorderExportSubject(c, "hub", r.from, r.to, r.subject, ZINQ_TRUE,
                                                           r.localOnly ? ZINQ_TRUE : ZINQ_FALSE, 0, e, sizeof e),
                      ZINQ_OK)
                << e;
        }
        events_.clear();
        configLog_.clear();
    }
    // The running rules: "from:subject>to", "*" marking a local-only destination.
    std::string rules() const
    {
        // One word for each destination, so the rule for x.> from RA gives two: "RA:x.>>RB*" and
        // "RA:x.>>LAN". The first > belongs to the subject and the second separates it from the
        // destination. Destinations keep the order they have in the rule.
        std::string out;
        rules_->forEachRule([&](const std::string &from, const qzrd::border::ExportRule &r) {
            for (size_t i = 0; i < r.to.size(); ++i)
                out += (out.empty() ? "" : " ") + from + ":" + r.subject + ">" + r.to[i] + (r.localOnly[i] ? "*" : "");
        });
        return out;
    }
    // The store record of a rule, or 0 when there is no such rule. An unchanged number shows that
    // a rule was left alone and not removed and added again.
    zinq_u64 recordOf(const std::string &from, const std::string &subject) const
    {
        const qzrd::border::ExportRule *r = rules_->find(from, subject);
        return r != nullptr ? r->recordId : 0;
    }

    zinqtest::TempDir dir_;
    _zinqDr store_ = nullptr;
    std::unique_ptr<qzrd::RoutingConfig> config_;
    std::unique_ptr<qzrd::border::ExportRules> rules_;
    std::vector<std::string> configLog_;
    // Handed out by address through target() together with the configuration.
    std::recursive_mutex mutex_;
    // The hook calls in the order they came.
    std::vector<std::string> events_;
};

RoutingXml *RoutingXml::current = nullptr;

TEST_F(RoutingXml, AnExportValidatesAndImportingItChangesNothing)
{
    configure();
    std::string doc = exported();
    expectValid(dir_, doc);
    // The ACCEPT-ANY neighbor is written without a name and without the encrypted attribute. The
    // limit of "100" appears as maximum-backlog, and a router with no limit set shows 0.
    for (const char *line :
         {"<router name=\"R1\" maximum-backlog=\"100\">",
          "<neighbor type=\"ACCEPT-ANY\" local-port=\"7003\" cost=\"4\" compressed=\"no\"/>",
          "<local-network name=\"lan\" network=\";239.1.1.1\" service=\"7500\" cost=\"3\">",
          "<import subject=\"B.>\" weight=\"20\"/>", "<export subject=\"C.>\"/>",
          "<neighbor type=\"ACTIVE\" local-port=\"7000\" neighbor-name=\"R2\" remote-host=\"127.0.0.1\" "
          "remote-port=\"7001\" cost=\"2\" compressed=\"no\" encrypted=\"no\"/>",
          "<neighbor type=\"PASSIVE\" local-port=\"7002\" neighbor-name=\"R3\"",
          "<router name=\"R9\" maximum-backlog=\"0\"/>"}) {
        EXPECT_NE(doc.find(line), std::string::npos) << line << "\n" << doc;
    }
    std::string before = bytes();
    Imported r = import(doc);
    ASSERT_EQ(r.status, ZINQ_OK) << r.error;
    EXPECT_EQ(bytes(), before);
    // Equal bytes alone would not show a neighbor dropped and set up again with the same values;
    // the empty list does. The message calls front() only when the check has failed, so there is
    // an entry to show.
    EXPECT_TRUE(events_.empty()) << events_.front();
}

TEST_F(RoutingXml, ACostChangeReaddsOneNeighborAndAWeightChangeOneSubject)
{
    configure();
    std::string doc = exported();
    // Three edits of different reach: a neighbor's cost from 2 to 5, a subject's weight from 20 to
    // 30, and a router left out.
    doc = replaceOnce(doc, "remote-port=\"7001\" cost=\"2\"", "remote-port=\"7001\" cost=\"5\"");
    doc = replaceOnce(doc, "<import subject=\"B.>\" weight=\"20\"/>", "<import subject=\"B.>\" weight=\"30\"/>");
    doc = replaceOnce(doc, "<router name=\"R9\" maximum-backlog=\"0\"/>", "");
    Imported r = import(doc);
    ASSERT_EQ(r.status, ZINQ_OK) << r.error;
    // Only the neighbor whose cost changed is taken down and set up again. The new weight reaches
    // no interface hook, and R9 had no interfaces to remove.
    EXPECT_EQ(events_, (std::vector<std::string>{"-neighbor R2", "+neighbor R2"}));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "after the import" : "after a restart");
        ASSERT_EQ(config_->instances.size(), 1u);
        qzrd::InstanceConfig &inst = config_->instances[0];
        ASSERT_NE(inst.findNeighbor("R2"), nullptr);
        EXPECT_EQ(inst.findNeighbor("R2")->cost, 5u);
        ASSERT_NE(inst.findNeighbor("R3"), nullptr);
        EXPECT_TRUE(inst.findNeighbor("R3")->compression);
        qzrd::LocalConfig *lan = inst.findLocal("lan");
        ASSERT_NE(lan, nullptr);
        ASSERT_EQ(lan->imports.size(), 2u);
        // The changed subject keeps its place after A.>, also when read back from the store.
        EXPECT_EQ(lan->imports[0].subject, "A.>");
        EXPECT_EQ(lan->imports[0].weight, 10u);
        EXPECT_EQ(lan->imports[1].subject, "B.>");
        EXPECT_EQ(lan->imports[1].weight, 30u);
        EXPECT_EQ(lan->exports, std::vector<std::string>{"C.>"});
        EXPECT_TRUE(inst.acceptAny);
        EXPECT_EQ(inst.limitKb, 100u);
        if (pass == 0) restart();
    }
}

TEST_F(RoutingXml, FailuresSayWhyAndLeaveEarlierElementsApplied)
{
    configure();
    std::string doc = exported();
    // Each case breaks one requirement of an element. Since a refused import may already have
    // applied what came earlier, every case starts from what the one before left, and the store's
    // bytes are not compared here.
    struct Case {
        std::string doc;
        zinq_status status;
        const char *error;
    } cases[] = {
        {replaceOnce(doc, " remote-host=\"127.0.0.1\"", ""), ZINQ_INVALID_ARG,
         "A remote host is needed to configure a 'ACTIVE' neighbor interface."},
        {replaceOnce(doc, "local-port=\"7002\" ", ""), ZINQ_INVALID_ARG,
         "Local port number needed to configure a 'PASSIVE' neighbor interface."},
        {replaceOnce(doc, " neighbor-name=\"R3\"", ""), ZINQ_INVALID_ARG,
         "A neighbor name is required to configure a 'PASSIVE' neighbor interface."},
        {replaceOnce(doc, "type=\"ACCEPT-ANY\" local-port=\"7003\"", "type=\"ACCEPT-ANY\" local-port=\"7003\" encrypted=\"yes\""),
         ZINQ_INVALID_ARG, "Invalid configuration: encrypted connection for 'ACCEPT-ANY' neighbor interface."},
        {replaceOnce(doc, "<router name=\"R9\" maximum-backlog=\"0\"/>", "<router name=\"R1\"/>"),
         ZINQ_ALREADY_EXISTS, "Router name 'R1' is not unique."},
        {replaceOnce(doc, "<import subject=\"B.>\" weight=\"20\"/>", "<import subject=\"B.>\" weight=\"0\"/>"),
         ZINQ_INVALID_ARG, "Subject import weight must be greater than 0."},
    };
    for (const auto &c : cases) {
        Imported r = import(c.doc);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
    }
    // Not transactional: the accept-any neighbor's cost change before the refused neighbor stays.
    std::string partly = replaceOnce(doc, "<router name=\"R9\" maximum-backlog=\"0\"/>",
                                     "<router name=\"R8\"><neighbor type=\"ACTIVE\" local-port=\"7010\" neighbor-name=\"R4\"/></router>");
    // The document drops R9 and brings R8 with a neighbor that is refused. Afterwards R9 is absent
    // and R8 exists: the error does not undo the routers already handled.
    Imported r = import(partly);
    EXPECT_EQ(r.error, "A remote host is needed to configure a 'ACTIVE' neighbor interface.");
    EXPECT_EQ(config_->findInstance("R9"), nullptr);
    EXPECT_NE(config_->findInstance("R8"), nullptr);
}

// The routers of a document: `inside` in place of what qzrd-parameters holds.
std::string withRouters(const std::string &doc, const std::string &inside)
{
    // Keeps both tags and swaps what lies between them. EXPECT only reports a missing tag, so the
    // return below is needed to keep substr away from npos. An element written as one empty tag
    // would not be found.
    const size_t open = doc.find("<qzrd-parameters>"), close = doc.find("</qzrd-parameters>");
    EXPECT_NE(open, std::string::npos) << doc;
    EXPECT_NE(close, std::string::npos) << doc;
    if (open == std::string::npos || close == std::string::npos) return doc;
    const size_t from = open + strlen("<qzrd-parameters>");
    return doc.substr(0, from) + inside + doc.substr(close);
}

TEST_F(RoutingXml, ABorderRouterIsExportedAsTheOnlyRouterAndImportingItChangesNothing)
{
    configureBorder();
    std::string doc = exported();
    expectValid(dir_, doc);
    // Its local networks, then its neighbors.
    size_t at = 0;
    for (const char *line :
         {"<border-router name=\"hub\" maximum-backlog=\"100\">",
          "<local-network name=\"LAN\" network=\";239.1.1.1\" service=\"7500\" cost=\"1\"/>",
          "<neighbor type=\"ACTIVE\" local-port=\"7000\" neighbor-name=\"RA\"",
          "<neighbor type=\"PASSIVE\" local-port=\"7002\" neighbor-name=\"RB\"",
          // Its policies, pair by pair of its interfaces (its neighbors, then its local networks).
          "<policy from=\"RA\" to=\"RB\">", "<subject name=\"x.>\" first-border=\"yes\"/>", "</policy>",
          "<policy from=\"RA\" to=\"LAN\">", "<subject name=\"x.>\" first-border=\"no\"/>", "</policy>",
          "<policy from=\"RB\" to=\"LAN\">", "<subject name=\"_INBOX.>\" first-border=\"no\"/>", "</policy>",
          "<policy from=\"LAN\" to=\"RA\">", "<subject name=\"y.*\" first-border=\"no\"/>", "</policy>",
          "</border-router>"}) {
        // Each search starts where the last line was found, so the lines must come in this order,
        // which also ties each subject to the policy it follows.
        const size_t found = doc.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << doc;
        if (found != std::string::npos) at = found;
    }
    // The space matters: "<border-router " does not contain "<router ", so this finds plain
    // routers only.
    EXPECT_EQ(doc.find("<router "), std::string::npos) << doc;
    // A pair of interfaces without rules gets no policy element.
    EXPECT_EQ(doc.find("<policy from=\"RB\" to=\"RA\">"), std::string::npos) << doc;
    std::string before = bytes();
    Imported r = import(doc);
    ASSERT_EQ(r.status, ZINQ_OK) << r.error;
    EXPECT_EQ(bytes(), before);
    EXPECT_TRUE(events_.empty()) << events_.front();
    // No rule was removed or added either: that would have been logged.
    EXPECT_TRUE(configLog_.empty()) << configLog_.front();
}

TEST_F(RoutingXml, AnEditedPolicyAddsOrRemovesOnlyTheRulesItChanges)
{
    configureBorder();
    ASSERT_EQ(rules(), "LAN:y.*>RA RA:x.>>RB* RA:x.>>LAN RB:_INBOX.>>LAN");
    // Remembered to show later that the one rule the edits leave alone keeps its record.
    const zinq_u64 kept = recordOf("LAN", "y.*");
    ASSERT_NE(kept, 0u);
    std::string doc = exported();
    // RA into RB no longer local-only, RB's policy gone, a subject more from LAN into RA.
    doc = replaceOnce(doc, "<subject name=\"x.>\" first-border=\"yes\"/>", "<subject name=\"x.>\" first-border=\"no\"/>");
    // Erases one policy from its opening tag through its own closing tag. The end is searched from
    // the start of the policy, as the policies before it close with the same tag.
    const size_t from = doc.find("<policy from=\"RB\" to=\"LAN\">");
    ASSERT_NE(from, std::string::npos);
    doc.erase(from, doc.find("</policy>", from) + strlen("</policy>") - from);
    // The added subject has no first-border attribute and must become an ordinary rule, without
    // the "*".
    doc = replaceOnce(doc, "<subject name=\"y.*\" first-border=\"no\"/>",
                      "<subject name=\"y.*\" first-border=\"no\"/><subject name=\"z.>\"/>");
    Imported r = import(doc);
    ASSERT_EQ(r.status, ZINQ_OK) << r.error;
    // Removals come before additions. Changing only the local-only mark of x.> counts as both,
    // while y.* appears in neither.
    EXPECT_EQ(configLog_, (std::vector<std::string>{
                              "No longer allow forwarding of data on subject 'x.>' from 'RA' to 'RB'.",
                              "No longer allow forwarding of data on subject '_INBOX.>' from 'RB' to 'LAN'.",
                              "Allow forwarding of data on subject 'x.>' from 'RA' to 'RB'.",
                              "Allow forwarding of data on subject 'z.>' from 'LAN' to 'RA'.",
                          }));
    EXPECT_TRUE(events_.empty()) << events_.front();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "after the import" : "after a restart");
        // RB now follows LAN in the rule for x.>: it was taken out and added again, so it went to
        // the end. The restart must bring back the same order.
        EXPECT_EQ(rules(), "LAN:y.*>RA LAN:z.>>RA RA:x.>>LAN RA:x.>>RB");
        EXPECT_EQ(recordOf("LAN", "y.*"), kept);
        if (pass == 0) restart();
    }
    // What the restart read back exports as it was imported, and imports without a change.
    configLog_.clear();
    const std::string again = exported();
    expectValid(dir_, again);
    const std::string before = bytes();
    r = import(again);
    ASSERT_EQ(r.status, ZINQ_OK) << r.error;
    EXPECT_EQ(bytes(), before);
    EXPECT_TRUE(configLog_.empty()) << configLog_.front();
}

TEST_F(RoutingXml, ADocumentWithABorderRouterMakesAPlainConfigurationOne)
{
    configure();
    // R1 and R9 are missing from the new content, so both must go. The new neighbor listens on
    // port 7002, which R1's neighbor R3 had until then.
    const std::string doc = withRouters(
        exported(), "<border-router name=\"hub\"><neighbor type=\"PASSIVE\" local-port=\"7002\" "
                    "neighbor-name=\"RB\"/></border-router>");
    Imported r = import(doc);
    ASSERT_EQ(r.status, ZINQ_OK) << r.error;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "after the import" : "after a restart");
        ASSERT_EQ(config_->instances.size(), 1u);
        EXPECT_EQ(config_->instances[0].name, "hub");
        EXPECT_EQ(config_->instances[0].borderLevel, 1u);
        EXPECT_NE(config_->instances[0].findNeighbor("RB"), nullptr);
        if (pass == 0) restart();
    }
}

TEST_F(RoutingXml, TheBorderRouterStaysTheOnlyOneAndKeepsItsName)
{
    configureBorder();
    const std::string doc = exported();
    // The whole border-router element, cut from its opening tag through its closing one, to be
    // placed beside other routers or turned into a plain one.
    const std::string element = doc.substr(doc.find("<border-router"),
                                           doc.find("</border-router>") + strlen("</border-router>") -
                                               doc.find("<border-router"));
    // The same as a plain router, which has no policies.
    std::string plain = replaceOnce(element, "<border-router", "<router");
    plain = replaceOnce(plain, "</border-router>", "</router>");
    // From the first policy through the last, in one piece; the export writes them next to each
    // other.
    plain.erase(plain.find("<policy"), plain.rfind("</policy>") + strlen("</policy>") - plain.find("<policy"));
    // The third case keeps the name and interfaces of the border router and changes only its kind,
    // which is refused like a removal.
    struct Case {
        std::string doc;
        const char *error;
    } cases[] = {
        // The grammar already keeps a border router alone.
        {withRouters(doc, element + "<router name=\"R1\"/>"), "content does not follow the DTD"},
        {withRouters(doc, "<router name=\"R1\"/>" + element), "content does not follow the DTD"},
        {withRouters(doc, plain), "Border router may not be removed!"},
        {withRouters(doc, "<router name=\"R1\"/>"), "Border router may not be removed!"},
        {withRouters(doc, ""), "Border router may not be removed!"},
        {replaceOnce(doc, "<border-router name=\"hub\"", "<border-router name=\"other\""),
         "A border router with different name already exists!"},
    };
    const std::string before = bytes();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        Imported r = import(c.doc);
        EXPECT_NE(r.status, ZINQ_OK);
        // Searched for and not compared whole, so a message may carry more around the expected
        // text.
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        // Unlike the plain router failures, these are refused before anything is applied: store,
        // hooks and router list stay as they were.
        EXPECT_EQ(bytes(), before);
        EXPECT_TRUE(events_.empty()) << events_.front();
        ASSERT_EQ(config_->instances.size(), 1u);
        EXPECT_EQ(config_->instances[0].name, "hub");
    }
}

TEST_F(RoutingXml, APolicyThatNamesWhatIsNotThereIsRefusedBeforeAnythingOfItsRouterChanges)
{
    configureBorder();
    // Each document also changes a neighbor's cost, which is applied before the policies.
    const std::string doc =
        replaceOnce(exported(), "neighbor-name=\"RA\" remote-host=\"127.0.0.1\" remote-port=\"7001\" cost=\"1\"",
                    "neighbor-name=\"RA\" remote-host=\"127.0.0.1\" remote-port=\"7001\" cost=\"5\"");
    // Adds the policies after the exported ones, which remain in the document; the subject x.>
    // from RA to RB is therefore already there once.
    auto policy = [&](const std::string &policies) {
        return replaceOnce(doc, "</border-router>", policies + "</border-router>");
    };
    // A null message means that only the status is checked, as for the subject of 600 characters.
    struct Case {
        std::string policies;
        zinq_status status;
        const char *error;
    } cases[] = {
        {"<policy from=\"nowhere\" to=\"RB\"><subject name=\"x.>\"/></policy>", ZINQ_INVALID_ARG,
         "Attempting to configure policy for unknown interface 'nowhere'."},
        {"<policy from=\"RA\" to=\"LAN2\"><subject name=\"x.>\"/></policy>", ZINQ_INVALID_ARG,
         "Attempting to configure policy for unknown interface 'LAN2'."},
        {"<policy from=\"LAN\" to=\"LAN\"><subject name=\"x.>\"/></policy>", ZINQ_INVALID_ARG,
         "'From' and 'To' must be different."},
        {"<policy from=\"RA\" to=\"RB\"><subject name=\"y\"/><subject name=\"a..b\"/></policy>",
         ZINQ_INVALID_SUBJECT, "Invalid subject 'a..b' in the policy from 'RA' to 'RB'."},
        {"<policy from=\"RA\" to=\"RB\"><subject name=\"" + std::string(600, 'a') + "\"/></policy>",
         ZINQ_INVALID_SUBJECT, nullptr},
        {"<policy from=\"RA\" to=\"RB\"><subject name=\"x.>\" first-border=\"yes\"/></policy>"
         "<policy from=\"RA\" to=\"RB\"><subject name=\"x.>\" first-border=\"no\"/></policy>",
         ZINQ_INVALID_ARG, "Subject 'x.>' is given twice in the policy from 'RA' to 'RB'."},
    };
    const std::string before = bytes();
    for (const auto &c : cases) {
        // Cut to 80 characters so that the very long subject does not fill the output.
        SCOPED_TRACE(c.policies.substr(0, 80));
        Imported r = import(policy(c.policies));
        EXPECT_EQ(r.status, c.status) << r.error;
        if (c.error != nullptr) {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_EQ(bytes(), before);
        EXPECT_TRUE(events_.empty()) << events_.front();
        // Still 1 and not the 5 of the document: the policies are checked before the router's
        // other changes are made, even though those are applied first.
        EXPECT_EQ(config_->findInstance("hub")->findNeighbor("RA")->cost, 1u);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
