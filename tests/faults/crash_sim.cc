// The power-cut simulator: replaying a run's file operations over a
// snapshot, and the states that a cut leaves.
#include "crash_sim.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "testing/test_support.h"

namespace crash_sim {
namespace {

// The unit in which file data survives a cut: a changed sector reaches the disk whole or not at
// all. The dirty sets hold offsets divided by this size.
constexpr std::uint64_t kSector = 512;
constexpr long kNone = -1;     // a removed name
constexpr long kOutside = -2;  // a File outside the tree (never written)

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("crash simulator: " + what);
}

std::string join(const std::string& dir, const std::string& name) {
  // The root is the empty string throughout, so its entries get no leading slash and "a" under the
  // root stays "a".
  return dir.empty() ? name : dir + "/" + name;
}

// The coins of one cut. The engine is the standard's 64-bit Mersenne
// twister, whose output is fixed for a seed on every platform; the coin
// uses its raw bits (the standard's distributions may differ between
// libraries).
class Coins {
 public:
  explicit Coins(const Choice& choice) : choice_(choice), engine_(choice.seed) {}
  // Only kRandom draws from the engine; the other two modes answer without touching it. Each call
  // is a fresh draw, so the order of calls in crash() decides what a seed means.
  bool reached() {
    switch (choice_.mode) {
      case Choice::kDropAll:
        return false;
      case Choice::kKeepAll:
        return true;
      case Choice::kRandom:
        break;
    }
    // The top 53 bits of the word, scaled by 2^-53, give an exact double in [0, 1). As the
    // comparison is strict, a keep of 0 never succeeds and a keep of 1 always does.
    const double u = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    return u < choice_.keep;
  }
  // Whether a changed sector that did not reach the disk holds garbage.
  bool garble() const { return choice_.mode == Choice::kRandom && choice_.garble; }
  // `n` random bytes.
  std::string garbage(std::size_t n) {
    std::string bytes(n, '\0');
    // One engine word serves eight bytes, lowest byte first. Ten bytes take two words, and the six
    // unused bytes of the second are dropped rather than kept for the next call.
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t word = engine_();
      for (std::size_t b = 0; b < 8 && i + b < n; ++b)
        bytes[i + b] = static_cast<char>(word >> (8 * b));
    }
    return bytes;
  }

 private:
  Choice choice_;
  std::mt19937_64 engine_;
};

// Walks depth first and stores paths relative to `root`, with `rel` empty at the top. The names
// are collected and the handle closed before any recursion, so a deep tree holds one directory
// open at a time and a later throw leaks none.
void read_tree_into(const std::string& root, const std::string& rel, Tree* tree) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw failure("cannot list " + dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the walk, and so the first failure reported, the
  // same on every run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = join(rel, name);
    const std::string full = root + "/" + path;
    struct stat st {};
    // lstat does not follow links, so a symbolic link ends in the failure below instead of being
    // read as its target.
    if (::lstat(full.c_str(), &st) != 0) throw failure("cannot stat " + full);
    if (S_ISDIR(st.st_mode)) {
      tree->dirs.insert(path);
      read_tree_into(root, path, tree);
    } else if (S_ISREG(st.st_mode)) {
      tree->files[path] = test_support::read_file(full);
    } else {
      throw failure(full + " is neither a file nor a directory");
    }
  }
}

}  // namespace

Tree read_tree(const std::string& root) {
  Tree tree;
  read_tree_into(root, "", &tree);
  return tree;
}

// Adds to whatever lies under `root` and deletes nothing. `root` itself is not listed in the tree,
// so it is not made from here.
void write_tree(const Tree& tree, const std::string& root) {
  // A parent sorts before its children.
  for (const std::string& dir : tree.dirs) test_support::make_dir(root + "/" + dir);
  for (const auto& [path, bytes] : tree.files)
    if (!test_support::write_file(root + "/" + path, bytes))
      throw failure("cannot write " + root + "/" + path);
}

