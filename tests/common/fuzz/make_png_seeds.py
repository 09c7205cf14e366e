#!/usr/bin/env python3
"""Writes the PNG fuzz seeds into corpus/: tiny images in the layouts the
fast path reads (every row filter), and ones it must hand to libpng. Inputs
the fuzzer found are kept beside them under names of their own."""
import os
import struct
import sys
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def chunk(kind, body, damage=False):
    crc = zlib.crc32(kind + body) & 0xFFFFFFFF
    if damage:
        crc ^= 1
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filter_row(kind, row, up, bpp):
    out = bytearray([kind])
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = up[i]
        c = up[i - bpp] if i >= bpp else 0
        pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][kind]
        out.append((x - pred) & 0xFF)
    return out


def scanlines(rows, bpp, filters):
    data = bytearray()
    up = bytes(len(rows[0]))
    for y, row in enumerate(rows):
        data += filter_row(filters[y % len(filters)], row, up, bpp)
        up = row
    return bytes(data)


def pixels(width, height, bpp, seed):
    # Values that differ between neighbours, so every predictor matters.
    return [bytes((x * 37 + y * 91 + seed * 13 + (x * y) % 7) & 0xFF for x in range(width * bpp))
            for y in range(height)]


def png(width, height, depth, color, idat, interlace=0, before=b"", after=b"", idat_parts=1, damage_idat=False):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, interlace)
    z = zlib.compress(idat, 9)
    step = -(-len(z) // idat_parts)
    parts = [z[i:i + step] for i in range(0, len(z), step)]
    body = b"".join(chunk(b"IDAT", p, damage_idat and i == len(parts) - 1) for i, p in enumerate(parts))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + before + body + after + chunk(b"IEND", b"")


def adam7(rows, bpp):
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    height, width = len(rows), len(rows[0]) // bpp
    data = b""
    for x0, y0, dx, dy in passes:
        sub = [b"".join(rows[y][x * bpp:(x + 1) * bpp] for x in range(x0, width, dx)) for y in range(y0, height, dy)]
        sub = [r for r in sub if r]
        if sub:
            data += scanlines(sub, bpp, [4, 1, 2])
    return data


def main():
    os.makedirs(OUT, exist_ok=True)
    filters = [0, 1, 2, 3, 4]
    grey8 = pixels(6, 5, 1, 1)
    grey16 = pixels(6, 5, 2, 2)
    rgb8 = pixels(5, 5, 3, 3)
    text = chunk(b"tEXt", b"k\x00v")
    seeds = {
        "grey8_filters.png": png(6, 5, 8, 0, scanlines(grey8, 1, filters)),
        "grey16_filters.png": png(6, 5, 16, 0, scanlines(grey16, 2, filters)),
        "rgb8_filters.png": png(5, 5, 8, 2, scanlines(rgb8, 3, filters)),
        "rgb8_split_idat.png": png(5, 5, 8, 2, scanlines(rgb8, 3, [4, 3, 1]), before=text, idat_parts=3,
                                   after=text),
        "grey8_interlaced.png": png(9, 9, 8, 0, adam7(pixels(9, 9, 1, 4), 1), interlace=1),
        "rgb8_damaged_crc.png": png(5, 5, 8, 2, scanlines(rgb8, 3, filters), idat_parts=2, damage_idat=True),
        "rgb8_bad_chunk_type.png": png(5, 5, 8, 2, scanlines(rgb8, 3, [1]), before=chunk(b"tE\xfbt", b"k\x00v")),
        "rgb8_ancillary.png": png(5, 5, 8, 2, scanlines(rgb8, 3, [3]),
                                  before=chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"sRGB", b"\x00") +
                                  chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1)) + chunk(b"sBIT", b"\x08\x08\x08"),
                                  after=chunk(b"tIME", struct.pack(">HBBBBB", 2026, 12, 15, 9, 0, 0)) +
                                  chunk(b"zTXt", b"k\x00\x00" + zlib.compress(b"v"))),
        # A text chunk declaring 2 GB in a file of a hundred bytes.
        "rgb8_huge_text.png": png(5, 5, 8, 2, scanlines(rgb8, 3, [0]))[:33] + struct.pack(">I", 0x7FFFFFF0) +
                              b"tEXtk\x00v",
        # Image data far too short for the 8192x8192 it declares.
        "rgb8_declares_huge.png": png(8192, 8192, 8, 2, scanlines(rgb8, 3, [0])),
        "grey8_trns.png": png(6, 5, 8, 0, scanlines(grey8, 1, [2]), before=chunk(b"tRNS", b"\x00\x07")),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
