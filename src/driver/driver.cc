// The program driver: the program-wide state record, the command line, the
// fixed order of tasks, Control-Break handling and the clean-up at exit.
//
// Control-Break arrives as SIGINT and is taken at the next console output
// (platform/brk.h). The handler leaves the step under way by throwing
// BreakEscape, which trellis_main catches; the escape is armed only while
// trellis_main's guarded region runs, so a break noticed during the clean-up
// at exit is ignored.
#include "driver/driver.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dbase/d4.h"
#include "dictionary/create.h"
#include "dictionary/dictionary.h"
#include "parser/parser.h"
#include "platform/brk.h"
#include "platform/console.h"

namespace {

// The directory of the dictionary and of the created databases.
constexpr const char* kDataDir = "TMP";

// The parser forms "%s.SCH" in an 80-character buffer, so a longer name
// would be cut there; it is refused on the command line instead.
constexpr std::size_t kMaxSchemaName = 80 - 1 - 4;

// 1 while control_break_handler runs: a break noticed while it prints its
// message is ignored.
std::int16_t active = 0;

int status = kExitOk;
bool clean_up_registered = false;

int arg_count = 0;
char** arg_values = nullptr;

struct OptionWord {
  const char* word;
  char bit;
};

// "-TRACE" is handled apart: it takes a value.
constexpr OptionWord kOptionWords[] = {
    {"-PARSE", kCmdParse},       {"-CREATE", kCmdCreate},     {"-UPDATE", kCmdUpdate},
    {"-BEAUTIFY", kCmdBeautify}, {"-GENERATE", kCmdGenerate},
};

// A "-TRACE" value: white space, an optional sign and the digits up to the
// first other character; no digits give 0. Values beyond a 16-bit int are
// held at its limits rather than wrapped, so "-trace 99999" traces all.
std::int16_t read_trace_value(const char* text) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  if (value > INT16_MAX) return INT16_MAX;
  if (value < INT16_MIN) return INT16_MIN;
  return static_cast<std::int16_t>(value);
}

}  // namespace

void set_arguments(int argc, char** argv) {
  arg_count = argc;
  arg_values = argv;
}

int run_status() { return status; }

int trellis_main(int argc, char** argv) {
  set_arguments(argc, argv);
  // Each line reaches a pipe as it is written, as it reaches the console.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  con_err("Trellis v. 1.0\r\n");
  status = kExitOk;
  globals.jmpb.armed = true;
  try {
    if (do_preparation(&globals) == 1) {
      do_task(&globals);
    } else if (status == kExitOk) {
      status = kExitFailed;
    }
  } catch (const BreakEscape&) {
    status = kExitBreak;
  } catch (const std::bad_alloc&) {
    // A heap allocation that the code cannot answer for itself (inside the
    // standard containers) ends the run like any failed step.
    con_err("** Not enough memory\n");
    status = kExitFailed;
  }
  globals.jmpb.armed = false;
  // The run's files are made durable (or rolled back after a failed write)
  // here rather than by the clean-up at exit, so that a failure there
  // fails the run.
  if (finish_dbase() == 0 && status == kExitOk) status = kExitFailed;
  std::fflush(stdout);
  return status;
}

std::int16_t do_preparation(GLOBALS* g) {
  init_globals(g);
  if (parse_cmd_line(g) == 0) {
    status = kExitUsage;
    return 0;
  }
  if (!clean_up_registered) {
    std::atexit(do_clean_up);
    clean_up_registered = true;
  }
  brk_install(control_break_handler);
  d4set_io_hook(brk_poll_disk);
  brk_set_checking(0);
  trace_line(1, "do_preparation()\n");
  g->parse_cmd = 1;
  if (parse_schema(g) == 0) return 0;
  std::int16_t r_code = open_dbase(kDataDir);
  if (r_code == 1) init_dbf_fields();
  return r_code;
}

void init_globals(GLOBALS* g) {
  g->cmd = 0;
  g->schema_file[0] = '\0';
  g->cbrkval = brk_checking();
  g->longjmp_activated = 0;
  g->parse_cnt = 0;
  g->parse_cmd = 0;
  g->lex = nullptr;
  g->db_file[0] = '\0';
  init_dbase();
}

std::int16_t parse_cmd_line(GLOBALS* g) {
  if (arg_count < 2) return display_usage();
  for (int i = 1; i < arg_count; ++i) {
    const char* arg = arg_values[i];
    if (::strcasecmp(arg, "-TRACE") == 0) {
      if (i + 1 >= arg_count) {
        con_err("Missing value for -TRACE\n");
        return display_usage();
      }
      trace = read_trace_value(arg_values[++i]);
      continue;
    }
    bool matched = false;
    for (const OptionWord& option : kOptionWords) {
      if (::strcasecmp(arg, option.word) == 0) {
        g->cmd = static_cast<char>(g->cmd | option.bit);
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (arg[0] == '-' || arg[0] == '/') {
      con_err("Unkown argument %s\n", arg);
      return display_usage();
    }
    if (std::strlen(arg) > kMaxSchemaName) {
      con_err("Schema file name too long: %s\n", arg);
      return display_usage();
    }
    std::snprintf(g->schema_file, sizeof g->schema_file, "%s", arg);
    // Whatever follows the schema file is not looked at.
    return 1;
  }
  return 1;
}

std::int16_t display_usage() {
  con_err(
      "Usage:  trellis [commands] schema-file\ncommands are ...\n"
      "  -trace trace-value, from 0 to 9\n"
      "  -parse, parses the given schema file\n"
      "  -create, crates the database in TMP\n");
  con_err(
      "  -update, updates the database\n"
      "  -beautify, beautify schema file - generate .BEA file.\n"
      "  -generate, generate C code(s)\n\n"
      "* NOTE: for some detail information, look at TRELLIS.DOC.\n");
  return 0;
}

std::int16_t control_break_handler() {
  if (active != 0) return 1;
  active = 1;
  // Outside trellis_main's guarded region there is nowhere to escape to.
  if (globals.longjmp_activated == 0 && globals.jmpb.armed) {
    globals.longjmp_activated = 1;
    con_err("Control Break received ... Exiting program!\n");
    active = 0;
    throw BreakEscape{1};
  }
  active = 0;
  return 1;
}

void do_task(GLOBALS* g) {
  trace_line(1, "do_task()\n");
  bool ok = true;
  if (ok && (g->cmd & kCmdParse)) {
    g->parse_cmd = 2;
    ok = parse_schema(g) == 1;
  }
  if (ok && (g->cmd & kCmdBeautify)) ok = beautify_schema() == 1;
  if (ok && (g->cmd & kCmdGenerate)) ok = generate_code() == 1;
  if (ok && (g->cmd & kCmdCreate)) ok = create_database(kDataDir) == 1;
  if (ok && (g->cmd & kCmdUpdate)) update_database();
  if (!ok) status = kExitFailed;
}

std::int16_t beautify_schema() {
  trace_line(2, "beautify_schema()\n");
  return 1;
}

std::int16_t generate_code() {
  trace_line(2, "generate_code()\n");
  return 1;
}

void update_database() { trace_line(2, "update_database()\n"); }

void do_clean_up() {
  // Runs at exit: nothing may escape from here.
  try {
    trace_line(1, "do_clean_up()\n");
    close_dbase();
  } catch (const std::bad_alloc&) {
    con_err("** Not enough memory\n");
  }
  if (globals.lex != nullptr) {
    delete globals.lex;
    globals.lex = nullptr;
  }
  brk_set_checking(globals.cbrkval);
  std::fflush(stdout);
}
