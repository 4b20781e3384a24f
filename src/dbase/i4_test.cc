// Tests of the i4 calls, d4seek_str and index upkeep through the library's
// own face (d4.h): building over a table with records, appends, seeks,
// unique and non-unique indexes, every refusal, names, and processes killed
// or failing at each write, after which each index must agree with its
// table. Expected keys are formed from the records' field texts, and the
// index files are walked both by our B-tree code and by Perl XBase::Index.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbase/d4.h"
#include "dbase/file_io.h"
#include "dbase/ndx.h"
#include "testing/dbase_test_util.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::uint32_t>>;

using dbase_test::capture_stdout;
using dbase_test::read_file;
using dbase_test::TempDir;
using dbase_test::write_file;

struct Rec {
  std::string dname;
  std::string fname;
  int prior;
};

// The __DF layout and its two dictionary expressions.
const char* const kByName = "DNAME+FNAME";
const char* const kByPrior = "DNAME+STR(PRIOR, 5, 0)";

std::int16_t create_df(const std::string& path) {
  FIELD fields[3] = {{"DNAME", 'C', 8, 0, 0}, {"FNAME", 'C', 10, 0, 0}, {"PRIOR", 'N', 5, 0, 0}};
  return d4create(path.c_str(), 3, fields, 1);
}

void append(const Rec& r) {
  ASSERT_EQ(f4r_str(f4ref("DNAME"), r.dname.c_str()), 0);
  ASSERT_EQ(f4r_str(f4ref("FNAME"), r.fname.c_str()), 0);
  ASSERT_EQ(f4r_int(f4ref("PRIOR"), static_cast<std::int16_t>(r.prior)), 0);
  ASSERT_EQ(d4append(), 0);
}

// Records with repeated datafile names, repeated field names and repeated
// positions, so that both indexes hold equal keys.
std::vector<Rec> sample_records(int n, int seed) {
  std::vector<Rec> out;
  unsigned s = static_cast<unsigned>(seed);
  auto next = [&] { return s = s * 1103515245u + 12345u, (s >> 16) & 0x7fff; };
  const char* dnames[] = {"CUST", "ORDERS", "ITEMS", "cust", "Z"};
  for (int i = 0; i < n; ++i) {
    Rec r;
    r.dname = dnames[next() % 5];
    r.fname = "F" + std::to_string(next() % 40);
    r.prior = static_cast<int>(next() % 12) + 1;
    out.push_back(r);
  }
  return out;
}

// The keys of the selected table's records as the field texts give them.
std::string key_of(const char* expression) {
  std::string d = f4str(f4ref("DNAME"));
  if (std::strcmp(expression, kByName) == 0) return d + f4str(f4ref("FNAME"));
  return d + f4str(f4ref("PRIOR"));  // STR(PRIOR, 5, 0) of a whole N 5 value
}

