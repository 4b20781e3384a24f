// The power-cut simulator on small hand-made histories: what a cut leaves
// when nothing unsynced reached the disk, when everything did, and the
// whole set of states that random cuts reach; the log's round trip; and
// the file layer's recorder, whose log replayed over the directory as it
// was must give the directory as it is.
#include "crash_sim.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dbase/file_io.h"
#include "op_log.h"
#include "testing/test_support.h"

namespace {

using crash_sim::Choice;
using crash_sim::Disk;
using crash_sim::Tree;
using oplog::Kind;
using oplog::Op;

Op open_new(std::uint64_t id, const std::string& path) {
  Op op;
  op.kind = Kind::kOpen;
  op.id = id;
  op.path = path;
  op.flag = true;
  return op;
}
Op open_old(std::uint64_t id, const std::string& path, bool emptied = false) {
  Op op = open_new(id, path);
  op.flag = false;
  op.flag2 = emptied;
  return op;
}
Op write(std::uint64_t id, std::uint64_t offset, const std::string& data) {
  Op op;
  op.kind = Kind::kWrite;
  op.id = id;
  op.offset = offset;
  op.data = data;
  return op;
}
Op truncate(std::uint64_t id, std::uint64_t size) {
  Op op;
  op.kind = Kind::kTruncate;
  op.id = id;
  op.offset = size;
  return op;
}
Op file_sync(std::uint64_t id, bool data_only = false) {
  Op op;
  op.kind = Kind::kFileSync;
  op.id = id;
  op.flag = data_only;
  return op;
}
Op named(Kind kind, const std::string& path, const std::string& path2 = "", bool flag = false) {
  Op op;
  op.kind = kind;
  op.path = path;
  op.path2 = path2;
  op.flag = flag;
  return op;
}
Op rename(const std::string& from, const std::string& to, bool replacing) {
  return named(Kind::kRename, from, to, replacing);
}
Op dir_sync(const std::string& path) { return named(Kind::kDirSync, path); }
// A file without a name made in `dir`, a File opened again on File
// `of_id`'s file, and the first name of a file without one.
Op open_anonymous(std::uint64_t id, const std::string& dir) {
  Op op = named(Kind::kOpenAnonymous, dir);
  op.id = id;
  return op;
}
Op reopen(std::uint64_t id, std::uint64_t of_id) {
  Op op = named(Kind::kReopen, "");
  op.id = id;
  op.offset = of_id;
  return op;
}
Op name(std::uint64_t id, const std::string& to) {
  Op op = named(Kind::kName, to);
  op.id = id;
  return op;
}
Op sync_all() { return named(Kind::kSyncAll, ""); }

std::string bytes(char c, std::size_t n) { return std::string(n, c); }

Disk replayed(const Tree& start, const std::vector<Op>& ops) {
  Disk disk(start);
  for (const Op& op : ops) disk.apply(op);
  return disk;
}

Choice drop_all() { return Choice{Choice::kDropAll, 0, 0.5}; }
Choice keep_all() { return Choice{Choice::kKeepAll, 0, 0.5}; }

// The files of a tree as "NAME=content" lines, for short comparisons; a
// content of one repeated letter reads as "a*N".
std::string show(const Tree& tree) {
  std::string text;
  for (const auto& dir : tree.dirs) text += dir + "/ ";
  for (const auto& [path, data] : tree.files) {
    text += path + "=";
    std::size_t i = 0;
    while (i < data.size()) {
      std::size_t j = i;
      while (j < data.size() && data[j] == data[i]) ++j;
      text += (data[i] == '\0' ? std::string("0") : std::string(1, data[i])) + "*" +
              std::to_string(j - i);
      i = j;
      if (i < data.size()) text += ",";
    }
    text += " ";
  }
  return text;
}

// The states that random cuts (many seeds, with both even and uneven
// chances) leave.
std::set<std::string> reachable(const Disk& disk) {
  std::set<std::string> states;
  for (std::uint64_t seed = 1; seed <= 400; ++seed)
    states.insert(show(disk.crash(Choice{Choice::kRandom, seed, seed % 3 == 0 ? 0.2 : 0.5})));
  return states;
}

struct CutCase {
  const char* name;
  Tree start;
  std::vector<Op> ops;
  std::string dropped;  // the tree when nothing unsynced reached the disk
  std::string kept;     // when everything did
};

const std::vector<CutCase>& cut_cases() {
  static const std::vector<CutCase> cases = {
      {"OverwriteOfADurableFile",
       {{}, {{"A", bytes('a', 1024)}}},
       {open_old(1, "A"), write(1, 0, bytes('b', 1024))},
       "A=a*1024 ",
       "A=b*1024 "},
      {"ExtensionKeepsTheOldSize",
       {{}, {{"A", bytes('a', 100)}}},
       {open_old(1, "A"), write(1, 100, bytes('b', 900))},
       "A=a*100 ",
       "A=a*100,b*900 "},
      {"NewFileWithUnsyncedNameIsGone",
       {},
       {open_new(1, "A"), write(1, 0, "x"), file_sync(1)},
       "",
       "A=x*1 "},
      {"NewFileNamedButNotSyncedIsEmpty",
       {},
       {open_new(1, "A"), dir_sync(""), write(1, 0, bytes('x', 700))},
       "A= ",
       "A=x*700 "},
      {"NewFileSyncedAndNamed",
       {},
       {open_new(1, "A"), write(1, 0, bytes('x', 700)), file_sync(1), dir_sync(".")},
       "A=x*700 ",
       "A=x*700 "},
      {"DataSyncMakesTheSizeDurable",
       {{}, {{"A", bytes('a', 10)}}},
       {open_old(1, "A"), write(1, 10, bytes('b', 1000)), file_sync(1, true)},
       "A=a*10,b*1000 ",
       "A=a*10,b*1000 "},
      {"RenameBeforeTheDirectorySync",
       {{}, {{"A", "old"}}},
       {open_new(1, "T"), write(1, 0, "new"), file_sync(1), rename("T", "A", true)},
       "A=o*1,l*1,d*1 ",
       "A=n*1,e*1,w*1 "},
      {"RenameAfterTheDirectorySync",
       {{}, {{"A", "old"}}},
       {open_new(1, "T"), write(1, 0, "new"), file_sync(1), rename("T", "A", true), dir_sync("")},
       "A=n*1,e*1,w*1 ",
       "A=n*1,e*1,w*1 "},
      {"RenamedButUnsyncedDataReadsEmpty",
       {{}, {{"A", "old"}}},
       {open_new(1, "T"), write(1, 0, "new"), rename("T", "A", true), dir_sync("")},
       "A= ",
       "A=n*1,e*1,w*1 "},
      {"TruncateThenExtend",
       {{}, {{"A", bytes('a', 2048)}}},
       {open_old(1, "A"), truncate(1, 100), write(1, 1000, bytes('c', 100))},
       "A=a*2048 ",
       "A=a*100,0*900,c*100 "},
      {"OpenThatEmptiesAFile",
       {{}, {{"A", bytes('a', 600)}}},
       {open_old(1, "A", true), write(1, 0, "b")},
       "A=a*600 ",
       "A=b*1 "},
      {"RemovalNeedsTheDirectorySync",
       {{}, {{"A", "a"}, {"B", "b"}}},
       {named(Kind::kRemove, "A"), dir_sync(""), named(Kind::kRemove, "B")},
       "B=b*1 ",
       ""},
      {"LinkThenRemoveOfTheTemporary",
       {},
       {open_new(1, "T"), write(1, 0, "t"), file_sync(1), named(Kind::kLink, "T", "A"),
        named(Kind::kRemove, "T")},
       "",
       "A=t*1 "},
      {"SyncOfEverything",
       {{}, {{"A", bytes('a', 600)}}},
       {open_old(1, "A"), write(1, 0, bytes('b', 600)), open_new(2, "D/B"), write(2, 0, "b"),
        rename("D/B", "D/C", false), sync_all()},
       "D/ A=b*600 D/C=b*1 ",
       "D/ A=b*600 D/C=b*1 "},
      {"DirectoryMadeWithoutReport",
       {},
       {open_new(1, "D/A"), write(1, 0, "a"), file_sync(1), dir_sync("")},
       "D/ ",
       "D/ D/A=a*1 "},
      {"ReportedDirectory",
       {},
       {named(Kind::kMakeDir, "D"), open_new(1, "D/A"), write(1, 0, "a"), file_sync(1),
        dir_sync("D")},
       "",
       "D/ D/A=a*1 "},
      // A file without a name is no file of the tree, synced or not, until
      // a name given to it reaches the disk.
      {"FileWithoutANameLeavesNothing",
       {},
       {open_anonymous(1, ""), write(1, 0, "a"), sync_all()},
       "",
       ""},
      {"NameOfAFileWithoutANameIsANameOperation",
       {},
       {open_anonymous(1, "D"), write(1, 0, "a"), sync_all(), name(1, "D/A")},
       "D/ ",
       "D/ D/A=a*1 "},
      {"FileOpenedAgainWritesTheSameFile",
       {{}, {{"A", "a"}}},
       {open_anonymous(1, "."), write(1, 0, bytes('b', 600)), reopen(2, 1), write(2, 600, "c"),
        sync_all(), name(1, "B"), dir_sync("")},
       "A=a*1 B=b*600,c*1 ",
       "A=a*1 B=b*600,c*1 "},
  };
  return cases;
}

class CutAt : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CutAt, NothingKeptAndEverythingKept) {
  const CutCase& c = cut_cases()[GetParam()];
  Disk disk = replayed(c.start, c.ops);
  EXPECT_EQ(show(disk.crash(drop_all())), c.dropped);
  EXPECT_EQ(show(disk.crash(keep_all())), c.kept);
  EXPECT_EQ(show(disk.current()), c.kept) << "what the process sees is what was kept";
}

