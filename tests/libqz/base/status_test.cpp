#include <gtest/gtest.h>

#include <cstring>

#include "zinq/status.h"

namespace {

struct TextCase {
    uint32_t code;
    const char *text;
};

constexpr TextCase kTexts[] = {
    {0, "Success"},
    {1, "Initialization failed"},
    {5, "Arguments conflict"},
    {19, "Memory allocation failed"},
    {24, "Virtual circuit not connected"},
    {27, "Not permitted"},
    {46, "Message text encodings do not match"},
    {50, "Operation timed out"},
    {51, "Operation interrupted"},
    {52, "Invalid dispatchable or not type queue or queue group"},
    {68, "OS error"},
    {80, "Not file owner"},
    {101, "Unable to compele data delivery"},
    {117, "Supported by in-process module library only"},
    // Code 81 is a constant without a text of its own.
    {81, "unrecognized status"},
    // Gaps and codes beyond the table.
    {6, "unrecognized status"},
    {15, "unrecognized status"},
    {34, "unrecognized status"},
    {69, "unrecognized status"},
    {103, "unrecognized status"},
    {118, "unrecognized status"},
    {1000, "unrecognized status"},
    {0xFFFFFFFFu, "unrecognized status"},
};

TEST(Status, TextsOfCodesAndGaps)
{
    for (const auto &c : kTexts)
        EXPECT_STREQ(zinqStatus_GetText(static_cast<zinq_status>(c.code)), c.text) << c.code;
}

TEST(Status, EveryDefinedCodeHasItsOwnText)
{
    // Every value from 0 to 117 either has a text or is one of the documented gaps (or 81).
    constexpr uint32_t kGaps[] = {6,  7,  8,  9,  10, 11, 12,  13,  14,  15,  25,  26,  28,  29,
                                  34, 47, 48, 49, 54, 55, 56,  57,  58,  59,  69,  75,  76,  77,
                                  78, 79, 81, 82, 83, 84, 85,  86,  87,  88,  89,  92,  93,  94,
                                  95, 96, 97, 98, 99, 103, 104, 105, 106, 107, 108, 109, 112, 113,
                                  114};
    for (uint32_t code = 0; code <= 117; ++code) {
        bool gap = false;
        for (uint32_t g : kGaps) gap = gap || g == code;
        const char *text = zinqStatus_GetText(static_cast<zinq_status>(code));
        EXPECT_EQ(strcmp(text, "unrecognized status") == 0, gap) << code;
    }
}

TEST(Status, SameCodeSamePointer)
{
    EXPECT_EQ(zinqStatus_GetText(ZINQ_TIMEOUT), zinqStatus_GetText(ZINQ_TIMEOUT));
    EXPECT_EQ(zinqStatus_GetText(static_cast<zinq_status>(6)),
              zinqStatus_GetText(static_cast<zinq_status>(6)));
}

} // namespace
