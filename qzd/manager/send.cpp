// Publishing by clients of a managed service: each message of a batch goes out on the send
// group of the map entry its subject takes (qzd/manager/control.h).
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "libqz/base/dpa.h"
#include "libqz/base/log.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/subject/subject.h"
#include "qzd/distribution/client.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/distribution/network.h"
#include "qzd/manager/control.h"
#include "qzd/distribution/service.h"
#include "qzd/distribution/subscribe.h"

namespace {

// The wire subject of a client's message, or NULL.
const zinq_u8 *subjectOf(zinqMsg message)
{
    // A nonzero subj_off places the subject inside the message's own image. With zero the library
    // is asked instead, and its answer may be null, so callers have to test the result.
    return message->subj_off != 0 ? zinq::msgImage(message) + message->subj_off
                                  : _zinqMsg_GetSubjectLight(message);
}

// CLIENT.ILLEGAL_PUBLISH to the client alone, for a wildcard subject without a wildcard group.
void refuseWildcard(qzdClientRec *client, const zinq_u8 *subject)
{
    // The buffer starts empty because the result of the conversion is not checked, so the advisory
    // still gets a terminated string.
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1] = "";
    _zinqSubject_ToString(text, sizeof text, subject);
    zinqMsg advisory = nullptr;
    zinq_status s = _qzd_CreateAdvisory(&advisory, "ERROR", "CLIENT.ILLEGAL_PUBLISH");
    // Each later step runs only while s is ZINQ_OK, so the first failure skips the rest and
    // reaches the shared cleanup below.
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(advisory, "subject", text, 0);
    {
        // The client's mutex is held just while sessionName and description are read, and is
        // released before the advisory is finished and sent.
        zinq::MutexLock lock(client->mutex);
        if (s == ZINQ_OK && client->sessionName != nullptr)
            s = zinqMsg_AddStringEx(advisory, "tport", client->sessionName, 0);
        if (s == ZINQ_OK && client->description != nullptr)
            s = zinqMsg_AddStringEx(advisory, "descr", client->description, 0);
    }
    if (s == ZINQ_OK)
        s = _qzd_FinishAdvisory(advisory, client->servicePort, client->serviceAddress,
                                client->serviceDestination, ZINQ_TRUE);
    _zinqDpa list = s == ZINQ_OK ? _zinqDpa_Create(1) : nullptr;
    // A null list stands for an earlier failure in s as well as a failed create, so one test
    // covers both. The advisory may be null or half built here, hence the separate checks.
    if (list == nullptr || !_zinqDpa_Add(list, advisory)) {
        if (advisory != nullptr) zinqMsg_Destroy(advisory);
        if (list != nullptr) _zinqDpa_Destroy(list);
        _zinq_derror("out of memory sending qzdm transition advisory");
        return;
    }
    _qzdClient_SendToClient(client, list, ZINQ_FALSE);
    _zinqDpa_Destroy(list);
}

} // namespace