INSTANTIATE_TEST_SUITE_P(Cases, CutAt, ::testing::Range<std::size_t>(0, cut_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(cut_cases()[info.param].name);
                         });

// Four sectors overwritten: each cut keeps each sector whole, old or new,
// independently of the others, so all sixteen mixtures come up.
TEST(CrashSimRandom, SectorsReachTheDiskIndependentlyAndWhole) {
  Disk disk =
      replayed({{}, {{"A", bytes('a', 2048)}}}, {open_old(1, "A"), write(1, 0, bytes('b', 2048))});
  std::set<std::string> mixtures;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const std::string data = disk.crash(Choice{Choice::kRandom, seed, 0.5}).files.at("A");
    ASSERT_EQ(data.size(), 2048u);
    std::string mixture;
    for (int s = 0; s < 4; ++s) {
      const std::string sector = data.substr(s * 512, 512);
      ASSERT_TRUE(sector == bytes('a', 512) || sector == bytes('b', 512))
          << "sector " << s << " torn, seed " << seed;
      mixture += sector[0];
    }
    mixtures.insert(mixture);
  }
  EXPECT_EQ(mixtures.size(), 16u);
}

// The same seed gives the same state; the chance of keeping is honoured.
TEST(CrashSimRandom, SeededAndWeighted) {
  Disk disk = replayed({{}, {{"A", bytes('a', 512 * 64)}}},
                       {open_old(1, "A"), write(1, 0, bytes('b', 512 * 64))});
  const Choice choice{Choice::kRandom, 42, 0.5};
  EXPECT_EQ(disk.crash(choice), disk.crash(choice));
  auto kept_sectors = [&](double keep) {
    int kept = 0;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      const std::string data = disk.crash(Choice{Choice::kRandom, seed, keep}).files.at("A");
      for (std::size_t s = 0; s < data.size(); s += 512) kept += data[s] == 'b';
    }
    return kept;  // of 1280
  };
  EXPECT_LT(kept_sectors(0.1), 300);
  EXPECT_GT(kept_sectors(0.9), 980);
}

