// Texts of the status codes.
#include "zinq/status.h"

#include <cstddef>

namespace {

// Maps a status code to constant English text through a table sorted by code. The row order is
// checked while compiling, and the exported function relies on it to halve its search range at
// each step. A code without a row yields a fallback text, not a null pointer. Nothing here changes
// at run time, so threads may call it at once without locking.
struct StatusText {
    zinq_status code;
    // Points to a string literal, which lives as long as the program, so the lookup can hand it
    // out directly and callers must not free it.
    const char *text;
};

constexpr const char kUnrecognized[] = "unrecognized status";

// Code 81 (ZINQ_USERPASS_MISMATCH) has no text of its own and is left out on purpose.
constexpr StatusText kStatusTexts[] = {
    {ZINQ_OK, "Success"},
    {ZINQ_INIT_FAILURE, "Initialization failed"},
    {ZINQ_INVALID_TRANSPORT, "Invalid transport"},
    {ZINQ_INVALID_ARG, "Invalid argument"},
    {ZINQ_NOT_INITIALIZED, "Not Initialized"},
    {ZINQ_ARG_CONFLICT, "Arguments conflict"},
    {ZINQ_SERVICE_NOT_FOUND, "Could not resolve service specification"},
    {ZINQ_NETWORK_NOT_FOUND, "Could not resolve network specification"},
    {ZINQ_DAEMON_NOT_FOUND, "Could not resolve daemon specification"},
    {ZINQ_NO_MEMORY, "Memory allocation failed"},
    {ZINQ_INVALID_SUBJECT, "Invalid subject"},
    {ZINQ_DAEMON_NOT_CONNECTED, "Not connected to daemon"},
    {ZINQ_VERSION_MISMATCH, "Wrong version"},
    {ZINQ_SUBJECT_COLLISION, "Subject collision detected"},
    {ZINQ_VC_NOT_CONNECTED, "Virtual circuit not connected"},
    {ZINQ_NOT_PERMITTED, "Not permitted"},
    {ZINQ_INVALID_NAME, "Invalid name"},
    {ZINQ_INVALID_TYPE, "Invalid type"},
    {ZINQ_INVALID_SIZE, "Invalid size"},
    {ZINQ_INVALID_COUNT, "Invalid field count"},
    {ZINQ_NOT_FOUND, "Item not found"},
    {ZINQ_ID_IN_USE, "Field id already in use"},
    {ZINQ_ID_CONFLICT, "Field id conflicts with existing field id"},
    {ZINQ_CONVERSION_FAILED, "Conversion failed"},
    {ZINQ_RESERVED_HANDLER, "Handlers 0-127 are reserved"},
    {ZINQ_ENCODER_FAILED, "Encoder failed"},
    {ZINQ_DECODER_FAILED, "Decoder failed"},
    {ZINQ_INVALID_MSG, "Invalid message"},
    {ZINQ_INVALID_FIELD, "Invalid field argument"},
    {ZINQ_INVALID_INSTANCE, "Invalid instance argument"},
    {ZINQ_CORRUPT_MSG, "The contents of the message are corrupt"},
    {ZINQ_ENCODING_MISMATCH, "Message text encodings do not match"},
    {ZINQ_TIMEOUT, "Operation timed out"},
    {ZINQ_INTR, "Operation interrupted"},
    {ZINQ_INVALID_DISPATCHABLE, "Invalid dispatchable or not type queue or queue group"},
    {ZINQ_INVALID_DISPATCHER, "Invalid dispatcher"},
    {ZINQ_INVALID_EVENT, "Invalid event"},
    {ZINQ_INVALID_CALLBACK, "Invalid callback"},
    {ZINQ_INVALID_QUEUE, "Invalid queue"},
    {ZINQ_INVALID_QUEUE_GROUP, "Invalid queue group"},
    {ZINQ_INVALID_TIME_INTERVAL, "Invalid time interval"},
    {ZINQ_INVALID_IO_SOURCE, "Invalid IO source"},
    {ZINQ_INVALID_IO_CONDITION, "Invalid IO condition"},
    {ZINQ_SOCKET_LIMIT, "Socket limit reached"},
    {ZINQ_OS_ERROR, "OS error"},
    {ZINQ_INSUFFICIENT_BUFFER, "Insufficient buffer"},
    {ZINQ_EOF, "End of file reached"},
    {ZINQ_INVALID_FILE, "Invalid file"},
    {ZINQ_FILE_NOT_FOUND, "File not found"},
    {ZINQ_IO_FAILED, "IO operation failed"},
    {ZINQ_NOT_FILE_OWNER, "Not file owner"},
    {ZINQ_TOO_MANY_NEIGHBORS, "Too many neighbors"},
    {ZINQ_ALREADY_EXISTS, "Already exists"},
    {ZINQ_PORT_BUSY, "Requested port already in-use"},
    {ZINQ_DELIVERY_FAILED, "Unable to compele data delivery"},
    {ZINQ_QUEUE_LIMIT, "Queue size limit reached"},
    {ZINQ_INVALID_CONTENT_DESC, "Invalid content desc"},
    {ZINQ_INVALID_SERIALIZED_BUFFER, "Invalid serialized buffer"},
    {ZINQ_DESCRIPTOR_NOT_FOUND, "Descriptor not found"},
    {ZINQ_CORRUPT_SERIALIZED_BUFFER, "The contents of the serialized buffer are corrupt"},
    {ZINQ_IPM_ONLY, "Supported by in-process module library only"},
};

// Compares each row with the one before it. Equal codes fail as well as descending ones, since the
// search would reach only one of two duplicates; a table of zero or one row passes.
constexpr bool sortedByCode(const StatusText *t, size_t n)
{
    for (size_t i = 1; i < n; ++i)
        if (t[i - 1].code >= t[i].code) return false;
    return true;
}
// A row added in the wrong place stops the build here, instead of leaving some codes impossible to
// find.
static_assert(sortedByCode(kStatusTexts, sizeof kStatusTexts / sizeof kStatusTexts[0]));

} // namespace

extern "C" const char *zinqStatus_GetText(zinq_status status) noexcept
{
    // The candidates are the rows from lo up to but not including hi, so hi starts at the row
    // count.
    size_t lo = 0, hi = sizeof kStatusTexts / sizeof kStatusTexts[0];
    while (lo < hi) {
        // Rounds down, so mid stays below hi and is a valid index. For ZINQ_OK in row 0 the probes
        // are rows 30, 15, 7, 3, 1 and 0.
        size_t mid = (lo + hi) / 2;
        if (kStatusTexts[mid].code == status) return kStatusTexts[mid].text;
        // Row mid is ruled out either way: lo moves past it, or the exclusive hi stops at it. The
        // range shrinks each time, so the loop ends.
        if (kStatusTexts[mid].code < status) lo = mid + 1;
        else hi = mid;
    }
    return kUnrecognized;
}
