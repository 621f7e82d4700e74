// The administration users of the daemon's web interface and the general record of the store
// (record type 1003) that keeps them together with the routing log flags. The record's data is
// a message with, in this order: "usernum" (U32, the number of users), then for each user
// "user" (string, its name) and "userpass" (string, its credential), then "log" (U32, the
// routing log flags). A record without "usernum" is of the older form: one "user" and one
// "userpass". The table is read from the store at start and written back after every change.
//
// Credentials: the web interface's credential is the text a browser sends after "Basic" in its
// authorization header, which decodes to the user's name and password. The table and the record
// therefore never hold it: they hold a salted SHA-512 crypt hash of it ("$6$..."), and a
// credential is checked by hashing it with each stored hash's salt. A record written by an
// older daemon holds credentials in the clear (never starting with '$'); they are hashed as the
// record is read, and the record is written back with the hashes.
#pragma once

#include <cstddef>

#include "libqz/store/recfile.h"
#include "libqz/base/thread.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

// At most this many administration users.
#define QZD_MAX_USERS 17
// The store's record type (closure word) of the general record.
#define QZD_GENERAL_RECORD_TYPE 1003u

// The user table. Guarded by the daemon mutex (gQzd.mutex); position 0 is the first
// administrator, who alone may add and remove others (the web interface's rule).
typedef struct qzdUsersRec {
    zinq_u64 recordId;                 // the general record in the store; 0 until read or written
    zinq_u32 count;
    char *names[QZD_MAX_USERS];        // owned
    char *credentials[QZD_MAX_USERS];  // owned: salted hashes of the credentials
} qzdUsersRec;

// The daemon's table, read from the store at start and cleared by start-up and destroy.
extern qzdUsersRec gQzdUsers;

// What _qzdUsers_Change does.
typedef enum qzdUsersOp {
    QZDUSERS_ADD = 0,
    QZDUSERS_CHANGE = 1,
    QZDUSERS_REMOVE = 2,
} qzdUsersOp;

ZINQ_EXTERN_C_BEGIN

// ---- the daemon's table (gQzdUsers) ----

// Adds a user with its credential and writes the general record; logs "Added user [%s]." to the
// daemon and configuration logs. ZINQ_INVALID_ARG without a name or credential, or with the
// table full ("Could not add user '%s', number of users has reached the limit." in message);
// ZINQ_ALREADY_EXISTS for a known name ("User '%s' already exists, you may use Modify button to
// change password"); ZINQ_NO_MEMORY; the store's status when the record cannot be written (the
// table is then as before). message (size bytes) is emptied first and holds the reason of a
// failure. Takes the daemon mutex.
zinq_status _qzd_AddConfigUser(const char *user, const char *credential, char *message,
                               size_t size) noexcept;
// Replaces a user's credential and writes the record; logs "Changed password for user [%s].".
// ZINQ_NOT_FOUND for an unknown name ("user '%s' not found in record"); otherwise as above.
zinq_status _qzd_ChangeUserpass(const char *user, const char *credential, char *message,
                                size_t size) noexcept;
// Removes a user and writes the record; logs "Deleted user [%s].". The last user takes the
// removed one's place; removing the first administrator removes every user. `user` may point
// into the table. Failures as _qzd_ChangeUserpass.
zinq_status _qzd_RemoveConfigUser(const char *user, char *message, size_t size) noexcept;
// The name of the first user whose stored hash matches `credential`: ZINQ_OK and *user pointing
// at the name in the table (valid until the table next changes); ZINQ_NOT_PERMITTED when none
// matches or no credential is given. Takes the daemon mutex, but not while it hashes.
zinq_status _qzd_GetConfigUser(const char **user, const char *credential) noexcept;

// Writes the general record from the table and the -log flags: in place when its id is known,
// else as a new record whose id is kept. ZINQ_OK without a store. A failure puts "Could not
// record new router info: %s." (status text) into message and the daemon log. Takes the daemon
// mutex.
zinq_status _qzd_UpdateGeneralRecord(char *message, size_t size) noexcept;
// Takes the users and -log flags from a general record (a message) with the given id, in place
// of the table's users. ZINQ_INVALID_FILE when a name or credential is missing or not a
// terminated string, or there are more users than the table holds (the users read before stay);
// ZINQ_NO_MEMORY. Takes the daemon mutex.
zinq_status _qzd_ReadGeneralRecord(zinq_u64 id, zinqMsg record) noexcept;
// Scan callback for the store at start (closure unused): a general record is read into the
// table (and written back when it held credentials in the clear); a failure logs "Failure
// processing general record: %s. Ignoring record." and the scan goes on. Records of other types
// are left to their owners. Always NULL.
void *_qzd_ScanGeneralRecord(_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32 closure,
                             void *scanClosure) noexcept;

// ---- the same on a given table, so that it can be used apart from the daemon ----

// The procedure behind the three user operations: the table's guard held on entry. store may be
// NULL (nothing is written); logFlags is what the record keeps as "log". `user` may point into
// the table; it is not read once the table has changed.
zinq_status _qzdUsers_Change(qzdUsersRec *users, _zinqDr store, zinq_i64 logFlags,
                             qzdUsersOp op, const char *user, const char *credential,
                             char *message, size_t size) noexcept;
// Writes the general record; the table's guard held.
zinq_status _qzdUsers_WriteRecord(qzdUsersRec *users, _zinqDr store, zinq_i64 logFlags,
                                  char *message, size_t size) noexcept;
// Reads a general record into the table (its users replace the table's); "log", when present,
// sets *logFlags and is logged as "Logging: [Connections - %s], [Subject Interest - %s],
// [Subject Data - %s].". *clear (may be NULL) tells whether a credential was in the clear. The
// table's guard held.
zinq_status _qzdUsers_ReadRecord(qzdUsersRec *users, zinq_u64 id, zinqMsg record,
                                 zinq_i64 *logFlags, zinq_bool *clear) noexcept;
// Reads the store record `id` of `size` bytes as a general record, and writes it back when it
// held credentials in the clear. The table's guard held.
zinq_status _qzdUsers_Load(qzdUsersRec *users, _zinqDr store, zinq_u64 id, zinq_u32 size,
                           zinq_i64 *logFlags) noexcept;
// As _qzd_GetConfigUser: `guard` is the table's guard, taken only to copy the hashes and to
// find the matching name again.
zinq_status _qzdUsers_Find(qzdUsersRec *users, _zinqMutex guard, const char *credential,
                           const char **user) noexcept;
// Frees every name and credential; the table is empty and its record id unknown.
void _qzdUsers_Clear(qzdUsersRec *users) noexcept;

ZINQ_EXTERN_C_END
