// The link handshake fuzz target's seeds (tests/corpus/link_handshake/): the records both sides
// write on an honest connection, in the target's input form (a byte telling which side reads
// each transport record, the version records, the transport records).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/link/ipq.h"
#include "libqz/transport/link.h"
#include "support/corpus.h"

namespace ZINQ_TEST_UNIT {

namespace {

using Bytes = std::vector<unsigned char>;

template <typename Record> void append(Bytes &out, const Record &r)
{
    const size_t at = out.size();
    out.resize(at + sizeof r);
    memcpy(out.data() + at, &r, sizeof r);
}

} // namespace

TEST(FuzzSeeds, LinkHandshakeSeedsAreTheRecordsBothSidesWrite)
{
    _zinqLnkVersionRec daemonVersion, clientVersion;
    _zinqLink_FillVersion(&daemonVersion, ZINQ_LINK_VERSION, 0);
    _zinqLink_FillVersion(&clientVersion, ZINQ_LINK_VERSION, ZINQ_LINK_FLAG_NO_HOST);
    // The daemon's offer, as it sends it after the client's version.
    _zinqIPQTransportRec offer;
    _zinqIPQ_DescribeTransport(&offer);
    memset(offer.flags, 0, sizeof offer.flags);
    memset(offer.outboundLimit, 0, sizeof offer.outboundLimit);
    _zinq_set_u16(offer.numQueues, 1);
    _zinqIPQTransportRec counter = offer;
    ASSERT_EQ(_zinqLink_ClientStep(&counter), ZINQ_LINK_STEP_ANSWER);
    _zinqIPQTransportRec accept = counter;
    ASSERT_EQ(_zinqLink_DaemonStep(&accept), ZINQ_LINK_STEP_ACCEPTED);

    // The offer to the client, its counter-offer to the daemon, the accept to the client.
    Bytes honest(1, 0b010);
    append(honest, daemonVersion);
    append(honest, clientVersion);
    append(honest, offer);
    append(honest, counter);
    append(honest, accept);
    zinqtest::exactSeed("link_handshake", "honest", honest);
    // The client's counter-offer alone, to the daemon.
    Bytes toDaemon(1, 0b1);
    append(toDaemon, daemonVersion);
    append(toDaemon, clientVersion);
    append(toDaemon, counter);
    zinqtest::exactSeed("link_handshake", "counter_offer", toDaemon);
}

} // namespace ZINQ_TEST_UNIT
