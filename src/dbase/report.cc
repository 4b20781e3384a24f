/*
 * Prints failure lines with printf from plain C strings, so guard_call's handlers can report
 * without building a std::string.
 */
#include "dbase/report.h"

#include <cstdio>

namespace dbase {

void report_failure(const char* call, const std::string& file, const std::string& cause) {
  std::printf("%s(%s): %s\n", call, file.c_str(), cause.c_str());
}

// An exception thrown here would escape guard_call, because its catch clauses do not cover one
// another.
void report_out_of_memory(const CallSite& site) {
  std::printf("%s(%s): out of memory\n", site.call, site.file);
}

void report_exception(const CallSite& site, const std::exception& e) {
  std::printf("%s(%s): failed: %s\n", site.call, site.file, e.what());
}

}  // namespace dbase
