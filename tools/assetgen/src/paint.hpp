// Small painting recipes shared by the sprites.
#pragma once

#include "core.hpp"

namespace ag {

using ColourFn = std::function<Col(V2)>;

// r holds half the width and half the height; {0, 0} gives a box of a single point, which lamp
// uses for its halo.
inline Box boxAround(V2 c, V2 r) { return {c.x - r.x, c.y - r.y, c.x + r.x, c.y + r.y}; }
inline Box unite(Box a, Box b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Normal of an ellipsoid seen from above.
inline N3 domeNormal(V2 p, V2 c, V2 r, float flat = 1.f) {
    // Scales the ellipse to a unit circle and solves x² + y² + z² = 1 for the height: halfway out
    // along one axis z is about 0.87. The max keeps the root real for points just outside, and the
    // added 0.05 keeps the normal tilted slightly towards the viewer at the rim.
    const float x = (p.x - c.x) / r.x, y = (p.y - c.y) / r.y;
    const float z = std::sqrt(std::max(0.f, 1.f - x * x - y * y));
    return normalize({x, y, z * flat + 0.05f});
}

// Outlined part shaded as a rounded solid.
inline void solid(Canvas& c, const Sdf& f, Box b, const ColourFn& base, Col ink, float ol, float bevel,
                  float spec = 0.45f, float shine = 24.f) {
    // The outline goes down first so that the fill covers its inner edge; a width of zero or less
    // leaves it out.
    if (ol > 0.f) c.outline(f, ol, ink, b);
    c.fill(f, [&](V2 p, float d) { return lit(base(p), bevelNormal(f, p, d, bevel), 0.36f, spec, shine); }, b);
}
inline void solid(Canvas& c, const Sdf& f, Box b, Col base, Col ink, float ol, float bevel, float spec = 0.45f,
                  float shine = 24.f) {
    solid(c, f, b, [base](V2) { return base; }, ink, ol, bevel, spec, shine);
}

// Outlined ellipse shaded as a dome.
inline void dome(Canvas& c, V2 ctr, V2 r, const ColourFn& base, Col ink, float ol, float spec = 0.6f,
                 float shine = 30.f, float flat = 1.f) {
    const Sdf f = [ctr, r](V2 p) { return sdEllipse(p, ctr, r); };
    const Box b = boxAround(ctr, r);
    if (ol > 0.f) c.outline(f, ol, ink, b);
    // The normal follows from the position alone, so the distance argument is unused.
    c.fill(f, [&](V2 p, float) { return lit(base(p), domeNormal(p, ctr, r, flat), 0.34f, spec, shine); }, b);
}
inline void dome(Canvas& c, V2 ctr, V2 r, Col base, Col ink, float ol, float spec = 0.6f, float shine = 30.f,
                 float flat = 1.f) {
    dome(c, ctr, r, [base](V2) { return base; }, ink, ol, spec, shine, flat);
}

// A bright round spot of light, added on top.
inline void lamp(Canvas& c, V2 at, float r, Col col, float haloR, float haloA) {
    // The halo is measured from the centre point, not from the disc's edge, and is painted before
    // the disc so the core lies over it.
    c.glow([at](V2 p) { return length(p - at); }, withAlpha(col, haloA), haloR, boxAround(at, {0, 0}));
    c.fill([at, r](V2 p) { return length(p - at) - r; },
           [at, r, col](V2 p, float) {
               // Squaring keeps the middle white for longer: at half the radius the weight of the
               // colour is only 0.25, and it reaches 1 at the edge.
               const float t = clamp01(length(p - at) / r);
               return mix(rgb(255, 255, 255), col, t * t);
           },
           boxAround(at, {r, r}));
}

}  // namespace ag
