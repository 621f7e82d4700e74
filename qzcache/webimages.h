// The pictures qzcache's administration pages send as "image/jpeg": the logo, the menu arrow,
// the plus and minus boxes and the blank square of the subject list (made by
// scripts/cache-images.py).
#pragma once

#include "zinq/types.h"

extern const unsigned char *const kQzcacheLogo;
extern const zinq_u32 kQzcacheLogoSize;
extern const unsigned char *const kQzcacheArrow;
extern const zinq_u32 kQzcacheArrowSize;
extern const unsigned char *const kQzcachePlus;
extern const zinq_u32 kQzcachePlusSize;
extern const unsigned char *const kQzcacheMinus;
extern const zinq_u32 kQzcacheMinusSize;
extern const unsigned char *const kQzcacheBlank;
extern const zinq_u32 kQzcacheBlankSize;
