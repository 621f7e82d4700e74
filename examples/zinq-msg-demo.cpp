// A message built field by field, shown as text and as bytes, and decoded back: the message
// format on its own, without a daemon.
#include <arpa/inet.h>

#include <cstdio>

#include "zinq/zinq.h"

namespace {

// Stops the demo with the status text when a call fails.
bool ok(zinq_status s, const char *what)
{
    // Failure is returned rather than ending the program, unlike check in example.h, so
    // messageDemo can destroy its messages before it leaves.
    if (s == ZINQ_OK) return true;
    fprintf(stderr, "%s: %s\n", what, zinqStatus_GetText(s));
    return false;
}

// Prints rows of 16 bytes: offset, hex cells, then the same bytes as characters. With 20 bytes the
// second row starts at 0010 and holds 4 cells and 12 blanks of the same width, which keeps the
// character column aligned.
void hexDump(const void *bytes, zinq_u32 size)
{
    const auto *b = static_cast<const unsigned char *>(bytes);
    for (zinq_u32 row = 0; row < size; row += 16) {
        printf("  %04x ", row);
        for (zinq_u32 i = row; i < row + 16; ++i) {
            if (i < size)
                printf(" %02x", b[i]);
            else
                printf("   ");
        }
        printf("  ");
        // Only 0x20 to 0x7e print as themselves. The bytes are unsigned, so 0x80 and above fail
        // the upper test and become dots too.
        for (zinq_u32 i = row; i < row + 16 && i < size; ++i)
            putchar(b[i] >= 0x20 && b[i] < 0x7f ? b[i] : '.');
        putchar('\n');
    }
}

// A message built field by field, shown as text, as bytes, and decoded back from its bytes.
bool messageDemo()
{
    zinqMsg order = nullptr, leg = nullptr;
    if (!ok(zinqMsg_Create(&order), "create") || !ok(zinqMsg_Create(&leg), "create")) return false;
    const zinq_f64 prices[] = {101.25, 101.5, 102.0};
    const char *venues[] = {"NY", "LDN"};
    zinqMsgDateTime when = {1767225600, 250000000}; // 2026-01-01 00:00:00.25 UTC
    // The && chain stops at the first failed call, so just that field is named on stderr. Only qty
    // gets a nonzero identifier, 1, which the read-back below relies on. inet_addr gives the
    // address in network byte order.
    bool built = ok(zinqMsg_AddStringEx(order, "symbol", "IBM", 0), "symbol") &&
                 ok(zinqMsg_AddI32Ex(order, "qty", 500, 1), "qty") &&
                 ok(zinqMsg_AddF64ArrayEx(order, "prices", prices, 3, 0), "prices") &&
                 ok(zinqMsg_AddStringArrayEx(order, "venues", venues, 2, 0), "venues") &&
                 ok(zinqMsg_AddDateTimeEx(order, "when", &when, 0), "when") &&
                 ok(zinqMsg_AddIPAddr32Ex(order, "from", inet_addr("10.0.0.7"), 0), "from") &&
                 ok(zinqMsg_AddStringAsSubjectEx(order, "reply", "ORDERS.NY.ACK", 0), "reply") &&
                 ok(zinqMsg_AddBoolEx(leg, "firm", ZINQ_TRUE, 0), "firm") &&
                 ok(zinqMsg_AddMsgEx(order, "leg", leg, 0), "leg");
    // Comes before the test of built, so both outcomes release leg.
    zinqMsg_Destroy(leg);
    if (!built) {
        zinqMsg_Destroy(order);
        return false;
    }

    const char *text = nullptr;
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    if (!ok(zinqMsg_ConvertToString(order, &text), "text") ||
        !ok(zinqMsg_GetAsBytes(order, &bytes), "bytes") ||
        !ok(zinqMsg_GetByteSize(order, &size), "size")) {
        zinqMsg_Destroy(order);
        return false;
    }
    printf("\nmessage built: %s\n", text);
    printf("as %u bytes:\n", size);
    hexDump(bytes, size);

    zinqMsg decoded = nullptr;
    // Decoding gets only the pointer, no size. From here text refers to the decoded message; the
    // text of order has already been printed.
    bool shown = ok(zinqMsg_CreateFromBytes(&decoded, bytes), "decode") &&
                 ok(zinqMsg_ConvertToString(decoded, &text), "text");
    if (shown) {
        zinq_i32 qty = 0;
        const char *symbol = nullptr;
        // qty is found by identifier alone, with a null name; symbol by name, with identifier 0.
        // The values are printed only if both reads succeed, since symbol starts out null.
        shown = ok(zinqMsg_GetI32Ex(decoded, nullptr, &qty, 1), "qty by identifier") &&
                ok(zinqMsg_GetStringEx(decoded, "symbol", &symbol, 0), "symbol");
        printf("decoded back: %s\n", text);
        if (shown) printf("read back: symbol %s, qty (identifier 1) %d\n", symbol, qty);
    }
    zinqMsg_Destroy(decoded);
    zinqMsg_Destroy(order);
    return shown;
}

} // namespace

int main()
{
    printf("zinq %s\n", "0.1.0");
    const zinq_status codes[] = {ZINQ_OK, ZINQ_INVALID_SUBJECT, ZINQ_TIMEOUT, ZINQ_NO_MEMORY};
    for (zinq_status s : codes)
        printf("status %3u: %s\n", static_cast<unsigned>(s), zinqStatus_GetText(s));
    // Any failed call in messageDemo makes the exit status 1.
    return messageDemo() ? 0 : 1;
}
