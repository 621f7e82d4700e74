// Names and identities of border routing: the digest text that names and GUIDs are made of,
// GUIDs and their text, and the names an interface of the border instance gives its internal
// instance and its zone. Pure functions but newGuid, which keeps the time of the process's
// previous GUID (routing mutex held).
#pragma once

#include <cstddef>
#include <string>

#include "zinq/types.h"

namespace qzrd::border {

// The MD5 digest of the bytes as 32 upper-case hex digits, its 16 bytes read as four 32-bit
// little-endian words, each written "%08X": every group of 8 digits shows its 4 bytes reversed
// against the usual byte-wise hex text.
std::string md5Text(const void *bytes, size_t length);

// A GUID: 128 bits, two u64; its text is 32 upper-case hex digits, the first u64 first.
struct Guid {
    zinq_u64 hi = 0;
    zinq_u64 lo = 0;
    bool operator==(const Guid &) const = default;
};
std::string guidToText(const Guid &g);
// The inverse of guidToText; a text shorter than 32 digits reads as if left-padded with "0".
// False (and *out untouched) for a text longer than 32 or with a character that is not a hex
// digit.
bool parseGuidText(const std::string &text, Guid *out);

// A time of GUID making: seconds and microseconds.
struct GuidTime {
    zinq_u32 sec = 0;
    zinq_u32 usec = 0;
};
// The time a GUID uses: now, unless now is not later than the previous GUID's time; then that
// time plus one microsecond. So two GUIDs of one process never share a time.
GuidTime nextGuidTime(const GuidTime &previous, const GuidTime &now);
// The digest text of the 84-byte block: host name (64 bytes, zero-padded), IPv4 address, process
// id, seconds, microseconds and a random number, each 4-byte value in the machine's order.
std::string guidFromBlock(const char *hostName, zinq_u32 address, zinq_u32 pid, const GuidTime &t,
                          zinq_u32 random);
// A new GUID text of this process (routing mutex held); "new guid: %s." with debug item 1,
// under the log context given (the instance it is made for).
std::string newGuid(const std::string &context);

// The names an interface F of the border instance I gives (descriptive: the daemon's
// -descriptive option).
struct InterfaceNames {
    std::string interfaceId; // "br:F:I", or "br:" and the digest text of it
    std::string ownBrName;   // "i:/" and the interface id: the internal instance's lname
    std::string tableName;   // "f:F:I"
    std::string descriptive; // "F:I"
};
InterfaceNames interfaceNames(const std::string &iface, const std::string &instance, bool descriptive);
// A zone name candidate made from a GUID text: the text, or with -descriptive "<GUID>:F:I".
std::string zoneNameFor(const std::string &guidText, const std::string &descriptiveText, bool descriptive);

} // namespace qzrd::border
