// The routers' frame reader: the input is one frame as a neighbor's link hands it up; whatever
// it holds, the reader refuses it, drops it with a reason, or reads it within its caps. A data
// frame's routing fields are read as the forwarding path reads them. A "links" frame is applied,
// as a neighbor's, to one link-state database that lives across inputs: whatever the frames
// name, the database stays within its limits and no route costs less than its first link.
// Before that its records cross a border router's boundary both ways (the renaming of
// qzd/router/borderdispatch.cpp), which gives back names no longer than they came, and a data
// frame's subject is classified as the border queue does.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libqz/base/buffer.h"
#include "libqz/msg/msg.h"
#include "qzd/router/borderdispatch.h"
#include "qzd/router/forward.h"
#include "qzd/router/linkstate.h"
#include "qzd/router/protocol.h"

namespace {

qzrd::LinkState &database()
{
    static zinq_u32 clock = 100000;
    static qzrd::LinkState ls("R1", [] {
        qzrd::LinkStateHooks h;
        h.clock = [] { return clock; };
        h.armSendTimer = [](double) {};
        h.send = [](int, const qzrd::Links &) {};
        h.rowUp = [](int row) { return row == 1 || row == 2; };
        h.rowIsLocal = [](int) { return false; };
        h.highestRow = [] { return 2; };
        h.rowName = [](int row) { return std::string(row == 1 ? "N1" : "N2"); };
        h.identityPending = [] {};
        h.markNodesInUse = [](std::vector<bool> &) {};
        h.limitReached = [](int, const std::string &) {};
        return h;
    }());
    static bool linked = [] {
        ls.updateLink(0, ls.nodeId("N1"), qzrd::kOwnChange, 0, 1, clock, 1);
        ls.updateLink(0, ls.nodeId("N2"), qzrd::kOwnChange, 0, 1, clock, 2);
        return true;
    }();
    (void)linked;
    return ls;
}

// The border router "hub" at work in its instance of interface RA1, whose zone RA2 shares.
const qzrd::border::LinkView &borderView()
{
    static const qzrd::border::LinkView v = [] {
        qzrd::border::LinkView b;
        b.router = "hub";
        b.self = "f:RA1:hub";
        b.first = "f:RA2:hub";
        b.instances = {{"f:RA1:hub", "i:/br:RA1:hub", "RA1"}, {"f:RA2:hub", "i:/br:RA2:hub", "RA2"}};
        return b;
    }();
    return v;
}

void crossBorder(const qzrd::Links &links)
{
    for (const qzrd::LinkRecord &l : links.links) {
        std::string start = l.start, end = l.end;
        qzrd::border::translateIncomingLink(borderView(), &start, &end);
        qzrd::border::translateOutgoingLink(borderView(), &start, &end);
        // A renaming only puts one name this process knows in place of another: every end is one
        // the record came with or one of the view's own names, so nothing a neighbor sends grows.
        auto known = [&](const std::string &name) {
            if (name == l.start || name == l.end || name == borderView().router) return true;
            for (const auto &i : borderView().instances)
                if (name == i.table || name == i.ownBr || name == i.iface) return true;
            return false;
        };
        if ((start.empty() && !l.start.empty()) || (end.empty() && !l.end.empty()) || !known(start) || !known(end))
            __builtin_trap();
    }
}

void applyLinks(const qzrd::Links &links, size_t size)
{
    crossBorder(links);
    qzrd::LinkState &ls = database();
    ls.handleLinks(1 + static_cast<int>(size % 2), links);
    if (ls.liveNodes() > qzrd::kMaxNodes + 3 || ls.recordCount() > qzrd::kMaxRecords + 2)
        __builtin_trap();
    for (const qzrd::Route &r : ls.routes())
        if (r.hop > 0 && r.cost < 1) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1u << 20) return 0;
    qzrd::ProtocolMessage out;
    std::string why;
    const qzrd::FrameResult r = qzrd::decodeFrame(data, size, &out, &why);
    if (r != qzrd::FrameResult::Ok && why.empty()) __builtin_trap();
    if (out.links.links.size() > qzrd::kMaxRecordsPerMessage ||
        out.psrc.sources.size() > qzrd::kMaxRecordsPerMessage ||
        out.identity.names.size() > qzrd::kMaxNamesPerMessage)
        __builtin_trap();
    if (r == qzrd::FrameResult::Ok && out.kind == qzrd::Kind::Links) applyLinks(out.links, size);
    if (r == qzrd::FrameResult::Ok && out.kind == qzrd::Kind::Data &&
        qzrd::border::queuedTarget(out.subject) == qzrd::border::QueuedTarget::Invalid && !out.subject.empty() &&
        out.subject.find("..") == std::string::npos && out.subject.front() != '.' && out.subject.back() != '.')
        __builtin_trap();
    if (r == qzrd::FrameResult::Ok && out.kind == qzrd::Kind::Data) {
        _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(out.frame.size()));
        if (buffer == nullptr) return 0;
        memcpy(buffer->data, out.frame.data(), out.frame.size());
        zinqMsg m = nullptr;
        if (_zinqMsg_CreateFromBuffer(&m, buffer, 0) == ZINQ_OK) {
            qzrd::RoutingFields f;
            if (qzrd::readRoutingFields(m, &f) &&
                ((f.src && (f.src->empty() || f.src->size() > qzrd::kMaxNodeNameLength)) ||
                 (f.osrc && (f.osrc->empty() || f.osrc->size() > qzrd::kMaxNodeNameLength))))
                __builtin_trap();
            _zinqMsg_Release(m);
        }
        _zinqBuffer_Release(buffer);
    }
    return 0;
}
