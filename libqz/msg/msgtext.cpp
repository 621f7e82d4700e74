// The text form of a message and the print operations.
#include "libqz/msg/msgtext.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/msg/envelope.h"
#include "libqz/msg/msgdata.h"
#include "libqz/msg/msgfield.h"
#include "libqz/msg/trace.h"

namespace {

// Starting capacity in bytes, brace and NUL included. From 32 the first growth gives at least 32 +
// 64 = 96; a part of 100 bytes gives 32 + 101 = 133.
constexpr size_t kFirstSize = 32;
// Both placeholders are written without quotes, so a STRING field holding the same words still
// looks different.
constexpr char kNoConverter[] = "[NO CONVERTER AVAILABLE]";
constexpr char kNoDecoder[] = "[NO DECODER AVAILABLE]";

// A growing text. Each part that does not fit grows it by the larger of twice its size and
// the bytes the part needs.
struct Text {
    char *bytes = nullptr;
    size_t size = 0;
    size_t used = 0;

    ~Text() { free(bytes); }

    // Must succeed before any append. The zeroed block keeps the text terminated after the brace,
    // and `used` counts the brace but not the NUL.
    bool start()
    {
        bytes = static_cast<char *>(calloc(1, kFirstSize));
        if (bytes == nullptr) return false;
        size = kFirstSize;
        bytes[used++] = '{';
        return true;
    }

    bool append(const char *part, size_t n)
    {
        // Lets a NULL part with length 0 through without reaching memcpy; appendValue passes that
        // for an empty STRING.
        if (n == 0) return true;
        // The extra 1 keeps room for the NUL: with 1 byte used of 32, a part of 30 bytes still
        // fits and one of 31 grows the block.
        if (used + n + 1 > size) {
            const size_t grown = size + std::max(2 * size, n + 1);
            // On failure the old block stays in `bytes`, and the destructor frees it.
            auto *more = static_cast<char *>(realloc(bytes, grown));
            if (more == nullptr) return false;
            bytes = more;
            size = grown;
        }
        memcpy(bytes + used, part, n);
        used += n;
        bytes[used] = '\0';
        return true;
    }

    bool append(const char *part) { return append(part, strlen(part)); }

    // Passes ownership to the caller; clearing `bytes` leaves the destructor nothing to free.
    char *release()
    {
        char *out = bytes;
        bytes = nullptr;
        return out;
    }
};

// Writes the part up to and including the equals sign. An unnamed field reads NULL= even when it
// carries an identifier. False means the text could not grow.
bool appendName(Text &text, zinqMsg msg, zinq_u32 index)
{
    const _fieldSkipRec &e = msg->fields[index];
    if (e.name_len == 0) return text.append("NULL=");
    const auto *name = reinterpret_cast<const char *>(zinq::msgImage(msg) + e.name_index);
    // The stored length counts the NUL, so strnlen drops it and cannot run past the name if the
    // NUL is absent.
    if (!text.append(name, strnlen(name, e.name_len))) return false;
    if (e.id != 0) {
        // Enough for any 32-bit number: ten digits, two brackets and the NUL take 13 bytes.
        char id[16];
        const int n = snprintf(id, sizeof id, "[%u]", e.id);
        if (!text.append(id, static_cast<size_t>(n))) return false;
    }
    return text.append("=");
}

// The value part of field `index`. ZINQ_NO_MEMORY only when the text cannot grow; a value
// that cannot be decoded or converted is written as the placeholder text.
zinq_status appendValue(Text &text, zinqMsg msg, zinq_u32 index)
{
    zinqMsgField f;
    zinq_status s = zinq::msgDecodeAt(msg, index, &f, false);
    if (s == ZINQ_NO_MEMORY) return s;
    if (s != ZINQ_OK) return text.append(kNoDecoder) ? ZINQ_OK : ZINQ_NO_MEMORY;

    if (f.type == ZINQMSG_STRING) {
        // A text from outside may lack its NUL: exactly its bytes are shown.
        const char *chars = f.data.str;
        // Size 3 holding "ab" and a NUL gives 2; size 3 holding "abc" without one gives 3.
        const size_t n = chars == nullptr || f.size == 0 ? 0
                         : chars[f.size - 1] != '\0'     ? f.size
                                                         : strnlen(chars, f.size);
        bool ok = text.append("\"") && text.append(chars, n) && text.append("\"");
        return ok ? ZINQ_OK : ZINQ_NO_MEMORY;
    }
    // Noted before the conversion, which works on `f` in place and leaves a string there.
    const bool subject = f.type == ZINQMSG_SUBJECT;
    zinqMsgDataType kind = zinqMsgData_Primitive;
    s = _zinqMsgData_Convert(&f, ZINQMSG_STRING, &kind);
    // Hands what the conversion produced to the message, so that msgToText can release it with the
    // rest.
    if (s == ZINQ_OK) s = _zinqMsg_MaintainField(msg, &f, kind);
    if (s == ZINQ_NO_MEMORY) return s;
    if (s != ZINQ_OK || f.data.str == nullptr)
        return text.append(kNoConverter) ? ZINQ_OK : ZINQ_NO_MEMORY;
    bool ok = subject ? text.append("[") && text.append(f.data.str) && text.append("]")
                      : text.append(f.data.str);
    return ok ? ZINQ_OK : ZINQ_NO_MEMORY;
}

// Sets *out only on success; on every earlier return the destructor of `text` frees the partial
// text.
zinq_status buildText(zinqMsg msg, char **out)
{
    // The loop reads the field table directly, so the index has to be built first.
    if (zinq_status s = zinq::msgIndex(msg); s != ZINQ_OK) return s;
    Text text;
    if (!text.start()) return ZINQ_NO_MEMORY;
    for (zinq_u32 i = 0; i < msg->fields_used; ++i) {
        if (!appendName(text, msg, i)) return ZINQ_NO_MEMORY;
        if (zinq_status s = appendValue(text, msg, i); s != ZINQ_OK) return s;
        if (!text.append(" ")) return ZINQ_NO_MEMORY;
    }
    if (msg->fields_used == 0) {
        if (!text.append("}")) return ZINQ_NO_MEMORY;
    } else {
        // Each field ended with a blank, so the last one is overwritten: "{a=1 " becomes "{a=1}",
        // with length and NUL unchanged.
        text.bytes[text.used - 1] = '}';
    }
    *out = text.release();
    return ZINQ_OK;
}

} // namespace

