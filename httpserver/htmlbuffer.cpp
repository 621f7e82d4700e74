// HTML template buffers and the URL, HTML and Base64 coders of the administration pages.
#include "httpserver/htmlbuffer.h"

#include <openssl/evp.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

// One HTML entity per byte that must not reach the page as itself.
struct Entity {
    char c;
    const char *text;
};
// Both quote characters are in the table, so an encoded value can also stand inside a quoted
// attribute. No text here is empty, which matters because _inputBuffer_Append refuses an empty
// string.
constexpr Entity kEntities[] = {
    {'"', "&quot;"}, {'&', "&amp;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"},
};

const char *entityOf(char c)
{
    for (const auto &e : kEntities)
        if (e.c == c) return e.text;
    return nullptr;
}

// For "%2f" urlDecodeInto calls this twice and gets 2 * 16 + 15 = 47, the code of '/'.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The parameter is unsigned because isalnum is undefined for the negative values that a plain char
// above 127 can become. '~' is not in the set, so zinqHtmlBuffer_UrlEncode writes it as "%7E".
bool isUnreserved(unsigned char c) { return isalnum(c) || c == '-' || c == '.' || c == '_'; }

// Grows the working text by at least `more` bytes: the capacity grows by the larger of itself
// and `more`, in one reallocation.
zinq_status growBy(zinqHtmlBuffer b, zinq_u64 more)
{
    // With capacity 100, a need of 10 gives 200 and a need of 300 gives 400. Doubling keeps a run
    // of small appends from reallocating each time.
    zinq_u64 grow = b->capacity > more ? b->capacity : more;
    zinq_u64 capacity = b->capacity + grow;
    // The sum is made in 64 bits and checked here because the record keeps its capacity in 32.
    // Neither this path nor a failed realloc changes the buffer, so it still holds its old text.
    if (capacity > UINT32_MAX) return ZINQ_NO_MEMORY;
    auto *text = static_cast<char *>(realloc(b->text, capacity));
    if (text == nullptr) return ZINQ_NO_MEMORY;
    // realloc may have moved the text: a caller that keeps a pointer into it must compute it
    // again, as zinqHtmlBuffer_Replace does.
    b->text = text;
    b->capacity = static_cast<zinq_u32>(capacity);
    return ZINQ_OK;
}

// The body of an HTML text: a new copy of what lies between the first "<body>" and the first
// "</body>"; NULL when there is nothing.
char *cutBody(const char *text, zinq_status *status)
{
    const char *open = strstr(text, "<body>");
    const char *close = strstr(text, "</body>");
    // "<body>" is six characters long. In "<body></body>" the closing tag starts exactly at open +
    // 6, so an empty body counts as not found, as does a closing tag ahead of the opening one. A
    // body tag with attributes does not match.
    if (open == nullptr || close == nullptr || close <= open + 6) {
        *status = ZINQ_NOT_FOUND;
        return nullptr;
    }
    open += 6;
    char *copy = strndup(open, static_cast<size_t>(close - open));
    *status = copy != nullptr ? ZINQ_OK : ZINQ_NO_MEMORY;
    return copy;
}

// Takes `owned` (when set) whatever happens.
zinq_status makeBuffer(zinqHtmlBuffer *out, const char *templateText, char *owned)
{
    // Zeroed so that zinqHtmlBuffer_Destroy can take a half-built record on the error paths below.
    auto *b = static_cast<zinqHtmlBuffer>(calloc(1, sizeof(zinqHtmlBufferRec)));
    if (b == nullptr) {
        free(owned);
        return ZINQ_NO_MEMORY;
    }
    // From here the record owns the copy, so later failures destroy the record and must not free
    // `owned` as well.
    if (owned != nullptr) {
        b->templateText = owned;
        b->ownsTemplate = 1;
    } else {
        b->templateText = templateText;
    }
    size_t length = b->templateText != nullptr ? strlen(b->templateText) + 1 : 0;
    if (length + 64 > UINT32_MAX) {
        zinqHtmlBuffer_Destroy(b);
        return ZINQ_NO_MEMORY;
    }
    b->templateLength = static_cast<zinq_u32>(length);
    // The 64 spare bytes let small replacements go in without a reallocation. They also keep the
    // allocation non-empty when there is no template, where zinqHtmlBuffer_Reset still writes one
    // zero byte.
    b->capacity = b->templateLength + 64;
    b->text = static_cast<char *>(malloc(b->capacity));
    if (b->text == nullptr) {
        zinqHtmlBuffer_Destroy(b);
        return ZINQ_NO_MEMORY;
    }
    zinqHtmlBuffer_Reset(b);
    *out = b;
    return ZINQ_OK;
}

