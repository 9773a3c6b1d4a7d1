// The game's sounds, synthesised from oscillators, noise and envelopes.
#pragma once

#include <vector>

namespace ag {

constexpr int kSampleRate = 44100;

std::vector<float> makeMusic();      // the marching loop, about 30 s
std::vector<float> makeFire();       // the ship's shot
std::vector<float> makeExplosion();  // an invader bursting

}  // namespace ag
