/*
 * Checks the text lookup zinqStatus_GetText against a hand-kept table of codes and strings. One
 * test walks the values in order and compares each answer with what the table gives, falling back
 * to a shared "unrecognized status" text for values the table lacks. A second test holds an
 * independent list of the gaps, so a code dropped from the table by mistake still shows up. The
 * last one checks that repeated lookups return the same pointer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zinq/status.h"

namespace ZINQ_TEST_UNIT {

namespace {

struct TextCase {
    uint32_t code;
    const char *text;
};

// Every code with a text of its own; every other value, code 81 included, reads
// "unrecognized status".
constexpr TextCase kTexts[] = {
    {0, "Success"},
    {1, "Initialization failed"},
    {2, "Invalid transport"},
    {3, "Invalid argument"},
    {4, "Not Initialized"},
    {5, "Arguments conflict"},
    {16, "Could not resolve service specification"},
    {17, "Could not resolve network specification"},
    {18, "Could not resolve daemon specification"},
    {19, "Memory allocation failed"},
    {20, "Invalid subject"},
    {21, "Not connected to daemon"},
    {22, "Wrong version"},
    {23, "Subject collision detected"},
    {24, "Virtual circuit not connected"},
    {27, "Not permitted"},
    {30, "Invalid name"},
    {31, "Invalid type"},
    {32, "Invalid size"},
    {33, "Invalid field count"},
    {35, "Item not found"},
    {36, "Field id already in use"},
    {37, "Field id conflicts with existing field id"},
    {38, "Conversion failed"},
    {39, "Handlers 0-127 are reserved"},
    {40, "Encoder failed"},
    {41, "Decoder failed"},
    {42, "Invalid message"},
    {43, "Invalid field argument"},
    {44, "Invalid instance argument"},
    {45, "The contents of the message are corrupt"},
    {46, "Message text encodings do not match"},
    {50, "Operation timed out"},
    {51, "Operation interrupted"},
    {52, "Invalid dispatchable or not type queue or queue group"},
    {53, "Invalid dispatcher"},
    {60, "Invalid event"},
    {61, "Invalid callback"},
    {62, "Invalid queue"},
    {63, "Invalid queue group"},
    {64, "Invalid time interval"},
    {65, "Invalid IO source"},
    {66, "Invalid IO condition"},
    {67, "Socket limit reached"},
    {68, "OS error"},
    {70, "Insufficient buffer"},
    {71, "End of file reached"},
    {72, "Invalid file"},
    {73, "File not found"},
    {74, "IO operation failed"},
    {80, "Not file owner"},
    {90, "Too many neighbors"},
    {91, "Already exists"},
    {100, "Requested port already in-use"},
    {101, "Unable to compele data delivery"},
    {102, "Queue size limit reached"},
    {110, "Invalid content desc"},
    {111, "Invalid serialized buffer"},
    {115, "Descriptor not found"},
    {116, "The contents of the serialized buffer are corrupt"},
    {117, "Supported by in-process module library only"},
};

constexpr const char kUnrecognized[] = "unrecognized status";

// The text the table gives a value.
const char *expectedText(uint32_t code)
{
    // A linear scan, so the rows need no order and the numbering may have holes: 5 finds
    // "Arguments conflict", while 6 matches no row and falls through to the fallback.
    for (const auto &c : kTexts)
        if (c.code == code) return c.text;
    return kUnrecognized;
}

TEST(Status, TextsOfCodesAndGaps)
{
    // Every value up to one past the last code, then values far beyond it.
    for (uint32_t code = 0; code <= 118; ++code)
        EXPECT_STREQ(zinqStatus_GetText(static_cast<zinq_status>(code)), expectedText(code))
            << code;
    // The last two values are the largest signed and unsigned 32-bit numbers. A lookup that
    // indexed an array by the code without a range check would read far outside it here.
    for (uint32_t code : {81u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_STREQ(zinqStatus_GetText(static_cast<zinq_status>(code)), kUnrecognized) << code;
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
        // The equality works both ways: a gap that gains a text fails, and so does a defined code
        // that reads the fallback. For 5 both sides are false, for 6 both are true. A new code
        // therefore needs its entry in kGaps removed as well as a row in kTexts.
        EXPECT_EQ(strcmp(text, "unrecognized status") == 0, gap) << code;
    }
}

TEST(Status, SameCodeSamePointer)
{
    // EXPECT_EQ on two char pointers compares addresses, not characters, so a lookup that built
    // its text in a fresh buffer per call would fail.
    EXPECT_EQ(zinqStatus_GetText(ZINQ_TIMEOUT), zinqStatus_GetText(ZINQ_TIMEOUT));
    EXPECT_EQ(zinqStatus_GetText(static_cast<zinq_status>(6)),
              zinqStatus_GetText(static_cast<zinq_status>(6)));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
