// The player's ship (sprite and icons) and its shot.
#include "art.hpp"
#include "paint.hpp"

namespace ag {

namespace {

constexpr float kCx = 89.f;  // the cannon's muzzle sits on this column

// Layers are laid down from back to front, each covering what lies beneath: flames, wings,
// nacelles, cannon, fuselage, canopy. Moving a block changes what is hidden, for instance the wing
// roots that the fuselage covers. Coordinates are sprite units, with y growing from the nose
// towards the engines.
void paintShip(Canvas& c) {
    const float ol = std::max(1.6f, 0.9f / c.scale());
    const Col ink = shipInk();
    const Col hullWhite = rgb(212, 218, 230);
    const Col blue = rgb(52, 94, 196);
    const Col navy = rgb(30, 52, 120);
    const Col orange = rgb(255, 140, 30);
    const Col metal = rgb(120, 130, 148);

    // engine flames, below everything
    for (float ex : {kCx - 24.f, kCx + 24.f}) {
        const Sdf outer = [ex](V2 p) { return sdTaper(p, {ex, 129.f}, {ex, 145.5f}, 6.f, 1.2f); };
        // The additive halo goes down before the flame body. The opaque fill that follows replaces
        // it inside the flame, so the blue light remains just around the edge.
        c.glow(outer, rgb(60, 120, 255, 0.45f), 2.5f, {ex - 7, 126, ex + 7, 147});
        c.fill(outer, [](V2 p, float) { return mix(rgb(120, 180, 255), rgb(50, 70, 240), clamp01((p.y - 131.f) / 14.f)); },
               {ex - 7, 126, ex + 7, 147});
        c.fill([ex](V2 p) { return sdTaper(p, {ex, 129.f}, {ex, 141.f}, 3.6f, 0.6f); },
               [](V2 p, float) { return mix(rgb(255, 255, 255), rgb(170, 220, 255), clamp01((p.y - 131.f) / 10.f)); },
               {ex - 5, 126, ex + 5, 142});
    }
    {
        const Sdf mid = [](V2 p) { return sdTaper(p, {kCx, 130.f}, {kCx, 142.f}, 4.f, 0.6f); };
        c.glow(mid, rgb(60, 120, 255, 0.3f), 2.5f, {kCx - 5, 128, kCx + 5, 143});
        // The alpha drops from 1 to 0.8 between y 132 and 142, so the tip of this smaller flame
        // lets a little of the halo through.
        c.fill(mid, [](V2 p, float) { return mix(rgb(220, 235, 255), rgb(60, 100, 255, 0.8f), clamp01((p.y - 132.f) / 10.f)); },
               {kCx - 5, 128, kCx + 5, 143});
    }

    // swept wings
    const std::vector<V2> wing = mirrorPolygon({{100.f, 58.f},
                                                {112.f, 74.f},
                                                {159.f, 103.f},
                                                {165.f, 110.f},
                                                {165.5f, 121.f},
                                                {150.f, 123.5f},
                                                {118.f, 118.f},
                                                {103.f, 125.f}},
                                               kCx);
    // Subtracting 0.5 moves the zero line outwards by half a unit, which rounds the polygon's
    // sharp corners. The points are captured by value, so the function keeps its own copy.
    const Sdf wingF = [wing](V2 p) { return sdPolygon(p, wing) - 0.5f; };
    // Samples well outside a box are skipped, so it has to enclose the whole shape or the wing is
    // cut off. The tips reach x 12 and 166 once the 0.5 is added, which fits within 10 to 168.
    const Box wingB{10, 56, 168, 127};
    c.outline(wingF, ol, ink, wingB);
    c.fill(wingF,
           [&](V2 p, float d) {
               const float dx = std::fabs(p.x - kCx);
               Col col = mix(blue, navy, clamp01((p.y - 80.f) / 45.f));
               // light leading-edge panel
               const float lead = (p.y - 58.f) - (dx - 11.f) * 0.62f;  // distance below the leading edge
               if (lead < 7.f) col = mix(hullWhite, blue, 0.25f);
               // orange stripe near the tips
               if (std::fabs(dx - 56.f) < 2.2f && p.y > 90.f) col = orange;
               // panel seams
               if (std::fabs(dx - 36.f) < 0.5f || std::fabs(p.y - 114.f) < 0.45f) col = mul(col, 0.6f);
               // The bevel is 3 units wide: the normal leans outwards at the rim and faces the
               // viewer from 3 units inwards, leaving the middle of the wing flat. The fuselage
               // uses 9 for a much rounder body.
               return lit(col, bevelNormal(wingF, p, d, 3.f), 0.38f, 0.5f, 26.f);
           },
           wingB);

    // wingtip cannons
    for (int side = -1; side <= 1; side += 2) {
        const float gx = kCx + side * 72.f;
        solid(c, [gx](V2 p) { return sdBox(p, {gx, 98.f}, {2.3f, 13.f}, 1.f); }, {gx - 4, 83, gx + 4, 113}, metal, ink,
              ol, 2.f, 0.7f, 30.f);
        solid(c, [gx](V2 p) { return sdBox(p, {gx, 87.5f}, {3.2f, 2.2f}, 1.f); }, {gx - 5, 84, gx + 5, 91},
              mix(metal, rgb(255, 255, 255), 0.3f), ink, ol, 1.5f, 0.8f);
        dome(c, {gx, 113.f}, {4.6f, 9.5f}, hullWhite, ink, ol, 0.7f, 30.f);
        lamp(c, {gx, 84.6f}, 1.3f, orange, 3.f, 0.5f);
        // navigation light: red on the left, green on the right
        lamp(c, {kCx + side * 77.f, 118.f}, 1.4f, side < 0 ? rgb(255, 60, 60) : rgb(60, 255, 120), 3.5f, 0.55f);
    }

    // engine nacelles
    for (int side = -1; side <= 1; side += 2) {
        const float nx = kCx + side * 24.f;
        // A corner radius of 7 against a half width of 8.5 leaves just 3 units of straight edge at
        // top and bottom, so the box reads as a capsule.
        const Sdf nac = [nx](V2 p) { return sdBox(p, {nx, 107.f}, {8.5f, 21.f}, 7.f); };
        c.outline(nac, ol, ink, {nx - 9, 85, nx + 9, 129});
        c.fill(nac,
               [&, nx](V2 p, float) {
                   const float u = clamp01(std::fabs(p.x - nx) / 8.5f);
                   // The normal of an upright cylinder: it turns with x and ignores y, so the
                   // nacelle is shaded as a tube. On the axis it faces the viewer; at the rim the
                   // square root is 0 and the added 0.05 leaves a slight tilt forward.
                   const N3 n = normalize({(p.x - nx) / 8.5f, 0.f, std::sqrt(std::max(0.f, 1.f - u * u)) + 0.05f});
                   Col col = hullWhite;
                   if (std::fabs(p.y - 100.f) < 1.6f) col = blue;
                   if (std::fabs(p.y - 104.f) < 0.8f) col = orange;
                   return lit(col, n, 0.36f, 0.6f, 30.f);
               },
               {nx - 9, 85, nx + 9, 129});
        // intake and nozzle
        c.fill([nx](V2 p) { return sdEllipse(p, {nx, 90.f}, {5.2f, 2.4f}); }, rgb(16, 18, 34), {nx - 6, 87, nx + 6, 93});
        // The nozzle is painted over the lower end of the nacelle, and the pale slot after it over
        // the nozzle, so this order has to stay.
        solid(c, [nx](V2 p) { return sdBox(p, {nx, 128.5f}, {6.5f, 3.f}, 1.5f); }, {nx - 7, 125, nx + 7, 132},
              rgb(88, 92, 108), ink, ol, 1.5f, 0.8f);
        c.fill([nx](V2 p) { return sdBox(p, {nx, 129.5f}, {4.2f, 1.4f}, 1.f); }, rgb(190, 225, 255), {nx - 5, 127, nx + 5, 131});
    }

    // main cannon, coming out of the nose
    solid(c, [](V2 p) { return sdBox(p, {kCx, 24.f}, {3.3f, 16.f}, 1.f); }, {kCx - 4, 7, kCx + 4, 41}, metal, ink, ol,
          2.2f, 0.8f, 34.f);
    // Three dark rings across the barrel, as wide as the barrel itself. They must follow the
    // barrel's fill, and the fuselage painted later covers whatever reaches under the nose.
    for (float by : {18.f, 24.f, 30.f}) {
        c.fill([by](V2 p) { return sdBox(p, {kCx, by}, {3.3f, 0.6f}); }, rgb(60, 66, 84, 0.9f), {kCx - 4, by - 1, kCx + 4, by + 1});
    }
    solid(c, [](V2 p) { return sdBox(p, {kCx, 9.f}, {4.6f, 3.2f}, 1.2f); }, {kCx - 6, 5, kCx + 6, 13},
          mix(metal, rgb(255, 255, 255), 0.35f), ink, ol, 1.6f, 0.9f, 34.f);
    // the glowing muzzle the shots leave from
    c.fill([](V2 p) { return sdEllipse(p, {kCx, 7.f}, {2.6f, 1.4f}); }, rgb(60, 16, 8), {kCx - 3, 5, kCx + 3, 9});
    c.fill([](V2 p) { return sdEllipse(p, {kCx, 7.f}, {1.9f, 0.9f}); },
           [](V2 p, float) { return mix(rgb(255, 240, 150), rgb(255, 90, 20), clamp01(std::fabs(p.x - kCx) / 1.9f)); },
           {kCx - 3, 5, kCx + 3, 9});
    // Here the glow comes after the fill, unlike at the engines. Inside the shape the distance
    // counts as 0, so the orange is added at full strength to the muzzle itself as well as around
    // it.
    c.glow([](V2 p) { return sdEllipse(p, {kCx, 7.f}, {1.9f, 0.9f}); }, rgb(255, 120, 30, 0.35f), 2.5f,
           {kCx - 3, 5, kCx + 3, 9});

    // fuselage
    const std::vector<V2> hull = mirrorPolygon({{kCx, 21.f},
                                                {94.f, 30.f},
                                                {99.f, 48.f},
                                                {104.f, 72.f},
                                                {106.5f, 98.f},
                                                {104.f, 119.f},
                                                {97.f, 132.f},
                                                {kCx, 135.f}},
                                               kCx);
    // Growing the outline by 0.8 softens its corners. The hull then spans roughly x 70.7 to 107.3
    // and y 20.2 to 135.8, which hullB has to contain.
    const Sdf hullF = [hull](V2 p) { return sdPolygon(p, hull) - 0.8f; };
    const Box hullB{70, 19, 108, 137};
    c.outline(hullF, ol, ink, hullB);
    c.fill(hullF,
           [&](V2 p, float d) {
               const float dx = p.x - kCx;
               Col col = hullWhite;
               // blue spine and an orange band across the back
               if (std::fabs(dx) < 2.2f && p.y > 84.f && p.y < 128.f) col = blue;
               // These tests run in sequence and a later one wins: the orange band replaces the
               // blue spine where they cross at y 104, and the seam at 138 darkens whichever
               // colour was chosen before it.
               if (std::fabs(p.y - 104.f) < 2.2f) col = orange;
               if (std::fabs(p.y - 109.f) < 0.6f) col = mul(hullWhite, 0.55f);
               if (std::fabs(std::fabs(dx) - 8.f) < 0.45f && p.y > 88.f && p.y < 126.f) col = mul(col, 0.6f);
               return lit(col, bevelNormal(hullF, p, d, 9.f), 0.36f, 0.55f, 26.f);
           },
           hullB);
    // air intakes beside the cockpit
    for (int side = -1; side <= 1; side += 2) {
        // For side -1 the same corners run round in the opposite direction. That does no harm,
        // because sdPolygon finds the inside by crossings and not by winding.
        const std::vector<V2> in = {{kCx + side * 10.f, 80.f}, {kCx + side * 14.5f, 84.f}, {kCx + side * 14.5f, 94.f},
                                    {kCx + side * 10.f, 92.f}};
        c.fill([in](V2 p) { return sdPolygon(p, in) - 0.4f; }, rgb(18, 22, 40), {kCx - 16, 78, kCx + 16, 96});
    }
    // cockpit canopy
    const V2 cc{kCx, 62.f};
    const V2 cr{6.8f, 15.f};
    c.outline([cc, cr](V2 p) { return sdEllipse(p, cc, cr); }, ol * 0.9f, ink, boxAround(cc, cr));
    c.fill([cc, cr](V2 p) { return sdEllipse(p, cc, cr); },
           [cc, cr](V2 p, float) {
               const N3 n = domeNormal(p, cc, cr, 0.8f);
               Col glass = mix(rgb(90, 220, 255), rgb(10, 60, 130), clamp01((p.y - 48.f) / 28.f));
               Col out = lit(glass, n, 0.45f, 0.9f, 50.f);
               // a streak of reflected light
               const float s = std::exp(-std::pow((p.x - cc.x + 2.8f) + (p.y - cc.y + 4.f) * 0.12f, 2.f) * 1.1f) *
                               smoothstep(-13.f, -6.f, p.y - cc.y) * (1.f - smoothstep(2.f, 8.f, p.y - cc.y));
               return add(out, mul(rgb(255, 255, 255), s * 0.7f));
           },
           boxAround(cc, cr));
}

}  // namespace

// Returns premultiplied pixels on a transparent ground, averaged from 4 by 4 samples each. Without
// fitSquare the canvas keeps its initial view; with it the ship is scaled and centred in w by h.
std::vector<Col> drawShip(int w, int h, bool fitSquare) {
    Canvas c(w, h, 4);
    c.clear({0, 0, 0, 0});
    if (fitSquare) {
        // the ship spans x 10..168 and y 4..146 of its sprite
        const float bw = 158.f, bh = 142.f;
        // The smaller ratio is used so that both sides fit, with 2 percent of the canvas free at
        // either end of the tighter one. At 64 by 64 this gives min(0.389, 0.433) = 0.389, so the
        // width decides.
        const float s = std::min(w * 0.96f / bw, h * 0.96f / bh);
        // The point (89, 75) is the middle of the ship's extent and lands on the middle of the
        // canvas. The view has to be set before paintShip, which reads the scale for its outline
        // width and maps its shapes through it.
        c.setView(s, {w * 0.5f - 89.f * s, h * 0.5f - 75.f * s});
    }
    paintShip(c);
    return c.resolve();
}

std::vector<Col> drawShot() {
    Canvas c(kShotW, kShotH, 8);
    // Opaque black, not transparent: the tail's falling alpha therefore darkens towards black, and
    // the resolved pixels keep an alpha of 1 apart from float rounding.
    c.clear(rgb(0, 0, 0));
    const float cx = kShotW * 0.5f;
    // the bright head leads, the tail fades out below it
    c.fill([cx](V2 p) { return sdTaper(p, {cx, 4.6f}, {cx, 16.2f}, 4.2f, 0.9f); },
           [](V2 p, float d) { return withAlpha(mix(rgb(150, 10, 6), rgb(236, 44, 12), clamp01(-d / 1.6f)), 1.f - clamp01((p.y - 6.f) / 11.f) * 0.6f); },
           {0, 0, 9, 17});
    // Three ever smaller and shorter tapers follow on top of the red one, going from orange
    // through yellow to near white. Painted in another order, the larger ones would hide the hot
    // core.
    c.fill([cx](V2 p) { return sdTaper(p, {cx, 4.6f}, {cx, 14.5f}, 3.1f, 0.6f); },
           [](V2, float d) { return mix(rgb(255, 110, 16), rgb(255, 170, 30), clamp01(-d / 1.2f)) ; },
           {0, 0, 9, 17});
    c.fill([cx](V2 p) { return sdTaper(p, {cx, 4.8f}, {cx, 12.f}, 2.0f, 0.4f); }, rgb(255, 232, 80), {0, 0, 9, 17});
    c.fill([cx](V2 p) { return sdTaper(p, {cx, 4.8f}, {cx, 8.5f}, 1.2f, 0.3f); }, rgb(255, 255, 226), {0, 0, 9, 17});
    return c.resolve();
}

}  // namespace ag
