// The layouts of the data dictionary's four tables and six indexes, and the
// field references through which the record operations (dictionary.h) reach
// their fields. Descriptions only: nothing here opens or touches a file.
// docs/design.md lays the tables and indexes out.
#ifndef TRELLIS_DICTIONARY_TABLES_H_
#define TRELLIS_DICTIONARY_TABLES_H_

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
// The four tables in the order they are opened, then an all-zero entry.
extern DBASE_BLOCK dbase_block[5];
// The library's references of the open tables, by position in dbase_block;
// 0 while a table is not open. The last two are spare.
extern std::int16_t dfptr[6];

// Field references, bound by init_dbf_fields.
extern std::int32_t fdef_FNAME, fdef_FTYPE, fdef_FWID, fdef_FDEC, fdef_FCOM, fdef_LINE;
extern std::int32_t dfile_DNAME, dfile_PRIOR, dfile_LINE;
extern std::int32_t ifile_DNAME, ifile_INAME, ifile_UNIQUE, ifile_KEY, ifile_PRIOR, ifile_LINE;
extern std::int32_t df_DNAME, df_FNAME, df_PRIOR;

namespace dictionary_tables {

// Positions of the four tables in dbase_block and dfptr.
enum Table { kFdef = 0, kDfile = 1, kIfile = 2, kDf = 3, kTables = 4 };

// A field reference and the name of the field it is bound to.
struct FieldRef {
  std::int32_t* ref;
  const char* name;
};

// The most fields a dictionary table has.
constexpr int kMaxFields = 6;

// Each table's field references in field order; a table with fewer fields
// ends its row with an entry whose `ref` is null.
extern const FieldRef kFieldRefs[kTables][kMaxFields];

}  // namespace dictionary_tables

#endif  // TRELLIS_DICTIONARY_TABLES_H_
