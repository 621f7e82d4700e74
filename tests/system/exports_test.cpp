// libzinq.so exports exactly the names of the committed list tests/system/libzinq.exports (the
// public zinq functions and the underscore operations the add-on libraries resolve): a name
// that appears or goes is a reviewed change of that list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace ZINQ_TEST_UNIT {

#ifndef ZINQ_LIBRARY_PATH
#error "ZINQ_LIBRARY_PATH must name the built libzinq.so"
#endif
#ifndef ZINQ_SOURCE_DIR
#error "ZINQ_SOURCE_DIR must name the source tree"
#endif

namespace {

std::set<std::string> exportedNames()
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
        // The version node itself is an absolute symbol.
        if (kind == 'A') continue;
        names.insert(name);
    }
    pclose(p);
    return names;
}

std::set<std::string> committedNames(const std::string &path)
{
    std::set<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') names.insert(line);
    return names;
}

} // namespace

TEST(Exports, TheLibraryExportsExactlyTheCommittedList)
{
    const std::string listPath = ZINQ_SOURCE_DIR "/tests/system/libzinq.exports";
    const std::set<std::string> committed = committedNames(listPath);
    const std::set<std::string> exported = exportedNames();
    ASSERT_FALSE(committed.empty()) << listPath;
    ASSERT_FALSE(exported.empty()) << ZINQ_LIBRARY_PATH;
    for (const std::string &name : exported)
        EXPECT_TRUE(committed.count(name)) << "exported but not in " << listPath << ": " << name;
    for (const std::string &name : committed)
        EXPECT_TRUE(exported.count(name)) << "in " << listPath << " but not exported: " << name;
}

} // namespace ZINQ_TEST_UNIT
