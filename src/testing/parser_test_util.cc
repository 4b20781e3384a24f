// Scratch directories, output capture and the shared schema texts for the
// parser's tests.
#include "testing/parser_test_util.h"

#include <cstdio>

#include "parser/globals.h"
#include "parser/parser.h"
#include "platform/console.h"

// The scratch directory is made first because dir_ is taken from it. The parser's state and the
// trace level go back to their start values, so that no test begins with what an earlier pass
// left.
void ParserTest::SetUp() {
  scratch_.emplace("parser");
  dir_ = scratch_->path();
  globals = GLOBALS{};
  trace = 0;
}

// Frees the object a pass may have left in `globals`, which the next SetUp would overwrite and so
// lose. Deleting null does nothing, so a test that ran no pass ends here just as well.
void ParserTest::TearDown() {
  delete globals.lex;
  globals.lex = nullptr;
  trace = 0;
  scratch_.reset();
}

void ParserTest::write_file(const std::string& name, const std::string& text) {
  test_support::write_file(dir_ + "/" + name, text);
}

// Sets only the schema name, the command and the trace level before the pass; anything else in
// `globals` stays as an earlier pass in the same test left it. A schema name too long for its
// array is cut.
PassResult ParserTest::run_pass(int parse_cmd, const std::string& schema, int level) {
  std::snprintf(globals.schema_file, sizeof globals.schema_file, "%s", schema.c_str());
  globals.parse_cmd = static_cast<char>(parse_cmd);
  trace = static_cast<std::int16_t>(level);
  PassResult r;
  // The capture must begin before the parse and be read while it is still alive, so the result is
  // filled in here and not after the block.
  test_support::Capture capture;
  r.result = parse_schema(&globals);
  r.out = capture.out();
  r.err = capture.err();
  trace = 0;
  return r;
}

// The file is t.sch but the pass is given plain "t". The expected trace of traced_level4 contains
// "t.SCH", so another name here would no longer match it.
PassResult ParserTest::parse_text(const std::string& text, int parse_cmd, int level) {
  write_file("t.sch", text);
  return run_pass(parse_cmd, "t", level);
}

const char kShop[] =
    "#SCHEMA SHOP\n"
    "; field definitions\n"
    "#DEFINITION\n"
    "CUST_ID N 6 0\n"
    "NAME C 30\n"
    "BORN D 8\n"
    "BALANCE N 10 2\n"
    "#END DEFINITION\n"
    "#DATAFILE CUSTOMER\n"
    "#FIELDS\n"
    "CUST_ID\n"
    "NAME\n"
    "BORN\n"
    "BALANCE\n"
    "#INDEXES\n"
    "CUSTID Y CUST_ID\n"
    "CUSTNAME N NAME\n"
    "#END DATAFILE\n"
    "#END SCHEMA\n";

// A small schema with two less regular forms: a comment stands where the decimals would be, and
// the first field follows #FIELDS on the same line. Any edit here needs the matching change in
// traced_level4.
const char kTraced[] =
    "#SCHEMA S\n"
    "#DEFINITION\n"
    "A C 5 ; c\n"
    "#END DEFINITION\n"
    "#DATAFILE D\n"
    "#FIELDS A\n"
    "#INDEXES\n"
    "T Y A\n"
    "#END DATAFILE\n"
    "#END SCHEMA\n";

