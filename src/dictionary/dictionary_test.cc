// Tests of the data dictionary: opening and creating its tables and
// indexes in "TMP", the record writes with their duplicate warnings, the
// searches and reads, and the files as independent dBASE readers see them.
#include "dictionary/dictionary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dbase/dir_lock.h"
#include "platform/console.h"
#include "testing/dictionary_test_util.h"

namespace {

using dictionary_test::Capture;
using dictionary_test::dbfread_raw;
using dictionary_test::ndx_dump;
using dictionary_test::read_file;
using dictionary_test::snapshot;

const char* const kTableFiles[] = {"__FDEF.DBF", "__FDEF.DBT", "__DFILE.DBF", "__IFILE.DBF",
                                   "__DF.DBF"};
const char* const kIndexFiles[] = {"__FDEF.NDX", "__DFILE.NDX", "__IFILE.N1",
                                   "__IFILE.N2", "__DF.N1",     "__DF.N2"};

class DictionaryTest : public dictionary_test::DictionaryFixture {
 protected:
  // open_dbase and init_dbf_fields as the driver calls them, with the
  // library's reports of the first run's missing files kept out of the
  // test's output.
  std::int16_t open_quietly() {
    Capture quiet;
    std::int16_t ok = open_dbase("TMP");
    if (ok) init_dbf_fields();
    return ok;
  }

  // A run of the program as far as the dictionary goes: open, bind, close.
  void run_open_close() {
    ASSERT_EQ(open_quietly(), 1);
    close_dbase();
  }
};

// True when `lines` appear in `text` in this order (other lines between).
bool in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::string::size_type at = 0;
  for (const std::string& line : lines) {
    at = text.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

// The expression stored in an .NDX header (offset 24, NUL-terminated).
std::string ndx_expression(const std::string& bytes) {
  if (bytes.size() < 512) return "<short>";
  return std::string(bytes.c_str() + 24);
}

TEST_F(DictionaryTest, FirstRunCreatesEmptyTablesAndIndexes) {
  ASSERT_FALSE(dictionary_test::file_exists("TMP"));
  ASSERT_EQ(open_quietly(), 1);
  close_dbase();

  std::map<std::string, std::string> files = snapshot("TMP");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.first);
  std::vector<std::string> expected(std::begin(kTableFiles), std::end(kTableFiles));
  expected.insert(expected.end(), std::begin(kIndexFiles), std::end(kIndexFiles));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  struct {
    const char* table;
    const char* dump;
  } const tables[] = {
      {"TMP/__FDEF.DBF",
       "FNAME C 10 0\nFTYPE C 1 0\nFWID N 5 0\nFDEC N 5 0\nFCOM M 10 0\nLINE N 5 0\n--\n"},
      {"TMP/__DFILE.DBF", "DNAME C 8 0\nPRIOR N 5 0\nLINE N 5 0\n--\n"},
      {"TMP/__IFILE.DBF",
       "DNAME C 8 0\nINAME C 12 0\nUNIQUE L 1 0\nKEY C 80 0\nPRIOR N 5 0\nLINE N 5 0\n--\n"},
      {"TMP/__DF.DBF", "DNAME C 8 0\nFNAME C 10 0\nPRIOR N 5 0\n--\n"},
  };
  for (const auto& t : tables) EXPECT_EQ(dbfread_raw(t.table), t.dump) << t.table;

  // The key expressions exactly as the dictionary describes them, all
  // non-unique, and every index empty to an independent reader.
  struct {
    const char* file;
    const char* expression;
  } const indexes[] = {
      {"__FDEF.NDX", "FNAME"},       {"__DFILE.NDX", "DNAME"},
      {"__IFILE.N1", "DNAME+INAME"}, {"__IFILE.N2", "DNAME+STR(PRIOR,5,0)"},
      {"__DF.N1", "DNAME+FNAME"},    {"__DF.N2", "DNAME+STR(PRIOR, 5, 0)"},
  };
  for (const auto& i : indexes) {
    const std::string& bytes = files[i.file];
    EXPECT_EQ(ndx_expression(bytes), i.expression) << i.file;
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(bytes[23], 0) << i.file << " is unique";
    EXPECT_EQ(ndx_dump(std::string("TMP/") + i.file), "") << i.file;
  }
}

TEST_F(DictionaryTest, FirstRunTracesEachOpenAndCreate) {
  trace = 4;
  Capture cap;
  ASSERT_EQ(open_dbase("TMP"), 1);
  cap.stop();
  std::vector<std::string> expected = {"open_dbase(path=TMP)\n"};
  for (int t = 0; t < 4; ++t) {
    const DBASE_BLOCK& b = dbase_block[t];
    std::string fpath = std::string("TMP/") + b.dfname;
    expected.push_back("d4use(" + fpath + ")\n");
    expected.push_back("d4create(" + fpath + ")\n");
    expected.push_back("open_index_files(path=TMP)\n");
    for (int i = 0; i < b.index_len; ++i) {
      std::string ipath = std::string("TMP/") + b.tag_info[i].name;
      expected.push_back("i4open(" + ipath + ")\n");
      expected.push_back("i4index(" + ipath + ")\n");
    }
  }
  EXPECT_TRUE(in_order(cap.out(), expected)) << cap.out();
  EXPECT_EQ(cap.out().find("open_dbase("), cap.out().rfind("open_dbase("));

  // A later run opens everything and so creates nothing.
  close_dbase();
  Capture again;
  ASSERT_EQ(open_dbase("TMP"), 1);
  again.stop();
  EXPECT_EQ(again.out().find("d4create("), std::string::npos) << again.out();
  EXPECT_EQ(again.out().find("i4index("), std::string::npos) << again.out();
}

TEST_F(DictionaryTest, SecondRunChangesNoByte) {
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 4), 1);
  ASSERT_EQ(write_dfile_dbf("CUST", 9, 1), 1);
  ASSERT_EQ(write_df_dbf("CUST", "CUSTNO", 10, 1), 1);
  ASSERT_EQ(write_ifile_dbf("CUST", "CUSTNO", 1, "CUSTNO", 12, 1), 1);
  close_dbase();
  std::map<std::string, std::string> before = snapshot("TMP");

  run_open_close();
  EXPECT_EQ(snapshot("TMP"), before);
}

TEST_F(DictionaryTest, DeletedIndexIsRebuiltFromRecords) {
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_df_dbf("ORDERS", "ORDNO", 20, 1), 1);
  ASSERT_EQ(write_df_dbf("CUST", "NAME", 11, 2), 1);
  ASSERT_EQ(write_df_dbf("CUST", "CUSTNO", 10, 1), 1);
  close_dbase();
  ASSERT_EQ(::unlink("TMP/__DF.N2"), 0);

  trace = 4;
  Capture cap;
  ASSERT_EQ(open_dbase("TMP"), 1);
  init_dbf_fields();
  cap.stop();
  trace = 0;
  EXPECT_NE(cap.out().find("i4index(TMP/__DF.N2)\n"), std::string::npos) << cap.out();
  EXPECT_EQ(cap.out().find("i4index(TMP/__DF.N1)\n"), std::string::npos) << cap.out();

  // The rebuilt index walks the datafiles' fields in position order.
  char fname[11];
  ASSERT_EQ(search_df_dbf(dict_index_name("__DF.N2"), "CUST        2"), 1);
  ASSERT_EQ(read_df_dbf(-1, nullptr, fname, nullptr), 1);
  EXPECT_STREQ(fname, "NAME      ");
  close_dbase();
  EXPECT_EQ(ndx_dump("TMP/__DF.N2"), "CUST        1|3\nCUST        2|2\nORDERS      1|1\n");
}

