// The entry of every daemon program: read the command line into gQzd, move to the background
// unless told otherwise, open the daemon build of the library (which starts the daemon), wait
// until told to stop, close the library.
#include <unistd.h>

#include <cstdio>

#include "libqz/base/log.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/features.h"
#include "qzd/core/osutil.h"
#include "qzd/core/stopmonitor.h"
#include "qzd/startup/startup.h"
#include "zinq/open.h"

int main(int argc, char **argv)
{
    _qzd_RegisterFeatures();
    gQzd.argc = argc;
    gQzd.argv = argv;
    if (argc > 0 && argv[0] != nullptr) gQzd.programName = argv[0];

    _qzd_GetNoMCSwitch(argc, argv);
    // The TLS binder may start the program afresh with its library path: before the daemon
    // opens its privileged sockets and gives up root, which a second start could not undo.
    _qzdTls_ShimInit(argv);
    if (_qzd_RaiseProcessPriority() != ZINQ_OK) return 1;

    printf("%s\n", _qzd_Banner());
    fflush(stdout);

    if (_qzd_ParseCommandLine(argc - 1, argv + 1) != ZINQ_OK) return 1;
    bool background = !gQzd.foreground && !_qzd_AnyDebug();
    if (background) SystemDaemonInit();

    _qzd_BlockStopSignals();
    // The start frees the command line's copies when it fails.
    const zinq_bool logFile = gQzd.logFile != nullptr ? ZINQ_TRUE : ZINQ_FALSE;
    if (zinq_status s = zinq_Open(); s != ZINQ_OK) {
        _zinq_derror("startup aborted: %s.", zinqStatus_GetText(s));
        _qzd_ReportStart(s, logFile);
        return 1;
    }
    // Files named on the command line were opened by the start, relative to where it began.
    if (background && chdir("/") != 0) {
    }

    zinq_status monitor = sigTermMonitor_Start(nullptr);
    _qzd_ReportStart(monitor, logFile);
    if (monitor == ZINQ_OK) {
        sigTermMonitor_WaitForSignal();
        sigTermMonitor_Stop();
    }
    zinq_Close();
    return monitor == ZINQ_OK ? 0 : 1;
}
