// The command line of qzcache: every argument begins with '-', names compare exactly; anything
// else makes the caller print the usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qzcache/qzcache.h"

qzcacheRec gQzcache;
qzcacheAdmin gQzcacheAdmin;

const qzcacheParams default_params = {
    "", "", "", // service, network, daemon: the defaults
    0,          // fault tolerance off
    10,         // weight
    "QZCACHE",  // group
    "",         // fault-tolerance service: "7504" when joining
    "",         // fault-tolerance network: the main network when joining
    3.0,        // heartbeat interval
    10.0,       // activation interval
};

namespace {

constexpr const char *kUsageLines[] = {
    "-sync  <n>               The number of seconds between syncs (default=0, 'sync-on-write')",
    "-http  <port>            Port number to use for http interface",
    "-http-only               Don't use https interface (overrides -https)",
    "-https <port>            Port number to use for https interface",
    "-https-only              Don't use http interface (overrides -http)",
    "-no-http                 Don't use http/https interface (overrides all http/https options)",
    "-idle                    Start up in idle mode",
    "-memory-only             Do not store message data in store file",
    "-merge (deep|shallow)    Specify how submessages should be merged",
};

void exitProcess(int code)
{
    exit(code);
}

// One option: its name, whether it takes a value, and what it does with it (NULL when it takes
// none). False from apply prints the usage.
struct Option {
    const char *name;
    bool takesValue;
    bool (*apply)(const char *value);
};

bool setStore(const char *v)
{
    gQzcache.storePath = v;
    return true;
}
// Text that is no number counts as 0; a negative number is refused.
bool setSync(const char *v)
{
    const long n = strtol(v, nullptr, 10);
    if (n < 0) return false;
    gQzcache.syncInterval = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<zinq_i32>(n);
    return true;
}
bool setHttp(const char *v)
{
    gQzcache.httpSpec = v;
    gQzcache.httpGiven = ZINQ_TRUE;
    return true;
}
bool setHttps(const char *v)
{
    gQzcache.httpsSpec = v;
    return true;
}
bool setMerge(const char *v)
{
    if (strcmp(v, "deep") == 0)
        gQzcache.deepMerge = ZINQ_TRUE;
    else if (strcmp(v, "shallow") == 0)
        gQzcache.deepMerge = ZINQ_FALSE;
    else
        return false;
    gQzcache.mergeGiven = ZINQ_TRUE;
    return true;
}
bool setHttpOnly(const char *)
{
    gQzcache.httpOnly = ZINQ_TRUE;
    return true;
}
bool setHttpsOnly(const char *)
{
    gQzcache.httpsOnly = ZINQ_TRUE;
    return true;
}
bool setNoHttp(const char *)
{
    gQzcache.noHttp = ZINQ_TRUE;
    return true;
}
bool setIdle(const char *)
{
    gQzcache.idle = ZINQ_TRUE;
    return true;
}
bool setMemoryOnly(const char *)
{
    gQzcache.memoryOnly = ZINQ_TRUE;
    return true;
}

constexpr Option kOptions[] = {
    {"-store", true, setStore},          {"-sync", true, setSync},
    {"-http", true, setHttp},            {"-https", true, setHttps},
    {"-merge", true, setMerge},          {"-http-only", false, setHttpOnly},
    {"-https-only", false, setHttpsOnly}, {"-no-http", false, setNoHttp},
    {"-idle", false, setIdle},           {"-memory-only", false, setMemoryOnly},
};

} // namespace

extern "C" void _qzcache_SetDefaults(const char *programName) noexcept
{
    gQzcache = qzcacheRec{};
    gQzcache.programName = programName;
    gQzcache.httpSpec = "7581";
    gQzcache.httpsSpec = "";
    gQzcache.params = default_params;
    gQzcache.closeExit = exitProcess;
    gQzcache.storedBudget = QZCACHE_STORED_BUDGET;
}

extern "C" zinq_bool _qzcache_HandleArgs(int argc, char **argv) noexcept
{
    if (argc < 2) return ZINQ_FALSE;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg == nullptr || arg[0] != '-') return ZINQ_FALSE;
        const Option *found = nullptr;
        for (const Option &o : kOptions)
            if (strcmp(o.name, arg) == 0) found = &o;
        if (found == nullptr) return ZINQ_FALSE;
        const char *value = nullptr;
        if (found->takesValue) {
            if (i + 1 >= argc) return ZINQ_FALSE;
            value = argv[++i];
        }
        if (!found->apply(value)) return ZINQ_FALSE;
    }
    return gQzcache.storePath != nullptr ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" void _qzcache_PrintUsage(FILE *out, const char *programName) noexcept
{
    fprintf(out, "\nUsage:  %s -store <persistent filename> [option]... \n", programName);
    fprintf(out, "  Where option is one of the following:\n");
    for (const char *line : kUsageLines) fprintf(out, "    %s\n", line);
    fflush(out);
}
