// Runs one program as a child and reports its wall-clock time, its peak
// resident memory and its exit status, for the whole-program benchmark.
//
// Usage: bench_child RESULT_FILE PROGRAM [ARG...]
// The child inherits the standard streams and the working directory. One
// line "SECONDS PEAK_KIB STATUS CPU_SECONDS" goes to RESULT_FILE: the time
// from just before the spawn to the return of wait4, the child's ru_maxrss
// (Linux counts in KiB, and includes the few pages of this small launcher
// that the child had before its exec), the exit status (128 + the signal
// for a child killed by one, 127 when it could not be started), and the
// processor time it used, user and system (no time spent waiting on the
// disk).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>

extern char** environ;

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_child RESULT_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  const double start = now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::perror(argv[2]);
    return 127;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    return 1;
  }
  const double seconds = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  std::fprintf(out, "%.6f %ld %d %.6f\n", seconds, usage.ru_maxrss, code, cpu);
  return std::fclose(out) == 0 ? 0 : 1;
}
