/* stamp_exec PROGRAM ARGS...: prints "meldra-trace phase exec NS" (CLOCK_MONOTONIC)
   to standard error, then becomes PROGRAM. The benchmarks measure the game's
   start from this instant. */
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: stamp_exec PROGRAM [ARGS...]\n");
    return 2;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fprintf(stderr, "meldra-trace phase exec %lld \n",
          (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  execv(argv[1], argv + 1);
  perror("stamp_exec");
  return 127;
}