Entries expected_entries(const char* expression, bool unique) {
  Entries out;
  std::set<std::string> seen;
  std::int32_t recno = 1;
  while (d4go(recno) == 0) {
    std::string key = key_of(expression);
    if (!unique || seen.insert(key).second) out.emplace_back(key, recno);
    ++recno;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Entries ndx_walk(const std::string& path) {
  Entries out;
  std::string error;
  auto file = dbase::NdxFile::open(path, &error);
  EXPECT_TRUE(file) << path << ": " << error;
  if (!file) return out;
  EXPECT_FALSE(file->opened_marked()) << path;
  int len = file->layout().key_length;
  EXPECT_TRUE(file->walk(
      [&](const char* key, std::uint32_t recno) {
        out.emplace_back(std::string(key, static_cast<std::size_t>(len)), recno);
        return true;
      },
      &error))
      << error;
  return out;
}

// Perl XBase::Index's walk: keys (blank-padded) and record numbers.
Entries xbase_walk(const std::string& original) {
  Entries out;
  for (const auto& [key, recno] : readers::xbase_index_entries(original))
    out.emplace_back(key, static_cast<std::uint32_t>(std::stoul(recno)));
  return out;
}

class I4Test : public ::testing::Test {
 protected:
  void SetUp() override { d4init(); }
  void TearDown() override {
    d4close_all();
    dbase::set_write_fault(0, dbase::FaultKind::kFail);
  }
  TempDir dir_;
};

TEST_F(I4Test, BuildsOverRecordsKeepsUpOnAppendAndReadersAgree) {
  std::string table = dir_ / "__DF";
  ASSERT_GE(create_df(table), 0);
  for (const Rec& r : sample_records(300, 1)) append(r);
  std::string n1 = dir_ / "__DF.N1", n2 = dir_ / "__DF.N2";
  ASSERT_GE(i4index(n1.c_str(), kByName, 0, 1), 0);
  ASSERT_GE(i4index(n2.c_str(), kByPrior, 0, 1), 0);
  for (const Rec& r : sample_records(700, 2)) append(r);
  Entries want1 = expected_entries(kByName, false);
  Entries want2 = expected_entries(kByPrior, false);
  ASSERT_EQ(want1.size(), 1000u);
  ASSERT_EQ(d4close_all(), 0);

  EXPECT_EQ(ndx_walk(n1), want1);
  EXPECT_EQ(ndx_walk(n2), want2);
  EXPECT_EQ(xbase_walk(n1), want1);
  EXPECT_EQ(xbase_walk(n2), want2);
  // The header as formats.md gives it.
  std::string h = read_file(n2);
  EXPECT_EQ(h.substr(24, std::strlen(kByPrior) + 1), std::string(kByPrior) + '\0');
  EXPECT_EQ(h[12], 13);  // key length 8 + 5

  // Reopened, the indexes go on growing with the table.
  ASSERT_GE(d4use(table.c_str()), 0);
  ASSERT_GE(i4open(n1.c_str()), 0);
  ASSERT_GE(i4open(n2.c_str()), 0);
  for (const Rec& r : sample_records(200, 3)) append(r);
  want1 = expected_entries(kByName, false);
  ASSERT_EQ(d4close_all(), 0);
  EXPECT_EQ(xbase_walk(n1), want1);
}

TEST_F(I4Test, EmptyTableGivesHeaderAndEmptyRoot) {
  ASSERT_GE(create_df(dir_ / "T"), 0);
  std::string path = dir_ / "T.NDX";
  ASSERT_GE(i4index(path.c_str(), "DNAME", 0, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  EXPECT_EQ(read_file(path).size(), 1024u);
  EXPECT_TRUE(xbase_walk(path).empty());
}

TEST_F(I4Test, SeeksFindTheFirstMatchingKeyInIndexOrder) {
  ASSERT_GE(create_df(dir_ / "T"), 0);
  std::vector<Rec> recs = {
      {"ORDERS", "QTY", 3}, {"CUST", "NAME", 2},  {"CUST", "ID", 1}, {"ORDERS", "ID", 1},
      {"CUST", "NAME", 9},  {"CUSTOMER", "X", 4}, {"cust", "ID", 7}, {"ORDERS", "DATE", 2},
  };
  for (const Rec& r : recs) append(r);
  std::string by_name = dir_ / "T.N1", by_prior = dir_ / "T.N2";
  std::int16_t r1 = i4index(by_name.c_str(), kByName, 0, 1);
  std::int16_t r2 = i4index(by_prior.c_str(), kByPrior, 0, 1);
  ASSERT_GE(r1, 0);
  ASSERT_GE(r2, 0);
  struct Case {
    std::int16_t index;
    const char* key;
    int recno;  // 0: not found
  } cases[] = {
      {r1, "CUST    NAME      ", 2},  // present twice: the lower record
      {r1, "CUST    ID        ", 3},
      {r1, "CUST    ", 3},  // partial: the first CUST in order
      {r1, "CUSTOMER", 6},
      {r1, "C", 3},
      {r1, "cust", 7},  // letter case counts
      {r1, "CUST    NAMEX", 0},
      {r1, "ORDERS  ID        XYZ", 4},  // longer than the key: cut
      {r1, "A", 0},
      {r1, "zzz", 0},
      {r1, "", 3},  // empty text: the first key
      {r2, "ORDERS      2", 8},
      {r2, "ORDERS      1", 4},
      {r2, "ORDERS  ", 4},
      {r2, "CUST        9", 5},
      {r2, "CUST        5", 0},
  };
  // Sought in the file, then (i4seek_copy) in a copy of the entries, in
  // the table's order and backwards: the same answers. Each also with the
  // key's length given (the calls that take it measure nothing).
  for (int way = 0; way < 6; ++way) {
    const bool counted = way >= 3;
    SCOPED_TRACE(std::string(way % 3 == 0   ? "file"
                             : way % 3 == 1 ? "copy"
                                            : "copy, backwards") +
                 (counted ? ", length given" : ""));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[way % 3 == 2 ? std::size(cases) - 1 - k : k];
      const std::size_t length = std::strlen(c.key);
      ASSERT_EQ(i4select(c.index), 0);
      if (way % 3 > 0) {
        ASSERT_EQ(i4seek_copy(), 0);
      }
      // i4seek_has gives the same answer and leaves the buffer as it was.
      const std::string held = std::string(f4str(f4ref("DNAME"))) + f4str(f4ref("FNAME"));
      EXPECT_EQ((counted ? i4seek_has(c.key, length) : i4seek_has(c.key)) == 0, c.recno != 0)
          << c.key;
      EXPECT_EQ(std::string(f4str(f4ref("DNAME"))) + f4str(f4ref("FNAME")), held) << c.key;
      std::int16_t rc = counted ? d4seek_str(c.key, length) : d4seek_str(c.key);
      if (c.recno == 0) {
        EXPECT_NE(rc, 0) << c.key;
      } else {
        ASSERT_EQ(rc, 0) << c.key;
        std::string want = recs[static_cast<std::size_t>(c.recno - 1)].dname;
        want.resize(8, ' ');
        EXPECT_EQ(f4str(f4ref("DNAME")), want) << c.key;
        EXPECT_EQ(f4int(f4ref("PRIOR")), recs[static_cast<std::size_t>(c.recno - 1)].prior)
            << c.key;
      }
    }
  }
  // An append drops the copies: its key is found, by a new copy too.
  ASSERT_EQ(i4select(r2), 0);
  ASSERT_EQ(i4seek_copy(), 0);
  EXPECT_NE(d4seek_str("CUST        5"), 0);
  append({"CUST", "NEW", 5});
  ASSERT_EQ(i4seek_copy(), 0);
  ASSERT_EQ(d4seek_str("CUST        5"), 0);
  EXPECT_STREQ(f4str(f4ref("FNAME")), "NEW       ");
  // A failed seek leaves the buffer as it was.
  ASSERT_EQ(i4select(r1), 0);
  ASSERT_EQ(d4seek_str("ORDERS  QTY"), 0);
  EXPECT_NE(d4seek_str("NOTHERE"), 0);
  EXPECT_STREQ(f4str(f4ref("FNAME")), "QTY       ");
}

// Many seeks of whole keys and of their beginnings, present and absent,
// in index order, backwards and at random, over indexes of many equal
// keys: a copy of the entries (i4seek_copy) answers each as the file does.
TEST_F(I4Test, SeeksOfACopyAnswerAsTheFileDoes) {
  ASSERT_GE(create_df(dir_ / "T"), 0);
  for (const Rec& r : sample_records(1500, 7)) append(r);
  std::int16_t refs[] = {i4index((dir_ / "T.N1").c_str(), kByName, 0, 1),
                         i4index((dir_ / "T.N2").c_str(), kByPrior, 1, 1)};
  std::vector<std::string> probes = {"",
                                     "A",
                                     "zzzz",
                                     "CUST",
                                     "CUST    F1",
                                     "ORDERS  F39",
                                     "Z       F7",
                                     "ITEMS      12",
                                     "cust        1"};
  for (const Rec& r : sample_records(300, 11)) {
    std::string whole = r.dname + std::string(8 - r.dname.size(), ' ') + r.fname;
    probes.push_back(whole);
    probes.push_back(whole.substr(0, whole.size() - 1));
    probes.push_back(whole + "X");
    char prior[16];
    std::snprintf(prior, sizeof prior, "%-8s%5d", r.dname.c_str(), r.prior);
    probes.push_back(prior);
  }
  // What a seek left in the buffer, or "-" when it found nothing.
  auto seek = [](const std::string& probe) -> std::string {
    if (d4seek_str(probe.c_str()) != 0) return "-";
    // One f4str at a time: each reuses the buffer of the last.
    std::string found = f4str(f4ref("DNAME"));
    found += f4str(f4ref("FNAME"));
    found += f4str(f4ref("PRIOR"));
    return found;
  };
  std::vector<std::string> sorted = probes;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> backwards(sorted.rbegin(), sorted.rend());
  for (std::int16_t ref : refs) {
    ASSERT_GE(ref, 0);
    ASSERT_EQ(i4select(ref), 0);
    // The file's answers first: once asked for, the copy answers every seek
    // of the index until it changes.
    std::map<std::string, std::string> from_file;
    for (const std::string& probe : probes) from_file[probe] = seek(probe);
    ASSERT_EQ(i4seek_copy(), 0);
    for (const std::vector<std::string>* order : {&probes, &sorted, &backwards}) {
      for (const std::string& probe : *order) {
        EXPECT_EQ(seek(probe), from_file[probe]) << ref << " \"" << probe << "\"";
      }
    }
  }
}

// A numeric index is sought by value, also when a copy of its entries is
// asked for (which a numeric index never makes) and after an append has
// dropped that wish.
TEST_F(I4Test, NumericIndexSeeksByValue) {
  ASSERT_GE(create_df(dir_ / "T"), 0);
  for (int p : {30, -4, 7, 7, 100}) append({"D", "F" + std::to_string(p + 10), p});
  std::string path = dir_ / "P.NDX";
  ASSERT_GE(i4index(path.c_str(), "PRIOR", 0, 1), 0);
  struct Case {
    const char* text;
    int recno;
  } cases[] = {{"7", 3},   {"  7  ", 3}, {"7.0", 3},   {"-4", 2},
               {"100", 5}, {"8", 0},     {"seven", 0}, {"", 0}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round == 0 ? "plain" : round == 1 ? "copy asked for" : "after an append");
    if (round > 0) {
      ASSERT_EQ(i4seek_copy(), 0);
    }
    if (round == 2) {
      append({"D", "F60", 50});
      EXPECT_EQ(d4seek_str("50", 2), 0);
      EXPECT_EQ(f4str(f4ref("FNAME")), std::string("F60       "));
    }
    for (const Case& c : cases) {
      EXPECT_EQ(i4seek_has(c.text) == 0, c.recno != 0) << c.text;
      EXPECT_EQ(i4seek_has(c.text, std::strlen(c.text)) == 0, c.recno != 0) << c.text;
      EXPECT_EQ(d4seek_str(c.text, std::strlen(c.text)) == 0, c.recno != 0) << c.text;
      std::int16_t rc = d4seek_str(c.text);
      if (c.recno == 0) {
        EXPECT_NE(rc, 0) << c.text;
      } else {
        ASSERT_EQ(rc, 0) << c.text;
        EXPECT_EQ(f4long(f4ref("PRIOR")), std::stol(c.text)) << c.text;
        std::string fname = "F" + std::to_string(std::stol(c.text) + 10);
        fname.resize(10, ' ');
        EXPECT_EQ(f4str(f4ref("FNAME")), fname) << c.text;
      }
    }
  }
  ASSERT_EQ(d4close_all(), 0);
  Entries walk = xbase_walk(path);
  std::vector<std::uint32_t> order;
  for (const auto& e : walk) order.push_back(e.second);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 3, 4, 1, 6, 5}));
  EXPECT_EQ(walk[0].first, "-4");
}