// An extension over one old sector: the size is the old or the new one,
// and a new sector that did not reach the disk reads as zeros.
TEST(CrashSimRandom, ExtensionStates) {
  Disk disk =
      replayed({{}, {{"A", bytes('a', 512)}}}, {open_old(1, "A"), write(1, 512, bytes('b', 1024))});
  EXPECT_EQ(reachable(disk), (std::set<std::string>{
                                 "A=a*512 ",              // the old size
                                 "A=a*512,0*1024 ",       // the new size, no new sector
                                 "A=a*512,b*512,0*512 ",  // one new sector or the other
                                 "A=a*512,0*512,b*512 ",
                                 "A=a*512,b*1024 ",  // all of it
                             }));
}

// Three unsynced name operations on the names A and B: A made, A renamed
// to B, A made again. Each is kept or lost as a whole, and those kept are
// applied in their order: exactly these states are reached.
TEST(CrashSimRandom, NameOperationsKeptOrLostInTheirOrder) {
  Disk disk =
      replayed({}, {open_new(1, "A"), write(1, 0, "x"), file_sync(1), rename("A", "B", false),
                    open_new(2, "A"), write(2, 0, "y"), file_sync(2)});
  EXPECT_EQ(reachable(disk), (std::set<std::string>{
                                 "",              // none kept
                                 "A=x*1 ",        // the first
                                 "B=x*1 ",        // the rename (with or without the first)
                                 "A=y*1 ",        // the second make (with or without the first)
                                 "A=y*1 B=x*1 ",  // the rename and the second make
                             }));
}