// Reports only the first difference, directories before files, and returns an empty string when
// the trees are equal.
std::string tree_difference(const Tree& want, const Tree& got) {
  for (const std::string& dir : want.dirs)
    if (got.dirs.count(dir) == 0) return dir + "/: directory missing";
  for (const std::string& dir : got.dirs)
    if (want.dirs.count(dir) == 0) return dir + "/: unexpected directory";
  for (const auto& [path, bytes] : want.files) {
    auto it = got.files.find(path);
    if (it == got.files.end()) return path + ": missing";
    const std::string& other = it->second;
    if (other == bytes) continue;
    // Stops at the end of the shorter file when one is a prefix of the other: "ab" against "abc"
    // is reported as differing from byte 2, with sizes 2 and 3.
    std::size_t i = 0;
    while (i < bytes.size() && i < other.size() && bytes[i] == other[i]) ++i;
    return path + ": differs from byte " + std::to_string(i) + " (sizes " +
           std::to_string(bytes.size()) + " and " + std::to_string(other.size()) + ")";
  }
  for (const auto& entry : got.files)
    if (want.files.count(entry.first) == 0) return entry.first + ": unexpected";
  return "";
}

std::string describe(const Choice& choice) {
  switch (choice.mode) {
    case Choice::kDropAll:
      return "nothing unsynced kept";
    case Choice::kKeepAll:
      return "everything kept";
    case Choice::kRandom:
      break;
  }
  std::ostringstream text;
  text << "seed " << choice.seed << " (keep " << choice.keep
       << (choice.garble ? ", lost sectors garbled)" : ")");
  return text.str();
}

// Builds the state before the first operation, with every name and byte of `start` already on the
// disk. Trailing slashes are stripped from the directory because the prefix tests append one of
// their own.
Disk::Disk(const Tree& start, std::string cwd) : cwd_(std::move(cwd)) {
  while (cwd_.size() > 1 && cwd_.back() == '/') cwd_.pop_back();
  // The root takes inode 0. An inode's number is its index in inodes_, and entries are never
  // erased, so numbers held in name maps and open_ids_ stay valid even after a file loses its last
  // name.
  Inode root;
  root.dir = true;
  inodes_.push_back(root);
  dirs_[""];
  for (const std::string& dir : start.dirs) {
    std::string name;
    Dir& parent = dir_of(dir, &name);
    Inode inode;
    inode.dir = true;
    inode.dir_path = dir;
    inodes_.push_back(inode);
    parent.durable[name] = parent.current[name] = static_cast<long>(inodes_.size() - 1);
    dirs_[dir];
  }
  for (const auto& [path, bytes] : start.files) {
    std::string name;
    Dir& parent = dir_of(path, &name);
    Inode inode;
    inode.durable = inode.current = bytes;
    inodes_.push_back(inode);
    parent.durable[name] = parent.current[name] = static_cast<long>(inodes_.size() - 1);
  }
  // A parent that `start` left out of its directory list was made through make_dir, which queues
  // its name as pending. Folding that in here keeps the snapshot itself from being lost in a cut.
  for (auto& entry : dirs_) {
    entry.second.durable = entry.second.current;
    entry.second.pending.clear();
  }
}

// Turns a logged path into the key used by dirs_ and Tree: relative, without empty, "." or ".."
// parts. With the run in /w, "/w/TMP/./a//b" becomes "TMP/a/b". The ".." parts are resolved by
// text alone, without looking at the tree.
std::string Disk::relative(const std::string& path) const {
  std::string rest = path;
  if (!rest.empty() && rest[0] == '/') {
    // The comparison includes the slash, so /work2/x is not taken to lie under /work.
    if (cwd_.empty() || rest.compare(0, cwd_.size() + 1, cwd_ + "/") != 0)
      throw failure(path + " lies outside the run's directory");
    rest = rest.substr(cwd_.size() + 1);
  }
  std::vector<std::string> parts;
  std::istringstream in(rest);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) throw failure(path + " leaves the run's directory");
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // A path that comes down to the run's directory itself is refused, so callers that may be given
  // that directory have to test for it first.
  if (parts.empty()) throw failure("\"" + path + "\" names no file");
  std::string result;
  for (const std::string& p : parts) result = join(result, p);
  return result;
}

// An existing directory is returned with nothing queued. A new one is a pending change in its
// parent, so a cut can lose it together with everything beneath it, even files whose contents were
// synced.
Disk::Dir& Disk::make_dir(const std::string& rel) {
  std::string name;
  Dir& parent = dir_of(rel, &name);
  auto it = parent.current.find(name);
  if (it != parent.current.end()) {
    if (!inodes_[it->second].dir) throw failure(rel + " is a file, not a directory");
    return dirs_[rel];
  }
  Inode inode;
  inode.dir = true;
  inode.dir_path = rel;
  inodes_.push_back(inode);
  const long ino = static_cast<long>(inodes_.size() - 1);
  const std::string parent_path =
      rel.find('/') == std::string::npos ? std::string() : rel.substr(0, rel.rfind('/'));
  change_names(parent_path, NameOp{{{name, ino}}});
  return dirs_[rel];
}

