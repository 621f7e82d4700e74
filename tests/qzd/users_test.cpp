// The administration users and the general record of the store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libqz/base/log.h"
#include "libqz/store/recfile.h"
#include "libqz/base/thread.h"
#include "qzd/daemon.h"
#include "qzd/users.h"
#include "support/corpus.h"
#include "support/daemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

using Bytes = std::vector<zinq_u8>;

// Base64 of "admin:secret", "bob:pw" and "carol:pw": what browsers send after "Basic ".
constexpr char kAdminCredential[] = "YWUkaM59x0YpbvG0";
constexpr char kBobCredential[] = "Ym9iOnB3";
constexpr char kCarolCredential[] = "Y2Fyb2w6cHc=";

// Writes the most significant byte first: 0x01020304 becomes 01 02 03 04. The record comparisons
// are byte for byte, so the order must not depend on the host.
void putU32(Bytes &b, zinq_u32 v)
{
    // The shift has to be signed, since the loop ends when it reaches -8. The cast keeps only the
    // low eight bits of each shifted value.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<zinq_u8>(v >> shift));
}

// One field as the wire has it: name area, type, size prefix, data.
void putName(Bytes &b, const char *name)
{
    // The length counts the terminating zero, which is written too: "user" becomes 5, 'u', 's',
    // 'e', 'r', 0. It is a single byte, so names have to stay short.
    b.push_back(static_cast<zinq_u8>(strlen(name) + 1));
    b.insert(b.end(), name, name + strlen(name) + 1);
}

// The size counts the terminating zero, so "admin" has n = 6 and is written as 8, 6, then the six
// bytes. From n = 120 on, the one-byte size gives way to 0x79 and a two-byte size.
void putString(Bytes &b, const char *name, const char *text)
{
    putName(b, name);
    b.push_back(8);
    const size_t n = strlen(text) + 1;
    if (n < 120) {
        b.push_back(static_cast<zinq_u8>(n));
    } else {
        b.push_back(0x79);
        // The long form's size includes its own two bytes: n = 120 is written as 0x79, 0x00, 0x7A,
        // that is 122.
        b.push_back(static_cast<zinq_u8>((n + 2) >> 8));
        b.push_back(static_cast<zinq_u8>(n + 2));
    }
    b.insert(b.end(), text, text + n);
}

// A "log" field of 5 is eleven bytes: 4, 'l', 'o', 'g', 0, then 12, 4, then 0, 0, 0, 5.
void putU32Field(Bytes &b, const char *name, zinq_u32 v)
{
    putName(b, name);
    b.push_back(12); // unsigned, generic
    b.push_back(4);  // width
    putU32(b, v);
}

// Puts the eight-byte message header in front of finished fields: the total length, which includes
// the header itself, and four fixed bytes. A lone "log" field of 11 bytes gives a length of 19.
Bytes image(const Bytes &fields)
{
    Bytes b;
    putU32(b, static_cast<zinq_u32>(fields.size() + 8));
    b.insert(b.end(), {0x99, 0x55, 0xEE, 0xAA});
    b.insert(b.end(), fields.begin(), fields.end());
    return b;
}

// Joins the names in table order, so that one string comparison checks the count, the names and
// their places, for instance "admin,dave,carol" after a removal.
std::string names(const qzdUsersRec &users)
{
    std::string all;
    for (zinq_u32 i = 0; i < users.count; i++)
        all += std::string(all.empty() ? "" : ",") + users.names[i];
    return all;
}

// A store file, the daemon-mutex stand-in and a table, as the daemon has them; the daemon log
// goes to a file of the test.
class Users : public ::testing::Test {
protected:
    void SetUp() override
    {
        storePath_ = dir_.file("store");
        ASSERT_EQ(_zinqDr_Open(&store_, storePath_.c_str(), ZINQDR_CREATE), ZINQ_OK);
        ASSERT_EQ(_zinqMutex_Create(&mutex_), ZINQ_OK);
        logPath_ = dir_.file("log");
        FILE *out = fopen(logPath_.c_str(), "w");
        ASSERT_NE(out, nullptr);
        _zinq_SetDerrorOut(out);
    }
    void TearDown() override
    {
        _qzdUsers_Clear(&users_);
        // The store is null here when replay() closed it and could not open it again.
        if (store_ != nullptr) _zinqDr_Close(store_);
        _zinqMutex_Destroy(mutex_);
        _zinqDerror_Destroy();
        _zinq_SetDerrorOut(nullptr);
    }

