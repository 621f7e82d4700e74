// Text from outside in a log line: user names of tokens and logins, subjects, client names and
// descriptions, network specifications, printed messages, names from the import. Every control
// character (and the backslash that introduces the escapes) is written as a backslash escape,
// so that no such text can end the line it is in or begin one of its own, in the log file, the
// configuration log or the current-log page.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstddef>

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN
// Writes `text` escaped into `out` (at most size - 1 bytes and a zero byte; a text that does not
// fit ends with "..."); the bytes written. "(null)" for NULL.
size_t _qzdLog_Escape(const char *text, char *out, size_t size) noexcept;
ZINQ_EXTERN_C_END

namespace zinq {

// The escaped copy of one outside text for one log call: `LogText(name).c_str()` in place of
// the name.
class LogText {
public:
    explicit LogText(const char *text) noexcept;
    ~LogText();
    LogText(const LogText &) = delete;
    LogText &operator=(const LogText &) = delete;
    const char *c_str() const noexcept { return text_; }

private:
    char *text_;     // small_ or an allocation
    char small_[256];
};

// The dotted text of an address (network order) for a log line; empty when it cannot be made.
struct AddressText {
    char text[INET_ADDRSTRLEN];
    explicit AddressText(zinq_ipaddr32 address)
    {
        in_addr a;
        a.s_addr = address;
        if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) text[0] = '\0';
    }
};

} // namespace zinq
