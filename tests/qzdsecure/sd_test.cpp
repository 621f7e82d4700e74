// The security store inside the test process, on a store file of its own: users and their
// password hashes, the start-up replay, the default pair, network/service pairs, subject lists
// and user certificates.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libqz/store/recfile.h"
#include "qzd/daemon.h"
#include "qzd/secure/sd.h"
#include "libqzsd/token.h"
#include "support/child.h"
#include "support/corpus.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Returns what the command prints on standard output, with trailing line ends cut so that it
// compares equal to a hash made in the process. A command that cannot be started gives an empty
// string, so callers need to check the form of the result before relying on it.
std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The parentheses make the redirection cover a whole chain joined with &&; without them only the
// last command would be silenced. The result is true only when the chain as a whole exits with
// status 0.
bool sh(const std::string &command)
{
    return system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// A store file opened as the daemon's, with the security store started on it.
class SecureStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(open(), ZINQ_OK); }
    void TearDown() override
    {
        sd_Shutdown();
        sd_Destroy();
    }
    // Opens the file before starting the security store, which works on gQzd.store. A failure to
    // open is returned as it is and sd_Start is not reached. ZINQDR_CREATE lets the same call
    // serve the first start in an empty folder and each later restart.
    zinq_status open()
    {
        if (zinq_status s = _zinqDr_Open(&gQzd.store, path().c_str(), ZINQDR_CREATE | ZINQDR_SYNC);
            s != ZINQ_OK)
            return s;
        return sd_Start();
    }
    // What a daemon restart does to the security store.
    void restart()
    {
        // The path stays the same, so sd_Start has to rebuild its state from what the operations
        // wrote. Record pointers fetched before this call must be fetched again after it. The
        // method stays void because ASSERT_EQ leaves the function without a value.
        sd_Shutdown();
        sd_Destroy();
        ASSERT_EQ(open(), ZINQ_OK);
    }
    std::string path() const { return dir_.file("secure.db"); }
    // Reads the raw file rather than going through the store, so a search also finds text left
    // behind in space that no live record uses any more.
    std::string bytes() const { return zinqtest::readFile(path()); }

    // A record written as an older or a broken daemon might have left it; its id.
    zinq_u64 rawRecord(zinq_u32 type, const std::vector<std::pair<std::string, std::string>> &strings,
                       int pwt = -1)
    {
        // Builds the record field by field and appends it straight to the store file, past the
        // checks of the sd_ operations. The running security store does not learn of it; it takes
        // effect only when a restart replays the file. A name given twice in the list is added
        // twice.
        zinqMsg m = nullptr;
        EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        for (const auto &[name, value] : strings) {
            EXPECT_EQ(zinqMsg_AddStringEx(m, name.c_str(), value.c_str(), 0), ZINQ_OK);
        }
        // The default of -1 leaves the field out altogether, which is a different record from one
        // with pwt 0.
        if (pwt >= 0) {
            EXPECT_EQ(zinqMsg_AddU32Ex(m, "pwt", static_cast<zinq_u32>(pwt), 0), ZINQ_OK);
        }
        const void *data = nullptr;
        zinq_u32 size = 0;
        zinqMsg_GetAsBytes(m, &data);
        zinqMsg_GetByteSize(m, &size);
        zinq_u64 id = 0;
        EXPECT_EQ(_zinqDr_Append(gQzd.store, &id, data, size, type), ZINQ_OK);
        // The message goes only after the append, which still needs the bytes obtained from it.
        zinqMsg_Destroy(m);
        return id;
    }
    bool recordExists(zinq_u64 id)
    {
        // Only the status matters here; size and type are there because the call fills them in.
        zinq_u32 size = 0, type = 0;
        return _zinqDr_DescribeId(gQzd.store, id, &size, &type) == ZINQ_OK;
    }
    bool authenticates(const char *user, const char *password)
    {
        // Passes no certificate, so the name and password alone decide the answer.
        return sd_UserIsAuthorized(user, password, nullptr) != ZINQ_FALSE;
    }

    zinqtest::TempDir dir_;
    // Shared by the calls of a test. The table loops empty it before each step, so that an
    // expected empty message proves the step wrote nothing rather than showing an earlier step's
    // text.
    char error_[512] = "";
};

