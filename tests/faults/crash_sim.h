// A power-cut simulator over the log of a run's file operations.
//
// The directory tree as it was before the run is taken as durable. The
// run's operations (op_log.h) are replayed one by one, keeping names and
// files (inodes) apart: for each directory its durable names and the name
// operations since its last sync; for each file its durable bytes, its
// current bytes, and the 512-byte sectors changed since its last sync. At a
// cut the fault model decides what reached the disk:
// - of each file, each sector changed since its last sync holds its new or
//   its old bytes, independently; the size is the old or the new one (an
//   extended region whose sectors did not reach the disk reads as zeros),
//   so a new file may be present but empty; with garbling chosen, a
//   changed sector that did not reach the disk holds random bytes instead;
// - of each directory, each name operation since its last sync (a create,
//   rename, link or remove) is kept or lost as a whole, independently; the
//   kept ones are applied in their order, so the operations on one name
//   never reach the disk out of order.
// A file made without a name is an inode that no directory holds: a cut
// leaves nothing of it unless the name that its link gave reached the disk
// (a name operation of its directory like the others).
// A file sync makes its file's bytes and size durable (not its names); a
// directory sync its names; a sync of everything (syncfs, sync) all of it.
// The end of the process is no sync.
//
// Directories that a run makes without reporting it (a mkdir outside the
// file layer) are made, as an unsynced name of their parent, at the first
// operation inside them.
#ifndef TRELLIS_TESTS_FAULTS_CRASH_SIM_H_
#define TRELLIS_TESTS_FAULTS_CRASH_SIM_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "op_log.h"

namespace crash_sim {

// A directory tree: directories and regular files by their paths relative
// to its root ("" is the root itself, never listed).
struct Tree {
  std::set<std::string> dirs;
  std::map<std::string, std::string> files;
  bool operator==(const Tree& o) const { return dirs == o.dirs && files == o.files; }
};

// Reads the tree under `root` (regular files and directories; nothing else
// is allowed there). Throws std::runtime_error when it cannot.
Tree read_tree(const std::string& root);
// Makes `tree` under `root` (which must exist, and is expected empty).
void write_tree(const Tree& tree, const std::string& root);
// The first path where two trees differ, with a short reason; "" when
// equal.
std::string tree_difference(const Tree& want, const Tree& got);

// How a cut picks what reached the disk.
struct Choice {
  enum Mode {
    kRandom,   // every unsynced sector, size and name operation by a coin
    kDropAll,  // nothing unsynced reached the disk
    kKeepAll,  // everything did (as when the process alone is killed)
  };
  Mode mode = kRandom;
  std::uint64_t seed = 0;
  // kRandom: the chance that one unsynced piece reached the disk.
  double keep = 0.5;
  // kRandom: a changed sector that did not reach the disk holds garbage
  // (random bytes) instead of its old bytes or zeros, as a sector torn in
  // the middle of its write may.
  bool garble = false;
};
std::string describe(const Choice& choice);

class Disk {
 public:
  // `start` is the tree before the run, all of it durable; `cwd` the run's
  // working directory, for operations named by an absolute path.
  explicit Disk(const Tree& start, std::string cwd = "");

  // Replays one operation. Throws std::runtime_error on one that does not
  // fit the state (a write to a File never opened, a rename of a missing
  // name): then the log and the snapshot do not belong together, or the
  // file layer left an operation unreported.
  void apply(const oplog::Op& op);

  // What the process sees now (no cut).
  Tree current() const;
  // What a power cut now would leave on the disk.
  Tree crash(const Choice& choice) const;

  // The paths of files (relative to the root) with unsynced bytes or size,
  // and the directories with unsynced names.
  std::vector<std::string> unsynced() const;

 private:
  struct Inode {
    bool dir = false;
    std::string dir_path;  // a directory's path
    std::string durable;
    std::string current;
    std::set<std::uint64_t> dirty;  // sectors changed since the last sync
  };
  // One name operation of a directory: each name set to an inode, or
  // removed (-1).
  struct NameOp {
    std::vector<std::pair<std::string, long>> changes;
  };
  struct Dir {
    std::map<std::string, long> durable;
    std::map<std::string, long> current;
    std::vector<NameOp> pending;
  };

  // The path relative to the root, with "." and empty parts dropped.
  std::string relative(const std::string& path) const;
  // The directory that holds `path` and its last part; the directory is
  // made (unsynced) when the run made it without saying so.
  Dir& dir_of(const std::string& rel, std::string* name);
  Dir& make_dir(const std::string& rel);
  void change_names(const std::string& dir, NameOp op);
  long inode_of(const std::string& rel);
  long file_of(std::uint64_t id) const;
  void write(long ino, std::uint64_t offset, const std::string& data);
  void truncate(long ino, std::uint64_t size);
  static void make_durable(Inode* inode);
  void build(const std::map<std::string, std::map<std::string, long>>& names,
             const std::vector<std::string>& contents, const std::string& dir, Tree* tree) const;

  std::string cwd_;
  std::vector<Inode> inodes_;
  std::map<std::string, Dir> dirs_;         // by path relative to the root
  std::map<std::uint64_t, long> open_ids_;  // File id -> inode
};

// Replays the first `count` operations of `log` over `start`.
Disk replay(const Tree& start, const oplog::Log& log, std::size_t count);

}  // namespace crash_sim

#endif  // TRELLIS_TESTS_FAULTS_CRASH_SIM_H_
