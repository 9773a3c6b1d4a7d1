// The timer and loop semantics of the platform layer, on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/backends/null/headless_backend.h"
#include "platform/window.h"

namespace {

struct Tick {
  std::string timer;
  std::int64_t t;
  bool operator==(const Tick&) const = default;
};

// A bare window with timers A (interval a), B (interval b), both enabled,
// recording each tick; steps drive the loop as the simulator does.
class TimerRig {
 public:
  using Step = std::function<void(TimerRig&, plat::HeadlessBackend&)>;

  TimerRig(int a, int b) {
    A = &window.Add(std::make_unique<plat::Timer>(window, "A", nullptr));
    B = &window.Add(std::make_unique<plat::Timer>(window, "B", nullptr));
    A->Interval.Init(a);
    B->Interval.Init(b);
    A->OnTimer = [this] { Record("A"); };
    B->OnTimer = [this] { Record("B"); };
    A->Start();
    B->Start();
    app.SetMainForm(&window);
  }
  void Record(const std::string& name) {
    ticks.push_back({name, app.Now()});
    if (auto it = on_tick.find(name); it != on_tick.end()) it->second();
  }
  void Run(std::vector<Step> steps) {
    std::size_t next = 0;
    feeder = [this, steps, next](plat::HeadlessBackend& b) mutable {
      if (next == steps.size()) return false;
      steps[next++](*this, b);
      return true;
    };
    try {
      app.Run();
    } catch (const plat::EndOfInput&) {
    }
  }

  std::function<bool(plat::HeadlessBackend&)> feeder;
  plat::HeadlessBackend backend{[this](plat::HeadlessBackend& b) { return feeder(b); }};
  plat::Application app{backend};
  plat::Window window{app, 10, 10};
  plat::Timer* A;
  plat::Timer* B;
  std::vector<Tick> ticks;
  std::map<std::string, std::function<void()>> on_tick;
};

TimerRig::Step Wait(std::int64_t ms) {
  return [ms](TimerRig&, plat::HeadlessBackend& b) { b.Advance(ms); };
}
TimerRig::Step Do(std::function<void(TimerRig&)> f) {
  return [f](TimerRig& r, plat::HeadlessBackend&) { f(r); };
}

TEST(Timers, TickEveryIntervalFromEnablingAndSameInstantInDescriptionOrder) {
  TimerRig rig(20, 30);
  rig.Run({Wait(60)});
  // At 60 both fall due: A first, as it comes first in the window.
  std::vector<Tick> want = {{"A", 20}, {"B", 30}, {"A", 40}, {"A", 60}, {"B", 60}};
  EXPECT_EQ(rig.ticks, want);
}

TEST(Timers, SettingTheSameValueKeepsThePeriodARealChangeRestartsIt) {
  TimerRig rig(100, 1000);
  rig.B->Enabled.Init(false);
  rig.B->Start();
  rig.Run({
      Wait(50),
      Do([](TimerRig& r) {
        r.A->Enabled = true;    // already on: nothing changes
        r.A->Interval = 100;    // same interval: nothing changes
      }),
      Wait(60),                 // t = 110: the tick at 100 came on time
      Do([](TimerRig& r) { r.A->Interval = 40; }),  // restarts at 110
      Wait(100),                // ticks at 150, 190
      Do([](TimerRig& r) {
        r.A->Enabled = false;
        r.A->Enabled = true;    // off and on: a fresh period from 210
      }),
      Wait(50),
  });
  std::vector<Tick> want = {{"A", 100}, {"A", 150}, {"A", 190}, {"A", 250}};
  EXPECT_EQ(rig.ticks, want);
}

TEST(Timers, AHandlerThatDisablesALaterTimerDueAtTheSameInstantStopsItsTick) {
  TimerRig rig(20, 20);
  rig.on_tick["A"] = [&] {
    if (rig.app.Now() == 40) rig.B->Enabled = false;
  };
  rig.Run({Wait(100)});
  std::vector<Tick> want = {{"A", 20}, {"B", 20}, {"A", 40}, {"A", 60}, {"A", 80}, {"A", 100}};
  EXPECT_EQ(rig.ticks, want);
}

TEST(Timers, ZeroIntervalOrDisabledNeverTicks) {
  TimerRig rig(0, 20);
  rig.B->Enabled = false;
  rig.Run({Wait(1000)});
  EXPECT_TRUE(rig.ticks.empty());
  EXPECT_FALSE(rig.A->Due().has_value());
}

TEST(Timers, LateTicksAreNotQueuedAndThePeriodKeepsItsGrid) {
  TimerRig rig(20, 1000);
  rig.A->Start();  // due at 20
  // The clock jumped to 75: one tick now, the next on the grid at 80.
  rig.A->Advance(75);
  EXPECT_EQ(rig.A->Due(), 80);
  rig.A->Advance(80);
  EXPECT_EQ(rig.A->Due(), 100);
}

TEST(Timers, SixtySecondsOfTwentyMillisecondTicksCountExactly3000) {
  TimerRig rig(20, 1000);
  rig.Run({Wait(60000)});
  int a = 0;
  for (const Tick& t : rig.ticks) a += t.timer == "A";
  EXPECT_EQ(a, 3000);
  EXPECT_EQ(rig.ticks.back().t, 60000);
}

}  // namespace

