// Reading and writing ledger files in tests: records decoded field by field, and files made
// record by record (what another run, an older version or damage may have left).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/store/recfile.h"
#include "libqz/subject/subject.h"
#include "zinq/msg.h"

namespace zinqtest {

// One field of a record's message: its type and its value as text ("[a,b]" for a U64 array).
struct LedgerField {
    zinq_u32 type = 0;
    std::string value;
};

// An entry whose bytes could not be decoded keeps its id and type but has empty names and fields,
// so a test can tell it by names being empty.
struct LedgerRecord {
    zinq_u64 id = 0;
    zinq_u32 type = 0;
    std::vector<std::string> names; // in order
    // Holds one value per name: when a message repeats a field, names lists it each time while
    // this map keeps the last one.
    std::map<std::string, LedgerField> fields;
    bool has(const std::string &name) const { return fields.count(name) != 0; }
    // An absent field, an empty string and a field of a type the decoder does not convert all give
    // "" here; has() tells an absent field from the other two.
    std::string text(const std::string &name) const
    {
        auto at = fields.find(name);
        return at == fields.end() ? "" : at->second.value;
    }
    zinq_u32 typeOf(const std::string &name) const
    {
        auto at = fields.find(name);
        return at == fields.end() ? 0 : at->second.type;
    }
};

// Copies what it needs into strings and leaves msg to the caller to destroy. Fields that cannot be
// read or have no name are left out.
inline LedgerRecord decodeLedgerRecord(zinq_u64 id, zinq_u32 type, zinqMsg msg)
{
    LedgerRecord r;
    r.id = id;
    r.type = type;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(msg, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(msg, &f, i) != ZINQ_OK || f.name == nullptr) continue;
        LedgerField out;
        out.type = f.type;
        switch (f.type) {
        case ZINQMSG_STRING: out.value = f.data.str; break;
        case ZINQMSG_U32: out.value = std::to_string(f.data.u32); break;
        case ZINQMSG_U64: out.value = std::to_string(f.data.u64); break;
        case ZINQMSG_I32: out.value = std::to_string(f.data.i32); break;
        case ZINQMSG_BOOL: out.value = f.data.boolean ? "1" : "0"; break;
        // Keeps whole seconds only, so two times within the same second read as equal.
        case ZINQMSG_DATETIME: out.value = std::to_string(f.data.date.sec); break;
        case ZINQMSG_SUBJECT: {
            char text[256] = "";
            _zinqSubject_ToString(text, sizeof text, static_cast<const zinq_u8 *>(f.data.buf));
            out.value = text;
            break;
        }
        case ZINQMSG_U64ARRAY: {
            const auto *v = static_cast<const zinq_u64 *>(f.data.array);
            out.value = "[";
            // The comma goes before every element but the first: 5, 6, 7 become "[5,6,7]", and an
            // empty array becomes "[]".
            for (zinq_u32 k = 0; k < f.count; ++k)
                out.value += (k ? "," : "") + std::to_string(v[k]);
            out.value += "]";
            break;
        }
        // The field is still recorded with its type, but its value stays empty.
        default: break;
        }
        r.names.push_back(f.name);
        r.fields[f.name] = out;
    }
    return r;
}

// Every current record of a ledger file that is not open elsewhere, in id order.
inline std::vector<LedgerRecord> readLedger(const std::string &path)
{
    std::vector<LedgerRecord> out;
    _zinqDr dr = nullptr;
    // This expectation does not end the function, so the null check below is what keeps a failed
    // open from reaching the scan; the caller then gets an empty vector.
    EXPECT_EQ(_zinqDr_Open(&dr, path.c_str(), 0), ZINQ_OK) << path;
    if (dr == nullptr) return out;
    struct Scan {
        std::vector<std::pair<zinq_u64, zinq_u32>> ids;
    } scan;
    // The callback captures nothing and reaches its results through the last argument. It only
    // notes ids and types; the records are read after the scan has ended.
    _zinqDr_Scan(
        dr,
        [](_zinqDr, zinq_u64 id, zinq_u32, zinq_u32 closure, void *c) -> void * {
            static_cast<Scan *>(c)->ids.emplace_back(id, closure);
            return nullptr;
        },
        &scan);
    // Pairs compare by id first, which gives the promised id order whatever order the scan
    // reported.
    std::sort(scan.ids.begin(), scan.ids.end());
    for (auto [id, type] : scan.ids) {
        zinq_u32 size = 0;
        _zinqDr_DescribeId(dr, id, &size, nullptr);
        std::vector<zinq_u8> data(size);
        // The size test must come before the length test, which reads four bytes of data. Those
        // bytes are a big-endian length: 00 00 01 2C is 300, so a record of 200 bytes is not
        // parsed.
        zinqMsg msg = nullptr;
        // A message that claims more than its record holds is not read.
        if (_zinqDr_Get(dr, id, data.data(), size) == ZINQ_OK && size >= 8 &&
            ((zinq_u32{data[0]} << 24) | (zinq_u32{data[1]} << 16) | (zinq_u32{data[2]} << 8) |
             data[3]) <= size &&
            zinqMsg_CreateFromBytes(&msg, data.data()) == ZINQ_OK) {
            out.push_back(decodeLedgerRecord(id, type, msg));
            zinqMsg_Destroy(msg);
        } else {
            // Kept rather than dropped, so that tests can see records that do not decode.
            LedgerRecord undecoded;
            undecoded.id = id;
            undecoded.type = type;
            out.push_back(undecoded);
        }
    }
    _zinqDr_Close(dr);
    return out;
}

