"""Pictures for the browser tests: PNG screenshots read without any library
beyond Python's own, the canvas's pixels, and the counts the checks make."""
import struct
import zlib


class Picture:
    """RGB pixels, row by row."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def crop(self, x, y, w, h):
        rows = [self.rgb[((y + r) * self.width + x) * 3:((y + r) * self.width + x + w) * 3]
                for r in range(h)]
        return Picture(w, h, b"".join(rows))

    def count(self, test, region=None):
        """Pixels of `region` (x, y, w, h; all by default) for which test(r, g, b) holds."""
        pic = self.crop(*region) if region else self
        data = pic.rgb
        return sum(1 for i in range(0, len(data), 3) if test(data[i], data[i + 1], data[i + 2]))

    def differing(self, other, region, fuzz=13):
        a, b = self.crop(*region).rgb, other.crop(*region).rgb
        return sum(1 for i in range(0, len(a), 3)
                   if max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2])) > fuzz)

    def png(self):
        raw = b"".join(b"\0" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
                       for y in range(self.height))
        chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                    struct.pack(">I", zlib.crc32(kind + data)))
        return (b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def from_rgba(width, height, rgba):
    rgb = bytearray(width * height * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = rgba[0::4], rgba[1::4], rgba[2::4]
    return Picture(width, height, bytes(rgb))


def read_png(data):
    """An 8-bit RGB or RGBA PNG without interlacing, as Chromium's screenshots are."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG format"
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    n = 4 if colour == 6 else 3
    raw = zlib.decompress(b"".join(idat))
    stride = width * n
    out = bytearray(height * stride)
    prev = bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f == 1:
            for i in range(n, stride):
                line[i] = (line[i] + line[i - n]) & 255
        elif f == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif f == 3:
            for i in range(stride):
                left = line[i - n] if i >= n else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif f == 4:
            for i in range(stride):
                a = line[i - n] if i >= n else 0
                b, c = prev[i], prev[i - n] if i >= n else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out[y * stride:(y + 1) * stride] = line
        prev = line
    if n == 4:
        return from_rgba(width, height, out)
    return Picture(width, height, bytes(out))


# What the checks look for, as in the desktop's and Windows' tests.
def navy(r, g, b):
    return r < 8 and g < 8 and abs(b - 128) < 8


def bright(r, g, b):
    return (r * 299 + g * 587 + b * 114) / 1000 > 153


def enemy(r, g, b):
    hi, lo = max(r, g, b), min(r, g, b)
    return hi - lo > 64 and hi > 89


def bolt(r, g, b):
    return r > 191 and 38 < g < 247 and b < 115


def red(r, g, b):
    return r > 178 and g < 51 and b < 51


def panel_grey(r, g, b):
    return r == g == b == 128
