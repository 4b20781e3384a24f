// The library under allocation failure: a whole sequence of calls (create,
// index build, field stores with memos, appends that split index pages,
// reads, seeks, closes) is run with the N-th heap allocation failing, for
// every N until the sequence no longer reaches N, once failing that
// allocation only and once failing every allocation from it on. For each
// N: no exception leaves a call, a call that fails says "out of memory" in
// its report, nothing stays open after d4close_all, and the files left are
// whole: no temporary file, a memo file only beside its table, every
// appended record (and no other) in the table with its values and memo,
// and every index file left clean and holding exactly the keys of the
// table's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbase/d4.h"
#include "dbase/ndx.h"
#include "testing/alloc_fault.h"
#include "testing/dbase_test_util.h"

namespace {

using dbase_test::capture_stdout;
using dbase_test::TempDir;

constexpr int kRecords = 300;  // enough for the name index to grow two levels

// The values of record i (from 0).
std::string name_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "N%03d", (i * 37) % 101);  // not in append order
  return buf;
}
std::string memo_of(int i) {
  // Every fifth record has a memo, some of them longer than a block.
  if (i % 5 != 0) return "";
  return std::string(static_cast<std::size_t>(100 + 300 * (i % 3)),
                     static_cast<char>('a' + i % 26));
}

// The values as texts, made once before any fault is armed: the sequence
// itself must take no memory of the test's.
struct Values {
  std::vector<std::string> names, memos;
  Values() {
    for (int i = 0; i < kRecords; ++i) {
      names.push_back(name_of(i));
      memos.push_back(memo_of(i));
    }
  }
};
const Values& values() {
  static const Values v;
  return v;
}

// What one run of the sequence did, recorded in fixed storage while the
// fault is armed (so that the recording takes no memory).
struct Outcome {
  bool threw = false;
  int unstored_append = -1;  // a record appended although one of its values was not stored
  bool created = false;
  bool indexed = false;
  bool appended[kRecords] = {};
  int failed_calls = 0;
};

bool failed(long rc, Outcome* out) {
  if (rc < 0) ++out->failed_calls;
  return rc < 0;
}

// Creates the table and its index, stores and appends the records, reads
// one back, seeks, and closes everything.
// The paths are made by the caller before the fault is armed.
void create_and_fill(const std::string& table, const std::string& index, Outcome* out) {
  FIELD fields[4] = {{"NAME", 'C', 10, 0, 0},
                     {"QTY", 'N', 5, 0, 0},
                     {"OK", 'L', 1, 0, 0},
                     {"NOTES", 'M', 10, 0, 0}};
  const Values& v = values();
  try {
    out->created = !failed(d4create(table.c_str(), 4, fields, 1), out);
    if (!out->created) {
      failed(d4close_all(), out);
      return;
    }
    out->indexed = !failed(i4index(index.c_str(), "NAME+STR(QTY,5)", 0, 1), out);
    for (int i = 0; i < kRecords; ++i) {
      bool stored = !failed(f4r_str(f4ref("NAME"), v.names[i].c_str()), out);
      stored = !failed(f4r_long(f4ref("QTY"), i), out) && stored;
      stored = !failed(f4r_char(f4ref("OK"), i % 2 ? 'T' : 'F'), out) && stored;
      stored = !failed(f4r_str(f4ref("NOTES"), v.memos[i].c_str()), out) && stored;
      out->appended[i] = !failed(d4append(), out);
      // A value that could not be stored makes the append fail.
      if (!stored && out->appended[i]) out->unstored_append = i;
    }
    if (d4go(1) < 0) ++out->failed_calls;
    f4str(f4ref("NAME"));
    if (out->indexed && d4seek_str("N0") < 0) ++out->failed_calls;
    failed(d4close_all(), out);
  } catch (...) {
    out->threw = true;
    d4close_all();
  }
}

// The records the table holds, as "name|qty|ok" in record order; the memo
// texts through the independent reader are compared elsewhere.
std::vector<std::string> table_records(const std::string& table) {
  std::vector<std::string> rows;
  if (d4use(table.c_str()) < 0) return {"cannot open"};
  std::int32_t name = f4ref("NAME"), qty = f4ref("QTY"), ok = f4ref("OK");
  for (std::int32_t r = 1; d4go(r) == 0; ++r) {
    rows.push_back(std::string(f4str(name)) + "|" + std::to_string(f4long(qty)) + "|" + f4char(ok));
  }
  d4close();
  return rows;
}

// The entries of an index file as our B-tree walks them ("key|recno"), or
// a one-line cause when the file is left marked or unreadable.
std::vector<std::string> index_entries(const std::string& path) {
  std::string error;
  auto file = dbase::NdxFile::open(path, &error);
  if (!file) return {"cannot open: " + error};
  if (file->opened_marked()) return {"left with unfinished changes"};
  std::vector<std::string> entries;
  file->walk(
      [&](const char* key, std::uint32_t recno) {
        entries.push_back(std::string(key, 15) + "|" + std::to_string(recno));
        return true;
      },
      &error);
  return entries;
}