char *htmlEncode(const char *text, zinq_u32 blankMode)
{
    // The input length is enough when nothing needs encoding; otherwise the appends grow the
    // buffer. In blank mode 1, "a<b c" becomes "a&lt;b&#32;c", from 5 characters to 12.
    _inputBuffer out = _inputBuffer_Create(static_cast<zinq_u32>(strlen(text)));
    if (out == nullptr) return nullptr;
    zinq_status s = ZINQ_OK;
    for (const char *p = text; *p != '\0' && s == ZINQ_OK; ++p) {
        if (const char *entity = entityOf(*p)) {
            s = _inputBuffer_Append(out, entity);
        } else if (*p == ' ') {
            if (blankMode == 0) s = _inputBuffer_AppendChar(out, ' ');
            else if (blankMode == 1) s = _inputBuffer_Append(out, "&#32;");
            else if (blankMode == 2) s = _inputBuffer_Append(out, "&nbsp;");
        } else {
            s = _inputBuffer_AppendChar(out, *p);
        }
    }
    // The result is a separate copy, so the working buffer is freed on success and failure alike.
    // A failed append gives NULL, not a shortened text.
    char *result = s == ZINQ_OK ? _inputBuffer_ToString(out) : nullptr;
    _inputBuffer_Free(out);
    return result;
}

// Decodes text[0..length) into out (which may be text itself: the result is never longer).
// `strict`: a '%' without two characters after it fails; otherwise it is copied.
zinq_status urlDecodeInto(const char *text, size_t length, char *out, size_t size, bool strict)
{
    // `o` never runs ahead of `i`, since each turn reads one or three characters and writes one.
    // That is what lets out be text itself.
    size_t o = 0;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // With length 3, "%41" passes at i = 0 because 0 + 2 < 3, and yields 4 * 16 + 1 = 65,
            // 'A'. "%4" does not pass.
            if (i + 2 < length && text[i + 1] != '\0' && text[i + 2] != '\0') {
                c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
                i += 2;
            } else if (strict) {
                return ZINQ_INVALID_ARG;
            }
        }
        // Keeps one byte back for the terminator: size 4 takes three characters. After this
        // failure or the strict one, out is partly written and not terminated, so it may be used
        // only after ZINQ_OK.
        if (o + 1 >= size) return ZINQ_NO_MEMORY;
        out[o++] = c;
    }
    out[o] = '\0';
    return ZINQ_OK;
}

} // namespace

// A NULL template is allowed here and gives a buffer that starts empty, to be filled by
// zinqHtmlBuffer_Append; zinqHtmlBuffer_CreateEx refuses it.
extern "C" zinq_status zinqHtmlBuffer_Create(zinqHtmlBuffer *out, const char *templateText) noexcept
{
    return zinqHtmlBuffer_CreateFromString(out, templateText, ZINQ_FALSE);
}

extern "C" zinq_status zinqHtmlBuffer_CreateEx(zinqHtmlBuffer *out, const char *templateText,
                                               zinq_bool body) noexcept
{
    if (templateText == nullptr) return ZINQ_INVALID_ARG;
    return zinqHtmlBuffer_CreateFromString(out, templateText, body);
}

extern "C" zinq_status zinqHtmlBuffer_CreateFromString(zinqHtmlBuffer *out,
                                                       const char *templateText,
                                                       zinq_bool body) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    if (!body || templateText == nullptr) return makeBuffer(out, templateText, nullptr);
    zinq_status s = ZINQ_OK;
    char *copy = cutBody(templateText, &s);
    if (copy == nullptr) return s;
    return makeBuffer(out, nullptr, copy);
}

