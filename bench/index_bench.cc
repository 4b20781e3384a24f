// Appends to a table of the dictionary's __DF layout (DNAME C 8, FNAME
// C 10, PRIOR N 5) with its two non-unique indexes ("DNAME+FNAME" and
// "DNAME+STR(PRIOR, 5, 0)") open, then as many d4seek_str calls on the
// reopened indexes, in two patterns:
//  - random: keys of records drawn at random, the worst case for the
//    caches (at 100,000 records the pages and records sought no longer fit
//    the CPU's caches);
//  - key order: each index's keys in ascending order, the dictionary's own
//    pattern (it seeks keys it has just written and walks a datafile's
//    positions in order).
// Both alternate between the two indexes. Printed: the cost per append and
// per seek for 10,000 and 100,000 records, the best of several runs each,
// and the 100k/10k ratio of the per-operation costs, which should stay
// near 1 as the indexes grow; and the cost of Perl's XBase module doing the
// same appends without any index (xbase_append.pl).
//
// Run by hand from a scratch directory: index_bench [--runs N] [--size N]...
// [--no-perl]. The phases are separate functions (append_phase,
// random_seek_phase, ordered_seek_phase) so that a profiler's inclusive
// costs (valgrind --tool=callgrind) split them.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbase/d4.h"
#include "xbase_timing.h"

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

// The seek texts of record i for the two indexes.
std::string key1(long i) {
  char dname[16], fname[24], key[40];
  long prior;
  record_values(i, dname, fname, &prior);
  std::snprintf(key, sizeof key, "%-8.8s%-10.10s", dname, fname);
  return key;
}
std::string key2(long i) {
  char dname[16], fname[24], key[40];
  long prior;
  record_values(i, dname, fname, &prior);
  std::snprintf(key, sizeof key, "%-8.8s%5ld", dname, prior);
  return key;
}

struct Result {
  double append_seconds = -1;
  double random_seconds = -1;
  double ordered_seconds = -1;
};

// Appends `count` records with both indexes open; the close that writes
// everything out is timed with them. Negative on failure.
__attribute__((noinline)) double append_phase(const std::string& dir, long count) {
  std::string table = dir + "/__DF", n1 = dir + "/__DF.N1", n2 = dir + "/__DF.N2";
  FIELD fields[3] = {{"DNAME", 'C', 8, 0, 0}, {"FNAME", 'C', 10, 0, 0}, {"PRIOR", 'N', 5, 0, 0}};
  if (d4create(table.c_str(), 3, fields, 1) < 0) return -1;
  if (i4index(n1.c_str(), "DNAME+FNAME", 0, 1) < 0) return -1;
  if (i4index(n2.c_str(), "DNAME+STR(PRIOR, 5, 0)", 0, 1) < 0) return -1;
  std::int32_t d = f4ref("DNAME"), f = f4ref("FNAME"), p = f4ref("PRIOR");
  char dname[16], fname[24];
  long prior;
  auto start = Clock::now();
  for (long i = 1; i <= count; ++i) {
    record_values(i, dname, fname, &prior);
    f4r_str(d, dname);
    f4r_str(f, fname);
    f4r_long(p, static_cast<std::int32_t>(prior));
    if (d4append() != 0) return -1;
  }
  if (d4close_all() != 0) return -1;
  return seconds_since(start);
}

// Seeks keys[i] on index refs[i % 2], each to be found. Negative on failure.
double seek_all(const std::int16_t refs[2], const std::vector<std::string>& keys) {
  auto start = Clock::now();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    i4select(refs[i % 2]);
    if (d4seek_str(keys[i].c_str()) != 0) return -1;
  }
  return seconds_since(start);
}

// `count` seeks for the keys of records drawn at random.
__attribute__((noinline)) double random_seek_phase(const std::int16_t refs[2], long count) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(count));
  unsigned long state = 12345;
  for (long i = 0; i < count; ++i) {
    state = state * 6364136223846793005ul + 1442695040888963407ul;
    long j = static_cast<long>((state >> 33) % static_cast<unsigned long>(count)) + 1;
    keys.push_back(i % 2 == 0 ? key1(j) : key2(j));
  }
  return seek_all(refs, keys);
}