// Splits `rel` into its last name and the directory holding it. A parent not yet known is made on
// the spot, along with its own missing ancestors, as an unsynced directory; so this can change the
// state even when the caller only looks something up.
Disk::Dir& Disk::dir_of(const std::string& rel, std::string* name) {
  const std::size_t slash = rel.rfind('/');
  *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (slash == std::string::npos) return dirs_[""];
  const std::string dir = rel.substr(0, slash);
  auto it = dirs_.find(dir);
  if (it != dirs_.end()) return it->second;
  return make_dir(dir);
}

// The running program sees the change at once through `current`, while the same operation waits in
// `pending` for a directory sync. Changes put in one NameOp survive a cut together or not at all.
// The directory must already be in dirs_, which the callers ensure by calling dir_of first.
void Disk::change_names(const std::string& dir, NameOp op) {
  Dir& d = dirs_.at(dir);
  for (const auto& [name, ino] : op.changes) {
    if (ino == kNone) {
      d.current.erase(name);
    } else {
      d.current[name] = ino;
    }
  }
  d.pending.push_back(std::move(op));
}

// Looks in the names as the program sees them, not in those on the disk.
long Disk::inode_of(const std::string& rel) {
  std::string name;
  Dir& d = dir_of(rel, &name);
  auto it = d.current.find(name);
  if (it == d.current.end()) throw failure(rel + " does not exist");
  return it->second;
}

// A File opened outside the run's directory is known but has no inode here, so a write, truncation
// or sync through it is an error rather than a silent skip.
long Disk::file_of(std::uint64_t id) const {
  auto it = open_ids_.find(id);
  if (it == open_ids_.end()) throw failure("File #" + std::to_string(id) + " was never opened");
  if (it->second == kOutside)
    throw failure("File #" + std::to_string(id) + " lies outside the run's directory");
  return it->second;
}

void Disk::write(long ino, std::uint64_t offset, const std::string& data) {
  // Returning early also keeps `end - 1` below from wrapping round when the offset is 0.
  if (data.empty()) return;
  Inode& inode = inodes_[ino];
  const std::uint64_t old_size = inode.current.size();
  const std::uint64_t end = offset + data.size();
  if (end > old_size) inode.current.resize(end, '\0');
  inode.current.replace(offset, data.size(), data);
  // A write past the end fills the gap with zeros, and those sectors are changed too, so marking
  // starts at the old end. With 1000 bytes in the file, 100 bytes written at 3000 mark sectors 1
  // to 6.
  for (std::uint64_t s = std::min(old_size, offset) / kSector; s <= (end - 1) / kSector; ++s)
    inode.dirty.insert(s);
}

void Disk::truncate(long ino, std::uint64_t size) {
  Inode& inode = inodes_[ino];
  const std::uint64_t old_size = inode.current.size();
  // With equal sizes there is nothing to mark, and for two zero sizes `hi - 1` would wrap round.
  if (size == old_size) return;
  const std::uint64_t lo = std::min(size, old_size), hi = std::max(size, old_size);
  // Covers the range between the two sizes, whether the file shrinks or grows: going from 2000 to
  // 100 bytes marks sectors 0 to 3. Sectors past a new, shorter end count as well, since a cut may
  // keep the old size.
  for (std::uint64_t s = lo / kSector; s <= (hi - 1) / kSector; ++s) inode.dirty.insert(s);
  inode.current.resize(size, '\0');
}

// Settles the contents and size only. The file's name is a matter for its directory, so a synced
// file can still vanish if the name was never synced.
void Disk::make_durable(Inode* inode) {
  inode->durable = inode->current;
  inode->dirty.clear();
}

