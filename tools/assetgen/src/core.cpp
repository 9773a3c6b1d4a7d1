/*
 * Holds the drawing core: colour and noise maths, distance functions for shapes, shading, and a
 * supersampled Canvas. A shape is a function that returns the distance to its edge, negative
 * inside. Canvas::fill turns that distance into coverage, asks a shader for a straight-alpha
 * colour and blends it into premultiplied samples. scale_ and offset_ map drawing units to output
 * pixels and are read while painting, so the view has to be set first. resolve averages the
 * samples into premultiplied pixels, which flattenRgb or toRgba turn into bytes.
 */
#include "core.hpp"

namespace ag {

V2 rotate(V2 p, V2 c, float a) {
    const float s = std::sin(a), co = std::cos(a);
    const V2 d = p - c;
    return {c.x + d.x * co - d.y * s, c.y + d.x * s + d.y * co};
}

// The edges must differ, as their difference is the divisor. Outside them the result stays at 0 or
// 1, and the slope is 0 at both ends, so ramps join without a visible kink.
float smoothstep(float e0, float e1, float x) {
    const float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3.f - 2.f * t);
}

Col rgb(int r, int g, int b, float a) { return {r / 255.f, g / 255.f, b / 255.f, a}; }
Col mix(Col a, Col b, float t) {
    return {lerpf(a.r, b.r, t), lerpf(a.g, b.g, t), lerpf(a.b, b.b, t), lerpf(a.a, b.a, t)};
}
Col mul(Col c, float k) { return {c.r * k, c.g * k, c.b * k, c.a}; }
Col withAlpha(Col c, float a) { return {c.r, c.g, c.b, a}; }
// Keeps the alpha of the first colour and ignores that of the second, so the argument order
// matters. Sums may go above 1; toByte clamps them at the end.
Col add(Col a, Col b) { return {a.r + b.r, a.g + b.g, a.b + b.b, a.a}; }

uint64_t Rng::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 24 bits, which a float holds exactly. The largest result is 1 - 2^-24, so 1 itself
// cannot occur.
float Rng::uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24); }

float hash2(int x, int y, uint32_t seed) {
    uint32_t h = static_cast<uint32_t>(x) * 0x8DA6B343u ^ static_cast<uint32_t>(y) * 0xD8163841u ^
                 seed * 0xCB1AB31Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return static_cast<float>(h >> 8) / static_cast<float>(1u << 24);
}

float valueNoise(float x, float y, uint32_t seed) {
    // floor rather than a plain cast, so negative coordinates fall in the right cell: -0.3 belongs
    // to cell -1 at 0.7, where a cast would give cell 0.
    const float fx = std::floor(x), fy = std::floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float tx = x - fx, ty = y - fy;
    // Easing the fractions makes the slope 0 at the cell borders; plain linear blending would show
    // the grid as creases.
    tx = tx * tx * (3.f - 2.f * tx);
    ty = ty * ty * (3.f - 2.f * ty);
    const float a = hash2(ix, iy, seed), b = hash2(ix + 1, iy, seed);
    const float c = hash2(ix, iy + 1, seed), d = hash2(ix + 1, iy + 1, seed);
    return lerpf(lerpf(a, b, tx), lerpf(c, d, tx), ty);
}

float fbm(float x, float y, uint32_t seed, int octaves) {
    float sum = 0.f, amp = 0.5f, norm = 0.f;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * valueNoise(x, y, seed + static_cast<uint32_t>(i) * 131u);
        norm += amp;
        // rotate a little between octaves so the grid does not show
        const float nx = x * 1.6f - y * 1.2f, ny = x * 1.2f + y * 1.6f;
        x = nx + 17.3f;
        y = ny + 5.1f;
        amp *= 0.5f;
    }
    // Dividing by the summed weights keeps the result between 0 and 1 for whatever number of
    // octaves; five of them sum to 0.96875. At least one is needed, or this is 0 / 0.
    return sum / norm;
}

float sdCircle(V2 p, V2 c, float r) { return length(p - c) - r; }