// `count` seeks, each index's keys in ascending order (every other key of
// each, since the seeks alternate between them).
__attribute__((noinline)) double ordered_seek_phase(const std::int16_t refs[2], long count) {
  std::vector<std::string> sorted[2];
  for (long j = 1; j <= count; ++j) {
    sorted[0].push_back(key1(j));
    sorted[1].push_back(key2(j));
  }
  std::sort(sorted[0].begin(), sorted[0].end());
  std::sort(sorted[1].begin(), sorted[1].end());
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) keys.push_back(sorted[i % 2][static_cast<std::size_t>(i)]);
  return seek_all(refs, keys);
}

Result run_once(const std::string& dir, long count) {
  Result r;
  r.append_seconds = append_phase(dir, count);
  if (r.append_seconds < 0) return Result();
  std::string table = dir + "/__DF", n1 = dir + "/__DF.N1", n2 = dir + "/__DF.N2";
  if (d4use(table.c_str()) < 0) return Result();
  std::int16_t refs[2] = {i4open(n1.c_str()), i4open(n2.c_str())};
  if (refs[0] < 0 || refs[1] < 0) return Result();
  r.random_seconds = random_seek_phase(refs, count);
  r.ordered_seconds = ordered_seek_phase(refs, count);
  d4close_all();
  if (r.random_seconds < 0 || r.ordered_seconds < 0) return Result();
  return r;
}

// The best of `runs` runs of each measure, against noise from the machine.
Result run(const std::string& root, long count, int runs) {
  Result best;
  auto keep_min = [](double* best_value, double value) {
    if (*best_value < 0 || value < *best_value) *best_value = value;
  };
  for (int i = 0; i < runs; ++i) {
    std::string dir = root + "/" + std::to_string(count) + "_" + std::to_string(i);
    std::filesystem::create_directory(dir);
    Result r = run_once(dir, count);
    std::filesystem::remove_all(dir);
    if (r.append_seconds < 0) return Result();
    keep_min(&best.append_seconds, r.append_seconds);
    keep_min(&best.random_seconds, r.random_seconds);
    keep_min(&best.ordered_seconds, r.ordered_seconds);
  }
  return best;
}

double time_xbase(const std::string& dir, long count) {
  return time_xbase_appends(dir + "/XB" + std::to_string(count), count);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool perl = true;
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      sizes.push_back(std::max(1L, std::atol(argv[++i])));
    } else if (std::strcmp(argv[i], "--no-perl") == 0) {
      perl = false;
    } else {
      std::fprintf(stderr, "usage: index_bench [--runs N] [--size N]... [--no-perl]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};

  char tmpl[] = "/tmp/trellis_index_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  d4init();
  std::vector<Result> ours;
  for (long n : sizes) {
    Result r = run(root, n, runs);
    if (r.append_seconds < 0) {
      std::printf("%ld appends or seeks failed\n", n);
      std::filesystem::remove_all(root);
      return 1;
    }
    ours.push_back(r);
    std::printf(
        "%7ld records, two indexes, best of %d: %7.3f us per append, %7.3f us per random "
        "seek, %7.3f us per seek in key order",
        n, runs, r.append_seconds * 1e6 / n, r.random_seconds * 1e6 / n,
        r.ordered_seconds * 1e6 / n);
    double xbase = perl ? time_xbase(root, n) : -1;
    if (xbase > 0) {
      std::printf("; Perl XBase (no index) %7.3f us per append (%.2f times ours)", xbase * 1e6 / n,
                  xbase / r.append_seconds);
    } else if (perl) {
      std::printf("; Perl XBase not measured");
    }
    std::printf("\n");
  }
  if (sizes.size() >= 2) {
    // The last size against the first.
    const Result& a = ours.front();
    const Result& b = ours.back();
    double na = static_cast<double>(sizes.front()), nb = static_cast<double>(sizes.back());
    auto ratio = [&](double Result::*m) { return (b.*m / nb) / (a.*m / na); };
    std::string label =
        std::to_string(sizes.back() / 1000) + "k/" + std::to_string(sizes.front() / 1000) + "k";
    std::printf("%s per-append ratio:             %.3f\n", label.c_str(),
                ratio(&Result::append_seconds));
    std::printf("%s per-seek ratio, random:       %.3f\n", label.c_str(),
                ratio(&Result::random_seconds));
    std::printf("%s per-seek ratio, in key order: %.3f\n", label.c_str(),
                ratio(&Result::ordered_seconds));
  }
  std::filesystem::remove_all(root);
  return 0;
}
