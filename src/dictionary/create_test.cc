// Tests of database creation at the function level, over a real dictionary
// in a fresh directory: the walk in __DFILE order, gaps ending a field or
// tag list, a datafile without tags or without fields, an unknown field, an
// index failure skipping the datafile's remaining tags, and every
// allocation of a walk failing in turn (each releasing what was filled
// exactly once, which the sanitizer build checks).
#include "dictionary/create.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "platform/console.h"
#include "testing/alloc_fault.h"
#include "testing/dictionary_test_util.h"

namespace {

const std::string kCompleted = "Create Proecess completed!\n";

using dictionary_test::file_exists;
using dictionary_test::read_file;

// The field descriptors of a .DBF as "NAME T width decimals" lines, read
// from the bytes (32-byte header, 32-byte descriptors up to 0x0D).
std::string dbf_fields(const std::string& path) {
  std::string bytes = read_file(path);
  std::string out;
  for (std::size_t at = 32; at + 32 <= bytes.size() && bytes[at] != '\r'; at += 32) {
    out += std::string(bytes.c_str() + at) + " " + bytes[at + 11] + " " +
           std::to_string(static_cast<unsigned char>(bytes[at + 16])) + " " +
           std::to_string(static_cast<unsigned char>(bytes[at + 17])) + "\n";
  }
  return out;
}

// A dictionary opened in TMP under a fresh working directory.
class Create : public dictionary_test::DictionaryFixture {
 protected:
  void SetUp() override {
    DictionaryFixture::SetUp();
    // The first opening reports the missing files on standard output.
    std::int16_t opened = 0;
    test_support::capture_stdout([&] { opened = open_dbase("TMP"); });
    ASSERT_EQ(opened, 1);
    init_dbf_fields();
    line_ = 0;
    datafiles_ = 0;
  }

  void define(const char* name, char type, std::int16_t width, std::int16_t decimals) {
    ASSERT_EQ(write_def_dbf(name, type, width, decimals, nullptr, ++line_), 1);
  }
  void datafile(const char* name) { ASSERT_EQ(write_dfile_dbf(name, ++line_, ++datafiles_), 1); }
  void field(const char* dbname, const char* fname, std::int16_t position) {
    ASSERT_EQ(write_df_dbf(dbname, fname, ++line_, position), 1);
  }
  void tag(const char* dbname, const char* iname, char unique, const char* key,
           std::int16_t position) {
    ASSERT_EQ(write_ifile_dbf(dbname, iname, unique, key, ++line_, position), 1);
  }

  // Runs create_database("TMP") with both streams captured.
  std::int16_t create(std::string* out, std::string* err) {
    dictionary_test::Capture capture;
    std::int16_t result = create_database("TMP");
    *out = capture.out();
    *err = capture.err();
    return result;
  }

  // The same with the n-th allocation from the call's start made to fail;
  // `*hit` tells whether the walk reached it.
  std::int16_t create_failing_at(std::int64_t n, std::string* out, std::string* err, bool* hit) {
    dictionary_test::Capture capture;
    alloc_fault::arm(n);
    std::int16_t result = create_database("TMP");
    *hit = alloc_fault::hit();
    alloc_fault::disarm();
    *out = capture.out();
    *err = capture.err();
    return result;
  }

  // Ends the run, as the clean-up at exit does: the files it created get
  // their names (they are made under temporary ones).
  void end_run() { close_dbase(); }

  // After a walk: its run ends (what it made is named, or rolled back
  // after the library's failure) and what it made goes, so that the next
  // walk starts alike over the same dictionary.
  void start_again() {
    end_run();
    for (const auto& e : std::filesystem::directory_iterator("TMP")) {
      if (e.path().filename().string().rfind("__", 0) != 0) std::filesystem::remove(e.path());
    }
    std::int16_t opened = 0;
    test_support::capture_stdout([&] { opened = open_dbase("TMP"); });
    ASSERT_EQ(opened, 1);
    init_dbf_fields();
  }