TEST_F(DictionaryTest, TableThatCannotBeOpenedIsLeftAsItWas) {
  // A foreign file, and a table whose header claims records it lacks.
  run_open_close();
  std::string good = read_file("TMP/__DFILE.DBF");
  ASSERT_GT(good.size(), 8u);
  std::string claims_more = good;
  claims_more[4] = 5;  // record count 5, no records
  struct {
    const char* what;
    std::string bytes;
  } const cases[] = {
      {"foreign bytes", "this is not a dBASE table\n"},
      {"record count beyond the end", claims_more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dictionary_test::ScratchDir own;
    ASSERT_EQ(::mkdir("TMP", 0777), 0);
    dictionary_test::write_file("TMP/__DFILE.DBF", c.bytes);
    {
      Capture cap;
      EXPECT_EQ(open_dbase("TMP"), 0);
      cap.stop();
      EXPECT_NE(cap.out(), "") << "the library reports the failure";
    }
    close_dbase();
    EXPECT_EQ(read_file("TMP/__DFILE.DBF"), c.bytes);
    // __FDEF came before it and was made; the tables after it were not.
    EXPECT_TRUE(dictionary_test::file_exists("TMP/__FDEF.DBF"));
    EXPECT_FALSE(dictionary_test::file_exists("TMP/__DFILE.NDX"));
    EXPECT_FALSE(dictionary_test::file_exists("TMP/__IFILE.DBF"));
    EXPECT_FALSE(dictionary_test::file_exists("TMP/__DF.DBF"));
  }
}

TEST_F(DictionaryTest, WritesWarnOnDuplicateKeys) {
  ASSERT_EQ(open_quietly(), 1);
  Capture cap;
  // Field definitions: the same name twice, names equal over the field's
  // ten characters, names differing only in letter case.
  EXPECT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 3), 1);
  EXPECT_EQ(write_def_dbf("CUSTNO", 'C', 8, 0, nullptr, 4), 1);
  EXPECT_EQ(write_def_dbf("ADDRESSLINE1", 'C', 30, 0, nullptr, 5), 1);
  EXPECT_EQ(write_def_dbf("ADDRESSLINE2", 'C', 30, 0, nullptr, 6), 1);
  EXPECT_EQ(write_def_dbf("CustNo", 'C', 8, 0, nullptr, 7), 1);
  // Datafiles: the key is eight wide.
  EXPECT_EQ(write_dfile_dbf("CUSTOMERS", 10, 1), 1);
  EXPECT_EQ(write_dfile_dbf("CUSTOMERX", 20, 2), 1);
  EXPECT_EQ(write_dfile_dbf("ORDERS", 30, 2), 1);
  // Datafile fields: the same field in two datafiles, and twice in one.
  EXPECT_EQ(write_df_dbf("CUST", "CUSTNO", 11, 1), 1);
  EXPECT_EQ(write_df_dbf("ORDERS", "CUSTNO", 31, 1), 1);
  EXPECT_EQ(write_df_dbf("CUST", "CUSTNO", 12, 2), 1);
  EXPECT_EQ(write_df_dbf("cust", "CUSTNO", 13, 1), 1);
  // Index tags: the same file name in two datafiles, and twice in one.
  EXPECT_EQ(write_ifile_dbf("CUST", "CUSTNO.NDX", 1, "CUSTNO", 14, 1), 1);
  EXPECT_EQ(write_ifile_dbf("ORDERS", "CUSTNO.NDX", 0, "CUSTNO", 32, 1), 1);
  EXPECT_EQ(write_ifile_dbf("CUST", "CUSTNO.NDX", 0, "NAME", 15, 2), 1);
  cap.stop();
  EXPECT_EQ(cap.out(),
            "WARNING!  Not unique field CUSTNO at line 4\n"
            "WARNING!  Not unique field ADDRESSLINE2 at line 6\n"
            "WARNING!  Not unique datafile CUSTOMERX at line 20\n"
            "WARNING!  Not unique data field CUSTNO at line 12\n"
            "WARNING!  Not unique indexfile CUSTNO.NDX at line 15\n");
  EXPECT_EQ(cap.err(), "");

  // Only the first of each duplicate is in the tables.
  close_dbase();
  EXPECT_EQ(ndx_dump("TMP/__FDEF.NDX"), "ADDRESSLIN|2\nCUSTNO    |1\nCustNo    |3\n");
  EXPECT_EQ(ndx_dump("TMP/__DFILE.NDX"), "CUSTOMER|1\nORDERS  |2\n");
  EXPECT_EQ(ndx_dump("TMP/__DF.N1"),
            "CUST    CUSTNO    |1\nORDERS  CUSTNO    |2\ncust    CUSTNO    |3\n");
  EXPECT_EQ(ndx_dump("TMP/__IFILE.N1"), "CUST    CUSTNO.NDX  |1\nORDERS  CUSTNO.NDX  |2\n");
}

// A write that comes after a write into the same table, with another
// table selected behind the dictionary's back in between, still searches
// and appends in its own table: it warns of the duplicate, and no table
// gets a second record.
TEST_F(DictionaryTest, WritesAfterAnotherTableWasSelectedUseTheirOwn) {
  struct {
    int table;
    std::int16_t (*write)();
    const char* warning;
  } const cases[] = {
      {0, [] { return write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 3); },
       "WARNING!  Not unique field CUSTNO at line 3\n"},
      {1, [] { return write_dfile_dbf("CUST", 10, 1); },
       "WARNING!  Not unique datafile CUST at line 10\n"},
      {2, [] { return write_ifile_dbf("CUST", "CUSTNO", 1, "CUSTNO", 12, 1); },
       "WARNING!  Not unique indexfile CUSTNO at line 12\n"},
      {3, [] { return write_df_dbf("CUST", "CUSTNO", 11, 1); },
       "WARNING!  Not unique data field CUSTNO at line 11\n"},
  };
  ASSERT_EQ(open_quietly(), 1);
  for (const auto& c : cases) {
    for (int other = 0; other < 4; ++other) {
      SCOPED_TRACE(c.warning);
      SCOPED_TRACE(other);
      {
        Capture quiet;
        ASSERT_EQ(c.write(), 1);  // the record, or already its duplicate
      }
      ASSERT_EQ(d4select(dfptr[other]), 0);
      Capture cap;
      EXPECT_EQ(c.write(), 1);
      cap.stop();
      EXPECT_EQ(cap.out(), c.warning);
      EXPECT_EQ(cap.err(), "");
    }
  }
  close_dbase();
  EXPECT_EQ(ndx_dump("TMP/__FDEF.NDX"), "CUSTNO    |1\n");
  EXPECT_EQ(ndx_dump("TMP/__DFILE.NDX"), "CUST    |1\n");
  EXPECT_EQ(ndx_dump("TMP/__DF.N1"), "CUST    CUSTNO    |1\n");
  EXPECT_EQ(ndx_dump("TMP/__IFILE.N1"), "CUST    CUSTNO      |1\n");
}