void check_left(const TempDir& dir, const Outcome& out, const std::string& report,
                bool check_memos) {
  EXPECT_FALSE(out.threw) << "an exception left a call";
  EXPECT_EQ(out.unstored_append, -1) << "a record was appended with a value not stored";
  if (out.failed_calls > 0) {
    EXPECT_NE(report.find("out of memory"), std::string::npos) << report;
  }
  // Nothing stays open: a second d4close_all has nothing to close.
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(d4close_all(), 0); }), "");

  std::set<std::string> names;
  for (const std::string& n : dir.list()) names.insert(n);
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "T.DBF" || n == "T.DBT" || n == "T_NAME.NDX") << "left behind: " << n << "\n"
                                                                   << report;
  }
  EXPECT_EQ(names.count("T.DBT"), names.count("T.DBF")) << "a memo file goes with its table";
  if (names.count("T.DBF") == 0) {
    EXPECT_FALSE(out.created);
    EXPECT_EQ(names.count("T_NAME.NDX"), 0u);
    return;
  }
  std::vector<std::string> want;
  std::vector<std::string> keys;
  std::int32_t recno = 0;
  for (int i = 0; i < kRecords; ++i) {
    if (!out.appended[i]) continue;
    ++recno;
    want.push_back(name_of(i) + std::string(10 - name_of(i).size(), ' ') + "|" + std::to_string(i) +
                   "|" + (i % 2 ? "T" : "F"));
    char qty[8];
    std::snprintf(qty, sizeof qty, "%5d", i);
    keys.push_back(name_of(i) + std::string(10 - name_of(i).size(), ' ') + qty + "|" +
                   std::to_string(recno));
  }
  EXPECT_EQ(table_records(dir / "T"), want);
  if (check_memos) {
    // The memos, and the records again, through the independent reader.
    std::string rows = std::to_string(want.size()) + " " + std::to_string(want.size()) + "\n";
    for (int i = 0; i < kRecords; ++i) {
      if (out.appended[i])
        rows += name_of(i) + "|" + std::to_string(i) + "|" + (i % 2 ? "True" : "False") + "|" +
                memo_of(i) + "\n";
    }
    int status = -1;
    EXPECT_EQ(readers::dbfread_records(dir / "T.DBF", &status), rows);
    EXPECT_EQ(status, 0);
  }
  if (names.count("T_NAME.NDX") != 0) {
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(index_entries(dir / "T_NAME.NDX"), keys);
  }
}