  std::int32_t line_ = 0;
  std::int16_t datafiles_ = 0;
};

TEST_F(Create, EmptyDictionaryCreatesNothing) {
  std::string out, err;
  EXPECT_EQ(create(&out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, kCompleted);
  end_run();
  for (const auto& e : std::filesystem::directory_iterator("TMP")) {
    EXPECT_EQ(e.path().filename().string().rfind("__", 0), 0u) << e.path();
  }
}

// Positions 1, 2 and 4: the gap at 3 ends the list. Tags at 1 and 3: only
// the first is built. A datafile without tags gets no index file. The walk
// follows __DFILE's record order, not the names' order.
TEST_F(Create, GapsEndTheListsAndTaglessDatafilesGetNoIndex) {
  define("ID", 'N', 6, 0);
  define("NAME", 'C', 20, 0);
  define("BORN", 'D', 8, 0);
  define("TOTAL", 'N', 10, 2);
  datafile("ZETA");
  field("ZETA", "ID", 1);
  field("ZETA", "NAME", 2);
  field("ZETA", "TOTAL", 4);
  tag("ZETA", "ZID", 1, "ID", 1);
  tag("ZETA", "ZNAME", 0, "NAME", 3);
  datafile("ALPHA");
  field("ALPHA", "BORN", 1);

  trace = 3;
  std::string out, err;
  EXPECT_EQ(create(&out, &err), 1);
  EXPECT_EQ(out,
            "create_database()\n"
            "fetch_fields()\nfetch_indexes()\nd4create(TMP/ZETA    )\n"
            "fetch_fields()\nfetch_indexes()\nd4create(TMP/ALPHA   )\n");
  EXPECT_EQ(err, kCompleted);
  trace = 0;
  end_run();
  EXPECT_EQ(dbf_fields("TMP/ZETA.DBF"), "ID N 6 0\nNAME C 20 0\n");
  EXPECT_EQ(dbf_fields("TMP/ALPHA.DBF"), "BORN D 8 0\n");
  EXPECT_TRUE(file_exists("TMP/ZID.NDX"));
  EXPECT_FALSE(file_exists("TMP/ZNAME.NDX"));
  std::string index = read_file("TMP/ZID.NDX");
  ASSERT_GE(index.size(), 512u);
  EXPECT_EQ(index[23], 1) << "ZID was recorded as unique";
}

// An index that cannot be built (its file exists) skips the datafile's
// remaining tags; the table is closed and the walk goes on, but the result
// reports the failure.
TEST_F(Create, IndexFailureSkipsTheRemainingTags) {
  define("ID", 'N', 6, 0);
  datafile("CUST");
  field("CUST", "ID", 1);
  tag("CUST", "TAKEN", 0, "ID", 1);
  tag("CUST", "SKIPPED", 0, "ID", 2);
  datafile("ORDERS");
  field("ORDERS", "ID", 1);
  tag("ORDERS", "BYID", 1, "ID", 1);
  const std::string taken = "not an index of ours";
  { std::ofstream("TMP/TAKEN.NDX") << taken; }

  std::string out, err;
  EXPECT_EQ(create(&out, &err), 0);
  EXPECT_EQ(err, "Error creating index file: TMP/TAKEN       \n" + kCompleted);
  EXPECT_NE(out.find("TAKEN"), std::string::npos) << "the library reports the refusal";
  end_run();
  EXPECT_EQ(read_file("TMP/TAKEN.NDX"), taken);
  EXPECT_FALSE(file_exists("TMP/SKIPPED.NDX"));
  EXPECT_TRUE(file_exists("TMP/CUST.DBF"));
  EXPECT_TRUE(file_exists("TMP/ORDERS.DBF"));
  std::string index = read_file("TMP/BYID.NDX");
  ASSERT_GE(index.size(), 512u);
  EXPECT_EQ(index[23], 1);
  // The table whose index failed was closed: it can be opened again.
  std::int16_t ref = 0;
  test_support::capture_stdout([&] { ref = d4use("TMP/CUST"); });
  EXPECT_GE(ref, 0);
}

// Failures that end the walk: the datafiles after them are not created, the
// completion message still closes the walk and the result is 0.
TEST_F(Create, FailuresThatEndTheWalk) {
  struct Case {
    const char* what;
    std::function<void()> fill;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a field without definition",
       [this] {
         define("ID", 'N', 6, 0);
         datafile("FIRST");
         field("FIRST", "ID", 1);
         field("FIRST", "NOPE", 2);
       },
       "Unknown field name NOPE       in datafile FIRST   \n"},
      {"a datafile without fields, refused by the library",
       [this] {
         define("ID", 'N', 6, 0);
         datafile("FIRST");
       },
       "Error creating dbase file: TMP/FIRST   \n"},
      {"a table that exists already",
       [this] {
         define("ID", 'N', 6, 0);
         datafile("FIRST");
         field("FIRST", "ID", 1);
         std::ofstream("TMP/FIRST.DBF") << "someone else's file";
       },
       "Error creating dbase file: TMP/FIRST   \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.fill();
    datafile("SECOND");
    field("SECOND", "ID", 1);
    const std::string before = file_exists("TMP/FIRST.DBF") ? read_file("TMP/FIRST.DBF") : "";
    std::string out, err;
    EXPECT_EQ(create(&out, &err), 0);
    EXPECT_EQ(err, c.err + kCompleted);
    EXPECT_FALSE(file_exists("TMP/SECOND.DBF"));
    EXPECT_EQ(file_exists("TMP/FIRST.DBF") ? read_file("TMP/FIRST.DBF") : "", before);
  }
}

// Every allocation of a walk over one datafile of two fields and two tags
// made to fail in turn, until a walk no longer reaches the armed one. The
// walk's own allocations come first: the block, the FIELD array (room for
// both fields), the TAG array (room for both tags), then per tag its
// expression. Each gives its message and creates nothing. Among them are
// those of the copies of the position indexes' entries, which the walk goes
// past: it is then whole, as with no failure. The
// library's allocations after them (creating the table, building the
// indexes) end the walk with the library's report and the create or index
// message. Every failed walk returns 0; with the heap back the same
// dictionary is created whole.
TEST_F(Create, EveryAllocationOfAWalkFailsInTurn) {
  const std::vector<std::string> kWalkOwn = {
      "Unable to allocate memory\n",                              // the block
      "Unable to allocate FIELD memory\n" + kCompleted,           // the FIELD array
      "Unable to allocate TAG memory\n" + kCompleted,             // the TAG array
      "Unable to allocate TAG EXPRESSION memory\n" + kCompleted,  // the first expression
      "Unable to allocate TAG EXPRESSION memory\n" + kCompleted,  // the second expression
  };
  const std::set<std::string> kLibrary = {
      "Error creating dbase file: TMP/CUST    \n" + kCompleted,
      "Error creating index file: TMP/BYID        \n" + kCompleted,
      "Error creating index file: TMP/BYNAME      \n" + kCompleted,
  };
  define("ID", 'N', 6, 0);
  define("NAME", 'C', 20, 0);
  datafile("CUST");
  field("CUST", "ID", 1);
  field("CUST", "NAME", 2);
  tag("CUST", "BYID", 1, "ID", 1);
  tag("CUST", "BYNAME", 0, "NAME", 2);
  // The walk looks its position indexes up by name; each name is formed
  // once per process, here, before the counting starts.
  dict_index_name("__DF.N2");
  dict_index_name("__IFILE.N2");

  std::int64_t n = 1;
  std::size_t own = 0;  // the walk's own allocations met so far
  int gone_past = 0;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    std::string out, err;
    bool hit = false;
    std::int16_t result = create_failing_at(n, &out, &err, &hit);
    if (!hit) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(err, kCompleted);
      break;
    }
    if (result == 1) {
      // The copy of a position index's entries (i4seek_copy) that could
      // not be made: the file answers its seeks, and the walk is whole.
      ++gone_past;
      EXPECT_EQ(err, kCompleted);
      EXPECT_EQ(out, "");
      end_run();
      EXPECT_EQ(dbf_fields("TMP/CUST.DBF"), "ID N 6 0\nNAME C 20 0\n");
      EXPECT_TRUE(file_exists("TMP/BYNAME.NDX"));
    } else if (own < kWalkOwn.size()) {
      EXPECT_EQ(err, kWalkOwn[own++]);
      EXPECT_EQ(out, "");
      EXPECT_FALSE(file_exists("TMP/CUST.DBF"));
    } else {
      EXPECT_EQ(kLibrary.count(err), 1u) << err;
      EXPECT_NE(out.find("out of memory"), std::string::npos) << out;
    }
    start_again();
  }
  EXPECT_EQ(own, kWalkOwn.size());
  EXPECT_GT(gone_past, 0) << "the position indexes were sought in their files";
  EXPECT_GT(n, static_cast<std::int64_t>(kWalkOwn.size() + gone_past) + 1)
      << "the library took no memory";
  end_run();
  EXPECT_EQ(dbf_fields("TMP/CUST.DBF"), "ID N 6 0\nNAME C 20 0\n");
  EXPECT_TRUE(file_exists("TMP/BYID.NDX"));
  EXPECT_TRUE(file_exists("TMP/BYNAME.NDX"));
}

