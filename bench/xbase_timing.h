// Times the Perl XBase module doing the benchmark's appends
// (xbase_append.pl), for the benchmarks that compare against it.
#ifndef TRELLIS_BENCH_XBASE_TIMING_H_
#define TRELLIS_BENCH_XBASE_TIMING_H_

#include <cstdio>
#include <string>

// Seconds that the Perl XBase module takes to append `count` records to a
// new table `table`, or -1 when the run fails.
inline double time_xbase_appends(const std::string& table, long count) {
  std::string command =
      "perl " TRELLIS_BENCH_DIR "/xbase_append.pl '" + table + "' " + std::to_string(count);
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  double seconds = -1;
  if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
  if (pclose(p) != 0) return -1;
  return seconds;
}

#endif  // TRELLIS_BENCH_XBASE_TIMING_H_
