// The dictionary's table and index descriptions (tables.h), and its field
// references, 0 until init_dbf_fields binds them.
#include "dictionary/tables.h"

namespace {

// Key expressions; TAG::expression is a plain char*, so they live in
// writable arrays rather than string literals.
char kExprFname[] = "FNAME";
char kExprDname[] = "DNAME";
// Character fields are blank-padded to their full width, so the key is always 8 + 12 = 20
// characters and INAME starts at the same place in each.
char kExprDnameIname[] = "DNAME+INAME";
// STR pads PRIOR on the left to 5 characters, the field's own width, so keys that compare as text
// follow the number: "    2" sorts before "   10".
char kExprIfilePrior[] = "DNAME+STR(PRIOR,5,0)";
char kExprDnameFname[] = "DNAME+FNAME";
char kExprDfPrior[] = "DNAME+STR(PRIOR, 5, 0)";

}  // namespace

FIELD f_fdef[6] = {
    {"FNAME", 'C', 10, 0, 0}, {"FTYPE", 'C', 1, 0, 0}, {"FWID", 'N', 5, 0, 0},
    {"FDEC", 'N', 5, 0, 0},   {"FCOM", 'M', 10, 0, 0}, {"LINE", 'N', 5, 0, 0},
};
TAG i_fdef[1] = {{"__FDEF.NDX", kExprFname, 0}};

FIELD f_dfile[3] = {
    {"DNAME", 'C', 8, 0, 0},
    {"PRIOR", 'N', 5, 0, 0},
    {"LINE", 'N', 5, 0, 0},
};
TAG i_dfile[1] = {{"__DFILE.NDX", kExprDname, 0}};

FIELD f_ifile[6] = {
    {"DNAME", 'C', 8, 0, 0}, {"INAME", 'C', 12, 0, 0}, {"UNIQUE", 'L', 1, 0, 0},
    {"KEY", 'C', 80, 0, 0},  {"PRIOR", 'N', 5, 0, 0},  {"LINE", 'N', 5, 0, 0},
};
// The extensions tell apart two indexes over one table: the first orders by DNAME then INAME, the
// second by DNAME then PRIOR.
TAG i_ifile[2] = {{"__IFILE.N1", kExprDnameIname, 0}, {"__IFILE.N2", kExprIfilePrior, 0}};

FIELD f_df[3] = {
    {"DNAME", 'C', 8, 0, 0},
    {"FNAME", 'C', 10, 0, 0},
    {"PRIOR", 'N', 5, 0, 0},
};
TAG i_df[2] = {{"__DF.N1", kExprDnameFname, 0}, {"__DF.N2", kExprDfPrior, 0}};

// The counts are written by hand and must change with the arrays they describe. The order must
// stay that of the Table enum, which also indexes dfptr and kFieldRefs.
DBASE_BLOCK dbase_block[5] = {
    {"__FDEF", f_fdef, 6, i_fdef, 1},    {"__DFILE", f_dfile, 3, i_dfile, 1},
    {"__IFILE", f_ifile, 6, i_ifile, 2}, {"__DF", f_df, 3, i_df, 2},
    {"", nullptr, 0, nullptr, 0},
};
std::int16_t dfptr[6] = {0, 0, 0, 0, 0, 0};

std::int32_t fdef_FNAME = 0, fdef_FTYPE = 0, fdef_FWID = 0, fdef_FDEC = 0, fdef_FCOM = 0,
             fdef_LINE = 0;
std::int32_t dfile_DNAME = 0, dfile_PRIOR = 0, dfile_LINE = 0;
std::int32_t ifile_DNAME = 0, ifile_INAME = 0, ifile_UNIQUE = 0, ifile_KEY = 0, ifile_PRIOR = 0,
             ifile_LINE = 0;
std::int32_t df_DNAME = 0, df_FNAME = 0, df_PRIOR = 0;

namespace dictionary_tables {

// A three-field row leaves its other entries zeroed, so a null ref ends it; a six-field row has no
// such end, so a walk must also stop at kMaxFields.
const FieldRef kFieldRefs[kTables][kMaxFields] = {
    {{&fdef_FNAME, "FNAME"},
     {&fdef_FTYPE, "FTYPE"},
     {&fdef_FWID, "FWID"},
     {&fdef_FDEC, "FDEC"},
     {&fdef_FCOM, "FCOM"},
     {&fdef_LINE, "LINE"}},
    {{&dfile_DNAME, "DNAME"}, {&dfile_PRIOR, "PRIOR"}, {&dfile_LINE, "LINE"}},
    {{&ifile_DNAME, "DNAME"},
     {&ifile_INAME, "INAME"},
     {&ifile_UNIQUE, "UNIQUE"},
     {&ifile_KEY, "KEY"},
     {&ifile_PRIOR, "PRIOR"},
     {&ifile_LINE, "LINE"}},
    {{&df_DNAME, "DNAME"}, {&df_FNAME, "FNAME"}, {&df_PRIOR, "PRIOR"}},
};

}  // namespace dictionary_tables
