// GLOBALS, the program-wide state record, and its one instance. The driver
// fills and owns it; the parser's handlers reach `lex` and `db_file`
// directly, so the record is declared at the parser's level.
#ifndef TRELLIS_PARSER_GLOBALS_H_
#define TRELLIS_PARSER_GLOBALS_H_

#include <cstdint>

#include "toolkit/olex.h"

// The escape point for Control-Break. The escape is a C++ exception
// (BreakEscape) thrown by the break handler and caught in main; `armed` is
// true only while main's guarded region runs, so that a break after main
// has returned is never turned into an escape.
struct ESCAPE_POINT {
  volatile bool armed;
};

// Thrown by the break handler to abandon the step under way.
struct BreakEscape {
  int value;
};

struct GLOBALS {
  char cmd;                // task bits (0x01 parse, 0x02 create, 0x04 update,
                           // 0x10 beautify, 0x20 generate)
  char schema_file[80];    // schema file name without extension
  std::int16_t cbrkval;    // break-checking setting found at start
  ESCAPE_POINT jmpb;       // the escape point for Control-Break
  char longjmp_activated;  // 1 once the escape was taken
  std::int16_t parse_cnt;  // parser passes started
  char parse_cmd;          // pass to run: 0 none, 1 checking, 2 recording
  OLexWToken* lex;         // token reader of the latest pass (owned)
  char db_file[13];        // schema name from the heading
};

extern GLOBALS globals;

#endif  // TRELLIS_PARSER_GLOBALS_H_
