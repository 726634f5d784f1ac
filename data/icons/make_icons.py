#!/usr/bin/env python3
# Draws the tray icons: the application icon (a violet rounded square with a white play mark,
# app.kavre.recorder.svg) with a dot at the top right, grey when idle and red while recording.
# Run it to remake the committed PNG files; the build only embeds them. The application icon's
# own PNG files come from render_icons.sh.
import struct
import zlib

SIZE = 64
SCALE = 4  # samples per pixel side, for smooth edges

VIOLET = (109, 91, 208)
WHITE = (255, 255, 255)
IDLE = (138, 138, 138)
RECORDING = (255, 59, 48)


def inside_rounded_square(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def inside_triangle(x, y, a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])

    d1, d2, d3 = side((x, y), a, b), side((x, y), b, c), side((x, y), c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def colour_at(x, y, dot):
    if dot is not None:
        d2 = (x - 51) ** 2 + (y - 13) ** 2
        if d2 <= 10.5 ** 2:
            return dot if d2 <= 8 ** 2 else WHITE
    if inside_triangle(x, y, (25, 20), (25, 44), (45, 32)):
        return WHITE
    if inside_rounded_square(x, y, 6, 8, 58, 56, 12):
        return VIOLET
    return None


def draw(dot):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SCALE):
                for sx in range(SCALE):
                    c = colour_at(px + (sx + 0.5) / SCALE, py + (sy + 0.5) / SCALE, dot)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n == 0:
                row += bytes(4)
            else:
                row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // (SCALE * SCALE)])
        rows.append(bytes(row))
    return png(b"".join(rows))


def png(raw):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    for name, dot in (("kavre-tray-idle.png", IDLE), ("kavre-tray-recording.png", RECORDING)):
        with open(name, "wb") as f:
            f.write(draw(dot))