    // _qzdUsers_Change is given no mutex, so the lock is held around the call; find() instead
    // hands the mutex to the function it calls. The current logFlags_ go along because they are
    // written into the same record as the users.
    zinq_status change(qzdUsersOp op, const char *user, const char *credential)
    {
        zinq::MutexLock lock(mutex_);
        return _qzdUsers_Change(&users_, store_, logFlags_, op, user, credential, message_,
                                sizeof message_);
    }
    // Folds both outcomes into one string, the user's name or "(status N)", so a test can compare
    // either with a single EXPECT_EQ. The name is copied out of the table, so the result outlives
    // later changes to it.
    std::string find(const char *credential)
    {
        const char *user = nullptr;
        zinq_status s = _qzdUsers_Find(&users_, mutex_, credential, &user);
        return s == ZINQ_OK ? user : "(status " + std::to_string(s) + ")";
    }
    // Asks for the size first, to make the buffer fit, and checks that the record has the general
    // type. The checks are EXPECT because ASSERT can only be used in functions that return void.
    Bytes record(zinq_u64 id)
    {
        zinq_u32 size = 0, closure = 0;
        EXPECT_EQ(_zinqDr_DescribeId(store_, id, &size, &closure), ZINQ_OK);
        EXPECT_EQ(closure, QZD_GENERAL_RECORD_TYPE);
        Bytes b(size);
        EXPECT_EQ(_zinqDr_Get(store_, id, b.data(), size), ZINQ_OK);
        return b;
    }
    // Stores raw bytes as a general record without going through the users' code, which lets a
    // test plant a record in a form that the operations do not write.
    zinq_u64 append(const Bytes &b)
    {
        zinq_u64 id = 0;
        EXPECT_EQ(_zinqDr_Append(store_, &id, b.data(), static_cast<zinq_u32>(b.size()),
                                 QZD_GENERAL_RECORD_TYPE),
                  ZINQ_OK);
        return id;
    }
    // Closes and opens the store again and reads its general records into `into`, as start-up
    // does.
    void replay(qzdUsersRec *into, zinq_i64 *logFlags)
    {
        ASSERT_EQ(_zinqDr_Close(store_), ZINQ_OK);
        // Cleared before the file is opened again, so that TearDown does not close the old handle
        // a second time if the open fails.
        store_ = nullptr;
        ASSERT_EQ(_zinqDr_Open(&store_, storePath_.c_str(), 0), ZINQ_OK);
        // What the callback needs. The lambda must capture nothing to convert to a plain function
        // pointer, so its state travels through the void pointer. The status starts as ZINQ_OK and
        // is overwritten by each general record, so it tells of the last one read.
        struct Scan {
            qzdUsersRec *users;
            zinq_i64 *logFlags;
            zinq_status status = ZINQ_OK;
        } scan{into, logFlags};
        auto callback = [](_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32 closure,
                           void *c) -> void * {
            auto *sc = static_cast<Scan *>(c);
            if (closure == QZD_GENERAL_RECORD_TYPE)
                sc->status = _qzdUsers_Load(sc->users, dr, id, size, sc->logFlags);
            return nullptr;
        };
        ASSERT_EQ(_zinqDr_Scan(store_, callback, &scan), ZINQ_OK);
        EXPECT_EQ(scan.status, ZINQ_OK);
    }
    std::string log() const { return zinqtest::readFile(logPath_); }

    zinqtest::TempDir dir_;
    std::string storePath_, logPath_;
    _zinqDr store_ = nullptr;
    _zinqMutex mutex_ = nullptr;
    // Starts zeroed: no users, null names and recordId 0, which stands for "no record in the store
    // yet". The first successful change with a store sets the id.
    qzdUsersRec users_{};
    zinq_i64 logFlags_ = 0;
    // Not empty at the start, so that a test can see a successful change empty the buffer instead
    // of leaving it alone.
    char message_[512] = "left over";
};

// Builds the expected record by hand and compares all its bytes, which pins the field order, types
// and widths as well as the values. A change to the record's layout has to show up here.
TEST_F(Users, RecordHoldsTheUsersInOrderThenTheLogFlags)
{
    logFlags_ = 5;
    ASSERT_EQ(change(QZDUSERS_ADD, "admin", kAdminCredential), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_ADD, "bob", kBobCredential), ZINQ_OK);
    EXPECT_STREQ(message_, "");
    ASSERT_NE(users_.recordId, 0u);

    // The record keeps hashes, each with its own salt, never the credential.
    for (zinq_u32 i = 0; i < users_.count; i++)
        EXPECT_EQ(std::string(users_.credentials[i]).rfind("$6$", 0), 0u) << users_.credentials[i];
    EXPECT_STRNE(users_.credentials[0], users_.credentials[1]);

    // The hashes are taken from the table, since their salts differ from run to run; everything
    // else in the record is fixed.
    Bytes fields;
    putU32Field(fields, "usernum", 2);
    putString(fields, "user", "admin");
    putString(fields, "userpass", users_.credentials[0]);
    putString(fields, "user", "bob");
    putString(fields, "userpass", users_.credentials[1]);
    putU32Field(fields, "log", 5);
    EXPECT_EQ(record(users_.recordId), image(fields));
    // Searches the whole store file, not just the current record, for the credential in its
    // original form.
    EXPECT_EQ(zinqtest::readFile(storePath_).find(kAdminCredential), std::string::npos);
}