// An estimate that is exactly 0 on the rim and good close to it, which suits edges and thin
// outlines. At the centre k1 vanishes, so the smaller radius is returned instead. Both radii must
// be above 0.
float sdEllipse(V2 p, V2 c, V2 r) {
    const V2 q = p - c;
    const float k0 = length({q.x / r.x, q.y / r.y});
    const float k1 = length({q.x / (r.x * r.x), q.y / (r.y * r.y)});
    if (k1 < 1e-6f) return -std::min(r.x, r.y);
    return k0 * (k0 - 1.f) / k1;
}

float sdSegment(V2 p, V2 a, V2 b, float r) {
    const V2 pa = p - a, ba = b - a;
    const float t = clamp01(dot(pa, ba) / std::max(dot(ba, ba), 1e-9f));
    return length(pa - ba * t) - r;
}

// The radius is interpolated at the nearest point of the axis, so away from the edge the value is
// an approximation. Equal end points are allowed: the 1e-9 floor avoids a division by zero and the
// shape becomes a circle of radius ra.
float sdTaper(V2 p, V2 a, V2 b, float ra, float rb) {
    const V2 pa = p - a, ba = b - a;
    const float t = clamp01(dot(pa, ba) / std::max(dot(ba, ba), 1e-9f));
    return length(pa - ba * t) - lerpf(ra, rb, t);
}

float sdBox(V2 p, V2 c, V2 half, float round) {
    // Shrinks the box by the corner radius before the final line grows it again, so rounding
    // leaves the overall size at twice half. The radius should not exceed the smaller half extent.
    const float qx = std::fabs(p.x - c.x) - half.x + round;
    const float qy = std::fabs(p.y - c.y) - half.y + round;
    const float outside = length({std::max(qx, 0.f), std::max(qy, 0.f)});
    return outside + std::min(std::max(qx, qy), 0.f) - round;
}

// Works for either winding. Squared distances to the edges are compared so that one square root at
// the end is enough. The list must hold at least one point, as v[0] is read straight away.
float sdPolygon(V2 p, const std::vector<V2>& v) {
    const size_t n = v.size();
    float d = dot(p - v[0], p - v[0]);
    bool inside = false;
    for (size_t i = 0, j = n - 1; i < n; j = i, ++i) {
        const V2 e = v[j] - v[i], w = p - v[i];
        const float t = clamp01(dot(w, e) / std::max(dot(e, e), 1e-9f));
        const V2 b = w - e * t;
        d = std::min(d, dot(b, b));
        const bool c1 = p.y >= v[i].y, c2 = p.y < v[j].y, c3 = e.x * w.y > e.y * w.x;
        // Flips when a ray from p crosses this edge, upwards or downwards; an odd number of flips
        // means inside. Using >= at one end and < at the other counts a shared corner once.
        if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) inside = !inside;
    }
    return (inside ? -1.f : 1.f) * std::sqrt(d);
}

// Rounds the join where two shapes meet. For equal distances the result lies k / 4 below them, and
// once they differ by k or more it is the plain minimum. k must not be 0.
float smin(float a, float b, float k) {
    const float h = clamp01(0.5f + 0.5f * (b - a) / k);
    return lerpf(b, a, h) - k * h * (1.f - h);
}

std::vector<V2> mirrorPolygon(const std::vector<V2>& right, float cx) {
    std::vector<V2> out = right;
    // The mirrored points are appended in reverse, so the outline runs down one side and back up
    // the other without crossing itself. Eight points with both ends on the axis give 14.
    for (auto it = right.rbegin(); it != right.rend(); ++it) {
        if (std::fabs(it->x - cx) < 1e-4f) continue;  // points on the axis appear once
        out.push_back({2.f * cx - it->x, it->y});
    }
    return out;
}

V2 gradient(const Sdf& f, V2 p, float eps) {
    const float dx = f({p.x + eps, p.y}) - f({p.x - eps, p.y});
    const float dy = f({p.x, p.y + eps}) - f({p.x, p.y - eps});
    const float l = std::sqrt(dx * dx + dy * dy);
    // Flat spots, such as the middle of a symmetrical shape, have no direction; returning zero
    // avoids dividing by almost nothing and leaves bevelNormal facing the viewer.
    if (l < 1e-9f) return {0.f, 0.f};
    return {dx / l, dy / l};
}

N3 normalize(N3 n) {
    const float l = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    return {n.x / l, n.y / l, n.z / l};
}

