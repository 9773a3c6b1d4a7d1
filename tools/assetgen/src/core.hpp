// Core helpers for the Meldra-Tarvok asset generator: small vector maths, a
// seeded random source, value noise, signed-distance shapes and a
// supersampled canvas that everything in the game is painted on.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace ag {

constexpr float kPi = 3.14159265358979323846f;

struct V2 {
    float x = 0.f, y = 0.f;
};
inline V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
inline V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
inline V2 operator*(V2 a, float k) { return {a.x * k, a.y * k}; }
inline V2 operator*(float k, V2 a) { return {a.x * k, a.y * k}; }
inline float dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
inline float length(V2 a) { return std::sqrt(dot(a, a)); }
inline V2 lerp(V2 a, V2 b, float t) { return a + (b - a) * t; }
// Rotates p around c by angle a (radians, clockwise on screen because y points down).
V2 rotate(V2 p, V2 c, float a);

inline float clamp01(float v) { return std::clamp(v, 0.f, 1.f); }
inline float lerpf(float a, float b, float t) { return a + (b - a) * t; }
float smoothstep(float e0, float e1, float x);

// Colour with straight (not premultiplied) alpha; channels 0..1.
struct Col {
    float r = 0.f, g = 0.f, b = 0.f, a = 1.f;
};
Col rgb(int r, int g, int b, float a = 1.f);
Col mix(Col a, Col b, float t);
Col mul(Col c, float k);  // scales colour, keeps alpha
Col withAlpha(Col c, float a);
Col add(Col a, Col b);  // adds colour, keeps a's alpha

// splitmix64: tiny, fast and identical everywhere.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    float uniform();  // [0,1)
    float range(float lo, float hi) { return lo + (hi - lo) * uniform(); }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }

private:
    uint64_t state_;
};

float hash2(int x, int y, uint32_t seed);  // [0,1)
float valueNoise(float x, float y, uint32_t seed);
float fbm(float x, float y, uint32_t seed, int octaves);

// Signed distances: negative inside, in the units of the coordinates given.
float sdCircle(V2 p, V2 c, float r);
float sdEllipse(V2 p, V2 c, V2 r);  // approximate but smooth
float sdSegment(V2 p, V2 a, V2 b, float r);  // capsule
float sdTaper(V2 p, V2 a, V2 b, float ra, float rb);  // capsule with changing radius
float sdBox(V2 p, V2 c, V2 half, float round = 0.f);
float sdPolygon(V2 p, const std::vector<V2>& v);
float smin(float a, float b, float k);
inline float opSub(float a, float b) { return std::max(a, -b); }
inline float opInter(float a, float b) { return std::max(a, b); }
inline V2 mirrorX(V2 p, float cx) { return {cx + std::fabs(p.x - cx), p.y}; }
// Mirrors a polygon given for the right half (x >= cx) into a full outline.
std::vector<V2> mirrorPolygon(const std::vector<V2>& right, float cx);

using Sdf = std::function<float(V2)>;
using Shader = std::function<Col(V2 p, float d)>;

struct Box {
    float x0, y0, x1, y1;
};

// Normal of a shape's surface if its edge were rounded over `width`;
// (nx, ny) point outwards along the distance gradient, nz towards the viewer.
struct N3 {
    float x, y, z;
};
V2 gradient(const Sdf& f, V2 p, float eps = 0.05f);
N3 bevelNormal(const Sdf& f, V2 p, float d, float width);
N3 normalize(N3 n);
// Light comes from the upper left, like the rest of the scene.
Col lit(Col base, N3 n, float ambient = 0.38f, float spec = 0.45f, float shininess = 24.f);

enum class Blend { Over, Add };

// A canvas of w x h pixels that keeps ss x ss samples per pixel
// (premultiplied). Shapes are given in "design" coordinates that map to
// pixels as pixel = design * scale + offset, so the same drawing code can
// paint one sprite at several sizes.
class Canvas {
public:
    Canvas(int w, int h, int ss = 4);
    void setView(float scale, V2 offset) {
        scale_ = scale;
        offset_ = offset;
    }
    float scale() const { return scale_; }
    int width() const { return w_; }
    int height() const { return h_; }
    void clear(Col c);

    // Paints the inside of `f` with `shade`, antialiased.
    void fill(const Sdf& f, const Shader& shade, Box bounds, Blend blend = Blend::Over);
    void fill(const Sdf& f, Col c, Box bounds, Blend blend = Blend::Over);
    // Paints a band of `width` design units around the outside of `f`.
    void outline(const Sdf& f, float width, Col c, Box bounds);
    // A soft halo outside (and inside) the shape, added on top.
    void glow(const Sdf& f, Col c, float radius, Box bounds);
    // Per-sample painting without a shape (backgrounds, nebulae).
    void paint(const std::function<Col(V2)>& fn, Blend blend = Blend::Over);

    // Averages the samples down to w x h premultiplied pixels.
    std::vector<Col> resolve() const;

private:
    template <class Fn>
    void forSamples(Box bounds, float margin, Fn&& fn);

    int w_, h_, ss_;
    float scale_ = 1.f;
    V2 offset_{};
    std::vector<Col> s_;  // premultiplied samples
};

// Straight-alpha 8-bit conversion helpers for the encoders.
uint8_t toByte(float v);
// Flattens premultiplied pixels over a solid colour into RGB bytes.
std::vector<uint8_t> flattenRgb(const std::vector<Col>& px, Col background);
// Premultiplied pixels to straight-alpha RGBA bytes.
std::vector<uint8_t> toRgba(const std::vector<Col>& px);

}  // namespace ag
