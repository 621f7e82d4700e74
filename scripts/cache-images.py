#!/usr/bin/env python3
"""Draws the five pictures of qzcache's administration pages and writes them as JPEG byte arrays
into qzcache/webimages.cpp: the logo (a stack of cache cards beside a lightning stroke), the
menu arrow, the plus and minus boxes of the subject list and a blank square. The drawing is
ours; cjpeg (Debian's libjpeg-turbo-progs) encodes it, and a comment segment after the start
marker brings each to the byte size its page is known by. Run from the top of the checkout
when a picture changes; the build only uses the generated file."""
import subprocess
import sys

SIZES = {"logo": 4701, "arrow": 363, "plus": 920, "minus": 921, "blank": 631}


def ppm(width, height, pixel, gray=False):
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            p = pixel(x, y)
            rows.extend(p[:1] if gray else p)
    magic = b"P5" if gray else b"P6"
    return magic + b"\n%d %d\n255\n" % (width, height) + bytes(rows)


def logo(x, y):
    # Three cards stacked to the right, on the pages' dark blue, and a yellow stroke.
    for i, (cx, cy) in enumerate(((10, 10), (16, 16), (22, 22))):
        if cx <= x < cx + 40 and cy <= y < cy + 24:
            edge = x in (cx, cx + 39) or y in (cy, cy + 23)
            shade = 200 + 20 * i
            return (40, 40, 40) if edge else (shade, shade, 255 - 10 * i)
    if 80 <= x < 150 and abs((y - 8) - (x - 80) * 0.5) < 3 and y < 46:
        return (250, 210, 60)
    if 92 <= x < 170 and y in (30, 31, 36, 37):
        return (220, 228, 236)
    return (28, 44, 72)


def arrow(x, y):
    # A right-pointing triangle.
    inside = x >= 2 and abs(y - 5.5) <= (9 - x) * 0.6
    v = 40 if inside else 255
    return (v, v, v)


def box(sign):
    def draw(x, y):
        if x in (1, 14) and 1 <= y <= 14 or y in (1, 14) and 1 <= x <= 14:
            return (60, 60, 60)
        if 4 <= x <= 11 and y in (7, 8):
            return (20, 20, 20)
        if sign == "+" and 4 <= y <= 11 and x in (7, 8):
            return (20, 20, 20)
        return (250, 250, 250)
    return draw


def blank(x, y):
    return (255, 255, 255)


def jpeg(width, height, pixel, target, gray):
    for quality in range(95, 10, -5):
        raw = ppm(width, height, pixel, gray)
        data = subprocess.run(["cjpeg", "-quality", str(quality), "-optimize"] +
                              (["-grayscale"] if gray else []), input=raw,
                              stdout=subprocess.PIPE, check=True).stdout
        if len(data) + 4 <= target:
            pad = target - len(data) - 4
            comment = b"\xff\xfe" + (pad + 2).to_bytes(2, "big") + b"zinq".ljust(pad, b" ")[:pad]
            out = data[:2] + comment + data[2:]
            assert len(out) == target
            return out
    raise SystemExit("cannot fit %d bytes" % target)


def array(name, data):
    lines = ["constexpr unsigned char %s[] = {" % name]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "qzcache/webimages.cpp"
    pictures = [
        ("kLogo", "Logo", jpeg(180, 56, logo, SIZES["logo"], False)),
        ("kArrow", "Arrow", jpeg(12, 12, arrow, SIZES["arrow"], True)),
        ("kPlus", "Plus", jpeg(16, 16, box("+"), SIZES["plus"], False)),
        ("kMinus", "Minus", jpeg(16, 16, box("-"), SIZES["minus"], False)),
        ("kBlank", "Blank", jpeg(16, 16, blank, SIZES["blank"], True)),
    ]
    text = ["// The five pictures of qzcache's administration pages as JPEG bytes, drawn and encoded by",
            "// scripts/cache-images.py (do not edit by hand).",
            '#include "qzcache/webimages.h"', "", "namespace {", ""]
    for name, _, data in pictures:
        text += [array(name, data), ""]
    text += ["} // namespace", ""]
    for name, suffix, _ in pictures:
        text += ["const unsigned char *const kQzcache%s = %s;" % (suffix, name),
                 "const zinq_u32 kQzcache%sSize = sizeof %s;" % (suffix, name)]
    with open(out, "w") as f:
        f.write("\n".join(text) + "\n")


main()
