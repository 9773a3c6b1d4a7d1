/*
 * Synthesises the game's music loop, shot and blast as float samples, from oscillators, filtered
 * noise and envelopes. Small helpers supply pitch, waveforms, filter coefficients and level
 * control; the note functions build on them and add single sounds to a Loop at positions counted
 * in sixteenths. makeMusic walks the tune table bar by bar, fills separate loops for bass, lead,
 * arpeggio and drums, then sums and filters them. makeFire and makeExplosion fill plain buffers
 * directly. The finished sounds are levelled first and faded at the ends afterwards.
 */
#include "audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core.hpp"

namespace ag {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kPeak = 0.7079458f;  // -3 dBFS

// Equal temperament with note 69 at 440 Hz; 12 steps up double the frequency, so 81 gives 880 Hz
// and 57 gives 220 Hz.
float midiHz(float m) { return 440.f * std::pow(2.f, (m - 69.f) / 12.f); }

// Correction for a jump at phase 0, applied within one sample step on either side and 0 elsewhere.
// Just after the jump it runs from -1 up to 0, just before it from 0 up to 1, which rounds the
// edge and reduces aliasing. The phase t must lie in 0 to 1 and dt below 0.5.
float polyBlep(float t, float dt) {
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.f;
    }
    if (t > 1.f - dt) {
        t = (t - 1.f) / dt;
        return t * t + t + t + 1.f;
    }
    return 0.f;
}

// Band-limited pulse wave; phase and dt in cycles.
float pulse(float ph, float dt, float duty) {
    float v = ph < duty ? 1.f : -1.f;
    v += polyBlep(ph, dt);
    // Shifts the phase so that the falling edge at duty lands on 0, where polyBlep expects a jump.
    // With a duty of 0.25, phase 0.25 becomes 0 and phase 0.5 becomes 0.25. This edge goes down,
    // so its correction is subtracted.
    float p2 = ph + 1.f - duty;
    p2 -= std::floor(p2);
    v -= polyBlep(p2, dt);
    return v;
}

// Starts at 1, reaches -1 at half a cycle and returns to 1. It has no jumps, so it does without
// the edge correction.
float triangle(float ph) { return 4.f * std::fabs(ph - 0.5f) - 1.f; }

// Coefficient for the low-pass step y += a * (x - y) with its cutoff at hz. It stays between 0 and
// 1 for a positive hz, so the filter cannot overshoot.
float onePoleCoef(float hz) { return 1.f - std::exp(-kTwoPi * hz / kSampleRate); }

// Scales in place so that the loudest sample has the magnitude peak. A silent or empty buffer is
// left alone, which avoids dividing by zero.
void normalise(std::vector<float>& s, float peak) {
    float m = 0.f;
    for (float v : s) m = std::max(m, std::fabs(v));
    if (m <= 0.f) return;
    const float k = peak / m;
    for (float& v : s) v *= k;
}

// Linear ramps in place. The very first and last samples become exactly 0, so playback starts and
// stops without a click. The extra size checks cover buffers shorter than a fade, where the two
// ramps simply overlap.
void fadeEnds(std::vector<float>& s, float inSec, float outSec) {
    const size_t fi = static_cast<size_t>(inSec * kSampleRate), fo = static_cast<size_t>(outSec * kSampleRate);
    for (size_t i = 0; i < fi && i < s.size(); ++i) s[i] *= static_cast<float>(i) / fi;
    for (size_t i = 0; i < fo && i < s.size(); ++i) s[s.size() - 1 - i] *= static_cast<float>(i) / fo;
}

// ---------------------------------------------------------------- music

constexpr float kBpm = 128.f;
constexpr int kBars = 16;
// At 128 beats a minute this is 0.1171875 s, about 5168 samples, so 16 bars of 16 last exactly 30
// s.
constexpr float kSixteenth = 60.f / kBpm / 4.f;  // seconds

// Everything is written into a circular buffer, so notes ringing past the
// last bar land at the start and the loop joins without a seam.
struct Loop {
    std::vector<float> buf;
    explicit Loop(size_t n) : buf(n, 0.f) {}
    // The double modulo also brings negative positions into range: with 100 samples, -1 maps to 99
    // and 105 to 5. Values are added, so overlapping notes mix. The buffer must not be empty,
    // since n is the divisor.
    void at(long i, float v) {
        const long n = static_cast<long>(buf.size());
        buf[static_cast<size_t>(((i % n) + n) % n)] += v;
    }
};

