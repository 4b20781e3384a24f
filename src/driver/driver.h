// The program driver: command line, program-wide state, the fixed order of
// tasks, Control-Break handling and the clean-up at exit. main() only hands
// its arguments to trellis_main(); everything else lives here so that tests
// link the same code.
#ifndef TRELLIS_DRIVER_DRIVER_H_
#define TRELLIS_DRIVER_DRIVER_H_

#include <cstdint>

#include "parser/globals.h"

// Exit statuses of a run.
constexpr int kExitOk = 0;       // every selected step succeeded
constexpr int kExitFailed = 1;   // checking pass, dictionary opening or a task failed
constexpr int kExitUsage = 2;    // the usage text was shown
constexpr int kExitBreak = 130;  // the run was ended by Control-Break

// The bits of GLOBALS::cmd.
constexpr char kCmdParse = 0x01;
constexpr char kCmdCreate = 0x02;
constexpr char kCmdUpdate = 0x04;
constexpr char kCmdBeautify = 0x10;
constexpr char kCmdGenerate = 0x20;

// The whole run: banner, preparation, tasks. Returns the exit status; the
// clean-up registered with atexit runs after main returns it.
int trellis_main(int argc, char** argv);

// The process's argument list as parse_cmd_line reads it (trellis_main sets
// it; tests set it directly).
void set_arguments(int argc, char** argv);

// The outcome of the run so far, one of the kExit values.
int run_status();

std::int16_t do_preparation(GLOBALS* g);
void init_globals(GLOBALS* g);
std::int16_t parse_cmd_line(GLOBALS* g);
std::int16_t display_usage();
std::int16_t control_break_handler();
void do_task(GLOBALS* g);
std::int16_t beautify_schema();
std::int16_t generate_code();
void update_database();
void do_clean_up();

#endif  // TRELLIS_DRIVER_DRIVER_H_
