// The daemon's command line.
#include "qzd/core/cmdline.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libqz/transport/link.h"
#include "libqz/base/log.h"
#include "libqz/base/socket.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/features.h"

namespace {

using qzdcore::startsWith;

// Bounds the parse checks.
constexpr zinq_i64 kMinLogSizeKb = 100;
constexpr zinq_i64 kMaxLogSizeKb = 0x200000; // 2 GiB
constexpr zinq_i64 kMaxLossPercent = 100;
constexpr zinq_i64 kMaxTtl = 255;
constexpr long kMaxPort = 65535;

// The values that are copied once the parse is over point into the argument vector until then.
// Main thread only.
struct PendingCopies {
    const char *logFile;
    const char *qzdm;
    const char *reusePort;
};
PendingCopies pending;

struct Option;
// Offers the current argument to one option's reader.
typedef zinq_status (*Reader)(const Option &option, int *remaining, char ***cursor);

// One option of the table: the reader that takes it and where the value goes. A flag stores 1,
// or 0 when inverted.
struct Option {
    const char *name;
    Reader read;
    void *destination;
    bool inverted;
    bool needsReusePort; // only an engine with the shared point-to-point port knows it
};

zinq_status flag(const Option &o, int *remaining, char ***cursor)
{
    return _qzd_ReadFlag(remaining, cursor, o.name, static_cast<zinq_u8 *>(o.destination),
                         o.inverted);
}

zinq_status string(const Option &o, int *remaining, char ***cursor)
{
    return _qzd_ReadString(remaining, cursor, o.name, static_cast<const char **>(o.destination));
}

zinq_status integer(const Option &o, int *remaining, char ***cursor)
{
    return _qzd_ReadInteger(remaining, cursor, o.name, static_cast<zinq_i64 *>(o.destination));
}

zinq_status real(const Option &o, int *remaining, char ***cursor)
{
    return _qzd_ReadReal(remaining, cursor, o.name, static_cast<zinq_f64 *>(o.destination));
}

bool is(const char *argument, const char *name)
{
    return argument != nullptr && strcmp(argument, name) == 0;
}

// Moves the cursor past `taken` arguments.
void advance(int *remaining, char ***cursor, int taken)
{
    *remaining -= taken;
    *cursor += taken;
}

// The argument after the option, when there is one that a number may be read from.
const char *numberArgument(int remaining, char **cursor)
{
    if (remaining < 2 || cursor[1] == nullptr || cursor[1][0] == '-') return nullptr;
    return cursor[1];
}

// -debug (exact match) and the arguments after it that do not begin with "-": each, read as a
// number n, sets bit n & 31 of the first debug word, or of the second when bit 5 of n is set.
// Never fails.
zinq_status debug(const Option &o, int *remaining, char ***cursor)
{
    if (!is(**cursor, o.name)) return ZINQ_NOT_FOUND;
    auto *words = static_cast<zinq_u32 *>(o.destination);
    advance(remaining, cursor, 1);
    while (*remaining > 0 && **cursor != nullptr && (**cursor)[0] != '-') {
        long n = strtol(**cursor, nullptr, 10);
        words[(n & 32) != 0 ? 1 : 0] |= 1u << (n & 31);
        advance(remaining, cursor, 1);
    }
    return ZINQ_OK;
}

// The readers are offered each argument in this order; the first that matches wins.
const Option kOptions[] = {
    {"-reliability", integer, &gQzd.reliability, false, false},
    {"-logfile", string, &pending.logFile, false, false},
    {"-no-multicast", flag, &gQzd.noMulticast, false, false},
    {"-no-advisory-loopback", flag, &gQzd.noAdvisoryLoopback, false, false},
    {"-rxc-max-loss", integer, &gQzd.rxcMaxLoss, false, false},
    {"-rxc-send-threshold", integer, &gQzd.rxcSendThreshold, false, false},
    {"-rxc-recv-threshold", integer, &gQzd.rxcRecvThreshold, false, false},
    {"-max-consumer-buffer", integer, &gQzd.maxConsumerBuffer, false, false},
    {"-log-max-size", integer, &gQzd.logMaxSize, false, false},
    {"-log-max-rotations", integer, &gQzd.logMaxRotations, false, false},
    {"-loss", real, &gQzd.loss, false, false},
    {"-debug", debug, &gQzd.debug, false, false},
    {"-qzdm", string, &pending.qzdm, false, false},
    {"-qzdm-reverse-asym", flag, &gQzd.qzdmReverseAsym, false, false},
    {"-udp-buffer-size", integer, &gQzd.udpBufferSize, false, false},
    {"-udp-ttl", integer, &gQzd.udpTtlOption, false, false},
    {"-max-nak-backoff", real, &gQzd.maxNakBackoff, false, false},
    {"-lost-seconds", real, &gQzd.lostSeconds, false, false},
    {"-start-blackout", real, &gQzd.startBlackout, false, false},
    {"-no-ip-multicast-all", flag, &gQzd.noIpMulticastAll, false, false},
    {"-reuse-port", string, &pending.reusePort, false, true},
    {"-no-permanent", flag, &gQzd.permanent, true, false},
    {"-no-foreground", flag, &gQzd.foreground, true, false},
    {"-log", integer, &gQzd.logFlags, false, false},
    {"-permanent", flag, &gQzd.permanent, false, false},
    {"-foreground", flag, &gQzd.foreground, false, false},
    {"-batch", flag, &gQzd.batch, false, false},
    {"-listen", string, &gQzd.listen, false, false},
    {"-no-http", flag, &gQzd.http, true, false},
    {"-http", string, &gQzd.httpSpec, false, false},
    {"-http-only", flag, &gQzd.httpOnly, false, false},
    {"-https", string, &gQzd.httpsSpec, false, false},
    {"-https-only", flag, &gQzd.httpsOnly, false, false},
    {"-store", string, &gQzd.storeName, false, false},
    {"-log-config", string, &gQzd.logConfig, false, false},
    {"-idle", flag, &gQzd.idle, false, false},
    {"-no-lead-wc", flag, &gQzd.leadWc, true, false},
    {"-lead-wc", flag, &gQzd.leadWc, false, false},
    {"-log-rotate", integer, &gQzd.logRotate, false, false},
    {"-lazy-join", flag, &gQzd.lazyJoin, false, false},
    {"-descriptive", flag, &gQzd.descriptive, false, false},
    {"-no-log-config", flag, &gQzd.logConfigOn, true, false},
    {"-compress-level", integer, &gQzd.compressLevel, false, false},
    {"-ha-daemon-spec", string, &gQzd.haDaemonSpec, false, false},
    {"-gp-interface-name", string, &gQzd.gpInterfaceName, false, false},
    {"-ha-interface-addr", string, &gQzd.haInterfaceAddr, false, false},
    {"-state-description", string, &gQzd.stateDescription, false, false},
};
static_assert(sizeof kOptions / sizeof kOptions[0] == 47, "one entry per option");

zinq_status offer(const Option &option, int *remaining, char ***cursor)
{
    if (option.needsReusePort && !gQzdEngine.reusePort) return ZINQ_NOT_FOUND;
    return option.read(option, remaining, cursor);
}

// The port part of a listen specification that reads as a number, for which only a TCP port
// from 1 to 65535 will do.
bool numericPortPart(const char *spec)
{
    const char *colon = strrchr(spec, ':');
    const char *part = colon != nullptr ? colon + 1 : spec;
    if (*part == '\0') return false;
    for (; *part != '\0'; part++)
        if (!isdigit(static_cast<unsigned char>(*part))) return false;
    return true;
}

// A local socket name, or a TCP port other than 0. A port part that is a number is a
// TCP port, so a number out of range (70000) or 0 makes the -listen value invalid even though
// it would also do as a local socket name.
zinq_status checkListen()
{
    const char *spec = gQzd.listen;
    if (!gQzdFeatures.secureClients && strchr(spec, ':') != nullptr && startsWith(spec, "ssl:"))
        _zinq_derror("Non-secure daemon ignores the use of the 'ssl:' protocol specification for "
                     "the daemon's listen parameter.");
    zinq_ipaddr32 address = 0;
    zinq_ipport16 port = 0;
    bool tcp = _zinqLink_MapPort(spec, &address, &port) && port != 0;
    bool local = _zinqLink_MapLocalPort(spec) && !numericPortPart(spec);
    if (tcp || local) return ZINQ_OK;
    _zinq_derror("invalid daemon connection listen specification: '%s'", spec);
    return ZINQ_INVALID_ARG;
}

// A whole decimal number from 1 to 65535, nothing wrapped.
zinq_status checkReusePort()
{
    if (gQzd.reusePortText == nullptr) return ZINQ_OK;
    const char *text = gQzd.reusePortText;
    long value = 0;
    bool valid = *text != '\0';
    for (const char *p = text; valid && *p != '\0'; p++) {
        valid = isdigit(static_cast<unsigned char>(*p)) != 0;
        if (valid) value = value * 10 + (*p - '0');
        valid = valid && value <= kMaxPort;
    }
    if (!valid || value < 1) {
        _zinq_derror("invalid -reuse-port specification: '%s'", text);
        return ZINQ_INVALID_ARG;
    }
    gQzd.reusePort = htons(static_cast<zinq_u16>(value));
    return ZINQ_OK;
}

zinq_status checkLogRotation()
{
    if (gQzd.logRotate != 0 && gQzd.logMaxSize != 0) {
        _zinq_derror("-log-max-size present, ignoring -log-rotate.");
        gQzd.logRotate = 0;
    }
    if ((gQzd.logRotate != 0 || gQzd.logMaxSize != 0) && gQzd.logFile == nullptr) {
        _zinq_derror("-logfile is required for log rotation.");
        return ZINQ_INVALID_ARG;
    }
    if (gQzd.logMaxSize > 0 && gQzd.logMaxSize < kMinLogSizeKb) {
        gQzd.logMaxSize = kMinLogSizeKb;
        _zinq_derror("setting log file size to the minimum allowed (%dKB).",
                     static_cast<int>(kMinLogSizeKb));
    } else if (gQzd.logMaxSize > kMaxLogSizeKb) {
        gQzd.logMaxSize = kMaxLogSizeKb;
        _zinq_derror("setting log file size to the maximum allowed (~2GB).");
    }
    return ZINQ_OK;
}

zinq_status checkLossTolerance()
{
    if (gQzd.rxcMaxLoss > kMaxLossPercent) {
        _zinq_derror("the loss tolerance must be an integer between %d and %d.", 0,
                     static_cast<int>(kMaxLossPercent));
        return ZINQ_INVALID_ARG;
    }
    double x = static_cast<double>(gQzd.rxcMaxLoss) / 100.0;
    gQzd.rxcLossTolerance = x;
    gQzd.rxcLossRatio = x < 1.0 ? x / (1.0 - x) : INFINITY;
    return ZINQ_OK;
}

char *copyOf(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

} // namespace

extern "C" int _qzd_GetNoMCSwitch(int argc, char **argv) noexcept
{
    for (int i = 0; i < argc; i++) {
        if (is(argv[i], "-no-multicast")) {
            gQzd.noMulticast = 1;
            return i;
        }
    }
    return argc;
}

extern "C" zinq_status _qzd_ReadFlag(int *remaining, char ***cursor, const char *name,
                                     zinq_u8 *destination, zinq_bool inverted) noexcept
{
    if (!is(**cursor, name)) return ZINQ_NOT_FOUND;
    *destination = inverted ? 0 : 1;
    advance(remaining, cursor, 1);
    return ZINQ_OK;
}

extern "C" zinq_status _qzd_ReadString(int *remaining, char ***cursor, const char *name,
                                       const char **destination) noexcept
{
    if (!is(**cursor, name)) return ZINQ_NOT_FOUND;
    if (*remaining < 2 || (*cursor)[1] == nullptr) {
        _zinq_derror("%s: '%s' requires a string argument.", gQzd.programName, name);
        return ZINQ_INVALID_ARG;
    }
    *destination = (*cursor)[1];
    advance(remaining, cursor, 2);
    return ZINQ_OK;
}

namespace {

// The number after the option `name` read by `parse`; both kinds of number give the same
// error text when it is missing.
template <typename Parse>
zinq_status readNumber(int *remaining, char ***cursor, const char *name, Parse parse)
{
    if (!is(**cursor, name)) return ZINQ_NOT_FOUND;
    const char *text = numberArgument(*remaining, *cursor);
    if (text == nullptr) {
        _zinq_derror("%s: '%s' requires an integer argument.", gQzd.programName, name);
        return ZINQ_INVALID_ARG;
    }
    parse(text);
    advance(remaining, cursor, 2);
    return ZINQ_OK;
}

} // namespace

extern "C" zinq_status _qzd_ReadInteger(int *remaining, char ***cursor, const char *name,
                                        zinq_i64 *destination) noexcept
{
    // Trailing characters are not checked; the value is held in 64 bits so that a large number
    // cannot wrap past the range checks.
    return readNumber(remaining, cursor, name, [destination](const char *text) {
        *destination = strtoll(text, nullptr, 10);
    });
}

extern "C" zinq_status _qzd_ReadReal(int *remaining, char ***cursor, const char *name,
                                     zinq_f64 *destination) noexcept
{
    return readNumber(remaining, cursor, name, [destination](const char *text) {
        *destination = strtod(text, nullptr);
    });
}

extern "C" zinq_status _qzd_ParseCommandLine(int count, char **arguments) noexcept
{
    // The copy for the "Command line: " line.
    gQzd.argCount = count;
    gQzd.argCopy = static_cast<char **>(calloc(count > 0 ? count : 1, sizeof(char *)));
    if (gQzd.argCopy == nullptr) {
        gQzd.argCount = 0;
        return ZINQ_NO_MEMORY;
    }
    for (int i = 0; i < count; i++) {
        gQzd.argCopy[i] = strdup(arguments[i]);
        if (gQzd.argCopy[i] == nullptr) return ZINQ_NO_MEMORY;
    }

    pending = {};
    bool readerFailed = false;
    int remaining = count;
    char **cursor = arguments;
    while (remaining > 0 && !readerFailed) {
        zinq_status s = ZINQ_NOT_FOUND;
        for (const Option &option : kOptions) {
            s = offer(option, &remaining, &cursor);
            if (s != ZINQ_NOT_FOUND) break;
        }
        if (s == ZINQ_NOT_FOUND) {
            _zinq_derror("%s: unrecognized option: '%s'.", gQzd.programName, *cursor);
            return ZINQ_INVALID_ARG;
        }
        readerFailed = s != ZINQ_OK;
    }

    gQzd.logFile = copyOf(pending.logFile);
    gQzd.qzdmSpec = copyOf(pending.qzdm);
    gQzd.reusePortText = copyOf(pending.reusePort);
    if ((pending.logFile != nullptr && gQzd.logFile == nullptr) ||
        (pending.qzdm != nullptr && gQzd.qzdmSpec == nullptr) ||
        (pending.reusePort != nullptr && gQzd.reusePortText == nullptr))
        return ZINQ_NO_MEMORY;

    // Steps 4 to 7.
    for (auto check : {checkListen, checkReusePort, checkLogRotation, checkLossTolerance})
        if (zinq_status s = check(); s != ZINQ_OK) return s;

    gQzd.multicast = gQzd.noMulticast ? 0 : 1;
    if (gQzd.qzdmSpec != nullptr) gQzd.qzdmOn = 1;

    // The socket layer takes an int; larger sizes ask for the most it can hold.
    if (gQzd.udpBufferSize != 0) {
        zinq_i64 size = gQzd.udpBufferSize < 0x7FFFFFFF ? gQzd.udpBufferSize : 0x7FFFFFFF;
        _zinqSocket_SetTargetMaximumBufferSize(static_cast<int>(size));
    }

    if (gQzd.udpTtlOption > kMaxTtl || gQzd.udpTtlOption < 0) {
        _zinq_derror("-udp-ttl must be an integer between 0 and %d.", static_cast<int>(kMaxTtl));
        return ZINQ_INVALID_ARG;
    }
    gQzd.udpTtl = static_cast<zinq_u8>(gQzd.udpTtlOption);

    return readerFailed ? ZINQ_INVALID_ARG : ZINQ_OK;
}

extern "C" void _qzd_FreeCommandLine(void) noexcept
{
    if (gQzd.argCopy != nullptr) {
        for (int i = 0; i < gQzd.argCount; i++) free(gQzd.argCopy[i]);
        free(gQzd.argCopy);
    }
    gQzd.argCopy = nullptr;
    gQzd.argCount = 0;
    free(gQzd.logFile);
    free(gQzd.qzdmSpec);
    free(gQzd.reusePortText);
    gQzd.logFile = gQzd.qzdmSpec = gQzd.reusePortText = nullptr;
}

extern "C" zinq_bool _qzd_DebugBit(unsigned bit) noexcept
{
    return bit < 64 && (gQzd.debug[bit / 32] & (1u << (bit % 32))) != 0;
}

extern "C" zinq_bool _qzd_AnyDebug(void) noexcept
{
    return gQzd.debug[0] != 0 || gQzd.debug[1] != 0;
}

extern "C" void _qzd_PrintDebug(zinq_u32, zinq_u32, const char *, ...) noexcept {}
