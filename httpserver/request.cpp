// The HTTP request parser: request line, header lines and the POST body's pairs, on the
// connection's text in place. It touches no socket, so the fuzzer drives it directly.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "httpserver/htmlbuffer.h"
#include "httpserver/http.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// A zero byte counts as a line end, so scans also stop at the terminator or at a zero inside the
// text. Callers that need a real line end test for zero separately.
bool isLineEnd(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Steps over one line end ("\r\n", "\r" or "\n") at p.
char *skipLineEnd(char *p, char *end)
{
    // "\r\n" is one line end, but "\n\r" is two: only the '\n' is stepped over. An empty line
    // therefore survives for the header loop to see.
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
    return p;
}

// The page name of a URL, made in place: "/" is "index.html"; otherwise one leading '/' goes
// and every further '/' becomes '.'; the first '?' ends the name and starts the arguments.
const char *pageOf(char *url, char **args)
{
    *args = nullptr;
    if (strcmp(url, "/") == 0) return "index.html";
    char *page = url[0] == '/' && url[1] != '\0' ? url + 1 : url;
    if (url[0] == '/' && url[1] == '?') page = url + 1;
    for (char *p = page; *p != '\0'; ++p) {
        if (*p == '?') {
            *p = '\0';
            *args = p + 1;
            // Stopping here keeps slashes in the arguments: "/a/b?x=1/2" gives page "a.b" and
            // arguments "x=1/2".
            break;
        }
        if (*p == '/') *p = '.';
    }
    return page;
}

} // namespace

