// End-to-end tests of database creation: the example schema through
// "-PARSE -CREATE", read back by python3-dbfread and Perl XBase::Index; a
// second creation refused; index names shared between datafiles; a
// datafile without tags; a memo field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

const std::string kCompleted = "Create Proecess completed!\n";

// True when `line` is the dBASE library's report of a failed `call` on a
// file whose name contains `file` (the library's own wording is its own).
bool is_library_report(const std::string& line, const std::string& call, const std::string& file) {
  return line.find(call) != std::string::npos && line.find(file) != std::string::npos;
}

class Creation : public ::testing::Test {
 protected:
  // Copies or writes the schema and opens the dictionary once, so that the
  // runs under test find it in place and their output is known whole.
  void prepare(const std::string& schema, const std::string& text = "") {
    if (text.empty()) {
      copy_example(schema + ".SCH", dir_.path());
    } else {
      write_file(dir_.file(schema + ".SCH"), text);
    }
    RunResult first = run_trellis(dir_.path(), {schema});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_EQ(first.err, kBanner);
  }

  std::string pass_lines(const std::string& schema, int passes) {
    std::string out;
    for (int i = 1; i <= passes; ++i) {
      out += "PASS " + std::to_string(i) + " through the schema file: " + schema + ".SCH OK!\n";
    }
    return out;
  }

  std::string tmp(const std::string& name) { return dir_.file("TMP/" + name); }

  TempDir dir_;
};

TEST_F(Creation, ExampleSchemaBuildsItsTableAndIndexes) {
  prepare("SHOP");
  RunResult r = run_trellis(dir_.path(), {"-PARSE", "-CREATE", "SHOP"});
  EXPECT_EQ(r.out, pass_lines("SHOP", 2));
  EXPECT_EQ(r.err, kBanner + kCompleted);
  EXPECT_EQ(r.status, 0);

  EXPECT_EQ(readers::dbfread_raw(dir_.file("TMP/CUSTOMER.DBF")),
            "CUST_ID N 6 0\n"
            "NAME C 30 0\n"
            "BORN D 8 0\n"
            "BALANCE N 10 2\n"
            "--\n");
  EXPECT_FALSE(file_exists(tmp("CUSTOMER.DBT")));
  // key_string unique key_type key_length, then the number of keys.
  EXPECT_EQ(readers::xbase_index_summary(dir_.file("TMP/CUSTID.NDX")), "CUST_ID 1 1 8\n0\n");
  EXPECT_EQ(readers::xbase_index_summary(dir_.file("TMP/CUSTNAME.NDX")), "NAME 0 0 30\n0\n");
}

// At trace level 3 the creation shows its steps between the dictionary's
// opening and the clean-up.
TEST_F(Creation, TraceLevelThreeShowsTheCreationSteps) {
  prepare("SHOP");
  ASSERT_EQ(run_trellis(dir_.path(), {"-parse", "SHOP"}).status, 0);
  RunResult r = run_trellis(dir_.path(), {"-trace", "3", "-create", "SHOP"});
  std::string opening = "open_dbase(path=TMP)\n";
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"__FDEF", {"__FDEF.NDX"}},
      {"__DFILE", {"__DFILE.NDX"}},
      {"__IFILE", {"__IFILE.N1", "__IFILE.N2"}},
      {"__DF", {"__DF.N1", "__DF.N2"}}};
  for (const auto& [table, indexes] : tables) {
    opening += "d4use(TMP/" + table + ")\nopen_index_files(path=TMP)\n";
    for (const std::string& index : indexes) opening += "i4open(TMP/" + index + ")\n";
  }
  EXPECT_EQ(r.out,
            "do_preparation()\n"
            "parse_schema(0x1)\n"
            "init_pcb()\n"
            "open_schema(SHOP.SCH)\n"
            "PASS 1 through the schema file!\n"
            "State: 0, Line = 1, Token = #SCHEMA\n"
            "wait_schema(0, #SCHEMA)\n"
            "State: 1, Line = 2, Token = SHOP\n"
            "wait_schema_name(1, SHOP)\n" +
                pass_lines("SHOP", 1) + opening +
                "init_dbf_fields()\n"
                "do_task()\n"
                "create_database()\n"
                "fetch_fields()\n"
                "fetch_indexes()\n"
                "d4create(TMP/CUSTOMER)\n"
                "do_clean_up()\n"
                "close_dbase()\n");
  EXPECT_EQ(r.err, kBanner + kCompleted);
  EXPECT_EQ(r.status, 0);
}

// A second creation finds the table there: the library refuses it, the
// walk stops, the file stays as it was and the run fails. Both streams go
// to one pipe here, to show that what the user reads is in order.
TEST_F(Creation, SecondCreateStopsAtTheExistingTable) {
  prepare("SHOP");
  ASSERT_EQ(run_trellis(dir_.path(), {"-parse", "-create", "SHOP"}).status, 0);
  const std::string table_before = read_file(tmp("CUSTOMER.DBF"));
  const std::string index_before = read_file(tmp("CUSTID.NDX"));

  RunOptions merged;
  merged.merged = true;
  RunResult r = run_trellis(dir_.path(), {"-create", "-update", "SHOP"}, merged);
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0] + "\n", kBanner);
  EXPECT_EQ(lines[1] + "\n", pass_lines("SHOP", 1));
  EXPECT_TRUE(is_library_report(lines[2], "d4create", "CUSTOMER")) << lines[2];
  EXPECT_EQ(lines[3], "Error creating dbase file: TMP/CUSTOMER");
  EXPECT_EQ(lines[4] + "\n", kCompleted);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(tmp("CUSTOMER.DBF")), table_before);
  EXPECT_EQ(read_file(tmp("CUSTID.NDX")), index_before);
}