// Rounds from the absolute position in the piece and not from one note to the next, so rounding
// errors do not build up over the bars.
long sampleAt(float sixteenths) { return std::lround(sixteenths * kSixteenth * kSampleRate); }

void bassNote(Loop& out, float start16, float len16, float midi, float vol) {
    const long s0 = sampleAt(start16);
    // Sounding for 78 percent of its length separates the repeated notes. An eighth lasts 0.234 s;
    // gate and release together take about 0.218 s, so the note is silent before the next one
    // starts.
    const float gate = len16 * kSixteenth * 0.78f;
    const float rel = 0.035f;
    const float hz = midiHz(midi), dt = hz / kSampleRate;
    const long n = static_cast<long>((gate + rel) * kSampleRate);
    float ph = 0.f, lp1 = 0.f, lp2 = 0.f;
    for (long i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / kSampleRate;
        float env = std::min(1.f, t / 0.004f) * (0.62f + 0.38f * std::exp(-t / 0.06f));
        if (t > gate) env *= std::max(0.f, 1.f - (t - gate) / rel);
        const float raw = 0.55f * pulse(ph, dt, 0.5f) + 0.6f * triangle(ph);
        // The cutoff falls from 1760 Hz towards 260 Hz within a fraction of a second, giving a
        // bright pluck that turns dull. The coefficient is therefore worked out for every sample
        // and fed to two filters in series for a steeper slope.
        const float a = onePoleCoef(260.f + 1500.f * std::exp(-t / 0.05f));
        lp1 += a * (raw - lp1);
        lp2 += a * (lp1 - lp2);
        out.at(s0 + i, lp2 * env * vol);
        ph += dt;
        ph -= std::floor(ph);
    }
}

// Mixes a narrow pulse with a square detuned by 0.3 percent, whose slow beating thickens the tone.
// Its release runs past the written length, so close notes overlap slightly and are summed in the
// loop.
void leadNote(Loop& out, float start16, float len16, float midi, float vol) {
    const long s0 = sampleAt(start16);
    const float gate = len16 * kSixteenth * 0.9f;
    const float rel = 0.07f;
    const long n = static_cast<long>((gate + rel) * kSampleRate);
    const float base = midiHz(midi);
    float ph = 0.f, ph2 = 0.f, lp = 0.f;
    const float a = onePoleCoef(3200.f);
    for (long i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / kSampleRate;
        float env = std::min(1.f, t / 0.008f) * (0.7f + 0.3f * std::exp(-t / 0.12f));
        if (t > gate) env *= std::max(0.f, 1.f - (t - gate) / rel);
        // Vibrato of 1.2 percent at 5.5 Hz, faded in between 0.12 and 0.3 s, so short notes stay
        // nearly straight while held ones start to waver.
        const float vib = 1.f + 0.012f * smoothstep(0.12f, 0.3f, t) * std::sin(kTwoPi * 5.5f * t);
        const float hz = base * vib, dt = hz / kSampleRate;
        const float raw = 0.75f * pulse(ph, dt, 0.25f) + 0.35f * pulse(ph2, dt * 1.003f, 0.5f);
        lp += a * (raw - lp);
        out.at(s0 + i, lp * env * vol);
        ph += dt;
        ph -= std::floor(ph);
        ph2 += dt * 1.003f;
        ph2 -= std::floor(ph2);
    }
}

void arpNote(Loop& out, float start16, float midi, float vol) {
    const long s0 = sampleAt(start16);
    const long n = static_cast<long>(0.16f * kSampleRate);
    const float dt = midiHz(midi) / kSampleRate;
    float ph = 0.f;
    for (long i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / kSampleRate;
        // The exponential alone would not reach 0 within the note, so the linear factor takes it
        // there at 0.16 s and avoids a click. The drums use the same device with their own
        // lengths.
        const float env = std::min(1.f, t / 0.002f) * std::exp(-t / 0.045f) * (1.f - t / 0.16f);
        out.at(s0 + i, triangle(ph) * env * vol);
        ph += dt;
        ph -= std::floor(ph);
    }
}