// Runs add, change and remove against the store, then loads a fresh table from the reopened file
// and checks that it gives the same users, record id and lookups.
TEST_F(Users, ChangesAreReplayedFromTheStore)
{
    ASSERT_EQ(change(QZDUSERS_ADD, "admin", kAdminCredential), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_ADD, "bob", "b2xk"), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_ADD, "carol", kCarolCredential), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_CHANGE, "bob", kBobCredential), ZINQ_OK);
    // The last user moves into the removed one's place.
    ASSERT_EQ(change(QZDUSERS_ADD, "dave", "ZGF2ZTpx"), ZINQ_OK);
    // The table is admin, bob, carol, dave; taking out index 1 moves dave there and leaves admin,
    // dave, carol. The replay below has to find this same order.
    ASSERT_EQ(change(QZDUSERS_REMOVE, "bob", nullptr), ZINQ_OK);
    const zinq_u64 id = users_.recordId;
    logFlags_ = 2;
    {
        zinq::MutexLock lock(mutex_);
        // Only the flags have changed, so the record is written directly, under the lock as in
        // change(). No message buffer is given here.
        ASSERT_EQ(_qzdUsers_WriteRecord(&users_, store_, logFlags_, nullptr, 0), ZINQ_OK);
    }
    EXPECT_EQ(users_.recordId, id) << "rewritten in place";

    qzdUsersRec replayed{};
    zinq_i64 flags = 0;
    replay(&replayed, &flags);
    EXPECT_EQ(names(replayed), "admin,dave,carol");
    EXPECT_EQ(replayed.recordId, id);
    EXPECT_EQ(flags, 2);
    // The flags are bits: 1 is connections, 2 subject interest and 4 subject data. The value 2
    // therefore turns on only the middle one.
    EXPECT_NE(log().find("Logging: [Connections - Off], [Subject Interest - On], "
                         "[Subject Data - Off].\n"),
              std::string::npos)
        << log();

    // The old table is freed before the replayed one takes its place. From here on users_ alone
    // owns the replayed entries and TearDown clears them, so `replayed` must not be cleared as
    // well.
    _qzdUsers_Clear(&users_);
    users_ = replayed;
    EXPECT_EQ(find(kCarolCredential), "carol");
    EXPECT_EQ(find(kAdminCredential), "admin");
    EXPECT_EQ(find(kBobCredential), "(status 27)");
    // The credential bob had before the change no longer finds him. Empty and null credentials,
    // below, get the same status as an unknown one.
    EXPECT_EQ(find("b2xk"), "(status 27)");
    EXPECT_EQ(find(""), "(status 27)");
    EXPECT_EQ(find(nullptr), "(status 27)");
}

TEST_F(Users, RefusalsLeaveTheTableAndSayWhy)
{
    // Fills each place in the table, so that the next add meets the limit. The names run from
    // "user0" up to one below QZD_MAX_USERS.
    for (int i = 0; i < QZD_MAX_USERS; i++) {
        std::string name = "user" + std::to_string(i);
        ASSERT_EQ(change(QZDUSERS_ADD, name.c_str(), "Y3JlZA=="), ZINQ_OK) << i;
    }
    struct Case {
        qzdUsersOp op;
        const char *user, *credential;
        zinq_status status;
        const char *message;
    };
    const Case cases[] = {
        {QZDUSERS_ADD, "user17", "eA==", ZINQ_INVALID_ARG,
         "Could not add user 'user17', number of users has reached the limit."},
        {QZDUSERS_ADD, nullptr, "eA==", ZINQ_INVALID_ARG, ""},
        {QZDUSERS_ADD, "user17", nullptr, ZINQ_INVALID_ARG, ""},
        {QZDUSERS_CHANGE, "user3", "", ZINQ_INVALID_ARG, ""},
        {QZDUSERS_CHANGE, "nobody", "eA==", ZINQ_NOT_FOUND, "user 'nobody' not found in record"},
        {QZDUSERS_REMOVE, "nobody", nullptr, ZINQ_NOT_FOUND, "user 'nobody' not found in record"},
    };
    // The cases share one full table, which works only because no refusal alters it. An expected
    // empty message is a real check too: the second case follows one that left text in the buffer,
    // so the call must have emptied it.
    for (const Case &c : cases) {
        EXPECT_EQ(change(c.op, c.user, c.credential), c.status) << c.message;
        EXPECT_STREQ(message_, c.message);
        EXPECT_EQ(users_.count, static_cast<zinq_u32>(QZD_MAX_USERS));
    }

    // Frees one place first, so that the add of "user3" is refused for its duplicate name and not
    // for a full table.
    ASSERT_EQ(change(QZDUSERS_REMOVE, "user16", nullptr), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_ADD, "user3", "eA=="), ZINQ_ALREADY_EXISTS);
    EXPECT_STREQ(message_,
                 "User 'user3' already exists, you may use Modify button to change password");
}

