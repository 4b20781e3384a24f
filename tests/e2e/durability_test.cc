// End-to-end tests of what a run takes on trust: a header count lowered by
// damage is refused (the records beyond it are not cut off), a link
// planted at a temporary name is not followed, and a creation stopped by a
// full disk leaves no temporary file and no half-made table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

const std::string kCompleted = "Create Proecess completed!\n";
const std::string kPass1 = "PASS 1 through the schema file: SHOP.SCH OK!\n";

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_example("SHOP.SCH", dir_.path());
    RunResult first = run_trellis(dir_.path(), {"-parse", "SHOP"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
  }
  std::string tmp(const std::string& name) { return dir_.file("TMP/" + name); }
  // Every file of TMP with its bytes.
  std::vector<std::pair<std::string, std::string>> tmp_files() {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : list_dir(dir_.file("TMP")))
      files.emplace_back(name, read_file(tmp(name)));
    return files;
  }
  TempDir dir_;
};

// __FDEF.DBF holds the four definitions of SHOP; its count lowered to 3
// must not make the next run cut the fourth off.
TEST_F(Durability, ALoweredHeaderCountIsRefusedAndNothingIsWritten) {
  std::string table = read_file(tmp("__FDEF.DBF"));
  ASSERT_EQ(table[4], 4);
  table[4] = 3;
  write_file(tmp("__FDEF.DBF"), table);
  const auto before = tmp_files();
  RunResult r = run_trellis(dir_.path(), {"-parse", "SHOP"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kPass1 +
                       "d4use(TMP/__FDEF.DBF): the header counts 3 records but the file holds 4\n"
                       "d4create(TMP/__FDEF.DBF): file exists\n");
  EXPECT_EQ(r.err, kBanner);
  EXPECT_TRUE(tmp_files() == before) << "a file of the dictionary changed";
}

// With TMP/CUSTOMER.DBF.tmp a link to someone else's file, -create makes
// its table without writing there, and CUSTOMER.DBF is a file of its own.
// (A table made without a name leaves the link as it is; one made under
// its temporary name removes it.)
TEST_F(Durability, ALinkPlantedAtATemporaryNameIsNotFollowed) {
  const std::string other = dir_.file("OTHER");
  write_file(other, "someone else's file");
  ASSERT_EQ(::symlink("../OTHER", tmp("CUSTOMER.DBF.tmp").c_str()), 0);
  RunResult r = run_trellis(dir_.path(), {"-create", "SHOP"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, kBanner + kCompleted);
  EXPECT_EQ(read_file(other), "someone else's file");
  struct stat st {};
  ASSERT_EQ(::lstat(tmp("CUSTOMER.DBF").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readers::dbfread_raw(dir_.file("TMP/CUSTOMER.DBF")),
            "CUST_ID N 6 0\nNAME C 30 0\nBORN D 8 0\nBALANCE N 10 2\n--\n");
}

// A file size limit makes the index file's write fail, as a full disk
// would (EFBIG: "File too large"; the signal it sends is ignored, as the
// limit is inherited with it). The run says so and fails, and the
// creation is rolled back whole: no table, index, temporary file or
// journal is left, and the dictionary is as it was. Without the limit the
// next run creates everything.
TEST_F(Durability, AFullDiskDuringCreationLeavesNothingBehind) {
  const auto before = tmp_files();
  RunResult r = run_program(
      dir_.path(),
      {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" -create SHOP", TRELLIS_BIN});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kPass1 +
                       "i4index(TMP/CUSTID.NDX): write: File too large\n"
                       "d4close_all(TMP): the changes of this run were rolled back\n");
  EXPECT_EQ(r.err, kBanner + "Error creating index file: TMP/CUSTID      \n" + kCompleted);
  EXPECT_TRUE(tmp_files() == before) << "left in TMP beside the dictionary";

  RunResult next = run_trellis(dir_.path(), {"-create", "SHOP"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  for (const char* name : {"CUSTOMER.DBF", "CUSTID.NDX", "CUSTNAME.NDX"})
    EXPECT_TRUE(file_exists(tmp(name))) << name;
}

}  // namespace
}  // namespace e2e