void kick(Loop& out, float start16, float vol) {
    const long s0 = sampleAt(start16);
    const long n = static_cast<long>(0.32f * kSampleRate);
    float ph = 0.f;
    for (long i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / kSampleRate;
        // The pitch drops from 154 Hz towards 44 Hz. The phase is summed up step by step because
        // sin(2 pi * hz * t) with a changing hz would give the wrong frequency.
        const float hz = 44.f + 110.f * std::exp(-t / 0.035f);
        const float env = std::min(1.f, t / 0.0015f) * std::exp(-t / 0.11f) * (1.f - t / 0.32f);
        out.at(s0 + i, std::sin(kTwoPi * ph) * env * vol);
        ph += hz / kSampleRate;
    }
}

void snare(Loop& out, Rng& rng, float start16, float vol) {
    const long s0 = sampleAt(start16);
    const long n = static_cast<long>(0.2f * kSampleRate);
    float lp = 0.f, hp = 0.f, ph = 0.f;
    const float a1 = onePoleCoef(5200.f), a2 = onePoleCoef(900.f);
    for (long i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / kSampleRate;
        const float noise = rng.uniform() * 2.f - 1.f;
        lp += a1 * (noise - lp);
        hp += a2 * (lp - hp);
        // The difference between two low-passes keeps roughly the band from 900 to 5200 Hz, which
        // gives the rattle. The 190 Hz tone adds the drum's body and dies away faster than the
        // noise.
        const float band = lp - hp;
        const float env = std::min(1.f, t / 0.001f) * std::exp(-t / 0.055f) * (1.f - t / 0.2f);
        const float tone = std::sin(kTwoPi * ph) * std::exp(-t / 0.035f);
        ph += 190.f / kSampleRate;
        out.at(s0 + i, (band * 1.4f * env + tone * 0.5f * env) * vol);
    }
}

void hat(Loop& out, Rng& rng, float start16, float vol) {
    const long s0 = sampleAt(start16);
    const long n = static_cast<long>(0.06f * kSampleRate);
    float lp = 0.f;
    const float a = onePoleCoef(6000.f);
    for (long i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / kSampleRate;
        const float noise = rng.uniform() * 2.f - 1.f;
        lp += a * (noise - lp);
        const float env = std::min(1.f, t / 0.0008f) * std::exp(-t / 0.014f) * (1.f - t / 0.06f);
        // Noise minus its own low-passed copy leaves the part above about 6 kHz, the hiss of the
        // hat.
        out.at(s0 + i, (noise - lp) * env * vol);
    }
}

// Turns a name into the number midiHz expects: A4 gives (4 + 1) * 12 + 9 = 69 and G#4 gives 68. An
// empty name or a letter outside A to G throws, and so does a missing octave, through stoi.
int noteNumber(const std::string& name) {
    static const int semis[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    size_t i = 0;
    const char l = name[i++];
    if (l < 'A' || l > 'G') throw std::runtime_error("bad note " + name);
    int s = semis[l - 'A'];
    if (name[i] == '#') {
        ++s;
        ++i;
    } else if (name[i] == 'b') {
        --s;
        ++i;
    }
    const int octave = std::stoi(name.substr(i));
    return (octave + 1) * 12 + s;
}

// One bar of the tune: "NOTE:len" tokens in sixteenths, "r:len" for rests.
struct Bar {
    const char* chord;  // root note of the bar's chord, e.g. "A2"
    bool minor;
    const char* melody;
};

const Bar kTune[kBars] = {
    {"A2", true, "A4:2 r:2 A4:2 r:2 C5:2 r:2 E5:4"},
    {"A2", true, "D5:2 C5:2 B4:2 C5:2 A4:8"},
    {"F2", false, "F4:2 r:2 A4:2 r:2 C5:2 r:2 F5:4"},
    {"G2", false, "E5:2 D5:2 B4:2 D5:2 G4:8"},
    {"A2", true, "A4:2 C5:2 E5:2 A5:2 G5:4 E5:4"},
    {"A2", true, "F5:2 E5:2 D5:2 C5:2 E5:8"},
    {"F2", false, "F5:4 E5:2 D5:2 C5:4 A4:4"},
    {"E2", false, "B4:2 C5:2 D5:2 B4:2 G#4:8"},
    {"D2", true, "D5:4 F5:4 A5:4 F5:4"},
    {"D2", true, "G5:2 F5:2 E5:2 D5:2 F5:8"},
    {"A2", true, "E5:4 C5:4 A4:4 C5:4"},
    {"A2", true, "D5:2 C5:2 B4:2 C5:2 E5:8"},
    {"F2", false, "F5:2 r:2 F5:2 E5:2 D5:4 C5:4"},
    {"G2", false, "D5:2 r:2 D5:2 C5:2 B4:4 G4:4"},
    {"E2", false, "E5:2 G#4:2 B4:2 E5:2 D5:4 B4:4"},
    {"A2", true, "A4:12 r:4"},
};

}  // namespace