// The user at index 0 is special: removing it empties the table, where removing a later user takes
// out just that one.
TEST_F(Users, RemovingTheFirstAdministratorRemovesEveryone)
{
    ASSERT_EQ(change(QZDUSERS_ADD, "admin", kAdminCredential), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_ADD, "bob", kBobCredential), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_REMOVE, "admin", nullptr), ZINQ_OK);
    EXPECT_EQ(users_.count, 0u);
    for (int i = 0; i < QZD_MAX_USERS; i++) EXPECT_EQ(users_.names[i], nullptr);

    // The record stays in the store with a count of zero, because it also carries the log flags.
    // It is 34 bytes: 8 of header, 15 for "usernum" and 11 for "log".
    Bytes fields;
    putU32Field(fields, "usernum", 0);
    putU32Field(fields, "log", 0);
    EXPECT_EQ(record(users_.recordId), image(fields));
}

// A write that fails puts the table back as it was: here the record's id is one the store does
// not have, so the update is refused.
TEST_F(Users, AFailedWriteRestoresTheTable)
{
    ASSERT_EQ(change(QZDUSERS_ADD, "admin", kAdminCredential), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_ADD, "bob", kBobCredential), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_ADD, "carol", kCarolCredential), ZINQ_OK);
    // The three users are already written under the real id; from here each write aims at an id
    // that does not exist and is refused after the table has been changed.
    users_.recordId = 4242;
    // Copied as strings, because the changes below may replace what the table's entries hold.
    const std::string hashes[] = {users_.credentials[0], users_.credentials[1],
                                  users_.credentials[2]};

    const std::string expected = std::string("Could not record new router info: ") +
                                 zinqStatus_GetText(ZINQ_INVALID_ARG) + ".";
    struct Case {
        qzdUsersOp op;
        const char *user, *credential;
    };
    // Each kind of change has something different to undo: an added entry, a replaced hash, carol
    // moved into bob's place, and a table emptied by removing the first user.
    const Case cases[] = {{QZDUSERS_ADD, "dave", "ZGF2ZTpx"},
                          {QZDUSERS_CHANGE, "bob", "eA=="},
                          {QZDUSERS_REMOVE, "bob", nullptr},
                          {QZDUSERS_REMOVE, "admin", nullptr}};
    for (const Case &c : cases) {
        EXPECT_EQ(change(c.op, c.user, c.credential), ZINQ_INVALID_ARG) << c.user;
        EXPECT_EQ(message_, expected);
        EXPECT_EQ(names(users_), "admin,bob,carol") << c.user;
        // Names alone would not show a hash left behind by the failed password change, or one
        // paired with the wrong user after the failed removal.
        for (int i = 0; i < 3; i++) EXPECT_EQ(hashes[i], users_.credentials[i]) << c.user;
    }
    EXPECT_NE(log().find(expected + "\n"), std::string::npos) << log();
    EXPECT_EQ(find(kBobCredential), "bob");
}

TEST_F(Users, OlderRecordYieldsOneUserAndIsWrittenBackHashed)
{
    // The older form has no "usernum" and holds the credential itself instead of a hash. Loading
    // takes it as exactly one user.
    Bytes fields;
    putString(fields, "user", "admin");
    putString(fields, "userpass", kAdminCredential);
    const zinq_u64 id = append(image(fields));

    qzdUsersRec replayed{};
    zinq_i64 flags = 7; // no "log": the flags stay
    replay(&replayed, &flags);
    EXPECT_EQ(names(replayed), "admin");
    EXPECT_EQ(flags, 7);
    _qzdUsers_Clear(&users_);
    users_ = replayed;
    EXPECT_EQ(find(kAdminCredential), "admin");

    // Loading rewrote the record under the same id in the current form: a count of 1, the hash,
    // and a "log" field with the 7 the caller passed in, since the old record had none.
    Bytes now;
    putU32Field(now, "usernum", 1);
    putString(now, "user", "admin");
    putString(now, "userpass", users_.credentials[0]);
    putU32Field(now, "log", 7);
    EXPECT_EQ(record(id), image(now));
    EXPECT_EQ(zinqtest::readFile(storePath_).find(kAdminCredential), std::string::npos)
        << "the credential in the clear is still in the file";
}