// The MD5-crypt form, byte for byte what `openssl passwd -1` makes of the same password and
// salt; a whole MD5-crypt string as the salt uses only its salt part.
TEST(SecureCrypt, Md5CryptIsWhatOpensslPasswdMakes)
{
    struct Case {
        const char *password;
        const char *salt;
    };
    // MD5-crypt takes at most eight characters of salt, so "toolongsaltvalue" counts as
    // "toolongs". The other rows cover a one-character salt, bytes outside ASCII, blanks with a
    // dollar sign, and a password of 70 characters.
    constexpr Case kCases[] = {
        {"secret", "abcdefgh"}, {"a", "x"},          {"pässwörd", "./09AZaz"},
        {"with blanks and $ signs", "12345678"},     {"secret", "toolongsaltvalue"},
        {"0123456789012345678901234567890123456789012345678901234567890123456789", "s"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.password) + " / " + c.salt);
        // The single quotes keep the shell from splitting at blanks or expanding the dollar sign.
        // A new case must therefore not contain a single quote itself.
        const std::string expected =
            run(std::string("openssl passwd -1 -salt '") + c.salt + "' '" + c.password + "'");
        // Catches an openssl command that failed or printed nothing before its output is used as
        // the reference.
        ASSERT_EQ(expected.rfind("$1$", 0), 0u) << expected;
        char made[160];
        ASSERT_EQ(_sdUser_PasswordToMD5(c.salt, c.password, made, sizeof made), ZINQ_OK);
        EXPECT_EQ(std::string(made), expected);
        char again[160];
        ASSERT_EQ(_sdUser_PasswordToMD5(made, c.password, again, sizeof again), ZINQ_OK);
        EXPECT_EQ(std::string(again), expected);
    }
    char fresh[160];
    ASSERT_EQ(_sdUser_PasswordToMD5(nullptr, "pw", fresh, sizeof fresh), ZINQ_OK);
    // With no salt given, one of full length is made: 3 characters for "$1$", 8 of salt, 1 for the
    // separator and 22 of hash come to 34. A buffer of 34 bytes lacks room for the terminating
    // NUL, hence the refusal on the next line.
    EXPECT_EQ(strlen(fresh), 34u);
    EXPECT_EQ(_sdUser_PasswordToMD5(nullptr, "pw", fresh, 34), ZINQ_INSUFFICIENT_BUFFER);
    EXPECT_EQ(_sdUser_PasswordToMD5(nullptr, "", fresh, sizeof fresh), ZINQ_INVALID_ARG);
}

