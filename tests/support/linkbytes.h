// The bytes of the client-daemon link as the test tools write them out from the protocol
// (shared by the fake daemon and the raw client, and by nothing in the library): the version
// and transport records, the frame magic, and message images built by the test.
#pragma once

#include <functional>
#include <vector>

#include "libqz/base/byteorder.h"
#include "zinq/msg.h"

namespace linkbytes {

using Bytes = std::vector<zinq_u8>;
constexpr zinq_u32 k64MiB = 64u * 1024u * 1024u;
constexpr zinq_u8 kMagic[4] = {0x99, 0x55, 0xEE, 0xAA};

// The 12-byte version record.
inline Bytes versionRecord(zinq_u32 zero, zinq_u32 version, zinq_u32 flags)
{
    Bytes b(12, 0);
    _zinq_set_u32(&b[0], zero);
    _zinq_set_u32(&b[4], version);
    _zinq_set_u32(&b[8], flags);
    return b;
}

// A 64-byte transport record, field by field.
struct Record {
    zinq_u32 msgType = 2; // 2 offer, 3 counter-offer, 1 accept, 0 reject
    zinq_u32 queueType = 2;
    zinq_u32 flags = 0;
    zinq_u16 outboundLimit = 0;
    zinq_u16 numQueues = 1;
    zinq_u32 inboundSize = k64MiB;
    zinq_u32 outboundSize = k64MiB;

    Bytes bytes() const
    {
        Bytes b(64, 0);
        _zinq_set_u32(&b[0], msgType);
        _zinq_set_u32(&b[4], queueType);
        _zinq_set_u32(&b[8], flags);
        _zinq_set_u16(&b[12], outboundLimit);
        _zinq_set_u16(&b[14], numQueues);
        _zinq_set_u32(&b[20], inboundSize);
        _zinq_set_u32(&b[24], outboundSize);
        return b;
    }
    static Record parse(const Bytes &b)
    {
        Record r;
        r.msgType = _zinq_get_u32(&b[0]);
        r.queueType = _zinq_get_u32(&b[4]);
        r.flags = _zinq_get_u32(&b[8]);
        r.outboundLimit = _zinq_get_u16(&b[12]);
        r.numQueues = _zinq_get_u16(&b[14]);
        r.inboundSize = _zinq_get_u32(&b[20]);
        r.outboundSize = _zinq_get_u32(&b[24]);
        return r;
    }
};

// The image of a message the test built.
inline Bytes imageOf(zinqMsg m)
{
    const void *p = nullptr;
    zinq_u32 size = 0;
    zinqMsg_GetAsBytes(m, &p);
    zinqMsg_GetByteSize(m, &size);
    const auto *b = static_cast<const zinq_u8 *>(p);
    return b != nullptr ? Bytes(b, b + size) : Bytes{};
}

// An envelope: "sub", optional "return", "mtype", then the application fields under "data".
inline Bytes envelope(const char *subject, const char *mtype,
                      const std::function<void(zinqMsg)> &fill = {}, const char *reply = nullptr)
{
    zinqMsg data = nullptr, env = nullptr;
    zinqMsg_Create(&data);
    if (fill) fill(data);
    zinqMsg_Create(&env);
    if (subject != nullptr) zinqMsg_AddStringAsSubjectEx(env, "sub", subject, 0);
    if (reply != nullptr) zinqMsg_AddStringEx(env, "return", reply, 0);
    zinqMsg_AddStringEx(env, "mtype", mtype, 0);
    zinqMsg_AddMsgEx(env, "data", data, 0);
    Bytes b = imageOf(env);
    zinqMsg_Destroy(env);
    zinqMsg_Destroy(data);
    return b;
}

// The answer to the other end's transport record, the same from either end: reject unless an
// offer or counter-offer of one queue of type 2; sizes swapped to this end's side, one above
// 64 MiB replaced; an offer gets a counter-offer, a counter-offer an accept unless a size was
// replaced.
inline Record checkRecord(Record r)
{
    if ((r.msgType != 2 && r.msgType != 3) || r.queueType != 2 || r.numQueues != 1) {
        r.msgType = 0;
        return r;
    }
    bool replaced = false;
    auto bound = [&replaced](zinq_u32 size) {
        if (static_cast<zinq_i32>(size) <= static_cast<zinq_i32>(k64MiB)) return size;
        replaced = true;
        return k64MiB;
    };
    const zinq_u32 in = r.inboundSize, out = r.outboundSize;
    r.outboundSize = bound(in);
    r.inboundSize = bound(out);
    r.msgType = r.msgType == 2 || replaced ? 3 : 1;
    return r;
}

} // namespace linkbytes
