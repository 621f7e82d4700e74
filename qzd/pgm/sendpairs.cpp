// Least-recently-used choice of the PGM send-socket pairs.
#include "qzd/pgm/sendpairs.h"

// Serves the pair already bound to the interface, else takes over the one with the smallest stamp;
// Unbind zeroes a stamp, so a pair whose binding failed is taken before those still in use.
extern "C" int _qzdPgmPairs_Pick(qzdPgmPairsRec *pairs, zinq_ipaddr32 interface,
                                 bool *rebind) noexcept
{
    int chosen = -1;
    for (int i = 0; i < PGM_SEND_PAIRS; i++)
        if (pairs->bound[i] && pairs->interface[i] == interface) chosen = i;
    *rebind = chosen < 0;
    if (chosen < 0) {
        chosen = 0;
        // Equal stamps go to the lowest index.
        for (int i = 1; i < PGM_SEND_PAIRS; i++)
            if (pairs->used[i] < pairs->used[chosen]) chosen = i;
        pairs->interface[chosen] = interface;
        pairs->bound[chosen] = true;
    }
    pairs->used[chosen] = ++pairs->clock;
    return chosen;
}

extern "C" void _qzdPgmPairs_Unbind(qzdPgmPairsRec *pairs, int pair) noexcept
{
    pairs->bound[pair] = false;
    pairs->used[pair] = 0;
}