// Lists longer than the arrays' first room (16 entries, the spare one
// included): each array grows once its 16th entry is filled. A failed
// growth gives its message, keeps the array for the block to release
// (which the sanitizer build checks) and creates nothing; with the heap
// back, every field and tag is there in its position.
TEST_F(Create, ArraysGrowPastTheirFirstRoom) {
  constexpr int kEntries = 20;
  datafile("WIDE");
  for (int i = 1; i <= kEntries; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "F%02d", i);
    define(name, 'C', static_cast<std::int16_t>(i), 0);
    field("WIDE", name, static_cast<std::int16_t>(i));
    char iname[8];
    std::snprintf(iname, sizeof iname, "T%02d", i);
    tag("WIDE", iname, 0, name, static_cast<std::int16_t>(i));
  }
  dict_index_name("__DF.N2");
  dict_index_name("__IFILE.N2");
  // The walk's own allocations in order, and the message of each.
  std::vector<std::string> walk_own = {"Unable to allocate memory\n",
                                       "Unable to allocate FIELD memory\n" + kCompleted,
                                       "Unable to allocate FIELD memory\n" + kCompleted,
                                       "Unable to allocate TAG memory\n" + kCompleted};
  for (int i = 1; i <= kEntries; ++i) {
    walk_own.push_back("Unable to allocate TAG EXPRESSION memory\n" + kCompleted);
    if (i == 16) walk_own.push_back("Unable to allocate TAG memory\n" + kCompleted);
  }
  // Allocations whose failure the walk goes past (the copies of the
  // position indexes' entries, see above) are passed over.
  std::size_t own = 0;
  for (std::int64_t n = 1; own < walk_own.size(); ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    std::string out, err;
    bool hit = false;
    std::int16_t result = create_failing_at(n, &out, &err, &hit);
    ASSERT_TRUE(hit);
    if (result == 0) {
      EXPECT_EQ(err, walk_own[own++]);
      EXPECT_EQ(out, "");
      EXPECT_FALSE(file_exists("TMP/WIDE.DBF"));
    } else {
      EXPECT_EQ(err, kCompleted);
    }
    start_again();
  }
  std::string out, err;
  EXPECT_EQ(create(&out, &err), 1);
  EXPECT_EQ(err, kCompleted);
  end_run();
  std::string fields;
  for (int i = 1; i <= kEntries; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "F%02d C %d 0\n", i, i);
    fields += line;
    char index[24];
    std::snprintf(index, sizeof index, "TMP/T%02d.NDX", i);
    EXPECT_TRUE(file_exists(index)) << index;
  }
  EXPECT_EQ(dbf_fields("TMP/WIDE.DBF"), fields);
}

