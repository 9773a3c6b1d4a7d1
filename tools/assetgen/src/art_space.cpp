// The deep starfield behind the whole game.
#include "art.hpp"

namespace ag {

namespace {

// Takes one random number and compares it with running totals, so the shares are 40, 25, 17, 11
// and 7 percent. A value of 0.7 passes the first two tests and gives the pale yellow. The
// thresholds must stay in rising order.
Col starColour(Rng& rng) {
    const float r = rng.uniform();
    if (r < 0.40f) return rgb(255, 255, 255);
    if (r < 0.65f) return rgb(190, 212, 255);
    if (r < 0.82f) return rgb(255, 244, 210);
    if (r < 0.93f) return rgb(255, 205, 150);
    return rgb(255, 160, 140);
}

// A soft round star, sigma in pixels, painted additively.
void star(Canvas& c, V2 at, float sigma, Col col, float bright) {
    // At 3.2 sigma the bell curve has dropped to about 0.006 of its peak, so cutting the star off
    // there leaves no visible rim and saves painting distant samples.
    const float reach = sigma * 3.2f;
    const float inv = 1.f / (2.f * sigma * sigma);
    c.fill([at, reach](V2 p) { return length(p - at) - reach; },
           [=](V2 p, float) {
               const V2 d = p - at;
               return withAlpha(col, bright * std::exp(-dot(d, d) * inv));
           },
           {at.x - reach, at.y - reach, at.x + reach, at.y + reach}, Blend::Add);
}

// Thin cross-shaped rays for the few bright stars.
void spikes(Canvas& c, V2 at, float len, Col col, float bright) {
    const float w = 0.42f;
    c.fill([at, len](V2 p) { return length(p - at) - len; },
           [=](V2 p, float) {
               const V2 d = p - at;
               // The horizontal ray: a bell curve keeps it thin across y, and the power curve
               // takes it to exactly 0 at distance len. The next line is the same with the axes
               // swapped, and taking the larger of the two avoids a doubled centre.
               const float h = std::exp(-d.y * d.y / (2 * w * w)) * std::pow(clamp01(1.f - std::fabs(d.x) / len), 2.2f);
               const float v = std::exp(-d.x * d.x / (2 * w * w)) * std::pow(clamp01(1.f - std::fabs(d.y) / len), 2.2f);
               return withAlpha(col, bright * std::max(h, v));
           },
           {at.x - len, at.y - len, at.x + len, at.y + len}, Blend::Add);
}

struct Nebula {
    V2 centre;
    V2 radius;
    Col inner, outer;
    uint32_t seed;
    float strength;
};

const Nebula kNebulae[] = {
    {{338.f, 150.f}, {175.f, 125.f}, rgb(120, 60, 170), rgb(40, 40, 150), 11u, 0.32f},
    {{92.f, 405.f}, {165.f, 140.f}, rgb(30, 110, 150), rgb(90, 40, 120), 23u, 0.28f},
};

float nebulaDensity(const Nebula& n, V2 p) {
    // Scales the ellipse to a unit circle, so dot(q, q) is 1 on its rim. Points beyond return 0
    // before the costly noise is computed.
    const V2 q{(p.x - n.centre.x) / n.radius.x, (p.y - n.centre.y) / n.radius.y};
    const float fall = clamp01(1.f - dot(q, q));
    if (fall <= 0.f) return 0.f;
    const float cloud = fbm(p.x / 85.f, p.y / 85.f, n.seed, 5);
    const float wisps = fbm(p.x / 30.f + 3.f, p.y / 30.f, n.seed + 7u, 4);
    // Cloud values below 0.38 become empty gaps and those above 0.78 are fully dense. A cloud of
    // 0.58 gives 0.5, which the wisps then scale by a factor between 0.55 and 1.
    const float dens = smoothstep(0.38f, 0.78f, cloud) * (0.55f + 0.45f * wisps);
    return dens * fall * fall;
}

}  // namespace

std::vector<Col> drawSpace() {
    Canvas c(kSpaceW, kSpaceH, 4);
    // Deep blue-black, a touch lighter towards the bottom, with nebula glow.
    c.paint([](V2 p) {
        const float t = p.y / kSpaceH;
        Col base = mix(rgb(2, 3, 10), rgb(5, 5, 17), t);
        const float grain = fbm(p.x / 140.f, p.y / 140.f, 5u, 3);
        // The noise lies between 0 and 1, so the background varies between 0.8 and 1.2 times its
        // gradient colour.
        base = mul(base, 0.8f + 0.4f * grain);
        for (const Nebula& n : kNebulae) {
            const float d = nebulaDensity(n, p);
            if (d <= 0.f) continue;
            const float tone = fbm(p.x / 60.f, p.y / 60.f, n.seed + 3u, 3);
            const Col tint = mix(n.outer, n.inner, smoothstep(0.3f, 0.7f, tone));
            base = add(base, mul(tint, d * n.strength));
        }
        return base;
    });

    // The fixed seed makes the sky repeatable. The three star loops share this one sequence, so an
    // extra draw in one of them moves the stars that come after it.
    Rng rng(0x4D454C44524131ull);
    // Faint dust of distant stars, thicker inside the nebulae.
    for (int i = 0; i < 1500; ++i) {
        const V2 at{rng.range(0.f, kSpaceW), rng.range(0.f, kSpaceH)};
        float dens = 0.f;
        for (const Nebula& n : kNebulae) dens += nebulaDensity(n, at);
        // Outside the nebulae 55 percent of the candidates survive, about 825 of 1500. From a
        // density of 0.15 upwards the limit reaches 1 and no candidate is dropped.
        if (rng.uniform() > 0.55f + dens * 3.f) continue;
        star(c, at, rng.range(0.32f, 0.55f), starColour(rng), rng.range(0.18f, 0.6f));
    }
    // Nearer stars.
    for (int i = 0; i < 130; ++i) {
        const V2 at{rng.range(2.f, kSpaceW - 2.f), rng.range(2.f, kSpaceH - 2.f)};
        const Col col = starColour(rng);
        star(c, at, rng.range(0.6f, 0.95f), col, rng.range(0.55f, 0.95f));
        // A second, wide and very faint star in the same colour gives the sharp one a soft halo.
        star(c, at, 2.4f, col, 0.05f);
    }
    // A handful of bright ones with rays.
    for (int i = 0; i < 13; ++i) {
        const V2 at{rng.range(10.f, kSpaceW - 10.f), rng.range(10.f, kSpaceH - 10.f)};
        const Col col = starColour(rng);
        const float size = rng.range(0.8f, 1.25f);
        star(c, at, 5.5f * size, col, 0.07f);
        star(c, at, 1.1f * size, col, 0.95f);
        star(c, at, 0.55f * size, rgb(255, 255, 255), 0.8f);
        spikes(c, at, rng.range(6.f, 12.f) * size, col, 0.55f);
    }
    // A far spiral smudge for depth.
    {
        const V2 at{300.f, 430.f};
        c.fill([at](V2 p) { return length(p - at) - 14.f; },
               [at](V2 p, float) {
                   const V2 q = rotate(p, at, -0.5f) - at;
                   // Dividing y by 0.42 undoes the flattening of a tilted disc, so radius and
                   // angle are measured as if it were seen from above.
                   const float r = length({q.x / 1.f, q.y / 0.42f});
                   const float ang = std::atan2(q.y / 0.42f, q.x);
                   // The factor 2 on the angle yields two arms, and subtracting a multiple of r
                   // winds them up with distance. At the centre the sum below is 0.5 + 0.18 =
                   // 0.68, which the cap brings down to 0.6.
                   const float arm = 0.5f + 0.5f * std::cos(2.f * ang - r * 0.55f);
                   const float v = std::exp(-r * r / 20.f) * 0.5f + std::exp(-r / 4.5f) * arm * 0.18f;
                   return withAlpha(rgb(200, 190, 255), std::min(v, 0.6f));
               },
               {at.x - 14.f, at.y - 14.f, at.x + 14.f, at.y + 14.f}, Blend::Add);
    }
    return c.resolve();
}

}  // namespace ag
