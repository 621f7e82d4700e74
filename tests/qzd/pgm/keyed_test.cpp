// Networks keyed by their group under the daemon manager, in the PGM engine's world: a source
// of such a network marks its session id with bit 31, receivers look its network up by group,
// and a NAK finds the source by (port, group).
#include <gtest/gtest.h>

#include <vector>

#include "qzd/pgm/pgmworld.h"

namespace ZINQ_TEST_UNIT {

namespace {

using pgmworld::Messages;
using pgmworld::World;

struct Lookup {
    zinq_ipaddr32 group;
    zinq_bool keyed;
};
std::vector<Lookup> gLookups;

TEST(PgmKeyed, UnderTheDaemonManagerBit31MarksSourcesKeyedByGroup)
{
    // Each row: daemon-manager mode, the sending network keyed by its group, and whether the
    // session id then has bit 31 and receivers look the network up by group.
    struct Row {
        bool manager, keyed, byGroup;
    };
    const Row rows[] = {{true, true, true}, {true, false, false}, {false, false, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "manager " << row.manager << ", keyed " << row.keyed);
        qzdPgmSettingsRec settings = {};
        settings.daemonManager = row.manager ? ZINQ_TRUE : ZINQ_FALSE;
        World world(settings);
        world.env.findReceiveNetwork = [](zinq_ipport16 port, zinq_ipaddr32 group, zinq_bool keyed) {
            gLookups.push_back({group, keyed});
            for (qzdNetworkRec *n : pgmworld::gWorld->networks)
                if (n->kind == QZD_NETWORK_RECEIVE && n->port == port) return n;
            return static_cast<qzdNetworkRec *>(nullptr);
        };
        gLookups.clear();
        world.network(QZD_NETWORK_RECEIVE, "10.231.0.2", "239.1.2.3");
        qzdNetworkRec *send = world.network(QZD_NETWORK_SEND, "10.231.0.1", "239.1.2.3");
        send->keyed = row.keyed ? ZINQ_TRUE : ZINQ_FALSE;
        ASSERT_EQ(_qzdPgm_EnsureSource(send), ZINQ_OK);
        Messages m({100});
        ASSERT_EQ(_qzdPgm_MulticastSend(send, m.messages()), ZINQ_OK);
        auto spms = world.sentOfType(PGM_SPM);
        ASSERT_FALSE(spms.empty());
        const qzdPgmIdentityRec id = spms[0]->parsed.id;
        EXPECT_EQ((id.sessionId >> 31) != 0, row.byGroup);

        // Its packets, heard by the engine as a receiver: the network is asked for by group.
        world.pump();
        ASSERT_FALSE(gLookups.empty());
        EXPECT_EQ(gLookups[0].keyed != 0, row.byGroup);
        EXPECT_EQ(gLookups[0].group, inet_addr("239.1.2.3"));

        // A NAK for its first packet is confirmed: the source is found by its port, or by its
        // port and group when keyed.
        world.advance(0.2);
        zinq_u8 out[PGM_MAX_PACKET];
        zinq_u32 first = 1;
        size_t n = _qzdPgm_WriteNak(out, sizeof out, PGM_NAK, &id, &first, 1, id.gsi,
                                    inet_addr("239.1.2.3"));
        World::deliver(std::vector<zinq_u8>(out, out + n), inet_addr("10.231.0.2"), id.gsi);
        EXPECT_EQ(world.sentOfType(PGM_NCF).size(), 1u);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
