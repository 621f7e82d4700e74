// Fixed-size chunk pools with per-thread caches.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "zinq/types.h"

typedef struct _zinqPoolRec_tag *_zinqPool;
struct _zinqPoolBlockRec_tag;

namespace zinq {

// A record for a container: a chunk of the pool when one is given, else zeroed heap memory.
// A chunk keeps whatever it held before, the pool's block word included, so the caller sets
// every field but that word. NULL when out of memory.
inline void *poolTake(_zinqPool pool, size_t heapSize)
{
    (void)pool;
    return calloc(1, heapSize);
}

// Bytes of a chunk in front of the pool's block word: how much a record of the caller's own
// layout may use, counted from the chunk's start. 0 for no pool.
inline size_t poolRoomBeforeBlockWord(_zinqPool pool)
{
    (void)pool;
    return 0;
}

// Gives back what poolTake handed out with the same pool.
inline void poolGive(_zinqPool pool, void *chunk)
{
    (void)pool;
    free(chunk);
}

} // namespace zinq
