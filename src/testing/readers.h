// The independent dBASE readers, python3-dbfread and Perl's XBase and
// XBase::Index (Debian packages, run as /usr/bin/python3 and /usr/bin/perl),
// as the tests of every layer use them to check the files we write. Each
// function runs one reader as a child process on one file and returns what
// it printed, in a form that a test compares as text.
//
// Failures: with `status` given, the reader's exit status (-1 when a signal
// ended it) is stored there and the text holds its standard error too;
// without it, a reader that fails throws std::runtime_error with what it
// printed, which fails the calling test.
#ifndef TRELLIS_TESTING_READERS_H_
#define TRELLIS_TESTING_READERS_H_

#include <string>
#include <utility>
#include <vector>

namespace readers {

// A table as python3-dbfread decodes it: the header's record count and the
// number of records read ("N M"), then one line per record with the values
// joined by '|' (None as empty, dates as YYYY-MM-DD, logicals True/False,
// CR and LF as \r and \n). Text must decode strictly.
std::string dbfread_records(const std::string& table, int* status = nullptr);

// A table as python3-dbfread reads it raw: one line per field descriptor
// "NAME T length decimals", a line "--", then one line per record, the raw
// bytes of each field as a Python bytes repr, joined by '|'. A memo file
// the table names must be there.
std::string dbfread_raw(const std::string& table, int* status = nullptr);

// A table as Perl's XBase reads it: the record count, then one line per
// record (the deletion flag first) with the values joined by '|'.
std::string xbase_records(const std::string& table, int* status = nullptr);

// An index as Perl's XBase::Index walks it, in index order: each entry's
// key (blank-padded as stored) and record number. The reader goes by the
// file's extension, so it reads a copy named .ndx (the dictionary's .N1
// and .N2 files included). A failing reader throws.
std::vector<std::pair<std::string, std::string>> xbase_index_entries(const std::string& index);

// An index's header as Perl's XBase::Index reads it: "key_string unique
// key_type key_length", then a line with the number of keys it walks.
std::string xbase_index_summary(const std::string& index, int* status = nullptr);

}  // namespace readers

#endif  // TRELLIS_TESTING_READERS_H_