extern "C" zinq_status zinqHtmlBuffer_CreateFromFile(zinqHtmlBuffer *out, const char *path,
                                                     zinq_bool body) noexcept
{
    if (out == nullptr || path == nullptr) return ZINQ_INVALID_ARG;
    fprintf(stderr, "libqzhttp: loading HTML file %s\n", path);
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "File not found: %s\n", path);
        return ZINQ_INVALID_ARG;
    }
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    // The upper bound leaves room for the zero byte and for the 64 spare bytes of makeBuffer. The
    // second seek puts the file back at its start for fread.
    if (size < 0 || size >= static_cast<long>(UINT32_MAX) - 64 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return ZINQ_IO_FAILED;
    }
    auto *text = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (text == nullptr) {
        fclose(f);
        return ZINQ_NO_MEMORY;
    }
    size_t got = fread(text, 1, static_cast<size_t>(size), f);
    fclose(f);
    // Fewer bytes than measured means a read error or a file that changed meanwhile; half a
    // template is not used.
    if (got != static_cast<size_t>(size)) {
        free(text);
        return ZINQ_IO_FAILED;
    }
    text[size] = '\0';
    // makeBuffer takes the text over even when it fails, so it is not freed here.
    if (!body) return makeBuffer(out, nullptr, text);
    zinq_status s = ZINQ_OK;
    char *cut = cutBody(text, &s);
    free(text);
    if (cut == nullptr) return ZINQ_INVALID_ARG;
    return makeBuffer(out, nullptr, cut);
}

extern "C" zinq_status zinqHtmlBuffer_Destroy(zinqHtmlBuffer buffer) noexcept
{
    if (buffer == nullptr) return ZINQ_INVALID_ARG;
    free(buffer->text);
    // A borrowed template stays with its caller. The cast is needed because owned and borrowed
    // templates share one const pointer.
    if (buffer->ownsTemplate) free(const_cast<char *>(buffer->templateText));
    free(buffer);
    return ZINQ_OK;
}

extern "C" zinq_status zinqHtmlBuffer_Reset(zinqHtmlBuffer buffer) noexcept
{
    if (buffer == nullptr) return ZINQ_INVALID_ARG;
    // The capacity always holds the template: it only ever grows from template length + 64.
    if (buffer->templateText != nullptr)
        memcpy(buffer->text, buffer->templateText, buffer->templateLength);
    else
        buffer->text[0] = '\0';
    // templateLength is 0 without a template, the same length that zinqHtmlBuffer_Empty sets.
    // Earlier replacements and appended text are gone but the capacity stays, so one buffer can
    // serve page after page.
    buffer->length = buffer->templateLength;
    return ZINQ_OK;
}

extern "C" zinq_status zinqHtmlBuffer_Empty(zinqHtmlBuffer buffer) noexcept
{
    if (buffer == nullptr) return ZINQ_INVALID_ARG;
    buffer->text[0] = '\0';
    buffer->length = 0;
    return ZINQ_OK;
}

// The value must not point into the buffer's own text, which a reallocation can move and which is
// shifted before the value is copied.
extern "C" zinq_status zinqHtmlBuffer_Replace(zinqHtmlBuffer buffer, const char *marker,
                                              const char *value) noexcept
{
    if (buffer == nullptr || marker == nullptr || marker[0] == '\0') return ZINQ_INVALID_ARG;
    if (buffer->length == 0) return ZINQ_OK;
    char *at = strstr(buffer->text, marker);
    if (at == nullptr) return ZINQ_OK;
    if (value == nullptr) value = "";
    size_t markerLength = strlen(marker), valueLength = strlen(value);
    size_t offset = static_cast<size_t>(at - buffer->text);
    if (valueLength > markerLength) {
        zinq_u64 d = valueLength - markerLength;
        if (static_cast<zinq_u64>(buffer->length) + d > UINT32_MAX) return ZINQ_NO_MEMORY;
        // With capacity 100 and length 90, a value 8 characters longer than its marker fits (9 <
        // 10); one 9 longer makes the buffer grow to 200.
        if (d + 1 >= buffer->capacity - buffer->length) {
            if (zinq_status s = growBy(buffer, d + 1); s != ZINQ_OK) return s;
            at = buffer->text + offset;
        }
    }
    // The rest runs from the end of the marker to the terminator (included).
    size_t rest = buffer->length - offset - markerLength;
    // The tail moves first, since a longer value would overwrite its start. In "a$_N_$b" (length
    // 8, marker at 1, 5 long) the rest is 2 bytes, 'b' and the zero byte; with the value "xy" the
    // new length is 8 + 2 - 5 = 5.
    memmove(at + valueLength, at + markerLength, rest);
    memcpy(at, value, valueLength);
    buffer->length = static_cast<zinq_u32>(buffer->length + valueLength - markerLength);
    return ZINQ_OK;
}

