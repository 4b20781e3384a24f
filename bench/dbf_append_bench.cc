// Appends to a table of the dictionary's __DF layout (DNAME C 8, FNAME
// C 10, PRIOR N 5): the cost per append for 10,000 and 100,000 records,
// which must stay flat as the table grows, and the same appends done by
// Perl's XBase module (xbase_append.pl) in the same run for comparison.
// Run by hand: bench/dbf_append_bench (needs perl with XBase).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dbase/d4.h"
#include "xbase_timing.h"

#ifndef TRELLIS_BENCH_DIR
#define TRELLIS_BENCH_DIR "bench"
#endif

namespace {

// Seconds for `count` appends into the new table `name`, with the close
// that writes them out; the create, a fixed cost, is not timed.
double time_appends_once(const std::string& name, long count) {
  FIELD fields[3] = {{"DNAME", 'C', 8, 0, 0}, {"FNAME", 'C', 10, 0, 0}, {"PRIOR", 'N', 5, 0, 0}};
  if (d4create(name.c_str(), 3, fields, 1) < 0) return -1;
  auto start = std::chrono::steady_clock::now();
  std::int32_t d = f4ref("DNAME"), f = f4ref("FNAME"), p = f4ref("PRIOR");
  char fname[24];
  for (long i = 1; i <= count; ++i) {
    std::snprintf(fname, sizeof fname, "F%ld", i);
    f4r_str(d, "CUSTOMER");
    f4r_str(f, fname);
    f4r_long(p, static_cast<std::int32_t>(i % 100000));
    if (d4append() != 0) return -1;
  }
  if (d4close() != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three runs, against noise from the rest of the machine.
double time_appends(const std::string& dir, long count) {
  double best = -1;
  for (int run = 0; run < 3; ++run) {
    double t = time_appends_once(dir + "/__DF" + std::to_string(run), count);
    if (t < 0) return -1;
    if (best < 0 || t < best) best = t;
  }
  return best;
}

// Seconds that the Perl XBase module takes for the same appends.
double time_xbase(const std::string& dir, long count) {
  return time_xbase_appends(dir + "/XB", count);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/trellis_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  const long sizes[] = {10000, 100000};
  double ours[2], perl[2];
  for (int i = 0; i < 2; ++i) {
    std::string dir = root + "/" + std::to_string(sizes[i]);
    std::filesystem::create_directory(dir);
    ours[i] = time_appends(dir, sizes[i]);
    perl[i] = time_xbase(dir, sizes[i]);
    if (ours[i] < 0) {
      std::printf("appends of %ld records failed\n", sizes[i]);
      return 1;
    }
    std::printf("%7ld appends: %8.3f us per append", sizes[i], ours[i] * 1e6 / sizes[i]);
    if (perl[i] > 0) {
      std::printf("; Perl XBase %8.3f us per append (%.1f times ours)", perl[i] * 1e6 / sizes[i],
                  perl[i] / ours[i]);
    } else {
      std::printf("; Perl XBase not measured");
    }
    std::printf("\n");
  }
  std::printf("100k/10k per-append ratio: %.3f\n", (ours[1] / sizes[1]) / (ours[0] / sizes[0]));
  std::filesystem::remove_all(root);
  return 0;
}
