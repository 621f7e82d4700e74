// What the daemon manager (or anyone on its control service) sends to a managed daemon: the
// input is one received image, switched to its data view as local distribution does, then read
// as a control message, its settings, as a status (subject maps and port map), as a subject map
// and a port map itself, as a status digest, as a GO message and as an aggregate GO list; every
// map read is looked up with the subjects of its own entries.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/msgwalk.h"
#include "libqz/subject/subject.h"
#include "qzd/qzdmmsg.h"

namespace {

void lookUps(const qzdmServiceMap &map)
{
    static const char *const kSubjects[] = {"a.b", ">", "*.x", "_QZ.A", "_X.y", "a.>"};
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    for (const char *text : kSubjects) {
        if (_zinqSubject_InitFromString(wire, sizeof wire, text) < 0) continue;
        (void)_qzdm_MapList(map, wire);
        if (!_zinqSubject_HasWildCards(wire)) (void)_qzdm_FirstMapEntry(map, wire);
    }
    for (const qzdmMapEntry &e : map.entries) {
        (void)_qzdm_MapList(map, e.pattern.data());
        if (!_zinqSubject_HasWildCards(e.pattern.data()))
            (void)_qzdm_FirstMapEntry(map, e.pattern.data());
    }
}

void readMaps(zinqMsg m)
{
    for (bool reverse : {false, true}) {
        qzdmMapContext context;
        context.controlPort = 0x5E1D; // 7518 in network order on little-endian hosts
        context.reusePort = 0x5F1D;
        context.reverseAsym = reverse;
        qzdmServiceMapPtr map;
        if (_qzdm_ParseServiceMap(m, context, &map) == ZINQ_OK) lookUps(*map);
        qzdmPortMap ports;
        if (_qzdm_ParsePortMap(m, context, &ports) == ZINQ_OK)
            (void)_qzdm_PortMapLookup(ports, 0x5B1D);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zinqfuzz::asReceived(data, size, [](zinqMsg m) {
        qzdmControl control;
        (void)_qzdm_ReadControl(m, &control);
        qzdmSettings settings;
        (void)_qzdm_ReadSettings(m, &settings);
        readMaps(m);
        for (zinq_u32 i = 1; i <= 8; i++) {
            zinqMsgField f;
            if (zinqMsg_GetFieldInstance(m, "s", &f, i) != ZINQ_OK) break;
            if (f.type == ZINQMSG_MSG) readMaps(f.data.msg);
        }
        zinqMsgField f;
        if (zinqMsg_GetFieldEx(m, "pm", &f, 0) == ZINQ_OK && f.type == ZINQMSG_MSG)
            readMaps(f.data.msg);
        const std::vector<qzdmMapVersion> versions = {{0x5B1D, 3}};
        (void)_qzdm_CheckDigest(m, versions, 2, false);
        (void)_qzdm_CheckDigest(m, {}, 0, true);
        // A "_GO" message of another daemon, and the aggregate GO list of a move order.
        qzdmGo go;
        (void)_qzdm_ReadGo(m, &go);
        std::vector<qzdmGo> entries;
        for (zinq_ipport16 port : {go.port, static_cast<zinq_ipport16>(0x5B1D)})
            (void)_qzdm_ReadAggregate(m, port, &entries);
        if (zinqMsg_GetFieldEx(m, "agl", &f, 0) == ZINQ_OK && f.type == ZINQMSG_MSG)
            (void)_qzdm_ReadAggregate(f.data.msg, 0x5B1D, &entries);
    });
    return 0;
}
