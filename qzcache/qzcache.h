// The last value cache: a client of the daemon that listens to configured subjects and
// patterns, remembers the last message of every concrete subject it hears under them, and
// answers listen-start advisories and "_SNAP." requests with those messages. Configuration and
// (unless memory-only) the messages live in a repository record file; of a fault-tolerant
// group only the active member answers.
//
// Threads: the main thread dispatches the default queue (advisories, the sync timer, the
// fault-tolerance callbacks, later the administration pages); one dispatcher thread serves the
// update queue (subject listeners) and one the request queue (listen-start and snapshot
// listeners). gQzcache.lock is the program's one lock: it guards the subject table, every
// record, the repository, the item buffer, the counters, `connected`, `ftActive` and
// `needsSync`. Handlers hold it for their whole work on the table, replies included. It is
// taken before any library lock the calls under it take; nothing takes it the other way.
#pragma once

#include <cstddef>
#include <cstdio>

#include "libqz/base/thread.h"
#include "libqz/store/recfile.h"
#include "libqz/subject/sublist.h"
#include "zinq/ft.h"
#include "zinq/zinq.h"

// Record types of the repository (the record file's closure word).
#define QZCACHE_RECORD_ITEM 1u
#define QZCACHE_RECORD_PARAMS 2u
#define QZCACHE_RECORD_USER 3u

// An item record: 267 header bytes, then the message image.
#define QZCACHE_ITEM_HEADER 267u
#define QZCACHE_ITEM_SUBJECT 255u
#define QZCACHE_PARAMS_SIZE 788u
#define QZCACHE_TEXT 128u
#define QZCACHE_ITEM_BUFFER 32768u
// A message of this many bytes or fewer has no field: it counts as no value.
#define QZCACHE_EMPTY_MESSAGE 8u

// The bytes of values the cache keeps at most before it stops learning subjects: each record
// counts as the repository stores it, its message and a 267-byte header. Once they reach the
// budget, a subject not seen before is not kept (one log line, until they fall below it again),
// so that a publisher inventing subjects exhausts neither memory nor disk; the subjects kept
// go on taking their updates. A market's instruments, millions of them, stay well below it.
#define QZCACHE_STORED_BUDGET (1024ull * 1024u * 1024u)

#define QZCACHE_LISTEN_START_PREFIX "_QZ.INFO.SYSTEM.LISTEN.START."
#define QZCACHE_SNAP_PREFIX "_SNAP."

// Exit codes of the program.
enum qzcacheExitCode {
    QZCACHE_EXIT_OK = 0,
    QZCACHE_EXIT_USAGE = 1, // also a failed repository sync
    QZCACHE_EXIT_OPEN = 2,  // item buffer or library open
    QZCACHE_EXIT_STORE = 3, // repository open
    QZCACHE_EXIT_TABLE = 4, // subject table
    QZCACHE_EXIT_START = 5, // lock, queues, certificate holder, scan, first start
    QZCACHE_EXIT_RECORDS = 6,
};

// The parameters record, in memory. Texts always end within their arrays.
typedef struct qzcacheParamsRec {
    char service[QZCACHE_TEXT];
    char network[QZCACHE_TEXT];
    char daemon[QZCACHE_TEXT];
    zinq_u16 ftEnabled;
    zinq_u16 ftWeight;
    char ftGroup[QZCACHE_TEXT];
    char ftService[QZCACHE_TEXT];
    char ftNetwork[QZCACHE_TEXT];
    zinq_f64 hbInterval;  // seconds
    zinq_f64 actInterval; // seconds
} qzcacheParams;

extern const qzcacheParams default_params;

// The header of an item record, decoded. The subject ends within its array.
typedef struct qzcacheItemHeaderRec {
    zinq_u32 length;     // message bytes that follow the header
    zinq_u32 configured; // 1 configured subject or pattern, 0 learned
    zinq_u32 mode;       // 1 merge, 0 replace
    char subject[QZCACHE_ITEM_SUBJECT + 1];
} qzcacheItemHeader;

// One of a configured record's three listeners. `references` is 1 from its creation until its
// destruction completes; guarded by gQzcache.lock.
typedef struct qzcacheListenerRec {
    zinqEvent id;
    zinq_u32 references;
    zinq_bool active;
} qzcacheListener;

