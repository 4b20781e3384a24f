// The dBASE-file library: dBASE III tables (.DBF, with a .DBT memo file
// beside a table that has a memo field) and .NDX indexes, through the
// d4 (table), f4 (field) and i4 (index) calls.
//
// Contract shared by every call:
// - One table is selected at a time; d4 and i4 calls act on it. Each table
//   has one record buffer.
// - Table and index references are 16-bit ints, negative on failure. A
//   field reference is a 32-bit long that stays valid whichever table is
//   selected later; it is negative on failure.
// - Names are paths. The library upper-cases the last path component (not
//   the directories before it), ignores trailing blanks, accepts '/' or '\'
//   as the separator and appends ".DBF" (".DBT" for the memo file, ".NDX"
//   for an index) when the last component has no extension.
// - Every failure is reported once, on standard output, in one line that
//   names the call, the file and the cause, and the call returns a negative
//   value (or the documented "not found" result).
// - A run lasts from the first call that opens or makes a file to the
//   d4close_all that ends it (every run must end so). Its changes are
//   whole or not at all, against a killed process, a power cut and failing
//   calls alike (journal.h): before a file that existed is first changed,
//   a rollback journal in its directory (TRELLIS-JOURNAL) records what
//   undoes the change; new tables and indexes are made under temporary
//   names and named only by d4close_all, once their data is durable. A run
//   cut short is rolled back by the next opener of the directory; one
//   whose change failed, by its own d4close_all.
//
// This library depends on nothing else of the program.
#ifndef TRELLIS_DBASE_D4_H_
#define TRELLIS_DBASE_D4_H_

#include <cstddef>
#include <cstdint>

// A field description as d4create takes it.
struct FIELD {
  char name[11];          // NUL-terminated; trailing blanks are ignored
  char type;              // C, N, F, L, D or M (either case)
  std::int16_t width;     // ignored for D (8), L (1) and M (10)
  std::int16_t decimals;  // N and F only
  std::int16_t offset;    // not used by the caller
};

// Prepares the library. Called once at start; calling it again closes
// nothing and changes nothing.
std::int16_t d4init();

// Opens a table and selects it. Returns its reference. Writes nothing; a
// table whose file holds whole records beyond its header's count is
// refused, naming both counts.
std::int16_t d4use(const char* name);

// Creates an empty table of `count` fields (and its memo file when a field
// has type M), opens and selects it; the files get their names at the end
// of the run (d4close_all). With `safety` non-zero an existing table or
// memo file (or one this run made) is refused; one left empty, zero-filled
// or cut inside its header by a crash holds nothing and is made again.
// Field descriptions that a dBASE III reader would reject are refused. A
// refused create leaves no file behind.
std::int16_t d4create(const char* name, std::int16_t count, const FIELD* fields,
                      std::int16_t safety);

// Selects an open table. Returns 0, or negative for an unknown reference.
std::int16_t d4select(std::int16_t ref);

// Reads record `recno` (from 1) of the selected table into its buffer.
// Returns 0, or non-zero when there is no such record.
std::int16_t d4go(std::int32_t recno);

// Appends the selected table's record buffer as a new record and adds its
// keys to the table's open indexes. Returns 0, negative on failure (among
// them a value that was refused by an earlier f4r_ call, see below).
std::int16_t d4append();

// Closes the selected table with its indexes; nothing is then selected.
std::int16_t d4close();

// Closes every table and index and ends the run: commits it (each file
// system written to synced, the new files named, the directories synced,
// the journals removed, the directories synced again) or, after a failed
// change, rolls it back; at the very end releases every directory lock
// (d4lock). Negative when anything failed; a run is whole only when this
// returns 0. Harmless when nothing is open.
std::int16_t d4close_all();

