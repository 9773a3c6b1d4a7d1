// In-process figures with Google Benchmark: painting a full frame and the
// partial frames of play, one referee tick, building the window (what the
// start-up does after SDL is up), and whole games played by the scripted
// player of the tests on the simulator's clock. Counters: "allocs" is the
// number of C++ heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "bot.h"
#include "platform/application.h"
#include "platform/backends/null/headless_backend.h"
#include "shell/Tarvok1_01.h"

namespace {
std::atomic<long> g_allocs{0};
}

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The game window on the headless backend, built as at start-up and shown.
struct Rig {
  plat::HeadlessBackend backend{nullptr};
  std::unique_ptr<plat::Application> app;
  std::unique_ptr<TTarvok> game;
  plat::Canvas canvas{442, 538};

  Rig() {
    ResetGameState();
    app = std::make_unique<plat::Application>(backend);
    game = std::make_unique<TTarvok>(*app);
    app->ShowMainForm();
    Repaint();
  }
  ~Rig() {
    game.reset();
    app.reset();
  }
  // As the loop repaints: each dirty rectangle.
  void Repaint() {
    const plat::Window::DirtyAreas dirty = game->TakeDirtyAreas();
    for (int i = 0; i < dirty.count; ++i) game->Paint(canvas, dirty.rects[i]);
  }
};

class Allocs {
 public:
  explicit Allocs(benchmark::State& s) : state_(s), start_(g_allocs.load()) {}
  ~Allocs() {
    state_.counters["allocs"] =
        benchmark::Counter(double(g_allocs.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

void BM_PaintFullFrame(benchmark::State& state) {
  Rig rig;
  const plat::Rect all{0, 0, 442, 538};
  Allocs allocs(state);
  for (auto _ : state) {
    rig.game->Paint(rig.canvas, all);
    benchmark::DoNotOptimize(rig.canvas.Pixels());
  }
}
BENCHMARK(BM_PaintFullFrame);

// One step of the ship: the area it left and the area it took.
void BM_PaintShipStep(benchmark::State& state) {
  Rig rig;
  plat::Image& ship = *rig.game->ship;
  Allocs allocs(state);
  for (auto _ : state) {
    ship.Left = ship.Left == 128 ? 143 : 128;
    rig.Repaint();
  }
}
BENCHMARK(BM_PaintShipStep);

// One move of the formation sideways: five ships, one dirty rectangle.
void BM_PaintFormationStep(benchmark::State& state) {
  Rig rig;
  TTarvok& g = *rig.game;
  plat::Image* const formation[] = {g.e1, g.e2, g.e3, g.e4, g.e5};
  int step = -25;
  Allocs allocs(state);
  for (auto _ : state) {
    for (plat::Image* e : formation) e->Left = e->Left + step;
    step = -step;
    rig.Repaint();
  }
}
BENCHMARK(BM_PaintFormationStep);

// A 20 ms tick of play as the level-10 benchmark plays it: three shots in
// the air rise, the ship steps, and every fifth tick the formation moves.
void BM_PaintPlayingTick(benchmark::State& state) {
  Rig rig;
  TTarvok& g = *rig.game;
  g.ship->Left = 40;
  for (int i = 0; i < 3; ++i) {
    g.FireKeyDown(32);
    g.ship->Left = g.ship->Left + 120;
  }
  rig.Repaint();
  plat::Image* const formation[] = {g.e1, g.e2, g.e3, g.e4, g.e5};
  int tick = 0, step = -25, dir = 15;
  Allocs allocs(state);
  for (auto _ : state) {
    g.shotTimer();
    for (plat::Image* s : {g.shot1, g.shot2, g.shot3})
      if (s->Top < 150) s->Top = 385;
    if (g.ship->Left > 300 || g.ship->Left < 0) dir = -dir;
    g.ship->Left = g.ship->Left + dir;
    if (++tick % 5 == 0) {
      for (plat::Image* e : formation) e->Left = e->Left + step;
      step = -step;
    }
    rig.Repaint();
  }
}
BENCHMARK(BM_PaintPlayingTick);

// The referee's tick with three shots in the air and nothing hit: what runs
// fifty times a second through the handler wrapper of the loop.
void BM_RefereeTick(benchmark::State& state) {
  Rig rig;
  TTarvok& g = *rig.game;
  for (int i = 0; i < 3; ++i) g.FireKeyDown(32);
  rig.Repaint();
  Allocs allocs(state);
  for (auto _ : state) rig.app->Invoke(g.lose->OnTimer);
}
BENCHMARK(BM_RefereeTick);

// Building the window: fonts, pictures, the stored shot, the sound files.
void BM_BuildWindow(benchmark::State& state) {
  plat::HeadlessBackend backend{nullptr};
  plat::Application app(backend);
  Allocs allocs(state);
  for (auto _ : state) {
    ResetGameState();
    auto game = std::make_unique<TTarvok>(app);
    benchmark::DoNotOptimize(game.get());
  }
}
BENCHMARK(BM_BuildWindow)->Unit(benchmark::kMillisecond);

// A whole game, all ten levels won by the scripted player, start-up
// included. "x_real_time": seconds of play per second of computing.
// "start_ms": of each game, the time until the window is built and the
// first look at it; "play_x": the speed of the play after that.
void BM_WholeGame(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  double played_s = 0, start_s = 0, play_s = 0;
  for (auto _ : state) {
    test::BotReport report;
    const auto t0 = Clock::now();
    std::optional<Clock::time_point> built;
    test::Result r = test::PlayWithBot(report, 20 * 60 * 1000,
                                       {[&](plat::HeadlessBackend&) { built = Clock::now(); }});
    const auto t1 = Clock::now();
    if (!r.ended || report.levels_won != 9 || !built) state.SkipWithError("the scripted player lost");
    played_s += double(r.t) / 1000.0;
    start_s += std::chrono::duration<double>(*built - t0).count();
    play_s += std::chrono::duration<double>(t1 - *built).count();
  }
  state.counters["x_real_time"] = benchmark::Counter(played_s, benchmark::Counter::kIsRate);
  state.counters["game_s"] = benchmark::Counter(played_s, benchmark::Counter::kAvgIterations);
  state.counters["start_ms"] =
      benchmark::Counter(start_s * 1000, benchmark::Counter::kAvgIterations);
  state.counters["play_x"] = benchmark::Counter(play_s > 0 ? played_s / play_s : 0);
}
BENCHMARK(BM_WholeGame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