// One record per configured subject and per concrete subject learned from traffic. Every
// field is guarded by gQzcache.lock.
typedef struct qzcacheSubjectRec {
    zinq_u64 recordId;     // repository record, 0 while not stored
    zinq_u32 recordLength; // message bytes + 267
    zinqMsg message;       // owned; memory-only mode only
    zinq_u32 messageSize;
    zinq_u32 updates;      // stored updates after the first
    zinq_u32 served;       // initial values served from this record
    zinq_u32 mode;         // 1 merge, 0 replace
    zinq_u32 configured;   // 1 configured, 0 learned
    char subject[256];
    qzcacheListener update;      // on the subject itself
    qzcacheListener listenStart; // on "_QZ.INFO.SYSTEM.LISTEN.START." + subject
    qzcacheListener snapshot;    // on "_SNAP." + subject
    struct qzcacheSubjectRec *owner; // a learned record's configured record; borrowed
    zinq_bool removing;    // removed once its three listeners are gone
    zinq_u32 learned;      // configured: learned records it owns
    zinq_u64 counted;      // bytes of gQzcache.storedBytes this record accounts for
} qzcacheSubject;

// Where the administration server attaches: empty until it is built, so the program runs as
// with -no-http. create fills the URLs of gQzcache or writes an error text.
typedef struct qzcacheAdminRec {
    zinq_status (*create)(char *error, size_t size);
    void (*destroy)(void);
} qzcacheAdmin;
extern qzcacheAdmin gQzcacheAdmin;

// The program's record. Fields written only by the main thread before any other thread of the
// program exists (options, queues) are read without the lock afterwards.
typedef struct qzcacheRec {
    const char *programName;
    zinq_u64 paramsRecordId;
    _zinqMutex lock;
    zinqQueue updateQueue;
    zinqDispatcher updateDispatcher;
    zinqQueue requestQueue;
    zinqDispatcher requestDispatcher;
    char hostName[64];
    zinq_ipaddr32 hostAddress;
    char httpUrl[64];
    char httpsUrl[64];
    zinq_bool ftActive;
    zinq_bool subjectsConfigured;
    const char *storePath;
    const char *httpSpec;
    zinq_bool httpGiven;  // -http was given: its port does not give way to another
    const char *httpsSpec;
    zinq_bool idle;
    zinq_bool noHttp, httpOnly, httpsOnly;
    char adminName[QZCACHE_TEXT];
    char adminCredential[256];
    zinq_u64 userRecordId;
    qzcacheParams params;
    zinq_bool memoryOnly;
    zinq_bool deepMerge;
    zinq_bool mergeGiven;

    // ---- state, guarded by lock unless said otherwise ----
    _zinqDr store;               // the repository, NULL when closed
    _zinqSublist subjects;       // subject -> qzcacheSubject (the table `theSubs`)
    zinq_u8 *item;               // the item buffer `theItem`
    zinq_u32 itemSize;
    zinq_i32 syncInterval;       // seconds; 0: every write synchronous
    zinq_bool needsSync;
    zinq_bool connected;
    zinq_bool running;           // main thread only
    zinqTransport transport;     // main transport, 0 when idle
    zinqTransport ftTransport;
    zinqftMember ftMember;
    zinqEvent advisories[8];     // main thread only
    zinqEvent syncTimer;         // main thread only
    zinq_u32 totalStores;
    zinq_u32 totalInits;
    zinq_u64 storedBytes;        // every record's message bytes and header (QZCACHE_STORED_BUDGET)
    zinq_u64 storedBudget;       // QZCACHE_STORED_BUDGET; tests lower it
    zinq_bool budgetLogged;      // reaching the budget was logged since the bytes were last below
    zinq_bool snapReplyLogged;   // a snapshot request without an inbox to answer was logged
    zinq_bool listenReplyLogged; // a listen-start returning to a cached subject was logged
    // How a fatal failure during operation ends the process (the program's orderly close;
    // exit() where no program runs, as in the store tool).
    void (*closeExit)(int code);
} qzcacheRec;

extern qzcacheRec gQzcache;

ZINQ_EXTERN_C_BEGIN

// ---- command line (cmdline.cpp) ----

// Resets gQzcache's options and parameters to their defaults.
void _qzcache_SetDefaults(const char *programName) noexcept;
// Reads the options (argv[1..argc-1]) into gQzcache. False when the usage must be printed.
zinq_bool _qzcache_HandleArgs(int argc, char **argv) noexcept;
// The usage text, as printed on standard error.
void _qzcache_PrintUsage(FILE *out, const char *programName) noexcept;

// ---- records (records.cpp): byte layouts, no state ----

void _qzcacheParams_Encode(const qzcacheParams *params, zinq_u8 out[QZCACHE_PARAMS_SIZE]) noexcept;
// ZINQ_INVALID_FILE unless size is 788 and every text ends within its field.
zinq_status _qzcacheParams_Decode(const zinq_u8 *bytes, zinq_u32 size,
                                  qzcacheParams *out) noexcept;
