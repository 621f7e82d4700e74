/* Compressed TCP streams: a socket made for plug-in type 4 after the registration compresses
   every byte it sends with zlib and decompresses every byte it receives. Both ends of a
   connection must use it. */
#ifndef ZINQ_ZCOMPR_H
#define ZINQ_ZCOMPR_H

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* Registers the compression plug-in. The level (1 to 10; 0 keeps the level stored before)
   chooses only how many raw bytes a compressed stream takes before it is finished: 64 << level.
   False for a level above 10 or a zlib whose major version is not 1. May be repeated to change
   the level; sockets made earlier keep the plug-in they have. */
ZINQ_API zinq_bool zinqZC_Register(zinq_u32 compressionLevel) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_ZCOMPR_H */
