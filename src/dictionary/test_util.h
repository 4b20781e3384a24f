// Helpers for the dictionary's tests: a scratch directory per test (the
// dictionary lives in the relative directory "TMP"), captured standard
// output and error, whole-file snapshots (all from the shared test
// support), and the independent readers' views of the dictionary's files.
#ifndef TRELLIS_DICTIONARY_TEST_UTIL_H_
#define TRELLIS_DICTIONARY_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dictionary/dictionary.h"
#include "platform/console.h"
#include "testing/test_support.h"

namespace testutil {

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

// A table read by python3-dbfread with raw=True: one line per field
// descriptor "name type length decimals", a line "--", then one line per
// record, the raw bytes of each field as a Python bytes repr, joined by
// "|". On a reader failure the text starts with "ERROR".
std::string dbfread_dump(const std::string& table);

// An index read by Perl XBase::Index: one line "key|recno" per entry in
// index order. On a reader failure the text starts with "ERROR".
std::string ndx_dump(const std::string& index);

}  // namespace testutil

#endif  // TRELLIS_DICTIONARY_TEST_UTIL_H_
