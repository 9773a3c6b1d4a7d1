#include "server/verifier_process.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "server/log.h"
#include "server/verifier_limits.h"

namespace scores {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A run file is at most 256 KiB as the service takes it; a length far
// beyond that is a broken conversation, not a run.
constexpr long kMaxRunBytes = 4L << 20;

// The keys must stay the same as those FromJson reads: the two run in different processes, and a
// key that does not match is silently replaced by a default there.
json ToJson(const runs::Outcome& o) {
  return {{"counts", o.counts},   {"reason_kind", o.reason_kind}, {"reason", o.reason},
          {"version", o.version}, {"score", o.score},             {"level", o.level},
          {"game_ms", o.game_ms}, {"length_ms", o.length_ms},
          {"final_state", o.final_state}};
}

// A key that is missing takes the default given here, so an answer without "counts" is a refusal
// and never a run that counts.
runs::Outcome FromJson(const json& j) {
  runs::Outcome o;
  o.counts = j.value("counts", false);
  o.reason_kind = j.value("reason_kind", "");
  o.reason = j.value("reason", "");
  o.version = j.value("version", "");
  o.score = j.value("score", 0);
  o.level = j.value("level", 0);
  o.game_ms = j.value("game_ms", std::int64_t(0));
  o.length_ms = j.value("length_ms", std::int64_t(0));
  o.final_state = j.value("final_state", "");
  return o;
}

// The service's own refusals, in the replay's terms (runs::Outcome holds
// its kind as text: the library names its own reasons).
runs::Outcome Refusal(ReasonKind kind, std::string reason) {
  runs::Outcome o;
  o.reason_kind = Name(kind);
  o.reason = std::move(reason);
  return o;
}

// Polls in slices of this, so that a stopping service is heard promptly.
constexpr int kSliceMs = 100;

// Writes all of `data` to the non-blocking `fd` by `deadline`. False when
// the reader went away, or did not take it in time, or `stopping` said so.
bool WriteAll(int fd, std::string_view data, Clock::time_point deadline,
              const std::function<bool()>& stopping) {
  // Writes first and polls only when the pipe is full, so the deadline and `stopping` are looked
  // at only when the reader lags. Empty data succeeds at once.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // Rounded down to whole milliseconds: with 0.7 ms left this is 0, and the write is given up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || stopping()) return false;
    pollfd p{fd, POLLOUT, 0};
    // The poll's result only ends the wait. After a timeout or an error on the pipe the loop
    // writes again, and that write tells whether the reader is gone.
    if (::poll(&p, 1, int(std::min<long long>(left.count(), kSliceMs))) < 0 && errno != EINTR)
      return false;
  }
  return true;
}

}  // namespace

