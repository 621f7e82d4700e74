// A daemon in daemon-manager mode inside the test process, with our own manager
// (qzdmmanager.h) on an in-daemon transport of its control service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qzd/clients/indaemon.h"
#include "qzd/manager/control.h"
#include "support/daemon.h"
#include "support/qzdmmanager.h"
#include "support/qzdrun.h"
#include "zinq/zinq.h"

namespace zinqtest {

struct ManagedQzd {
    TempDir dir;
    int listen = unusedPort();
    std::string control = std::to_string(unusedPort());
    zinqTransport transport = 0;
    std::unique_ptr<QzdmManager> manager;

    // Starts the daemon (with `more` options) and the manager "uid" on its control service.
    bool start(const std::string &uid = "manager-1", const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = {"-qzdm", control + ":127.0.0.1"};
        args.insert(args.end(), more.begin(), more.end());
        if (startDaemon(dir, listen, args) != ZINQ_OK) return false;
        if (_qzd_CreateInDaemonTransport(&transport, control.c_str(), "127.0.0.1") != ZINQ_OK)
            return false;
        manager = std::make_unique<QzdmManager>(transport, uid);
        return manager->start();
    }
    // Answers the first status request with a status; true once the daemon is ready.
    bool makeReady(const std::vector<QzdmMap> &maps = {}, zinq_u32 pmv = 0,
                   const std::vector<std::string> &pairs = {})
    {
        int i = manager->waitFor([](const QzdmSeen &s) { return s.pmc() == 4; }, 10);
        if (i < 0) return false;
        manager->sendStatus(manager->at(i).reply, maps, pmv, pairs);
        return waitFor([] { return _qzdm_State() == QZDM_READY; }, 10);
    }
    std::string daemon() const { return _qzdm_ControlInbox(); }
    std::string log() const { return readFile(dir.file("daemon.log")); }
    void end()
    {
        manager.reset();
        zinqTransport_Destroy(transport);
        zinq_Close();
    }
};

} // namespace zinqtest
