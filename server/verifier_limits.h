// The limits a verifier replays under, entered once at its start: nothing
// of the service's open but standard input, output and error, no file
// written, no core, few descriptors, a bounded address space, the game's
// data folder as the working directory, and no process of its own (a
// seccomp filter refuses fork, vfork, exec and every clone that is not a
// thread's; threads, which SDL's audio device needs, stay allowed). The
// CPU time of each run is set before the run.
#pragma once

#include <string>

#include "server/verifier_process.h"

namespace scores {

// Enters the limits for this process and every thread it starts, for
// good. False, with the reason in `error`, when one could not be set; the
// process must then replay nothing.
bool EnterVerifierLimits(const VerifierLimits& limits, const std::string& data_dir,
                         std::string* error);

// The next run's CPU time: `seconds` more than this process has used so
// far. Over it, SIGXCPU ends the process.
void LimitCpuForNextRun(int seconds);

}  // namespace scores
