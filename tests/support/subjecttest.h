// Helpers of the subject and subscription-tree tests: wire subjects from text and back, and
// a brute-force model of matching over token lists to test the real code against.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libqz/subject/subject.h"

namespace subjecttest {

using Bytes = std::vector<zinq_u8>;

// The wire form of a text that must parse.
inline Bytes wire(const std::string &text)
{
    zinq_u8 buf[256];
    int n = _zinqSubject_InitFromString(buf, sizeof buf, text.c_str());
    EXPECT_GT(n, 0) << "cannot parse '" << text << "'";
    return n > 0 ? Bytes(buf, buf + n) : Bytes{0, 3, 0};
}

inline std::string text(const zinq_u8 *s)
{
    char out[256];
    const char *t = _zinqSubject_ToString(out, sizeof out, s);
    return t != nullptr ? t : "<null>";
}

inline std::string text(const Bytes &s)
{
    return text(s.data());
}

using Tokens = std::vector<std::string>;

// Whether a pattern of literal tokens, "*" and a final ">" matches a literal subject.
inline bool matches(const Tokens &pattern, const Tokens &subject)
{
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == ">") return subject.size() > i;
        if (i >= subject.size()) return false;
        if (pattern[i] != "*" && pattern[i] != subject[i]) return false;
    }
    return pattern.size() == subject.size();
}

inline std::string join(const Tokens &t)
{
    std::string s;
    for (size_t i = 0; i < t.size(); ++i) s += (i ? "." : "") + t[i];
    return s;
}

// Every literal subject of 1 to maxTokens tokens over the alphabet, shortest first.
inline std::vector<Tokens> universe(const Tokens &alphabet, size_t maxTokens)
{
    std::vector<Tokens> all;
    std::vector<Tokens> layer = {{}};
    for (size_t n = 1; n <= maxTokens; ++n) {
        std::vector<Tokens> next;
        for (const auto &t : layer)
            for (const auto &a : alphabet) {
                Tokens u = t;
                u.push_back(a);
                next.push_back(u);
            }
        all.insert(all.end(), next.begin(), next.end());
        layer = std::move(next);
    }
    return all;
}

} // namespace subjecttest
