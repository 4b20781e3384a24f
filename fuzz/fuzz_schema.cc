// Fuzz target: a whole schema file through both parser passes into a
// scratch dictionary, and the databases that the dictionary then describes,
// as the driver runs "-PARSE -CREATE": the checking pass, open_dbase and
// init_dbf_fields, the recording pass, create_database, close_dbase. The
// input is the schema file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dictionary/create.h"
#include "dictionary/dictionary.h"
#include "driver/driver.h"
#include "fuzz_util.h"
#include "parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::clear_working_dir();
  if (!fuzz::write_bytes("FUZZ.SCH", data, size)) return 0;

  init_globals(&globals);
  std::snprintf(globals.schema_file, sizeof globals.schema_file, "FUZZ");
  globals.cmd = kCmdParse | kCmdCreate;
  globals.parse_cmd = 1;
  if (parse_schema(&globals) == 1 && open_dbase("TMP") == 1) {
    init_dbf_fields();
    globals.parse_cmd = 2;
    if (parse_schema(&globals) == 1) create_database("TMP");
  }
  close_dbase();
  delete globals.lex;
  globals.lex = nullptr;
  return 0;
}
