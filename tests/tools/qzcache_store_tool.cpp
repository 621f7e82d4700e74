// Writes the configuration of a last value cache into its repository with the cache's own
// repository code, while no qzcache has the file open: configured subjects (added or removed)
// and the parameters. For the system tests, which then start qzcache on the file.
//
//   qzcache_store_tool -store <file> [-memory-only]
//       [-add <subject> merge|replace]... [-remove <subject>]...
//       [-service s] [-network n] [-daemon d]
//       [-ft 0|1] [-ft-weight w] [-ft-group g] [-ft-service s] [-ft-network n]
//       [-hb seconds] [-act seconds]
//
// Exit 0 when everything was written; 1 with the reason on standard error otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqz/base/strings.h"
#include "qzcache/qzcache.h"

namespace {

int fail(const std::string &why)
{
    fprintf(stderr, "qzcache_store_tool: %s\n", why.c_str());
    return 1;
}

bool setText(char (&field)[QZCACHE_TEXT], const char *value)
{
    if (strlen(value) >= QZCACHE_TEXT) return false;
    _zinq_snprintf(field, sizeof field, "%s", value);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    _qzcache_SetDefaults("qzcache_store_tool");
    // The first pass finds the file and the mode: the scan must run before any change.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-store") == 0 && i + 1 < argc) gQzcache.storePath = argv[++i];
        else if (strcmp(argv[i], "-memory-only") == 0) gQzcache.memoryOnly = ZINQ_TRUE;
    }
    if (gQzcache.storePath == nullptr) return fail("-store is required");
    if (_zinqMutex_Create(&gQzcache.lock) != ZINQ_OK || _qzcache_CreateTable() != ZINQ_OK)
        return fail("no memory");
    if (zinq_status s = _qzcache_OpenRepository(); s != ZINQ_OK)
        return fail(std::string("cannot open the store: ") + zinqStatus_GetText(s));
    if (int code = _qzcache_ScanRepository(); code != 0)
        return fail("the store's records cannot be read");

    bool params = false;
    char error[256] = "";
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-store") {
            i++;
            continue;
        }
        if (a == "-memory-only") continue;
        if (i + 1 >= argc) return fail("missing value of " + a);
        const char *v = argv[++i];
        qzcacheParams &p = gQzcache.params;
        bool ok = true;
        if (a == "-add") {
            if (i + 1 >= argc) return fail("-add needs a subject and merge or replace");
            const bool merge = strcmp(argv[++i], "merge") == 0;
            if (zinq_status s = _qzcache_AddSubject(v, merge, error, sizeof error); s != ZINQ_OK)
                return fail(std::string(error) + " (" + std::to_string(s) + ")");
            continue;
        }
        if (a == "-remove") {
            if (zinq_status s = _qzcache_RemoveSubject(v, error, sizeof error); s != ZINQ_OK)
                return fail(error);
            continue;
        }
        params = true;
        if (a == "-service") ok = setText(p.service, v);
        else if (a == "-network") ok = setText(p.network, v);
        else if (a == "-daemon") ok = setText(p.daemon, v);
        else if (a == "-ft") p.ftEnabled = static_cast<zinq_u16>(atoi(v));
        else if (a == "-ft-weight") p.ftWeight = static_cast<zinq_u16>(atoi(v));
        else if (a == "-ft-group") ok = setText(p.ftGroup, v);
        else if (a == "-ft-service") ok = setText(p.ftService, v);
        else if (a == "-ft-network") ok = setText(p.ftNetwork, v);
        else if (a == "-hb") p.hbInterval = atof(v);
        else if (a == "-act") p.actInterval = atof(v);
        else return fail("unknown option " + a);
        if (!ok) return fail("value too long: " + std::string(v));
    }
    if (params) {
        zinq::MutexLock lock(gQzcache.lock);
        if (updateParams() != ZINQ_OK) return fail("cannot write the parameters");
    }
    if (_qzcache_CloseRepository() != ZINQ_OK) return fail("cannot close the store");
    _qzcache_DestroyTable();
    return 0;
}
