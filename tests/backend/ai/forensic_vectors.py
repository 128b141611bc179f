#!/usr/bin/env python3
"""Reference feature vectors of the forensic search, worked out here on their own from the
recipe (standard library only), for the C++ test to compare bit for bit.

Prints one JSON object: "texts" (query, type, colour -> vector bits, detected type and
colour), "images" (a PNG in base64 -> vector bits, dominant colour) and "cosines"."""
import base64
import json
import math
import struct
import zlib

COLORS = ["red", "white", "black", "blue", "silver", "green", "yellow"]
ALIASES = {w: "vehicle" for w in ["car", "pickup", "truck", "suv", "van", "vehicle", "bike"]}
ALIASES.update({w: "person" for w in ["person", "man", "woman", "shirt"]})
ALIASES.update({w: "bag" for w in ["bag", "backpack", "suitcase"]})


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(v):
    return [struct.unpack("<I", struct.pack("<f", x))[0] for x in v]


def fnv1a(text):
    h = 0x811C9DC5
    for byte in text.encode():
        h ^= byte
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def add(v, feature, a, b):
    h = fnv1a(feature)
    i, j = h & 511, ((h >> 9) & 511) ^ 441
    v[i] = f32(v[i] + f32(a))
    v[j] = f32(v[j] + f32(b))


def normalise(v):
    total = 0.0
    for x in v:
        total += x * x
    if total > 1e-12:
        scale = f32(1.0 / math.sqrt(total))
        for i, x in enumerate(v):
            v[i] = f32(x * scale)


def text_vector(query, explicit_type, explicit_color):
    v = [0.0] * 512
    dtype, dcolor = explicit_type.strip().lower(), explicit_color.strip().lower()
    for token in query.lower().split():
        token = token.strip(",.!?;:\"'()[]{}")
        if not token:
            continue
        if token in COLORS:
            add(v, "color:" + token, 2.2, 1.43)
            dcolor = dcolor or token
        if token in ALIASES:
            add(v, "type:" + ALIASES[token], 2.0, 1.3)
            dtype = dtype or ALIASES[token]
        add(v, "tok:" + token, 1.0, 0.65)
    if dcolor:
        add(v, "color:" + dcolor, 2.4, 1.56)
    if dtype:
        add(v, "type:" + dtype, 2.2, 1.43)
    normalise(v)
    return v, dtype, dcolor


def classify(r, g, b):
    hi, lo = max(r, g, b), min(r, g, b)
    if hi < 52:
        return "black"
    if hi - lo >= 26:
        if r > 1.4 * g and r > 1.4 * b:
            return "yellow" if g > 140 and r > 170 else "red"
        if r > 155 and g > 145 and b < 95:
            return "yellow"
        if g >= 1.15 * r and g >= 1.15 * b:
            return "green"
        if b >= 1.2 * r and b >= 1.05 * g:
            return "blue"
    return "white" if hi > 195 else "silver"


def image_vector(width, height, pixel):
    """pixel(x, y) gives the premultiplied 8-bit red, green and blue."""
    v = [0.0] * 512
    votes = {c: 0 for c in COLORS}
    for y in range(0, height, max(height // 32, 1)):
        for x in range(0, width, max(width // 32, 1)):
            gy, gx = min(4 * y // height, 3), min(4 * x // width, 3)
            base = (gy * 4 + gx) * 24
            r, g, b = pixel(x, y)
            for at in (base + (r >> 5), base + 8 + (g >> 5), base + 16 + (b >> 5)):
                v[at] = f32(v[at] + 1)
            votes[classify(r, g, b)] += 1
    best = COLORS[0]
    for c in COLORS:
        if votes[c] > votes[best]:
            best = c
    add(v, "color:" + best, 2.2, 1.43)
    normalise(v)
    return v, best


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png(width, height, channels, pixel, interlaced=False):
    """A PNG of 8-bit RGB (channels 3) or RGBA (channels 4) from pixel(x, y)."""
    raw = bytearray()
    passes = ADAM7 if interlaced else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        columns = range(x0, width, dx)
        if not columns:
            continue
        for y in range(y0, height, dy):
            raw.append(0)
            for x in columns:
                raw.extend(pixel(x, y)[:channels])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if channels == 4 else 2, 0, 0, 1 if interlaced else 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")


def premultiplied(rgba):
    r, g, b, a = rgba
    return tuple((c * 0x101 * a // 0xFF) >> 8 for c in (r, g, b))


def cosine(a, b):
    dot = na = nb = 0.0
    for x, y in zip(a, b):
        dot += x * y
        na += x * x
        nb += y * y
    if na <= 1e-12 or nb <= 1e-12:
        return 0.0
    return min(max(dot / (math.sqrt(na) * math.sqrt(nb)), 0.0), 1.0)


TEXTS = [
    ("Red pickup!", "", ""),
    ("person with black bag", "", ""),
    ("  (white)  SUV, near [gate] 'van' ", "", ""),
    ("red car", "car", ""),
    ("green shirt blue", "", "All"),
    ("", "", ""),
    ("...", " Person ", " YELLOW "),
    ("silver silver truck truck", "", ""),
]

# Images: width, height, RGBA pixel(x, y), channels written, and whether interlaced.
IMAGES = [
    # Mostly red with a white band and a black corner; 70 x 45 (steps of 2 and 1).
    (70, 45, lambda x, y: (255, 255, 255, 255) if 10 <= y < 20 else ((20, 20, 20, 255) if x > 60 and y > 35 else (200, 60, 50, 255)), 3, False),
    # A gradient that covers every bin; 130 x 97 (steps of 4 and 3).
    (130, 97, lambda x, y: ((x * 2) % 256, (y * 3) % 256, (x + y) % 256, 255), 3, False),
    # Half-transparent blue over the left side, opaque yellow elsewhere; 33 x 20.
    (33, 20, lambda x, y: (40, 60, 230, 128) if x < 17 else (200, 160, 50, 255), 4, False),
    # One pixel.
    (1, 1, lambda x, y: (220, 220, 220, 255), 3, False),
    # The gradient again, interlaced (Adam7), and a small interlaced one with transparency.
    (130, 97, lambda x, y: ((x * 2) % 256, (y * 3) % 256, (x + y) % 256, 255), 3, True),
    (5, 3, lambda x, y: (x * 50, y * 90, 200, 60 + x * 30), 4, True),
]


def main():
    out = {"texts": [], "images": [], "cosines": []}
    vectors = []
    for query, t, c in TEXTS:
        v, dtype, dcolor = text_vector(query, t, c)
        vectors.append(v)
        out["texts"].append({"query": query, "type": t, "color": c, "bits": bits(v), "detectedType": dtype, "detectedColor": dcolor})
    for width, height, pixel, channels, interlaced in IMAGES:
        data = png(width, height, channels, pixel, interlaced)
        v, dominant = image_vector(width, height, lambda x, y: premultiplied(pixel(x, y)) if channels == 4 else pixel(x, y)[:3])
        vectors.append(v)
        out["images"].append({"png": base64.b64encode(data).decode(), "bits": bits(v), "dominant": dominant})
    for i in range(len(vectors)):
        for j in range(i + 1, len(vectors)):
            out["cosines"].append({"a": i, "b": j, "value": cosine(vectors[i], vectors[j])})
    print(json.dumps(out))


main()
