// What a sound server heard of the game: a recorder for its sink's monitor
// and the analysis of the recording, for tests/xvfb/sound_server_test.sh.
//
//   sound_probe record PREFIX
//     Copies raw mono 16-bit samples from standard input (parec --raw) to
//     PREFIX.raw, and after every read notes in PREFIX.clock how many
//     samples had arrived by then (CLOCK_REALTIME, microseconds), which ties
//     the recording to the times of the keys.
//   sound_probe level PREFIX RATE FROM_US TO_US
//     Prints the loudness (RMS, dB full scale; -999 for silence) of the
//     recording between the two times.
//   sound_probe match PREFIX RATE SOUND_FILE KEY_US...
//     For each key prints "key KEY_US LATENCY_MS MATCH": where after the
//     key (and after the sound of the key before) the recording first looks like the start of
//     SOUND_FILE (decoded as the game decodes it), how long after the key
//     that is, and how alike (normalised correlation, 0 to 1): the sound
//     mixed into music still matches well, music alone does not.
#include <SDL.h>
#include <SDL_mixer.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::int64_t RealtimeMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int Record(const std::string& prefix) {
  std::FILE* raw = std::fopen((prefix + ".raw").c_str(), "wb");
  std::FILE* clock = std::fopen((prefix + ".clock").c_str(), "w");
  if (!raw || !clock) {
    std::perror(prefix.c_str());
    return 1;
  }
  char buffer[4096];
  long long bytes = 0;
  for (;;) {
    const ssize_t got = read(0, buffer, sizeof buffer);
    if (got <= 0) break;
    const std::int64_t now = RealtimeMicros();
    std::fwrite(buffer, 1, std::size_t(got), raw);
    bytes += got;
    std::fprintf(clock, "%lld %lld\n", bytes / 2, static_cast<long long>(now));
    // Both files are read while the recording goes on.
    std::fflush(raw);
    std::fflush(clock);
  }
  std::fclose(raw);
  std::fclose(clock);
  return 0;
}

std::vector<float> ReadRaw(const std::string& path) {
  std::vector<float> samples;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return samples;
  std::int16_t s[2048];
  std::size_t got;
  while ((got = std::fread(s, 2, 2048, f)) > 0)
    for (std::size_t i = 0; i < got; ++i) samples.push_back(s[i] / 32768.f);
  std::fclose(f);
  return samples;
}

// The time of the recording's first sample. Each read brought samples that
// were played some time before they arrived; the read that came soonest
// after its samples gives the best estimate.
double FirstSampleMicros(const std::string& path, int rate) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  double best = 1e300;
  long long n = 0, at = 0;
  while (f && std::fscanf(f, "%lld %lld", &n, &at) == 2)
    best = std::min(best, double(at) - double(n) * 1e6 / rate);
  if (f) std::fclose(f);
  return best;
}

// The sound as the game hears it, decoded by the same mixer, at the rate
// of the recording, mixed down to mono.
std::vector<float> Decode(const std::string& path, int rate) {
  std::vector<float> mono;
  SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (SDL_Init(SDL_INIT_AUDIO) != 0 || Mix_OpenAudio(rate, AUDIO_S16SYS, 2, 4096) != 0) {
    std::fprintf(stderr, "sound_probe: cannot open the mixer: %s\n", SDL_GetError());
    return mono;
  }
  Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
  if (!chunk) {
    std::fprintf(stderr, "sound_probe: cannot decode %s: %s\n", path.c_str(), Mix_GetError());
    return mono;
  }
  const auto* s = reinterpret_cast<const std::int16_t*>(chunk->abuf);
  for (Uint32 i = 0; i + 1 < chunk->alen / 2; i += 2) mono.push_back((s[i] + s[i + 1]) / 65536.f);
  Mix_FreeChunk(chunk);
  Mix_CloseAudio();
  SDL_Quit();
  return mono;
}

struct Recording {
  std::vector<float> samples;
  int rate = 0;
  double t0 = 0;  // CLOCK_REALTIME of the first sample, microseconds
  std::size_t Index(double micros) const {
    const double i = (micros - t0) * rate / 1e6;
    return i < 0 ? 0 : i > double(samples.size()) ? samples.size() : std::size_t(i);
  }
};

