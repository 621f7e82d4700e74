// A page text for C++ page handlers: a template buffer (zinqHtmlBuffer) whose markers are
// replaced with the program's own text as given, or with outside text HTML-encoded. It keeps
// what it holds when it cannot grow, so a page short of memory goes out with what it has.
//
// Locks: none; a text belongs to the handler that makes it.
#pragma once

#include "httpserver/htmlbuffer.h"

namespace zinq {

class HtmlText {
public:
    explicit HtmlText(const char *templateText);
    ~HtmlText();
    HtmlText(const HtmlText &) = delete;
    HtmlText &operator=(const HtmlText &) = delete;
    // Replaces the first occurrence of the marker with the program's own text.
    HtmlText &set(const char *marker, const char *value);
    // ... with outside text, HTML-encoded (blanks as "&nbsp;" with `nbsp`, else "&#32;").
    HtmlText &text(const char *marker, const char *value, bool nbsp = true);
    HtmlText &setf(const char *marker, const char *format, ...) __attribute__((format(printf, 3, 4)));
    HtmlText &add(const char *more);
    const char *str() const;
    zinq_u32 length() const; // with the terminating zero byte

private:
    zinqHtmlBuffer buffer_ = nullptr;
};

} // namespace zinq
