// The verifier processes: runs replayed in a process of the service's own
// program (--verifier), one after the other, with what the game's own code
// makes of them; over a limit the run is refused with its reason and the
// next one is replayed by a new process; a verifier that dies, stops or
// does not read is replaced, and the run replayed again. And the judgement
// of a run against its session's clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sqlite3.h>

#include "runs/outcome.h"
#include "runs/script.h"
#include "server/metrics.h"
#include "server/store.h"
#include "server/verifier_limits.h"
#include "server/verifier_process.h"
#include "server/verifiers.h"

extern char** environ;

namespace scores {
// Failures name the values as the database does.
void PrintTo(RunStatus v, std::ostream* os) { *os << Name(v); }
void PrintTo(RunList v, std::ostream* os) { *os << '"' << Name(v) << '"'; }
void PrintTo(ReasonKind v, std::ostream* os) { *os << '"' << Name(v) << '"'; }
}  // namespace scores

namespace {

const std::string kHeader = sim::RunFileHeader("recorded 2026-12-17 07:00:00 UTC, scale 1") + "\n";

// The program and the game's data as the build has them, or copies that
// the tests' user can reach (tests/server/as_service_user.sh names them).
std::string Program() {
  const char* copy = std::getenv("MELDRA_TEST_SCORES_PROGRAM");
  return copy ? copy : MELDRA_SCORES_PATH;
}

std::string DataDir() {
  const char* copy = std::getenv("MELDRA_TEST_DATA");
  return copy ? copy : MELDRA_SOURCE_DIR;
}

scores::VerifierProcess Verifier(scores::VerifierLimits limits = {}) {
  return scores::VerifierProcess(Program(), DataDir(), limits);
}

TEST(Verifier, RunsOneAfterTheOtherComeToWhatTheGameItselfMakesOfThem) {
  auto verifier = Verifier();
  const std::string runs[] = {
      kHeader + "wait 40000\n",
      kHeader + "keydown 39\nwait 800\nkeyup 39\npress 32\nwait 40000\nclick btnlose\nwait 30000\n",
      kHeader + "wait 100\njump\n",
      "wait 40000\n",
      kHeader + "wait 1000\n",
  };
  for (const std::string& run : runs) {
    SCOPED_TRACE(run);
    const runs::Outcome in_process = runs::ReplayOutcome(run);
    const runs::Outcome verified = verifier.Verify(run);
    EXPECT_EQ(verified.counts, in_process.counts);
    EXPECT_EQ(verified.reason_kind, in_process.reason_kind);
    EXPECT_EQ(verified.reason, in_process.reason);
    EXPECT_EQ(verified.score, in_process.score);
    EXPECT_EQ(verified.level, in_process.level);
    EXPECT_EQ(verified.game_ms, in_process.game_ms);
    EXPECT_EQ(verified.length_ms, in_process.length_ms);
  }
}

TEST(Verifier, OverALimitOrKilledTheRunIsRefusedAndTheNextOneIsReplayedAfresh) {
  scores::VerifierLimits limits;
  // Far above what the run after the endless one costs (0.1-0.2 s even in
  // the sanitizer build): a virtual machine whose cores are all busy counts
  // several times the CPU time for the same work, and a limit of 1 s ended
  // that run too.
  limits.cpu_seconds = 4;
  // The clock's deadline is far beyond: beside busy cores a second of CPU
  // time may take many on the clock, and the CPU limit must end the run.
  limits.wall_seconds = 300;
  limits.game_ms = 1LL << 40;
  auto verifier = Verifier(limits);
  // Three years of a shot timer that never stops: far more than the limit
  // of CPU time in any build (eleven days take 1-3 s in the optimised one).
  std::string years = kHeader + "press 32\n";
  for (int i = 0; i < 100; ++i) years += "wait 1000000000\n";
  const runs::Outcome endless = verifier.Verify(years);
  EXPECT_FALSE(endless.counts);
  EXPECT_EQ(endless.reason_kind, "cpu_limit");
  EXPECT_NE(endless.reason.find("4 s of CPU time"), std::string::npos) << endless.reason;

  const runs::Outcome after = verifier.Verify(kHeader + "wait 40000\n");
  EXPECT_TRUE(after.counts) << after.reason;

  // The game time a run may last, by default.
  auto plain = Verifier();
  const runs::Outcome long_run = plain.Verify(kHeader + "wait 20000000\n");
  EXPECT_EQ(long_run.reason_kind, "game_time_limit");
}

// A process's state letter, from /proc.
struct ProcStat {
  char state = '?';
};
ProcStat Stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcStat st;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (fields >> field) f.push_back(field);
  if (f.empty()) return st;
  st.state = f[0][0];
  return st;
}