// Sends the client's multicast batch through its service's map; the list is emptied.
void _qzdm_OnManagedClientData(qzdClientRec *client, _zinqDpa list) noexcept
{
    // Entries are used below through pointers into this map, so the local handle has to last
    // through the loop. Without a map the loop is skipped and the batch is released without being
    // sent.
    const qzdmServiceMapPtr map = _qzdm_ServiceMap(client->servicePort);
    qzdServiceRec *service = client->service;
    // Messages whose entries share a send group leave together. If A and C take group g1 and B
    // takes g2, the result is g1 {A, C}, g2 {B} and local {A, B, C}.
    std::map<zinq_ipaddr32, _zinqDpa> byGroup;
    // The extra one keeps the requested size above zero for an empty list.
    _zinqDpa local = _zinqDpa_Create(list->nU + 1);
    for (zinq_u32 i = 0; map && local != nullptr && i < list->nU; i++) {
        auto *message = static_cast<zinqMsg>(list->a[i]);
        const zinq_u8 *subject = message != nullptr ? subjectOf(message) : nullptr;
        if (subject == nullptr) {
            if (_qzd_DebugBit(13))
                _zinq_derror("unable to distribute message on service %u, subject not defined.",
                             ntohs(client->servicePort));
            continue;
        }
        // The wildcard test comes first, so a wildcard subject that starts with _QZ takes the
        // wildcard entry and not the system one.
        const qzdmMapEntry *entry = nullptr;
        const char *first = _zinqSubject_FindToken(subject, 1);
        if (_zinqSubject_HasWildCards(subject)) {
            if (!map->wildcardEntry) {
                // The refusal drops this message alone; the loop goes on with the rest of the
                // batch.
                _qzdm_ReportIncident(client->servicePort, 8, 1);
                refuseWildcard(client, subject);
                continue;
            }
            entry = &*map->wildcardEntry;
        } else if (first != nullptr && strcmp(first, "_QZ") == 0) {
            entry = map->systemEntry ? &*map->systemEntry : nullptr;
            if (entry == nullptr && _qzd_DebugBit(13))
                _zinq_derror("unable to distribute system message on service %u, system map not defined.",
                             ntohs(client->servicePort));
        } else {
            entry = _qzdm_FirstMapEntry(*map, subject);
            if (entry == nullptr && _qzd_DebugBit(13))
                _zinq_derror("unable to distribute message on service %u, no map defined.",
                             ntohs(client->servicePort));
        }
        // The map reader refuses a map without its default and system groups, so these
        // lines guard a map that reached the table otherwise.
        if (entry == nullptr) continue;
        // operator[] inserts a null pointer for a group not seen before, so the null test below
        // doubles as the first-use test.
        _zinqDpa &batch = byGroup[entry->sendGroup];
        if (batch == nullptr) batch = _zinqDpa_Create(8);
        if (batch == nullptr) continue;
        // This reference belongs to the batch and keeps the message alive once the incoming list
        // is released. If the add fails it is given back, and the message is left out of the local
        // list too.
        _zinqMsg_Retain(message);
        if (!_zinqDpa_Add(batch, message)) {
            _zinqMsg_Release(message);
            _zinq_derror("unable to batch client data: %s", zinqStatus_GetText(ZINQ_NO_MEMORY));
            continue;
        }
        // Local and batch are released at different times, so each needs its own reference. A
        // failed add here costs only the local delivery.
        _zinqMsg_Retain(message);
        if (!_zinqDpa_Add(local, message)) _zinqMsg_Release(message);
    }
    _qzd_ReleaseMessagesEx(list, ZINQ_TRUE);

    // Local subscribers first, while the messages still carry the service's destination.
    if (local != nullptr) {
        // The service pointer is passed by address, so the work and the matching exit use the
        // value left in entered rather than service.
        qzdServiceRec *entered = service;
        if (local->nU > 0 && service != nullptr && _qzdService_CallbackEnter(&entered, 0, 0)) {
            _qzdNetwork_Distribute(entered->sendNetwork, ZINQ_FALSE, local, nullptr, ZINQ_TRUE,
                                   ZINQ_TRUE, ZINQ_FALSE, ZINQ_FALSE, ZINQ_FALSE);
            _qzdService_CallbackExit(entered);
        }
        _qzd_ReleaseMessagesEx(local, ZINQ_TRUE);
        _zinqDpa_Destroy(local);
    }
    for (auto &[group, batch] : byGroup) {
        // A message sits in one batch at most, so writing the group into the message itself cannot
        // upset another batch.
        for (zinq_u32 i = 0; i < batch->nU; i++)
            static_cast<zinqMsg>(batch->a[i])->destination = group;
        qzdNetworkRec *network = nullptr;
        {
            // The daemon mutex covers the creation of the network and is dropped before the batch
            // is distributed.
            zinq::MutexLock daemonLock(gQzd.mutex);
            if (service == nullptr ||
                _qzdNetwork_Create(&network, service, ZINQ_TRUE, QZD_NETWORK_SEND, group, 0,
                                   nullptr) != ZINQ_OK)
                network = nullptr;
        }
        qzdServiceRec *entered = service;
        if (network != nullptr && _qzdService_CallbackEnter(&entered, 0, 0)) {
            _qzdNetwork_Distribute(network, ZINQ_FALSE, batch, nullptr, ZINQ_TRUE, ZINQ_FALSE,
                                   ZINQ_TRUE, ZINQ_FALSE, ZINQ_TRUE);
            _qzdService_CallbackExit(entered);
        } else {
            _zinq_derror("out of memory distributing client data to network.");
        }
        // Gives back the reference from _qzdNetwork_Create, whether or not the service could be
        // entered.
        if (network != nullptr) _qzdNetwork_Release(network);
        _qzd_ReleaseMessagesEx(batch, ZINQ_TRUE);
        _zinqDpa_Destroy(batch);
    }
}

// ---- moving a client's interests at the end of a subject-map update ----