inline std::vector<LedgerRecord> ofType(const std::vector<LedgerRecord> &all, zinq_u32 type)
{
    std::vector<LedgerRecord> out;
    for (const auto &r : all)
        if (r.type == type) out.push_back(r);
    return out;
}

// Writes records into a new ledger file: each a message's bytes, or raw bytes.
class LedgerWriter {
public:
    explicit LedgerWriter(const std::string &path)
    {
        // Removes any file already at the path, so record ids and contents never mix with those of
        // an earlier file.
        unlink(path.c_str());
        EXPECT_EQ(_zinqDr_Open(&dr_, path.c_str(), ZINQDR_CREATE), ZINQ_OK) << path;
    }
    ~LedgerWriter() { close(); }
    void close()
    {
        if (dr_ != nullptr) _zinqDr_Close(dr_);
        // Clearing the handle makes a second close harmless, including the destructor's after an
        // explicit one.
        dr_ = nullptr;
    }
    // Appends the message (destroyed here); its record id.
    zinq_u64 add(zinq_u32 type, zinqMsg msg)
    {
        const void *bytes = nullptr;
        zinq_u32 size = 0;
        EXPECT_EQ(zinqMsg_GetByteSize(msg, &size), ZINQ_OK);
        EXPECT_EQ(zinqMsg_GetAsBytes(msg, &bytes), ZINQ_OK);
        // The bytes were obtained from msg, so the append has to come before the message is
        // destroyed.
        zinq_u64 id = raw(type, bytes, size);
        zinqMsg_Destroy(msg);
        return id;
    }
    // Stores the bytes unchecked, which lets a test write records that are no valid message.
    zinq_u64 raw(zinq_u32 type, const void *bytes, zinq_u32 size)
    {
        zinq_u64 id = 0;
        EXPECT_EQ(_zinqDr_Append(dr_, &id, bytes, size, type), ZINQ_OK);
        return id;
    }
    // The header of a ledger of `name`.
    zinq_u64 header(const char *name, zinq_u32 magic = 0xe314159eu, zinq_u32 creation = 1000,
                    zinq_u32 incarnation = 3)
    {
        zinqMsg m = message();
        zinqMsg_AddU32Ex(m, "magic", magic, 0);
        zinqMsg_AddStringEx(m, "sname", name, 0);
        zinqMsg_AddU32Ex(m, "creat", creation, 0);
        zinqMsg_AddU32Ex(m, "incar", incarnation, 0);
        return add(1, m);
    }
    static zinqMsg message()
    {
        zinqMsg m = nullptr;
        EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        return m;
    }
    // Returns void because the ASSERT macros leave the function with a plain return; a caller goes
    // on after a failure unless it checks for one.
    static void subject(zinqMsg m, const char *name, const char *dotted)
    {
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        ASSERT_GE(_zinqSubject_InitFromString(wire, sizeof wire, dotted), 0);
        ASSERT_EQ(zinqMsg_AddSubjectEx(m, name, wire, 0), ZINQ_OK);
    }

private:
    _zinqDr dr_ = nullptr;
};

// Gives -1 when the file cannot be examined, which keeps a missing file distinct from an empty
// one.
inline off_t fileSize(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace zinqtest
