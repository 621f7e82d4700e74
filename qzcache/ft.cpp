// Fault-tolerant operation: a member of the group on a transport of its own. Every member
// listens and stores; only the active one answers requests. Main thread (the member's queue is
// the default queue).
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "qzcache/qzcache.h"

namespace {

// Used for log and error text only; zinqTransport_Create still receives the empty string itself.
// The argument must not be null, because its first character is read at once.
const char *orDefault(const char *text)
{
    return text[0] != '\0' ? text : "default";
}

// The library calls this with the member's state changes, and actions other than activate and
// deactivate change nothing. The flag is written under the global lock, as it is in ftShutdown.
void onFtAction(zinqftMember, const char *, zinqftAction action, void *)
{
    zinq::MutexLock lock(gQzcache.lock);
    if (action == ZINQFT_ACTIVATE) {
        gQzcache.ftActive = ZINQ_TRUE;
        _zinq_derror("Fault Tolerance Active");
    } else if (action == ZINQFT_DEACTIVATE) {
        gQzcache.ftActive = ZINQ_FALSE;
        _zinq_derror("Fault Tolerance Deactivated");
    }
}

void logWeights()
{
    const qzcacheParams &p = gQzcache.params;
    _zinq_derror("Weight %d, hb-interval %f, act-interval %f", p.ftWeight, p.hbInterval,
                 p.actInterval);
}

} // namespace

// Call it after ftSetup when fault tolerance is on, so that the second line shows the service and
// network that ftSetup filled in rather than "default".
extern "C" void _qzcache_LogFtParameters(void) noexcept
{
    const qzcacheParams &p = gQzcache.params;
    _zinq_derror("Service parameters: (service %s, network %s, daemon %s)", orDefault(p.service),
                 orDefault(p.network), orDefault(p.daemon));
    if (!p.ftEnabled) {
        _zinq_derror("Fault tolerance not enabled.");
        return;
    }
    _zinq_derror("Fault tolerance parameters: (ftservice %s, ftnetwork %s, ftgroupname %s)",
                 orDefault(p.ftService), orDefault(p.ftNetwork), orDefault(p.ftGroup));
    logWeights();
}

// Creates the group's transport first, since the member is created on it. Each failure puts its
// text in error, logs it and sets the failed handle to 0. If only the member fails, the transport
// stays in gQzcache.ftTransport, where ftShutdown finds it.
extern "C" zinq_status ftSetup(char *error, size_t size) noexcept
{
    qzcacheParams &p = gQzcache.params;
    // The defaults are written into the parameters themselves, so they last: with network "eth0"
    // and no fault-tolerance network, ftNetwork becomes "eth0" and keeps that value on the next
    // start, even if network has changed by then.
    if (p.ftService[0] == '\0') _zinq_snprintf(p.ftService, sizeof p.ftService, "7504");
    // Copies the whole array, terminator included, so network must be at least as large as
    // ftNetwork.
    if (p.ftNetwork[0] == '\0') memcpy(p.ftNetwork, p.network, sizeof p.ftNetwork);
    zinq_status s = zinqTransport_Create(&gQzcache.ftTransport, p.ftService, p.ftNetwork,
                                         p.daemon);
    if (s != ZINQ_OK) {
        gQzcache.ftTransport = 0;
        _zinq_snprintf(error, size,
                       "Failed to initialize session for fault tolerance (ftservice %s, "
                       "ftnetwork %s, daemon %s)--%s",
                       orDefault(p.ftService), orDefault(p.ftNetwork), orDefault(p.daemon),
                       zinqStatus_GetText(s));
        _zinq_derror("%s", error);
        return s;
    }
    zinqTransport_SetDescription(gQzcache.ftTransport,
                                 "Current Value Cache - Fault Tolerance Transport");
    s = zinqftMember_Create(&gQzcache.ftMember, ZINQ_ID_DEFAULT_QUEUE, onFtAction,
                            gQzcache.ftTransport, p.ftGroup, p.ftWeight, 1, p.hbInterval, 0.0,
                            p.actInterval, nullptr);
    if (s != ZINQ_OK) {
        gQzcache.ftMember = 0;
        _zinq_snprintf(error, size, "Failed to join %s fault tolerance group - %s", p.ftGroup,
                       zinqStatus_GetText(s));
        _zinq_derror("%s", error);
        logWeights();
        return s;
    }
    _zinq_derror("Joining %s fault tolerance group - not yet active", p.ftGroup);
    return ZINQ_OK;
}

// Undoes ftSetup in reverse: the member goes before the transport it runs on. A handle is set to 0
// even when its destruction fails, so a second call skips both.
extern "C" void ftShutdown(void) noexcept
{
    if (gQzcache.ftMember != 0) {
        if (zinq_status s = zinqftMember_Destroy(gQzcache.ftMember); s != ZINQ_OK)
            _zinq_derror("Failed to destroy fault tolerance group id (%s)", zinqStatus_GetText(s));
        gQzcache.ftMember = 0;
    }
    if (gQzcache.ftTransport != 0) {
        if (zinq_status s = zinqTransport_Destroy(gQzcache.ftTransport); s != ZINQ_OK)
            _zinq_derror("Failed to destroy fault tolerance transport (%s)", zinqStatus_GetText(s));
        gQzcache.ftTransport = 0;
    }
    // The lock is taken only for the flag, which is cleared here directly rather than by waiting
    // for a deactivate callback.
    zinq::MutexLock lock(gQzcache.lock);
    gQzcache.ftActive = ZINQ_FALSE;
}