// Carries out one logged operation on the model. An operation that does not fit the present state
// throws, because a replay that has drifted from the real run would yield states no cut could
// leave.
void Disk::apply(const oplog::Op& op) {
  using oplog::Kind;
  switch (op.kind) {
    case Kind::kOpen: {
      if (!op.path.empty() && op.path[0] == '/' &&
          (cwd_.empty() || op.path.compare(0, cwd_.size() + 1, cwd_ + "/") != 0)) {
        // Opening a file elsewhere just to read it is harmless to the model and is remembered as
        // kOutside; creating or emptying one there would be a change the snapshot cannot show.
        if (op.flag || op.flag2)
          throw failure(op.path + " was changed outside the run's directory");
        open_ids_[op.id] = kOutside;
        return;
      }
      const std::string rel = relative(op.path);
      // With `flag` the open made the file: it starts empty, and its name stays pending until the
      // directory is synced. Without it the file must exist, and `flag2` empties it, which a cut
      // may undo.
      if (op.flag) {
        std::string name;
        Dir& d = dir_of(rel, &name);
        if (d.current.count(name) != 0) throw failure(rel + " was created, but it existed");
        inodes_.push_back(Inode{});
        const long ino = static_cast<long>(inodes_.size() - 1);
        const std::size_t slash = rel.rfind('/');
        change_names(slash == std::string::npos ? "" : rel.substr(0, slash), NameOp{{{name, ino}}});
        open_ids_[op.id] = ino;
        return;
      }
      const long ino = inode_of(rel);
      if (inodes_[ino].dir) throw failure(rel + " is a directory");
      open_ids_[op.id] = ino;
      if (op.flag2) truncate(ino, 0);
      return;
    }
    case Kind::kOpenAnonymous: {
      // An inode without a name: at a cut it is gone, unless a name given
      // to it reached the disk.
      if (!op.path.empty() && op.path[0] == '/' &&
          (cwd_.empty() ||
           (op.path != cwd_ && op.path.compare(0, cwd_.size() + 1, cwd_ + "/") != 0)))
        throw failure(op.path + ": a file made outside the run's directory");
      // The run's directory itself is skipped, as relative() would refuse it. Any other directory
      // named here is made if the model does not know it yet.
      if (op.path != cwd_ && op.path != "." && !op.path.empty()) {
        const std::string rel = relative(op.path);
        if (dirs_.count(rel) == 0) make_dir(rel);
      }
      inodes_.push_back(Inode{});
      open_ids_[op.id] = static_cast<long>(inodes_.size() - 1);
      return;
    }
    case Kind::kReopen:
      // For this kind `offset` carries the id of the earlier File. Both ids then lead to one
      // inode, so writes and syncs through either act on the same bytes.
      open_ids_[op.id] = file_of(op.offset);
      return;
    case Kind::kName: {
      const long ino = file_of(op.id);
      const std::string to = relative(op.path);
      std::string name;
      Dir& d = dir_of(to, &name);
      if (d.current.count(name) != 0)
        throw failure("name #" + std::to_string(op.id) + " " + to + ": it exists");
      // An inode that still has a name anywhere in the tree is refused; one whose names were all
      // removed passes.
      for (const auto& entry : dirs_) {
        for (const auto& named : entry.second.current) {
          if (named.second == ino)
            throw failure("name #" + std::to_string(op.id) + " " + to + ": it has a name");
        }
      }
      const std::size_t slash = to.rfind('/');
      change_names(slash == std::string::npos ? "" : to.substr(0, slash), NameOp{{{name, ino}}});
      return;
    }
    case Kind::kWrite:
      write(file_of(op.id), op.offset, op.data);
      return;
    case Kind::kTruncate:
      truncate(file_of(op.id), op.offset);
      return;
    case Kind::kFileSync:
      make_durable(&inodes_[file_of(op.id)]);
      return;
    case Kind::kRename: {
      const std::string from = relative(op.path), to = relative(op.path2);
      const long ino = inode_of(from);
      if (inodes_[ino].dir) throw failure("renaming the directory " + from + " is not modelled");
      std::string from_name, to_name;
      dir_of(from, &from_name);
      Dir& to_dir = dir_of(to, &to_name);
      auto target = to_dir.current.find(to_name);
      if ((target != to_dir.current.end()) != op.flag)
        throw failure("rename " + from + " -> " + to + ": the log and the state disagree on " +
                      "whether it replaced a file");
      // Both paths are hard links to one inode; as in POSIX, the rename then does nothing and both
      // names remain.
      if (target != to_dir.current.end() && target->second == ino) return;  // same file
      const auto parent = [](const std::string& rel) {
        const std::size_t slash = rel.rfind('/');
        return slash == std::string::npos ? std::string() : rel.substr(0, slash);
      };
      // Within one directory the new name and the removal of the old form a single operation, so a
      // cut shows the state before or after it. Across directories they are two operations with a
      // coin each, so a cut may leave the file under both names or under neither.
      if (parent(from) == parent(to)) {
        change_names(parent(from), NameOp{{{to_name, ino}, {from_name, kNone}}});
      } else {
        change_names(parent(to), NameOp{{{to_name, ino}}});
        change_names(parent(from), NameOp{{{from_name, kNone}}});
      }
      return;
    }
    case Kind::kLink: {
      const std::string from = relative(op.path), to = relative(op.path2);
      const long ino = inode_of(from);
      if (inodes_[ino].dir) throw failure("a link to the directory " + from);
      std::string name;
      Dir& d = dir_of(to, &name);
      if (d.current.count(name) != 0) throw failure("link " + from + " -> " + to + ": it exists");
      const std::size_t slash = to.rfind('/');
      // The new name points at the same inode, so contents, changed sectors and syncs are shared
      // between the two names.
      change_names(slash == std::string::npos ? "" : to.substr(0, slash), NameOp{{{name, ino}}});
      return;
    }
    case Kind::kRemove: {
      const std::string rel = relative(op.path);
      const long ino = inode_of(rel);
      if (inodes_[ino].dir) throw failure("removing the directory " + rel + " is not modelled");
      std::string name;
      dir_of(rel, &name);
      const std::size_t slash = rel.rfind('/');
      // Only the name goes. The inode stays, so Files still open on it can go on writing, and the
      // removal itself may be undone by a cut.
      change_names(slash == std::string::npos ? "" : rel.substr(0, slash), NameOp{{{name, kNone}}});
      return;
    }
    case Kind::kMakeDir:
      make_dir(relative(op.path));
      return;
    case Kind::kDirSync: {
      // Syncing a directory settles the names in it, but neither the contents of its files nor its
      // own name in its parent. The root is picked out first because relative() refuses a path
      // that names nothing.
      const std::string rel = op.path.empty() || op.path == "." ? "" : relative(op.path);
      auto it = dirs_.find(rel);
      if (it == dirs_.end()) throw failure("sync of the unknown directory " + op.path);
      it->second.durable = it->second.current;
      it->second.pending.clear();
      return;
    }
    case Kind::kSyncAll:
      for (Inode& inode : inodes_) make_durable(&inode);
      for (auto& entry : dirs_) {
        entry.second.durable = entry.second.current;
        entry.second.pending.clear();
      }
      return;
  }
  throw failure("unknown operation");
}

