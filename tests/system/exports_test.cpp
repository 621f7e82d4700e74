// libzinq.so exports the public zinq functions and the underscore operations, nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#ifndef ZINQ_LIBRARY_PATH
#error "ZINQ_LIBRARY_PATH must name the built libzinq.so"
#endif

namespace {

// The names the built library exports (the version node, an absolute symbol, left out).
std::set<std::string> exported()
{
    std::set<std::string> names;
    std::string cmd = std::string("nm -D --defined-only ") + ZINQ_LIBRARY_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return names;
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) {
        char kind = 0;
        char name[900] = "";
        if (sscanf(line, "%*s %c %899s", &kind, name) != 2) continue;
        if (kind != 'A') names.insert(name);
    }
    pclose(p);
    return names;
}

} // namespace

TEST(Exports, OnlyZinqNamesLeaveTheLibrary)
{
    const std::set<std::string> names = exported();
    EXPECT_FALSE(names.empty());
    for (const std::string &n : names) {
        bool ours = n.rfind("zinq", 0) == 0 || n.rfind("_zinq", 0) == 0 ||
                    n.rfind("__zinqTcpSocket_", 0) == 0;
        EXPECT_TRUE(ours) << "leaked symbol: " << n;
    }
}

// The operations the older Java layer resolves from the process beside the public API.
TEST(Exports, WhatTheOlderJavaLayerResolvesLeavesTheLibrary)
{
    const std::set<std::string> names = exported();
    for (const char *n : {"_zinqThread_Init", "_zinqDispatchable_SetThreadKey",
                          "_zinqDispatchable_Signal", "_zinqMsg_PrepareEnvelope",
                          "_zinqMsg_ConvertDataToEnvelope", "_zinqMsg_ConvertEnvelopeToData",
                          "_zinqVoidMap_Create", "_zinqVoidMap_Set", "_zinqVoidMap_Get",
                          "_zinqVoidMap_Remove"})
        EXPECT_EQ(names.count(n), 1u) << n;
}
