// Creation of the databases that the dictionary describes.
#ifndef TRELLIS_DICTIONARY_CREATE_H_
#define TRELLIS_DICTIONARY_CREATE_H_

#include <cstddef>
#include <cstdint>

#include "dictionary/dictionary.h"

std::int16_t create_database(const char* path);
std::int16_t fetch_fields(DBASE_BLOCK* dbp);
std::int16_t fetch_indexes(DBASE_BLOCK* dbp);
void free_dbp_items(DBASE_BLOCK* dbp);

// The search key of a datafile's field or tag at position `cnt` ("__DF.N2",
// "__IFILE.N2"): the name cut or blank-padded to 8 characters, then the
// position right-aligned in 5, as "%-8.8s%5d" formats them, into `out`
// (`size` bytes, cut to fit and NUL-terminated).
void position_key(char* out, std::size_t size, const char* dfname, int cnt);

#endif  // TRELLIS_DICTIONARY_CREATE_H_