// Positions of one to three digits: each found in turn, in its place.
TEST_F(Create, PositionsOfSeveralDigits) {
  constexpr int kFields = 105;
  datafile("MANY");
  std::string fields;
  for (int i = 1; i <= kFields; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "G%03d", i);
    define(name, 'C', 1, 0);
    field("MANY", name, static_cast<std::int16_t>(i));
    fields += std::string(name) + " C 1 0\n";
  }
  tag("MANY", "M1", 0, "G001", 1);
  tag("MANY", "M100", 0, "G100", 100);  // after a gap: not built
  std::string out, err;
  EXPECT_EQ(create(&out, &err), 1);
  EXPECT_EQ(err, kCompleted);
  end_run();
  EXPECT_EQ(dbf_fields("TMP/MANY.DBF"), fields);
  EXPECT_TRUE(file_exists("TMP/M1.NDX"));
  EXPECT_FALSE(file_exists("TMP/M100.NDX"));
}

}  // namespace

TEST(PositionKey, AsTheFormattedPrintGivesIt) {
  const char* const names[] = {"", "A", "CUST", "ABCDEFGH", "ABCDEFGHIJ"};
  const int positions[] = {0,     1,      9,  10,    99,     9999,      32767,    32768,
                           99999, 100000, -1, -9999, -10000, INT32_MAX, INT32_MIN};
  const std::size_t sizes[] = {32, 14, 13, 10, 1, 0};
  for (const char* name : names) {
    for (int position : positions) {
      for (std::size_t size : sizes) {
        char want[40], got[40];
        std::memset(want, '@', sizeof want);
        std::memset(got, '@', sizeof got);
        std::snprintf(want, size, "%-8.8s%5d", name, position);
        position_key(got, size, name, position);
        EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want))
            << name << " " << position << " in " << size;
      }
    }
  }
}

// The directory is made before the walk's first table when it is missing;
// every table and index of the walk lands in it.
TEST_F(Create, MakesAMissingDirectory) {
  define("ID", 'N', 6, 0);
  for (const char* name : {"ONE", "TWO"}) {
    datafile(name);
    field(name, "ID", 1);
    tag(name, (std::string(name) + "ID").c_str(), 1, "ID", 1);
  }
  ASSERT_FALSE(file_exists("OUT"));
  dictionary_test::Capture capture;
  EXPECT_EQ(create_database("OUT"), 1);
  capture.stop();
  EXPECT_EQ(capture.err(), kCompleted);
  end_run();
  for (const char* file : {"OUT/ONE.DBF", "OUT/ONEID.NDX", "OUT/TWO.DBF", "OUT/TWOID.NDX"}) {
    EXPECT_TRUE(file_exists(file)) << file;
  }
}
