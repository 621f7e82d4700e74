// The send-socket pairs of the PGM engine in least-recently-used order.
#include <gtest/gtest.h>

#include <vector>

#include "qzd/pgm/sendpairs.h"

namespace ZINQ_TEST_UNIT {

namespace {

TEST(PgmSendPairs, SixInterfacesInTurnRebindTheLeastRecentlyUsedPairEachTime)
{
    qzdPgmPairsRec pairs = {};
    std::vector<int> chosen;
    for (int round = 0; round < 2; round++)
        for (zinq_ipaddr32 interface = 1; interface <= 6; interface++) {
            bool rebind = false;
            chosen.push_back(_qzdPgmPairs_Pick(&pairs, interface, &rebind));
            EXPECT_TRUE(rebind) << interface;
        }
    // Five pairs for six addresses: each send takes the pair used longest ago.
    EXPECT_EQ(chosen, (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1}));
}

TEST(PgmSendPairs, AnAddressKeepsItsPairWhileItIsUsed)
{
    qzdPgmPairsRec pairs = {};
    bool rebind = false;
    for (zinq_ipaddr32 interface = 1; interface <= 5; interface++)
        _qzdPgmPairs_Pick(&pairs, interface, &rebind);
    // Address 1 used again: its pair stays and becomes the most recently used.
    EXPECT_EQ(_qzdPgmPairs_Pick(&pairs, 1, &rebind), 0);
    EXPECT_FALSE(rebind);
    // A sixth address takes the pair of 2, the least recently used now.
    EXPECT_EQ(_qzdPgmPairs_Pick(&pairs, 6, &rebind), 1);
    EXPECT_TRUE(rebind);
    // A pair whose binding failed is taken first.
    _qzdPgmPairs_Unbind(&pairs, 3);
    EXPECT_EQ(_qzdPgmPairs_Pick(&pairs, 7, &rebind), 3);
    EXPECT_TRUE(rebind);
    EXPECT_EQ(_qzdPgmPairs_Pick(&pairs, 4, &rebind), 2);
    EXPECT_TRUE(rebind);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