// The commit's links of files without names, after its sync: a cut between
// them keeps any of them, each whole.
TEST(CrashSimRandom, LinksOfFilesWithoutNamesKeptOrLostEachWhole) {
  Disk disk = replayed({}, {open_anonymous(1, ""), write(1, 0, "x"), open_anonymous(2, ""),
                            write(2, 0, "y"), sync_all(), name(1, "A"), name(2, "B")});
  EXPECT_EQ(reachable(disk), (std::set<std::string>{"", "A=x*1 ", "B=y*1 ", "A=x*1 B=y*1 "}));
}

// A truncate and a write over it: every sector is the old one or the new
// one (cut to the size), and the size is one of the two.
TEST(CrashSimRandom, TruncateAndExtendMixSectorsOfTheTwoImages) {
  const std::string old_image = bytes('a', 2048);
  std::string new_image = bytes('a', 100) + std::string(900, '\0') + bytes('c', 100);
  Disk disk = replayed({{}, {{"A", old_image}}},
                       {open_old(1, "A"), truncate(1, 100), write(1, 1000, bytes('c', 100))});
  std::set<std::size_t> sizes;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const std::string data = disk.crash(Choice{Choice::kRandom, seed, 0.5}).files.at("A");
    sizes.insert(data.size());
    for (std::size_t lo = 0; lo < data.size(); lo += 512) {
      const std::size_t n = std::min<std::size_t>(512, data.size() - lo);
      std::string from_old = old_image.substr(lo, n),
                  from_new = new_image.size() > lo ? new_image.substr(lo, n) : std::string();
      from_new.resize(n, '\0');
      ASSERT_TRUE(data.substr(lo, n) == from_old || data.substr(lo, n) == from_new)
          << "seed " << seed << " sector " << lo / 512;
    }
  }
  EXPECT_EQ(sizes, (std::set<std::size_t>{1100, 2048}));
}