void _qzcacheItem_EncodeHeader(const qzcacheItemHeader *header,
                               zinq_u8 out[QZCACHE_ITEM_HEADER]) noexcept;
// ZINQ_INVALID_FILE for fewer than 267 bytes, a subject that does not end within its field, or
// a message length beyond the bytes.
zinq_status _qzcacheItem_DecodeHeader(const zinq_u8 *bytes, zinq_u32 size,
                                      qzcacheItemHeader *out) noexcept;
// The message of an item record's bytes: decoded when they begin with a non-zero size word
// that fits them and the wire magic, else a new empty message. The caller destroys it.
zinq_status _qzcacheItem_Message(const zinq_u8 *bytes, zinq_u32 size, zinqMsg *out) noexcept;

// ---- repository (repository.cpp); lock held unless said otherwise ----

// Opens the repository at gQzcache.storePath (created when missing). Main thread, at start.
zinq_status _qzcache_OpenRepository(void) noexcept;
// Reads every record into the table and parameters; an exit code (0 when all was read) and
// the text already logged. Main thread, at start, lock not needed (no other thread runs).
int _qzcache_ScanRepository(void) noexcept;
zinq_status _qzcache_CloseRepository(void) noexcept;
zinq_status updateSubject(qzcacheSubject *record, zinqMsg message, zinq_bool write) noexcept;
// 1 with the message (the caller destroys it) and its size, 0 on failure (logged).
int getTheSubject(qzcacheSubject *record, const char *subject, zinqMsg *message,
                  zinq_u32 *size) noexcept;
zinq_status updateParams(void) noexcept;
// Writes the administrator record (type 3: "user" and "userpass", a message) from adminName
// and adminCredential, or deletes it when the name is empty.
zinq_status updateUser(void) noexcept;
// Flushes when a write is pending; exits the program with 1 when the flush fails.
void syncRepository(void) noexcept;
// Deletes a record's repository record, if any.
void _qzcache_DeleteRecord(qzcacheSubject *record) noexcept;

// ---- cache (cache.cpp) ----

zinq_status _qzcache_CreateTable(void) noexcept;
void _qzcache_DestroyTable(void) noexcept;
zinq_status _qzcache_AddSubject(const char *subject, zinq_bool merge, char *error,
                                size_t size) noexcept;
zinq_status _qzcache_RemoveSubject(const char *subject, char *error, size_t size) noexcept;
// Lock held: the first record stored under exactly that subject, or NULL.
qzcacheSubject *locateSubject(const char *subject) noexcept;
// Lock held: enters a record read from the repository; false when it cannot be entered.
zinq_bool _qzcache_InsertRecord(qzcacheSubject *record) noexcept;
// Lock held: counts the bytes of a record in the table (its message size and header) in
// gQzcache.storedBytes, in place of what it counted before.
void _qzcache_Account(qzcacheSubject *record) noexcept;
// Lock held: starts the listeners of every configured record and finds learned records'
// owners; stops them (without removing anything).
void _qzcache_StartListening(void) noexcept;
void _qzcache_StopListening(void) noexcept;
// One message on a configured subject's update listener (the update queue's thread): stored
// into the record of its send subject that belongs to the configured record, or a new learned
// record. Dropped when the configured record is gone or its update listener stopped.
void _qzcache_Update(const char *configuredSubject, zinqMsg message) noexcept;
// The subject a request asks for, in wire form: what follows "_QZ.INFO.SYSTEM.LISTEN.START."
// (*listenStart set) or "_SNAP." in its send subject. False for any other send subject and for
// a rest that is no subject. No state: any text a stranger sends may come here.
zinq_bool _qzcache_RequestSubject(const char *sendSubject, zinq_u8 *asked, size_t size,
                                  zinq_bool *listenStart) noexcept;
// Merges `incoming` into `kept` field by field (nested messages too when deep).
zinq_status mergeMessage(zinqMsg kept, zinqMsg incoming, zinq_bool deep,
                         const char *subject) noexcept;
// Every record of the table, for tests and the pages; lock held, valid until the next call.
zinq_u32 _qzcache_Records(qzcacheSubject ***records) noexcept;

// ---- fault tolerance (ft.cpp); main thread ----

zinq_status ftSetup(char *error, size_t size) noexcept;
void ftShutdown(void) noexcept;
void _qzcache_LogFtParameters(void) noexcept;

// ---- the program (program.cpp) ----

zinq_status qzcacheStart(char *error, size_t size) noexcept;
void qzcacheStop(void) noexcept;
void qzcacheCloseExit(int code) noexcept;
void qzcacheExit(void) noexcept;

ZINQ_EXTERN_C_END