std::vector<float> makeMusic() {
    const size_t total = static_cast<size_t>(std::lround(kBars * 16 * kSixteenth * kSampleRate));
    // The parts stay apart until the mix because the echo is applied to the lead alone.
    Loop bass(total), lead(total), arp(total), drums(total);
    // Snares and hats draw their noise from this one generator, so adding, removing or reordering
    // drum hits changes the noise in the hits that follow.
    Rng rng(0x4D41524348ull);

    // the marching bass: root, root, octave, root, fifth, root, octave, fifth
    const int bassPattern[8] = {0, 0, 12, 0, 7, 0, 12, 7};
    for (int bar = 0; bar < kBars; ++bar) {
        const float b16 = bar * 16.f;
        const int root = noteNumber(kTune[bar].chord);
        const int eighths = bar == kBars - 1 ? 7 : 8;  // the last bar breathes before the loop starts again
        for (int e = 0; e < eighths; ++e) {
            const float accent = (e % 2 == 0) ? 1.f : 0.8f;
            bassNote(bass, b16 + e * 2.f, 2.f, static_cast<float>(root + bassPattern[e]), 0.5f * accent);
        }

        // melody
        std::istringstream in(kTune[bar].melody);
        std::string tok;
        float pos = b16;
        while (in >> tok) {
            const size_t colon = tok.find(':');
            const std::string name = tok.substr(0, colon);
            const float len = std::stof(tok.substr(colon + 1));
            if (name != "r") leadNote(lead, pos, len, static_cast<float>(noteNumber(name)), 0.26f);
            // Rests move the position on too; they merely skip the note.
            pos += len;
        }

        // arpeggio over the chord from bar 5 on, softer at first
        if (bar >= 4) {
            const int third = kTune[bar].minor ? 3 : 4;
            const int up[4] = {0, third, 7, 12};
            const float vol = bar < 8 ? 0.08f : 0.11f;
            for (int s = 0; s < 16; ++s) {
                // Runs up the chord on the first and third beat and down on the others: 0 1 2 3,
                // then 3 2 1 0. The notes lie two octaves above the bass root, so A2, number 45,
                // starts the figure at 69.
                const int step = (s / 4) % 2 == 0 ? s % 4 : 3 - s % 4;
                arpNote(arp, b16 + s, static_cast<float>(root + 24 + up[step]), vol * (s % 4 == 0 ? 1.f : 0.75f));
            }
        }

        // drums: kick on one and three, snare on two and four, hats on the off-beats
        kick(drums, b16, 0.75f);
        kick(drums, b16 + 8.f, 0.75f);
        if (bar % 4 == 3) kick(drums, b16 + 14.f, 0.5f);
        snare(drums, rng, b16 + 4.f, 0.33f);
        if (bar == kBars - 1) {
            // a rising roll on the last beat leads back into the first bar
            for (int s = 0; s < 4; ++s) snare(drums, rng, b16 + 12.f + s, 0.16f + 0.06f * s);
        } else {
            snare(drums, rng, b16 + 12.f, 0.33f);
        }
        for (int e = 0; e < 8; ++e) hat(drums, rng, b16 + e * 2.f + 1.f, e % 2 ? 0.17f : 0.13f);
    }

    std::vector<float> mix(total, 0.f);
    const long echo = sampleAt(3.f);
    for (size_t i = 0; i < total; ++i) {
        // The total is added before subtracting because size_t has no negative values. The echo
        // sits three sixteenths behind the lead, and at the start of the loop it picks up the
        // lead's last notes.
        const size_t j = (i + total - static_cast<size_t>(echo)) % total;
        mix[i] = bass.buf[i] + lead.buf[i] + 0.28f * lead.buf[j] + arp.buf[i] + drums.buf[i];
    }
    // gentle high cut on the whole mix, run twice round the loop so the
    // filter state is settled where the buffer wraps
    {
        const float a = onePoleCoef(9000.f);
        float y = 0.f;
        std::vector<float> out(total);
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < total; ++i) {
                // The first pass starts from y = 0 and its output is overwritten. The second
                // starts with the state left at the end of the loop, so the first samples follow
                // on from the last.
                y += a * (mix[i] - y);
                out[i] = y;
            }
        }
        mix.swap(out);
    }
    // Levelling comes before the fades, which can just make samples quieter, so the peak cannot
    // rise above kPeak again.
    normalise(mix, kPeak);
    fadeEnds(mix, 0.006f, 0.006f);
    return mix;
}