// Follows names down from `dir`, so whatever hangs below a lost directory name is left out,
// however much of it reached the disk. `contents` is indexed by inode number, and a file with two
// names appears under both with the same bytes.
void Disk::build(const std::map<std::string, std::map<std::string, long>>& names,
                 const std::vector<std::string>& contents, const std::string& dir,
                 Tree* tree) const {
  auto it = names.find(dir);
  if (it == names.end()) return;
  for (const auto& [name, ino] : it->second) {
    const std::string path = join(dir, name);
    const Inode& inode = inodes_[ino];
    if (inode.dir) {
      tree->dirs.insert(path);
      build(names, contents, inode.dir_path, tree);
    } else {
      tree->files[path] = contents[ino];
    }
  }
}

// The tree as the running program sees it, with every unsynced change included.
Tree Disk::current() const {
  std::map<std::string, std::map<std::string, long>> names;
  for (const auto& [path, dir] : dirs_) names[path] = dir.current;
  std::vector<std::string> contents;
  for (const Inode& inode : inodes_) contents.push_back(inode.current);
  Tree tree;
  build(names, contents, "", &tree);
  return tree;
}

// Works on copies and leaves the disk as it is, so one replayed state can be cut again with other
// choices. The same state and choice give the same tree, which holds only while the coins are
// drawn in a fixed order.
Tree Disk::crash(const Choice& choice) const {
  Coins coins(choice);
  // Names first, directory by directory in path order, each one's
  // operations in their order; then the files in the order they were made.
  std::map<std::string, std::map<std::string, long>> names;
  for (const auto& [path, dir] : dirs_) {
    std::map<std::string, long> kept = dir.durable;
    for (const NameOp& op : dir.pending) {
      // Each operation has its own coin, so a later one can survive an earlier one that was lost.
      // If the creation of "a" is dropped but its rename to "b" is kept, the file appears as "b"
      // alone.
      if (!coins.reached()) continue;
      for (const auto& [name, ino] : op.changes) {
        if (ino == kNone) {
          kept.erase(name);
        } else {
          kept[name] = ino;
        }
      }
    }
    names[path] = std::move(kept);
  }
  std::vector<std::string> contents(inodes_.size());
  for (std::size_t i = 0; i < inodes_.size(); ++i) {
    const Inode& inode = inodes_[i];
    if (inode.dir) continue;
    std::size_t size = inode.durable.size();
    // The size has a coin of its own, apart from the data, drawn only if it changed. A new
    // 1000-byte file can thus come back at full length with its sectors lost, or empty although
    // they were kept.
    if (inode.current.size() != size && coins.reached()) size = inode.current.size();
    std::string& out = contents[i];
    out.assign(size, '\0');
    // Counts the sectors of the longer version, rounded up: 1000 bytes make two.
    const std::uint64_t sectors =
        (std::max(inode.durable.size(), inode.current.size()) + kSector - 1) / kSector;
    for (std::uint64_t s = 0; s < sectors; ++s) {
      const bool dirty = inode.dirty.count(s) != 0;
      // A clean sector draws no coin and is copied from `durable`.
      const bool reached = dirty && coins.reached();
      const std::string& from = reached ? inode.current : inode.durable;
      const std::size_t lo = s * kSector;
      if (lo >= size) continue;  // the coin is drawn all the same
      const std::size_t hi = std::min<std::size_t>(lo + kSector, size);
      if (dirty && !reached && coins.garble()) {
        // Garbage covers the whole sector up to the kept size, including old bytes that the write
        // never touched.
        out.replace(lo, hi - lo, coins.garbage(hi - lo));
        continue;
      }
      // Where the chosen version ends before the kept size, the rest stays zero from the assign
      // above, as when a truncation's sectors arrive but its new size does not.
      if (lo < from.size())
        out.replace(lo, std::min(hi, from.size()) - lo, from, lo, std::min(hi, from.size()) - lo);
    }
  }
  Tree tree;
  build(names, contents, "", &tree);
  return tree;
}