std::string traced_level4(bool with_dictionary) {
  // Marks who prints a line. The calls in fake_dictionary print no trace, so a test linked with
  // them must ask for the parser's lines alone.
  enum Source { kParser, kDictionary };
  static const struct {
    Source source;
    const char* line;
  } kLines[] = {
      {kParser, "parse_schema(0x2)"},
      {kParser, "init_pcb()"},
      {kParser, "open_schema(t.SCH)"},
      {kParser, "PASS 1 through the schema file!"},
      {kParser, "State: 0, Line = 1, Token = #SCHEMA"},
      {kParser, "wait_schema(0, #SCHEMA)"},
      {kParser, "comment_symbol(0, #SCHEMA)"},
      {kParser, "State: 1, Line = 2, Token = S"},
      {kParser, "wait_schema_name(1, S)"},
      {kParser, "comment_symbol(1, S)"},
      {kDictionary, "verify_identifier(S)"},
      {kParser, "State: 2, Line = 3, Token = #DEFINITION"},
      {kParser, "wait_definition(2, #DEFINITION)"},
      {kParser, "comment_symbol(2, #DEFINITION)"},
      {kParser, "State: 3, Line = 3, Token = A"},
      {kParser, "wait_def_field_name(3, A)"},
      {kParser, "comment_symbol(3, A)"},
      {kDictionary, "verify_identifier(A)"},
      {kParser, "State: 4, Line = 3, Token = C"},
      {kParser, "wait_def_field_type(4, C)"},
      {kParser, "State: 5, Line = 3, Token = 5"},
      {kParser, "wait_def_field_width(5, 5)"},
      {kParser, "State: 6, Line = 3, Token = ;"},
      {kParser, "wait_def_field_decimal(6, ;)"},
      {kParser, "State: 7, Line = 3, Token = ;"},
      {kParser, "wait_def_field_comment(7, ;)"},
      {kParser, "comment_symbol(7, ;)"},
      {kParser, "State: 21, Line = 3, Token = "},
      {kParser, "skip_comments(21, )"},
      {kParser, "State: 21, Line = 4, Token = c"},
      {kParser, "skip_comments(21, c)"},
      {kParser, "State: 21, Line = 4, Token = #END"},
      {kParser, "skip_comments(21, #END)"},
      {kParser, "wait_def_field_comment(7, #END)"},
      {kParser, "comment_symbol(7, #END)"},
      {kParser, "Field information Gathered ..."},
      {kParser, "           Line: 3"},
      {kParser, "           Name: A"},
      {kParser, "           Type: C"},
      {kParser, "          Width: 5"},
      {kParser, "        Decimal: 0"},
      {kDictionary, "write_def_dbf()"},
      {kParser, "State: 8, Line = 5, Token = DEFINITION"},
      {kParser, "wait_end_definition(8, DEFINITION)"},
      {kParser, "comment_symbol(8, DEFINITION)"},
      {kParser, "State: 9, Line = 5, Token = #DATAFILE"},
      {kParser, "wait_datafile(9, #DATAFILE)"},
      {kParser, "comment_symbol(9, #DATAFILE)"},
      {kParser, "State: 10, Line = 6, Token = D"},
      {kParser, "wait_df_name(10, D)"},
      {kParser, "comment_symbol(10, D)"},
      {kDictionary, "verify_identifier(D)"},
      {kDictionary, "write_dfile_dbf()"},
      {kParser, "State: 11, Line = 6, Token = #FIELDS"},
      {kParser, "wait_df_fields(11, #FIELDS)"},
      {kParser, "comment_symbol(11, #FIELDS)"},
      {kParser, "State: 12, Line = 7, Token = A"},
      {kParser, "wait_df_field(12, A)"},
      {kParser, "comment_symbol(12, A)"},
      {kDictionary, "verify_field(A)"},
      {kDictionary, "verify_identifier(A)"},
      {kParser, "==> Field (A) at Line 7 belongs to datafile (D)"},
      {kDictionary, "write_df_dbf()"},
      {kParser, "State: 13, Line = 8, Token = #INDEXES"},
      {kParser, "end_fields(13, #INDEXES)"},
      {kParser, "comment_symbol(13, #INDEXES)"},
      {kParser, "State: 14, Line = 8, Token = T"},
      {kParser, "wait_df_index_name(14, T)"},
      {kParser, "comment_symbol(14, T)"},
      {kDictionary, "verify_identifier(T)"},
      {kParser, "State: 15, Line = 8, Token = Y"},
      {kParser, "wait_df_index_unique(15, Y)"},
      {kParser, "State: 16, Line = 9, Token = A"},
      {kParser, "wait_df_index_key(16, A)"},
      {kParser, "==> Index for database (D) ..."},
      {kParser, "    Line: 8"},
      {kParser, "    Name: T  Unique: 1"},
      {kParser, "     Key: A"},
      {kDictionary, "write_ifile_dbf()"},
      {kParser, "State: 17, Line = 9, Token = #END"},
      {kParser, "end_indexes(17, #END)"},
      {kParser, "comment_symbol(17, #END)"},
      {kParser, "State: 18, Line = 10, Token = DATAFILE"},
      {kParser, "wait_end_datafile(18, DATAFILE)"},
      {kParser, "comment_symbol(18, DATAFILE)"},
      {kParser, "State: 9, Line = 10, Token = #END"},
      {kParser, "wait_datafile(9, #END)"},
      {kParser, "comment_symbol(9, #END)"},
      {kParser, "State: 19, Line = 11, Token = SCHEMA"},
      {kParser, "wait_end_schema(19, SCHEMA)"},
      {kParser, "comment_symbol(19, SCHEMA)"},
      {kParser, "PASS 1 through the schema file: t.SCH OK!"},
  };
  std::string out;
  // Leaving out the dictionary's lines keeps the rest in order. Each line, the last included, ends
  // in a newline, so the text can be compared whole with captured output.
  for (const auto& l : kLines)
    if (l.source == kParser || with_dictionary) out += std::string(l.line) + "\n";
  return out;
}