// Returns 0 at the end of the input, 1 when an answer cannot be written, 2 for bad arguments or a
// broken request, 3 when the limits cannot be entered. Died reads 2 and above as a verifier that
// could not run, and 1 as a crash, so a new code must be chosen with that in mind.
int VerifierMain(int argc, char** argv) {
  std::string data_dir = ".";
  VerifierLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    // Start passes the mode's own flag along with the rest, so it is skipped here, not refused.
    if (a == "--verifier") continue;
    if (a == "--data" && has_value) {
      data_dir = argv[++i];
    } else if (a == "--cpu-seconds" && has_value) {
      limits.cpu_seconds = std::atoi(argv[++i]);
    } else if (a == "--memory-mb" && has_value) {
      limits.memory_mb = std::atoi(argv[++i]);
    } else if (a == "--game-seconds" && has_value) {
      limits.game_ms = std::atoll(argv[++i]) * 1000;
    } else {
      std::fprintf(stderr, "meldra-tarvok-scores --verifier: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // Comes before the first byte of a run is read: no run may be replayed outside the limits.
  if (std::string error; !EnterVerifierLimits(limits, data_dir, &error)) {
    std::fprintf(stderr, "meldra-tarvok-scores --verifier: %s\n", error.c_str());
    return 3;
  }

  const runs::Limits game_limits{limits.game_ms};
  // Room for the longest valid line, "4194304\n", several times over. A longer line is cut by
  // fgets, so no newline follows its digits and the check below refuses it.
  char header[32];
  std::string body;
  while (std::fgets(header, sizeof header, stdin)) {
    char* end = nullptr;
    const long length = std::strtol(header, &end, 10);
    // Refuses a line without digits, one with anything between the digits and the newline, and a
    // length out of range. After such a line nobody knows where the next request begins, so the
    // process ends instead of reading on.
    if (end == header || *end != '\n' || length < 0 || length > kMaxRunBytes) {
      std::fprintf(stderr, "meldra-tarvok-scores --verifier: bad request line\n");
      return 2;
    }
    body.assign(std::size_t(length), '\0');
    if (length > 0 && std::fread(body.data(), 1, body.size(), stdin) != body.size()) return 2;
    // This run's CPU time: the soft limit sends SIGXCPU, which ends the
    // process; the pool reads the signal as the run's reason.
    LimitCpuForNextRun(limits.cpu_seconds);
    runs::Outcome outcome;
    try {
      outcome = runs::ReplayOutcome(body, game_limits);
    } catch (const std::bad_alloc&) {
      // The process lives on after a replay that ran out of memory or threw: the refusal is its
      // answer, and the next run is read as usual.
      outcome = Refusal(ReasonKind::kMemoryLimit, "the replay needed more than " +
                                            std::to_string(limits.memory_mb) + " MiB of memory");
    } catch (const std::exception& e) {
      outcome = Refusal(ReasonKind::kError, std::string("the replay failed: ") + e.what());
    }
    // dump() without an indent writes no line breaks and escapes those inside strings, so the
    // newline added here is the only one. Once relies on it to find the end of an answer.
    const std::string line = ToJson(outcome).dump() + "\n";
    // Standard output is a pipe here and so fully buffered: without the flush the answer would
    // stay in this process while the service waits for it until its deadline.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout))
      return 1;
  }
  return 0;
}

// Starts no process: the first Once does, as pid_ is still -1.
VerifierProcess::VerifierProcess(std::string program, std::string data_dir, VerifierLimits limits)
    : program_(std::move(program)), data_dir_(std::move(data_dir)), limits_(limits) {}

VerifierProcess::~VerifierProcess() { Stop(); }

void VerifierProcess::Start() {
  // A verifier that has died must not take this process with it when a
  // run is written to its pipe.
  signal(SIGPIPE, SIG_IGN);
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for a verifier");
  if (pipe2(from, O_CLOEXEC) != 0) {
    ::close(to[0]);
    ::close(to[1]);
    throw std::runtime_error("cannot make a pipe for a verifier");
  }
  // Everything the child needs is made before the fork: between fork and
  // exec a threaded program may only make system calls.
  std::vector<std::string> args = {program_,
                                   "--verifier",
                                   "--data",
                                   data_dir_,
                                   "--cpu-seconds",
                                   std::to_string(limits_.cpu_seconds),
                                   "--memory-mb",
                                   std::to_string(limits_.memory_mb),
                                   "--game-seconds",
                                   std::to_string(limits_.game_ms / 1000)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The verifier ends with the service, however the service ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  if (pid < 0) {
    ::close(to[1]);
    ::close(from[0]);
    throw std::runtime_error("cannot start a verifier");
  }
  // Only this end waits on a deadline; the verifier reads its end as a
  // plain blocking stream.
  ::fcntl(to[1], F_SETFL, ::fcntl(to[1], F_GETFL) | O_NONBLOCK);
  pid_ = pid;
  to_ = to[1];
  from_ = from[0];
  pending_.clear();
  ahead_.clear();
  ahead_broken_ = false;
}

void VerifierProcess::Stop() {
  // What was written ahead went with the process.
  ahead_.clear();
  ahead_broken_ = false;
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  to_ = from_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

// Called when the answer pipe has ended. It collects the exit status itself, before Stop, which
// would discard it.
runs::Outcome VerifierProcess::Died() {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // The child is reaped and its id may be given to another process, so Stop must only close the
  // pipes, not kill.
  pid_ = -1;
  Stop();
  if (got > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
    return Refusal(ReasonKind::kCpuLimit, "the replay took more than " +
                                    std::to_string(limits_.cpu_seconds) + " s of CPU time");
  // Takes in VerifierMain's 2 and 3 and the 127 of a child that could not exec. None of them says
  // anything about the run, so Verify returns this without counting a fault.
  if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) >= 2)
    return Refusal(ReasonKind::kVerifierFailed,
                   "the verifier could not run (exit code " +
                       std::to_string(WEXITSTATUS(status)) + "); the run waits for another");
  const std::string how = got > 0 && WIFSIGNALED(status)
                              ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit code " + std::to_string(got > 0 ? WEXITSTATUS(status) : -1);
  return Refusal(ReasonKind::kCrashed, "the verifier stopped (" + how + ") while replaying this run");
}

bool VerifierProcess::AheadIs(const std::string& body) const {
  return !ahead_.empty() && ahead_.size() - ahead_body_at_ == body.size() &&
         ahead_.compare(ahead_body_at_, std::string::npos, body) == 0;
}

void VerifierProcess::WriteAhead() {
  while (!ahead_broken_ && ahead_written_ < ahead_.size()) {
    const ssize_t n = ::write(to_, ahead_.data() + ahead_written_, ahead_.size() - ahead_written_);
    if (n > 0) {
      ahead_written_ += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest when it reads
    ahead_broken_ = true;
  }
}

runs::Outcome VerifierProcess::Verify(const std::string& body,
                                      const std::function<void()>& waiting, int waiting_ms,
                                      const std::string* next) {
  if (pid_ > 0 && !AheadIs(body)) {
    if (!ahead_.empty()) {
      // It has begun a run that is not to be replayed here after all.
      Stop();
    } else {
      // A verifier that died while it waited (killed from outside, say) is
      // replaced before the run goes to it. One that had this run ahead
      // may have died replaying it: that shows as its missing answer.
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        Stop();
      }
    }
  }
  // A write that fails never reached a replay: the run is sent to a new
  // verifier, a few times. A fault during the replay counts against the
  // run only on a verifier started for it, the second time.
  int write_faults = 0, run_faults = 0;
  for (;;) {
    if (Stopping()) {
      Stop();
      return Refusal(ReasonKind::kVerifierFailed, "the service is stopping; the run waits for another");
    }
    Fault fault = Fault::kNone;
    runs::Outcome outcome = Once(body, waiting, waiting_ms, next, fault);
    if (fault == Fault::kNone || KindOf(outcome) == ReasonKind::kVerifierFailed) return outcome;
    Stop();
    if (Stopping()) continue;
    if (fault == Fault::kWrite && ++write_faults >= 3)
      return Refusal(ReasonKind::kVerifierFailed,
                     "no verifier took the run in time, three times; the run waits for another");
    if (fault == Fault::kRun && ++run_faults >= 2) return outcome;
    LogJson({{"event", "verifier_replaced"},
             {"fault", fault == Fault::kWrite ? "write" : "replay"},
             {"reason", outcome.reason}});
  }
}

runs::Outcome VerifierProcess::Once(const std::string& body, const std::function<void()>& waiting,
                                    int waiting_ms, const std::string* next, Fault& fault) {
  if (pid_ < 0) Start();
  const auto stopping = [this] { return Stopping(); };
  const auto write_deadline = Clock::now() + std::chrono::milliseconds(limits_.write_ms);
  bool written;
  if (AheadIs(body)) {
    // Written ahead, whole or in part: the verifier reads the rest now.
    written = !ahead_broken_ &&
              WriteAll(to_, std::string_view(ahead_).substr(ahead_written_), write_deadline, stopping);
    ahead_.clear();
  } else {
    written = WriteAll(to_, std::to_string(body.size()) + "\n", write_deadline, stopping) &&
              WriteAll(to_, body, write_deadline, stopping);
  }
  if (!written) {
    fault = Fault::kWrite;
    return Refusal(ReasonKind::kCrashed, "the verifier did not take the run within " +
                                  std::to_string(limits_.write_ms) + " ms");
  }
  if (next) {
    ahead_ = std::to_string(next->size()) + "\n";
    ahead_body_at_ = ahead_.size();
    ahead_ += *next;
    ahead_written_ = 0;
    ahead_broken_ = false;
    WriteAhead();
  }
  const int wall_seconds = limits_.WallSeconds();
  const auto deadline = Clock::now() + std::chrono::seconds(wall_seconds);
  auto next_wait = Clock::now() + std::chrono::milliseconds(waiting_ms);
  for (;;) {
    if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
      const json answer = json::parse(pending_.substr(0, nl), nullptr, false);
      pending_.erase(0, nl + 1);
      if (answer.is_discarded() || !answer.is_object()) {
        fault = Fault::kRun;
        return Refusal(ReasonKind::kCrashed, "the verifier gave an answer that is not one");
      }
      return FromJson(answer);
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      fault = Fault::kRun;
      return Refusal(ReasonKind::kCpuLimit, "the replay took longer than " + std::to_string(wall_seconds) +
                                      " s on the clock");
    }
    if (Stopping()) {
      fault = Fault::kRun;
      return Refusal(ReasonKind::kVerifierFailed, "the service is stopping; the run waits for another");
    }
    if (now >= next_wait) {
      if (waiting) waiting();
      next_wait = Clock::now() + std::chrono::milliseconds(waiting_ms);
    }
    const auto until = std::min({deadline, next_wait, now + std::chrono::milliseconds(kSliceMs)});
    // The run written ahead goes on into the pipe as the verifier's
    // reading makes room (it reads it after this answer).
    const bool writing = !ahead_.empty() && !ahead_broken_ && ahead_written_ < ahead_.size();
    pollfd p[2] = {{from_, POLLIN, 0}, {to_, POLLOUT, 0}};
    const int ready = ::poll(
        p, writing ? 2 : 1, int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    if (writing && p[1].revents) WriteAhead();
    if (p[0].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(from_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      runs::Outcome died = Died();
      // Over its CPU time the verifier ends by SIGXCPU: that is the run's
      // own verdict, the same on any verifier.
      if (KindOf(died) == ReasonKind::kCrashed) fault = Fault::kRun;
      return died;
    }
    pending_.append(buffer, std::size_t(n));
  }
}

std::string FinalStateDigest(const std::string& final_state) {
  // No state gives no digest, rather than the hash of zero bytes.
  if (final_state.empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(final_state.data(), final_state.size(), digest, &length, EVP_sha256(), nullptr) !=
      1)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

namespace {

// The kind of a refused outcome's reason (KindOf), as a rejection's.
RejectionKind RejectionOf(const runs::Outcome& o) {
  return RejectionKind::Of(o.reason_kind).value_or(RejectionKind(ReasonKind::kError));
}

}  // namespace

ReasonKind KindOf(const runs::Outcome& o) {
  return o.counts ? ReasonKind::kNone : RejectionOf(o).kind();
}

Verdict Judge(const runs::Outcome& o, const Claimed& run, Millis slack_ms) {
  // A refused run keeps only its version; score, level and time are not taken over.
  if (!o.counts) return Verdict::Rejected(RejectionOf(o), o.reason, Game{o.version});
  Game game{o.version, o.score, o.level, o.game_ms};
  if (!run.session.empty()) {
    const Millis wall = run.submitted - run.session_started;
    // A session of 60 s with the default slack admits a run of up to 65000 ms; 65001 is too fast.
    if (o.length_ms > wall + slack_ms)
      return Verdict::Rejected(ReasonKind::kTooFast,
                               "the run holds " + std::to_string(o.length_ms / 1000) +
                                   " s of game time, but only " + std::to_string(wall / 1000) +
                                   " s passed between the start of its session and its "
                                   "submission: it was not played in real time",
                               std::move(game));
  }
  return Verdict::Verified(run.session.empty() ? VerifiedList::kAll : VerifiedList::kLive,
                           FinalStateDigest(o.final_state), std::move(game));
}

int Reverify(Store& store, const VerifierOptions& options, std::ostream& report) {
  VerifierProcess verifier(options.program, options.data_dir);
  int total = 0, changed = 0;
  for (const Claimed& run : store.AllRuns()) {
    // Read before Reverified stores the new verdict, as the comparison below needs the old one.
    const std::optional<RunRecord> before = store.Run(run.id);
    runs::Outcome outcome = verifier.Verify(run.body);
    // Without a working verifier there is no verdict to store, so this run and those after it keep
    // what they have.
    if (KindOf(outcome) == ReasonKind::kVerifierFailed) {
      report << "reverify: the verifier cannot run: " << outcome.reason << '\n';
      return 1;
    }
    const Verdict v = Judge(outcome, run);
    ++total;
    const Game& game = v.game();
    if (before && (before->status != v.status() || before->score != game.score ||
                   before->level != game.level || before->game_ms != game.game_ms ||
                   before->list != v.list() || before->reason != v.reason())) {
      ++changed;
      report << run.id << ": " << Name(before->status) << " " << before->score << " -> "
             << Name(v.status()) << " " << game.score
             << (v.reason().empty() ? "" : " (" + v.reason() + ")") << '\n';
    }
    store.Reverified(run.id, v);
  }
  report << "reverified " << total << " runs: " << total - changed << " unchanged, " << changed
         << " changed\n";
  return changed ? 1 : 0;
}

}  // namespace scores