namespace {

// The subjects the client listens to on its service's receive network (wire forms).
std::vector<std::vector<zinq_u8>> subjectsOf(qzdClientRec *client, qzdServiceRec *service)
{
    std::vector<std::vector<zinq_u8>> subjects;
    qzdServiceRec *entered = service;
    // A service that cannot be entered gives an empty list, so _qzdm_MoveInterests then changes
    // nothing.
    if (!_qzdService_CallbackEnter(&entered, 0, 0)) return subjects;
    qzdNetworkRec *network = entered->receiveNetwork;
    if (network != nullptr) {
        // The subjects are copied out under the network's mutex, so the caller can change
        // subscriptions later without walking the live list.
        zinq::MutexLock networkLock(network->mutex);
        for (qzdSubscriptionEntryRec *e = network->entries; e != nullptr; e = e->next) {
            zinq_i32 count = 0;
            // The lookup is a presence test: count is not used, so an entry gives its subject once
            // whatever the count.
            if (_zinqI32Map_Get(e->clients, static_cast<zinq_i32>(client->clientId), &count) !=
                ZINQ_OK)
                continue;
            // The first two bytes hold the length, high byte first and themselves included: 0x01
            // 0x04 gives 256 + 4 = 260 bytes.
            const size_t length = (static_cast<size_t>(e->subject[0]) << 8) | e->subject[1];
            // Below 3 nothing follows the length bytes; above the array size the copy would read
            // past the entry.
            if (length < 3 || length > sizeof e->subject) continue;
            subjects.emplace_back(e->subject, e->subject + length);
        }
    }
    _qzdService_CallbackExit(entered);
    return subjects;
}

// Listen groups without duplicates, in the order of the map's list: g1, g2, g1 gives {g1, g2}. No
// map gives no groups, so a missing old map makes every new group a join, and a missing new map
// makes every old group a leave.
std::vector<zinq_ipaddr32> groupsOf(const qzdmServiceMapPtr &map, const zinq_u8 *subject)
{
    std::vector<zinq_ipaddr32> groups;
    if (!map) return groups;
    for (const qzdmMapEntry *e : _qzdm_MapList(*map, subject))
        if (std::find(groups.begin(), groups.end(), e->listenGroup) == groups.end())
            groups.push_back(e->listenGroup);
    return groups;
}

} // namespace

// Compares each subject's groups under both maps and touches only the difference. With {g1, g2}
// before and {g2, g3} after, g3 is joined, g1 is left and g2 stays as it is. The join step does
// only the first half, the leave step only the second.
void _qzdm_MoveInterests(qzdClientRec *client, const qzdmServiceMapPtr &oldMap,
                         const qzdmServiceMapPtr &newMap, qzdmInterestStep step) noexcept
{
    const bool join = step != qzdmInterestStep::leave, leave = step != qzdmInterestStep::join;
    qzdServiceRec *service = client->service;
    if (service == nullptr) return;
    try {
        for (const auto &subject : subjectsOf(client, service)) {
            const zinq_u8 *s = subject.data();
            const char *first = _zinqSubject_FindToken(s, 1);
            // Inbox subjects are not moved between groups, whatever the maps say.
            if (first != nullptr && strcmp(first, "_INBOX") == 0) continue;
            const std::vector<zinq_ipaddr32> before = groupsOf(oldMap, s), after = groupsOf(newMap, s);
            // Joins run before leaves, so when both are done in one call a subject gets its new
            // groups before it loses the old ones.
            for (zinq_ipaddr32 group : after) {
                if (!join || std::find(before.begin(), before.end(), group) != before.end())
                    continue;
                qzdNetworkRec *network = nullptr;
                zinq_status made = ZINQ_OK;
                {
                    zinq::MutexLock daemonLock(gQzd.mutex);
                    made = _qzdNetwork_Create(&network, service, ZINQ_TRUE, QZD_NETWORK_RECEIVE, 0, 1, &group);
                    if (made != ZINQ_OK) network = nullptr;
                }
                if (network == nullptr) {
                    // Only a move from no map to a map logs the failure; in either case the loop
                    // goes on with the next group.
                    if (!oldMap)
                        _zinq_derror("cannot transition to mapped on service %hu: %s", ntohs(service->port),
                                     zinqStatus_GetText(made));
                    continue;
                }
                _qzdClient_AddSubscription(client, service, network, s, nullptr, nullptr);
                _qzdNetwork_Release(network);
            }
            for (zinq_ipaddr32 group : before) {
                if (!leave || std::find(after.begin(), after.end(), group) != after.end())
                    continue;
                qzdNetworkRec *network = nullptr;
                {
                    zinq::MutexLock daemonLock(gQzd.mutex);
                    // Leaving looks the network up instead of creating it: if none exists for the
                    // group, there is no subscription to remove.
                    if (!_qzdNetwork_Find(&network, service->port, group, QZD_NETWORK_RECEIVE))
                        network = nullptr;
                }
                if (network == nullptr) continue;
                _qzdClient_RemoveSubscription(client, service, network, s, nullptr);
                _qzdNetwork_Release(network);
            }
        }
    } catch (const std::bad_alloc &) {
        // The function is noexcept, so the exception must end here. Subjects already handled keep
        // their changes.
        _zinq_derror("out of memory updating client interests.");
    }
}
