// The pictures the administration pages send as "image/jpeg": the logo and the picture of the
// whoisqz page (made by scripts/web-images.py).
#pragma once

#include "zinq/types.h"

extern const unsigned char *const kQzdWebLogo;
extern const zinq_u32 kQzdWebLogoSize;
extern const unsigned char *const kQzdWebPicture;
extern const zinq_u32 kQzdWebPictureSize;