TEST(SecureCrypt, UserNameRule)
{
    // 63 + 1 + 64 makes 128 characters, the longest name accepted; the row that adds a "c" has 129
    // and is refused. The rest of the table shows that single blanks inside a name are fine, while
    // a blank at either end, two in a row, a line feed or an empty name are not.
    const std::string longest = std::string(63, 'a') + " " + std::string(64, 'b');
    struct Case {
        std::string name;
        bool valid;
    };
    const Case kCases[] = {
        {"alice", true},        {"a b c", true},        {longest, true},
        {longest + "c", false}, {" alice", false},      {"alice ", false},
        {"a  b", false},        {"a\nb", false},        {"", false},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(_sdUser_ValidName(c.name.c_str()) != ZINQ_FALSE, c.valid) << "[" << c.name << "]";
}

// Each operation's status and message; the users as the next start finds them.
TEST_F(SecureStore, UsersAreAddedChangedAndRemovedWithTheirMessages)
{
    // The password hashes a change replaces and a removal deletes.
    std::vector<std::string> hashes;
    auto hashOf = [&hashes](const char *name) {
        _sdUserRec *user = nullptr;
        // Copies the hash into a string of its own, since the operation that follows replaces or
        // deletes the record. An unknown name adds nothing, which the count of two further down
        // would reveal.
        if (_sdUser_Get(&user, name) == ZINQ_OK) hashes.push_back(user->password);
    };
    struct Step {
        const char *what;
        std::function<zinq_status(char *, size_t)> op;
        zinq_status status;
        const char *message;
    };
    // The steps build on one another and must stay in this order: "add twice" needs the alice of
    // the first step, and the new password needs her still there. The last row expects a refusal
    // with no message at all.
    const Step kSteps[] = {
        {"add", [](char *e, size_t n) { return sd_AddUser("alice", "pw-one", e, n); }, ZINQ_OK, ""},
        {"add twice", [](char *e, size_t n) { return sd_AddUser("alice", "x", e, n); },
         ZINQ_INVALID_ARG, "Entity already exists!"},
        {"bad name", [](char *e, size_t n) { return sd_AddUser("a  b", "x", e, n); },
         ZINQ_INVALID_ARG, "This user could not be created. Check the username you specified."},
        {"certificate-only user", [](char *e, size_t n) { return sd_AddSimpleUser("bob", e, n); },
         ZINQ_OK, ""},
        {"remove unknown", [](char *e, size_t n) { return sd_RemoveSimpleUser("carol", e, n); },
         ZINQ_INVALID_ARG, "This user does not exist."},
        {"password of unknown", [](char *e, size_t n) { return sd_SetUserPassword("carol", "x", e, n); },
         ZINQ_INVALID_ARG, "This user does not exist."},
        {"new password", [&](char *e, size_t n) {
             // Must come before the change; afterwards the lookup would give the new hash, which
             // rightly is in the file.
             hashOf("alice");
             return sd_SetUserPassword("alice", "pw-two", e, n);
         },
         ZINQ_OK, ""},
        {"add dave", [](char *e, size_t n) { return sd_AddUser("dave", "pw-dave", e, n); }, ZINQ_OK,
         ""},
        {"remove dave", [&](char *e, size_t n) {
             // Taken before the removal, after which there is no user left to ask.
             hashOf("dave");
             return sd_RemoveSimpleUser("dave", e, n);
         },
         ZINQ_OK, ""},
        {"no user", [](char *e, size_t n) { return sd_AddUser(nullptr, "x", e, n); },
         ZINQ_INVALID_ARG, ""},
    };
    for (const auto &step : kSteps) {
        SCOPED_TRACE(step.what);
        error_[0] = '\0';
        EXPECT_EQ(step.op(error_, sizeof error_), step.status);
        EXPECT_STREQ(error_, step.message);
    }
    // The first pass checks the state in memory, the second what the start-up replay makes of the
    // file. Each pass ends in a restart, so the file searched after the loop has been through two
    // replays.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "before the restart" : "after it");
        EXPECT_TRUE(authenticates("alice", "pw-two"));
        EXPECT_FALSE(authenticates("alice", "pw-one"));
        // Bob was added without a password. An empty one must not match that, or anyone knowing
        // the name would get in.
        EXPECT_FALSE(authenticates("bob", ""));
        EXPECT_FALSE(authenticates("dave", "pw-dave"));
        _sdUserRec *alice = nullptr;
        ASSERT_EQ(_sdUser_Get(&alice, "alice"), ZINQ_OK);
        EXPECT_EQ(alice->hashed, 1u);
        EXPECT_EQ(std::string(alice->password).rfind("$1$", 0), 0u);
        restart();
    }
    // No password is in the file, not even in the space of the versions it replaced; nor the
    // hash of a replaced password or of a removed user.
    for (const char *secret : {"pw-one", "pw-two", "pw-dave"})
        EXPECT_EQ(bytes().find(secret), std::string::npos) << secret;
    // One hash is alice's for "pw-one", the other dave's. The count keeps the loop below from
    // passing on an empty list.
    ASSERT_EQ(hashes.size(), 2u);
    for (const std::string &hash : hashes) {
        EXPECT_EQ(hash.rfind("$1$", 0), 0u);
        EXPECT_EQ(bytes().find(hash), std::string::npos) << hash;
    }
}

