// trellis_faults: the trellis driver with fault injection, for the fault
// tests only. The product's main stays free of test hooks; this one arms the
// faults from the environment before the run begins:
//   TRELLIS_ALLOC_FAIL_AT, _PERSIST, _REPORT   see testing/alloc_fault.h
//   TRELLIS_KILL_AT_WRITE=N   the N-th file write of the dBASE library
//                             ends the process (exit status 86) before any
//                             of its bytes are written
//   TRELLIS_WRITE_REPORT=path at exit, after the clean-up has closed the
//                             dictionary, the number of writes counted is
//                             written to that file
//   TRELLIS_OP_LOG=path       every change the dBASE file layer makes (opens,
//                             writes with their bytes, truncates, syncs,
//                             renames, links, removes) is appended to that
//                             file as it happens (op_log.h), for the
//                             power-cut simulator
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dbase/file_io.h"
#include "driver/driver.h"
#include "op_log.h"
#include "testing/alloc_fault.h"

namespace {

const char* write_report = nullptr;

// Registered before the driver's clean-up, so it runs after it.
void report_writes() {
  char line[32];
  int len =
      std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(dbase::write_count()));
  int fd = ::open(write_report, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, line, static_cast<std::size_t>(len));
  (void)written;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // Installed first, so that the log's descriptor is open before any file
  // of the run; never destroyed, so that it also records the clean-up at
  // exit.
  if (const char* log = std::getenv("TRELLIS_OP_LOG")) {
    auto* writer = new oplog::Writer(log);
    if (!writer->ok()) {
      std::perror(log);
      return 3;
    }
    dbase::set_file_op_recorder(writer);
  }
  write_report = std::getenv("TRELLIS_WRITE_REPORT");
  const char* kill_at = std::getenv("TRELLIS_KILL_AT_WRITE");
  std::int64_t n = kill_at != nullptr ? std::strtoll(kill_at, nullptr, 10) : 0;
  if (write_report != nullptr) std::atexit(report_writes);
  // Armed with a count beyond reach, the layer only counts.
  if (n > 0 || write_report != nullptr)
    dbase::set_write_fault(n > 0 ? n : INT64_MAX, dbase::FaultKind::kKill);
  alloc_fault::arm_from_environment();
  return trellis_main(argc, argv);
}