N3 bevelNormal(const Sdf& f, V2 p, float d, float width) {
    const V2 g = gradient(f, p);
    const float t = clamp01(-d / width);
    // The tilt is 76.5 degrees at the edge and 0 at depth width. Squaring makes it fall quickly:
    // half way in it is a quarter of that, about 19 degrees.
    const float th = (1.f - t) * (1.f - t) * kPi * 0.5f * 0.85f;
    return {g.x * std::sin(th), g.y * std::sin(th), std::cos(th)};
}

Col lit(Col base, N3 n, float ambient, float spec, float shininess) {
    // The light comes from the upper left in front of the picture, y pointing down. H lies half
    // way between it and the viewer on the z axis and drives the highlight. Both are computed
    // once, on the first call.
    static const N3 L = normalize({-0.45f, -0.6f, 0.66f});
    static const N3 H = normalize({L.x, L.y, L.z + 1.f});
    const float diff = std::max(0.f, n.x * L.x + n.y * L.y + n.z * L.z);
    const float sp = std::pow(std::max(0.f, n.x * H.x + n.y * H.y + n.z * H.z), shininess) * spec;
    const float k = ambient + 0.9f * diff;
    return {base.r * k + sp, base.g * k + sp, base.b * k + sp, base.a};
}

Canvas::Canvas(int w, int h, int ss) : w_(w), h_(h), ss_(ss), s_(static_cast<size_t>(w * ss) * h * ss) {}

void Canvas::clear(Col c) {
    const Col p{c.r * c.a, c.g * c.a, c.b * c.a, c.a};
    std::fill(s_.begin(), s_.end(), p);
}

// Visits the samples within the box, given in drawing units, plus a margin and one output pixel.
// The limits are clamped to the canvas, so a shape partly or wholly outside it is cut without
// writing out of bounds. fn receives the sample and its centre in drawing units.
template <class Fn>
void Canvas::forSamples(Box b, float margin, Fn&& fn) {
    const int sw = w_ * ss_, sh = h_ * ss_;
    const float m = margin * scale_ + 1.f;
    const int x0 = std::max(0, static_cast<int>(std::floor((b.x0 * scale_ + offset_.x - m) * ss_)));
    const int y0 = std::max(0, static_cast<int>(std::floor((b.y0 * scale_ + offset_.y - m) * ss_)));
    const int x1 = std::min(sw, static_cast<int>(std::ceil((b.x1 * scale_ + offset_.x + m) * ss_)));
    const int y1 = std::min(sh, static_cast<int>(std::ceil((b.y1 * scale_ + offset_.y + m) * ss_)));
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const V2 pix{(x + 0.5f) / ss_, (y + 0.5f) / ss_};
            const V2 p{(pix.x - offset_.x) / scale_, (pix.y - offset_.y) / scale_};
            fn(s_[static_cast<size_t>(y) * sw + x], p);
        }
    }
}

static void blendInto(Col& dst, Col c, float cov, Blend blend) {
    // Takes straight-alpha colour and multiplies it here, while dst is premultiplied. Add caps
    // alpha at 1 but lets colours go higher, so overlapping lights keep their sum until the bytes
    // are made.
    const float a = clamp01(c.a) * cov;
    if (a <= 0.f) return;
    if (blend == Blend::Over) {
        dst.r = c.r * a + dst.r * (1.f - a);
        dst.g = c.g * a + dst.g * (1.f - a);
        dst.b = c.b * a + dst.b * (1.f - a);
        dst.a = a + dst.a * (1.f - a);
    } else {
        dst.r += c.r * a;
        dst.g += c.g * a;
        dst.b += c.b * a;
        dst.a = std::min(1.f, dst.a + a);
    }
}

void Canvas::fill(const Sdf& f, const Shader& shade, Box bounds, Blend blend) {
    const float px = scale_ * ss_;
    forSamples(bounds, 1.f, [&](Col& dst, V2 p) {
        const float d = f(p);
        // Coverage ramps over the width of one sample and is 0.5 on the edge itself. At scale 1
        // with 4 samples a side, it goes from 1 at d = -0.125 to 0 at 0.125. Uncovered samples
        // return before the shader is called.
        const float cov = clamp01(0.5f - d * px);
        if (cov <= 0.f) return;
        blendInto(dst, shade(p, d), cov, blend);
    });
}

