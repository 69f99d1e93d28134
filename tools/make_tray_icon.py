#!/usr/bin/env python3
"""Draws the menu-bar icon: a 32x32 black headset with a microphone arm on a transparent
background, as an 8-bit RGBA PNG. Only the opacity varies (a template image).

    tools/make_tray_icon.py icon.png          writes the PNG
    tools/make_tray_icon.py --cpp icon.cpp    writes the C++ source that embeds it
"""
import math
import struct
import sys
import zlib

SIZE = 32
SAMPLES = 4  # per axis, for smooth edges


def ring_arc(x, y):
    """Headband: the upper half of a ring around (16, 17)."""
    cx, cy, r, half = 16.0, 17.0, 11.0, 1.6
    if y > cy:
        return False
    return abs(math.hypot(x - cx, y - cy) - r) <= half


def rounded_rect(x, y, x0, y0, x1, y1, radius):
    qx = max(x0 + radius - x, 0.0, x - (x1 - radius))
    qy = max(y0 + radius - y, 0.0, y - (y1 - radius))
    return x0 <= x <= x1 and y0 <= y <= y1 and math.hypot(qx, qy) <= radius


def ear_cups(x, y):
    return rounded_rect(x, y, 2.5, 14.5, 9.5, 24.5, 2.5) or rounded_rect(x, y, 22.5, 14.5, 29.5, 24.5, 2.5)


def bezier(t, p0, p1, p2):
    u = 1.0 - t
    return (u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0],
            u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1])


ARM = [bezier(i / 64.0, (5.5, 24.0), (5.5, 29.2), (13.0, 29.2)) for i in range(65)]


def mic_arm(x, y):
    """From the bottom of the left cup, curving down towards the middle."""
    return min(math.hypot(x - px, y - py) for px, py in ARM) <= 1.1


def mic(x, y):
    return rounded_rect(x, y, 12.5, 27.2, 18.5, 31.0, 1.9)


def coverage(px, py):
    hit = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if ring_arc(x, y) or ear_cups(x, y) or mic_arm(x, y) or mic(x, y):
                hit += 1
    return round(255 * hit / (SAMPLES * SAMPLES))


def png_bytes():
    rows = b""
    for py in range(SIZE):
        rows += b"\x00"  # filter: none
        for px in range(SIZE):
            rows += bytes((0, 0, 0, coverage(px, py)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def cpp_source(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return ("// The menu-bar icon, drawn by tools/make_tray_icon.py: a 32x32 black headset with a\n"
            "// microphone arm on a transparent background (PNG, RGBA).\n"
            "#include \"tray/icon.h\"\n\n"
            "namespace belvane {\n\n"
            "namespace {\n\n"
            "constexpr std::uint8_t kIcon[] = {\n" + "\n".join(lines) + "\n};\n\n"
            "}  // namespace\n\n"
            "std::span<const std::uint8_t> trayIconPng() { return kIcon; }\n\n"
            "}  // namespace belvane\n")


def main(argv):
    data = png_bytes()
    if len(argv) == 3 and argv[1] == "--cpp":
        with open(argv[2], "w") as f:
            f.write(cpp_source(data))
    elif len(argv) == 2:
        with open(argv[1], "wb") as f:
            f.write(data)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
