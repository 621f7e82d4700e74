#!/usr/bin/env python3
"""Draws the administration pages' two pictures and writes them as JPEG byte arrays into
qzd/web/images.cpp: the logo (a hexagon of zinc on the heading's blue) and the picture of the
"whoisqz" page (hills under a sky with a sun). The drawing is ours; cjpeg (Debian's
libjpeg-turbo-progs) encodes it. Run from the top of the checkout when a picture changes; the
build only uses the generated file."""
import math
import subprocess
import sys


def ppm(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            rows.extend(pixel(x, y))
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(rows)


def logo(x, y):
    # A flat-topped hexagon centred on the left, a bar of text-like stripes on the right.
    cx, cy, r = 26, 24, 18
    dx, dy = abs(x - cx), abs(y - cy)
    inside = dy <= r * math.sqrt(3) / 2 and dx * math.sqrt(3) / 2 + dy / 2 <= r * math.sqrt(3) / 2
    if inside:
        shade = 150 + int(80 * (1 - (x - cx + r) / (2 * r)))
        return (shade - 30, shade, shade + 10 if shade < 245 else 255)
    if 52 <= x <= 112 and y in range(14, 19) or 52 <= x <= 96 and y in range(23, 27) or \
            52 <= x <= 104 and y in range(31, 35):
        return (220, 228, 236)
    return (32, 48, 64)


def picture(x, y):
    w, h = 240, 160
    hill1 = 110 + 18 * math.sin(x / 31.0)
    hill2 = 125 + 12 * math.sin(x / 19.0 + 1.3)
    if y > hill2:
        return (46, 110 - int((y - hill2) / 3), 52)
    if y > hill1:
        return (80, 150, 70)
    sx, sy = 180, 40
    if (x - sx) ** 2 + (y - sy) ** 2 <= 16 ** 2:
        return (250, 215, 80)
    t = y / hill1
    return (int(90 + 100 * t), int(150 + 70 * t), 235)


def jpeg(width, height, pixel):
    raw = ppm(width, height, pixel)
    return subprocess.run(["cjpeg", "-quality", "85", "-optimize"], input=raw,
                          stdout=subprocess.PIPE, check=True).stdout


def array(name, data):
    lines = ["constexpr unsigned char %s[] = {" % name]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "qzd/web/images.cpp"
    text = """// The two pictures of the administration pages as JPEG bytes, drawn and encoded by
// scripts/web-images.py (do not edit by hand): the logo (page images.zinq_img) and the picture
// of the whoisqz page (page images.whoisqz).
#include "qzd/web/images.h"

namespace {

%s

%s

} // namespace

const unsigned char *const kQzdWebLogo = kLogo;
const zinq_u32 kQzdWebLogoSize = sizeof kLogo;
const unsigned char *const kQzdWebPicture = kPicture;
const zinq_u32 kQzdWebPictureSize = sizeof kPicture;
""" % (array("kLogo", jpeg(120, 48, logo)), array("kPicture", jpeg(240, 160, picture)))
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