namespace zinq {

zinq_status msgToText(zinqMsg msg, char **text)
{
    // Taken before the build, so the release below covers just what this conversion added, after a
    // failure too. The finished text is a separate block and outlives it.
    const _zinqMsgRefMark mark = msgCurrentMark(msg);
    zinq_status s = buildText(msg, text);
    msgReleaseSince(msg, &mark);
    return s;
}

} // namespace zinq

extern "C" zinq_status zinqMsg_ConvertToString(zinqMsg message, const char **text) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_ConvertToString(%p, %p)", static_cast<void *>(message),
               static_cast<void *>(text));
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    if (text == nullptr) return ZINQ_INVALID_ARG;
    char *built = nullptr;
    if (zinq_status s = zinq::msgToText(message, &built); s != ZINQ_OK) return s;
    // From here the message owns the text, so the caller must not free it. *text is written only
    // after this succeeds.
    if (zinq_status s = _zinqMsg_MaintainMallocBuffer(message, built); s != ZINQ_OK) return s;
    *text = built;
    return ZINQ_OK;
}

namespace {

// The text form and a newline on standard error; nothing stays with the message.
zinq_status printText(zinqMsg msg)
{
    char *text = nullptr;
    if (zinq_status s = zinq::msgToText(msg, &text); s != ZINQ_OK) return s;
    // The text goes in as an argument, so a "%" inside a field value is printed as it stands.
    fprintf(stderr, "%s\n", text);
    free(text);
    return ZINQ_OK;
}

} // namespace

// Prints the current view only; zinqMsg_PrintEnvelope shows the fields around it as well.
extern "C" zinq_status zinqMsg_Print(zinqMsg message) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_Print(%p)", static_cast<void *>(message));
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    return printText(message);
}

extern "C" zinq_status zinqMsg_PrintEnvelope(zinqMsg message) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_PrintEnvelope(%p)", static_cast<void *>(message));
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    // A second shell views the whole envelope, so the message keeps its view untouched.
    zinqMsg whole = nullptr;
    if (zinq_status s = _zinqMsg_CopyShell(&whole, message); s != ZINQ_OK) return s;
    // A failure here skips the printing but still reaches the release of the second shell, and its
    // status is returned.
    zinq_status s = _zinqMsg_ConvertDataToEnvelope(whole);
    if (s == ZINQ_OK) s = printText(whole);
    _zinqMsg_Release(whole);
    return s;
}