// Garbling: a changed sector that did not reach the disk holds random
// bytes, never its old bytes nor zeros; a sector synced since it changed,
// and one never changed, are never garbled; the same seed garbles alike.
TEST(CrashSimRandom, GarbledSectorsHoldRandomBytesWhereTheWriteWasLost) {
  // A: sector 0 written and synced, sectors 1-2 overwritten, 3 untouched,
  // then extended by sectors 4-5.
  Disk disk = replayed({{}, {{"A", bytes('a', 2048)}}},
                       {open_old(1, "A"), write(1, 0, bytes('s', 512)), file_sync(1),
                        write(1, 512, bytes('b', 1024)), write(1, 2048, bytes('c', 1024))});
  std::set<std::string> seen;
  int garbled = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const Choice choice{Choice::kRandom, seed, 0.5, true};
    const std::string data = disk.crash(choice).files.at("A");
    ASSERT_EQ(data, disk.crash(choice).files.at("A")) << "seed " << seed;
    ASSERT_TRUE(data.size() == 2048 || data.size() == 3072) << "seed " << seed;
    ASSERT_EQ(data.substr(0, 512), bytes('s', 512)) << "synced sector garbled, seed " << seed;
    ASSERT_EQ(data.substr(1536, 512), bytes('a', 512)) << "untouched sector, seed " << seed;
    for (std::size_t lo : {512u, 1024u, 2048u, 2560u}) {
      if (lo >= data.size()) continue;
      const std::string sector = data.substr(lo, 512);
      const char want = lo < 2048 ? 'b' : 'c';
      if (sector == bytes(want, 512)) continue;
      ASSERT_NE(sector, bytes('a', 512)) << "old bytes kept, seed " << seed;
      ASSERT_NE(sector, bytes('\0', 512)) << "zeros, seed " << seed;
      ASSERT_FALSE(seen.count(sector)) << "the same garbage twice, seed " << seed;
      seen.insert(sector);
      ++garbled;
    }
  }
  EXPECT_GT(garbled, 200);  // about half of 200 x (2 + 2 of a half)
  // Without garbling the same seeds never produce garbage.
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const std::string data = disk.crash(Choice{Choice::kRandom, seed, 0.5}).files.at("A");
    for (std::size_t lo = 512; lo < data.size(); lo += 512) {
      const std::string sector = data.substr(lo, 512);
      EXPECT_TRUE(sector == bytes('a', 512) || sector == bytes('b', 512) ||
                  sector == bytes('c', 512) || sector == bytes('\0', 512))
          << "seed " << seed << " sector " << lo / 512;
    }
  }
}

// Operations that do not fit the state show that the log and the snapshot
// do not belong together.
TEST(CrashSimReplay, RefusesOperationsThatDoNotFit) {
  const Tree start{{}, {{"A", "a"}}};
  const std::vector<std::pair<const char*, std::vector<Op>>> cases = {
      {"write to a File never opened", {write(7, 0, "x")}},
      {"open of a missing file", {open_old(1, "B")}},
      {"creation of an existing file", {open_new(1, "A")}},
      {"rename of a missing file", {rename("B", "C", false)}},
      {"rename said to replace nothing", {open_new(1, "B"), rename("B", "A", false)}},
      {"link over an existing name", {open_new(1, "B"), named(Kind::kLink, "B", "A")}},
      {"path leaving the directory", {open_old(1, "../A")}},
      {"change outside the directory", {open_new(1, "/elsewhere/A")}},
      {"file without a name made outside", {open_anonymous(1, "/elsewhere")}},
      {"name over an existing name", {open_anonymous(1, ""), name(1, "A")}},
      {"second first name", {open_anonymous(1, ""), name(1, "B"), name(1, "C")}},
      {"name of a File never opened", {name(5, "B")}},
      {"File opened again on one never opened", {reopen(2, 9)}},
  };
  for (const auto& [what, ops] : cases) {
    Disk disk(start, "/run");
    EXPECT_ANY_THROW(for (const Op& op : ops) disk.apply(op)) << what;
  }
  // Absolute paths inside the run's directory are its relative ones.
  Disk disk(start, "/run/");
  disk.apply(open_old(1, "/run/A"));
  disk.apply(write(1, 0, "b"));
  EXPECT_EQ(show(disk.current()), "A=b*1 ");
}

