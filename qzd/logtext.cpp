// Control characters of outside text escaped for the log.
#include "qzd/logtext.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The escape of one byte ("" when it stands for itself).
const char *escapeOf(unsigned char c, char (&hex)[5])
{
    switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\\': return "\\\\";
    default: break;
    }
    if (c >= 0x20 && c != 0x7f) return "";
    snprintf(hex, sizeof hex, "\\x%02X", c);
    return hex;
}

// Bytes the escaped text takes, without the zero byte.
size_t escapedLength(const char *text)
{
    size_t n = 0;
    char hex[5];
    for (const char *p = text; *p != '\0'; ++p) {
        const char *e = escapeOf(static_cast<unsigned char>(*p), hex);
        n += e[0] != '\0' ? strlen(e) : 1;
    }
    return n;
}

} // namespace

extern "C" size_t _qzdLog_Escape(const char *text, char *out, size_t size) noexcept
{
    if (out == nullptr || size == 0) return 0;
    if (text == nullptr) text = "(null)";
    size_t n = 0;
    char hex[5];
    for (const char *p = text; *p != '\0'; ++p) {
        const char *e = escapeOf(static_cast<unsigned char>(*p), hex);
        const size_t length = e[0] != '\0' ? strlen(e) : 1;
        if (n + length + 4 > size) {
            // Room for "..." and the zero byte is kept back from the start.
            if (size >= 4) {
                memcpy(out + n, "...", 3);
                n += 3;
            }
            break;
        }
        if (e[0] != '\0')
            memcpy(out + n, e, length);
        else
            out[n] = *p;
        n += length;
    }
    out[n] = '\0';
    return n;
}

namespace zinq {

LogText::LogText(const char *text) noexcept : text_(small_)
{
    const size_t need = escapedLength(text != nullptr ? text : "(null)") + 1;
    if (need > sizeof small_) {
        // A long text is escaped whole when memory allows; otherwise it is cut.
        auto *big = static_cast<char *>(malloc(need));
        if (big != nullptr) {
            _qzdLog_Escape(text, big, need);
            text_ = big;
            return;
        }
    }
    _qzdLog_Escape(text, small_, sizeof small_);
}

LogText::~LogText()
{
    if (text_ != small_) free(text_);
}

} // namespace zinq
