// The daemon's two client listeners, TCP and local socket: their records and the operations
// start-up and shutdown call.
#pragma once

#include "libqz/link/tcpsocket.h"
#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

// One client listener; the daemon has exactly two. Touched by start-up and shutdown on the
// main thread and by the listener's callbacks on the I/O and timer threads.
typedef struct qzdLinkRec {
    const char *spec;        // not owned: the -listen value, the same for both listeners
    zinq_ipport16 port;      // network order, decoded from spec; 0 for the local listener
    void *listenSocket;      // the listening socket, NULL while closed
    zinqEvent restartTimer;  // re-arms accepting after a descriptor-limit failure; 0 when none
    zinqEvent recreateTimer; // re-opens a closed listener; 0 when none
    zinq_bool webInterface;  // the web interface lives and dies with this listener
    zinq_bool isLocal;
    char localPath[ZINQTCPSOCKET_LOCAL_PATH_SIZE]; // path of the local socket
} qzdLinkRec;

// The two listeners. Set up by start-up (under gQzd.mutex), then as said for qzdLinkRec.
typedef struct qzdListenersRec {
    qzdLinkRec tcp;
    qzdLinkRec local;
} qzdListenersRec;

extern qzdListenersRec gQzdListeners;

ZINQ_EXTERN_C_BEGIN

// Maps the -listen value to an address and port and opens the listener there. A
// specification that does not map: "invalid TCP daemon connection listen specification" and
// ZINQ_INVALID_ARG.
zinq_status _qzdLink_Listen(qzdLinkRec *link, zinq_bool retry) noexcept;
zinq_status _qzdLink_ListenEx(qzdLinkRec *link, zinq_bool retry, zinq_ipaddr32 address) noexcept;
// Cancels the listener's timers and closes its socket.
zinq_status _qzdLink_Destroy(qzdLinkRec *link) noexcept;
// Ends every handshake still under way (shutdown, after both listeners are destroyed).
void _qzdLink_EndHandshakes(void) noexcept;

ZINQ_EXTERN_C_END
