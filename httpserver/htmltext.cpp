// The page text of the C++ page handlers.
#include "httpserver/htmltext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zinq {

HtmlText::HtmlText(const char *templateText)
{
    // A NULL buffer_ marks a failed creation. The methods below test for it, so chained calls do
    // nothing and str() gives "".
    if (zinqHtmlBuffer_Create(&buffer_, templateText) != ZINQ_OK) buffer_ = nullptr;
}

HtmlText::~HtmlText()
{
    if (buffer_ != nullptr) zinqHtmlBuffer_Destroy(buffer_);
}

HtmlText &HtmlText::set(const char *marker, const char *value)
{
    if (buffer_ != nullptr) zinqHtmlBuffer_Replace(buffer_, marker, value);
    return *this;
}

HtmlText &HtmlText::text(const char *marker, const char *value, bool nbsp)
{
    if (buffer_ != nullptr)
        zinqHtmlBuffer_ReplaceEx(buffer_, marker, value != nullptr ? value : "",
                                 nbsp ? ZINQHTML_TEXT_NBSP : ZINQHTML_TEXT);
    return *this;
}

HtmlText &HtmlText::setf(const char *marker, const char *format, ...)
{
    // vsnprintf cuts a longer value to 511 characters. set then puts it in unencoded, so outside
    // text belongs in text() instead.
    char value[512];
    va_list args;
    va_start(args, format);
    vsnprintf(value, sizeof value, format, args);
    va_end(args);
    return set(marker, value);
}

HtmlText &HtmlText::add(const char *more)
{
    if (buffer_ != nullptr) zinqHtmlBuffer_Append(buffer_, more);
    return *this;
}

const char *HtmlText::str() const
{
    return buffer_ != nullptr && buffer_->text != nullptr ? buffer_->text : "";
}

zinq_u32 HtmlText::length() const
{
    // With a missing buffer, or an emptied one whose length is 0, strlen + 1 still counts the zero
    // byte and gives 1.
    return buffer_ != nullptr && buffer_->length > 0 ? buffer_->length
                                                     : static_cast<zinq_u32>(strlen(str()) + 1);
}

} // namespace zinq