// Every kind of record survives the log's round trip; a torn last record
// is dropped.
TEST(OpLog, RoundTrip) {
  test_support::TempDir dir("oplog");
  const std::string path = dir.file("log");
  std::string data(70000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  {
    oplog::Writer writer(path);
    ASSERT_TRUE(writer.ok());
    writer.opened(3, "TMP/A.DBF", true, false);
    writer.opened(4, "B", false, true);
    writer.wrote(3, 1u << 20, data.data(), data.size());
    writer.truncated(3, 12);
    writer.synced_file(3, true);
    writer.renamed("TMP/A.tmp", "TMP/A", true);
    writer.linked("X", "Y");
    writer.removed("Z");
    writer.made_dir("TMP");
    writer.synced_dir("TMP");
    writer.synced_all();
    writer.opened_anonymous(5, "TMP");
    writer.reopened(6, 5);
    writer.named(5, "TMP/N.DBF");
  }
  oplog::Log log = oplog::read_log(path);
  EXPECT_EQ(log.cwd, test_support::run_shell("pwd -P | tr -d '\\n'"));
  Op w = write(3, 1u << 20, data);
  Op renamed = rename("TMP/A.tmp", "TMP/A", true);
  const std::vector<Op> want = {open_new(3, "TMP/A.DBF"),
                                open_old(4, "B", true),
                                w,
                                truncate(3, 12),
                                file_sync(3, true),
                                renamed,
                                named(Kind::kLink, "X", "Y"),
                                named(Kind::kRemove, "Z"),
                                named(Kind::kMakeDir, "TMP"),
                                dir_sync("TMP"),
                                sync_all(),
                                open_anonymous(5, "TMP"),
                                reopen(6, 5),
                                name(5, "TMP/N.DBF")};
  ASSERT_EQ(log.ops.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(log.ops[i] == want[i]) << i << ": " << oplog::describe(log.ops[i]);

  std::string bytes_on_disk = test_support::read_file(path);
  test_support::write_file(path, bytes_on_disk.substr(0, bytes_on_disk.size() - 3));
  EXPECT_EQ(oplog::read_log(path).ops.size(), want.size() - 1);
  test_support::write_file(path, "junk");
  EXPECT_ANY_THROW(oplog::read_log(path));
}

// The file layer reports every change it makes: replayed over the
// directory as it was, the log gives the directory as it is.
TEST(FileOpRecorder, ReplayOfTheLayersLogGivesTheDirectoryAsItIs) {
  test_support::TempDir dir("recorder");
  const std::string root = dir.path();
  test_support::make_dir(root + "/D");
  test_support::write_file(root + "/D/OLD", bytes('o', 3000));
  test_support::write_file(root + "/D/GONE", "g");
  const Tree before = crash_sim::read_tree(root);
  const std::string log_path = test_support::temp_root() + "/trellis_recorder_test.log";
  {
    oplog::Writer writer(log_path);
    ASSERT_TRUE(writer.ok());
    dbase::set_file_op_recorder(&writer);
    std::string error;
    dbase::HeldFile held;
    dbase::AnonymousLinks links = dbase::AnonymousLinks::kNone;
    {
      // A file this run may change freely (not guarded by the journal).
      auto old_file = dbase::File::open(root + "/D/OLD", dbase::OpenMode::kReadWriteMade, &error);
      ASSERT_TRUE(old_file) << error;
      ASSERT_TRUE(old_file->write_at(1000, "changed", 7, &error)) << error;
      ASSERT_TRUE(old_file->truncate(2000, &error)) << error;
      ASSERT_TRUE(old_file->sync_data(&error)) << error;
      auto made = dbase::File::open(root + "/D/NEW.tmp", dbase::OpenMode::kCreateTrunc, &error);
      ASSERT_TRUE(made) << error;
      ASSERT_TRUE(made->write_at(0, "new file", 8, &error)) << error;
      auto excl = dbase::File::open(root + "/D/EXCL", dbase::OpenMode::kCreateNew, &error);
      ASSERT_TRUE(excl) << error;
      ASSERT_TRUE(excl->write_at(600, "x", 1, &error)) << error;
      // Emptying an existing file by opening it.
      auto again = dbase::File::open(root + "/D/OLD", dbase::OpenMode::kCreateTrunc, &error);
      ASSERT_TRUE(again) << error;
      ASSERT_TRUE(again->write_at(0, "again", 5, &error)) << error;
      auto reader = dbase::File::open(root + "/D/EXCL", dbase::OpenMode::kRead, &error);
      ASSERT_TRUE(reader) << error;
      // A file without a name, written, opened again and written there,
      // then named by its held descriptor after the Files are closed.
      bool unsupported = false;
      auto anonymous =
          dbase::File::open_anonymous(root + "/D", "ANON", &error, nullptr, &unsupported);
      ASSERT_TRUE(anonymous) << error;
      ASSERT_TRUE(anonymous->write_at(0, "without", 7, &error)) << error;
      ASSERT_TRUE(anonymous->hold(&held, &error)) << error;
      auto again_anonymous = dbase::File::open_held(held, "ANON", &error);
      ASSERT_TRUE(again_anonymous) << error;
      ASSERT_TRUE(again_anonymous->write_at(7, " a name", 7, &error)) << error;
      links = dbase::anonymous_links(*anonymous, root + "/D");
      ASSERT_NE(links, dbase::AnonymousLinks::kNone);
    }
    ASSERT_TRUE(dbase::link_anonymous(held, links, root + "/D/ANON", &error)) << error;
    dbase::release_held(&held);
    ASSERT_TRUE(dbase::link_file(root + "/D/NEW.tmp", root + "/D/NEW", &error)) << error;
    ASSERT_TRUE(dbase::rename_file(root + "/D/EXCL", root + "/D/GONE", &error)) << error;
    ASSERT_TRUE(dbase::rename_no_replace(root + "/D/NEW", root + "/D/FRESH", &error)) << error;
    ASSERT_TRUE(dbase::remove_file(root + "/D/NEW.tmp", &error)) << error;
    ASSERT_TRUE(dbase::remove_if_present(root + "/D/NEVER", &error)) << error;
    ASSERT_TRUE(dbase::sync_directory(root + "/D", &error)) << error;
    ASSERT_TRUE(dbase::sync_written_file_systems(&error)) << error;
    dbase::set_file_op_recorder(nullptr);
  }
  oplog::Log log = oplog::read_log(log_path);
  std::remove(log_path.c_str());
  const Tree after = crash_sim::read_tree(root);
  EXPECT_EQ(after.files.at("D/ANON"), "without a name");
  std::set<Kind> kinds;
  for (const Op& op : log.ops) kinds.insert(op.kind);
  EXPECT_EQ(kinds,
            (std::set<Kind>{Kind::kOpen, Kind::kWrite, Kind::kTruncate, Kind::kFileSync,
                            Kind::kLink, Kind::kRename, Kind::kRemove, Kind::kDirSync,
                            Kind::kSyncAll, Kind::kOpenAnonymous, Kind::kReopen, Kind::kName}));
  auto find = [&](Kind kind, const std::string& path_end, int nth = 0) -> const Op* {
    for (const Op& op : log.ops) {
      const std::string& p = op.kind == Kind::kRename ? op.path2 : op.path;
      if (op.kind == kind && p.size() >= path_end.size() &&
          p.compare(p.size() - path_end.size(), path_end.size(), path_end) == 0 && nth-- == 0)
        return &op;
    }
    return nullptr;
  };
  ASSERT_TRUE(find(Kind::kOpen, "/D/NEW.tmp") && find(Kind::kOpen, "/D/OLD", 1) &&
              find(Kind::kRename, "/D/GONE"));
  EXPECT_TRUE(find(Kind::kOpen, "/D/NEW.tmp")->flag) << "NEW.tmp was made by its open";
  EXPECT_TRUE(find(Kind::kOpen, "/D/EXCL")->flag) << "EXCL was made by its open";
  EXPECT_FALSE(find(Kind::kOpen, "/D/OLD")->flag || find(Kind::kOpen, "/D/OLD")->flag2);
  EXPECT_TRUE(find(Kind::kOpen, "/D/OLD", 1)->flag2 && !find(Kind::kOpen, "/D/OLD", 1)->flag)
      << "OLD was emptied by its second open";
  EXPECT_TRUE(find(Kind::kRename, "/D/GONE")->flag) << "the rename replaced GONE";
  EXPECT_EQ(find(Kind::kRemove, "/D/NEVER"), nullptr) << "nothing was removed";
  // The layer was given absolute paths under the root.
  log.cwd = root;
  crash_sim::Disk disk = crash_sim::replay(before, log, log.ops.size());
  EXPECT_EQ(crash_sim::tree_difference(after, disk.current()), "");
  // All of it was synced at the end.
  EXPECT_EQ(crash_sim::tree_difference(after, disk.crash(drop_all())), "");
  EXPECT_TRUE(disk.unsynced().empty());
}

}  // namespace