extern "C" zinq_status zinqHtmlBuffer_ReplaceU32(zinqHtmlBuffer buffer, const char *marker,
                                                 zinq_u32 value) noexcept
{
    // The longest 64-bit value takes 20 characters, so 64 bytes are enough for all four number
    // forms.
    char text[64];
    snprintf(text, sizeof text, "%u", value);
    return zinqHtmlBuffer_Replace(buffer, marker, text);
}

extern "C" zinq_status zinqHtmlBuffer_ReplaceI32(zinqHtmlBuffer buffer, const char *marker,
                                                 zinq_i32 value) noexcept
{
    char text[64];
    snprintf(text, sizeof text, "%d", value);
    return zinqHtmlBuffer_Replace(buffer, marker, text);
}

extern "C" zinq_status zinqHtmlBuffer_ReplaceU64(zinqHtmlBuffer buffer, const char *marker,
                                                 zinq_u64 value) noexcept
{
    char text[64];
    snprintf(text, sizeof text, "%" PRIu64, value);
    return zinqHtmlBuffer_Replace(buffer, marker, text);
}

extern "C" zinq_status zinqHtmlBuffer_ReplaceI64(zinqHtmlBuffer buffer, const char *marker,
                                                 zinq_i64 value) noexcept
{
    char text[64];
    snprintf(text, sizeof text, "%" PRId64, value);
    return zinqHtmlBuffer_Replace(buffer, marker, text);
}

extern "C" zinq_status zinqHtmlBuffer_ReplaceEx(zinqHtmlBuffer buffer, const char *marker,
                                                const char *value, zinq_u32 kind) noexcept
{
    // Checked before the switch so that a bad marker is also reported for an unknown kind, which
    // does not reach zinqHtmlBuffer_Replace.
    if (buffer == nullptr || marker == nullptr || marker[0] == '\0') return ZINQ_INVALID_ARG;
    char *encoded = nullptr;
    switch (kind) {
    case ZINQHTML_RAW:
        return zinqHtmlBuffer_Replace(buffer, marker, value);
    case ZINQHTML_TEXT_NBSP:
        encoded = zinqHtmlBuffer_HtmlEncodeEx(value, 2);
        break;
    case ZINQHTML_TEXT:
    case 3:
    case 4:
        encoded = zinqHtmlBuffer_HtmlEncodeEx(value, 1);
        break;
    case ZINQHTML_URL:
        encoded = zinqHtmlBuffer_UrlEncode(value);
        break;
    default:
        return ZINQ_OK;
    }
    // The encoders return NULL for a NULL value as well as for want of memory. Only the second is
    // an error here; a NULL value goes on to remove the marker.
    if (encoded == nullptr && value != nullptr) return ZINQ_NO_MEMORY;
    zinq_status s = zinqHtmlBuffer_Replace(buffer, marker, encoded);
    free(encoded);
    return s;
}

extern "C" zinq_status zinqHtmlBuffer_Append(zinqHtmlBuffer buffer, const char *text) noexcept
{
    if (buffer == nullptr) return ZINQ_INVALID_ARG;
    if (text == nullptr) return ZINQ_OK;
    size_t n = strlen(text);
    // An empty buffer has length 0 but still holds its zero byte, so it counts as 1. "Hello" has
    // length 6: adding "abc" copies four bytes to offset 5, over the old zero byte, and gives
    // length 9.
    zinq_u64 used = buffer->length == 0 ? 1 : buffer->length;
    if (used + n > UINT32_MAX) return ZINQ_NO_MEMORY;
    if (used + n > buffer->capacity) {
        if (zinq_status s = growBy(buffer, used + n - buffer->capacity); s != ZINQ_OK) return s;
    }
    memcpy(buffer->text + used - 1, text, n + 1);
    buffer->length = static_cast<zinq_u32>(used + n);
    return ZINQ_OK;
}

extern "C" char *zinqHtmlBuffer_HtmlEncodeEx(const char *text, zinq_u32 blankMode) noexcept
{
    return text != nullptr ? htmlEncode(text, blankMode) : nullptr;
}