// At start a record the readers refuse is deleted; an older daemon's record holding a password
// in the clear is hashed and written back at once, leaving no clear text in the file.
TEST_F(SecureStore, RefusedRecordsGoAndClearPasswordsAreHashedAtStart)
{
    // Each refused record breaks one rule: two blanks in a row in the name, a pwt of 2, or no name
    // at all. The valid name "flagged" leaves the flag as the reason for the second refusal.
    const zinq_u64 twoBlanks = rawRecord(SD_RECORD_USER, {{"un", "two  blanks"}, {"pw", "x"}}, 0);
    const zinq_u64 badFlag = rawRecord(SD_RECORD_USER, {{"un", "flagged"}, {"pw", "x"}}, 2);
    const zinq_u64 noName = rawRecord(SD_RECORD_USER, {{"pw", "x"}}, 0);
    const zinq_u64 old = rawRecord(SD_RECORD_USER, {{"un", "old"}, {"pw", "Plain-Text-Pw"}}, 0);
    // Has neither a password nor the pwt field. That is a valid user, kept at start, whom no
    // password admits.
    const zinq_u64 certOnly = rawRecord(SD_RECORD_USER, {{"un", "certonly"}});
    // Both values go under the same field name in one record. The reader takes "net/svc" first and
    // then meets an entry without a slash, which condemns the whole record.
    const zinq_u64 noSlash = rawRecord(SD_RECORD_NETWORKS_SERVICES,
                                       {{"network_service", "net/svc"},
                                        {"network_service", "noslash"}});
    // This start is the first to read the raw records, so deleting and hashing both happen here.
    restart();
    for (zinq_u64 id : {twoBlanks, badFlag, noName, noSlash})
        EXPECT_FALSE(recordExists(id)) << id;
    EXPECT_TRUE(recordExists(old));
    EXPECT_TRUE(recordExists(certOnly));
    EXPECT_TRUE(authenticates("old", "Plain-Text-Pw"));
    EXPECT_FALSE(authenticates("certonly", ""));
    // Pairs read before the bad entry stay for this run.
    EXPECT_TRUE(sdNetworkService_isAuthorized("net", "svc"));
    EXPECT_EQ(bytes().find("Plain-Text-Pw"), std::string::npos);
    // The second start finds only what the first left in the file: the user comes back from the
    // hashed form, while the pair is gone along with its deleted record.
    restart();
    EXPECT_TRUE(authenticates("old", "Plain-Text-Pw"));
    EXPECT_FALSE(sdNetworkService_isAuthorized("net", "svc"));
}

// Makes the changes once, including repeated and refused ones, then checks the same expectations
// in memory and after a replay. The lists are told apart by number: what goes into 2 decides what
// may be subscribed to, what goes into 1 what may be published.
TEST_F(SecureStore, DefaultPairPairsAndSubjectListsAreKept)
{
    // An empty half of the default pair is kept as no value: the network reads back as a null
    // pointer, the service as "7500".
    EXPECT_EQ(sd_SetDefaultNetworkService("", "7500", error_, sizeof error_), ZINQ_OK);
    EXPECT_EQ(sdNetworkService_AddWithSpec("net", "", ZINQ_TRUE, error_, sizeof error_), ZINQ_OK);
    EXPECT_EQ(sdNetworkService_AddWithSpec("a", "b", ZINQ_TRUE, error_, sizeof error_), ZINQ_OK);
    EXPECT_EQ(sdNetworkService_AddWithSpec("c", "d", ZINQ_TRUE, error_, sizeof error_), ZINQ_OK);
    EXPECT_EQ(sdNetworkService_RemoveWithString("c/d", ZINQ_TRUE, error_, sizeof error_), ZINQ_OK);
    // The first removal took the pair out, so the second finds nothing and must say so instead of
    // succeeding quietly.
    EXPECT_EQ(sdNetworkService_RemoveWithString("c/d", ZINQ_TRUE, error_, sizeof error_),
              ZINQ_INVALID_ARG);
    EXPECT_STREQ(error_, "Cannot remove network and service");
    for (const char *s : {"A.>", "P.*"})
        EXPECT_EQ(sdSubject_Add(2, s, ZINQ_TRUE, error_, sizeof error_), ZINQ_OK);
    EXPECT_EQ(sdSubject_Add(2, "A.>", ZINQ_TRUE, error_, sizeof error_), ZINQ_OK); // twice: once
    EXPECT_EQ(sdSubject_Add(1, ">", ZINQ_TRUE, error_, sizeof error_), ZINQ_OK);
    EXPECT_EQ(sdSubject_Add(1, "X.Y", ZINQ_TRUE, error_, sizeof error_), ZINQ_OK);
    EXPECT_EQ(sdSubject_Remove(1, "X.Y", ZINQ_TRUE, error_, sizeof error_), ZINQ_OK);
    EXPECT_EQ(sdSubject_Remove(1, "X.Y", ZINQ_TRUE, error_, sizeof error_), ZINQ_INVALID_ARG);
    EXPECT_STREQ(error_, "Subject not in the list");
    EXPECT_EQ(sdSubject_Add(1, std::string(300, 'a').c_str(), ZINQ_TRUE, error_, sizeof error_),
              ZINQ_INVALID_SUBJECT);

    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "before the restart" : "after it");
        EXPECT_EQ(gSd->defaultNetwork, nullptr);
        ASSERT_NE(gSd->defaultService, nullptr);
        EXPECT_STREQ(gSd->defaultService, "7500");
        // The pair was added with an empty service, and a null service matches it. Naming "7500"
        // does not, even though that is the default service: the default is not filled in for the
        // comparison.
        EXPECT_TRUE(sdNetworkService_isAuthorized("net", nullptr));
        EXPECT_FALSE(sdNetworkService_isAuthorized("net", "7500"));
        EXPECT_TRUE(sdNetworkService_isAuthorized("a", "b"));
        EXPECT_FALSE(sdNetworkService_isAuthorized("c", "d"));
        struct Case {
            const char *subject;
            bool subscribable;
        };
        // "A.>" needs at least one element after A, so "A" alone fails while "A.B.C" passes. "P.*"
        // stands for exactly one element, so "P.Q.R" fails. A wildcard subscription must lie
        // within a list entry: "P.*" does, but "P.>" would reach further than its entry allows.
        constexpr Case kCases[] = {
            {"A.B", true}, {"A.B.C", true}, {"A.>", true},    {"A", false},
            {"B.>", false}, {"P.Q", true},  {"P.Q.R", false}, {"P.>", false},
            {"P.*", true},
        };
        for (const auto &c : kCases)
            EXPECT_EQ(sdSubject_IsSubscribable(c.subject) != ZINQ_FALSE, c.subscribable)
                << c.subject;
        EXPECT_TRUE(sdSubject_IsPublishable("any.thing.at.all"));
        // The ">" in list 1 admits every well-formed subject, yet one with empty elements is still
        // refused.
        EXPECT_FALSE(sdSubject_IsPublishable("..bad"));
        // Three additions to list 2 succeeded, but the repeated "A.>" left no second entry. The
        // count would show one that the matching above cannot.
        EXPECT_EQ(gSd->subscribable.count, 2u);
        restart();
    }
}