// Waits, for a minute at most, until `done` holds for the process.
bool WaitFor(pid_t pid, const std::function<bool(const ProcStat&)>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done(Stat(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// As many shots as a run file can hold, one as soon as the last is gone,
// for more than an hour: it counts, and takes the verifier a good part of
// a second.
std::string LongRun() {
  std::string run = kHeader;
  while (run.size() < 250 * 1024) run += "wait 280\npress 32\n";
  return run;
}
const std::string kLongRun = LongRun();

TEST(Verifier, AVerifierKilledWhileItWaitsIsReplacedAndTheRunVerified) {
  auto verifier = Verifier();
  ASSERT_TRUE(verifier.Verify(kHeader + "wait 40000\n").counts);
  const pid_t first = verifier.Pid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // Dead for certain (a zombie until the pool collects it).
  ASSERT_TRUE(WaitFor(first, [](const ProcStat& s) { return s.state == 'Z'; }));
  const runs::Outcome after = verifier.Verify(kHeader + "wait 40000\n");
  EXPECT_TRUE(after.counts) << after.reason;
  EXPECT_NE(verifier.Pid(), first);
}

// The bytes a process has read and written so far (/proc/PID/io).
std::pair<long long, long long> ReadAndWritten(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  long long r = -1, w = -1;
  for (std::string key; in >> key;) {
    long long v = 0;
    in >> v;
    if (key == "rchar:") r = v;
    if (key == "wchar:") w = v;
  }
  return {r, w};
}

// Whether the process waits in a read of its standard input.
bool WaitsForInput(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, fd;
  in >> number >> fd;
  return number == std::to_string(SYS_read) && fd == "0x0";
}

// Kills `pid` in the middle of the replay of a run of `length` bytes: it
// is stopped, again and again, until it has read the whole run and not yet
// written its answer (its counts of bytes from before the run are `before`).
bool KillInTheMiddle(pid_t pid, std::pair<long long, long long> before, std::size_t length) {
  for (int i = 0; i < 20000; ++i) {
    kill(pid, SIGSTOP);
    if (!WaitFor(pid, [](const ProcStat& s) { return s.state == 'T' || s.state == 'Z'; }))
      return false;
    const auto [r, w] = ReadAndWritten(pid);
    if (w != before.second) return false;  // it answered: the run was too short
    if (r >= before.first + static_cast<long long>(length)) return kill(pid, SIGKILL) == 0;
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Verifier, ARunWhoseVerifierIsKilledInTheMiddleIsReplayedOnAFreshOne) {
  auto verifier = Verifier();
  ASSERT_TRUE(verifier.Verify(kHeader + "wait 40000\n").counts);
  const pid_t first = verifier.Pid();
  const auto before = ReadAndWritten(first);
  const runs::Outcome alone = runs::ReplayOutcome(kLongRun);
  ASSERT_TRUE(alone.counts) << alone.reason;
  bool killed_in_the_middle = false;
  std::thread killer([&] { killed_in_the_middle = KillInTheMiddle(first, before, kLongRun.size()); });
  const runs::Outcome killed = verifier.Verify(kLongRun);
  killer.join();
  ASSERT_TRUE(killed_in_the_middle);
  EXPECT_TRUE(killed.counts) << killed.reason;
  EXPECT_EQ(killed.score, alone.score);
  EXPECT_EQ(killed.game_ms, alone.game_ms);
  EXPECT_EQ(killed.final_state, alone.final_state);
  EXPECT_NE(verifier.Pid(), first);
}

// The run after the one replaying goes into the verifier's pipe with it:
// the verifier replays it on its own once it has answered, and its answer
// is that run's, never the one before's or one nobody asked for.
TEST(Verifier, TheNextRunWrittenAheadIsReplayedAtOnceAndAnsweredAsItself) {
  auto verifier = Verifier();
  const std::string first = kHeader + "wait 40000\n";
  const std::string second =
      kHeader + "keydown 39\nwait 800\nkeyup 39\npress 32\nwait 40000\nclick btnlose\nwait 30000\n";
  const std::string other = kHeader + "wait 100\njump\n";
  ASSERT_TRUE(verifier.Verify(first).counts);
  const pid_t pid = verifier.Pid();
  ASSERT_TRUE(verifier.Verify(first, {}, 1000, &second).counts);
  // The second run was in the pipe before the first was answered, so the
  // verifier waits for input again only once it has answered that too.
  bool waits = false;
  for (int i = 0; i < 6000 && !(waits = WaitsForInput(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waits);
  // Its answer is there: it comes even from a verifier stopped now.
  const runs::Outcome in_process = runs::ReplayOutcome(second);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(WaitFor(pid, [](const ProcStat& s) { return s.state == 'T'; }));
  const runs::Outcome verified = verifier.Verify(second, {}, 1000, &second);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(verified.score, in_process.score);
  EXPECT_EQ(verified.final_state, in_process.final_state);
  EXPECT_EQ(verifier.Pid(), pid);

  // The pool took another run in the end: the verifier, busy with the
  // second again, is replaced, and the answer is the other run's.
  const runs::Outcome other_alone = runs::ReplayOutcome(other);
  const runs::Outcome other_verified = verifier.Verify(other);
  EXPECT_EQ(other_verified.counts, other_alone.counts);
  EXPECT_EQ(other_verified.reason, other_alone.reason);
  EXPECT_NE(verifier.Pid(), pid);
  // And one run after another, each the next one's ahead, as the pool has them.
  const std::string runs[] = {first, second, other, kLongRun, first, other};
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(i);
    const runs::Outcome alone = runs::ReplayOutcome(runs[i]);
    const runs::Outcome v =
        verifier.Verify(runs[i], {}, 1000, i + 1 < std::size(runs) ? &runs[i + 1] : nullptr);
    EXPECT_EQ(v.counts, alone.counts);
    EXPECT_EQ(v.reason, alone.reason);
    EXPECT_EQ(v.score, alone.score);
    EXPECT_EQ(v.final_state, alone.final_state);
  }
}

TEST(Verifier, AStoppedVerifierIsReplacedWhenItDoesNotTakeTheRun) {
  // The stopped one is given up after its write deadline; a fresh one
  // starting on a busy machine (the sanitizer build's start-up too) must
  // take the run well within it, so the deadline has room for that.
  scores::VerifierLimits limits;
  limits.write_ms = 10000;
  auto verifier = Verifier(limits);
  ASSERT_TRUE(verifier.Verify(kHeader + "wait 40000\n").counts);
  const pid_t first = verifier.Pid();
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  ASSERT_TRUE(WaitFor(first, [](const ProcStat& s) { return s.state == 'T'; }));
  // More than a pipe holds: the write cannot finish into a stopped reader.
  std::string big = kHeader;
  while (big.size() < 200 * 1024) big += "# " + std::string(98, 'x') + "\n";
  big += "wait 40000\n";
  const runs::Outcome outcome = verifier.Verify(big);
  EXPECT_TRUE(outcome.counts) << outcome.reason;
  EXPECT_NE(verifier.Pid(), first);
}

// A verifier that stands in for the real one: a shell script, so that how
// it fails is certain.
class FakeVerifier : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "meldra-fake-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The script: it notes each start in `starts`, then runs `body`.
  std::string Script(const std::string& body) {
    const std::string path = dir_ + "/verifier.sh";
    std::ofstream(path) << "#!/bin/sh\necho x >> '" << dir_ << "/starts'\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  int Starts() {
    std::ifstream in(dir_ + "/starts");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string dir_;
};

TEST_F(FakeVerifier, ARunIsRejectedAsCrashingOnlyWhenAFreshVerifierDiesOnItAgain) {
  // Reads the run whole, then dies by a signal: every time.
  scores::VerifierProcess always(
      Script("read n\nhead -c \"$n\" > /dev/null\nkill -SEGV $$\n"), MELDRA_SOURCE_DIR);
  const runs::Outcome crashed = always.Verify(kHeader + "wait 40000\n");
  EXPECT_EQ(crashed.reason_kind, "crashed");
  EXPECT_NE(crashed.reason.find("signal 11"), std::string::npos) << crashed.reason;
  EXPECT_EQ(Starts(), 2);
}

TEST_F(FakeVerifier, AVerifierThatDiesOnceUnderARunLeavesItToTheNext) {
  // The first start dies on the run; the next is the real verifier.
  scores::VerifierProcess once(
      Script("if [ \"$(wc -l < '" + dir_ + "/starts')\" -eq 1 ]; then\n"
             "  read n; head -c \"$n\" > /dev/null; kill -KILL $$\nfi\n"
             "exec '" + Program() + "' \"$@\"\n"),
      DataDir());
  const runs::Outcome outcome = once.Verify(kHeader + "wait 40000\n");
  EXPECT_TRUE(outcome.counts) << outcome.reason;
  EXPECT_EQ(Starts(), 2);
}

// A verifier that dies under the run it was given ahead died replaying it,
// as under any other: the run is replayed on a fresh one, and rejected only
// when that one dies on it too.
TEST_F(FakeVerifier, ADeathUnderTheRunWrittenAheadCountsAsOneUnderThatRun) {
  const std::string first = kHeader + "wait 100\njump\n", second = kHeader + "wait 40000\n";
  const runs::Outcome second_alone = runs::ReplayOutcome(second);
  ASSERT_TRUE(second_alone.counts) << second_alone.reason;
  struct Case {
    const char* name;
    std::string after_the_first;  // what each start does once the first start has answered
    bool counts;
    const char* reason_kind;
  };
  const Case cases[] = {
      {"only the first start dies", "exec '" + Program() + "' \"$@\"\n", true, ""},
      {"every start dies", "read n\nhead -c \"$n\" > /dev/null\nkill -SEGV $$\n", false, "crashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/starts");
    // The first start answers the first run, reads the one after it and
    // dies; the starts after it do what the case says.
    scores::VerifierProcess verifier(
        Script("if [ \"$(wc -l < '" + dir_ + "/starts')\" -eq 1 ]; then\n"
               "  read n; head -c \"$n\" > /dev/null; echo '{\"counts\":true,\"score\":7}'\n"
               "  read n; head -c \"$n\" > /dev/null; kill -KILL $$\nfi\n" +
               c.after_the_first),
        DataDir());
    const runs::Outcome answered = verifier.Verify(first, {}, 1000, &second);
    EXPECT_TRUE(answered.counts);
    EXPECT_EQ(answered.score, 7);
    // Dead for certain before the second run is asked for.
    ASSERT_TRUE(WaitFor(verifier.Pid(), [](const ProcStat& s) { return s.state == 'Z'; }));
    const runs::Outcome outcome = verifier.Verify(second);
    EXPECT_EQ(outcome.counts, c.counts) << outcome.reason;
    EXPECT_EQ(outcome.reason_kind, c.reason_kind);
    if (c.counts) EXPECT_EQ(outcome.game_ms, second_alone.game_ms);
    EXPECT_EQ(Starts(), 2);
  }
}

TEST_F(FakeVerifier, AVerifierThatNeverAnswersIsGivenUpOnItsDeadlineTwice) {
  // Reads the run and sleeps: the wall clock's deadline is the run's
  // verdict only on the second, fresh verifier.
  scores::VerifierLimits limits;
  limits.cpu_seconds = 0;  // a deadline of 10 s on the clock
  scores::VerifierProcess silent(Script("read n\nhead -c \"$n\" > /dev/null\nexec sleep 600\n"),
                                 MELDRA_SOURCE_DIR, limits);
  const runs::Outcome outcome = silent.Verify(kHeader + "wait 40000\n");
  EXPECT_EQ(outcome.reason_kind, "cpu_limit");
  EXPECT_NE(outcome.reason.find("on the clock"), std::string::npos) << outcome.reason;
  EXPECT_EQ(Starts(), 2);
}

TEST_F(FakeVerifier, AStopAsksAVerifierInTheMiddleOfARunToGiveUpAtOnce) {
  scores::VerifierProcess silent(Script("read n\nhead -c \"$n\" > /dev/null\nexec sleep 600\n"),
                                 MELDRA_SOURCE_DIR);
  std::atomic<bool> stop{false};
  silent.StopWhen(&stop);
  std::thread stopper([&] {
    // Once the script has started (and so has the run written to it).
    for (int i = 0; i < 6000 && Starts() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const runs::Outcome outcome = silent.Verify(kHeader + "wait 40000\n");
  stopper.join();
  EXPECT_EQ(outcome.reason_kind, "verifier_failed");
  // Far below the 30 s the run would have on the clock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(Starts(), 1);
}

TEST(Verifier, AVerifierThatCannotRunLeavesTheRunWaiting) {
  scores::VerifierProcess missing("/nonexistent/meldra-tarvok-scores", DataDir());
  EXPECT_EQ(missing.Verify(kHeader + "wait 40000\n").reason_kind, "verifier_failed");
  scores::VerifierProcess no_data(Program(), "/nonexistent");
  EXPECT_EQ(no_data.Verify(kHeader + "wait 40000\n").reason_kind, "verifier_failed");
}

// What a run's replay could try under the verifier's limits, each in a
// process of its own forked from this one that enters the limits first
// (the verifier's own EnterVerifierLimits) and ends with 0 when the
// attempt came out as the limits say.
struct Attempt {
  const char* what;
  std::function<bool()> refused;
  bool under_sanitizers = true;  // false: a limit those builds go without
};

// The status the child of `attempt` ended with.
int UnderLimits(const scores::VerifierLimits& limits, const std::function<bool()>& attempt) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::string error;
    if (!scores::EnterVerifierLimits(limits, DataDir(), &error)) _exit(3);
    _exit(attempt() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

// True when a call that should start a process failed with `err` (and no
// process was started: a child that does start ends at once with 2).
bool FailedWith(long result, int err) {
  if (result == 0) _exit(2);
  if (result > 0) waitpid(pid_t(result), nullptr, 0);
  return result == -1 && errno == err;
}

TEST(Verifier, ItsLimitsRefuseFilesProcessesMemoryAndCpuAndLetThreadsBe) {
  char folder[] = "/tmp/meldra-limits-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/written";
  const int inherited = open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  ASSERT_GE(inherited, 3);
  scores::VerifierLimits limits;  // 512 MiB of address space
  char true_path[] = "/bin/true";
  char* const argv[] = {true_path, nullptr};
  const Attempt attempts[] = {
      {"a file written",
       [&] {
         const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         return fd >= 0 && write(fd, "x", 1) == -1 && errno == EFBIG;
       }},
      {"a descriptor of the parent's",
       [&] { return fcntl(inherited, F_GETFD) == -1 && errno == EBADF; }},
      {"more than 64 descriptors",
       [] {
         for (int i = 0; i < 100; ++i)
           if (open("/dev/null", O_RDONLY) < 0) return errno == EMFILE;
         return false;
       }},
      {"the working directory is the game's data",
       [] {
         return std::filesystem::equivalent(std::filesystem::current_path(), DataDir()) &&
                std::filesystem::exists("images");
       }},
      {"fork", [] { return FailedWith(fork(), EPERM); }},
      {"vfork", [] { return FailedWith(vfork(), EPERM); }},
      {"clone without CLONE_THREAD",
       [] { return FailedWith(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0), EPERM); }},
      {"clone3", [] { return FailedWith(syscall(SYS_clone3, nullptr, 0), ENOSYS); }},
      {"execve", [&] { return FailedWith(execve(argv[0], argv, environ), EPERM); }},
      {"execveat",
       [&] {
         return FailedWith(syscall(SYS_execveat, AT_FDCWD, argv[0], argv, environ, 0), EPERM);
       }},
      {"posix_spawn",
       [&] {
         pid_t child = -1;
         const int rc = posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ);
         if (rc == 0) waitpid(child, nullptr, 0);
         return rc != 0;
       }},
      {"system", [] { return std::system("exit 0") != 0; }},
      {"a thread",
       [] {
         std::atomic<bool> ran = false;
         std::thread([&] { ran = true; }).join();
         return ran.load();
       }},
      {"memory within the address space",
       [] {
         volatile char* block = static_cast<char*>(::operator new(64 << 20));
         block[(64 << 20) - 1] = 1;
         const bool kept = block[(64 << 20) - 1] == 1;
         ::operator delete(const_cast<char*>(block));
         return kept;
       }},
      {"more memory than the address space",
       [] {
         try {
           // Not a new-expression, which the compiler may leave out.
           ::operator delete(::operator new(std::size_t(1) << 30));
           return false;
         } catch (const std::bad_alloc&) {
           return true;
         }
       },
       false},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
#ifdef MELDRA_SANITIZED
    if (!a.under_sanitizers) continue;
#endif
    const int status = UnderLimits(limits, a.refused);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  close(inherited);
  // Nothing was written: the file may exist, empty.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(file, ec), 0u);

  // The CPU time: over it, SIGXCPU ends the process.
  limits.cpu_seconds = 1;
  const int spun = UnderLimits(limits, [] {
    scores::LimitCpuForNextRun(1);
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
    return false;
  });
  EXPECT_TRUE(WIFSIGNALED(spun) && WTERMSIG(spun) == SIGXCPU) << "status " << spun;
  std::filesystem::remove_all(folder);
}

// The verifier ends with 0 at the end of its input, in the sanitizers'
// builds after their leak check, which their limits must let run.
TEST(Verifier, AVerifierEndsCleanlyAtTheEndOfItsInput) {
  int to[2], from[2];
  ASSERT_EQ(pipe(to), 0);
  ASSERT_EQ(pipe(from), 0);
  const std::string program = Program(), data = DataDir();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    execl(program.c_str(), program.c_str(), "--verifier", "--data", data.c_str(), nullptr);
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  const std::string run = kHeader + "wait 40000\n";
  const std::string request = std::to_string(run.size()) + "\n" + run;
  ASSERT_EQ(write(to[1], request.data(), request.size()), ssize_t(request.size()));
  close(to[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(from[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  close(from[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(answer.find("\"counts\":true"), std::string::npos) << answer;
}

TEST(Verifier, ARunUnderASessionIsLiveOnlyWhenPlayedInRealTime) {
  runs::Outcome o;
  o.counts = true;
  o.version = "1.8";
  o.score = 120;
  o.level = 3;
  o.game_ms = 50000;
  o.length_ms = 80000;
  constexpr auto kVerified = scores::RunStatus::kVerified, kRejected = scores::RunStatus::kRejected;
  struct Case {
    std::string session;
    scores::Millis wall_ms;  // from the session's start to the submission
    scores::RunStatus status;
    scores::RunList list;
  } cases[] = {
      {"", 0, kVerified, scores::RunList::kAll},     // no session: any speed
      {"s1", 80000, kVerified, scores::RunList::kLive},  // played in real time
      {"s1", 76000, kVerified, scores::RunList::kLive},  // within the slack
      {"s1", 74000, kRejected, scores::RunList::kNone},  // faster than real time
      {"s1", 10000, kRejected, scores::RunList::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall_ms);
    scores::Claimed run;
    run.session = c.session;
    run.session_started = 1'000'000;
    run.submitted = run.session_started + c.wall_ms;
    const scores::Verdict v = scores::Judge(o, run);
    EXPECT_EQ(v.status(), c.status);
    EXPECT_EQ(v.list(), c.list);
    if (v.status() == kVerified) {
      EXPECT_EQ(v.game().score, 120);
      EXPECT_EQ(v.game().level, 3);
      EXPECT_EQ(v.game().game_ms, 50000);
    } else {
      EXPECT_EQ(v.reason_kind(), scores::ReasonKind::kTooFast);
      EXPECT_NE(v.reason().find("not played in real time"), std::string::npos) << v.reason();
    }
  }
  o.counts = false;
  o.reason = "line 3: unknown command";
  // The replay's kinds by their names; one the service does not know (or
  // none) is still a rejection, as an error of the replay.
  const std::pair<const char*, scores::ReasonKind> kinds[] = {
      {"bad_line", scores::ReasonKind::kBadLine},
      {"game_time_limit", scores::ReasonKind::kGameTimeLimit},
      {"cpu_limit", scores::ReasonKind::kCpuLimit},
      {"something_new", scores::ReasonKind::kError},
      {"", scores::ReasonKind::kError},
  };
  for (const auto& [text, kind] : kinds) {
    SCOPED_TRACE(text);
    o.reason_kind = text;
    const scores::Verdict refused = scores::Judge(o, scores::Claimed{});
    EXPECT_EQ(refused.status(), kRejected);
    EXPECT_EQ(refused.list(), scores::RunList::kNone);
    EXPECT_EQ(refused.reason_kind(), kind);
    EXPECT_EQ(refused.reason(), o.reason);
  }
}


// The pool on a store that shows what it is asked: each batch of claims
// and of verdicts as it comes, the verdicts' batches held back at a gate
// the test opens, and, where the test says so, a run's lease taken by
// another worker just before its verdict's batch is stored.
class WatchedStore final : public scores::Store {
 public:
  explicit WatchedStore(std::unique_ptr<scores::Store> inner) : inner_(std::move(inner)) {}

  std::vector<scores::Claimed> ClaimEach(const std::vector<std::string>& workers,
                                         scores::Millis lease_ms) override {
    std::vector<scores::Claimed> claimed = inner_->ClaimEach(workers, lease_ms);
    std::lock_guard lock(mutex_);
    claim_batches_.push_back(workers);
    for (const scores::Claimed& c : claimed) claimed_.push_back(c);
    changed_.notify_all();
    return claimed;
  }
  std::vector<bool> FinishEach(const std::vector<scores::Finished>& verdicts) override {
    {
      std::unique_lock lock(mutex_);
      verdict_batches_.push_back(verdicts.size());
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      for (const scores::Finished& f : verdicts)
        if (f.id == steal_) Steal(f.id);
    }
    std::vector<bool> stored = inner_->FinishEach(verdicts);
    std::lock_guard lock(mutex_);
    answered_ += verdicts.size();
    changed_.notify_all();
    return stored;
  }

  // Waits (for a hang, ten minutes at most) until `done` holds, and
  // answers with what the store was asked so far.
  struct Asked {
    std::vector<std::vector<std::string>> claim_batches;  // the workers of each
    std::vector<scores::Claimed> claimed;
    std::vector<std::size_t> verdict_batches;  // the size of each
    std::size_t answered = 0;                  // verdicts the store answered for
  };
  Asked WaitUntil(const std::function<bool(const Asked&)>& done) {
    std::unique_lock lock(mutex_);
    auto asked = [&] { return Asked{claim_batches_, claimed_, verdict_batches_, answered_}; };
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::minutes(10), [&] { return done(asked()); }))
        << "the pool stopped asking the store";
    return asked();
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void StealLeaseOf(const std::string& id, const std::string& path) {
    std::lock_guard lock(mutex_);
    steal_ = id;
    path_ = path;
  }

  // The rest as the store has it.
  void AddSession(const std::string& id, scores::Millis created, const std::string& address) override {
    inner_->AddSession(id, created, address);
  }
  std::optional<scores::Millis> SessionStarted(const std::string& id) override { return inner_->SessionStarted(id); }
  void ForgetSessions(scores::Millis before) override { inner_->ForgetSessions(before); }
  std::pair<scores::RunRecord, bool> Submit(const scores::NewRun& run) override { return inner_->Submit(run); }
  std::optional<scores::RunRecord> Run(const std::string& id) override { return inner_->Run(id); }
  long long QueuedFrom(const std::string& address) override { return inner_->QueuedFrom(address); }
  std::optional<std::string> RunFile(const std::string& id) override { return inner_->RunFile(id); }
  std::vector<scores::BoardEntry> Board(bool live_only, const std::string& version, int limit) override {
    return inner_->Board(live_only, version, limit);
  }
  scores::BoardChanges BoardChangesSince(const std::string& cursor) override {
    return inner_->BoardChangesSince(cursor);
  }
  std::optional<scores::Claimed> Claim(const std::string& worker, scores::Millis lease_ms) override {
    return inner_->Claim(worker, lease_ms);
  }
  bool Renew(const std::string& id, const std::string& worker, scores::Millis lease_ms) override {
    return inner_->Renew(id, worker, lease_ms);
  }
  bool Finish(const std::string& id, const std::string& worker, const scores::Verdict& v) override {
    return inner_->Finish(id, worker, v);
  }
  void Release(const std::vector<scores::Held>& runs) override { inner_->Release(runs); }
  std::vector<scores::Claimed> AllRuns() override { return inner_->AllRuns(); }
  void Reverified(const std::string& id, const scores::Verdict& v) override { inner_->Reverified(id, v); }
  scores::Counts Count() override { return inner_->Count(); }
  void Ping() override { inner_->Ping(); }
  void CheckWritable() override { inner_->CheckWritable(); }
  bool SetHidden(const std::string& id, bool hidden) override { return inner_->SetHidden(id, hidden); }
  void Backup(const std::string& path) override { inner_->Backup(path); }

 private:
  // The lease goes to "thief" as a worker that took the run over would
  // hold it.
  void Steal(const std::string& id) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    const std::string sql = "UPDATE runs SET lease_owner = 'thief' WHERE id = '" + id + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  std::unique_ptr<scores::Store> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::string steal_, path_;
  std::vector<std::vector<std::string>> claim_batches_;
  std::vector<scores::Claimed> claimed_;
  std::vector<std::size_t> verdict_batches_;
  std::size_t answered_ = 0;
};

class Pool : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "meldra-pool-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    store_ = std::make_unique<WatchedStore>(scores::OpenStore(dir_ + "/scores.db"));
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Runs of a few seconds of game time each, queued in this order.
  std::vector<std::string> Queue(int runs) {
    std::vector<std::string> ids;
    for (int n = 0; n < runs; ++n) {
      scores::NewRun run;
      char sha[65];
      std::snprintf(sha, sizeof sha, "%032x%032x", n + 1, 0);
      run.sha256 = sha;
      run.body = kHeader + "wait " + std::to_string(2000 + n) + "\n";
      run.name = "p" + std::to_string(n);
      run.submitted = 1'000'000 + n;
      run.address = "127.0.0.1";
      ids.push_back(store_->Submit(run).first.id);
    }
    return ids;
  }
  scores::VerifierOptions Options(int processes) {
    scores::VerifierOptions o;
    o.processes = processes;
    o.program = Program();
    o.data_dir = DataDir();
    o.worker = "pool";
    o.lease_ms = 60'000;
    return o;
  }
  std::string dir_;
  std::unique_ptr<WatchedStore> store_;
  scores::Metrics metrics_;
};

TEST_F(Pool, VerifiersThatNeedARunHaveItClaimedTogetherEachUnderItsOwnLease) {
  const std::vector<std::string> ids = Queue(3);
  store_->Open();
  scores::Verifiers pool(*store_, metrics_, Options(3));
  const WatchedStore::Asked asked =
      store_->WaitUntil([](const WatchedStore::Asked& a) { return a.answered == 3; });
  // The first claim was for all three at once, each run held by one.
  ASSERT_FALSE(asked.claim_batches.empty());
  EXPECT_EQ(asked.claim_batches[0], (std::vector<std::string>{"pool/0", "pool/1", "pool/2"}));
  std::map<std::string, std::string> holder;
  for (const scores::Claimed& c : asked.claimed) holder[c.id] = c.worker;
  EXPECT_EQ(holder.size(), 3u);
  for (const std::string& id : ids) {
    const scores::RunRecord r = *store_->Run(id);
    EXPECT_NE(r.status, scores::RunStatus::kQueued) << id;
    EXPECT_EQ(r.claims, 1) << id;
    EXPECT_EQ(r.verifications, 1) << id;
    EXPECT_EQ(r.verified_by, holder[id]) << id;
  }
}

TEST_F(Pool, AVerifierGoesOnWhileItsVerdictsWaitForTheStoreWhichTakesThemTogether) {
  const std::vector<std::string> ids = Queue(6);
  // A lost lease among them is refused alone.
  store_->StealLeaseOf(ids[2], dir_ + "/scores.db");
  std::atomic<int> stored{0};
  scores::VerifierOptions options = Options(1);
  options.stored = [&] { ++stored; };
  auto pool = std::make_unique<scores::Verifiers>(*store_, metrics_, options);
  // The first verdict waits at the gate; the one verifier replays on: the
  // sixth run is claimed only once the fourth has begun (at most two wait
  // claimed ahead of the one it replays), after the second and third
  // verdicts came in behind the first.
  const WatchedStore::Asked gated =
      store_->WaitUntil([](const WatchedStore::Asked& a) { return a.claimed.size() >= 6; });
  EXPECT_EQ(gated.verdict_batches, (std::vector<std::size_t>{1})) << "a verdict went past the gate";
  store_->Open();
  const WatchedStore::Asked asked =
      store_->WaitUntil([&](const WatchedStore::Asked& a) { return a.answered == ids.size(); });
  pool.reset();  // its clerk done with what the store answered
  ASSERT_GE(asked.verdict_batches.size(), 2u);
  EXPECT_GE(asked.verdict_batches[1], 2u) << "the verdicts that waited were stored one by one";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const scores::RunRecord r = *store_->Run(ids[i]);
    if (i == 2) {
      EXPECT_EQ(r.status, scores::RunStatus::kQueued) << "its lease was lost: the verdict is refused";
    } else {
      EXPECT_NE(r.status, scores::RunStatus::kQueued);
    }
    EXPECT_EQ(r.verifications, i == 2 ? 0 : 1);
    EXPECT_EQ(r.claims, 1);
  }
  EXPECT_EQ(stored, 5);
  const std::string text = metrics_.Prometheus({}, 0, {}, 0);
  EXPECT_NE(text.find("meldra_scores_verdicts_total{outcome=\"refused\",reason=\"lease_lost\"} 1\n"),
            std::string::npos)
      << text;
}

// At a stop the runs the pool holds and will not verify, the one cut off
// and any claimed to follow it, go back to the queue at once.
TEST_F(Pool, AStopGivesBackTheRunsItHeldForTheNextToClaimAtOnce) {
  const std::vector<std::string> ids = Queue(6);
  // A verifier that answers the first run and never the second.
  const std::string script = dir_ + "/verifier.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "read n; head -c \"$n\" > /dev/null\n"
                           "echo '{\"counts\":false,\"reason_kind\":\"error\",\"reason\":\"canned\"}'\n"
                           "read n; head -c \"$n\" > /dev/null; exec sleep 600\n";
  chmod(script.c_str(), 0755);
  scores::VerifierOptions options = Options(1);
  options.program = script;
  store_->Open();
  auto pool = std::make_unique<scores::Verifiers>(*store_, metrics_, options);
  // The second run is held for certain: the verifier never answers it.
  store_->WaitUntil([](const WatchedStore::Asked& a) { return a.claimed.size() >= 2; });
  pool.reset();
  EXPECT_EQ(store_->Run(ids[0])->status, scores::RunStatus::kRejected);
  // Whatever else was claimed to follow it: every run left is free now,
  // under the pool's leases of a minute.
  std::vector<std::string> left;
  for (const std::string& id : ids)
    if (store_->Run(id)->status == scores::RunStatus::kQueued) left.push_back(id);
  ASSERT_EQ(left.size(), 5u);
  const std::vector<scores::Claimed> next = store_->ClaimEach(std::vector<std::string>(6, "next"), 60'000);
  std::vector<std::string> claimed;
  for (const scores::Claimed& c : next) claimed.push_back(c.id);
  EXPECT_EQ(claimed, left);
  EXPECT_EQ(store_->Run(ids[1])->claims, 2);
}

}  // namespace
