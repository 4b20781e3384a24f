// End-to-end tests of the command line: usage text, unknown arguments,
// option words, "-TRACE" values, the checking pass, the fixed task order and
// the exit statuses. Each run's standard output, standard error and status
// are compared whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

const std::string kShopPass1 = "PASS 1 through the schema file: SHOP.SCH OK!\n";
const std::string kShopPass2 = "PASS 2 through the schema file: SHOP.SCH OK!\n";
const std::string kNotInitialized = "** OLex Not Initialized!\n";

// The dictionary's files in TMP after its first opening.
const std::vector<std::string> kDictionaryFiles = {
    "__DF.DBF",   "__DF.N1",    "__DF.N2",     "__DFILE.DBF", "__DFILE.NDX", "__FDEF.DBF",
    "__FDEF.DBT", "__FDEF.NDX", "__IFILE.DBF", "__IFILE.N1",  "__IFILE.N2",
};

struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string out;
  std::string err;  // after the banner
  int status;
  bool makes_dictionary;  // TMP exists afterwards
};

// Runs that never open the dictionary, so that their whole output is known
// before the dBASE library says anything.
TEST(CommandLine, RunsThatEndBeforeTheDictionary) {
  const std::string long_name(76, 'A');
  const std::string longest_name(75, 'A');
  const std::vector<Case> cases = {
      {"no arguments", {}, "", kUsage, 2, false},
      {"slash form is not an option word",
       {"/parse", "SHOP"},
       "",
       "Unkown argument /parse\n" + kUsage,
       2,
       false},
      {"unknown argument after a trace value: nothing traced",
       {"-trace", "3", "-bogus", "SHOP"},
       "",
       "Unkown argument -bogus\n" + kUsage,
       2,
       false},
      {"an option word with a digit joined to it",
       {"-TRACE3", "SHOP"},
       "",
       "Unkown argument -TRACE3\n" + kUsage,
       2,
       false},
      {"-TRACE as the last argument",
       {"-parse", "-trace"},
       "",
       "Missing value for -TRACE\n" + kUsage,
       2,
       false},
      {"schema name too long for its .SCH name",
       {"-parse", long_name},
       "",
       "Schema file name too long: " + long_name + "\n" + kUsage,
       2,
       false},
      {"longest schema name: accepted, then missing",
       {longest_name},
       "",
       kNotInitialized,
       1,
       false},
      {"the single argument -parse: empty schema name", {"-parse"}, "", kNotInitialized, 1, false},
      {"schema named with its extension: .SCH.SCH is looked for",
       {"-parse", "SHOP.SCH"},
       "",
       kNotInitialized,
       1,
       false},
      {"failing checking pass still runs the clean-up",
       {"-TRACE", "1", "-parse", "MISSING"},
       "do_preparation()\ndo_clean_up()\n",
       kNotInitialized,
       1,
       false},
      {"a later -TRACE replaces an earlier one",
       {"-trace", "1", "-trace", "0", "MISSING"},
       "",
       kNotInitialized,
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    copy_example("SHOP.SCH", dir.path());
    RunResult r = run_trellis(dir.path(), c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, kBanner + c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(file_exists(dir.file("TMP")), c.makes_dictionary);
  }
}

// The first run opens (creates) the dictionary; the dBASE library reports
// the failed opens of the missing files on standard output, so only the
// program's own lines are checked here. The second run finds everything in
// place: its output is known whole and it changes no file.
class WithDictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_example("SHOP.SCH", dir_.path());
    RunResult first = run_trellis(dir_.path(), {"SHOP"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_EQ(first.err, kBanner);
    ASSERT_EQ(first.out.substr(0, kShopPass1.size()), kShopPass1);
  }

  std::string dictionary_bytes() {
    std::string all;
    for (const std::string& name : list_dir(dir_.file("TMP"))) {
      all += name + ":" + read_file(dir_.file("TMP/" + name)) + "\n";
    }
    return all;
  }

  TempDir dir_;
};

TEST_F(WithDictionary, SchemaWithoutOptionOpensTheDictionaryAndChangesNothing) {
  EXPECT_EQ(list_dir(dir_.file("TMP")), kDictionaryFiles);
  for (const char* table :
       {"TMP/__FDEF.DBF", "TMP/__DFILE.DBF", "TMP/__IFILE.DBF", "TMP/__DF.DBF"}) {
    SCOPED_TRACE(table);
    std::string dump = readers::dbfread_raw(dir_.file(table));
    const std::size_t records = dump.find("--\n");
    ASSERT_NE(records, std::string::npos) << dump;
    EXPECT_EQ(dump.substr(records), "--\n") << "records in a new table:\n" << dump;
  }
  const std::string before = dictionary_bytes();
  RunResult r = run_trellis(dir_.path(), {"SHOP"});
  EXPECT_EQ(r.out, kShopPass1);
  EXPECT_EQ(r.err, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dictionary_bytes(), before);
}

// Options in any letter case, options after the schema file ignored, and a
// second file name ignored: only the checking pass runs, nothing recorded.
TEST_F(WithDictionary, OnlyOptionsBeforeTheSchemaFileCount) {
  const std::string before = dictionary_bytes();
  const std::vector<std::vector<std::string>> arg_lists = {
      {"SHOP", "-parse"},
      {"SHOP", "-parse", "OTHER"},
      {"-trace", "-parse", "SHOP"},  // -parse is the trace value (level 0)
  };
  for (const auto& args : arg_lists) {
    SCOPED_TRACE(args.back());
    RunResult r = run_trellis(dir_.path(), args);
    EXPECT_EQ(r.out, kShopPass1);
    EXPECT_EQ(r.err, kBanner);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dictionary_bytes(), before);
  }
}

// Every spelling selects the recording pass; the runs after the first find
// every item recorded already, warn about each and change nothing.
TEST_F(WithDictionary, OptionWordsMatchInAnyCase) {
  const std::string warnings =
      "WARNING!  Not unique field CUST_ID at line 4\n"
      "WARNING!  Not unique field NAME at line 5\n"
      "WARNING!  Not unique field BORN at line 6\n"
      "WARNING!  Not unique field BALANCE at line 7\n"
      "WARNING!  Not unique datafile CUSTOMER at line 10\n"
      "WARNING!  Not unique data field CUST_ID at line 12\n"
      "WARNING!  Not unique data field NAME at line 13\n"
      "WARNING!  Not unique data field BORN at line 14\n"
      "WARNING!  Not unique data field BALANCE at line 15\n"
      "WARNING!  Not unique indexfile CUSTID at line 17\n"
      "WARNING!  Not unique indexfile CUSTNAME at line 18\n";
  std::string recorded;
  for (const char* word : {"-parse", "-PARSE", "-Parse"}) {
    SCOPED_TRACE(word);
    RunResult r = run_trellis(dir_.path(), {word, "SHOP"});
    EXPECT_EQ(r.out, kShopPass1 + (recorded.empty() ? "" : warnings) + kShopPass2);
    EXPECT_EQ(r.err, kBanner);
    EXPECT_EQ(r.status, 0);
    if (recorded.empty()) {
      recorded = dictionary_bytes();
    } else {
      EXPECT_EQ(dictionary_bytes(), recorded);
    }
  }
  EXPECT_NE(readers::dbfread_raw(dir_.file("TMP/__DF.DBF")).find("CUST_ID"), std::string::npos);
}

// The tasks that do no work, at trace level 2, in the fixed order (parse,
// beautify, generate, create, update), whatever the order of the options.
TEST_F(WithDictionary, InertTasksTraceInTheFixedOrder) {
  const std::string before = dictionary_bytes();
  RunResult r =
      run_trellis(dir_.path(), {"-UPDATE", "-generate", "-trace", "2", "-Beautify", "SHOP"});
  EXPECT_EQ(r.out,
            "do_preparation()\n"
            "parse_schema(0x1)\n" +
                kShopPass1 +
                "open_dbase(path=TMP)\n"
                "init_dbf_fields()\n"
                "do_task()\n"
                "beautify_schema()\n"
                "generate_code()\n"
                "update_database()\n"
                "do_clean_up()\n"
                "close_dbase()\n");
  EXPECT_EQ(r.err, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dictionary_bytes(), before);
}

// A recording pass that fails ends the task sequence: no database is
// created and update does not run.
TEST_F(WithDictionary, FailingRecordingPassCreatesNothing) {
  write_file(dir_.file("BAD.SCH"),
             "#SCHEMA BAD\n"
             "#DEFINITION\n"
             "ID N 6 0\n"
             "#END DEFINITION\n"
             "#DATAFILE ORDERS\n"
             "#FIELDS\n"
             "ID\n"
             "ZIP\n"
             "#END DATAFILE\n"
             "#END SCHEMA\n");
  RunResult r = run_trellis(dir_.path(), {"-trace", "2", "-create", "-update", "-parse", "BAD"});
  EXPECT_EQ(r.out,
            "do_preparation()\n"
            "parse_schema(0x1)\n"
            "PASS 1 through the schema file: BAD.SCH OK!\n"
            "open_dbase(path=TMP)\n"
            "init_dbf_fields()\n"
            "do_task()\n"
            "parse_schema(0x2)\n"
            "do_clean_up()\n"
            "close_dbase()\n");
  EXPECT_EQ(r.err, kBanner + "** Line 9, Undefined field name (ZIP)\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(file_exists(dir_.file("TMP/ORDERS.DBF")));
}

}  // namespace
}  // namespace e2e