// Certificates made with the openssl command, once per run of the test program.
class UserCerts {
public:
    static UserCerts &get()
    {
        // Built at the first call and kept until the program ends, so the slow key generation
        // happens once, and only if a test asks for it.
        static UserCerts certs;
        return certs;
    }
    bool ok() const { return ok_; }
    std::string path(const std::string &file) const { return dir_.file(file); }
    std::string pem(const std::string &name) const { return zinqtest::readFile(path(name + ".pem")); }

private:
    UserCerts()
    {
        // Once a command fails, ok_ stays false and the short circuit skips the remaining ones.
        // Tests must check ok() before using the files. Each subject consists of a CN alone, which
        // the helpers below depend on.
        for (const char *name : {"A", "B", "C", "D", "E"})
            ok_ = ok_ && sh("cd '" + dir_.path() + "' && openssl req -x509 -newkey rsa:2048 -nodes "
                            "-sha256 -days 30 -subj /CN=" + name + " -keyout " + name +
                            ".key -out " + name + ".pem");
        ok_ = ok_ && sh("cd '" + dir_.path() + "' && openssl pkcs12 -export -in E.pem -inkey E.key "
                        "-passout pass:p12pass -out E.p12");
    }
    zinqtest::TempDir dir_;
    bool ok_ = true;
};

// Puts a user's list into one string, so that a whole order is compared at once: certificates A,
// B, C and D read "ABCD". A failed query gives "?" and a gap in the numbering "misnumbered",
// neither of which equals an expected list.
std::string subjects(const char *user)
{
    _sdUserCertificateRec *const *list = nullptr;
    zinq_u32 count = 0;
    char error[256];
    if (sd_GetUserCertificates(&list, &count, user, error, sizeof error) != ZINQ_OK) return "?";
    std::string out;
    for (zinq_u32 i = 0; i < count; i++) {
        // Places count from 1, so the entry at index 0 must carry order 1.
        if (list[i]->order != i + 1) return "misnumbered";
        out += list[i]->certificate->parsed->subject + 4; // after "/CN="
    }
    return out;
}

// Finds a certificate by its common name, again skipping the four characters of "/CN=". It returns
// 0 when the user holds none of that name, so 0 must not be taken for an id.
zinq_u64 idOf(const char *user, const char *cn)
{
    _sdUserCertificateRec *const *list = nullptr;
    zinq_u32 count = 0;
    char error[256];
    sd_GetUserCertificates(&list, &count, user, error, sizeof error);
    for (zinq_u32 i = 0; i < count; i++)
        if (strcmp(list[i]->certificate->parsed->subject + 4, cn) == 0)
            return list[i]->certificate->id;
    return 0;
}

