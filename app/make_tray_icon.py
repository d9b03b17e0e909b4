#!/usr/bin/env python3
"""Draws the tray icon (a white "V" monogram on a black square) and writes it as an ICO file
holding six 32-bit PNG images: 256, 128, 64, 48, 32 and 16 pixels square. With a folder as
second argument it also writes each image there as velmo-vpn-<N>.png, the same bytes as inside
the ICO: the Linux package installs them as the desktop's hicolor application icons.
Usage: make_tray_icon.py OUTPUT.ico [PNG_FOLDER]
(as committed: make_tray_icon.py app/tray_icon.ico installer/linux/icons)"""
import os
import struct
import sys
import zlib

SIZES = [256, 128, 64, 48, 32, 16]


def png(size):
    # Coverage of the "V": two strokes from the top corners meeting at the bottom centre,
    # sampled 4x4 per pixel for smooth edges.
    half_width = 0.085  # stroke half-width, as a fraction of the side
    top, bottom, left, right = 0.22, 0.80, 0.22, 0.78

    def inside(x, y):
        if y < top or y > bottom:
            return False
        t = (y - top) / (bottom - top)
        cx1 = left + (0.5 - left) * t
        cx2 = right + (0.5 - right) * t
        return abs(x - cx1) <= half_width or abs(x - cx2) <= half_width

    rows = bytearray()
    for py in range(size):
        rows.append(0)  # filter: none
        for px in range(size):
            hits = 0
            for sy in range(4):
                for sx in range(4):
                    if inside((px + (sx + 0.5) / 4) / size, (py + (sy + 0.5) / 4) / size):
                        hits += 1
            v = round(255 * hits / 16)
            rows += bytes((v, v, v, 255))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def main():
    images = [png(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)
    if len(sys.argv) > 2:
        os.makedirs(sys.argv[2], exist_ok=True)
        for size, data in zip(SIZES, images):
            with open(os.path.join(sys.argv[2], f"velmo-vpn-{size}.png"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
