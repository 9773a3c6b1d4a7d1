// The verifier processes: runs replayed in a process of the service's own
// program (--verifier), one after the other, with what the game's own code
// makes of them; over a limit or killed, the run is refused with its
// reason and the next one is replayed by a new process. And the judgement
// of a run against its session's clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "runs/outcome.h"
#include "runs/script.h"
#include "server/verifier_limits.h"
#include "server/verifier_process.h"

extern char** environ;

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
  limits.cpu_seconds = 1;
  limits.game_ms = 1LL << 40;
  auto verifier = Verifier(limits);
  // Eleven days of a shot timer that never stops: more than a second of
  // CPU time.
  const runs::Outcome endless = verifier.Verify(kHeader + "press 32\nwait 1000000000\n");
  EXPECT_FALSE(endless.counts);
  EXPECT_EQ(endless.reason_kind, "cpu_limit");
  EXPECT_NE(endless.reason.find("1 s of CPU time"), std::string::npos) << endless.reason;

  const runs::Outcome after = verifier.Verify(kHeader + "wait 40000\n");
  EXPECT_TRUE(after.counts) << after.reason;

  // A verifier killed in the middle of a run.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(verifier.Pid(), SIGKILL);
  });
  const runs::Outcome killed = verifier.Verify(kHeader + "press 32\nwait 1000000000\n");
  killer.join();
  EXPECT_FALSE(killed.counts);
  EXPECT_EQ(killed.reason_kind, "crashed");
  EXPECT_NE(killed.reason.find("signal 9"), std::string::npos) << killed.reason;
  EXPECT_TRUE(verifier.Verify(kHeader + "wait 40000\n").counts);

  // The game time a run may last, by default.
  auto plain = Verifier();
  const runs::Outcome long_run = plain.Verify(kHeader + "wait 20000000\n");
  EXPECT_EQ(long_run.reason_kind, "game_time_limit");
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
  struct Case {
    std::string session;
    scores::Millis wall_ms;  // from the session's start to the submission
    const char* status;
    const char* list;
  } cases[] = {
      {"", 0, "verified", "all"},                  // no session: any speed
      {"s1", 80000, "verified", "live"},           // played in real time
      {"s1", 76000, "verified", "live"},           // within the slack
      {"s1", 74000, "rejected", ""},               // faster than real time
      {"s1", 10000, "rejected", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall_ms);
    scores::Claimed run;
    run.session = c.session;
    run.session_started = 1'000'000;
    run.submitted = run.session_started + c.wall_ms;
    const scores::Verdict v = scores::Judge(o, run);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.list, c.list);
    if (v.status == std::string("verified")) {
      EXPECT_EQ(v.score, 120);
      EXPECT_EQ(v.level, 3);
      EXPECT_EQ(v.game_ms, 50000);
    } else {
      EXPECT_EQ(v.reason_kind, "too_fast");
      EXPECT_NE(v.reason.find("not played in real time"), std::string::npos) << v.reason;
    }
  }
  o.counts = false;
  o.reason_kind = "bad_line";
  o.reason = "line 3: unknown command";
  const scores::Verdict refused = scores::Judge(o, scores::Claimed{});
  EXPECT_EQ(refused.status, "rejected");
  EXPECT_EQ(refused.reason, o.reason);
}

}  // namespace
