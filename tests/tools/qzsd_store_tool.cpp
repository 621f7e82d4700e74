// Test-time configuration of a secure daemon's store file through the daemon's own operations,
// while no daemon has the file open: the web pages and the XML import call the same operations.
//
//   qzsd_store_tool STORE COMMAND ARGS... [-- COMMAND ARGS...]...
//
// Commands: adduser NAME PASSWORD | simpleuser NAME | removeuser NAME | password NAME PASSWORD
// | default NETWORK SERVICE | pair NETWORK SERVICE | unpair NETWORK/SERVICE | pub SUBJECT |
// sub SUBJECT | unpub SUBJECT | unsub SUBJECT | usercert USER FILE PASSPHRASE |
// daemoncert SLOT FILE PASSPHRASE | use PURPOSE SLOT | admin NAME PASSWORD (an administrator of
// the pages). The first failure ends the tool with 1
// and the operation's message on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libqz/store/recfile.h"
#include "httpserver/htmlbuffer.h"
#include "qzd/daemon.h"
#include "qzd/secure/certhold.h"
#include "qzd/secure/sd.h"

namespace {

zinq_status runCommand(const std::vector<std::string> &c, char *error, size_t size)
{
    auto is = [&](const char *name, size_t args) { return c[0] == name && c.size() == args + 1; };
    if (is("adduser", 2)) return sd_AddUser(c[1].c_str(), c[2].c_str(), error, size);
    if (is("simpleuser", 1)) return sd_AddSimpleUser(c[1].c_str(), error, size);
    if (is("admin", 2)) {
        // The credential a browser sends: Base64 of "name:password".
        const std::string plain = c[1] + ":" + c[2];
        char credential[256];
        if (zinq_status s = zinqHttp_Base64Encode(plain.c_str(), credential, sizeof credential); s != ZINQ_OK)
            return s;
        return _qzd_AddConfigUser(c[1].c_str(), credential, error, size);
    }
    if (is("removeuser", 1)) return sd_RemoveSimpleUser(c[1].c_str(), error, size);
    if (is("password", 2)) return sd_SetUserPassword(c[1].c_str(), c[2].c_str(), error, size);
    if (is("default", 2))
        return sd_SetDefaultNetworkService(c[1].c_str(), c[2].c_str(), error, size);
    if (is("pair", 2))
        return sdNetworkService_AddWithSpec(c[1].c_str(), c[2].c_str(), ZINQ_TRUE, error, size);
    if (is("unpair", 1))
        return sdNetworkService_RemoveWithString(c[1].c_str(), ZINQ_TRUE, error, size);
    if (is("pub", 1)) return sdSubject_Add(1, c[1].c_str(), ZINQ_TRUE, error, size);
    if (is("sub", 1)) return sdSubject_Add(2, c[1].c_str(), ZINQ_TRUE, error, size);
    if (is("unpub", 1)) return sdSubject_Remove(1, c[1].c_str(), ZINQ_TRUE, error, size);
    if (is("unsub", 1)) return sdSubject_Remove(2, c[1].c_str(), ZINQ_TRUE, error, size);
    if (is("usercert", 3))
        return sd_AddCertificateFromFile(c[1].c_str(), c[2].c_str(), c[3].c_str(), error, size);
    if (is("daemoncert", 3))
        return _zinqCerthold_AddFromFile(static_cast<zinq_u32>(atoi(c[1].c_str())), c[2].c_str(),
                                         c[3].c_str(), error, size);
    if (is("use", 2))
        return updateCertholdCaseHandler(static_cast<zinq_u32>(atoi(c[1].c_str())),
                                         static_cast<zinq_u32>(atoi(c[2].c_str())), error, size);
    snprintf(error, size, "unknown command %s", c[0].c_str());
    return ZINQ_INVALID_ARG;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s STORE COMMAND ARGS... [-- COMMAND ARGS...]...\n", argv[0]);
        return 2;
    }
    gQzd.storeName = argv[1];
    if (_zinqDr_Open(&gQzd.store, argv[1], ZINQDR_CREATE | ZINQDR_SYNC) != ZINQ_OK) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    if (_zinqCerthold_CreateEx(gQzd.store, nullptr, "", ZINQ_FALSE) != ZINQ_OK ||
        sd_Start() != ZINQ_OK) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    // The HTTPS purpose, as the daemon's web interface registers it at its start (without a
    // flavour to install into here), so that "use 1 SLOT" finds it.
    zinqCerthold_SetCaseHandler(CERTHOLD_CASE_HTTPS, "HTTPS (between daemon and Web browser)",
                                nullptr, nullptr);
    std::vector<std::vector<std::string>> commands(1);
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0)
            commands.emplace_back();
        else
            commands.back().push_back(argv[i]);
    }
    int result = 0;
    for (const auto &c : commands) {
        if (c.empty()) continue;
        char error[512] = "";
        if (zinq_status s = runCommand(c, error, sizeof error); s != ZINQ_OK) {
            fprintf(stderr, "%s: %d %s\n", c[0].c_str(), static_cast<int>(s), error);
            result = 1;
            break;
        }
    }
    sd_Shutdown(); // closes the store
    sd_Destroy();
    zinqCerthold_Destroy();
    return result;
}
