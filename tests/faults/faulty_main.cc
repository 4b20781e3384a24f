// trellis_faults: the trellis driver with fault injection, for the fault
// tests only. The product's main stays free of test hooks; this one arms the
// faults from the environment before the run begins:
//   TRELLIS_ALLOC_FAIL_AT, _PERSIST, _REPORT   see testing/alloc_fault.h
//   TRELLIS_KILL_AT_WRITE=N   the N-th call of the dBASE library that
//                             changes files (a write, truncate, sync,
//                             create, rename, link or remove) ends the
//                             process (exit status 86) before it changes
//                             anything
//   TRELLIS_FAIL_AT=N         the N-th such call fails instead, with the
//   TRELLIS_FAIL_ERRNO=NAME   error NAME (ENOSPC, EIO, EFBIG or EDQUOT;
//                             ENOSPC when not given) and its system text
//   TRELLIS_WRITE_REPORT=path at exit, after the clean-up has closed the
//                             dictionary, the number of such calls counted
//                             is written to that file
//   TRELLIS_OP_LOG=path       every change the dBASE file layer makes (opens,
//                             writes with their bytes, truncates, syncs,
//                             renames, links, removes) is appended to that
//                             file as it happens (op_log.h), for the
//                             power-cut simulator
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbase/file_io.h"
#include "driver/driver.h"
#include "op_log.h"
#include "platform/std_streams.h"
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

// The error named by TRELLIS_FAIL_ERRNO.
int fail_errno() {
  const char* name = std::getenv("TRELLIS_FAIL_ERRNO");
  if (name == nullptr) return ENOSPC;
  static const struct {
    const char* name;
    int value;
  } kErrors[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EFBIG", EFBIG}, {"EDQUOT", EDQUOT}};
  for (const auto& e : kErrors) {
    if (std::strcmp(name, e.name) == 0) return e.value;
  }
  std::fprintf(stderr, "trellis_faults: unknown TRELLIS_FAIL_ERRNO %s\n", name);
  std::exit(125);
}

std::int64_t count_from(const char* variable) {
  const char* text = std::getenv(variable);
  return text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As trellis_main does, but before the fault machinery loads anything.
  if (!ensure_standard_streams()) return 1;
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
  const std::int64_t kill_at = count_from("TRELLIS_KILL_AT_WRITE");
  const std::int64_t fail_at = count_from("TRELLIS_FAIL_AT");
  if (write_report != nullptr) std::atexit(report_writes);
  // Armed with a count beyond reach, the layer only counts.
  if (kill_at > 0) {
    dbase::set_write_fault(kill_at, dbase::FaultKind::kKill);
  } else if (fail_at > 0) {
    dbase::set_write_fault(fail_at, dbase::FaultKind::kFail, fail_errno());
  } else if (write_report != nullptr) {
    dbase::set_write_fault(INT64_MAX, dbase::FaultKind::kKill);
  }
  alloc_fault::arm_from_environment();
  return trellis_main(argc, argv);
}