// Every credential a change replaces is gone from the file, not only from the current record.
TEST_F(Users, ReplacedCredentialsLeaveNoBytesInTheStore)
{
    // Holds copies, so hashes stay known after the table has dropped them. A hash that is still in
    // use is inserted again without effect.
    std::set<std::string> held; // every hash the table held
    auto remember = [&] {
        for (zinq_u32 i = 0; i < users_.count; i++) held.insert(users_.credentials[i]);
    };
    ASSERT_EQ(change(QZDUSERS_ADD, "admin", kAdminCredential), ZINQ_OK);
    remember();
    ASSERT_EQ(change(QZDUSERS_ADD, "bob", "b2xk"), ZINQ_OK);
    remember();
    ASSERT_EQ(change(QZDUSERS_CHANGE, "bob", kBobCredential), ZINQ_OK);
    remember();
    ASSERT_EQ(change(QZDUSERS_CHANGE, "admin", "bmV3"), ZINQ_OK);
    remember();
    ASSERT_EQ(change(QZDUSERS_ADD, "carol", kCarolCredential), ZINQ_OK);
    remember();
    ASSERT_EQ(change(QZDUSERS_REMOVE, "carol", nullptr), ZINQ_OK);
    // Two hashes for admin, two for bob and one for carol. A larger number would mean that
    // changing one user had also hashed another one anew.
    ASSERT_EQ(held.size(), 5u);
    const std::string file = zinqtest::readFile(storePath_);
    for (const std::string &hash : held) {
        bool current = false;
        for (zinq_u32 i = 0; i < users_.count; i++) current |= hash == users_.credentials[i];
        // Checks both directions: the two hashes still in the table must be in the file, and the
        // three replaced or removed ones must not be.
        EXPECT_EQ(file.find(hash) != std::string::npos, current) << hash;
    }
}

// Feeds hand-made messages straight to the record reader, without a store. Users read before the
// bad pair stay in the table and are counted; the reader still reports ZINQ_INVALID_FILE.
TEST_F(Users, ReadingStopsAtTheFirstBadPair)
{
    struct Case {
        const char *what;
        Bytes fields;
        zinq_status status;
        zinq_u32 usersRead;
    };
    Bytes wrongType, missing, tooMany, unterminated;
    // The first pair is good and the second has a number for "userpass", so one user is read. The
    // "log" of 1 at the end would show in the flags if reading went on.
    putU32Field(wrongType, "usernum", 2);
    putString(wrongType, "user", "admin");
    putString(wrongType, "userpass", kAdminCredential);
    putString(wrongType, "user", "bob");
    putU32Field(wrongType, "userpass", 1);
    putU32Field(wrongType, "log", 1);

    putU32Field(missing, "usernum", 2);
    putString(missing, "user", "admin");
    putString(missing, "userpass", kAdminCredential);

    // As many pairs are present as counted, one more than fits, so it is the table's limit that
    // stops the reading and not a missing field.
    putU32Field(tooMany, "usernum", QZD_MAX_USERS + 1);
    for (int i = 0; i <= QZD_MAX_USERS; i++) {
        putString(tooMany, "user", ("u" + std::to_string(i)).c_str());
        putString(tooMany, "userpass", "$6$salt$x");
    }
    // A string "userpass" whose bytes have no terminating zero.
    putU32Field(unterminated, "usernum", 1);
    putString(unterminated, "user", "admin");
    // Written by hand because putString always adds the zero: type 8, size 3 and three letters.
    putName(unterminated, "userpass");
    unterminated.insert(unterminated.end(), {8, 3, 'a', 'b', 'c'});

    const Case cases[] = {
        {"userpass of the wrong type", wrongType, ZINQ_INVALID_FILE, 1},
        {"fewer users than counted", missing, ZINQ_INVALID_FILE, 1},
        {"more users than the table holds", tooMany, ZINQ_INVALID_FILE, QZD_MAX_USERS},
        {"credential without its zero", unterminated, ZINQ_INVALID_FILE, 0},
    };
    for (const Case &c : cases) {
        zinqMsg msg = nullptr;
        const Bytes bytes = image(c.fields);
        ASSERT_EQ(zinqMsg_CreateFromBytes(&msg, bytes.data()), ZINQ_OK) << c.what;
        zinq_i64 flags = 0;
        // The table is not cleared between cases, so the reader has to start it afresh: the last
        // case expects 0 users right after one that left QZD_MAX_USERS. The record id, here an
        // arbitrary 300, is taken over even when reading fails.
        EXPECT_EQ(_qzdUsers_ReadRecord(&users_, 300, msg, &flags, nullptr), c.status) << c.what;
        EXPECT_EQ(users_.count, c.usersRead) << c.what;
        EXPECT_EQ(flags, 0) << c.what << ": \"log\" is not read after a failure";
        EXPECT_EQ(users_.recordId, 300u) << c.what;
        zinqMsg_Destroy(msg);
    }
}

// Without a store a change still succeeds, but in memory only, and recordId stays 0. The call is
// made directly, with its own lock, because change() would pass the fixture's store.
TEST_F(Users, NothingIsWrittenWithoutAStore)
{
    zinq::MutexLock lock(mutex_);
    EXPECT_EQ(_qzdUsers_Change(&users_, nullptr, 0, QZDUSERS_ADD, "admin", kAdminCredential,
                               message_, sizeof message_),
              ZINQ_OK);
    EXPECT_EQ(users_.count, 1u);
    EXPECT_EQ(users_.recordId, 0u);
}