// Takes an exclusive lock on the directory `dir` itself, so that one
// process at a time works on the files in it. The lock belongs to an open
// descriptor of the directory: the system releases it when the process
// ends, however it ends; d4close_all releases it before that. Locking a
// directory this process holds already returns 0 and changes nothing.
// With `wait` zero a lock held by another process returns 1 at once (not
// reported); with `wait` non-zero the call waits until the lock is free,
// running the I/O hook (d4set_io_hook) about fifty times a second, so that
// the hook may end the wait by an exception. Returns 0 once locked, or
// negative on failure (reported: a missing directory, a file system
// without locks, ...).
std::int16_t d4lock(const char* dir, std::int16_t wait);

// Field references of the selected table.
std::int32_t f4ref(const char* name);

// Field values of the field's table's record buffer. f4str's text is the
// field at its full width, NUL-terminated, in a buffer that the next f4str
// call reuses.
char* f4str(std::int32_t ref);
char f4char(std::int32_t ref);
std::int16_t f4int(std::int32_t ref);
std::int32_t f4long(std::int32_t ref);

// Field assignments in the field's table's record buffer. f4r_str cuts the
// text to the width and pads it with blanks; f4r_char blanks the field and
// sets its first byte; f4r_int and f4r_long store the number as
// right-aligned decimal text. A number that does not fit the field is
// reported and refused: the field keeps its value and the next d4append of
// that table fails. Return 0, negative on failure.
std::int16_t f4r_str(std::int32_t ref, const char* text);
std::int16_t f4r_char(std::int32_t ref, char c);
std::int16_t f4r_int(std::int32_t ref, std::int16_t value);
std::int16_t f4r_long(std::int32_t ref, std::int32_t value);

// f4r_str of a text whose length the caller knows: `length` is
// strlen(text). The field gets what f4r_str(ref, text) would give it.
std::int16_t f4r_str(std::int32_t ref, const char* text, std::size_t length);

// Opens an index of the selected table. Returns its reference.
std::int16_t i4open(const char* name);

// Builds an index over the selected table's records with the dBASE key
// expression `expr` (unique when `unique` is non-zero), named at the end of
// the run. With `safety` non-zero an existing file (or one this run made)
// is refused; one that holds nothing (see d4create) is made again. Returns
// its reference; a refused build leaves no file behind.
std::int16_t i4index(const char* name, const char* expr, std::int16_t unique, std::int16_t safety);

// The reference of an open index of the selected table, found by the name
// it was opened under (compared after the library's name rules). Negative
// when no such index is open; this is not reported.
std::int16_t i4ref(const char* name);

// Makes an open index of the selected table the one that seeks use.
// Negative when the reference is not an open index of the selected table.
std::int16_t i4select(std::int16_t ref);

// Asks that the seeks of the selected table's selected index (d4seek_str)
// be answered from a copy of its entries in memory until the index next
// changes: for a run of seeks over an index that does not change
// meanwhile, such as a walk over it by position. The answers stay those of
// d4seek_str; the copy is made at the next seek (a numeric index, or one
// whose copy could not be made, is sought in its file as before). Returns
// 0, negative when no index is selected.
std::int16_t i4seek_copy();

// Closes one index.
std::int16_t i4close(std::int16_t ref);

// Finds, in the selected index, the first key (in index order) equal to
// `key` over the key's length; a text shorter than the key matches keys that
// begin with it. Found: the record is in the buffer and the result is 0.
// Otherwise non-zero (negative on an error).
std::int16_t d4seek_str(const char* key);

// Whether d4seek_str would find `key` in the selected index: 0 when found,
// otherwise non-zero (negative on an error), without reading the record:
// the record buffer is left as it was.
std::int16_t i4seek_has(const char* key);

// d4seek_str and i4seek_has of a key whose length the caller knows:
// `key` holds `length` characters, none a NUL, and a NUL after them. The
// answers are those of the calls without the length, which measure the
// key themselves; failures are reported under their names.
std::int16_t d4seek_str(const char* key, std::size_t length);
std::int16_t i4seek_has(const char* key, std::size_t length);

// A function called before each file operation of the library (null: none).
// The program uses it to notice an interrupt during disk work.
void d4set_io_hook(void (*hook)());

#endif  // TRELLIS_DBASE_D4_H_