// From text and from files (PEM, PKCS#12); one certificate belongs to one user only; the order
// operations; every order as the next start finds it.
TEST_F(SecureStore, UserCertificatesAreAddedOrderedAndKept)
{
    UserCerts &certs = UserCerts::get();
    ASSERT_TRUE(certs.ok());
    ASSERT_EQ(sd_AddSimpleUser("u", error_, sizeof error_), ZINQ_OK);
    ASSERT_EQ(sd_AddSimpleUser("v", error_, sizeof error_), ZINQ_OK);
    for (const char *name : {"A", "B", "C"})
        ASSERT_EQ(sd_AddCertificateFromText("u", "", certs.pem(name).c_str(), nullptr, 0, error_,
                                            sizeof error_),
                  ZINQ_OK)
            << error_;
    ASSERT_EQ(sd_AddCertificateFromFile("u", certs.path("D.pem").c_str(), nullptr, error_,
                                        sizeof error_),
              ZINQ_OK);

    struct Refusal {
        const char *what;
        std::function<zinq_status(char *, size_t)> op;
        zinq_status status;
        const char *message;
    };
    // The operations in the table capture this string by reference and run later, so it has to
    // outlive the table.
    const std::string p12 = certs.path("E.p12");
    const Refusal kRefusals[] = {
        {"held by the same user", [&](char *e, size_t n) {
             return sd_AddCertificateFromText("u", "", certs.pem("A").c_str(), nullptr, 0, e, n); },
         ZINQ_ALREADY_EXISTS,
         "This certificate is already assigned to another user. Provide another certificate."},
        {"held by another user", [&](char *e, size_t n) {
             return sd_AddCertificateFromFile("v", certs.path("B.pem").c_str(), nullptr, e, n); },
         ZINQ_ALREADY_EXISTS,
         "This certificate is already assigned to another user. Provide another certificate."},
        {"PKCS#12 with a wrong pass phrase", [&](char *e, size_t n) {
             return sd_AddCertificateFromFile("v", p12.c_str(), "wrong", e, n); },
         ZINQ_INVALID_ARG,
         "The certificate file you specified could not be opened: File not found, not accessible "
         "or invalid certificate."},
        {"text that is no certificate", [&](char *e, size_t n) {
             return sd_AddCertificateFromText("v", "", "garbage", nullptr, 0, e, n); },
         ZINQ_INVALID_ARG,
         "The text you specified does not represent a valid certificate in PEM format. Check "
         "your text input."},
        {"unknown user", [&](char *e, size_t n) {
             // Nobody holds E at this point, so only the unknown user can be the reason for the
             // refusal.
             return sd_AddCertificateFromText("w", "", certs.pem("E").c_str(), nullptr, 0, e, n); },
         ZINQ_INVALID_ARG, "The username associated with this request is invalid."},
        {"unknown id", [&](char *e, size_t n) { return sd_MoveUpCertificate(999, e, n); },
         ZINQ_INVALID_ARG, "This request contained an invalid certificate id."},
        {"remove unknown id", [&](char *e, size_t n) { return sd_RemoveUserCertificate(999, e, n); },
         ZINQ_INVALID_ARG, "A user certificate could not be located."},
    };
    for (const auto &r : kRefusals) {
        SCOPED_TRACE(r.what);
        error_[0] = '\0';
        EXPECT_EQ(r.op(error_, sizeof error_), r.status);
        EXPECT_STREQ(error_, r.message);
    }
    // Succeeds although E was already offered with a wrong pass phrase and for an unknown user,
    // which shows that a refused attempt does not leave the certificate assigned.
    EXPECT_EQ(sd_AddCertificateFromFile("v", p12.c_str(), "p12pass", error_, sizeof error_),
              ZINQ_OK)
        << error_;
    EXPECT_EQ(subjects("v"), "E");

    // Each step and the list it leaves, also after a restart.
    struct Step {
        const char *op;
        const char *cn;
        const char *after;
    };
    // Removing B from ABCD moves the last certificate into the free place, giving ADC rather than
    // ACD. Moving up the first one swaps it with the last: ADC becomes CDA. Elsewhere it swaps
    // with its neighbour: A in CDA gives CAD, then D in CAD gives CDA.
    constexpr Step kSteps[] = {
        {"remove", "B", "ADC"}, {"up", "A", "CDA"}, {"up", "A", "CAD"}, {"up", "D", "CDA"},
    };
    EXPECT_EQ(subjects("u"), "ABCD");
    for (const auto &s : kSteps) {
        SCOPED_TRACE(std::string(s.op) + " " + s.cn);
        // Looked up anew for each step, since the step before ended in a restart. An id of 0 means
        // the table names a certificate the list no longer has.
        const zinq_u64 id = idOf("u", s.cn);
        ASSERT_NE(id, 0u);
        if (strcmp(s.op, "up") == 0)
            ASSERT_EQ(sd_MoveUpCertificate(id, error_, sizeof error_), ZINQ_OK);
        else
            ASSERT_EQ(sd_RemoveUserCertificate(id, error_, sizeof error_), ZINQ_OK);
        EXPECT_EQ(subjects("u"), s.after);
        restart();
        EXPECT_EQ(subjects("u"), s.after);
    }
    // The owner gone, its certificates are free for another user.
    ASSERT_EQ(sd_RemoveSimpleUser("u", error_, sizeof error_), ZINQ_OK);
    restart();
    EXPECT_EQ(sd_AddCertificateFromText("v", "", certs.pem("A").c_str(), nullptr, 0, error_,
                                        sizeof error_),
              ZINQ_OK);
    // E was there first and keeps place 1; a newly added certificate goes to the end.
    EXPECT_EQ(subjects("v"), "EA");

    // A certificate some user holds admits whatever name and password come with it; one nobody
    // holds does not, and neither does nothing.
    auto parse = [](const std::string &pem) {
        // The buffer only refers to the text, which must live until the certificate has been read.
        // The caller owns the returned X509 and frees it; text that does not parse gives a null
        // pointer.
        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return x;
    };
    X509 *held = parse(certs.pem("A"));
    X509 *unheld = parse(certs.pem("B")); // its owner was removed
    ASSERT_TRUE(held != nullptr && unheld != nullptr);
    EXPECT_TRUE(sd_UserIsAuthorized("v", "wrong", held));
    EXPECT_TRUE(sd_UserIsAuthorized(nullptr, nullptr, held));
    EXPECT_FALSE(sd_UserIsAuthorized("v", "wrong", unheld));
    EXPECT_FALSE(sd_UserIsAuthorized(nullptr, nullptr, nullptr));
    X509_free(held);
    X509_free(unheld);
}