std::vector<float> makeFire() {
    const float dur = 0.2f;
    const size_t n = static_cast<size_t>(dur * kSampleRate);
    std::vector<float> s(n);
    float ph = 0.f, ph2 = 0.f, lp = 0.f;
    const float a = onePoleCoef(7000.f);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / kSampleRate;
        // The falling pitch makes the zap: 1880 Hz at the start and about 274 Hz after 0.2 s.
        // Meanwhile the pulse widens from 22 to 47 percent, and a sine at half the frequency adds
        // weight below.
        const float hz = 230.f + 1650.f * std::exp(-t / 0.055f);
        const float dt = hz / kSampleRate;
        const float duty = 0.22f + 0.25f * t / dur;
        const float raw = 0.6f * pulse(ph, dt, duty) + 0.45f * std::sin(kTwoPi * ph2);
        lp += a * (raw - lp);
        const float env = std::min(1.f, t / 0.002f) * std::exp(-t / 0.07f);
        s[i] = lp * env;
        ph += dt;
        ph -= std::floor(ph);
        ph2 += dt * 0.5f;
        ph2 -= std::floor(ph2);
    }
    normalise(s, kPeak);
    fadeEnds(s, 0.001f, 0.02f);
    return s;
}

std::vector<float> makeExplosion() {
    const float dur = 0.72f;
    const size_t n = static_cast<size_t>(dur * kSampleRate);
    std::vector<float> s(n);
    Rng rng(0x424F4F4Dull);
    float l1 = 0.f, l2 = 0.f, ph = 0.f, crackle = 0.f, cl = 0.f;
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / kSampleRate;
        const float noise = rng.uniform() * 2.f - 1.f;
        // The blast opens bright at 5380 Hz and closes towards 180 Hz, so the noise sinks from a
        // crack to a rumble.
        const float a = onePoleCoef(180.f + 5200.f * std::exp(-t / 0.09f));
        l1 += a * (noise - l1);
        l2 += a * (l1 - l2);
        const float burst = l2 * 2.2f * std::min(1.f, t / 0.003f) * std::exp(-t / 0.2f);
        // the low thump
        const float hz = 42.f + 90.f * std::exp(-t / 0.05f);
        const float thump = std::sin(kTwoPi * ph) * std::min(1.f, t / 0.002f) * std::exp(-t / 0.15f);
        ph += hz / kSampleRate;
        // sparse crackles of debris
        if (rng.uniform() < 0.0016f * std::exp(-t / 0.3f) * 44100.f / kSampleRate) crackle = rng.range(-1.f, 1.f);
        crackle *= 0.985f;
        cl += onePoleCoef(3000.f) * (crackle - cl);
        s[i] = burst + 0.85f * thump + 0.8f * cl * std::exp(-t / 0.35f);
    }
    // a little saturation makes the blast fuller without clipping
    normalise(s, 1.f);
    // Levelling to 1 beforehand fixes how hard the curve is driven: peaks come out at tanh(2.2),
    // about 0.976, while quiet parts grow by nearly 2.2. The second levelling then sets the final
    // peak.
    for (float& v : s) v = std::tanh(2.2f * v);
    normalise(s, kPeak);
    fadeEnds(s, 0.001f, 0.06f);
    return s;
}

}  // namespace ag
