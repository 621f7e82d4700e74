// The fuzz targets' seed corpus (tests/corpus/<target>/<seed>): inputs made from what the
// system's own code writes. With ZINQ_WRITE_CORPUS set a test writes them anew; otherwise it
// checks the committed file against what the code writes today (exactly, or, where the bytes
// carry times or random numbers, by the caller's own check of the committed file).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"

#ifndef ZINQ_SOURCE_DIR
#error "ZINQ_SOURCE_DIR must name the source tree"
#endif

namespace zinqtest {

inline std::string seedPath(const std::string &target, const std::string &seed)
{
    return std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/" + target + "/" + seed;
}

inline bool writingCorpus()
{
    return getenv("ZINQ_WRITE_CORPUS") != nullptr;
}

// `head` then `rest`: a target's leading bytes before what the code wrote. (Copied in one piece:
// GCC 12 at -O2 takes an insert behind a braced vector for an overrun.)
inline std::vector<unsigned char> prefixed(std::initializer_list<unsigned char> head,
                                           const std::vector<unsigned char> &rest)
{
    std::vector<unsigned char> out(head.size() + rest.size());
    std::copy(head.begin(), head.end(), out.begin());
    if (!rest.empty()) memcpy(out.data() + head.size(), rest.data(), rest.size());
    return out;
}

// Writes the seed when the corpus is being written; else answers the committed bytes (empty
// when there is no such file, which fails the test).
inline std::vector<unsigned char> seed(const std::string &target, const std::string &name,
                                       const std::vector<unsigned char> &bytes)
{
    const std::string path = seedPath(target, name);
    if (writingCorpus()) {
        mkdir((std::string(ZINQ_SOURCE_DIR) + "/tests/corpus").c_str(), 0755);
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (f == nullptr) return bytes;
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
        fclose(f);
        return bytes;
    }
    const std::string file = readFile(path);
    EXPECT_FALSE(file.empty()) << "no seed " << path << " (ZINQ_WRITE_CORPUS=1 writes it)";
    return std::vector<unsigned char>(file.begin(), file.end());
}

// The same, and the committed seed must be exactly what the code writes today.
inline void exactSeed(const std::string &target, const std::string &name,
                      const std::vector<unsigned char> &bytes)
{
    EXPECT_TRUE(seed(target, name, bytes) == bytes)
        << seedPath(target, name) << " differs from what the code writes (ZINQ_WRITE_CORPUS=1 "
        << "writes it anew)";
}

} // namespace zinqtest