bool Load(const std::string& prefix, const char* rate, Recording* r) {
  r->rate = std::atoi(rate);
  r->samples = ReadRaw(prefix + ".raw");
  if (r->samples.empty() || r->rate <= 0) {
    std::fprintf(stderr, "sound_probe: no recording in %s.raw\n", prefix.c_str());
    return false;
  }
  r->t0 = FirstSampleMicros(prefix + ".clock", r->rate);
  return true;
}

int Level(char** argv) {
  Recording r;
  if (!Load(argv[2], argv[3], &r)) return 1;
  const std::size_t from = r.Index(std::atof(argv[4])), to = r.Index(std::atof(argv[5]));
  double energy = 0;
  for (std::size_t i = from; i < to; ++i) energy += double(r.samples[i]) * r.samples[i];
  const double rms = to > from ? std::sqrt(energy / double(to - from)) : 0;
  std::printf("%.1f\n", rms > 0 ? 20 * std::log10(rms) : -999.0);
  return 0;
}

int Match(int argc, char** argv) {
  Recording r;
  if (!Load(argv[2], argv[3], &r)) return 1;
  std::vector<float> sound = Decode(argv[4], r.rate);
  if (sound.empty()) return 1;
  const std::vector<float>& rec = r.samples;
  auto index = [&](double micros) { return r.Index(micros); };
  const int rate = r.rate;
  const double t0 = r.t0;

  // The first 80 ms of the sound: its attack, which the music around it
  // does not resemble.
  sound.resize(std::min<std::size_t>(sound.size(), std::size_t(rate) * 80 / 1000));
  const std::size_t m = sound.size();
  double sound_energy = 0;
  for (float v : sound) sound_energy += double(v) * v;
  // The sounds come in the keys' order, each after its key and after the
  // sound of the key before, however late a busy machine plays them: each
  // key's is the first place, from 50 ms before the key (the clocks agree
  // to a few milliseconds) or from the end of the sound before, where the
  // recording is as alike as a sound heard (kHeard), taken at its best
  // within the sound's length. A key whose sound is not there gets the
  // best match found after it, below kHeard.
  constexpr double kHeard = 0.5;
  std::size_t after = 0;
  const std::size_t last = rec.size() > m ? rec.size() - m : 0;
  for (int k = 5; k < argc; ++k) {
    const double key = std::atof(argv[k]);
    const std::size_t first = std::max(index(key - 50000), after);
    double best = 0;
    std::size_t best_at = first;
    std::size_t heard_until = 0;  // where the search stops once a sound is heard
    double window = 0;
    for (std::size_t i = first; i < first + m && i < rec.size(); ++i) window += double(rec[i]) * rec[i];
    for (std::size_t lag = first; lag < last; ++lag) {
      if (heard_until && lag >= heard_until) break;
      double dot = 0;
      for (std::size_t i = 0; i < m; ++i) dot += double(rec[lag + i]) * sound[i];
      const double norm = std::sqrt(window * sound_energy);
      const double match = norm > 0 ? dot / norm : 0;
      if (match > best) {
        best = match;
        best_at = lag;
      }
      if (match >= kHeard && !heard_until) heard_until = lag + m;
      window += double(rec[lag + m]) * rec[lag + m] - double(rec[lag]) * rec[lag];
      if (window < 0) window = 0;
    }
    if (best >= kHeard) after = best_at + m;
    const double at = t0 + double(best_at) * 1e6 / rate;
    std::printf("key %.0f %.1f %.3f\n", key, (at - key) / 1000, best);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "record" && argc == 3) return Record(argv[2]);
  if (mode == "level" && argc == 6) return Level(argv);
  if (mode == "match" && argc >= 6) return Match(argc, argv);
  std::fprintf(stderr,
               "usage: sound_probe record PREFIX\n"
               "       sound_probe level PREFIX RATE FROM_US TO_US\n"
               "       sound_probe match PREFIX RATE SOUND_FILE KEY_US...\n");
  return 2;
}