// CUST and ORDERS name the same index file BYID: the first build wins, the
// second fails and skips ORDERS' remaining tag; the walk goes on to PLAIN,
// which has no tags. ORDERS has a memo field and gets its .DBT. Names in
// the messages keep the blanks of the dictionary's fixed-width fields.
TEST_F(Creation, SharedIndexNameTaglessDatafileAndMemo) {
  prepare("MULTI",
          "#SCHEMA MULTI\n"
          "#DEFINITION\n"
          "ID N 6 0\n"
          "NOTE M 10\n"
          "TITLE C 20\n"
          "#END DEFINITION\n"
          "#DATAFILE CUST\n"
          "#FIELDS\n"
          "ID\n"
          "TITLE\n"
          "#INDEXES\n"
          "BYID Y ID\n"
          "BYTITLE N TITLE\n"
          "#END DATAFILE\n"
          "#DATAFILE ORDERS\n"
          "#FIELDS\n"
          "ID\n"
          "NOTE\n"
          "#INDEXES\n"
          "BYID N ID\n"
          "ORDTITLE N STR(ID,6)\n"
          "#END DATAFILE\n"
          "#DATAFILE PLAIN\n"
          "#FIELDS\n"
          "TITLE\n"
          "#END DATAFILE\n"
          "#END SCHEMA\n");
  RunResult r = run_trellis(dir_.path(), {"-parse", "-create", "-trace", "3", "MULTI"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "Error creating index file: TMP/BYID        \n" + kCompleted);

  // The creation steps, in __DFILE order, from the trace.
  std::vector<std::string> steps;
  for (const std::string& line : split_lines(r.out)) {
    if (line.rfind("d4create(TMP/", 0) == 0 || line.rfind("i4index(", 0) == 0 ||
        is_library_report(line, "i4index", "BYID")) {
      steps.push_back(line);
    }
  }
  ASSERT_EQ(steps.size(), 4u) << r.out;
  EXPECT_EQ(steps[0], "d4create(TMP/CUST    )");
  EXPECT_EQ(steps[1], "d4create(TMP/ORDERS  )");
  EXPECT_TRUE(is_library_report(steps[2], "i4index", "BYID")) << steps[2];
  EXPECT_EQ(steps[3], "d4create(TMP/PLAIN   )");

  EXPECT_EQ(readers::dbfread_raw(dir_.file("TMP/CUST.DBF")), "ID N 6 0\nTITLE C 20 0\n--\n");
  EXPECT_EQ(readers::dbfread_raw(dir_.file("TMP/ORDERS.DBF")), "ID N 6 0\nNOTE M 10 0\n--\n");
  EXPECT_EQ(readers::dbfread_raw(dir_.file("TMP/PLAIN.DBF")), "TITLE C 20 0\n--\n");
  EXPECT_TRUE(file_exists(tmp("ORDERS.DBT")));
  EXPECT_FALSE(file_exists(tmp("CUST.DBT")));
  EXPECT_EQ(readers::xbase_index_summary(dir_.file("TMP/BYID.NDX")),
            "ID 1 1 8\n0\n");  // CUST's, unique
  EXPECT_EQ(readers::xbase_index_summary(dir_.file("TMP/BYTITLE.NDX")), "TITLE 0 0 20\n0\n");
  EXPECT_FALSE(file_exists(tmp("ORDTITLE.NDX")));

  // Besides the dictionary, exactly these files were made.
  std::vector<std::string> made;
  for (const std::string& name : list_dir(dir_.file("TMP"))) {
    if (name.rfind("__", 0) != 0) made.push_back(name);
  }
  EXPECT_EQ(made, (std::vector<std::string>{"BYID.NDX", "BYTITLE.NDX", "CUST.DBF", "ORDERS.DBF",
                                            "ORDERS.DBT", "PLAIN.DBF"}));
}

// "-CREATE" without "-PARSE" builds from the dictionary that earlier runs
// left; an empty dictionary creates nothing.
TEST_F(Creation, CreateWithoutParseUsesTheDictionaryAsLeft) {
  prepare("SHOP");
  RunResult empty = run_trellis(dir_.path(), {"-create", "SHOP"});
  EXPECT_EQ(empty.out, pass_lines("SHOP", 1));
  EXPECT_EQ(empty.err, kBanner + kCompleted);
  EXPECT_EQ(empty.status, 0);
  EXPECT_FALSE(file_exists(tmp("CUSTOMER.DBF")));

  ASSERT_EQ(run_trellis(dir_.path(), {"-parse", "SHOP"}).status, 0);
  RunResult later = run_trellis(dir_.path(), {"-create", "SHOP"});
  EXPECT_EQ(later.err, kBanner + kCompleted);
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(readers::dbfread_raw(dir_.file("TMP/CUSTOMER.DBF")),
            "CUST_ID N 6 0\nNAME C 30 0\nBORN D 8 0\nBALANCE N 10 2\n--\n");
}

}  // namespace
}  // namespace e2e
