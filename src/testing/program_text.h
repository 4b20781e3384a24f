// Texts the program prints that the driver's tests and the end-to-end
// tests both expect, written out once.
#ifndef TRELLIS_TESTING_PROGRAM_TEXT_H_
#define TRELLIS_TESTING_PROGRAM_TEXT_H_

#include <string>

namespace program_text {

// The banner that opens every run's standard error.
inline const std::string kBanner = "Trellis v. 1.0\r\n";

// The usage text, as display_usage writes it.
inline const std::string kUsage =
    "Usage:  trellis [commands] schema-file\ncommands are ...\n"
    "  -trace trace-value, from 0 to 9\n"
    "  -parse, parses the given schema file\n"
    "  -create, crates the database in TMP\n"
    "  -update, updates the database\n"
    "  -beautify, beautify schema file - generate .BEA file.\n"
    "  -generate, generate C code(s)\n\n"
    "* NOTE: for some detail information, look at TRELLIS.DOC.\n";

// What the Control-Break handler prints before it ends the run.
inline const std::string kBreakMessage = "Control Break received ... Exiting program!\n";

}  // namespace program_text

#endif  // TRELLIS_TESTING_PROGRAM_TEXT_H_
