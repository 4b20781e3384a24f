// Prints a log of file operations (TRELLIS_OP_LOG), one numbered line per
// operation, as the power-cut tests name them: for a look at a kept
// failing state ("cut after operation K" is the K-th line).
//   trellis_op_log_dump LOG
#include <cstdio>
#include <stdexcept>

#include "op_log.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOG\n", argv[0]);
    return 2;
  }
  try {
    const oplog::Log log = oplog::read_log(argv[1]);
    std::printf("working directory %s\n", log.cwd.c_str());
    for (std::size_t i = 0; i < log.ops.size(); ++i)
      std::printf("%zu %s\n", i + 1, oplog::describe(log.ops[i]).c_str());
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