extern "C" zinq_status _zinqHttp_ParseRequest(char *text, zinq_u32 used, zinqMsg message,
                                              _zinqHttpRequestHeadRec *head) noexcept
{
    if (text == nullptr || message == nullptr || head == nullptr || used < 4)
        return ZINQ_INVALID_ARG;
    char *end = text + used;
    char *p = text;
    if (strncmp(p, "GET ", 4) == 0) {
        head->post = ZINQ_FALSE;
        p += 4;
    } else if (used >= 5 && strncmp(p, "POST ", 5) == 0) {
        head->post = ZINQ_TRUE;
        p += 5;
    } else {
        return ZINQ_INVALID_ARG;
    }
    // Fields go in as parsing proceeds, so a later failure leaves the message and head partly
    // filled; use them only after ZINQ_OK.
    if (zinqMsg_AddStringEx(message, "method", head->post ? "POST" : "GET", 0) != ZINQ_OK)
        return ZINQ_INVALID_ARG;

    while (p < end && isBlank(*p)) ++p;
    char *url = p;
    while (p < end && *p != ' ' && *p != '\0') ++p;
    if (p >= end || *p == '\0' || p == url) return ZINQ_INVALID_ARG;
    *p++ = '\0';
    while (p < end && isBlank(*p)) ++p;
    char *version = p;
    while (p < end && *p != ' ' && !isLineEnd(*p)) ++p;
    if (p >= end || *p == '\0') return ZINQ_INVALID_ARG;
    // Whatever follows the version on its line is ignored.
    char *lineEnd = p;
    while (lineEnd < end && !isLineEnd(*lineEnd)) ++lineEnd;
    if (lineEnd >= end || *lineEnd == '\0') return ZINQ_INVALID_ARG;
    // The line end is stepped over before the version is terminated. Without text after the
    // version, p and lineEnd are the same byte, and zeroing it first would hide the "\r\n" from
    // skipLineEnd.
    char *headers = skipLineEnd(lineEnd, end);
    *p = '\0';

    char *args = nullptr;
    // The page normally points into the text, so it lasts only as long as that buffer stays in
    // place and unchanged.
    head->page = pageOf(url, &args);
    if (args != nullptr && zinqMsg_AddStringEx(message, "session-args", args, 0) != ZINQ_OK)
        return ZINQ_INVALID_ARG;
    if (zinqMsg_AddStringEx(message, "version", version, 0) != ZINQ_OK) return ZINQ_INVALID_ARG;

    // Header lines up to the empty line; the body starts after it.
    p = headers;
    // Running out of text without an empty line also ends the loop successfully; finding a
    // complete head is the caller's job.
    while (p < end && *p != '\0') {
        if (*p == '\r' || *p == '\n') {
            p = skipLineEnd(p, end);
            break;
        }
        while (p < end && isBlank(*p)) ++p;
        char *name = p;
        // Lower case lets later lookups such as "content-length" match however the client spelled
        // the name.
        while (p < end && *p != ':' && !isLineEnd(*p)) {
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            ++p;
        }
        // A line without a colon or with an empty name refuses the whole request, including a
        // folded continuation line that has no colon.
        if (p >= end || *p != ':' || p == name) return ZINQ_INVALID_ARG;
        *p++ = '\0';
        while (p < end && isBlank(*p)) ++p;
        char *value = p;
        while (p < end && !isLineEnd(*p)) ++p;
        char *valueEnd = p;
        // Again the step comes before the zero is written. If the value runs to the end of the
        // text, that zero lands on the terminator at text[used].
        p = skipLineEnd(p, end);
        *valueEnd = '\0';
        if (zinqMsg_AddStringEx(message, name, value, 0) != ZINQ_OK) return ZINQ_INVALID_ARG;
    }
    // For "GET /a HTTP/1.0\r\n\r\n" the headers start at 17 and the empty line takes two bytes, so
    // the result is 19.
    head->headerLength = static_cast<zinq_u32>(p - text);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqHttp_ContentLength(zinqMsg message, zinq_u32 *length) noexcept
{
    const char *text = nullptr;
    *length = 0;
    if (zinqMsg_GetStringEx(message, "content-length", &text, 0) != ZINQ_OK || text == nullptr)
        return ZINQ_OK;
    const char *p = text;
    while (isBlank(*p)) ++p;
    if (!isdigit(static_cast<unsigned char>(*p))) return ZINQ_OK;
    // Any length past the limit is refused, however many digits it has.
    zinq_u64 value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + static_cast<zinq_u64>(*p - '0');
        // Checking after each digit also keeps the sum from overflowing: 4194304 passes, 4194305
        // is refused, and *length stays 0.
        if (value > ZINQHTTP_BODY_LIMIT) return ZINQ_INVALID_ARG;
    }
    *length = static_cast<zinq_u32>(value);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqHttp_ParseBody(const char *contentType, char *body, zinq_u32 length,
                                           zinqMsg postData) noexcept
{
    if (contentType == nullptr || body == nullptr || postData == nullptr) return ZINQ_INVALID_ARG;
    bool form;
    if (strcmp(contentType, "application/x-www-form-urlencoded") == 0)
        form = true;
    else if (strcmp(contentType, "text/plain") == 0)
        form = false;
    else
        return ZINQ_INVALID_ARG;
    char *p = body, *end = body + length;
    while (p < end && *p != '\0') {
        while (p < end && (*p == '\n' || *p == ' ')) ++p;
        // A separator after the last pair ends the list.
        if (p >= end || *p == '\0') break;
        char *name = p;
        while (p < end && *p != '=' && *p != '\0') ++p;
        char *nameEnd = p;
        if (p < end && *p == '=') ++p;
        *nameEnd = '\0';
        while (p < end && *p == ' ') ++p;
        char *value = p;
        while (p < end && *p != '&' && !isLineEnd(*p)) ++p;
        // The separator is kept because the next line overwrites it, and the end of the loop still
        // has to choose by it.
        char stop = p < end ? *p : '\0';
        if (p < end) *p = '\0';
        // Decoding follows splitting, so an encoded '&' or '=' stays data within its pair. Plain
        // text is stored undecoded.
        if (form && (zinqHttp_UrlDecodeInPlace(name, static_cast<zinq_u32>(nameEnd - name)) != ZINQ_OK ||
                     zinqHttp_UrlDecodeInPlace(value, static_cast<zinq_u32>(p - value)) != ZINQ_OK))
            return ZINQ_INVALID_ARG;
        // A pair with an empty name, such as "=5", is dropped without failing the body.
        if (name[0] != '\0' && zinqMsg_AddStringEx(postData, name, value, 0) != ZINQ_OK)
            return ZINQ_INVALID_ARG;
        // A '\r' ends a form, but in plain text it only separates pairs: after "a=1\r\nb=2" yields
        // a, the '\n' is skipped before b.
        if ((form && stop == '\r') || p >= end || stop == '\0') break;
        ++p;
    }
    return ZINQ_OK;
}

extern "C" zinq_bool _zinqHttp_IsPageName(const char *page) noexcept
{
    if (page == nullptr || page[0] == '\0' || page[0] == '.') return ZINQ_FALSE;
    char last = '\0';
    for (const char *p = page; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '-' && c != '_' && c != '.') return ZINQ_FALSE;
        // An empty token arises from a doubled slash: pageOf turns "/a//b" into "a..b", which is
        // refused here.
        if (c == '.' && last == '.') return ZINQ_FALSE;
        last = static_cast<char>(c);
    }
    return last != '.' ? ZINQ_TRUE : ZINQ_FALSE;
}