// A blank becomes "%20" and the hex digits are upper case. zinqHttp_UrlEncode differs: it writes
// '+' and lower case, and leaves '*' alone.
extern "C" char *zinqHtmlBuffer_UrlEncode(const char *text) noexcept
{
    if (text == nullptr) return nullptr;
    _inputBuffer out = _inputBuffer_Create(static_cast<zinq_u32>(strlen(text)));
    if (out == nullptr) return nullptr;
    zinq_status s = ZINQ_OK;
    for (const char *p = text; *p != '\0' && s == ZINQ_OK; ++p) {
        // Unsigned so that a byte above 127 prints as two digits, 0xE9 as "%E9"; a negative value
        // would print eight.
        auto c = static_cast<unsigned char>(*p);
        s = isUnreserved(c) ? _inputBuffer_AppendChar(out, *p)
                            : _inputBuffer_AppendNumber(out, "%%%02X", c);
    }
    char *result = s == ZINQ_OK ? _inputBuffer_ToString(out) : nullptr;
    _inputBuffer_Free(out);
    return result;
}

extern "C" char *zinqHtmlBuffer_UrlDecode(const char *text) noexcept
{
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    auto *out = static_cast<char *>(malloc(n + 1));
    if (out == nullptr) return nullptr;
    // The status can be ignored: lenient decoding accepts every '%', and the result never needs
    // more than n + 1 bytes.
    urlDecodeInto(text, n, out, n + 1, false);
    return out;
}

extern "C" zinq_bool zinqHtmlBuffer_IsNMTOKENS(const char *text) noexcept
{
    if (text == nullptr) return ZINQ_FALSE;
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '_' && c != ' ' && c != '-' && c != '.' && c != ':')
            return ZINQ_FALSE;
    }
    return ZINQ_TRUE;
}

extern "C" zinq_status zinqHttp_UrlEncode(const char *text, char *buffer, zinq_u32 size) noexcept
{
    if (text == nullptr || buffer == nullptr || size == 0) return ZINQ_INVALID_ARG;
    zinq_u32 o = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        char piece[4];
        if (c == ' ') {
            piece[0] = '+', piece[1] = '\0';
        } else if (isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            piece[0] = static_cast<char>(c), piece[1] = '\0';
        } else {
            snprintf(piece, sizeof piece, "%%%02x", c);
        }
        size_t n = strlen(piece);
        // A piece goes in whole or not at all. With size 4, "a/" would become "a%2f" and need five
        // bytes, so it fails after the 'a' and leaves the buffer unterminated.
        if (o + n + 1 > size) return ZINQ_NO_MEMORY;
        memcpy(buffer + o, piece, n);
        o += static_cast<zinq_u32>(n);
    }
    buffer[o] = '\0';
    return ZINQ_OK;
}

extern "C" zinq_status zinqHttp_UrlDecode(const char *text, char *buffer, zinq_u32 size) noexcept
{
    if (text == nullptr || buffer == nullptr || size == 0) return ZINQ_INVALID_ARG;
    // A '%' among the last two characters is copied as it stands: never read past the end.
    return urlDecodeInto(text, strlen(text), buffer, size, false);
}

extern "C" zinq_status zinqHttp_UrlDecodeInPlace(char *text, zinq_u32 length) noexcept
{
    if (text == nullptr) return ZINQ_INVALID_ARG;
    // When nothing shrinks the terminator lands at text[length], so the caller must own length + 1
    // bytes.
    return urlDecodeInto(text, length, text, static_cast<size_t>(length) + 1, true);
}

extern "C" zinq_status zinqHttp_Base64Encode(const char *text, char *buffer, zinq_u32 size) noexcept
{
    if (text == nullptr || buffer == nullptr) return ZINQ_INVALID_ARG;
    size_t n = strlen(text);
    // Each group of up to three bytes becomes four characters: 5 bytes need 4 * 2 + 1 = 9 with the
    // zero byte, which EVP_EncodeBlock writes itself. The first test keeps n within the int that
    // call takes.
    if (n > INT32_MAX / 2 || size < 4 * ((n + 2) / 3) + 1) return ZINQ_INSUFFICIENT_BUFFER;
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(buffer),
                    reinterpret_cast<const unsigned char *>(text), static_cast<int>(n));
    return ZINQ_OK;
}

