// The seed corpus of a fuzz target (tests/corpus/<target>/): files that hold exactly the bytes
// our own code writes today, so that a change of what it writes shows in the test that makes
// them; ZINQ_WRITE_CORPUS=1 writes them anew instead of comparing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/base/byteorder.h"
#include "support/child.h"
#include "zinq/msg.h"

namespace zinqtest {

// A message's whole image, envelope included.
inline std::vector<zinq_u8> envelopeBytes(zinqMsg m)
{
    const void *p = nullptr;
    EXPECT_EQ(zinqMsg_GetAsEnvelopeBytes(m, &p), ZINQ_OK);
    const auto *b = static_cast<const zinq_u8 *>(p);
    return std::vector<zinq_u8>(b, b + _zinq_get_u32(b));
}

// Compares the seed file with `bytes`, or writes it under ZINQ_WRITE_CORPUS.
inline void expectSeed(const std::string &path, const std::vector<zinq_u8> &bytes)
{
    if (getenv("ZINQ_WRITE_CORPUS") != nullptr) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
        return;
    }
    const std::string have = readFile(path);
    EXPECT_EQ(std::vector<zinq_u8>(have.begin(), have.end()), bytes) << path;
}

} // namespace zinqtest