// Lists for a reader what a cut at this point could still lose: directories with pending name
// operations first, then files with changed contents.
std::vector<std::string> Disk::unsynced() const {
  std::vector<std::string> result;
  std::map<long, std::string> path_of;
  for (const auto& [dir, d] : dirs_) {
    // emplace keeps the first name it meets, so a file with several links is listed once. Files
    // with no name left, or none given yet, show as unnamed.
    for (const auto& [name, ino] : d.current) path_of.emplace(ino, join(dir, name));
    if (!d.pending.empty())
      result.push_back((dir.empty() ? "." : dir) + "/ (" + std::to_string(d.pending.size()) +
                       " name operations)");
  }
  for (std::size_t i = 0; i < inodes_.size(); ++i) {
    const Inode& inode = inodes_[i];
    if (inode.dir || (inode.dirty.empty() && inode.durable.size() == inode.current.size()))
      continue;
    auto it = path_of.find(static_cast<long>(i));
    result.push_back((it != path_of.end() ? it->second : "(unnamed file)") + " (" +
                     std::to_string(inode.dirty.size()) + " sectors)");
  }
  return result;
}

// Applies the first `count` operations to the snapshot the run began from; a count beyond the log
// replays all of it. Cutting the result with crash() gives what a power loss right after that
// operation could leave.
Disk replay(const Tree& start, const oplog::Log& log, std::size_t count) {
  Disk disk(start, log.cwd);
  for (std::size_t i = 0; i < count && i < log.ops.size(); ++i) {
    try {
      disk.apply(log.ops[i]);
    } catch (const std::runtime_error& e) {
      // Adds the operation's number, counted from 1, and its description, since the inner message
      // tells only what went wrong.
      throw std::runtime_error(std::string(e.what()) + " (operation " + std::to_string(i + 1) +
                               ": " + oplog::describe(log.ops[i]) + ")");
    }
  }
  return disk;
}

}  // namespace crash_sim