// A watching timer (W) beside a timer that changes the window (C, which
// moves a shape): W's idle ticks are left out, the loop does not wake for
// them, and after any change W ticks on its own grid as if it had never
// stopped. At an instant both are due, the one first in the window runs
// first, so W either still finds nothing or already sees the change.
struct WatchRig {
  explicit WatchRig(bool watcher_first) : rig(20, 70) {
    W = watcher_first ? rig.A : rig.B;
    C = watcher_first ? rig.B : rig.A;
    W->Interval.Init(20);
    C->Interval.Init(70);
    W->Start();
    C->Start();
    W->Watches = true;
    shape = &rig.window.Add(std::make_unique<plat::Shape>(rig.window, "S", nullptr));
    rig.on_tick[C->Name()] = [this] { shape->Left += 1; };
  }
  std::vector<std::int64_t> WatcherTicks() const {
    std::vector<std::int64_t> t;
    for (const Tick& k : rig.ticks)
      if (k.timer == W->Name()) t.push_back(k.t);
    return t;
  }
  TimerRig rig;
  plat::Timer* W;
  plat::Timer* C;
  plat::Shape* shape;
};

TEST(Timers, WatchingTimerSleepsWhileNothingChangesAndKeepsItsGrid) {
  struct Case {
    bool watcher_first;
    std::vector<std::int64_t> want;
  };
  // C changes the shape at 70, 140, 210 and 280. W ticks at 20 and finds
  // nothing; after 70 it ticks at 80; at 140 and 280 (both on W's grid) it
  // runs before C and finds nothing, or after C and sees the change.
  for (const Case& c : {Case{true, {20, 80, 160, 220, 300}}, Case{false, {20, 80, 140, 220, 280}}}) {
    SCOPED_TRACE(c.watcher_first ? "watcher first" : "watcher second");
    WatchRig w(c.watcher_first);
    std::optional<std::int64_t> deadline_at_30;
    w.rig.Run({Wait(30), Do([&](TimerRig& r) { deadline_at_30 = r.app.NextDeadline(); }),
               Wait(300)});
    EXPECT_EQ(w.WatcherTicks(), c.want);
    // At 30 the loop sleeps until C's tick at 70: W's ticks at 40 and 60
    // would find nothing.
    EXPECT_EQ(deadline_at_30, std::optional<std::int64_t>(70));
  }
}

TEST(Timers, WatchingTimerWakesOnTheGridAfterAChangeFromOutsideItsTimers) {
  WatchRig w(true);
  w.C->Enabled = false;
  // A change at 47 that no timer made (a key handler, a test, the window):
  // W's next tick is its grid's 60, not 47.
  w.rig.Run({Wait(47), Do([&](TimerRig&) { w.shape->Top += 5; }), Wait(100)});
  EXPECT_EQ(w.WatcherTicks(), (std::vector<std::int64_t>{20, 60}));
}

TEST(Timers, WatchingTimerThatChangesSomethingTicksAgain) {
  WatchRig w(true);
  w.C->Enabled = false;
  // Its first two ticks move the shape, the third finds it where it wants it.
  w.rig.on_tick[w.W->Name()] = [&] {
    if (w.shape->Left < 2) w.shape->Left += 1;
  };
  w.rig.Run({Wait(200)});
  EXPECT_EQ(w.WatcherTicks(), (std::vector<std::int64_t>{20, 40, 60}));
  EXPECT_EQ(w.shape->Left, 2);
}

TEST(Timers, SettledDeadlineCatchesUpToWhereTickingWouldHaveBroughtIt) {
  struct Case {
    std::int64_t now;
    std::optional<std::int64_t> round_from;  // a round of ticks is running
    std::int64_t want;
  };
  // A 20 ms timer started at 0, its deadline left at 20 while settled.
  for (const Case& c : {
           Case{10, std::nullopt, 20},  // not yet due: stays
           Case{143, std::nullopt, 160},  // between rounds: past now
           Case{140, std::nullopt, 160},  // the ticks of 140 have run
           Case{140, 140, 140},           // the round of 140 runs: still to come in it
           Case{143, 121, 140},           // woke late for 121: 140 was missed, runs now
           Case{143, 141, 160},           // woke late for 141: 140 had run before
       }) {
    SCOPED_TRACE(c.now);
    TimerRig rig(20, 1000);
    rig.A->CatchUp(c.now, c.round_from);
    EXPECT_EQ(rig.A->Due(), std::optional<std::int64_t>(c.want));
  }
}