// ---- the daemon's table in gQzd ----

// gQzd with a store, a configuration log and a daemon log of the test; everything is put back
// at the end.
class DaemonUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Made by the first test that needs it and left in gQzd by TearDown, so later tests reuse
        // it.
        if (gQzd.mutex == nullptr) {
            ASSERT_EQ(_zinqMutex_Create(&gQzd.mutex), ZINQ_OK);
        }
        ASSERT_EQ(_zinqDr_Open(&gQzd.store, dir_.file("store").c_str(), ZINQDR_CREATE), ZINQ_OK);
        configPath_ = dir_.file("config.log");
        gQzd.configLog = fopen(configPath_.c_str(), "a");
        ASSERT_NE(gQzd.configLog, nullptr);
        logPath_ = dir_.file("log");
        FILE *out = fopen(logPath_.c_str(), "w");
        ASSERT_NE(out, nullptr);
        _zinq_SetDerrorOut(out);
        gQzd.logFlags = 0;
    }
    void TearDown() override
    {
        _qzdUsers_Clear(&gQzd.users);
        if (gQzd.store != nullptr) _zinqDr_Close(gQzd.store);
        // gQzd outlives the fixture, so closed handles are set to null; the next test would
        // otherwise start with stale ones.
        gQzd.store = nullptr;
        if (gQzd.configLog != nullptr) fclose(gQzd.configLog);
        gQzd.configLog = nullptr;
        gQzd.logFlags = 0;
        _zinqDerror_Destroy();
        _zinq_SetDerrorOut(nullptr);
    }
    // The configuration log's lines without their time stamps and program name.
    std::string configLines() const
    {
        std::string text = zinqtest::readFile(configPath_), lines;
        for (size_t at = 0; at < text.size();) {
            // Each line must contain ": " and end in a newline. The first ": " ends the prefix,
            // and the copied length includes the newline: in "p: ab\n" the colon is at 1 and the
            // end at 5, so three characters from 3 on are taken, "ab\n".
            size_t end = text.find('\n', at);
            size_t colon = text.find(": ", at);
            lines += text.substr(colon + 2, end - colon - 1);
            at = end + 1;
        }
        return lines;
    }
    std::string log() const { return zinqtest::readFile(logPath_); }

    zinqtest::TempDir dir_;
    std::string configPath_, logPath_;
    char message_[512] = "";
};

