// The five kinds of invaders. Each faces down, towards the navy line.
#include "art.hpp"
#include "paint.hpp"

namespace ag {

namespace {

// Paints the five enemy sprites from code and returns one of them as a flat array of pixels.
// drawEnemy clears a canvas to the background colour, lets the one painter chosen by its index
// draw on it, then resolves the canvas and fades the border. The painters work in sprite pixels
// with y growing downwards, and describe shapes as distance functions that are negative inside the
// shape. They paint from back to front, so the order of the calls decides which part covers which.
// Most shapes come with a box round the area they occupy, which has to be kept in step when a
// shape is moved or enlarged.
constexpr float kCx = kEnemyW * 0.5f;
constexpr float kOl = 1.0f;  // outline width in pixels

// Chain of tapered segments through the given points, radius r0 -> r1.
float sdChain(V2 p, const std::vector<V2>& pts, float r0, float r1) {
    float d = 1e9f;
    const size_t n = pts.size() - 1;
    for (size_t i = 0; i < n; ++i) {
        // The radius is interpolated by point index, not by length along the chain. Neighbouring
        // segments share the radius at their joint, so the limb has no steps: three points with
        // 1.5 to 0.7 get 1.5, 1.1 and 0.7.
        const float ra = lerpf(r0, r1, static_cast<float>(i) / n);
        const float rb = lerpf(r0, r1, static_cast<float>(i + 1) / n);
        d = std::min(d, sdTaper(p, pts[i], pts[i + 1], ra, rb));
    }
    return d;
}
// Joins a square of half-size r round each point. Pass an r no smaller than the thickest radius
// given to sdChain; the callers here add 0.2 to 0.5 to it.
Box chainBox(const std::vector<V2>& pts, float r) {
    // The box starts inside out, so that the first point replaces these limits instead of being
    // joined to a real area.
    Box b{1e9f, 1e9f, -1e9f, -1e9f};
    for (V2 q : pts) b = unite(b, boxAround(q, {r, r}));
    return b;
}
// Reflects about the centre line: with kCx at 25 a point at x 11 goes to 39. The order of the
// points is kept, so a taper still runs from root to tip.
std::vector<V2> mirrored(const std::vector<V2>& pts) {
    std::vector<V2> out;
    for (V2 q : pts) out.push_back({2 * kCx - q.x, q.y});
    return out;
}

// A glossy eye: sclera, iris and a slit pupil.
void eye(Canvas& c, V2 at, float r, Col iris, Col ink, bool slit) {
    // The layers shrink as they are painted, each leaving a ring of the one below. For r 4.2 the
    // iris has a radius of about 3.3 and the slit pupil half-axes of about 0.8 and 2.6.
    dome(c, at, {r, r}, rgb(30, 8, 14), ink, kOl * 0.8f, 0.2f);
    c.fill([at, r](V2 p) { return length(p - at) - r * 0.78f; },
           [at, r, iris](V2 p, float) {
               const float t = clamp01(length(p - at) / (r * 0.78f));
               // Squaring t keeps the bright colour over most of the iris and darkens it mainly
               // near the rim: halfway out only a quarter of the change has happened.
               return mix(add(iris, rgb(60, 60, 30)), mul(iris, 0.55f), t * t);
           },
           boxAround(at, {r, r}));
    if (slit) {
        c.fill([at, r](V2 p) { return sdEllipse(p, at, {r * 0.2f, r * 0.62f}); }, rgb(8, 2, 4), boxAround(at, {r, r}));
    } else {
        c.fill([at, r](V2 p) { return length(p - at) - r * 0.32f; }, rgb(8, 2, 4), boxAround(at, {r, r}));
    }
    // The highlight sits up and to the left of the centre and is painted last, so that it lies
    // over both iris and pupil.
    const V2 hl{at.x - r * 0.35f, at.y - r * 0.38f};
    c.fill([hl, r](V2 p) { return length(p - hl) - r * 0.22f; }, rgb(255, 255, 255, 0.9f), boxAround(hl, {r, r}));
}

// 1: a green stinger insect with mandibles.
void stinger(Canvas& c) {
    const Col ink = rgb(8, 28, 10);
    const Col green = rgb(86, 196, 64);
    const Col dark = rgb(32, 104, 42);
    // wings, behind everything, translucent
    for (int side = -1; side <= 1; side += 2) {
        const V2 wc{kCx + side * 11.5f, 26.f};
        const float ang = side * 0.42f;
        // The sample point is turned back about the wing's centre, so a plain upright ellipse test
        // gives a tilted wing. The angle changes sign with side, which makes the two wings lean
        // opposite ways.
        const Sdf wing = [wc, ang](V2 p) { return sdEllipse(rotate(p, wc, -ang), wc, {5.2f, 13.5f}); };
        const Box wb = boxAround(wc, {14, 14});
        c.outline(wing, 0.8f, withAlpha(ink, 0.8f), wb);
        c.fill(wing,
               [wc, ang](V2 p, float d) {
                   // The same turn is applied here, so that the veins and the sheen tilt with the
                   // wing.
                   const V2 q = rotate(p, wc, -ang) - wc;
                   // Two bell curves form the veins: one along the wing's axis, a weaker one along
                   // q.x = 2 + q.y / 4. Taking the larger value keeps their crossing from growing
                   // stronger than either.
                   const float vein = std::max(std::exp(-q.x * q.x * 2.5f),
                                               std::exp(-std::pow(q.x - q.y * 0.25f - 2.f, 2.f) * 3.f) * 0.7f);
                   Col col = mix(rgb(150, 240, 200, 0.45f), rgb(230, 255, 240, 0.7f), clamp01(-d / 4.f) * 0.3f + 0.2f);
                   col = mix(col, rgb(60, 140, 100, 0.8f), vein * 0.6f);
                   const float sheen = std::exp(-std::pow(q.y + 5.f - q.x, 2.f) * 0.08f) * 0.35f;
                   return add(col, mul(rgb(255, 255, 255), sheen));
               },
               wb);
    }
    // legs
    const std::vector<std::vector<V2>> legs = {
        {{20.f, 38.f}, {11.f, 33.5f}, {7.5f, 40.f}},
        {{20.f, 42.f}, {10.5f, 45.5f}, {8.f, 52.f}},
        {{21.f, 45.f}, {14.5f, 53.f}, {13.5f, 60.f}},
    };
    for (const auto& leg0 : legs) {
        // The second pass draws the reflected leg, so the three legs listed become six.
        for (const auto& leg : {leg0, mirrored(leg0)}) {
            const Sdf f = [leg](V2 p) { return sdChain(p, leg, 1.5f, 0.7f); };
            solid(c, f, chainBox(leg, 2.f), dark, ink, kOl, 1.2f);
        }
    }
    // stinger tail and banded abdomen
    solid(c, [](V2 p) { return sdTaper(p, {kCx, 11.f}, {kCx, 5.f}, 2.6f, 0.3f); }, {20, 4, 30, 14},
          rgb(230, 220, 120), ink, kOl, 1.5f);
    dome(c, {kCx, 21.f}, {9.5f, 13.f},
         [=](V2 p) {
             // The sine repeats about every 6 pixels down the body, and only its upper part turns
             // dark, which gives green stripes wider than the full dark ones.
             const float band = 0.5f + 0.5f * std::sin((p.y - 9.f) * 1.05f);
             return mix(green, dark, smoothstep(0.55f, 0.95f, band));
         },
         ink, kOl, 0.55f, 20.f);
    // thorax and head
    dome(c, {kCx, 40.f}, {8.f, 7.f}, mix(green, rgb(140, 220, 80), 0.3f), ink, kOl, 0.6f);
    // mandibles
    for (int side = -1; side <= 1; side += 2) {
        const std::vector<V2> m = {{kCx + side * 4.5f, 56.f},
                                   {kCx + side * 8.0f, 61.f},
                                   {kCx + side * 7.0f, 66.f},
                                   {kCx + side * 3.0f, 69.5f}};
        solid(c, [m](V2 p) { return sdChain(p, m, 2.3f, 0.35f); }, chainBox(m, 2.5f), rgb(222, 214, 96), ink, kOl,
              1.3f, 0.6f);
    }
    // The head comes after the mandibles because it has to cover their roots, which start at y 56
    // inside its ellipse.
    dome(c, {kCx, 51.5f}, {9.f, 7.5f}, green, ink, kOl, 0.6f);
    // compound eyes
    for (int side = -1; side <= 1; side += 2) {
        const V2 at{kCx + side * 5.2f, 53.f};
        dome(c, at, {3.4f, 3.4f},
             [at](V2 p) {
                 const float facet = 0.5f + 0.5f * std::sin(p.x * 3.f) * std::sin(p.y * 3.f);
                 return mix(rgb(236, 40, 36), rgb(150, 10, 20), facet * 0.5f + 0.1f * length(p - at));
             },
             ink, 0.8f, 1.0f, 40.f);
    }
    lamp(c, {kCx, 46.5f}, 0.9f, rgb(255, 250, 140), 2.5f, 0.35f);
}

// 2: a crimson dart fighter, nose down, engines on top.
void dart(Canvas& c) {
    const Col ink = rgb(34, 4, 8);
    const Col red = rgb(204, 32, 44);
    const Col deep = rgb(120, 14, 26);
    // exhaust flames going up
    for (float ex : {kCx - 3.6f, kCx + 3.6f}) {
        // The flames are painted before the hull and the engine bells, which then hide their lower
        // ends.
        const Sdf fl = [ex](V2 p) { return sdTaper(p, {ex, 10.f}, {ex, 6.5f}, 2.1f, 0.4f); };
        c.glow(fl, rgb(120, 80, 255, 0.3f), 1.6f, {ex - 3, 6, ex + 3, 11});
        c.fill(fl, [ex](V2 p, float) { return mix(rgb(240, 240, 255), rgb(120, 110, 255), clamp01((10.f - p.y) / 5.f)); },
               {ex - 3, 4, ex + 3, 11});
    }
    // Only the right half of the outline is listed, from the top down, with its first and last
    // points on the centre line. Keep them there when changing the shape, or the halves no longer
    // meet in a point on that line.
    const std::vector<V2> hull = mirrorPolygon(
        {{kCx, 10.f}, {29.f, 10.f}, {30.f, 21.f}, {34.f, 24.f}, {43.5f, 17.5f}, {44.5f, 23.5f}, {40.5f, 31.f},
         {31.f, 50.f}, {28.f, 62.f}, {kCx, 70.f}},
        kCx);
    const Sdf body = [hull](V2 p) { return sdPolygon(p, hull) + 0.f; };
    const Box bb{4, 9, 46, 71};
    solid(c, body, bb,
          [=](V2 p) {
              const float dx = std::fabs(p.x - kCx);
              // wing panels a shade darker, with a lighter leading edge
              Col col = dx > 6.f ? mix(red, deep, 0.45f) : red;
              // Distance from a slanting line that moves 0.55 pixels outwards for each pixel down.
              // At y 30 it lies 13.5 pixels from the centre, so the pale stripe covers 12.4 to
              // 14.6 there; dx is unsigned, so both wings get it.
              const float stripe = std::fabs(dx - (p.y - 20.f) * 0.55f - 8.f);
              if (dx > 7.f && p.y > 22.f && stripe < 1.1f) col = rgb(240, 200, 200);
              return col;
          },
          ink, kOl, 2.2f, 0.5f, 18.f);
    // fuselage spine
    const Sdf spine = [](V2 p) { return sdTaper(p, {kCx, 11.f}, {kCx, 63.f}, 4.4f, 2.2f); };
    solid(c, spine, {19, 7, 31, 67}, mix(red, rgb(255, 120, 110), 0.25f), ink, 0.7f, 3.5f, 0.7f, 30.f);
    // engine bells
    for (float ex : {kCx - 3.6f, kCx + 3.6f}) {
        solid(c, [ex](V2 p) { return sdBox(p, {ex, 12.f}, {2.4f, 2.f}, 0.8f); }, {ex - 3, 9, ex + 3, 15},
              rgb(110, 110, 125), ink, 0.7f, 1.2f, 0.8f);
    }
    // wing cannons pointing down
    for (int side = -1; side <= 1; side += 2) {
        const float gx = kCx + side * 12.5f;
        solid(c, [gx](V2 p) { return sdBox(p, {gx, 33.f}, {1.3f, 5.5f}, 0.6f); }, {gx - 2, 26, gx + 2, 40},
              rgb(150, 150, 165), ink, 0.8f, 1.0f, 0.8f);
        // The muzzle light sits at the lower end of the barrel, which is centred at y 33 and
        // reaches down 5.5 pixels.
        lamp(c, {gx, 38.6f}, 0.8f, rgb(255, 170, 60), 2.f, 0.4f);
        lamp(c, {kCx + side * 18.4f, 20.8f}, 0.7f, rgb(255, 220, 230), 2.2f, 0.4f);
    }
    // canopy
    dome(c, {kCx, 49.f}, {2.9f, 6.5f},
         [](V2 p) { return mix(rgb(255, 214, 70), rgb(200, 110, 10), clamp01((p.y - 43.f) / 12.f)); }, ink, 0.8f,
         1.1f, 40.f);
}

// 3: a violet squid with reaching tentacles.
void squid(Canvas& c) {
    const Col ink = rgb(26, 6, 38);
    const Col violet = rgb(150, 64, 206);
    const Col pale = rgb(214, 150, 250);
    // side fins
    for (int side = -1; side <= 1; side += 2) {
        const std::vector<V2> fin = {{kCx + side * 10.f, 13.f},
                                     {kCx + side * 18.5f, 10.f},
                                     {kCx + side * 17.f, 21.f},
                                     {kCx + side * 12.f, 25.f}};
        solid(c, [fin](V2 p) { return sdPolygon(p, fin) - 0.6f; }, {4, 6, 46, 26}, mix(violet, pale, 0.2f), ink,
              kOl, 1.8f);
    }
    // tentacles, outer ones first so the inner ones lie on top
    const float bases[] = {-10.5f, 10.5f, -6.5f, 6.5f, -2.2f, 2.2f};
    // Paired by index with bases: each length serves a left and a right tentacle, so the two
    // entries of a pair must stay equal to keep the squid symmetrical.
    const float lens[] = {25.f, 25.f, 29.f, 29.f, 30.f, 30.f};
    for (int i = 0; i < 6; ++i) {
        const float bx = bases[i];
        const float side = bx < 0 ? -1.f : 1.f;
        std::vector<V2> pts;
        for (int k = 0; k <= 10; ++k) {
            const float t = k / 10.f;
            // The integer division i / 2 gives both tentacles of a pair the same phase, and the
            // factor side below mirrors the sway. The final t holds the root still and lets the
            // swing grow towards the tip.
            const float wave = std::sin(t * kPi * 1.9f + (i / 2) * 1.3f) * 2.8f * t;
            // Tentacles spread as they descend: leaving the sway aside, a root 10.5 pixels from
            // the centre ends 14.2 pixels from it. They start at y 39 and the longest end at y 69.
            pts.push_back({kCx + bx + side * (std::fabs(bx) * 0.35f) * t + wave * side, 37.f + lens[i] * t + 2.f});
        }
        const Sdf f = [pts](V2 p) { return sdChain(p, pts, 3.0f, 0.5f); };
        const Box b = chainBox(pts, 3.2f);
        c.outline(f, kOl, ink, b);
        c.fill(f,
               [&, pts](V2 p, float d) {
                   const float t = clamp01((p.y - 38.f) / 30.f);
                   Col col = mix(violet, pale, t * 0.7f);
                   // a row of suckers down each tentacle
                   const float sk = 0.5f + 0.5f * std::sin(p.y * 1.9f);
                   // Zero within 1.2 pixels of the edge and full from 2 pixels inwards. As the
                   // radius tapers from 3 to 0.5, the suckers fade out before the thin tip.
                   const float centre = clamp01((-d - 1.2f) / 0.8f);
                   col = mix(col, rgb(255, 196, 236), centre * smoothstep(0.55f, 0.9f, sk) * 0.85f);
                   return lit(col, bevelNormal(f, p, d, 2.2f), 0.36f, 0.5f);
               },
               b);
    }
    // mantle
    const Sdf mantle = [](V2 p) {
        // The smooth minimum blends the round head into its pointed crown over a soft transition,
        // where a plain minimum would leave a crease. Painted after the tentacles, the mantle also
        // hides the roots of the inner ones.
        return smin(sdEllipse(p, {kCx, 26.f}, {14.f, 15.5f}), sdTaper(p, {kCx, 14.f}, {kCx, 5.5f}, 8.f, 0.6f), 4.f);
    };
    const V2 spots[] = {{19.f, 18.f}, {31.5f, 15.f}, {25.f, 22.f}, {16.f, 28.f}, {34.f, 27.f}, {27.f, 11.f}};
    c.outline(mantle, kOl, ink, {9, 4, 41, 44});
    c.fill(mantle,
           [&](V2 p, float d) {
               Col col = mix(pale, violet, clamp01((p.y - 6.f) / 34.f) * 0.9f + 0.1f);
               for (V2 s : spots) {
                   const float r = length(p - s);
                   // A spot is at full strength up to 1.2 pixels from its centre and gone at 2.2.
                   // The spots tint the colour before the lighting is applied, so they are shaded
                   // with the skin.
                   col = mix(col, rgb(96, 30, 150), (1.f - smoothstep(1.2f, 2.2f, r)) * 0.8f);
               }
               return lit(col, bevelNormal(mantle, p, d, 6.f), 0.36f, 0.55f, 20.f);
           },
           {9, 4, 41, 44});
    // eyes
    eye(c, {kCx - 6.5f, 33.f}, 4.2f, rgb(250, 220, 40), ink, true);
    eye(c, {kCx + 6.5f, 33.f}, 4.2f, rgb(250, 220, 40), ink, true);
}

// 4: a teal manta ship with glowing markings.
void manta(Canvas& c) {
    const Col ink = rgb(4, 24, 30);
    const Col teal = rgb(34, 160, 176);
    const Col glowc = rgb(120, 255, 250);
    // tail
    solid(c, [](V2 p) { return sdTaper(p, {kCx, 22.f}, {kCx, 6.f}, 2.4f, 0.4f); }, {20, 4, 30, 24},
          mix(teal, rgb(0, 0, 0), 0.2f), ink, kOl, 1.2f);
    solid(c, [](V2 p) { return sdPolygon(p, {{kCx, 9.f}, {kCx + 4.f, 13.5f}, {kCx, 12.f}, {kCx - 4.f, 13.5f}}) - 0.4f; },
          {19, 7, 31, 16}, rgb(200, 240, 240), ink, 0.8f, 0.8f);
    // horns at the front
    for (int side = -1; side <= 1; side += 2) {
        const std::vector<V2> h = {{kCx + side * 3.5f, 53.f}, {kCx + side * 6.8f, 60.f}, {kCx + side * 5.f, 67.5f}};
        solid(c, [h](V2 p) { return sdChain(p, h, 2.4f, 0.5f); }, chainBox(h, 2.6f), mix(teal, glowc, 0.25f), ink,
              kOl, 1.5f, 0.6f);
    }
    const std::vector<V2> wing = mirrorPolygon({{kCx, 19.f},
                                                {31.f, 21.5f},
                                                {37.f, 27.f},
                                                {44.f, 32.5f},
                                                {43.f, 37.f},
                                                {37.5f, 39.f},
                                                {32.5f, 43.5f},
                                                {30.5f, 52.f},
                                                {27.5f, 57.f},
                                                {kCx, 58.f}},
                                               kCx);
    // Subtracting 0.8 moves the edge outwards by that much and softens the polygon's corners.
    const Sdf body = [wing](V2 p) { return sdPolygon(p, wing) - 0.8f; };
    c.glow(body, rgb(40, 200, 220, 0.18f), 2.2f, {5, 18, 45, 59});
    c.outline(body, kOl, ink, {5, 18, 45, 59});
    c.fill(body,
           [&](V2 p, float d) {
               Col col = mix(mix(teal, rgb(120, 220, 220), 0.35f), mul(teal, 0.6f), clamp01((p.y - 20.f) / 38.f));
               // ridge down the middle
               col = mix(col, rgb(170, 240, 240), std::exp(-std::pow(p.x - kCx, 2.f) * 0.5f) * 0.4f);
               // The lighting comes before the markings, so the glow added below is not dimmed by
               // the shading.
               Col out = lit(col, bevelNormal(body, p, d, 3.f), 0.36f, 0.5f, 22.f);
               // glowing rim markings a little inside the edge
               const float band = std::exp(-std::pow(d + 2.6f, 2.f) * 3.f);
               // Zero up to 6 pixels from the centre line and full from 9, which keeps the rim
               // glow off the middle of the body.
               const float wingZone = smoothstep(6.f, 9.f, std::fabs(p.x - kCx));
               out = add(out, mul(glowc, band * wingZone * 0.8f));
               // chevron lines on the wings
               const float chev = std::fabs(std::fmod(std::fabs(p.x - kCx) * 0.7f + p.y + 100.f, 6.f) - 3.f);
               // The depth test keeps the chevrons clear of the glowing band, which peaks 2.6
               // pixels inside the edge.
               if (wingZone > 0.5f && d < -4.f && chev < 0.45f) out = mix(out, mul(teal, 0.45f), 0.7f);
               return out;
           },
           {5, 18, 45, 59});
    // glass core and front lights
    dome(c, {kCx, 38.f}, {4.6f, 6.2f},
         [](V2 p) { return mix(rgb(255, 110, 210), rgb(110, 20, 120), clamp01((p.y - 32.f) / 12.f)); }, ink, 0.8f,
         1.2f, 40.f);
    lamp(c, {kCx, 50.f}, 1.1f, rgb(255, 250, 150), 3.f, 0.5f);
    lamp(c, {kCx - 4.f, 47.f}, 0.9f, rgb(255, 250, 150), 2.5f, 0.4f);
    lamp(c, {kCx + 4.f, 47.f}, 0.9f, rgb(255, 250, 150), 2.5f, 0.4f);
}

// 5: an amber armoured pod with a burning eye and three claws.
void pod(Canvas& c) {
    const Col ink = rgb(46, 20, 4);
    const Col amber = rgb(236, 150, 36);
    const Col brown = rgb(130, 62, 12);
    const V2 ctr{kCx, 31.f};
    const float R = 13.5f;
    // spikes around the top half
    for (float deg : {-90.f, -127.f, -53.f, -164.f, -16.f}) {
        const float a = deg * kPi / 180.f;
        const V2 dir{std::cos(a), std::sin(a)};
        const V2 perp{-dir.y, dir.x};
        // Comparing floats exactly works because deg holds the very literals of the list; change
        // an angle there and it must change here too. The two lowest spikes are the shorter ones.
        const float reach = (deg == -164.f || deg == -16.f) ? 5.5f : 7.f;
        // The base lies 2 pixels inside the body's radius, so the armoured body painted later
        // covers it and the spike seems to grow out of the shell.
        const V2 base = ctr + dir * (R - 2.f);
        const V2 tip = ctr + dir * (R + reach);
        const std::vector<V2> tri = {base + perp * 3.2f, tip, base - perp * 3.2f};
        solid(c, [tri](V2 p) { return sdPolygon(p, tri) - 0.3f; }, {3, 4, 47, 40}, rgb(240, 220, 150), ink, kOl,
              1.4f, 0.6f);
    }
    // claws
    for (int side = -1; side <= 1; side += 2) {
        const std::vector<V2> cl = {{kCx + side * 8.f, 40.f}, {kCx + side * 12.f, 52.f}, {kCx + side * 9.5f, 62.5f},
                                    {kCx + side * 6.f, 66.f}};
        solid(c, [cl](V2 p) { return sdChain(p, cl, 2.8f, 0.4f); }, chainBox(cl, 3.f), mix(brown, amber, 0.4f), ink,
              kOl, 1.6f, 0.6f);
    }
    solid(c, [](V2 p) { return sdTaper(p, {kCx, 42.f}, {kCx, 69.f}, 3.6f, 0.4f); }, {20, 40, 30, 70},
          mix(brown, amber, 0.55f), ink, kOl, 1.8f, 0.6f);
    // armoured body
    dome(c, ctr, {R, R},
         [=](V2 p) {
             const V2 q = p - ctr;
             const float r = length(q);
             const float ang = std::atan2(q.y, q.x);
             Col col = mix(mix(amber, rgb(255, 210, 90), 0.3f), brown, clamp01(r / R) * 0.55f);
             // The sine crosses zero six times per turn, giving a seam every 60 degrees. The next
             // test confines the seams to the shell outside radius 8.5, where the ring is drawn.
             const float seam = std::fabs(std::sin(ang * 3.f + 0.5f));
             if (r > 8.5f && seam < 0.09f) col = mul(brown, 0.7f);
             if (std::fabs(r - 8.5f) < 0.45f) col = mul(brown, 0.75f);
             // rivets
             const float rv = std::fabs(std::sin(ang * 6.f + 2.1f));
             // Twelve rivets per turn, on a circle of radius 11. This test comes last so that a
             // rivet wins over a seam.
             if (std::fabs(r - 11.f) < 0.7f && rv > 0.93f) col = rgb(255, 235, 170);
             return col;
         },
         ink, kOl, 0.55f, 22.f);
    // the eye
    const V2 eyeAt{kCx, 33.f};
    // The eye is built from the outside in: glow, dark socket of radius 6.2, fiery disc of 5, slit
    // and highlight. Each later layer would be hidden if it were painted earlier.
    c.glow([eyeAt](V2 p) { return length(p - eyeAt) - 5.5f; }, rgb(255, 90, 20, 0.45f), 3.f, boxAround(eyeAt, {6, 6}));
    c.fill([eyeAt](V2 p) { return length(p - eyeAt) - 6.2f; }, rgb(40, 12, 4), boxAround(eyeAt, {7, 7}));
    c.fill([eyeAt](V2 p) { return length(p - eyeAt) - 5.0f; },
           [eyeAt](V2 p, float) {
               const float t = clamp01(length(p - eyeAt) / 5.f);
               return mix(rgb(255, 240, 140), rgb(220, 40, 10), std::pow(t, 0.8f));
           },
           boxAround(eyeAt, {6, 6}));
    c.fill([eyeAt](V2 p) { return sdEllipse(p, eyeAt, {1.2f, 3.8f}); }, rgb(20, 4, 2), boxAround(eyeAt, {6, 6}));
    c.fill([](V2 p) { return length(p - V2{kCx - 2.f, 30.8f}) - 1.1f; }, rgb(255, 255, 255, 0.85f), {20, 27, 27, 33});
}

}  // namespace

std::vector<Col> drawEnemy(int index) {
    Canvas c(kEnemyW, kEnemyH, 4);
    // The background has to be there before the painter runs, because glows and wings are
    // translucent and mix with what lies below them.
    c.clear(enemyBackground());
    switch (index) {
        case 0: stinger(c); break;
        case 1: dart(c); break;
        case 2: squid(c); break;
        case 3: manta(c); break;
        // Index 4 lands here, and so does any value outside 0 to 4, so a bad index yields a pod
        // and not an empty sprite.
        default: pod(c); break;
    }
    std::vector<Col> px = c.resolve();
    // Fade into the background colour towards the edges so the opaque
    // sprite never shows a box against the starfield.
    const Col bg = enemyBackground();
    for (int y = 0; y < kEnemyH; ++y) {
        for (int x = 0; x < kEnemyW; ++x) {
            // Number of pixels to the nearest border, 0 on the outermost row or column.
            const int edge = std::min(std::min(x, kEnemyW - 1 - x), std::min(y, kEnemyH - 1 - y));
            // The two outermost pixels become pure background, the one at distance 3 is an even
            // mix, and from distance 5 inwards the art is unchanged. Details drawn nearer to the
            // border than that will fade.
            const float keep = smoothstep(1.5f, 4.5f, static_cast<float>(edge));
            Col& p = px[static_cast<size_t>(y) * kEnemyW + x];
            p = mix(bg, p, keep);
            // The mix blends alpha as well, so it is set to full here to keep the sprite opaque.
            p.a = 1.f;
        }
    }
    return px;
}

}  // namespace ag
