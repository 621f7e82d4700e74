// libzinq.so exports the public zinq functions and the underscore operations, nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifndef ZINQ_LIBRARY_PATH
#error "ZINQ_LIBRARY_PATH must name the built libzinq.so"
#endif

TEST(Exports, OnlyZinqNamesLeaveTheLibrary)
{
    std::string cmd = std::string("nm -D --defined-only ") + ZINQ_LIBRARY_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024];
    int exported = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        char kind = 0;
        char name[900] = "";
        if (sscanf(line, "%*s %c %899s", &kind, name) != 2) continue;
        std::string n = name;
        // The version node itself is an absolute symbol.
        if (kind == 'A') continue;
        ++exported;
        bool ours = n.rfind("zinq", 0) == 0 || n.rfind("_zinq", 0) == 0 ||
                    n.rfind("__zinqTcpSocket_", 0) == 0;
        EXPECT_TRUE(ours) << "leaked symbol: " << n;
    }
    pclose(p);
    EXPECT_GT(exported, 0);
}