void Canvas::fill(const Sdf& f, Col c, Box bounds, Blend blend) {
    fill(f, [c](V2, float) { return c; }, bounds, blend);
}

// Paints the whole grown silhouette, not a ring, so it has to be called before the shape's own
// fill, which then leaves a border of the given width.
void Canvas::outline(const Sdf& f, float width, Col c, Box bounds) {
    fill([&f, width](V2 p) { return f(p) - width; }, c, {bounds.x0 - width, bounds.y0 - width, bounds.x1 + width, bounds.y1 + width});
}

void Canvas::glow(const Sdf& f, Col c, float radius, Box bounds) {
    forSamples({bounds.x0 - radius, bounds.y0 - radius, bounds.x1 + radius, bounds.y1 + radius}, 1.f,
               [&](Col& dst, V2 p) {
                   // Inside the shape the distance counts as 0, so the glow has its full strength
                   // there. Outside it falls with the square and ends at radius, which must be
                   // above 0.
                   const float d = std::max(0.f, f(p));
                   const float t = 1.f - clamp01(d / radius);
                   if (t <= 0.f) return;
                   blendInto(dst, c, t * t, Blend::Add);
               });
}

void Canvas::paint(const std::function<Col(V2)>& fn, Blend blend) {
    // Maps the canvas corners back through the view, so the paint covers the full canvas whatever
    // scale and offset are set.
    forSamples({-offset_.x / scale_, -offset_.y / scale_, (w_ - offset_.x) / scale_, (h_ - offset_.y) / scale_}, 0.f,
               [&](Col& dst, V2 p) { blendInto(dst, fn(p), 1.f, blend); });
}

std::vector<Col> Canvas::resolve() const {
    std::vector<Col> out(static_cast<size_t>(w_) * h_);
    const int sw = w_ * ss_;
    const float inv = 1.f / static_cast<float>(ss_ * ss_);
    for (int y = 0; y < h_; ++y) {
        for (int x = 0; x < w_; ++x) {
            Col acc{0, 0, 0, 0};
            for (int j = 0; j < ss_; ++j) {
                for (int i = 0; i < ss_; ++i) {
                    const Col& c = s_[static_cast<size_t>(y * ss_ + j) * sw + x * ss_ + i];
                    acc.r += c.r;
                    acc.g += c.g;
                    acc.b += c.b;
                    acc.a += c.a;
                }
            }
            // Averaging premultiplied values weights colours by their alpha, so transparent
            // samples do not darken or tint the edges.
            out[static_cast<size_t>(y) * w_ + x] = {acc.r * inv, acc.g * inv, acc.b * inv, acc.a * inv};
        }
    }
    return out;
}

uint8_t toByte(float v) { return static_cast<uint8_t>(std::lround(clamp01(v) * 255.f)); }

std::vector<uint8_t> flattenRgb(const std::vector<Col>& px, Col bg) {
    std::vector<uint8_t> out;
    out.reserve(px.size() * 3);
    for (const Col& c : px) {
        // The pixels are premultiplied already, so the background is simply added in proportion to
        // the missing alpha: at an alpha of 0.25 it contributes three quarters.
        const float k = 1.f - clamp01(c.a);
        out.push_back(toByte(c.r + bg.r * k));
        out.push_back(toByte(c.g + bg.g * k));
        out.push_back(toByte(c.b + bg.b * k));
    }
    return out;
}

std::vector<uint8_t> toRgba(const std::vector<Col>& px) {
    std::vector<uint8_t> out;
    out.reserve(px.size() * 4);
    for (const Col& c : px) {
        const float a = clamp01(c.a);
        // Such an alpha would round to byte 0 anyway. Writing plain zeros avoids the division by
        // zero below, which is there to undo the premultiplication.
        if (a < 0.5f / 255.f) {
            out.insert(out.end(), {0, 0, 0, 0});
            continue;
        }
        out.push_back(toByte(c.r / a));
        out.push_back(toByte(c.g / a));
        out.push_back(toByte(c.b / a));
        out.push_back(toByte(a));
    }
    return out;
}

}  // namespace ag