extern "C" _inputBuffer _inputBuffer_Create(zinq_u32 capacity) noexcept
{
    auto *b = static_cast<_inputBuffer>(calloc(1, sizeof(_inputBufferRec)));
    if (b == nullptr) return nullptr;
    b->text = static_cast<char *>(malloc(static_cast<size_t>(capacity) + 1));
    if (b->text == nullptr) {
        free(b);
        return nullptr;
    }
    b->capacity = capacity;
    b->text[0] = '\0';
    return b;
}

extern "C" void _inputBuffer_Free(_inputBuffer buffer) noexcept
{
    if (buffer == nullptr) return;
    free(buffer->text);
    free(buffer);
}

extern "C" void _inputBuffer_Reset(_inputBuffer buffer) noexcept
{
    if (buffer == nullptr) return;
    buffer->length = 0;
    buffer->text[0] = '\0';
}

// Room for `n` more characters: the capacity doubles until they fit (from 16 when it is 0).
static zinq_status inputGrow(_inputBuffer b, size_t n)
{
    zinq_u64 need = static_cast<zinq_u64>(b->length) + n;
    if (need <= b->capacity) return ZINQ_OK;
    if (need >= UINT32_MAX) return ZINQ_NO_MEMORY;
    zinq_u64 capacity = b->capacity != 0 ? b->capacity : 16;
    while (capacity < need) capacity *= 2;
    // Stops one short of UINT32_MAX so that the terminator's extra byte can still be counted in 32
    // bits. As need is below UINT32_MAX, the clipped capacity still holds it.
    if (capacity >= UINT32_MAX) capacity = UINT32_MAX - 1;
    auto *text = static_cast<char *>(realloc(b->text, capacity + 1));
    if (text == nullptr) return ZINQ_NO_MEMORY;
    b->text = text;
    b->capacity = static_cast<zinq_u32>(capacity);
    return ZINQ_OK;
}

static zinq_status inputAppend(_inputBuffer b, const char *text, size_t n)
{
    if (zinq_status s = inputGrow(b, n); s != ZINQ_OK) return s;
    memcpy(b->text + b->length, text, n);
    b->length += static_cast<zinq_u32>(n);
    b->text[b->length] = '\0';
    return ZINQ_OK;
}

extern "C" zinq_status _inputBuffer_Append(_inputBuffer buffer, const char *text) noexcept
{
    if (buffer == nullptr || text == nullptr || text[0] == '\0') return ZINQ_INVALID_ARG;
    return inputAppend(buffer, text, strlen(text));
}

extern "C" zinq_status _inputBuffer_AppendChar(_inputBuffer buffer, char c) noexcept
{
    if (buffer == nullptr) return ZINQ_INVALID_ARG;
    return inputAppend(buffer, &c, 1);
}

extern "C" zinq_status _inputBuffer_AppendNumber(_inputBuffer buffer, const char *format,
                                                 ...) noexcept
{
    if (buffer == nullptr || format == nullptr) return ZINQ_INVALID_ARG;
    // Takes 31 characters and the zero byte, enough for "%%%02X" of a byte (3) and for the longest
    // int (11).
    char text[32];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return ZINQ_INVALID_ARG;
    return inputAppend(buffer, text, strlen(text));
}

extern "C" zinq_status _inputBuffer_AppendInt(_inputBuffer buffer, int value) noexcept
{
    return _inputBuffer_AppendNumber(buffer, "%d", value);
}

extern "C" zinq_status _inputBuffer_AppendReal(_inputBuffer buffer, double value) noexcept
{
    return _inputBuffer_AppendNumber(buffer, "%f", value);
}

// The pointer is valid only until the next append, which may move the text, or until
// _inputBuffer_Free; _inputBuffer_ToString gives a copy that outlives both.
extern "C" const char *_inputBuffer_GetBuffer(_inputBuffer buffer) noexcept
{
    return buffer != nullptr ? buffer->text : nullptr;
}

extern "C" zinq_u32 _inputBuffer_GetLength(_inputBuffer buffer) noexcept
{
    return buffer != nullptr ? buffer->length : 0;
}

extern "C" zinq_u32 _inputBuffer_GetCapacity(_inputBuffer buffer) noexcept
{
    return buffer != nullptr ? buffer->capacity : 0;
}

extern "C" char *_inputBuffer_ToString(_inputBuffer buffer) noexcept
{
    return buffer != nullptr ? strdup(buffer->text) : nullptr;
}