// Runs the sequence once unarmed to count its allocations, then for every
// N (one-shot or persistent) with the N-th failing.
void every_allocation(bool persistent) {
  values();
  long long total = 0;
  {
    TempDir dir;
    Outcome out;
    const std::string table = dir / "T", index = dir / "T_NAME";
    alloc_fault::arm(0);
    create_and_fill(table, index, &out);
    total = alloc_fault::count();
    alloc_fault::disarm();
    ASSERT_FALSE(out.threw);
    ASSERT_EQ(out.failed_calls, 0);
    ASSERT_GT(total, 0);
  }
  int reached = 0;
  for (long long n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    TempDir dir;
    Outcome out;
    bool hit = false;
    const std::string table = dir / "T", index = dir / "T_NAME";
    std::string report = capture_stdout([&] {
      alloc_fault::arm(n, persistent);
      create_and_fill(table, index, &out);
      hit = alloc_fault::hit();
      alloc_fault::disarm();
    });
    if (hit) ++reached;
    if (n > total) {
      EXPECT_FALSE(hit);
    }
    check_left(dir, out, report, n % 25 == 0 || n > total);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(reached, 0);
}

TEST(AllocationFailure, EveryAllocationOfASequenceOnce) { every_allocation(false); }

TEST(AllocationFailure, EveryAllocationOfASequenceFromThereOn) { every_allocation(true); }

// prepare_insert() makes ready all the memory the insert that follows
// takes: the pages of its descent, the left leaf it may fill and the
// slots its splits add. Whatever came before the preparation (nothing, a
// seek of the key, a preparation for another key), the insert takes none,
// through every split of a tree grown to three levels; the index then holds
// what a model holds. Keys in ascending order (one run) take the in-line
// preparation at the kept leaf's end, which makes the room for splits again
// only when the file or the cache has grown since it was last made.
TEST(AllocationFailure, PreparedInsertTakesNoMemory) {
  struct Case {
    const char* name;
    int before;  // 0: nothing; 1: a seek of the key; 2: a preparation for another key
    int runs;    // interleaved ascending runs of keys; 0: keys in no order
    std::size_t cache_pages;
  };
  const Case cases[] = {
      {"Fresh", 0, 0, dbase::NdxFile::kDefaultCachePages},
      {"FreshRuns", 0, 7, dbase::NdxFile::kDefaultCachePages},
      {"Ascending", 0, 1, dbase::NdxFile::kDefaultCachePages},
      {"AscendingAfterSeek", 1, 1, dbase::NdxFile::kDefaultCachePages},
      {"AfterSeek", 1, 0, dbase::NdxFile::kDefaultCachePages},
      {"AfterSeekRuns", 1, 7, dbase::NdxFile::kDefaultCachePages},
      {"AfterOtherKey", 2, 3, dbase::NdxFile::kDefaultCachePages},
      {"TinyCache", 1, 5, 8},
  };
  constexpr int kKeys = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dbase::NdxLayout layout;
    layout.key_length = 12;
    layout.expression = "KEY";
    std::string error;
    auto ndx = dbase::NdxFile::create(dir.file("K.NDX"), layout, false, &error);
    ASSERT_TRUE(ndx) << error;
    ASSERT_TRUE(ndx->set_cache_pages(c.cache_pages, &error)) << error;
    std::vector<std::string> keys;
    for (int i = 1; i <= kKeys; ++i) {
      char buf[32];
      if (c.runs > 0) {
        std::snprintf(buf, sizeof buf, "R%02d%09d", i % c.runs, i);
      } else {
        std::snprintf(buf, sizeof buf, "X%011d", (i * 7919) % 10007);
      }
      keys.emplace_back(buf, 12);
    }
    std::multimap<std::string, std::uint32_t> model;
    for (int i = 0; i < kKeys; ++i) {
      const std::string& key = keys[static_cast<std::size_t>(i)];
      const auto recno = static_cast<std::uint32_t>(i + 1);
      std::uint32_t found = 0;
      if (c.before == 1) {
        ASSERT_EQ(ndx->seek(key.data(), 12, &found, &error), 0) << error;
      }
      if (c.before == 2) {
        const std::string& other = keys[static_cast<std::size_t>(i * 13 % kKeys)];
        ASSERT_TRUE(ndx->prepare_insert(other.data(), recno, &error)) << error;
      }
      ASSERT_TRUE(ndx->prepare_insert(key.data(), recno, &error)) << error;
      alloc_fault::arm(0);
      const bool inserted = ndx->insert(key.data(), recno, &error);
      const std::int64_t taken = alloc_fault::count();
      alloc_fault::disarm();
      ASSERT_TRUE(inserted) << error;
      ASSERT_EQ(taken, 0) << "insert " << i + 1 << " of \"" << key << "\"";
      model.emplace(key, recno);
    }
    std::multimap<std::string, std::uint32_t> held;
    ASSERT_TRUE(ndx->walk(
        [&](const char* key, std::uint32_t recno) {
          held.emplace(std::string(key, 12), recno);
          return true;
        },
        &error))
        << error;
    EXPECT_EQ(held, model);
    EXPECT_GE(ndx->page_count(), 40u);  // enough leaves for a three-level tree
  }
}

// An append that runs out of memory (the first one into an index takes
// memory there) is reported in one line under the table's file name, as
// its other failures are, and leaves nothing behind for the next append,
// which stores the record and reports nothing.
TEST(AllocationFailure, AppendOutOfMemoryIsReportedUnderItsTable) {
  std::int64_t taken = 0;
  for (std::int64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    TempDir dir;
    const std::string table = dir / "T", index = dir / "T_NAME";
    FIELD fields[1] = {{"NAME", 'C', 10, 0, 0}};
    ASSERT_GE(d4create(table.c_str(), 1, fields, 1), 0);
    ASSERT_GE(i4index(index.c_str(), "NAME", 0, 1), 0);
    ASSERT_EQ(f4r_str(f4ref("NAME"), "ONE"), 0);
    std::int16_t rc = 0;
    bool hit = false;
    const std::string report = capture_stdout([&] {
      alloc_fault::arm(n);
      rc = d4append();
      hit = alloc_fault::hit();
      if (n == 1) taken = alloc_fault::count();
      alloc_fault::disarm();
    });
    if (!hit) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(report, "");
      EXPECT_EQ(d4close_all(), 0);
      break;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(report, "d4append(" + dir / "T.DBF" + "): out of memory\n");
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(d4append(), 0); }), "");
    EXPECT_EQ(d4close_all(), 0);
    // The record once, by the append after the failed one.
    ASSERT_GE(d4use(table.c_str()), 0);
    EXPECT_EQ(d4go(1), 0);
    EXPECT_STREQ(f4str(f4ref("NAME")), "ONE       ");
    EXPECT_EQ(d4go(2), 1);
    EXPECT_EQ(d4close_all(), 0);
  }
  EXPECT_GT(taken, 0) << "the append took no memory: nothing was tried";
}

}  // namespace
