// Appends to a table of the dictionary's __DF layout (DNAME C 8, FNAME
// C 10, PRIOR N 5) with its two non-unique indexes ("DNAME+FNAME" and
// "DNAME+STR(PRIOR, 5, 0)") open, then as many d4seek_str calls on the
// reopened indexes: the cost per append and per seek for 10,000 and 100,000
// records, which must stay flat as the indexes grow, and the cost of Perl's
// XBase module doing the same appends without any index (xbase_append.pl).
// Run by hand: bench/index_bench (needs perl with XBase).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dbase/d4.h"

#ifndef TRELLIS_BENCH_DIR
#define TRELLIS_BENCH_DIR "bench"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Record i's values: 50 datafile names in turn, so that keys arrive out of
// order and land all over both trees.
void record_values(long i, char* dname, char* fname, long* prior) {
  std::snprintf(dname, 16, "DF%ld", i % 50);
  std::snprintf(fname, 24, "F%ld", i);
  *prior = i % 100000;
}

struct Result {
  double append_seconds = -1;
  double seek_seconds = -1;
};

// Appends `count` records with both indexes open (the close that writes
// everything out is timed with them), then reopens table and indexes and
// times `count` seeks, alternating between the indexes.
Result run_once(const std::string& dir, long count) {
  Result r;
  std::string table = dir + "/__DF", n1 = dir + "/__DF.N1", n2 = dir + "/__DF.N2";
  FIELD fields[3] = {{"DNAME", 'C', 8, 0, 0}, {"FNAME", 'C', 10, 0, 0}, {"PRIOR", 'N', 5, 0, 0}};
  if (d4create(table.c_str(), 3, fields, 1) < 0) return r;
  if (i4index(n1.c_str(), "DNAME+FNAME", 0, 1) < 0) return r;
  if (i4index(n2.c_str(), "DNAME+STR(PRIOR, 5, 0)", 0, 1) < 0) return r;
  std::int32_t d = f4ref("DNAME"), f = f4ref("FNAME"), p = f4ref("PRIOR");
  char dname[16], fname[24];
  long prior;
  auto start = Clock::now();
  for (long i = 1; i <= count; ++i) {
    record_values(i, dname, fname, &prior);
    f4r_str(d, dname);
    f4r_str(f, fname);
    f4r_long(p, static_cast<std::int32_t>(prior));
    if (d4append() != 0) return r;
  }
  if (d4close_all() != 0) return r;
  r.append_seconds = seconds_since(start);

  if (d4use(table.c_str()) < 0) return r;
  std::int16_t r1 = i4open(n1.c_str()), r2 = i4open(n2.c_str());
  if (r1 < 0 || r2 < 0) return r;
  char key[40];
  unsigned long state = 12345;
  start = Clock::now();
  for (long i = 0; i < count; ++i) {
    state = state * 6364136223846793005ul + 1442695040888963407ul;
    long j = static_cast<long>((state >> 33) % static_cast<unsigned long>(count)) + 1;
    record_values(j, dname, fname, &prior);
    if (i % 2 == 0) {
      i4select(r1);
      std::snprintf(key, sizeof key, "%-8.8s%-10.10s", dname, fname);
    } else {
      i4select(r2);
      std::snprintf(key, sizeof key, "%-8.8s%5ld", dname, prior);
    }
    if (d4seek_str(key) != 0) return r;
  }
  r.seek_seconds = seconds_since(start);
  d4close_all();
  return r;
}

// The best of three runs of each measure, against noise from the machine.
Result run(const std::string& root, long count) {
  Result best;
  for (int i = 0; i < 3; ++i) {
    std::string dir = root + "/" + std::to_string(count) + "_" + std::to_string(i);
    std::filesystem::create_directory(dir);
    Result r = run_once(dir, count);
    if (r.append_seconds < 0 || r.seek_seconds < 0) return Result();
    if (best.append_seconds < 0 || r.append_seconds < best.append_seconds)
      best.append_seconds = r.append_seconds;
    if (best.seek_seconds < 0 || r.seek_seconds < best.seek_seconds)
      best.seek_seconds = r.seek_seconds;
    std::filesystem::remove_all(dir);
  }
  return best;
}

double time_xbase(const std::string& dir, long count) {
  std::string command = "perl " TRELLIS_BENCH_DIR "/xbase_append.pl '" + dir + "/XB" +
                        std::to_string(count) + "' " + std::to_string(count);
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  double seconds = -1;
  if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
  if (pclose(p) != 0) return -1;
  return seconds;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/trellis_index_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  d4init();
  const long sizes[] = {10000, 100000};
  Result ours[2];
  for (int i = 0; i < 2; ++i) {
    long n = sizes[i];
    ours[i] = run(root, n);
    if (ours[i].append_seconds < 0) {
      std::printf("%ld appends or seeks failed\n", n);
      std::filesystem::remove_all(root);
      return 1;
    }
    double perl = time_xbase(root, n);
    std::printf("%7ld records, two indexes: %7.3f us per append, %7.3f us per seek", n,
                ours[i].append_seconds * 1e6 / n, ours[i].seek_seconds * 1e6 / n);
    if (perl > 0) {
      std::printf("; Perl XBase (no index) %7.3f us per append (%.2f times ours)", perl * 1e6 / n,
                  perl / ours[i].append_seconds);
    } else {
      std::printf("; Perl XBase not measured");
    }
    std::printf("\n");
  }
  auto ratio = [&](double Result::*m) { return (ours[1].*m / sizes[1]) / (ours[0].*m / sizes[0]); };
  std::printf("100k/10k per-append ratio: %.3f\n", ratio(&Result::append_seconds));
  std::printf("100k/10k per-seek ratio:   %.3f\n", ratio(&Result::seek_seconds));
  std::filesystem::remove_all(root);
  return 0;
}