// What the pages show of a certificate: its place, origin, version, serial, validity, key type
// (by the key's kind and size, none for keys that are neither RSA nor DSA) and names.
TEST_F(SecureStore, CertificateViewsShowWhatTheCertificateHolds)
{
    // Keeps the keys and parameter files apart from the folder that holds the store file.
    zinqtest::TempDir keys;
    struct Case {
        const char *cn;
        const char *newkey;
        const char *keyType; // nullptr: none
    };
    // The size appears in the key type only for certain lengths: 1024 and 2048 bits are named,
    // while 3072 gives plain "RSA". An elliptic-curve key has no type to show, and the view then
    // holds a null pointer, not an empty string.
    const Case kCases[] = {
        {"r1", "rsa:1024", "RSA-1024"},
        {"r2", "rsa:2048", "RSA-2048"},
        {"r3", "rsa:3072", "RSA"},
        {"d1", "dsa:dsa.param", "DSA-1024"},
        {"e1", "ec:ec.param", nullptr},
    };
    // The DSA and EC rows name these parameter files in their -newkey argument, so both must exist
    // before the loop.
    ASSERT_TRUE(sh("cd '" + keys.path() + "' && openssl dsaparam -out dsa.param 1024 && "
                   "openssl ecparam -name prime256v1 -out ec.param"));
    ASSERT_EQ(sd_AddSimpleUser("u", error_, sizeof error_), ZINQ_OK);
    for (const auto &c : kCases) {
        const std::string pem = keys.file(std::string(c.cn) + ".pem");
        // Every round overwrites k.key, which does no harm because only the certificate file is
        // used afterwards. The fixed serial number gives the view a value to be checked against.
        ASSERT_TRUE(sh("cd '" + keys.path() + "' && openssl req -x509 -newkey " + c.newkey +
                       " -nodes -sha256 -days 30 -set_serial 4660 -subj /CN=" + c.cn +
                       " -keyout k.key -out " + pem))
            << c.cn;
        ASSERT_EQ(sd_AddCertificateFromFile("u", pem.c_str(), nullptr, error_, sizeof error_),
                  ZINQ_OK)
            << c.cn << ": " << error_;
    }
    zinq_u32 order = 0;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.cn);
        _sdCertificateViewRec *view = nullptr;
        ASSERT_EQ(sd_GetCertificateView(&view, idOf("u", c.cn), error_, sizeof error_), ZINQ_OK);
        // Certificates were added in table order, so the n-th row must be found at place n,
        // counting from 1.
        EXPECT_EQ(view->order, ++order);
        // For a certificate added from a file, the origin is the path it was given by.
        EXPECT_EQ(std::string(view->origin), keys.file(std::string(c.cn) + ".pem"));
        // X.509 encodes versions from zero, so 2 stands for a version 3 certificate.
        EXPECT_EQ(view->version, 2);
        EXPECT_EQ(view->serial, 4660);
        EXPECT_EQ(std::string(view->subject), std::string("/CN=") + c.cn);
        EXPECT_EQ(std::string(view->issuer), std::string("/CN=") + c.cn);
        EXPECT_NE(std::string(view->notBefore).find(" GMT"), std::string::npos);
        EXPECT_NE(std::string(view->notAfter).find(" GMT"), std::string::npos);
        if (c.keyType == nullptr) {
            EXPECT_EQ(view->keyType, nullptr);
        } else {
            ASSERT_NE(view->keyType, nullptr);
            EXPECT_STREQ(view->keyType, c.keyType);
        }
        // The view is handed over to the caller and goes back through this call, after its strings
        // have been compared.
        sd_FreeCertificateView(view);
    }
    _sdCertificateViewRec *view = nullptr;
    EXPECT_EQ(sd_GetCertificateView(&view, 999, error_, sizeof error_), ZINQ_INVALID_ARG);
    EXPECT_STREQ(error_, "This request contained an invalid certificate id.");
}

} // namespace

