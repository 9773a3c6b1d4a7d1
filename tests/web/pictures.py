"""Pictures for the browser tests: screenshots (PNG, read with Pillow) and
the canvas's own pixels as RGB pictures, and the counts the checks make."""
import io

from PIL import Image


class Picture:
    """An RGB picture (a Pillow image) with the looks the checks take."""

    def __init__(self, image):
        self.image = image.convert("RGB")
        self.width, self.height = self.image.size
        self._px = self.image.load()

    @property
    def rgb(self):
        return self.image.tobytes()

    def at(self, x, y):
        return self._px[x, y]

    def crop(self, x, y, w, h):
        return Picture(self.image.crop((x, y, x + w, y + h)))

    def count(self, test, region=None):
        """Pixels of `region` (x, y, w, h; all by default) for which test(r, g, b) holds."""
        pic = self.crop(*region) if region else self
        return sum(1 for r, g, b in pic.image.getdata() if test(r, g, b))

    def differing(self, other, region, fuzz=13):
        a, b = self.crop(*region).image.getdata(), other.crop(*region).image.getdata()
        return sum(1 for p, q in zip(a, b) if max(abs(p[0] - q[0]), abs(p[1] - q[1]), abs(p[2] - q[2])) > fuzz)


def from_rgba(width, height, rgba):
    return Picture(Image.frombytes("RGBA", (width, height), rgba))


def read_png(data):
    return Picture(Image.open(io.BytesIO(data)))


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
