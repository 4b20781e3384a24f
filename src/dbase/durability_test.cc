// Durability: no file is synced one by one; d4close_all syncs each file
// system that the process wrote to since the last d4close_all, which the
// file layer notes as files are created, written, renamed, linked and
// removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbase/d4.h"
#include "dbase/file_io.h"
#include "testing/dbase_test_util.h"

namespace {

// A scratch directory under `parent`, removed at the end.
class Scratch {
 public:
  // mkdtemp() replaces the X's in place, so it needs a writable, NUL-terminated copy of the
  // pattern. If it fails, path_ stays empty; a test must check ok() before it uses file().
  explicit Scratch(const char* parent = "/tmp") {
    std::string pattern = std::string(parent) + "/trellis_durability_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~Scratch() {
    // An empty path_ means no directory was made, so there is nothing to remove.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  bool ok() const { return !path_.empty(); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as the empty string, so comparing with a non-empty text also
// proves that the file exists under that name.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives 0 when the path cannot be examined; EachFileSystemNoted takes that as "not there".
dev_t device_of(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_dev : 0;
}

class Durability : public ::testing::Test {
 protected:
  // The note of written file systems outlives a single test, so whatever an earlier test left is
  // synced away first. Each body can then expect exact counts starting from 0; if an assertion
  // here fails, the body does not run.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(dbase::sync_written_file_systems(&error)) << error;
    ASSERT_EQ(dbase::written_file_systems(), 0);
  }
};

TEST_F(Durability, NothingWrittenNothingToSync) {
  std::string error;
  EXPECT_TRUE(dbase::sync_written_file_systems(&error)) << error;
  EXPECT_EQ(dbase::written_file_systems(), 0);
  EXPECT_EQ(d4close_all(), 0);
}

TEST_F(Durability, OneFileSystemNotedOnceForManyFiles) {
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  std::string error;
  // Each of the three files is created, written and cut, yet all lie on one device, so the count
  // expected below is 1, not 3 or 9.
  for (const char* name : {"A.BIN", "B.BIN", "C.BIN"}) {
    auto file = dbase::File::open(dir.file(name), dbase::OpenMode::kCreateTrunc, &error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->write_at(0, "abc", 3, &error)) << error;
    ASSERT_TRUE(file->truncate(2, &error)) << error;
  }
  EXPECT_EQ(dbase::written_file_systems(), 1);
  EXPECT_TRUE(dbase::sync_written_file_systems(&error)) << error;
  EXPECT_EQ(dbase::written_file_systems(), 0);
  // Three bytes were written and truncate(2) dropped the last one, which leaves "ab".
  EXPECT_EQ(contents(dir.file("A.BIN")), "ab");
}

TEST_F(Durability, OpeningOrReadingIsNoWrite) {
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  { std::ofstream(dir.file("R.BIN")) << "data"; }
  std::string error;
  // R.BIN was made through std::ofstream, which bypasses the library's file layer and so is not
  // noted. A count above 0 at the end could come only from this open, although it allows writing,
  // or from the read.
  auto file = dbase::File::open(dir.file("R.BIN"), dbase::OpenMode::kReadWrite, &error);
  ASSERT_TRUE(file) << error;
  char buf[4];
  ASSERT_TRUE(file->read_at(0, buf, sizeof buf, &error)) << error;
  EXPECT_EQ(dbase::written_file_systems(), 0);
}

TEST_F(Durability, AFileStillOpenIsNotedAgainAfterASync) {
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  std::string error;
  auto file = dbase::File::open(dir.file("K.BIN"), dbase::OpenMode::kCreateTrunc, &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(dbase::sync_written_file_systems(&error)) << error;
  EXPECT_EQ(dbase::written_file_systems(), 0);
  // The sync cleared the note made when the file was created. Noting a file system just once per
  // open file would miss this write and leave it out of the next sync.
  ASSERT_TRUE(file->write_at(0, "x", 1, &error)) << error;
  EXPECT_EQ(dbase::written_file_systems(), 1);
}

TEST_F(Durability, RenameLinkAndRemoveAreNoted) {
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  std::string error;
  { std::ofstream(dir.file("OLD.BIN")) << "data"; }
  // OLD.BIN was also made outside the file layer, so the rename alone accounts for the count of 1.
  // The sync after each step returns the count to 0, so that the link and the removal must each
  // raise it again by themselves.
  ASSERT_TRUE(dbase::rename_file(dir.file("OLD.BIN"), dir.file("NEW.BIN"), &error)) << error;
  EXPECT_EQ(dbase::written_file_systems(), 1);
  ASSERT_TRUE(dbase::sync_written_file_systems(&error)) << error;

  ASSERT_TRUE(dbase::link_file(dir.file("NEW.BIN"), dir.file("TWO.BIN"), &error)) << error;
  EXPECT_EQ(dbase::written_file_systems(), 1);
  ASSERT_TRUE(dbase::sync_written_file_systems(&error)) << error;

  ASSERT_TRUE(dbase::remove_file(dir.file("NEW.BIN"), &error)) << error;
  EXPECT_EQ(dbase::written_file_systems(), 1);
  ASSERT_TRUE(dbase::sync_written_file_systems(&error)) << error;
  // The data outlives the removal of NEW.BIN because TWO.BIN is a second name of the same file,
  // not a pointer to the first name.
  EXPECT_EQ(contents(dir.file("TWO.BIN")), "data");

  // A call that fails changes nothing and notes nothing.
  EXPECT_FALSE(dbase::remove_file(dir.file("NONE.BIN"), &error));
  EXPECT_EQ(dbase::written_file_systems(), 0);
}

TEST_F(Durability, EachFileSystemNoted) {
  // With /dev/shm missing, or on the same device as /tmp, only one file system could be noted and
  // the count of 2 below could not be reached.
  if (device_of("/dev/shm") == 0 || device_of("/dev/shm") == device_of("/tmp")) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  Scratch here, there("/dev/shm");
  ASSERT_TRUE(here.ok());
  ASSERT_TRUE(there.ok());
  std::string error;
  // Nothing is written to either file: creating one is enough to have its file system noted.
  auto a = dbase::File::open(here.file("A.BIN"), dbase::OpenMode::kCreateNew, &error);
  ASSERT_TRUE(a) << error;
  auto b = dbase::File::open(there.file("B.BIN"), dbase::OpenMode::kCreateNew, &error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(dbase::written_file_systems(), 2);
  EXPECT_TRUE(dbase::sync_written_file_systems(&error)) << error;
  EXPECT_EQ(dbase::written_file_systems(), 0);
}

TEST_F(Durability, CloseWritesEverythingAndCloseAllSyncs) {
  // The table is read under its temporary name.
  struct NamedTemporaries {
    // Done by an object so that the setting is restored even when a failed ASSERT leaves the test
    // early; later tests would otherwise run without anonymous files.
    NamedTemporaries() { dbase::set_anonymous_files(false); }
    ~NamedTemporaries() { dbase::set_anonymous_files(true); }
  } const named;
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  FIELD fields[1] = {};
  std::strcpy(fields[0].name, "NAME");
  fields[0].type = 'C';
  fields[0].width = 4;
  std::string table = dir.file("T");
  ASSERT_GT(d4create(table.c_str(), 1, fields, 1), 0);
  ASSERT_GE(i4index((table + "X").c_str(), "NAME", 0, 0), 0);
  std::int32_t name = f4ref("NAME");
  for (const char* value : {"abcd", "efgh"}) {
    ASSERT_EQ(f4r_str(name, value), 0);
    ASSERT_EQ(d4append(), 0);
  }
  ASSERT_EQ(d4close(), 0);
  // Closed: all is written (a reader sees both records), not yet synced,
  // and under its temporary name until the run ends.
  std::string bytes = contents(table + ".DBF.tmp");
  // An ASSERT, since the next line indexes into the bytes and must not run on a missing or short
  // file.
  ASSERT_GT(bytes.size(), 8u);
  // Byte 4 is the low byte of the record count in a .DBF header, little-endian; two appends make
  // it 2.
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 2u);
  EXPECT_NE(bytes.find("abcd"), std::string::npos);
  EXPECT_NE(bytes.find("efgh"), std::string::npos);
  EXPECT_EQ(dbase::written_file_systems(), 1);

  EXPECT_EQ(d4close_all(), 0);
  EXPECT_EQ(dbase::written_file_systems(), 0);
  // The final name holds exactly the bytes read after d4close(), so d4close_all() changed the
  // table's name but not its content.
  EXPECT_EQ(contents(table + ".DBF"), bytes);
}

// A file made without a name gets its name by either form of the link, and
// a link never replaces: a file or a link (even to nothing) at the name
// refuses it (EEXIST, a failed change). The link is counted for the
// faults: an injected failure there gives no name.
TEST_F(Durability, AFileWithoutANameIsNamedByEitherLinkAndNeverReplaces) {
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  // This is the scratch directory itself, spelled with a trailing "/.".
  const std::string where = dir.file(".");
  if (!dbase_test::files_without_names_in(where))
    GTEST_SKIP() << "this file system makes no files without a name for this process";
  ASSERT_EQ(::symlink(dir.file("NOWHERE").c_str(), dir.file("DANGLING").c_str()), 0);
  // Makes a held file without a name that contains `bytes`. A fatal ASSERT cannot be used in a
  // lambda that returns a value, so a failure is recorded with ADD_FAILURE and reported as kNone,
  // on which the callers stop.
  auto make = [&](const char* bytes, dbase::HeldFile* held) {
    std::string error;
    bool unsupported = false;
    auto file = dbase::File::open_anonymous(where, "X", &error, nullptr, &unsupported);
    if (!file || !file->write_at(0, bytes, std::strlen(bytes), &error) ||
        !file->hold(held, &error)) {
      ADD_FAILURE() << error << (unsupported ? " (no such files here)" : "");
      return dbase::AnonymousLinks::kNone;
    }
    return dbase::anonymous_links(*file, where);
  };
  for (const auto how : {dbase::AnonymousLinks::kDirect, dbase::AnonymousLinks::kThroughProc}) {
    const bool direct = how == dbase::AnonymousLinks::kDirect;
    SCOPED_TRACE(direct ? "linkat of the descriptor" : "linkat of /proc/self/fd/N");
    // Each pass needs a fresh name: the file linked in the first pass is still there, and linking
    // to it again would be refused.
    const std::string name = dir.file(direct ? "A" : "B");
    dbase::HeldFile first, second;
    ASSERT_NE(make("first", &first), dbase::AnonymousLinks::kNone);
    ASSERT_NE(make("second", &second), dbase::AnonymousLinks::kNone);
    std::string error;
    ASSERT_TRUE(dbase::link_anonymous(first, how, name, &error)) << error;
    EXPECT_EQ(contents(name), "first");
    for (const std::string& taken : {name, dir.file("DANGLING")}) {
      EXPECT_FALSE(dbase::link_anonymous(second, how, taken, &error)) << taken;
      EXPECT_EQ(error, std::strerror(EEXIST));
      EXPECT_TRUE(dbase::change_failed());
      // The failure mark stays set until cleared, so it is cleared here for the next refusal to
      // prove that it sets the mark itself.
      dbase::clear_change_failure();
    }
    EXPECT_EQ(contents(name), "first");
    struct stat st {};
    // lstat() looks at the link itself; stat() would follow it to NOWHERE, which does not exist,
    // and fail.
    ASSERT_EQ(::lstat(dir.file("DANGLING").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The name with "2" added is free, so only the injected fault can refuse this link; the error
    // text tells it apart from EEXIST.
    dbase::set_write_fault(1, dbase::FaultKind::kFail);
    EXPECT_FALSE(dbase::link_anonymous(second, how, name + "2", &error));
    EXPECT_EQ(error, "injected fault");
    // The fault and the failure mark are both reset before the next pass, which writes and links
    // again.
    dbase::set_write_fault(0, dbase::FaultKind::kFail);
    dbase::clear_change_failure();
    EXPECT_FALSE(dbase::file_exists(name + "2"));
    dbase::release_held(&first);
    dbase::release_held(&second);
  }
  std::string error;
  EXPECT_TRUE(dbase::sync_written_file_systems(&error)) << error;
}

}  // namespace
