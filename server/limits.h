// What the score service takes from a client, in one place, each limit with
// the reason for its size. The messages that name a limit are built from
// its constant here, so that the answer and the limit cannot disagree.
// ARCHITECTURE.md ("How a submission reaches the board") and the README
// name the same figures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace scores {

// --- Sizes ---

// The largest run file taken: 256 KiB. A real game of the ten levels is a
// few KiB; an hour of keys pressed as fast as a hand can is under 200.
inline constexpr std::size_t kMaxRunBytes = 256 * 1024;
// What a request other than a run may carry in its body: nothing of the
// API reads one (a session's POST is empty), a little room for clients
// that send a form anyway.
inline constexpr std::size_t kMaxSmallBody = 1024;
// A request's header: a browser's is under 2 KiB with its cookies of other
// sites; the run's name and session go in its target.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
// A name on the board: what a line of the board shows.
inline constexpr std::size_t kMaxNameCharacters = 16;
// A file of the browser game served with --site: its largest (the
// WebAssembly) is a few MiB; a larger file in the folder is not served.
inline constexpr std::uintmax_t kMaxSiteFile = 64ull << 20;
// The site's files together, which the service reads into memory at its
// start: the browser game is about 5 MiB; a folder holding more is refused
// at the start, before anything of it is read.
inline constexpr std::uintmax_t kMaxSiteBytes = 256ull << 20;
// After a refusal, what is read of the rest of the request and dropped, so
// that the client sees the answer rather than a reset.
inline constexpr std::size_t kDrainLimit = 1024 * 1024;

// --- Times ---

// A request's header once its first byte came: a client on a slow line
// sends its few hundred bytes at once; one that dribbles them keeps a
// connection for nothing.
inline constexpr std::chrono::milliseconds kHeaderTime{3000};
// The whole request, header and body: 256 KiB at 30 KiB/s.
inline constexpr std::chrono::milliseconds kRequestTime{10000};
// Each answer (a second more per 64 KiB of its body, for the browser game's
// program on a slow line).
inline constexpr std::chrono::milliseconds kWriteTime{10000};
// A kept-alive connection's wait for its next request: a page asks again
// within a second or two while it watches a run.
inline constexpr std::chrono::milliseconds kIdleTime{5000};
// The requests in flight at a SIGTERM.
inline constexpr std::chrono::milliseconds kGraceTime{5000};
// ... and that drain after a refusal.
inline constexpr std::chrono::milliseconds kDrainTime{2000};
// A session: a run played under it counts on the "live" list if it comes
// within a day; then the session is forgotten.
inline constexpr std::int64_t kSessionLifeMs = 24LL * 3600 * 1000;

// --- Counts ---

// Connections at once, from everyone: each costs a file descriptor and a
// few KiB; far below the 1,024 descriptors a service gets by default.
inline constexpr int kMaxConnections = 512;
// Connections at once from one address: a browser opens six to a host; a
// few more for a household behind one address. At the cap a new one first
// closes that address's idle kept-alive ones.
inline constexpr int kMaxConnectionsPerAddress = 16;
// Submissions, and sessions, an address may make in a minute: a game takes
// a minute at the least.
inline constexpr int kRateLimitPerMinute = 30;
// Runs of one address waiting to be verified: the queue takes addresses in
// turn, and this bounds what one address can leave in it (a player has a
// run or two waiting; twenty is a household or a school behind one address).
inline constexpr int kQueuedPerAddress = 20;

// --- The messages built from them ---

// "256 KiB", "1 KiB", "100 bytes".
inline std::string SizeText(std::size_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

inline std::string RunTooLarge() { return "the run file is larger than " + SizeText(kMaxRunBytes); }
inline std::string BodyTooLarge() {
  return "the request's body is larger than " + SizeText(kMaxSmallBody) +
         ": only a run file (POST /api/runs) may be larger";
}
inline std::string HeaderTooLarge() {
  return "the request's header is larger than " + SizeText(kMaxHeaderBytes);
}
inline std::string NameEmpty() {
  return "the name is empty: give 1 to " + std::to_string(kMaxNameCharacters) + " characters";
}
inline std::string NameTooLong() {
  return "the name is longer than " + std::to_string(kMaxNameCharacters) + " characters";
}

}  // namespace scores