TEST_F(DaemonUsers, ChangesAreLoggedAndFoundByCredential)
{
    ASSERT_EQ(_qzd_AddConfigUser("admin", kAdminCredential, message_, sizeof message_), ZINQ_OK);
    ASSERT_EQ(_qzd_AddConfigUser("bob", "eA==", message_, sizeof message_), ZINQ_OK);
    ASSERT_EQ(_qzd_AddConfigUser("carol", kCarolCredential, message_, sizeof message_), ZINQ_OK);
    ASSERT_EQ(_qzd_ChangeUserpass("bob", kBobCredential, message_, sizeof message_), ZINQ_OK);
    // The name handed in is the table's own, which the removal frees.
    ASSERT_EQ(_qzd_RemoveConfigUser(gQzd.users.names[2], message_, sizeof message_), ZINQ_OK);
    // A refused add writes nothing to the configuration log: the five lines expected below belong
    // to the five changes that succeeded.
    EXPECT_EQ(_qzd_AddConfigUser("bob", "eA==", message_, sizeof message_), ZINQ_ALREADY_EXISTS);

    EXPECT_EQ(configLines(), "Added user [admin].\nAdded user [bob].\nAdded user [carol].\n"
                             "Changed password for user [bob].\nDeleted user [carol].\n");
    EXPECT_NE(log().find("Deleted user [carol].\n"), std::string::npos) << log();
    for (const char *credential : {kAdminCredential, kBobCredential, kCarolCredential, "eA=="})
        EXPECT_EQ(configLines().find(credential), std::string::npos);

    const char *user = nullptr;
    ASSERT_EQ(_qzd_GetConfigUser(&user, kBobCredential), ZINQ_OK);
    EXPECT_STREQ(user, "bob");
    // The lookup returns the table's own string and not a copy, so the pointer is good only until
    // that user is removed or the table is cleared.
    EXPECT_EQ(user, gQzd.users.names[1]);
    EXPECT_EQ(_qzd_GetConfigUser(&user, kCarolCredential), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(_qzd_GetConfigUser(&user, nullptr), ZINQ_NOT_PERMITTED);
}

TEST_F(DaemonUsers, StartUpScanReadsGeneralRecordsAndSkipsBadOnes)
{
    // Set before the user is added, so that the add writes the value 3 into the record and the
    // scan has something to bring back.
    gQzd.logFlags = 3;
    ASSERT_EQ(_qzd_AddConfigUser("admin", kAdminCredential, message_, sizeof message_), ZINQ_OK);
    // A record of another owner, and a general record that is no message.
    zinq_u64 other = 0, bad = 0;
    // The first four bytes claim a length of 40 while the record has 12, and the next four are not
    // the ones a message header carries.
    const zinq_u8 junk[] = {0, 0, 0, 40, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(_zinqDr_Append(gQzd.store, &other, junk, sizeof junk, 2001), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Append(gQzd.store, &bad, junk, sizeof junk, QZD_GENERAL_RECORD_TYPE),
              ZINQ_OK);
    const zinq_u64 id = gQzd.users.recordId;
    // Empties the table and the flags, so that what is checked after the scan can only have come
    // from the store. The id was noted beforehand for the comparison.
    _qzdUsers_Clear(&gQzd.users);
    gQzd.logFlags = 0;

    // The scan as a whole succeeds although one general record is unreadable: that record is
    // logged and passed over, and the user from the good one is kept.
    ASSERT_EQ(_zinqDr_Scan(gQzd.store, _qzd_ScanGeneralRecord, nullptr), ZINQ_OK);
    EXPECT_EQ(gQzd.users.count, 1u);
    EXPECT_EQ(gQzd.users.recordId, id);
    EXPECT_EQ(gQzd.logFlags, 3);
    const std::string expected = std::string("Failure processing general record: ") +
                                 zinqStatus_GetText(ZINQ_INVALID_MSG) + ". Ignoring record.\n";
    EXPECT_NE(log().find(expected), std::string::npos) << log();
    // The first and last match being the same means one message. Both junk records hold the same
    // bytes, so a second message would show that the type was not looked at.
    EXPECT_EQ(log().find(expected), log().rfind(expected)) << "only the general record is read";
    const char *user = nullptr;
    ASSERT_EQ(_qzd_GetConfigUser(&user, kAdminCredential), ZINQ_OK);
    EXPECT_STREQ(user, "admin");
}

// A store file for a daemon program, filled by the test through `store` before the daemon runs.
// Started as root the daemon runs as another user: the directory and the file are open to all.
class DaemonUsersProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        chmod(storeDir.path().c_str(), 0777);
        ASSERT_EQ(_zinqDr_Open(&store, storePath.c_str(), ZINQDR_CREATE), ZINQ_OK);
    }
    void TearDown() override
    {
        if (store != nullptr) _zinqDr_Close(store);
    }
    // Closes the store (when the test has not), runs the store daemon over it until it is ready
    // and stops it; its log.
    std::string runDaemon()
    {
        if (store != nullptr) {
            EXPECT_EQ(_zinqDr_Close(store), ZINQ_OK);
        }
        // Null from here on, so that TearDown leaves the handle alone and the test can open the
        // file again after the daemon has stopped.
        store = nullptr;
        chmod(storePath.c_str(), 0666);
        zinqtest::DaemonOptions o;
        o.program = "qzsrd";
        o.args = {"-store", storePath};
        zinqtest::Daemon daemon(o);
        daemon.start();
        EXPECT_TRUE(daemon.waitReady()) << daemon.err() << daemon.log();
        // Waits for the daemon to end with exit code 0 before the log is returned, so the tests
        // look at the store file only when the daemon is done with it.
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
        return daemon.log();
    }

    zinqtest::TempDir storeDir;
    // Initialised from storeDir, so it has to be declared after it.
    const std::string storePath = storeDir.file("store.db");
    _zinqDr store = nullptr;
};