TEST_F(I4Test, UniqueKeepsTheFirstRecordOfEachKey) {
  ASSERT_GE(create_df(dir_ / "T"), 0);
  std::vector<Rec> recs = sample_records(400, 5);
  for (std::size_t i = 0; i < 200; ++i) append(recs[i]);
  std::string uniq = dir_ / "U.NDX", all = dir_ / "A.NDX";
  ASSERT_GE(i4index(uniq.c_str(), kByName, 1, 1), 0);
  ASSERT_GE(i4index(all.c_str(), kByName, 0, 1), 0);
  for (std::size_t i = 200; i < recs.size(); ++i) append(recs[i]);
  Entries want_unique = expected_entries(kByName, true);
  Entries want_all = expected_entries(kByName, false);
  ASSERT_LT(want_unique.size(), want_all.size());
  ASSERT_EQ(d4close_all(), 0);
  EXPECT_EQ(ndx_walk(uniq), want_unique);
  EXPECT_EQ(ndx_walk(all), want_all);
  EXPECT_EQ(read_file(uniq)[23], 1);
  EXPECT_EQ(read_file(all)[23], 0);
}

// Each refusal: a negative result, one line on standard output, and no file
// left behind (an existing file untouched).
TEST_F(I4Test, IndexRefusals) {
  ASSERT_GE(create_df(dir_ / "T"), 0);
  append({"A", "B", 1});
  std::string taken = dir_ / "TAKEN.NDX";
  write_file(taken, "not mine");
  std::string long_key = "FNAME";
  for (int i = 0; i < 10; ++i) long_key += "+FNAME";  // 110 characters
  struct Case {
    const char* name;
    std::string expr;
    std::string line;  // expected start of the report
    const char* cause;
  } cases[] = {
      {"TAKEN", "DNAME", "i4index(" + taken + "): file exists", ""},
      {"SYNTAX", "DNAME+", "i4index(" + (dir_ / "SYNTAX.NDX") + "): ", "syntax error"},
      {"FIELD", "NOSUCH", "i4index(" + (dir_ / "FIELD.NDX") + "): ", "unknown field"},
      {"FUNC", "FOO(DNAME)", "i4index(" + (dir_ / "FUNC.NDX") + "): ", "unknown function"},
      {"TYPE", "DNAME+PRIOR", "i4index(" + (dir_ / "TYPE.NDX") + "): ", "type mismatch"},
      {"LONG", long_key, "i4index(" + (dir_ / "LONG.NDX") + "): ", "longer than 100"},
      {"LOGIC", "DNAME = FNAME", "i4index(" + (dir_ / "LOGIC.NDX") + "): ", "logical key"},
  };
  std::vector<std::string> before = dir_.list();
  for (const Case& c : cases) {
    std::string name = dir_ / c.name;
    std::int16_t rc = 0;
    std::string out = capture_stdout([&] { rc = i4index(name.c_str(), c.expr.c_str(), 0, 1); });
    EXPECT_LT(rc, 0) << c.name;
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << c.name << ": " << out;
    EXPECT_NE(out.find(c.cause), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(dir_.list(), before) << c.name;
  }
  EXPECT_EQ(read_file(taken), "not mine");

  // Without a table selected.
  d4close_all();
  std::string out = capture_stdout([&] { EXPECT_LT(i4index((dir_ / "X").c_str(), "A", 0, 1), 0); });
  EXPECT_EQ(out, "i4index(" + (dir_ / "X.NDX") + "): no table selected\n");
}

// A damaged or foreign file is refused with one line and never written.
TEST_F(I4Test, OpenRefusesDamagedAndForeignFiles) {
  ASSERT_GE(create_df(dir_ / "T"), 0);
  for (const Rec& r : sample_records(200, 9)) append(r);
  std::string good = dir_ / "GOOD.NDX";
  ASSERT_GE(i4index(good.c_str(), kByName, 0, 1), 0);
  std::string other = dir_ / "OTHER.NDX";
  ASSERT_GE(i4index(other.c_str(), "PRIOR", 0, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  std::string bytes = read_file(good);
  std::string numeric = read_file(other);

  auto with = [](std::string b, std::size_t at, const std::string& put) {
    b.replace(at, put.size(), put);
    return b;
  };
  std::string expr_slot(kByName);
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause;
  } cases[] = {
      {"empty", "", "shorter than its header"},
      {"text", std::string(600, 'x'), "not a valid index"},
      {"unknown field", with(bytes, 24, "DNAME+QNAME"), "unknown field"},
      {"other length", with(bytes, 24, std::string("DNAME\0", 6)), "keys of length"},
      {"numeric over char", with(numeric, 24, std::string("DNAME+FNAME\0", 12)), "keys of length"},
      {"pages beyond", with(bytes, 4, std::string("\xff\x00\x00\x00", 4)), "beyond"},
      {"cut", bytes.substr(0, bytes.size() - 512), "beyond"},
  };
  ASSERT_GE(d4use((dir_ / "T").c_str()), 0);
  for (const Case& c : cases) {
    std::string path = dir_ / "BAD.NDX";
    write_file(path, c.bytes);
    std::int16_t rc = 0;
    std::string out = capture_stdout([&] { rc = i4open(path.c_str()); });
    EXPECT_LT(rc, 0) << c.name;
    EXPECT_EQ(out.rfind("i4open(" + path + "): ", 0), 0u) << c.name << ": " << out;
    EXPECT_NE(out.find(c.cause), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(read_file(path), c.bytes) << c.name;
  }
  std::string out = capture_stdout([&] { EXPECT_LT(i4open((dir_ / "NONE").c_str()), 0); });
  EXPECT_EQ(out.rfind("i4open(" + (dir_ / "NONE.NDX") + "): ", 0), 0u) << out;
}

TEST_F(I4Test, ReferencesFollowTheNameRulesAndTheSelectedTable) {
  std::string d = dir_.path();
  std::int16_t t1 = create_df(d + "/__FDEF");
  ASSERT_GE(t1, 0);
  std::int16_t ref = i4index((d + "/__fdef").c_str(), "FNAME", 0, 1);
  ASSERT_GE(ref, 0);
  // Not named yet: the end of the run names it.
  EXPECT_FALSE(dbase::file_exists(d + "/__FDEF.NDX"));
  for (std::string name :
       {d + "/__FDEF.NDX", d + "/__FDEF", d + "\\__FDEF.NDX", d + "/__fdef.ndx  "})
    EXPECT_EQ(i4ref(name.c_str()), ref) << name;
  EXPECT_LT(i4ref((d + "/__FDEF.N1").c_str()), 0);
  // Opening an open index again gives the same reference.
  EXPECT_EQ(i4open((d + "/__FDEF").c_str()), ref);

  std::int16_t t2 = create_df(d + "/__DF");
  ASSERT_GE(t2, 0);
  std::int16_t ref2 = i4index((d + "/__DF.N1").c_str(), kByName, 0, 1);
  ASSERT_GE(ref2, 0);
  EXPECT_NE(ref2, ref);
  // Indexes belong to their table: not found, not selectable from another.
  EXPECT_LT(i4ref((d + "/__FDEF.NDX").c_str()), 0);
  EXPECT_LT(i4select(ref), 0);
  EXPECT_EQ(i4select(ref2), 0);
  ASSERT_EQ(d4select(t1), 0);
  EXPECT_EQ(i4select(ref), 0);
  EXPECT_LT(i4select(-1), 0);

  // Asked again by the same name, the index is gone once closed.
  EXPECT_EQ(i4ref((d + "/__FDEF.NDX").c_str()), ref);
  EXPECT_EQ(i4ref((d + "/__FDEF.NDX").c_str()), ref);
  ASSERT_EQ(i4close(ref), 0);
  EXPECT_LT(i4ref((d + "/__FDEF.NDX").c_str()), 0);
  std::string out = capture_stdout([&] { EXPECT_LT(d4seek_str("X"), 0); });
  EXPECT_EQ(out, "d4seek_str(" + d + "/__FDEF.DBF): no index selected\n");
  out = capture_stdout([&] { EXPECT_LT(i4seek_has("X"), 0); });
  EXPECT_EQ(out, "i4seek_has(" + d + "/__FDEF.DBF): no index selected\n");
  out = capture_stdout([&] { EXPECT_LT(i4close(ref), 0); });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // Reopened, the index is found again by its name.
  std::int16_t again = i4open((d + "/__FDEF").c_str());
  ASSERT_GE(again, 0);
  EXPECT_EQ(i4ref((d + "\\__FDEF.NDX").c_str()), again);
}

// Every form of the seeks with no table selected, then with a table but
// no index: each reports once under its own name, and finds nothing.
TEST_F(I4Test, SeeksWithNothingToSeekInAreReported) {
  const struct {
    const char* call;
    std::function<std::int16_t()> seek;
  } kSeeks[] = {
      {"d4seek_str", [] { return d4seek_str("X"); }},
      {"d4seek_str", [] { return d4seek_str("X", 1); }},
      {"d4seek_str", [] { return d4seek_str(nullptr, 0); }},
      {"i4seek_has", [] { return i4seek_has("X"); }},
      {"i4seek_has", [] { return i4seek_has("X", 1); }},
      {"i4seek_has", [] { return i4seek_has(nullptr, 0); }},
  };
  const std::string d = dir_.path();
  for (const bool table : {false, true}) {
    if (table) {
      ASSERT_GE(create_df(d + "/__DF"), 0);
    }
    for (const auto& c : kSeeks) {
      SCOPED_TRACE(std::string(c.call) + (table ? " of a table" : " of none"));
      std::string out = capture_stdout([&] { EXPECT_LT(c.seek(), 0); });
      EXPECT_EQ(out, std::string(c.call) + (table ? "(" + d + "/__DF.DBF): no index selected\n"
                                                  : "(): no table selected\n"));
    }
  }
}

// More indexes than i4ref keeps names for, asked in turns, under the name
// rules' other spellings, and through one buffer whose text changes: each
// name finds its own index, and a closed one is not found while the others
// still are.
TEST_F(I4Test, ReferencesByManyNamesInTurns) {
  std::string d = dir_.path();
  ASSERT_GE(create_df(d + "/__DF"), 0);
  const char* const expressions[] = {"DNAME", "FNAME", kByName, "PRIOR", "FNAME+DNAME", "DNAME"};
  std::vector<std::int16_t> refs;
  for (int i = 0; i < 6; ++i) {
    std::string name = d + "/__DF.N" + std::to_string(i + 1);
    refs.push_back(i4index(name.c_str(), expressions[i], 0, 1));
    ASSERT_GE(refs.back(), 0) << name;
  }
  char buffer[512];
  for (int round = 0; round < 3; ++round) {
    for (int i : {0, 1, 0, 2, 3, 4, 5, 1, 5, 0}) {
      std::string name = d + (round == 1 ? "\\__df.n" : "/__DF.N") + std::to_string(i + 1);
      std::snprintf(buffer, sizeof buffer, "%s", name.c_str());
      EXPECT_EQ(i4ref(buffer), refs[static_cast<std::size_t>(i)]) << name;
      EXPECT_EQ(i4ref(name.c_str()), refs[static_cast<std::size_t>(i)]) << name;
    }
  }
  ASSERT_EQ(i4close(refs[1]), 0);
  for (int i = 0; i < 6; ++i) {
    std::snprintf(buffer, sizeof buffer, "%s/__DF.N%d", d.c_str(), i + 1);
    if (i == 1)
      EXPECT_LT(i4ref(buffer), 0);
    else
      EXPECT_EQ(i4ref(buffer), refs[static_cast<std::size_t>(i)]) << buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%s/__DF.N2", d.c_str());
  EXPECT_LT(i4ref(buffer), 0);
}

// A child process appends to a table with two indexes and is killed at its
// N-th write (or has that write fail), for every N until it finishes; the
// next d4use + i4open must find each index agreeing with the table.
struct CrashCase {
  const char* name;
  dbase::FaultKind kind;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class I4CrashTest : public I4Test, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(I4CrashTest, IndexesAgreeWithTableAfterAnyWrite) {
  std::string base = dir_ / "BASE";
  std::filesystem::create_directory(base);
  ASSERT_GE(create_df(base + "/__DF"), 0);
  for (const Rec& r : sample_records(40, 11)) append(r);
  ASSERT_GE(i4index((base + "/__DF.N1").c_str(), kByName, 0, 1), 0);
  ASSERT_GE(i4index((base + "/__DF.N2").c_str(), kByPrior, 1, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  std::vector<Rec> more = sample_records(120, 12);

  constexpr int kNotReached = 3;
  int finished_at = 0;
  for (int n = 1; n < 400 && finished_at == 0; ++n) {
    std::string run = dir_ / ("RUN" + std::to_string(n));
    std::filesystem::copy(base, run);
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!std::freopen("/dev/null", "w", stdout)) _exit(9);
      if (d4use((run + "/__DF").c_str()) < 0) _exit(10);
      if (i4open((run + "/__DF.N1").c_str()) < 0 || i4open((run + "/__DF.N2").c_str()) < 0)
        _exit(11);
      dbase::set_write_fault(n, GetParam().kind);
      std::size_t i = 0;
      for (const Rec& r : more) {
        // Halfway, one index is flushed while the table still buffers
        // records: a clean index may then count records the disk lacks.
        if (i++ == more.size() / 2) {
          i4close(i4ref((run + "/__DF.N1").c_str()));
          i4open((run + "/__DF.N1").c_str());
        }
        f4r_str(f4ref("DNAME"), r.dname.c_str());
        f4r_str(f4ref("FNAME"), r.fname.c_str());
        f4r_int(f4ref("PRIOR"), static_cast<std::int16_t>(r.prior));
        d4append();
      }
      d4close_all();
      _exit(dbase::write_count() < n ? kNotReached : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    if (GetParam().kind == dbase::FaultKind::kKill) {
      ASSERT_TRUE(code == dbase::kKillExitCode || code == kNotReached) << "n=" << n << " " << code;
    } else {
      ASSERT_TRUE(code == 0 || code == kNotReached) << "n=" << n << " " << code;
    }
    if (code == kNotReached) finished_at = n;

    std::string out = capture_stdout([&] {
      ASSERT_GE(d4use((run + "/__DF").c_str()), 0) << "n=" << n;
      ASSERT_GE(i4open((run + "/__DF.N1").c_str()), 0) << "n=" << n;
      ASSERT_GE(i4open((run + "/__DF.N2").c_str()), 0) << "n=" << n;
    });
    // A killed child's run is rolled back by this first open there.
    if (!out.empty()) {
      EXPECT_EQ(out, run + "/TRELLIS-JOURNAL: rolled back the changes of an unfinished run\n")
          << "n=" << n;
    }
    Entries want1 = expected_entries(kByName, false);
    Entries want2 = expected_entries(kByPrior, true);
    // Every record is found through each index.
    ASSERT_EQ(i4select(i4ref((run + "/__DF.N1").c_str())), 0);
    for (const auto& e : want1) ASSERT_EQ(d4seek_str(e.first.c_str()), 0) << "n=" << n;
    ASSERT_EQ(d4close_all(), 0);
    EXPECT_GE(want1.size(), 40u);
    ASSERT_EQ(ndx_walk(run + "/__DF.N1"), want1) << "n=" << n;
    ASSERT_EQ(ndx_walk(run + "/__DF.N2"), want2) << "n=" << n;
    std::filesystem::remove_all(run);
  }
  RecordProperty("child_writes", finished_at - 1);
  // The loop reached the end of the child's writes.
  EXPECT_GT(finished_at, 5);
}

INSTANTIATE_TEST_SUITE_P(Faults, I4CrashTest,
                         ::testing::Values(CrashCase{"Kill", dbase::FaultKind::kKill},
                                           CrashCase{"Fail", dbase::FaultKind::kFail}),
                         [](const auto& info) { return std::string(info.param.name); });

// An index whose table grew while it was closed (or whose last key never
// reached it) is found behind and rebuilt on open.
TEST_F(I4Test, OpenRebuildsAnIndexBehindItsTable) {
  std::string table = dir_ / "T";
  ASSERT_GE(create_df(table), 0);
  for (const Rec& r : sample_records(50, 21)) append(r);
  std::string path = dir_ / "T.NDX";
  ASSERT_GE(i4index(path.c_str(), kByName, 0, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  ASSERT_GE(d4use(table.c_str()), 0);
  append({"LATE", "COMER", 1});
  ASSERT_EQ(d4close_all(), 0);

  ASSERT_GE(d4use(table.c_str()), 0);
  ASSERT_GE(i4open(path.c_str()), 0);
  ASSERT_EQ(d4seek_str("LATE    COMER"), 0);
  Entries want = expected_entries(kByName, false);
  ASSERT_EQ(d4close_all(), 0);
  EXPECT_EQ(ndx_walk(path), want);
  EXPECT_FALSE(dbase::file_exists(path + ".TMP"));
}

}  // namespace

// A failure is reported under the name of the call the caller made, not of
// an inner step: a record read that fails in a seek is d4seek_str's (it was
// once reported as d4go's), and an index flush that fails while a table
// closes is d4close's or d4close_all's (it was once reported as i4close's).
struct CallNameCase {
  const char* call;
  std::function<std::int16_t(const Rec& first)> run;
};

TEST_F(I4Test, ReadFailureIsReportedUnderTheCallMade) {
  const CallNameCase cases[] = {
      {"d4seek_str", [](const Rec& r) { return d4seek_str(r.dname.c_str()); }},
      {"d4go", [](const Rec&) { return d4go(1); }},
  };
  const std::string table = dir_ / "__DF";
  const std::string index = dir_ / "BYNAME";
  const std::vector<Rec> recs = sample_records(50, 7);
  ASSERT_GE(create_df(table), 0);
  for (const Rec& r : recs) append(r);
  ASSERT_GE(i4index(index.c_str(), kByName, 0, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  const std::string good = read_file(table + ".DBF");
  for (const CallNameCase& c : cases) {
    SCOPED_TRACE(c.call);
    write_file(table + ".DBF", good);
    ASSERT_GE(d4use(table.c_str()), 0);
    ASSERT_GE(i4open(index.c_str()), 0);
    // The records are cut away under the open table: reading record 1 fails.
    std::filesystem::resize_file(table + ".DBF", 32 + 3 * 32 + 1);
    std::int16_t rc = 0;
    std::string out = capture_stdout([&] { rc = c.run(recs[0]); });
    EXPECT_LT(rc, 0);
    EXPECT_EQ(out.rfind(std::string(c.call) + "(", 0), 0u) << out;
    EXPECT_NE(out.find("read"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    capture_stdout([] { d4close_all(); });
  }
}

TEST_F(I4Test, IndexFlushFailureIsReportedUnderTheClosingCall) {
  const CallNameCase cases[] = {
      {"d4close", [](const Rec&) { return d4close(); }},
      {"d4close_all", [](const Rec&) { return d4close_all(); }},
  };
  const std::string table = dir_ / "__DF";
  const std::string index = dir_ / "BYNAME";
  const std::vector<Rec> recs = sample_records(20, 3);
  ASSERT_GE(create_df(table), 0);
  for (const Rec& r : recs) append(r);
  ASSERT_GE(i4index(index.c_str(), kByName, 0, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  for (const CallNameCase& c : cases) {
    SCOPED_TRACE(c.call);
    // The n-th write of the close fails, for n from the first until one
    // that hits the index file.
    bool hit_index = false;
    for (int n = 1; n <= 40 && !hit_index; ++n) {
      ASSERT_GE(d4use(table.c_str()), 0);
      ASSERT_GE(i4open(index.c_str()), 0);
      append(recs[0]);
      dbase::set_write_fault(n, dbase::FaultKind::kFail);
      std::string out = capture_stdout([&] { c.run(recs[0]); });
      dbase::set_write_fault(0, dbase::FaultKind::kFail);
      capture_stdout([] { d4close_all(); });  // rolls the failed run back
      std::size_t at = out.find("BYNAME.NDX): ");
      if (at == std::string::npos || out.find("injected fault", at) == std::string::npos) continue;
      hit_index = true;
      std::size_t line = out.rfind('\n', at);
      line = line == std::string::npos ? 0 : line + 1;
      EXPECT_EQ(out.compare(line, std::strlen(c.call) + 1, std::string(c.call) + "("), 0) << out;
    }
    EXPECT_TRUE(hit_index) << "no write of the close reached the index";
  }
}
