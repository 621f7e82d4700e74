// Names and identities of border routing (bordernames.h). The digest is OpenSSL's MD5, reached
// in the routing daemons through the TLS library binder's entry slots.
#include "qzd/router/bordernames.h"

#include <openssl/evp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qzd/router/seam.h"
#include "qzd/router/routerint.h"

namespace qzrd::border {

// Debug item of the GUIDs made.
constexpr unsigned kDebugGuids = 1;
// Bytes of the host name in a GUID's block.
constexpr size_t kGuidHostBytes = 64;
constexpr size_t kGuidBlockBytes = kGuidHostBytes + 5 * 4;
// The digest covers the whole block, padding included, so another size would change every GUID
// made from the same values.
static_assert(kGuidBlockBytes == 84);

std::string md5Text(const void *bytes, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int size = 0;
    // MD5 cannot fail on bytes in memory; a library that refuses it is a broken installation.
    if (EVP_Digest(bytes, length, digest, &size, EVP_md5(), nullptr) != 1 || size != 16)
        ZINQ_ASSERT(!"MD5 digest failed");
    // The words take the machine's byte order: on a little-endian machine the digest bytes 01 02
    // 03 04 print as "04030201".
    zinq_u32 words[4];
    memcpy(words, digest, sizeof words);
    char text[33];
    snprintf(text, sizeof text, "%08X%08X%08X%08X", words[0], words[1], words[2], words[3]);
    return text;
}

std::string guidToText(const Guid &g)
{
    char text[33];
    // The fixed width keeps leading zeros, so hi 1 and lo 42 give
    // "0000000000000001000000000000002A" and the text splits evenly after 16 digits.
    snprintf(text, sizeof text, "%016llX%016llX", static_cast<unsigned long long>(g.hi),
             static_cast<unsigned long long>(g.lo));
    return text;
}

bool parseGuidText(const std::string &text, Guid *out)
{
    // This test must come before the padding, where 32 minus a longer size would wrap. An empty
    // text passes and reads as the all-zero GUID.
    if (text.size() > 32) return false;
    const std::string padded = std::string(32 - text.size(), '0') + text;
    zinq_u64 half[2] = {0, 0};
    for (size_t i = 0; i < 32; ++i) {
        const char c = padded[i];
        int v = 0;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else return false;
        // Digits 0 to 15 fill the first half and 16 to 31 the second, 4 bits each, so nothing is
        // shifted out.
        half[i / 16] = (half[i / 16] << 4) | static_cast<zinq_u64>(v);
    }
    out->hi = half[0];
    out->lo = half[1];
    return true;
}

GuidTime nextGuidTime(const GuidTime &previous, const GuidTime &now)
{
    const bool later = now.sec > previous.sec || (now.sec == previous.sec && now.usec > previous.usec);
    if (later) return now;
    GuidTime t = previous;
    // The microsecond carries into the second: after {10, 999999} a clock reading of {10, 500}
    // gives {11, 0}. A clock set back is covered the same way, since times go on from the previous
    // one.
    if (++t.usec >= 1000000) {
        t.usec = 0;
        ++t.sec;
    }
    return t;
}

std::string guidFromBlock(const char *hostName, zinq_u32 address, zinq_u32 pid, const GuidTime &t,
                          zinq_u32 random)
{
    unsigned char block[kGuidBlockBytes] = {};
    // A host name of 64 bytes or more is cut and leaves no terminator, which does no harm because
    // the block is digested by size and not read as a string.
    strncpy(reinterpret_cast<char *>(block), hostName, kGuidHostBytes);
    const zinq_u32 values[5] = {address, pid, t.sec, t.usec, random};
    memcpy(block + kGuidHostBytes, values, sizeof values);
    return md5Text(block, sizeof block);
}

std::string newGuid(const std::string &context)
{
    // The time of the previous GUID of this process (routing mutex).
    static GuidTime previous;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The time is stored back before it is used, so the next call compares with the time really
    // given out, which may be ahead of the clock.
    previous = nextGuidTime(previous, {static_cast<zinq_u32>(tv.tv_sec), static_cast<zinq_u32>(tv.tv_usec)});
    const std::string text = guidFromBlock(gQzd.hostName, gQzd.hostAddress, static_cast<zinq_u32>(getpid()),
                                           previous, static_cast<zinq_u32>(_zinq_Rand()));
    if (_qzd_DebugBit(kDebugGuids)) logLine(context, "new guid: %s.", text.c_str());
    return text;
}

InterfaceNames interfaceNames(const std::string &iface, const std::string &instance, bool descriptive)
{
    InterfaceNames n;
    const std::string plain = "br:" + iface + ":" + instance;
    // The digest is taken over the text with its "br:" prefix. It gives an id of 35 characters
    // however long the names are, and ownBrName follows it, while tableName keeps the plain names
    // in both modes.
    n.interfaceId = descriptive ? plain : "br:" + md5Text(plain.data(), plain.size());
    n.ownBrName = "i:/" + n.interfaceId;
    n.tableName = "f:" + iface + ":" + instance;
    n.descriptive = iface + ":" + instance;
    return n;
}

std::string zoneNameFor(const std::string &guidText, const std::string &descriptiveText, bool descriptive)
{
    return descriptive ? guidText + ":" + descriptiveText : guidText;
}

} // namespace qzrd::border
