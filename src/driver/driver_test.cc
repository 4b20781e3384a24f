// Tests of the driver's own steps at the function level: the command-line
// walk, the Control-Break handler's guard and single escape, the clean-up
// under a pending break, and the inert tasks.
#include "driver/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/brk.h"
#include "platform/console.h"
#include "testing/program_text.h"

namespace {

using program_text::kBreakMessage;
using program_text::kUsage;

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&globals, 0, sizeof globals);
    trace = 0;
  }
  void TearDown() override {
    globals.jmpb.armed = false;
    trace = 0;
  }
};

struct CmdCase {
  std::vector<std::string> args;  // after the program's name
  std::int16_t result;
  int cmd;
  std::string schema_file;
  std::int16_t trace;
  std::string err;
};

TEST_F(Driver, ParseCmdLine) {
  const std::string name75(75, 'S');
  const std::string name76(76, 'S');
  const std::vector<CmdCase> cases = {
      {{}, 0, 0, "", 0, kUsage},
      {{"SHOP"}, 1, 0, "SHOP", 0, ""},
      {{"-parse", "SHOP"}, 1, 0x01, "SHOP", 0, ""},
      {{"-Parse", "-CREATE", "-update", "-Beautify", "-GENERATE", "SHOP"}, 1, 0x37, "SHOP", 0, ""},
      {{"-parse", "-PARSE", "SHOP"}, 1, 0x01, "SHOP", 0, ""},
      {{"SHOP", "-create", "OTHER"}, 1, 0, "SHOP", 0, ""},
      {{"-parse"}, 1, 0x01, "", 0, ""},
      {{"-trace", "3", "SHOP"}, 1, 0, "SHOP", 3, ""},
      {{"-trace", "-parse", "SHOP"}, 1, 0, "SHOP", 0, ""},
      {{"-trace", "  7x", "SHOP"}, 1, 0, "SHOP", 7, ""},
      {{"-trace", "-2", "SHOP"}, 1, 0, "SHOP", -2, ""},
      {{"-trace", "abc", "SHOP"}, 1, 0, "SHOP", 0, ""},
      {{"-trace", "99999999999", "SHOP"}, 1, 0, "SHOP", 32767, ""},
      {{"-trace", "4", "-trace", "1", "SHOP"}, 1, 0, "SHOP", 1, ""},
      {{name75}, 1, 0, name75, 0, ""},
      {{"-trace", "3", "-bogus", "SHOP"}, 0, 0, "", 3, "Unkown argument -bogus\n" + kUsage},
      {{"-parse", "/create", "SHOP"}, 0, 0x01, "", 0, "Unkown argument /create\n" + kUsage},
      {{"-parsex", "SHOP"}, 0, 0, "", 0, "Unkown argument -parsex\n" + kUsage},
      {{"-create", "-trace"}, 0, 0x02, "", 0, "Missing value for -TRACE\n" + kUsage},
      {{name76}, 0, 0, "", 0, "Schema file name too long: " + name76 + "\n" + kUsage},
  };
  for (const CmdCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::memset(&globals, 0, sizeof globals);
    trace = 0;
    std::vector<std::string> storage = c.args;
    storage.insert(storage.begin(), "trellis");
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    set_arguments(static_cast<int>(storage.size()), argv.data());
    ::testing::internal::CaptureStderr();
    std::int16_t result = parse_cmd_line(&globals);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(globals.cmd, c.cmd);
    EXPECT_EQ(std::string(globals.schema_file), c.schema_file);
    EXPECT_EQ(trace, c.trace);
  }
}

TEST_F(Driver, InitGlobalsResetsEveryMember) {
  std::memset(&globals, 0x5a, sizeof globals);
  globals.lex = nullptr;
  brk_set_checking(1);
  init_globals(&globals);
  EXPECT_EQ(globals.cmd, 0);
  EXPECT_STREQ(globals.schema_file, "");
  EXPECT_EQ(globals.cbrkval, 1);
  EXPECT_EQ(globals.longjmp_activated, 0);
  EXPECT_EQ(globals.parse_cnt, 0);
  EXPECT_EQ(globals.parse_cmd, 0);
  EXPECT_EQ(globals.lex, nullptr);
  EXPECT_STREQ(globals.db_file, "");
}

// The escape is taken once: the first break prints the message and throws,
// later ones return 1 and print nothing.
TEST_F(Driver, BreakHandlerEscapesOnce) {
  globals.jmpb.armed = true;
  ::testing::internal::CaptureStderr();
  int escapes = 0;
  try {
    control_break_handler();
  } catch (const BreakEscape& e) {
    EXPECT_EQ(e.value, 1);
    ++escapes;
  }
  EXPECT_EQ(control_break_handler(), 1);
  EXPECT_EQ(control_break_handler(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kBreakMessage);
  EXPECT_EQ(escapes, 1);
  EXPECT_EQ(globals.longjmp_activated, 1);
}

// Outside main's guarded region (after main has returned) a break is
// ignored: no message, no escape, and a later armed break still escapes.
TEST_F(Driver, BreakHandlerIgnoresABreakWhenNotArmed) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(control_break_handler(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(globals.longjmp_activated, 0);
  globals.jmpb.armed = true;
  EXPECT_THROW(control_break_handler(), BreakEscape);
}

// A second break that arrives while the handler prints its message reaches
// the handler again through the console path; the guard makes it return at
// once, and the message is printed once.
int handler_calls = 0;
std::int16_t handler_with_second_break() {
  if (++handler_calls == 1) brk_raise();  // the second break, pending during the message
  return control_break_handler();
}

TEST_F(Driver, SecondBreakDuringTheMessageIsIgnored) {
  handler_calls = 0;
  globals.jmpb.armed = true;
  brk_install(handler_with_second_break);
  brk_raise();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  int escapes = 0;
  try {
    con_out("step under way\n");
  } catch (const BreakEscape&) {
    ++escapes;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kBreakMessage);
  EXPECT_EQ(escapes, 1);
  EXPECT_EQ(handler_calls, 2);
  brk_install(control_break_handler);
}

// After the escape, a break pending during the clean-up is ignored and the
// clean-up completes: dictionary closed, break checking restored.
TEST_F(Driver, CleanUpCompletesUnderAPendingBreak) {
  globals.longjmp_activated = 1;
  globals.cbrkval = 1;
  brk_set_checking(0);
  brk_install(control_break_handler);
  brk_raise();
  trace = 2;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  do_clean_up();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "do_clean_up()\nclose_dbase()\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(brk_checking(), 1);
  EXPECT_EQ(globals.lex, nullptr);
}

// beautify, generate and update do no work; with the parse and create bits
// clear, do_task touches neither the parser nor the dictionary.
TEST_F(Driver, InertTasksRunInTheFixedOrder) {
  globals.cmd = kCmdUpdate | kCmdGenerate | kCmdBeautify;
  trace = 2;
  ::testing::internal::CaptureStdout();
  do_task(&globals);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "do_task()\nbeautify_schema()\ngenerate_code()\nupdate_database()\n");
  EXPECT_EQ(run_status(), kExitOk);
  EXPECT_EQ(beautify_schema(), 1);
  EXPECT_EQ(generate_code(), 1);

  globals.cmd = 0;
  trace = 1;
  ::testing::internal::CaptureStdout();
  do_task(&globals);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "do_task()\n");
}

}  // namespace
