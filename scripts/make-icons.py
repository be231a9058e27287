#!/usr/bin/env python3
"""Draws the program's icon (a receipt on the shop's dark tile) as PNG files and a Windows ICO.

Usage: make-icons.py  (writes icons/icon.png, icons/icon.ico and ui/logo.png)
Only the standard library: the pixels are computed here and written as PNG by hand.
"""
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TILE = (9, 13, 22)          # the page's theme colour, #090d16
ACCENT = (255, 176, 32)     # the receipt's edge
PAPER = (246, 247, 250)
INK = (9, 13, 22)


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - 1 - radius)
    cy = min(max(y, radius), size - 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def pixel(x, y, size):
    if not inside_rounded(x, y, size, size * 0.22):
        return (0, 0, 0, 0)
    u, v = x / size, y / size
    left, right, top, bottom = 0.28, 0.72, 0.18, 0.84
    if left <= u <= right and top <= v <= bottom:
        # The torn lower edge of the receipt: a zigzag of five teeth.
        tooth = (u - left) / (right - left) * 5 % 1
        edge = bottom - 0.04 * (1 - abs(2 * tooth - 1))
        if v > edge:
            return TILE + (255,)
        if u - left < 0.035:
            return ACCENT + (255,)
        for line_top, width in ((0.30, 0.30), (0.42, 0.22), (0.54, 0.30), (0.66, 0.16)):
            if line_top <= v <= line_top + 0.045 and left + 0.08 <= u <= left + 0.08 + width:
                return INK + (255,)
        return PAPER + (255,)
    return TILE + (255,)


def png(size):
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            # Four samples a pixel, for smooth edges.
            acc = [0, 0, 0, 0]
            for dx in (0.25, 0.75):
                for dy in (0.25, 0.75):
                    p = pixel(x + dx, y + dy, size)
                    for i in range(4):
                        acc[i] += p[i]
            rows.extend(int(c / 4) for c in acc)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def write(path, data):
    with open(os.path.join(ROOT, path), "wb") as f:
        f.write(data)


if __name__ == "__main__":
    os.makedirs(os.path.join(ROOT, "icons"), exist_ok=True)
    write("icons/icon.png", png(256))
    write("icons/icon.ico", ico([16, 32, 48, 256]))
    write("ui/logo.png", png(64))
