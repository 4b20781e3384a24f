// The data dictionary: four dBASE tables with six index files in one
// directory ("TMP"), the program's persistent state. This header holds
// opening, binding and closing, and the record operations; the tables'
// layouts and the field references are in tables.h.
#ifndef TRELLIS_DICTIONARY_DICTIONARY_H_
#define TRELLIS_DICTIONARY_DICTIONARY_H_

#include <cstddef>
#include <cstdint>

#include "dictionary/tables.h"

void init_dbase();
std::int16_t open_dbase(const char* path);
std::int16_t open_index_files(const char* path, DBASE_BLOCK* dbp);
void init_dbf_fields();

// The joined name "dir/name" under which a dictionary index of the
// directory given to open_dbase is opened and looked up (e.g.
// dict_index_name("__DF.N2") is "TMP/__DF.N2").
const char* dict_index_name(const char* file_name);

// Record operations: 1 for success (or found), 0 for failure (or not found).
std::int16_t write_def_dbf(const char* fname, char ftype, std::int16_t fwid, std::int16_t fdec,
                           const char* memo, std::int32_t line);
std::int16_t search_def_dbf(const char* fname);
// search_def_dbf for the answer alone: the same answer, trace line and
// messages, the record found not read (__FDEF's buffer is left as it was).
std::int16_t has_def_dbf(const char* fname);
// has_def_dbf of a name whose length (`length`, without the NUL) the
// caller has counted: the same answer, trace line and messages.
std::int16_t has_def_name(const char* fname, std::size_t length);
std::int16_t read_def_dbf(std::int32_t read_code, char* fname, char* ftype, std::int16_t* fwid,
                          std::int16_t* fdec, char* memo, std::int32_t* line);

// write_def_dbf of a name kept in a buffer of 11 bytes (10 characters and
// the NUL) that may be read whole, as the parser keeps the name of the
// definition it reads: the same answer, record, trace lines and messages
// (the comment is never stored). The key is formed from whole words of
// the buffer instead of a measure and a padded copy of the name.
std::int16_t write_def_field(const char (&fname)[11], char ftype, std::int16_t fwid,
                             std::int16_t fdec, std::int32_t line);

std::int16_t write_dfile_dbf(const char* dbname, std::int32_t line, std::int16_t priority);
std::int16_t search_dfile_dbf(const char* dbname);
std::int16_t read_dfile_dbf(std::int32_t read_code, char* dbname, std::int32_t* line,
                            std::int16_t* priority);

std::int16_t write_df_dbf(const char* dbname, const char* fname, std::int32_t line,
                          std::int16_t priority);
// write_df_dbf of a datafile name kept in a buffer of 9 bytes (8
// characters and the NUL) that may be read whole, and a field name whose
// length (`fname_length`, without the NUL) the caller has counted: the
// same answer, record, trace lines and messages.
std::int16_t write_df_field(const char (&dbname)[9], const char* fname, std::size_t fname_length,
                            std::int32_t line, std::int16_t priority);
std::int16_t search_df_dbf(const char* tag, const char* search_str);
std::int16_t read_df_dbf(std::int32_t read_code, char* dbname, char* fname, std::int16_t* priority);

std::int16_t write_ifile_dbf(const char* dbname, const char* iname, char unique, const char* key,
                             std::int32_t line, std::int16_t priority);
// write_ifile_dbf of a datafile name kept in a buffer of 9 bytes and a
// tag name kept in a buffer of 13 (12 characters and the NUL), each of
// which may be read whole: the same answer, record, trace lines and
// messages.
std::int16_t write_ifile_field(const char (&dbname)[9], const char (&iname)[13], char unique,
                               const char* key, std::int32_t line, std::int16_t priority);
std::int16_t search_ifile_dbf(const char* tag, const char* search_str);
std::int16_t read_ifile_dbf(std::int32_t read_code, char* dbname, char* iname, char* unique,
                            char* key, std::int32_t* line, std::int16_t* priority);

// search_df_dbf and search_ifile_dbf for a walk over an index by position
// that changes nothing meanwhile (the creation walk's): the same answers,
// trace lines and messages, the index sought in a copy of its entries
// (i4seek_copy), which costs one pass over them and saves a descent of
// the index per search.
std::int16_t walk_df_dbf(const char* tag, const char* search_str);
std::int16_t walk_ifile_dbf(const char* tag, const char* search_str);
// walk_df_dbf and walk_ifile_dbf over the indexes by position, __DF.N2
// and __IFILE.N2 (the tags dict_index_name gives for them): the same
// answers, trace lines and messages.
std::int16_t walk_df_by_position(const char* search_str);
std::int16_t walk_ifile_by_position(const char* search_str);

void close_dbase();
// Ends the run's work on the dictionary before the exit, so that its
// outcome can decide the exit status: closes every table and index the
// library has open and makes what the run wrote durable, or rolls it back
// after a failed write (d4close_all). 1 when that succeeded, 0 when it
// failed (the library reported why). close_dbase at exit then finds
// nothing open.
std::int16_t finish_dbase();

#endif  // TRELLIS_DICTIONARY_DICTIONARY_H_
