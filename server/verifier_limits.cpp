#include "server/verifier_limits.h"

#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace scores {

namespace {

bool Limit(int resource, rlim_t value, const char* name, std::string* error) {
  const rlimit r{value, value};
  if (setrlimit(resource, &r) == 0) return true;
  *error = std::string("cannot set ") + name + ": " + std::strerror(errno);
  return false;
}

// The clone flags that make a thread rather than a process: a clone
// without them starts a process. The sanitizers' leak check at exit
// stops the world from a helper that shares the memory but is no thread
// (clone with CLONE_VM, without CLONE_THREAD); in their builds such a
// clone is let through, which starts nothing that could run a program,
// as exec is refused all the same. An outside symbolizer, a program of
// its own, is refused too; GCC's sanitizers then name the functions and
// lines of a report from within the process.
#ifdef MELDRA_SANITIZED
constexpr scmp_datum_t kThreadFlags = CLONE_THREAD | CLONE_VM;
#else
constexpr scmp_datum_t kThreadFlags = CLONE_THREAD;
#endif

// clone's flags: the first argument, but the second on s390.
#if defined(__s390__) || defined(__s390x__)
constexpr unsigned kCloneFlagsArg = 1;
#else
constexpr unsigned kCloneFlagsArg = 0;
#endif

// The system calls that start a process or a program, refused with an
// error (the game's code sees a failed call, never a process) rather than
// by killing: fork, vfork, execve, execveat, and clone without the
// thread's flags. clone3 passes its flags in memory, which a filter
// cannot read: it is refused as a call the system does not have, and the
// C library then makes its threads with clone. A call this machine's
// system does not have (fork on arm64) is left out.
bool EnterNoProcessFilter(std::string* error) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) {
    *error = "cannot make the seccomp filter";
    return false;
  }
  int rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1);
  auto refuse = [&](const char* name, int err, unsigned count = 0,
                    scmp_arg_cmp cmp = scmp_arg_cmp{}) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (rc != 0 || nr == __NR_SCMP_ERROR || nr < 0) return;
    rc = count ? seccomp_rule_add(filter, SCMP_ACT_ERRNO(err), nr, 1, cmp)
               : seccomp_rule_add(filter, SCMP_ACT_ERRNO(err), nr, 0);
  };
  refuse("fork", EPERM);
  refuse("vfork", EPERM);
  refuse("execve", EPERM);
  refuse("execveat", EPERM);
  refuse("clone", EPERM, 1, SCMP_CMP(kCloneFlagsArg, SCMP_CMP_MASKED_EQ, kThreadFlags, 0));
  refuse("clone3", ENOSYS);
  if (rc == 0) rc = seccomp_load(filter);
  seccomp_release(filter);
  if (rc != 0) {
    *error = std::string("cannot enter the seccomp filter: ") + std::strerror(-rc);
    return false;
  }
  return true;
}

}  // namespace

bool EnterVerifierLimits(const VerifierLimits& limits, const std::string& data_dir,
                         std::string* error) {
  // Nothing but the game's data: no descriptor of the parent's but the two
  // pipes and standard error, no file written (a write fails rather than
  // stopping the process), no core, no child processes of its own, and the
  // game's data folder as the working directory, where the game looks.
  ::close_range(3, ~0U, 0);
  signal(SIGXFSZ, SIG_IGN);
  if (!Limit(RLIMIT_FSIZE, 0, "RLIMIT_FSIZE", error) ||
      !Limit(RLIMIT_CORE, 0, "RLIMIT_CORE", error) ||
      !Limit(RLIMIT_NOFILE, 64, "RLIMIT_NOFILE", error))
    return false;
#ifndef MELDRA_SANITIZED
  // The address space; the sanitizers reserve terabytes of it for their
  // shadow memory, so their builds go without this one limit.
  if (!Limit(RLIMIT_AS, rlim_t(limits.memory_mb) << 20, "RLIMIT_AS", error)) return false;
#else
  (void)limits;
#endif
  if (::chdir(data_dir.c_str()) != 0) {
    *error = "cannot enter " + data_dir + ": " + std::strerror(errno);
    return false;
  }
  // No program it could start gains privileges, and the filter may be
  // entered without any.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *error = std::string("cannot set PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
    return false;
  }
  // Not RLIMIT_NPROC: it counts every process and thread of the user, so
  // at 0 it also refuses the thread of SDL's audio device (the mixer only
  // decodes with a device open, even the silent one), and it binds
  // nobody running as root.
  return EnterNoProcessFilter(error);
}

void LimitCpuForNextRun(int seconds) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // The CPU time this process has used, in whole seconds, rounded up.
  const rlim_t used = rlim_t(u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1);
  rlimit cpu{};
  getrlimit(RLIMIT_CPU, &cpu);
  cpu.rlim_cur = used + rlim_t(seconds);
  if (cpu.rlim_max != RLIM_INFINITY && cpu.rlim_cur > cpu.rlim_max) cpu.rlim_cur = cpu.rlim_max;
  setrlimit(RLIMIT_CPU, &cpu);
}

}  // namespace scores
