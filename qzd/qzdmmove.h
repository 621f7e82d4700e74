// Moving clients for the daemon manager: a port map sends the clients that asked for one
// service port to another, a subject-map deletion may leave a client that cannot follow it.
// The protocol thread prepares the moves of an update (the clients suspended, their interests
// added on the target's networks), then applies them at the end of the update (the clients
// leave their old service and join the target) or takes them back (rollback, cancel).
//
// Every call but the service look-up runs on the protocol thread, with no lock held.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qzd/qzdmmsg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdClientRec;
struct qzdServiceRec;

// The service a client joins at its first init: the port its requested port is mapped to
// (as "%hu"), with its requested network; on a port with a subject map an existing service
// is shared when its interface is the one asked for. Returned entered, as _qzdService_Find.
zinq_status _qzdm_FindClientService(struct qzdClientRec *client,
                                    struct qzdServiceRec **service) noexcept;

// Prepares the moves a new port map asks for: every valid client (but the control channel's)
// whose requested port `portMap` sends to another port than the one it is on is suspended,
// the target service found or made, and its interests added there (through the map of `maps`
// when the target port has one). A client whose target service cannot be made becomes
// defunct. Logs "%u clients affected by update to port map.". On a failure the interests
// added so far are taken back, the update reply subject `reply` told, and the status returned.
zinq_status _qzdm_MovePortMappedClients(const qzdmPortMap &portMap,
                                        const std::map<zinq_ipport16, qzdmServiceMapPtr> &maps,
                                        const std::string &reply) noexcept;

// A subject-map deletion: the clients of `moving` whose own service and network
// specifications describe other networks than their service's cannot follow; they are taken
// out of the list (still suspended and retained) and become defunct.
void _qzdm_MarkDefunct(std::vector<struct qzdClientRec *> *moving) noexcept;

// Applies the prepared moves: each client leaves its old service (its old interests removed,
// the service shut down when no client is left), joins the target as a sender, learns
// CLIENT.MANAGED or CLIENT.UNMANAGED and is resumed; defunct clients get CLIENT.DEFUNCT and
// are disconnected. A target that went away meanwhile makes its client defunct.
void _qzdm_ApplyMoves(void) noexcept;

// Takes the prepared moves back (cancel, or a failed update): the interests added on the
// targets are removed, the clients resumed where they were, targets nobody joined shut down.
void _qzdm_UndoMoves(void) noexcept;

// Whether moves are prepared.
bool _qzdm_HasMoves(void) noexcept;
// The ports (network order, each once) that the clients of the prepared moves, defunct ones
// aside, are leaving: the ports whose senders the update's GO exchange concerns.
std::vector<zinq_ipport16> _qzdm_MovedPorts(void) noexcept;
// The ports (network order, each once) the clients of the prepared moves go to.
std::vector<zinq_ipport16> _qzdm_MoveTargetPorts(void) noexcept;

// ---- for tests ----

// The n-th interest the next preparations add fails as if memory ran out (0: none).
void _qzdm_FailInterestAdd(int n) noexcept;
// Called on the moving thread once a client has left its old service, before it joins the
// target (NULL: nothing).
void _qzdm_OnClientLeft(void (*hook)(struct qzdClientRec *client)) noexcept;

// ---- from the control channel (qzd/qzdm.cpp) ----

// CLIENT.MANAGED, CLIENT.UNMANAGED (class INFO) or CLIENT.DEFUNCT (class ERROR, ahead of what
// waits), to the client alone.
void _qzdm_TransitionAdvisory(struct qzdClientRec *client, const char *advisoryClass,
                              const char *what) noexcept;
// The control channel's service port (network order); 0 before start.
zinq_ipport16 _qzdm_ControlPort(void) noexcept;
// An exception (a report with "ec" `code`, "d" `text`) to `subject`, the text also logged.
void _qzdm_SendUpdateException(zinq_u8 code, const std::string &subject, const char *text) noexcept;