// The daemon program reads its general record at start: an older record with a credential in
// the clear comes back from the daemon hashed.
TEST_F(DaemonUsersProgram, StoreProgramsReadTheirGeneralRecordAtStart)
{
    Bytes fields;
    putString(fields, "user", "admin");
    putString(fields, "userpass", kAdminCredential);
    // The bits 1 and 4: connections and subject data on, subject interest off, as the log line
    // below must say.
    putU32Field(fields, "log", 5);
    const Bytes older = image(fields);
    zinq_u64 id = 0;
    ASSERT_EQ(_zinqDr_Append(store, &id, older.data(), static_cast<zinq_u32>(older.size()),
                             QZD_GENERAL_RECORD_TYPE),
              ZINQ_OK);
    const std::string log = runDaemon();
    EXPECT_NE(log.find("Logging: [Connections - On], [Subject Interest - Off], "
                       "[Subject Data - On]."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Failure processing"), std::string::npos) << log;
    ASSERT_EQ(_zinqDr_Open(&store, storePath.c_str(), 0), ZINQ_OK);
    zinq_u32 size = 0;
    ASSERT_EQ(_zinqDr_DescribeId(store, id, &size, nullptr), ZINQ_OK);
    Bytes now(size);
    ASSERT_EQ(_zinqDr_Get(store, id, now.data(), size), ZINQ_OK);
    ASSERT_EQ(_zinqDr_Close(store), ZINQ_OK);
    store = nullptr;
    zinqMsg record = nullptr;
    ASSERT_EQ(zinqMsg_CreateFromBytes(&record, now.data()), ZINQ_OK);
    zinq_u32 count = 0;
    const char *stored = nullptr;
    // The planted record had no "usernum", so finding a count of 1 shows that the daemon rewrote
    // it under the same id.
    EXPECT_EQ(zinqMsg_GetU32Ex(record, "usernum", &count, 0), ZINQ_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(zinqMsg_GetStringEx(record, "userpass", &stored, 0), ZINQ_OK);
    EXPECT_EQ(std::string(stored).rfind("$6$", 0), 0u) << stored;
    zinqMsg_Destroy(record);
    EXPECT_EQ(zinqtest::readFile(storePath).find(kAdminCredential), std::string::npos)
        << "the credential in the clear is still in the file";
}

// Damage found in the store when the daemon opens it is reported in the daemon's log: each place
// with its block by the record file, and one line with the store file, the count and the blocks.
TEST_F(DaemonUsersProgram, DamagedStoreIsReportedAtStart)
{
    const zinq_u8 data[40] = {1, 2, 3};
    zinq_u64 kept = 0, deleted = 0;
    ASSERT_EQ(_zinqDr_Append(store, &deleted, data, sizeof data, 2001), ZINQ_OK); // block 1
    ASSERT_EQ(_zinqDr_Append(store, &kept, data, sizeof data, 2001), ZINQ_OK);    // block 2
    ASSERT_EQ(_zinqDr_Delete(store, deleted), ZINQ_OK);                           // block 3
    // Closed before the file is altered by hand, so that the store is not open while its blocks
    // change underneath it.
    ASSERT_EQ(_zinqDr_Close(store), ZINQ_OK);
    store = nullptr;
    // One bit of each of the two headers: the record is lost, the deleted one comes back.
    FILE *f = fopen(storePath.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Blocks are 512 bytes, so these are byte 20 of block 2, at 1044, and byte 9 of block 3, at
    // 1545. Block 2 holds the kept record, block 3 the delete of the one in block 1.
    for (long at : {2 * 512 + 20, 3 * 512 + 9}) {
        ASSERT_EQ(fseek(f, at, SEEK_SET), 0);
        const int c = fgetc(f);
        // Reading moved the position on by one, so it is set back to overwrite the same byte. C
        // also requires a reposition between reading and writing on an update stream. The
        // exclusive or flips one bit whatever the byte was.
        ASSERT_EQ(fseek(f, at, SEEK_SET), 0);
        fputc(c ^ 0x08, f);
    }
    // Closing flushes the altered bytes to the file before the daemon opens it.
    fclose(f);

    const std::string log = runDaemon();
    EXPECT_NE(log.find("Store file " + storePath + ": 2 damaged places found at open, at blocks "
                       "2, 3.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("record file " + storePath + ": the header of record " +
                       std::to_string(kept) + " (update 256) at block 2 is damaged and was "
                       "dropped\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("record file " + storePath + ": the delete record of record " +
                       std::to_string(deleted) + " at block 3 is damaged; the record is back "
                       "with update 256\n"),
              std::string::npos)
        << log;
}

} // namespace

// The users' record fuzz target's seed for the general record (tests/corpus/users_record/):
// the record the operations write, behind the target's byte 0. The committed record reads
// back with its two users.
TEST_F(Users, FuzzSeedIsTheGeneralRecordTheOperationsWrite)
{
    logFlags_ = 5;
    ASSERT_EQ(change(QZDUSERS_ADD, "admin", kAdminCredential), ZINQ_OK);
    ASSERT_EQ(change(QZDUSERS_ADD, "bob", kBobCredential), ZINQ_OK);
    // The prefix byte 0 goes in front of the record just written. What comes back is the committed
    // seed, which the rest of the test reads.
    const auto committed =
        zinqtest::seed("users_record", "general", zinqtest::prefixed({0}, record(users_.recordId)));
    // One prefix byte and the eight-byte header make 9, so the seed must be longer than that
    // before the message behind the prefix is parsed.
    ASSERT_GT(committed.size(), 9u);
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_CreateFromBytes(&m, committed.data() + 1), ZINQ_OK);
    // A table of its own, apart from the fixture's, so the test has to clear it itself; TearDown
    // clears only users_.
    qzdUsersRec read{};
    zinq_i64 flags = 0;
    EXPECT_EQ(_qzdUsers_ReadRecord(&read, 300, m, &flags, nullptr), ZINQ_OK);
    EXPECT_EQ(read.count, 2u);
    EXPECT_EQ(flags, 5);
    _qzdUsers_Clear(&read);
    zinqMsg_Destroy(m);
}

} // namespace ZINQ_TEST_UNIT
