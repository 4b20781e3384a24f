// Helpers for the dictionary's tests: a scratch directory per test (the
// dictionary lives in the relative directory "TMP"), a fixture that opens
// and closes the dictionary's state around each test, captured standard
// output and error, whole-file snapshots (from the shared test support),
// and the independent readers' views of the dictionary's files.
#ifndef TRELLIS_TESTING_DICTIONARY_TEST_UTIL_H_
#define TRELLIS_TESTING_DICTIONARY_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dictionary/dictionary.h"
#include "platform/console.h"
#include "testing/readers.h"
#include "testing/test_support.h"

namespace dictionary_test {

// A fresh directory that is the working directory while it lives.
class ScratchDir : public test_support::ScratchDir {
 public:
  ScratchDir() : test_support::ScratchDir("dict") {}
};

// Each test (each SetUp to TearDown) in a fresh working directory, at trace
// level 0, with the dictionary's state initialised; the dictionary is
// closed and the directory removed at the end.
class DictionaryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace();
    trace = 0;
    init_dbase();
  }
  void TearDown() override {
    close_dbase();
    trace = 0;
    dir_.reset();
  }
  std::optional<ScratchDir> dir_;
};

using test_support::Capture;
using test_support::file_exists;
using test_support::read_file;
using test_support::snapshot;
using test_support::write_file;

using readers::dbfread_raw;

// An index as Perl XBase::Index walks it (readers::xbase_index_entries):
// one line "key|recno" per entry, in index order.
inline std::string ndx_dump(const std::string& index) {
  std::string out;
  for (const auto& [key, recno] : readers::xbase_index_entries(index)) {
    out += key + "|" + recno + "\n";
  }
  return out;
}

}  // namespace dictionary_test

#endif  // TRELLIS_TESTING_DICTIONARY_TEST_UTIL_H_