// The writes of names kept in buffers (the parser's) against the writes
// of the same names by pointer: the same answers, warnings, trace lines and
// files, whatever the buffers hold after a name's NUL.
TEST_F(DictionaryTest, WritesOfNamesInBuffersMatchTheWritesByPointer) {
  // Each buffer as the parser leaves it: the name, its NUL, then what an
  // earlier, longer name left there.
  struct Def {
    const char buf[11];
    char type;
  };
  const Def defs[] = {
      {"A\0ZZZZZZZZ", 'C'},  {"CUSTNO\0ERN", 'N'},
      {"ABCDEFG\0IJ", 'N'},  {"ABCDEFGH\0J", 'C'},
      {"ABCDEFGHI", 'C'},    {"ABCDEFGHIJ", 'D'},
      {"CUSTNO\0XYZ", 'C'},   // the same name again: a warning
      {"ABCDEFGH\0\0", 'L'},  // again, with other bytes after it
      {"\0BCDEFGHIJ", 'C'},  {"_\0\x01\x01\x01\x01\x01\x01\x01\x01", 'M'},
  };
  struct Df {
    const char dbname[9];
    const char* fname;
  };
  const Df dfs[] = {
      {"CUST\0MER", "CUSTNO"},
      {"CUST\0\0\0\0", "ABCDEFGHIJ"},
      {"CUST\0OME", "ABCDEFGHIJKL"},  // cut to the key's ten: a warning
      {"ABCDEFGH", "ABCDEFGHIJKL"},   // stored cut
      {"A\0CDEFGH", "A"},
      {"ABCDEFG\0", "A"},
      {"ABCDEFGH", "ABCDEFGHIJ"},  // the cut name's key: a warning
      {"ABCDEFGH", "A"},
      {"\0\x01\x01\x01\x01\x01\x01\x01", "CUSTNO"},
  };
  struct Ifile {
    const char dbname[9];
    const char iname[13];
    char unique;
  };
  const Ifile ifiles[] = {
      {"CUST\0MER", "CUSTNO.NDX\0X", 1},
      {"CUST\0\0\0\0", "ABCDEFGHIJKL", 0},
      {"CUST\0XYZ", "CUSTNO.NDX\0\0", 0},  // the same tag again: a warning
      {"ABCDEFGH", "ABCDEFGH\0JKL", 1},
      {"ABCDEFGH", "ABCDEFGHI\0KL", 1},
      {"ABCDEFG\0", "A\0CDEFGHIJK", 0},
      {"\0\x01\x01\x01\x01\x01\x01\x01", "\0\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01", 1},
  };
  struct Run {
    std::vector<std::int16_t> answers;
    std::string out, err;
    std::map<std::string, std::string> files;
  };
  const auto run = [&](bool in_buffers) {
    Run r;
    EXPECT_EQ(open_quietly(), 1);
    trace = 5;
    Capture cap;
    std::int32_t line = 0;
    for (const Def& d : defs) {
      r.answers.push_back(in_buffers ? write_def_field(d.buf, d.type, 6, 0, ++line)
                                     : write_def_dbf(d.buf, d.type, 6, 0, nullptr, ++line));
    }
    for (const Df& d : dfs) {
      r.answers.push_back(in_buffers
                              ? write_df_field(d.dbname, d.fname, std::strlen(d.fname), ++line, 1)
                              : write_df_dbf(d.dbname, d.fname, ++line, 1));
    }
    for (const Ifile& f : ifiles) {
      r.answers.push_back(in_buffers
                              ? write_ifile_field(f.dbname, f.iname, f.unique, "KEY", ++line, 1)
                              : write_ifile_dbf(f.dbname, f.iname, f.unique, "KEY", ++line, 1));
    }
    cap.stop();
    trace = 0;
    r.out = cap.out();
    r.err = cap.err();
    close_dbase();
    r.files = snapshot("TMP");
    return r;
  };
  const Run by_pointer = run(false);
  dir_.emplace();  // a fresh directory for the second run
  const Run in_buffers = run(true);
  EXPECT_EQ(in_buffers.answers, by_pointer.answers);
  EXPECT_EQ(in_buffers.out, by_pointer.out);
  EXPECT_EQ(in_buffers.err, by_pointer.err);
  EXPECT_EQ(in_buffers.files, by_pointer.files);
  // The runs did what is asserted of them: two warnings each for the
  // definitions and the datafile fields, one for the tags, and the keys
  // as padded.
  EXPECT_TRUE(in_order(by_pointer.out, {"WARNING!  Not unique field CUSTNO at line 7\n",
                                        "WARNING!  Not unique field ABCDEFGH at line 8\n",
                                        "WARNING!  Not unique data field ABCDEFGHIJKL at line 13\n",
                                        "WARNING!  Not unique data field ABCDEFGHIJ at line 17\n",
                                        "WARNING!  Not unique indexfile CUSTNO.NDX at line 22\n"}))
      << by_pointer.out;
  EXPECT_EQ(ndx_dump("TMP/__FDEF.NDX"),
            "          |7\nA         |1\nABCDEFG   |3\nABCDEFGH  |4\nABCDEFGHI |5\n"
            "ABCDEFGHIJ|6\nCUSTNO    |2\n_         |8\n");
  EXPECT_EQ(ndx_dump("TMP/__DF.N1"),
            "        CUSTNO    |7\nA       A         |4\nABCDEFG A         |5\n"
            "ABCDEFGHA         |6\nABCDEFGHABCDEFGHIJ|3\nCUST    ABCDEFGHIJ|2\n"
            "CUST    CUSTNO    |1\n");
  EXPECT_EQ(ndx_dump("TMP/__IFILE.N1"),
            "                    |6\nABCDEFG A           |5\nABCDEFGHABCDEFGH    |3\n"
            "ABCDEFGHABCDEFGHI   |4\nCUST    ABCDEFGHIJKL|2\nCUST    CUSTNO.NDX  |1\n");
}

TEST_F(DictionaryTest, RecordsReadBackThroughAnIndependentReader) {
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 12), 1);
  ASSERT_EQ(write_def_dbf("BALANCE", 'N', 12, 2, "a comment", 13), 1);
  ASSERT_EQ(write_dfile_dbf("CUST", 20, 1), 1);
  ASSERT_EQ(write_df_dbf("CUST", "BALANCE", 22, 2), 1);
  ASSERT_EQ(write_ifile_dbf("CUST", "CUSTNO", 1, "CUSTNO", 30, 1), 1);
  ASSERT_EQ(write_ifile_dbf("CUST", "BYBAL.NDX", 0, "STR(BALANCE,12,2)", 31, 2), 1);
  close_dbase();

  const std::string blank10 = "          ";
  EXPECT_EQ(dbfread_raw("TMP/__FDEF.DBF"),
            "FNAME C 10 0\nFTYPE C 1 0\nFWID N 5 0\nFDEC N 5 0\nFCOM M 10 0\nLINE N 5 0\n--\n"
            "b'CUSTNO    '|b'N'|b'    6'|b'    0'|b'" +
                blank10 +
                "'|b'   12'\n"
                "b'BALANCE   '|b'N'|b'   12'|b'    2'|b'" +
                blank10 + "'|b'   13'\n");
  EXPECT_EQ(dbfread_raw("TMP/__DFILE.DBF"),
            "DNAME C 8 0\nPRIOR N 5 0\nLINE N 5 0\n--\nb'CUST    '|b'    1'|b'   20'\n");
  EXPECT_EQ(dbfread_raw("TMP/__DF.DBF"),
            "DNAME C 8 0\nFNAME C 10 0\nPRIOR N 5 0\n--\nb'CUST    '|b'BALANCE   '|b'    2'\n");
  std::string key1 = "CUSTNO" + std::string(74, ' ');
  std::string key2 = "STR(BALANCE,12,2)" + std::string(63, ' ');
  EXPECT_EQ(dbfread_raw("TMP/__IFILE.DBF"),
            "DNAME C 8 0\nINAME C 12 0\nUNIQUE L 1 0\nKEY C 80 0\nPRIOR N 5 0\nLINE N 5 0\n--\n"
            "b'CUST    '|b'CUSTNO      '|b'\\x01'|b'" +
                key1 +
                "'|b'    1'|b'   30'\n"
                "b'CUST    '|b'BYBAL.NDX   '|b'\\x00'|b'" +
                key2 + "'|b'    2'|b'   31'\n");
  // The N2 indexes order the tags and fields by position.
  EXPECT_EQ(ndx_dump("TMP/__IFILE.N2"), "CUST        1|1\nCUST        2|2\n");
  EXPECT_EQ(ndx_dump("TMP/__DF.N2"), "CUST        2|1\n");
}