// The secure daemon's fuzz targets' seeds: a user record as the store operations write it
// (tests/corpus/users_record/, behind the target's byte 1), and the token a client sends for
// that user (tests/corpus/tls_token/: the length byte, "user NUL password NUL").
TEST_F(SecureStore, FuzzSeedsAreTheUserRecordAndTokenOfAUser)
{
    char error[256] = "";
    ASSERT_EQ(sd_AddUser("alice", "secret", error, sizeof error), ZINQ_OK) << error;
    struct Found {
        std::vector<unsigned char> record;
    } found;
    ASSERT_EQ(_zinqDr_Scan(
                  gQzd.store,
                  [](_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32 closure, void *c) -> void * {
                      // The fourth argument carries the record's type, whatever its name says; the
                      // last one is the pointer to found. The function can capture nothing because
                      // it is passed as a plain callback, so its result travels through that
                      // pointer.
                      if (closure != SD_RECORD_USER) return nullptr;
                      auto *f = static_cast<Found *>(c);
                      // The vector gets the record's full size first, since the read copies into
                      // it. The fresh store has one user record, so nothing overwrites the result.
                      f->record.assign(size, 0);
                      _zinqDr_Get(dr, id, f->record.data(), size);
                      return nullptr;
                  },
                  &found),
              ZINQ_OK);
    ASSERT_FALSE(found.record.empty());
    const auto committed =
        zinqtest::seed("users_record", "secure_user", zinqtest::prefixed({1}, found.record));
    ASSERT_GT(committed.size(), 9u);
    zinqMsg m = nullptr;
    // Skips the prefix byte, which belongs to the fuzz target and is not part of the message.
    ASSERT_EQ(zinqMsg_CreateFromBytes(&m, committed.data() + 1), ZINQ_OK);
    const char *name = nullptr;
    EXPECT_EQ(zinqMsg_GetStringEx(m, "un", &name, 0), ZINQ_OK);
    EXPECT_STREQ(name, "alice");
    // Only after the comparison, as the name was obtained from this message.
    zinqMsg_Destroy(m);

    // The NULs are added as characters because a string literal would be cut at the first one. The
    // body is 5 + 1 + 6 + 1 = 13 bytes, so the token is 14 bytes and starts with 13. One length
    // byte limits a body to 255.
    const std::string body = std::string("alice") + '\0' + "secret" + '\0';
    const std::vector<unsigned char> token = zinqtest::prefixed(
        {static_cast<unsigned char>(body.size())}, std::vector<unsigned char>(body.begin(), body.end()));
    zinqtest::exactSeed("tls_token", "user_and_password", token);
    const char *user = nullptr, *password = nullptr;
    // Takes the body without its length byte, and the length separately, from that first byte.
    EXPECT_TRUE(_zinqSSL_SplitTokenBody(token.data() + 1, token[0], &user, &password));
    EXPECT_STREQ(user, "alice");
    EXPECT_STREQ(password, "secret");
}

} // namespace ZINQ_TEST_UNIT
