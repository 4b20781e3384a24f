// The data dictionary: four dBASE tables with six index files in one
// directory ("TMP"), the program's persistent state. This header holds the
// table descriptions, opening and binding, and the record operations.
#ifndef TRELLIS_DICTIONARY_DICTIONARY_H_
#define TRELLIS_DICTIONARY_DICTIONARY_H_

#include <cstdint>

#include "dbase/d4.h"

// The description of one index file.
struct TAG {
  char name[13];        // at most 12 characters; ".NDX" added by the library
  char* expression;     // dBASE key expression
  std::int16_t unique;  // non-zero: unique index
};

// The description of one table with its fields and index files.
struct DBASE_BLOCK {
  char dfname[9];  // at most 8 characters; empty ends a list
  FIELD* field_info;
  std::int16_t field_len;
  TAG* tag_info;
  std::int16_t index_len;
};

// The static descriptions of the four dictionary tables.
extern FIELD f_fdef[6];
extern TAG i_fdef[1];
extern FIELD f_dfile[3];
extern TAG i_dfile[1];
extern FIELD f_ifile[6];
extern TAG i_ifile[2];
extern FIELD f_df[3];
extern TAG i_df[2];
extern DBASE_BLOCK dbase_block[5];
extern std::int16_t dfptr[6];

// Field references, bound by init_dbf_fields.
extern std::int32_t fdef_FNAME, fdef_FTYPE, fdef_FWID, fdef_FDEC, fdef_FCOM, fdef_LINE;
extern std::int32_t dfile_DNAME, dfile_PRIOR, dfile_LINE;
extern std::int32_t ifile_DNAME, ifile_INAME, ifile_UNIQUE, ifile_KEY, ifile_PRIOR, ifile_LINE;
extern std::int32_t df_DNAME, df_FNAME, df_PRIOR;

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
std::int16_t read_def_dbf(std::int32_t read_code, char* fname, char* ftype, std::int16_t* fwid,
                          std::int16_t* fdec, char* memo, std::int32_t* line);

std::int16_t write_dfile_dbf(const char* dbname, std::int32_t line, std::int16_t priority);
std::int16_t search_dfile_dbf(const char* dbname);
std::int16_t read_dfile_dbf(std::int32_t read_code, char* dbname, std::int32_t* line,
                            std::int16_t* priority);

std::int16_t write_df_dbf(const char* dbname, const char* fname, std::int32_t line,
                          std::int16_t priority);
std::int16_t search_df_dbf(const char* tag, const char* search_str);
std::int16_t read_df_dbf(std::int32_t read_code, char* dbname, char* fname, std::int16_t* priority);

std::int16_t write_ifile_dbf(const char* dbname, const char* iname, char unique, const char* key,
                             std::int32_t line, std::int16_t priority);
std::int16_t search_ifile_dbf(const char* tag, const char* search_str);
std::int16_t read_ifile_dbf(std::int32_t read_code, char* dbname, char* iname, char* unique,
                            char* key, std::int32_t* line, std::int16_t* priority);

void close_dbase();
// Ends the run's work on the dictionary before the exit, so that its
// outcome can decide the exit status: closes every table and index the
// library has open and makes what the run wrote durable, or rolls it back
// after a failed write (d4close_all). 1 when that succeeded, 0 when it
// failed (the library reported why). close_dbase at exit then finds
// nothing open.
std::int16_t finish_dbase();

#endif  // TRELLIS_DICTIONARY_DICTIONARY_H_