TEST_F(DictionaryTest, SearchesCompareTheKeyOverTheFieldWidth) {
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_def_dbf("CUSTOMERNO", 'N', 6, 0, nullptr, 3), 1);
  ASSERT_EQ(write_dfile_dbf("CUSTOMER", 4, 1), 1);
  ASSERT_EQ(write_df_dbf("CUSTOMER", "CUSTOMERNO", 5, 1), 1);
  ASSERT_EQ(write_ifile_dbf("CUSTOMER", "CUSTNO.NDX", 0, "CUSTOMERNO", 6, 1), 1);

  struct {
    const char* what;
    std::int16_t (*search)();
    std::int16_t found;
  } const cases[] = {
      {"def: equal", [] { return search_def_dbf("CUSTOMERNO"); }, 1},
      {"def: longer, equal over 10", [] { return search_def_dbf("CUSTOMERNO_X"); }, 1},
      {"def: a prefix is not the name", [] { return search_def_dbf("CUST"); }, 0},
      {"def: letter case counts", [] { return search_def_dbf("customerno"); }, 0},
      {"dfile: equal", [] { return search_dfile_dbf("CUSTOMER"); }, 1},
      {"dfile: longer, equal over 8", [] { return search_dfile_dbf("CUSTOMERS"); }, 1},
      {"dfile: prefix", [] { return search_dfile_dbf("CUSTOME"); }, 0},
      {"df: by name",
       [] { return search_df_dbf(dict_index_name("__DF.N1"), "CUSTOMERCUSTOMERNO"); }, 1},
      {"df: by position", [] { return search_df_dbf(dict_index_name("__DF.N2"), "CUSTOMER    1"); },
       1},
      {"df: next position",
       [] { return search_df_dbf(dict_index_name("__DF.N2"), "CUSTOMER    2"); }, 0},
      {"ifile: by name",
       [] { return search_ifile_dbf(dict_index_name("__IFILE.N1"), "CUSTOMERCUSTNO.NDX  "); }, 1},
      {"ifile: by position",
       [] { return search_ifile_dbf(dict_index_name("__IFILE.N2"), "CUSTOMER    1"); }, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.search(), c.found) << c.what;
}

TEST_F(DictionaryTest, SearchingAnIndexThatIsNotOpen) {
  struct Case {
    const char* what;
    std::int16_t (*search)();
    const char* message;
  };
  const Case before_open[] = {
      {"def", [] { return search_def_dbf("CUSTNO"); }, "__FDEF.NDX has not been opened!\n"},
      {"def, name alone", [] { return has_def_dbf("CUSTNO"); },
       "__FDEF.NDX has not been opened!\n"},
      {"dfile", [] { return search_dfile_dbf("CUST"); }, "__DFILE.NDX has not been opened!\n"},
      {"df", [] { return search_df_dbf(dict_index_name("__DF.N1"), "CUST"); },
       "TMP/__DF.N1 has not been opened!\n"},
      {"ifile", [] { return search_ifile_dbf(dict_index_name("__IFILE.N1"), "CUST"); },
       "TMP/__IFILE.N1 jhas not been opened!\n"},
      {"df walk", [] { return walk_df_by_position("CUST        1"); },
       "TMP/__DF.N2 has not been opened!\n"},
      {"ifile walk", [] { return walk_ifile_by_position("CUST        1"); },
       "TMP/__IFILE.N2 jhas not been opened!\n"},
  };
  // Open, but not indexes of the table searched.
  const Case wrong_tag[] = {
      {"df", [] { return search_df_dbf("TMP/__DF.N9", "CUST"); },
       "TMP/__DF.N9 has not been opened!\n"},
      {"ifile", [] { return search_ifile_dbf(dict_index_name("__DF.N1"), "CUST"); },
       "TMP/__DF.N1 jhas not been opened!\n"},
      {"df, name not joined", [] { return search_df_dbf("__DF.N1", "CUST"); },
       "__DF.N1 has not been opened!\n"},
  };
  auto check = [](const Case& c) {
    Capture cap;
    EXPECT_EQ(c.search(), 0) << c.what;
    cap.stop();
    EXPECT_EQ(cap.err(), c.message) << c.what;
  };
  for (const Case& c : before_open) check(c);
  ASSERT_EQ(open_quietly(), 1);
  for (const Case& c : wrong_tag) check(c);
}

TEST_F(DictionaryTest, WriteWithoutItsIndexAppendsWithoutTheDuplicateTest) {
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 3), 1);
  ASSERT_EQ(d4select(dfptr[0]), 0);
  ASSERT_EQ(i4close(i4ref(dict_index_name("__FDEF.NDX"))), 0);

  Capture cap;
  EXPECT_EQ(write_def_dbf("CUSTNO", 'C', 8, 0, nullptr, 4), 1);
  cap.stop();
  EXPECT_EQ(cap.err(), "__FDEF.NDX has not been opened!\n");
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(read_def_dbf(2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

// A table closed behind the dictionary's back: its write fails after the
// search's message, each selection of the table reported by the library
// (the search's and the write's), and touches no other table (no store or
// append into another one reported). The same when the table was closed
// after a write into it.
TEST_F(DictionaryTest, WriteIntoAClosedTableFails) {
  struct {
    int table;
    std::int16_t (*write)();
    const char* message;
  } const cases[] = {
      {0, [] { return write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 3); },
       "__FDEF.NDX has not been opened!\n"},
      {1, [] { return write_dfile_dbf("CUST", 10, 1); }, "__DFILE.NDX has not been opened!\n"},
      {2, [] { return write_ifile_dbf("CUST", "CUSTNO", 1, "CUSTNO", 12, 1); },
       "TMP/__IFILE.N1 jhas not been opened!\n"},
      {3, [] { return write_df_dbf("CUST", "CUSTNO", 11, 1); },
       "TMP/__DF.N1 has not been opened!\n"},
  };
  for (const bool written_before : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      SCOPED_TRACE(written_before);
      test_support::remove_tree("TMP");
      ASSERT_EQ(open_quietly(), 1);
      if (written_before) {
        ASSERT_EQ(c.write(), 1);
      }
      const std::int16_t ref = dfptr[c.table];
      ASSERT_EQ(d4select(ref), 0);
      ASSERT_EQ(d4close(), 0);
      Capture cap;
      EXPECT_EQ(c.write(), 0);
      cap.stop();
      EXPECT_EQ(cap.err(), c.message);
      const std::string not_open =
          "d4select(table reference " + std::to_string(ref) + "): not an open table\n";
      EXPECT_EQ(cap.out(), not_open + not_open);
      close_dbase();
    }
  }
}

// The searches select the dictionary's indexes by the references of the
// run they were opened in: a later run whose tables and indexes get other
// references (another table opened first) finds and warns as the first did.
TEST_F(DictionaryTest, SearchesOfALaterRunUseItsOwnReferences) {
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 3), 1);
  ASSERT_EQ(write_dfile_dbf("CUST", 10, 1), 1);
  ASSERT_EQ(write_df_dbf("CUST", "CUSTNO", 11, 1), 1);
  ASSERT_EQ(write_ifile_dbf("CUST", "CUSTNO", 1, "CUSTNO", 12, 1), 1);
  EXPECT_EQ(search_def_dbf("CUSTNO"), 1);
  EXPECT_EQ(search_df_dbf(dict_index_name("__DF.N2"), "CUST        1"), 1);
  close_dbase();

  FIELD extra[1] = {{"A", 'C', 4, 0, 0}};
  {
    Capture quiet;
    ASSERT_GE(d4create("EXTRA", 1, extra, 1), 0);
    ASSERT_GE(i4index("EXTRA", "A", 0, 1), 0);
  }
  ASSERT_EQ(open_quietly(), 1);
  Capture cap;
  EXPECT_EQ(search_def_dbf("CUSTNO"), 1);
  EXPECT_EQ(search_def_dbf("NAME"), 0);
  EXPECT_EQ(search_dfile_dbf("CUST"), 1);
  EXPECT_EQ(search_df_dbf(dict_index_name("__DF.N1"), "CUST    CUSTNO"), 1);
  EXPECT_EQ(search_df_dbf(dict_index_name("__DF.N2"), "CUST        1"), 1);
  EXPECT_EQ(search_ifile_dbf(dict_index_name("__IFILE.N1"), "CUST    CUSTNO"), 1);
  EXPECT_EQ(search_ifile_dbf(dict_index_name("__IFILE.N2"), "CUST        1"), 1);
  EXPECT_EQ(write_def_dbf("CUSTNO", 'C', 8, 0, nullptr, 20), 1);
  EXPECT_EQ(write_df_dbf("CUST", "CUSTNO", 21, 2), 1);
  EXPECT_EQ(write_def_dbf("NAME", 'C', 20, 0, nullptr, 22), 1);
  EXPECT_EQ(search_def_dbf("NAME"), 1);
  cap.stop();
  EXPECT_EQ(cap.out(),
            "WARNING!  Not unique field CUSTNO at line 20\n"
            "WARNING!  Not unique data field CUSTNO at line 21\n");
  EXPECT_EQ(cap.err(), "");
  close_dbase();
}

