// How the library's public calls report a failure: one line on standard
// output, "call(file): cause", under the name of the call the caller made
// (never an inner step's), and with no exception leaving the library.
#ifndef TRELLIS_DBASE_REPORT_H_
#define TRELLIS_DBASE_REPORT_H_

#include <exception>
#include <new>
#include <string>

namespace dbase {

// Prints one failure report: "call(file): cause".
void report_failure(const char* call, const std::string& file, const std::string& cause);

// A public call at work: its name and the file it works on, as soon as it
// is known (the text must outlive the call's guard).
struct CallSite {
  const char* call;
  const char* file = "";
};

// Reports "call(file): out of memory", taking no memory.
void report_out_of_memory(const CallSite& site);
// Reports "call(file): failed: <what>" for another standard exception.
void report_exception(const CallSite& site, const std::exception& e);

// Runs the body of a public call so that no exception of the library
// leaves it: a std::bad_alloc (or another standard exception) is reported
// in one line and the call returns `failure`. The body leaves the library's
// state consistent on the way out. An exception of the caller's own (from
// its I/O hook) is not the library's and passes through.
template <typename R, typename Body>
R guard_call(CallSite& site, R failure, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    report_out_of_memory(site);
  } catch (const std::exception& e) {
    report_exception(site, e);
  }
  return failure;
}

}  // namespace dbase

#endif  // TRELLIS_DBASE_REPORT_H_
