// Helpers of the message tests: images as hex text, and a message owned by a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libqz/base/byteorder.h"
#include "zinq/msg.h"

namespace msgtest {

using Bytes = std::vector<zinq_u8>;

// "02 61 00" -> bytes; blanks are ignored.
inline Bytes hex(const char *text)
{
    Bytes out;
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<zinq_u8>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

inline std::string toHex(const Bytes &b)
{
    std::string s;
    char part[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", b[i]);
        s += part;
    }
    return s;
}

inline Bytes concat(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// An image of the given field bytes: size word, magic, fields.
inline Bytes image(const Bytes &fields)
{
    Bytes out(8);
    _zinq_set_u32(out.data(), static_cast<zinq_u32>(8 + fields.size()));
    out[4] = 0x99;
    out[5] = 0x55;
    out[6] = 0xEE;
    out[7] = 0xAA;
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

// The user data image of a message, as GetAsBytes hands it out.
inline Bytes bytesOf(zinqMsg msg)
{
    const void *p = nullptr;
    zinq_u32 size = 0;
    EXPECT_EQ(zinqMsg_GetAsBytes(msg, &p), ZINQ_OK);
    EXPECT_EQ(zinqMsg_GetByteSize(msg, &size), ZINQ_OK);
    if (p == nullptr) return {};
    const auto *b = static_cast<const zinq_u8 *>(p);
    return Bytes(b, b + size);
}

// The text form, copied.
inline std::string textOf(zinqMsg msg)
{
    const char *text = nullptr;
    EXPECT_EQ(zinqMsg_ConvertToString(msg, &text), ZINQ_OK);
    return text != nullptr ? text : "";
}

// A message the test owns; destroyed at the end of the scope.
class Msg {
public:
    Msg() { EXPECT_EQ(zinqMsg_Create(&msg_), ZINQ_OK); }
    explicit Msg(zinqMsg msg) : msg_(msg) {}
    explicit Msg(const Bytes &bytes)
    {
        EXPECT_EQ(zinqMsg_CreateFromBytes(&msg_, bytes.data()), ZINQ_OK);
    }
    ~Msg()
    {
        if (msg_ != nullptr) zinqMsg_Destroy(msg_);
    }
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    operator zinqMsg() const { return msg_; }
    zinqMsg get() const { return msg_; }
    zinqMsg *out() { return &msg_; }

private:
    zinqMsg msg_ = nullptr;
};

} // namespace msgtest