TEST_F(DictionaryTest, OperationsBeforeOpenTouchNothing) {
  Capture cap;
  EXPECT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 3), 0);
  EXPECT_EQ(write_dfile_dbf("CUST", 4, 1), 0);
  EXPECT_EQ(write_df_dbf("CUST", "CUSTNO", 5, 1), 0);
  EXPECT_EQ(write_ifile_dbf("CUST", "CUSTNO", 0, "CUSTNO", 6, 1), 0);
  char name[11] = "x";
  EXPECT_EQ(read_def_dbf(1, name, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "");
  cap.stop();
  EXPECT_FALSE(dictionary_test::file_exists("TMP"));
}

TEST_F(DictionaryTest, ReadsByRecordNumberAndAfterASearch) {
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 3), 1);
  ASSERT_EQ(write_def_dbf("BALANCE", 'N', 12, 2, nullptr, 4), 1);
  ASSERT_EQ(write_dfile_dbf("CUST", 10, 1), 1);
  ASSERT_EQ(write_dfile_dbf("ORDERS", 20, 2), 1);
  ASSERT_EQ(write_df_dbf("ORDERS", "CUSTNO", 21, 1), 1);
  ASSERT_EQ(write_ifile_dbf("ORDERS", "ORDCUST.NDX", 1, "CUSTNO", 22, 1), 1);

  char fname[11], memo[8] = "x", dbname[9], iname[13], key[81];
  char ftype = 0, unique = 0;
  std::int16_t fwid = 0, fdec = 0, priority = 0;
  std::int32_t line = 0;

  EXPECT_EQ(read_def_dbf(2, fname, &ftype, &fwid, &fdec, memo, &line), 1);
  EXPECT_STREQ(fname, "BALANCE   ");
  EXPECT_EQ(ftype, 'N');
  EXPECT_EQ(fwid, 12);
  EXPECT_EQ(fdec, 2);
  EXPECT_STREQ(memo, "");
  EXPECT_EQ(line, 4);

  ASSERT_EQ(search_def_dbf("CUSTNO"), 1);
  EXPECT_EQ(read_def_dbf(-1, fname, &ftype, &fwid, &fdec, memo, &line), 1);
  EXPECT_STREQ(fname, "CUSTNO    ");
  EXPECT_EQ(fwid, 6);
  EXPECT_EQ(line, 3);
  // A check of a name alone finds what the search finds and leaves the
  // record of the last search in the buffer.
  EXPECT_EQ(has_def_dbf("BALANCE"), 1);
  EXPECT_EQ(has_def_dbf("CUSTNO"), 1);
  EXPECT_EQ(has_def_dbf("CUST"), 0);
  EXPECT_EQ(read_def_dbf(-1, fname, &ftype, &fwid, &fdec, memo, &line), 1);
  EXPECT_STREQ(fname, "CUSTNO    ");
  EXPECT_EQ(line, 3);
  ASSERT_EQ(search_def_dbf("BALANCE"), 1);
  EXPECT_EQ(has_def_dbf("CUSTNO"), 1);
  EXPECT_EQ(read_def_dbf(-1, fname, &ftype, &fwid, &fdec, memo, &line), 1);
  EXPECT_STREQ(fname, "BALANCE   ");

  EXPECT_EQ(read_dfile_dbf(1, dbname, &line, &priority), 1);
  EXPECT_STREQ(dbname, "CUST    ");
  EXPECT_EQ(line, 10);
  EXPECT_EQ(priority, 1);
  ASSERT_EQ(search_dfile_dbf("ORDERS"), 1);
  EXPECT_EQ(read_dfile_dbf(-1, dbname, &line, &priority), 1);
  EXPECT_STREQ(dbname, "ORDERS  ");
  EXPECT_EQ(priority, 2);

  ASSERT_EQ(search_df_dbf(dict_index_name("__DF.N2"), "ORDERS      1"), 1);
  EXPECT_EQ(read_df_dbf(-1, dbname, fname, &priority), 1);
  EXPECT_STREQ(dbname, "ORDERS  ");
  EXPECT_STREQ(fname, "CUSTNO    ");
  EXPECT_EQ(priority, 1);

  ASSERT_EQ(search_ifile_dbf(dict_index_name("__IFILE.N2"), "ORDERS      1"), 1);
  EXPECT_EQ(read_ifile_dbf(-1, dbname, iname, &unique, key, &line, &priority), 1);
  EXPECT_STREQ(dbname, "ORDERS  ");
  EXPECT_STREQ(iname, "ORDCUST.NDX ");
  EXPECT_EQ(unique, 1);
  EXPECT_EQ(std::string(key), "CUSTNO" + std::string(74, ' '));
  EXPECT_EQ(line, 22);
  EXPECT_EQ(priority, 1);

  // The record one past the last, and record numbers that never exist:
  // the empty values and 0.
  for (std::int32_t code : {3, 0, -2}) {
    SCOPED_TRACE(code);
    Capture quiet;
    std::strcpy(fname, "x");
    EXPECT_EQ(read_def_dbf(code, fname, &ftype, &fwid, &fdec, memo, &line), 0);
    EXPECT_STREQ(fname, "");
    EXPECT_EQ(ftype, ' ');
    EXPECT_EQ(fwid, 0);
    EXPECT_EQ(fdec, 0);
    EXPECT_EQ(line, -1);
  }
  {
    Capture quiet;
    EXPECT_EQ(read_dfile_dbf(3, dbname, &line, &priority), 0);
    EXPECT_STREQ(dbname, "");
    EXPECT_EQ(line, -1);
    EXPECT_EQ(priority, -1);
    EXPECT_EQ(read_df_dbf(2, dbname, fname, &priority), 0);
    EXPECT_STREQ(fname, "");
    EXPECT_EQ(priority, -1);
    EXPECT_EQ(read_ifile_dbf(2, dbname, iname, &unique, key, &line, &priority), 0);
    EXPECT_STREQ(iname, "");
    EXPECT_EQ(unique, ' ');
    EXPECT_STREQ(key, "");
    EXPECT_EQ(line, -1);
  }

  // Null outputs are skipped; the result still tells whether it was read.
  EXPECT_EQ(read_def_dbf(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(read_dfile_dbf(2, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(read_df_dbf(1, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(read_ifile_dbf(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  // An output given beside null ones gets its value all the same (the
  // creation walk asks for one or two of a record's fields).
  ASSERT_EQ(search_def_dbf("BALANCE"), 1);
  ftype = 0, fwid = 0, fdec = 0;
  EXPECT_EQ(read_def_dbf(-1, nullptr, &ftype, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(read_def_dbf(-1, nullptr, nullptr, &fwid, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(read_def_dbf(-1, nullptr, nullptr, nullptr, &fdec, nullptr, nullptr), 1);
  EXPECT_EQ(ftype, 'N');
  EXPECT_EQ(fwid, 12);
  EXPECT_EQ(fdec, 2);
  std::strcpy(fname, "x");
  EXPECT_EQ(read_df_dbf(1, nullptr, fname, nullptr), 1);
  EXPECT_STREQ(fname, "CUSTNO    ");
  EXPECT_EQ(read_dfile_dbf(2, nullptr, &line, nullptr), 1);
  EXPECT_EQ(line, 20);
  std::strcpy(iname, "x");
  std::strcpy(key, "x");
  unique = 0;
  EXPECT_EQ(read_ifile_dbf(1, nullptr, iname, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(read_ifile_dbf(1, nullptr, nullptr, &unique, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(read_ifile_dbf(1, nullptr, nullptr, nullptr, key, nullptr, nullptr), 1);
  EXPECT_STREQ(iname, "ORDCUST.NDX ");
  EXPECT_EQ(unique, 1);
  EXPECT_EQ(std::string(key), "CUSTNO" + std::string(74, ' '));
}

TEST_F(DictionaryTest, TraceLinesOfWritesSearchesAndReads) {
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_dfile_dbf("CUST", 10, 1), 1);
  ASSERT_EQ(write_ifile_dbf("CUST", "CUSTNO", 1, "CUSTNO", 12, 1), 1);
  struct {
    int level;
    std::int16_t (*op)();
    std::string out;
  } const cases[] = {
      {4, [] { return write_dfile_dbf("CUST", 11, 1); },
       "write_dfile_dbf()\nWARNING!  Not unique datafile CUST at line 11\n"},
      {5, [] { return write_dfile_dbf("CUST", 11, 1); },
       "write_dfile_dbf()\nsearch_dfile_dbf(CUST)\n"
       "WARNING!  Not unique datafile CUST at line 11\n"},
      {4, [] { return read_dfile_dbf(1, nullptr, nullptr, nullptr); }, "read_dfile_dbf(1)\n"},
      // Null outputs: the trace shows what the record holds.
      {5, [] { return read_dfile_dbf(1, nullptr, nullptr, nullptr); },
       "read_dfile_dbf(1)\nr_code=1, dbname=CUST    , line=10, priority=1\n"},
      {5, [] { return read_ifile_dbf(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       "read_ifile_dbf(1)\nr_code=1, dbname=CUST    , iname=CUSTNO      , unique=1,\nkey=CUSTNO" +
           std::string(74, ' ') + ", line=12, priority=1\n"},
      {5, [] { return search_df_dbf(dict_index_name("__DF.N2"), "CUST        1"); },
       "search_df_dbf(CUST        1)\n"},
      {5, [] { return walk_df_by_position("CUST        1"); }, "search_df_dbf(CUST        1)\n"},
      {5, [] { return walk_ifile_by_position("CUST        1"); },
       "search_ifile_dbf(CUST        1)\n"},
      {3, [] { return search_dfile_dbf("CUST"); }, ""},
      // A check of a name alone traces as the search it is.
      {5, [] { return has_def_dbf("CUSTNO"); }, "search_def_dbf(CUSTNO)\n"},
  };
  for (const auto& c : cases) {
    trace = static_cast<std::int16_t>(c.level);
    Capture cap;
    c.op();
    cap.stop();
    trace = 0;
    EXPECT_EQ(cap.out(), c.out) << "level " << c.level;
  }
  trace = 5;
  {
    Capture cap;
    EXPECT_EQ(read_def_dbf(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    cap.stop();
    EXPECT_TRUE(in_order(cap.out(), {"read_def_dbf(1)\n",
                                     "r_code=0, fname=, ftype= , fwid=0, \nfdec=0, memo=, "
                                     "line=-1\n"}))
        << cap.out();
  }
  // Outputs given at level 5: the trace shows the values, and the outputs
  // get them as below that level.
  for (int level : {5, 0}) {
    trace = static_cast<std::int16_t>(level);
    char dbname[9] = "x", iname[13] = "x", key[81] = "x", unique = 0;
    std::int32_t line = 0;
    std::int16_t priority = 0;
    Capture cap;
    EXPECT_EQ(read_ifile_dbf(1, dbname, iname, &unique, key, &line, &priority), 1);
    cap.stop();
    EXPECT_STREQ(dbname, "CUST    ") << level;
    EXPECT_STREQ(iname, "CUSTNO      ") << level;
    EXPECT_EQ(std::string(key), "CUSTNO" + std::string(74, ' ')) << level;
    EXPECT_EQ(unique, 1);
    EXPECT_EQ(line, 12);
    EXPECT_EQ(priority, 1);
    EXPECT_EQ(cap.out(), level == 0
                             ? ""
                             : "read_ifile_dbf(1)\nr_code=1, dbname=CUST    , iname=CUSTNO      "
                               ", unique=1,\nkey=CUSTNO" +
                                   std::string(74, ' ') + ", line=12, priority=1\n");
  }
  trace = 0;
}

TEST_F(DictionaryTest, NumberThatDoesNotFitFailsTheWrite) {
  ASSERT_EQ(open_quietly(), 1);
  {
    Capture cap;
    EXPECT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 100000), 0);
    EXPECT_EQ(write_dfile_dbf("CUST", 1, -12345), 0);
    cap.stop();
    EXPECT_EQ(cap.err(), "") << "no message of the dictionary's own";
  }
  // Nothing was stored, and the next writes go through.
  EXPECT_EQ(search_def_dbf("CUSTNO"), 0);
  EXPECT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 99999), 1);
  EXPECT_EQ(write_dfile_dbf("CUST", 1, -1234), 1);
  std::int32_t line = 0;
  std::int16_t priority = 0;
  EXPECT_EQ(read_def_dbf(1, nullptr, nullptr, nullptr, nullptr, nullptr, &line), 1);
  EXPECT_EQ(line, 99999);
  EXPECT_EQ(read_dfile_dbf(1, nullptr, nullptr, &priority), 1);
  EXPECT_EQ(priority, -1234);
  EXPECT_EQ(read_def_dbf(2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// A write stores into its table's record buffer only the fields whose
// value differs from the last write's, while nothing else can have changed
// the buffer. Whatever may have read another record into it in between
// (a search that finds, a walk, a read by number, a duplicate write) must
// make the next write store every field again: otherwise the record
// written would carry values of the record read.
TEST_F(DictionaryTest, WritesAfterARecordWasReadStoreEveryValue) {
  struct {
    const char* what;
    void (*between)();
  } const cases[] = {
      {"nothing", [] {}},
      {"searches that find",
       [] {
         search_def_dbf("BALANCE");
         search_df_dbf(dict_index_name("__DF.N1"), "CUST    BALANCE");
         search_ifile_dbf(dict_index_name("__IFILE.N1"), "CUST    BYBAL.NDX");
       }},
      {"searches by position",
       [] {
         search_df_dbf(dict_index_name("__DF.N2"), "CUST        1");
         search_ifile_dbf(dict_index_name("__IFILE.N2"), "CUST        1");
       }},
      {"walks",
       [] {
         walk_df_dbf(dict_index_name("__DF.N2"), "CUST        1");
         walk_ifile_dbf(dict_index_name("__IFILE.N2"), "CUST        1");
       }},
      {"walks by position",
       [] {
         walk_df_by_position("CUST        1");
         walk_ifile_by_position("CUST        1");
       }},
      {"reads by record number",
       [] {
         read_def_dbf(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         read_df_dbf(1, nullptr, nullptr, nullptr);
         read_ifile_dbf(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"duplicate writes",
       [] {
         write_def_dbf("BALANCE", 'C', 10, 0, nullptr, 9);
         write_df_dbf("CUST", "BALANCE", 9, 5);
         write_ifile_dbf("CUST", "BYBAL.NDX", 0, "NAME", 9, 5);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::remove_tree("TMP");
    ASSERT_EQ(open_quietly(), 1);
    // The second record of each table shares values with the third (its
    // line number too, where the table has one), the first does not.
    ASSERT_EQ(write_def_dbf("BALANCE", 'N', 12, 2, nullptr, 1), 1);
    ASSERT_EQ(write_def_dbf("NAME", 'C', 20, 0, nullptr, 2), 1);
    ASSERT_EQ(write_df_dbf("CUST", "BALANCE", 3, 1), 1);
    ASSERT_EQ(write_df_dbf("ORDERS", "NAME", 4, 1), 1);
    ASSERT_EQ(write_ifile_dbf("CUST", "BYBAL.NDX", 1, "BALANCE", 5, 1), 1);
    ASSERT_EQ(write_ifile_dbf("ORDERS", "BYNAME.NDX", 0, "NAME", 6, 1), 1);
    {
      Capture quiet;
      c.between();
    }
    ASSERT_EQ(write_def_dbf("CITY", 'C', 20, 0, nullptr, 2), 1);
    ASSERT_EQ(write_df_dbf("ORDERS", "CITY", 8, 2), 1);
    ASSERT_EQ(write_ifile_dbf("ORDERS", "BYCITY.NDX", 0, "CITY", 6, 2), 1);
    close_dbase();

    const std::string blank10 = "          ";
    EXPECT_EQ(dbfread_raw("TMP/__FDEF.DBF"),
              "FNAME C 10 0\nFTYPE C 1 0\nFWID N 5 0\nFDEC N 5 0\nFCOM M 10 0\nLINE N 5 0\n--\n"
              "b'BALANCE   '|b'N'|b'   12'|b'    2'|b'" +
                  blank10 +
                  "'|b'    1'\n"
                  "b'NAME      '|b'C'|b'   20'|b'    0'|b'" +
                  blank10 +
                  "'|b'    2'\n"
                  "b'CITY      '|b'C'|b'   20'|b'    0'|b'" +
                  blank10 + "'|b'    2'\n");
    EXPECT_EQ(dbfread_raw("TMP/__DF.DBF"),
              "DNAME C 8 0\nFNAME C 10 0\nPRIOR N 5 0\n--\n"
              "b'CUST    '|b'BALANCE   '|b'    1'\n"
              "b'ORDERS  '|b'NAME      '|b'    1'\n"
              "b'ORDERS  '|b'CITY      '|b'    2'\n");
    auto key = [](const std::string& k) { return k + std::string(80 - k.size(), ' '); };
    EXPECT_EQ(dbfread_raw("TMP/__IFILE.DBF"),
              "DNAME C 8 0\nINAME C 12 0\nUNIQUE L 1 0\nKEY C 80 0\nPRIOR N 5 0\nLINE N 5 0\n--\n"
              "b'CUST    '|b'BYBAL.NDX   '|b'\\x01'|b'" +
                  key("BALANCE") +
                  "'|b'    1'|b'    5'\n"
                  "b'ORDERS  '|b'BYNAME.NDX  '|b'\\x00'|b'" +
                  key("NAME") +
                  "'|b'    1'|b'    6'\n"
                  "b'ORDERS  '|b'BYCITY.NDX  '|b'\\x00'|b'" +
                  key("CITY") + "'|b'    2'|b'    6'\n");
  }
}

// Values the library refused are not taken for stored: the next write with
// the same value is refused again, and one with the earlier value stores it.
TEST_F(DictionaryTest, RefusedValuesAreStoredAgainByTheNextWrite) {
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 1), 1);
  {
    Capture quiet;
    // -32768 takes six characters: FWID and FDEC hold five.
    EXPECT_EQ(write_def_dbf("NAME", 'N', -32768, 0, nullptr, 2), 0);
    EXPECT_EQ(write_def_dbf("CITY", 'N', -32768, 0, nullptr, 3), 0);
    EXPECT_EQ(write_def_dbf("NAME", 'N', 6, -32768, nullptr, 4), 0);
    EXPECT_EQ(write_def_dbf("CITY", 'N', 6, -32768, nullptr, 5), 0);
    // LINE holds five digits too.
    EXPECT_EQ(write_def_dbf("NAME", 'N', 6, 0, nullptr, 100000), 0);
    EXPECT_EQ(write_def_dbf("CITY", 'N', 6, 0, nullptr, 100000), 0);
    EXPECT_EQ(write_ifile_dbf("CUST", "BYNAME.NDX", 0, "NAME", 100000, 1), 0);
    EXPECT_EQ(write_ifile_dbf("CUST", "BYCITY.NDX", 0, "CITY", 100000, 2), 0);
  }
  EXPECT_EQ(write_def_dbf("ZIP", 'N', 6, 0, nullptr, 6), 1);
  EXPECT_EQ(write_ifile_dbf("CUST", "BYZIP.NDX", 0, "ZIP", 6, 3), 1);
  std::int32_t line = 0;
  EXPECT_EQ(read_ifile_dbf(1, nullptr, nullptr, nullptr, nullptr, &line, nullptr), 1);
  EXPECT_EQ(line, 6);
  EXPECT_EQ(read_ifile_dbf(2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  close_dbase();
  EXPECT_EQ(dbfread_raw("TMP/__FDEF.DBF"),
            "FNAME C 10 0\nFTYPE C 1 0\nFWID N 5 0\nFDEC N 5 0\nFCOM M 10 0\nLINE N 5 0\n--\n"
            "b'CUSTNO    '|b'N'|b'    6'|b'    0'|b'          '|b'    1'\n"
            "b'ZIP       '|b'N'|b'    6'|b'    0'|b'          '|b'    6'\n");
}

// A dictionary made elsewhere: a comment held in the memo file, and
// datafile names of ten characters (twelve in __DFILE). A record read with
// its comment leaves the next write's comment blank, and names that agree
// in their first eight characters, or are longer than the search key, are
// each stored whole.
TEST_F(DictionaryTest, WritesIntoTablesMadeElsewhere) {
  FIELD df[3] = {{"DNAME", 'C', 10, 0, 0}, {"FNAME", 'C', 10, 0, 0}, {"PRIOR", 'N', 5, 0, 0}};
  FIELD dfile[3] = {{"DNAME", 'C', 12, 0, 0}, {"PRIOR", 'N', 5, 0, 0}, {"LINE", 'N', 5, 0, 0}};
  {
    Capture quiet;
    test_support::make_dir("TMP");
    ASSERT_GE(d4create("TMP/__DF", 3, df, 1), 0);
    ASSERT_GE(d4create("TMP/__DFILE", 3, dfile, 1), 0);
    ASSERT_EQ(d4close_all(), 0);
  }
  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(d4select(dfptr[0]), 0);
  ASSERT_EQ(f4r_str(fdef_FNAME, "NOTE"), 0);
  ASSERT_EQ(f4r_str(fdef_FCOM, "a comment"), 0);
  ASSERT_EQ(d4append(), 0);
  close_dbase();

  ASSERT_EQ(open_quietly(), 1);
  ASSERT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 1), 1);
  ASSERT_EQ(search_def_dbf("NOTE"), 1);
  ASSERT_EQ(write_def_dbf("NAME", 'N', 6, 0, nullptr, 2), 1);
  ASSERT_EQ(write_df_dbf("CUSTOMER", "CUSTNO", 3, 1), 1);
  ASSERT_EQ(write_df_dbf("CUSTOMERS1", "CUSTNO", 4, 1), 1);
  ASSERT_EQ(write_df_dbf("CUSTOMERS2", "CUSTNO", 5, 1), 1);
  ASSERT_EQ(write_df_dbf("CUSTOMERS2", "NAME", 6, 2), 1);
  ASSERT_EQ(write_df_dbf("CUSTOMER", "NAME", 7, 2), 1);
  // The __DFILE key is 9 characters: the first name is longer, the
  // second fills it.
  ASSERT_EQ(write_dfile_dbf("CUSTOMER12", 8, 1), 1);
  ASSERT_EQ(write_dfile_dbf("CUSTNAME9", 9, 2), 1);
  ASSERT_EQ(write_dfile_dbf("ORDERS", 10, 3), 1);
  close_dbase();
  const std::string fdef = dbfread_raw("TMP/__FDEF.DBF");
  EXPECT_NE(fdef.find("b'NOTE      '|b' '|b'     '|b'     '|b'         1'"), std::string::npos)
      << fdef;
  EXPECT_NE(fdef.find("b'CUSTNO    '|b'N'|b'    6'|b'    0'|b'          '|b'    1'\n"
                      "b'NAME      '|b'N'|b'    6'|b'    0'|b'          '|b'    2'\n"),
            std::string::npos)
      << fdef;
  EXPECT_EQ(dbfread_raw("TMP/__DF.DBF"),
            "DNAME C 10 0\nFNAME C 10 0\nPRIOR N 5 0\n--\n"
            "b'CUSTOMER  '|b'CUSTNO    '|b'    1'\n"
            "b'CUSTOMERS1'|b'CUSTNO    '|b'    1'\n"
            "b'CUSTOMERS2'|b'CUSTNO    '|b'    1'\n"
            "b'CUSTOMERS2'|b'NAME      '|b'    2'\n"
            "b'CUSTOMER  '|b'NAME      '|b'    2'\n");
  EXPECT_EQ(dbfread_raw("TMP/__DFILE.DBF"),
            "DNAME C 12 0\nPRIOR N 5 0\nLINE N 5 0\n--\n"
            "b'CUSTOMER12  '|b'    1'|b'    8'\n"
            "b'CUSTNAME9   '|b'    2'|b'    9'\n"
            "b'ORDERS      '|b'    3'|b'   10'\n");
}

// The run of a child process that is killed at its `kill_at`-th file
// operation of the library (never, for 0).
int kill_at = 0;
int io_calls = 0;

void count_and_maybe_die() {
  if (++io_calls == kill_at) ::raise(SIGKILL);
}

// Runs, in a child, a run of the program that opens the dictionary and
// records a second schema. True when the child was killed before its end.
bool run_killed_at(int n) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    kill_at = n;
    io_calls = 0;
    d4set_io_hook(count_and_maybe_die);
    if (open_dbase("TMP")) {
      init_dbf_fields();
      write_def_dbf("ORDNO", 'N', 8, 0, nullptr, 3);
      write_dfile_dbf("ORDERS", 5, 2);
      write_df_dbf("ORDERS", "ORDNO", 6, 1);
      write_ifile_dbf("ORDERS", "ORDNO", 1, "ORDNO", 8, 1);
    }
    close_dbase();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

// After a run killed at any file operation, the next run opens the
// dictionary and finds everything that an earlier completed run recorded;
// the killed run's records are there or missing, each whole.
TEST_F(DictionaryTest, RunKilledAtAnyFileOperationLeavesAUsableDictionary) {
  for (bool earlier_run : {false, true}) {
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE(testing::Message() << "earlier run " << earlier_run << ", killed at " << n);
      dictionary_test::ScratchDir own;
      if (earlier_run) {
        ASSERT_EQ(open_quietly(), 1);
        ASSERT_EQ(write_def_dbf("CUSTNO", 'N', 6, 0, nullptr, 4), 1);
        ASSERT_EQ(write_dfile_dbf("CUST", 9, 1), 1);
        ASSERT_EQ(write_df_dbf("CUST", "CUSTNO", 10, 1), 1);
        ASSERT_EQ(write_ifile_dbf("CUST", "CUSTNO", 1, "CUSTNO", 12, 1), 1);
        close_dbase();
      }
      bool killed = run_killed_at(n);

      if (open_quietly() != 1) {
        std::string files;
        for (const auto& f : snapshot("TMP")) files += " " + f.first;
        ADD_FAILURE() << "the dictionary does not open; TMP holds" << files;
        close_dbase();
        if (!killed) break;
        continue;
      }
      if (earlier_run) {
        EXPECT_EQ(search_def_dbf("CUSTNO"), 1);
        EXPECT_EQ(search_dfile_dbf("CUST"), 1);
        EXPECT_EQ(search_df_dbf(dict_index_name("__DF.N2"), "CUST        1"), 1);
        EXPECT_EQ(search_ifile_dbf(dict_index_name("__IFILE.N1"), "CUST    CUSTNO      "), 1);
      }
      // A record of the killed run is found through its index exactly when
      // it is in its table, and then it reads back whole.
      std::int16_t fwid = 0;
      std::int32_t line = 0;
      std::int16_t found = search_def_dbf("ORDNO");
      EXPECT_EQ(read_def_dbf(earlier_run ? 2 : 1, nullptr, nullptr, &fwid, nullptr, nullptr, &line),
                found);
      if (found) {
        EXPECT_EQ(fwid, 8);
        EXPECT_EQ(line, 3);
      }
      if (!killed) {
        EXPECT_EQ(found, 1);
      }
      close_dbase();
      if (!killed || HasFatalFailure()) break;
    }
    EXPECT_GT(n, 10) << "the run makes file operations";
  }
}

// True when another process finds the lock on `dir` held.
bool locked_elsewhere(const char* dir) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(DictionaryTest, TheDirectoryIsLockedFromOpenToClose) {
  ASSERT_EQ(open_quietly(), 1);
  EXPECT_TRUE(locked_elsewhere("TMP"));
  close_dbase();
  EXPECT_FALSE(locked_elsewhere("TMP"));
}

TEST_F(DictionaryTest, WithoutLocksNothingIsOpenedOrChanged) {
  // A first run, and one on a file system that refuses locks: the library's
  // report, no table opened, no file changed.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over a dictionary" : "a new dictionary");
    dictionary_test::ScratchDir own;
    if (existing) run_open_close();
    auto before = snapshot("TMP");
    dbase::set_lock_fault(ENOLCK);
    Capture cap;
    EXPECT_EQ(open_dbase("TMP"), 0);
    cap.stop();
    dbase::set_lock_fault(0);
    EXPECT_EQ(cap.out(), "d4lock(TMP): the file system of TMP does not support locks: " +
                             std::string(std::strerror(ENOLCK)) + "\n");
    EXPECT_EQ(cap.err(), "");
    close_dbase();
    EXPECT_EQ(snapshot("TMP"), before);
    EXPECT_EQ(before.empty(), !existing);
  }
}

TEST_F(DictionaryTest, CloseWithoutOpenIsHarmless) {
  trace = 2;
  Capture cap;
  close_dbase();
  close_dbase();
  cap.stop();
  EXPECT_EQ(cap.out(), "close_dbase()\nclose_dbase()\n");
  EXPECT_EQ(cap.err(), "");
  EXPECT_FALSE(dictionary_test::file_exists("TMP"));
}

TEST_F(DictionaryTest, IndexNamesJoinTheOpenedDirectory) {
  EXPECT_STREQ(dict_index_name("__DF.N2"), "TMP/__DF.N2");
  const char* first = dict_index_name("__IFILE.N2");
  dict_index_name("__DF.N1");
  EXPECT_STREQ(first, "TMP/__IFILE.N2") << "an earlier name stays valid";

  // Another directory: the dictionary is made there, and its indexes are
  // found under names joined with it.
  {
    Capture quiet;
    ASSERT_EQ(open_dbase("OTHER"), 1);
    init_dbf_fields();
  }
  EXPECT_STREQ(dict_index_name("__DF.N2"), "OTHER/__DF.N2");
  EXPECT_EQ(write_df_dbf("CUST", "CUSTNO", 3, 1), 1);
  EXPECT_EQ(search_df_dbf(dict_index_name("__DF.N2"), "CUST        1"), 1);
  close_dbase();  // the end of the run names the new files
  EXPECT_TRUE(dictionary_test::file_exists("OTHER/__DF.N2"));
  EXPECT_FALSE(dictionary_test::file_exists("TMP"));

  // Back in the first directory: the same names as before, and a name is
  // found by its text, not by where the caller keeps it.
  {
    Capture quiet;
    close_dbase();
    ASSERT_EQ(open_dbase("TMP"), 1);
  }
  EXPECT_EQ(dict_index_name("__IFILE.N2"), first);
  char asked[16] = "__DF.N1";
  EXPECT_STREQ(dict_index_name(asked), "TMP/__DF.N1");
  std::strcpy(asked, "__DF.N2");
  EXPECT_STREQ(dict_index_name(asked), "TMP/__DF.N2");
}

}  // namespace
